#include "platform/webext/ScriptCalls.h"

namespace Foyer {

uint64_t handleFromValue(JSContextRef context, JSValueRef value)
{
    if (!value || !JSValueIsNumber(context, value))
        return 0;
    double number = JSValueToNumber(context, value, nullptr);
    return number >= 0 && number < 0x1p64 ? static_cast<uint64_t>(number) : 0;
}

JSValueRef evaluate(JSContextRef context, const char* script, const char* sourceURL, JSValueRef* exception)
{
    JSValueRef ignored = nullptr;
    auto url = sourceURL ? makeJSString(sourceURL) : nullptr;
    return JSEvaluateScript(
        context, makeJSString(script).get(), nullptr, url.get(), 1, exception ? exception : &ignored);
}

JSValueRef callFunction(
    JSContextRef context, const ProtectedValue& function, JSObjectRef self, std::initializer_list<JSValueRef> arguments)
{
    JSObjectRef object = function.object();
    if (!object)
        return JSValueMakeUndefined(context);
    JSValueRef exception = nullptr;
    JSValueRef result = JSObjectCallAsFunction(context, object, self, arguments.size(), arguments.begin(), &exception);
    return exception || !result ? JSValueMakeUndefined(context) : result;
}

JSValueRef callFunction(
    JSContextRef context, const ProtectedValue& function, std::initializer_list<JSValueRef> arguments)
{
    return callFunction(context, function, nullptr, arguments);
}

}
