/*
 * Builds the object through which script reaches the shell, together with the native functions on
 * it. A call to one of these enters at callNative, which finds the document of the calling
 * context, keeps it alive and passes it on with the arguments. Most functions then read their
 * arguments by position, fill a message that starts with the page id and send it through
 * extension().call, handing back either the answer or undefined. The "method" function instead
 * returns a new function object that carries its own target, and calls to that object go through
 * callBoundMethod to invokeMethod. The shared state lives in extension(), apart from the numbers
 * each bound function owns.
 */
#include "platform/webext/BootstrapNatives.h"
#include "platform/webext/Extension.h"
#include "platform/webext/ScriptCalls.h"
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace Foyer {
namespace {

    // The native half of the functions the bootstrap gets, with the document they serve.
    using Arguments = std::span<const JSValueRef>;

    // An argument the script left out comes back as a null pointer, not as a script undefined. For
    // a call with one argument, index 0 gives its value and index 1 gives nullptr, so test the
    // result before giving it to a JavaScriptCore function.
    JSValueRef argumentAt(Arguments arguments, size_t index)
    {
        return index < arguments.size() ? arguments[index] : nullptr;
    }

    // The result is 64 bits wide because handles need it. Callers that want an index cast it to 32
    // bits, which keeps just the low half: 4294967297 would become 1.
    uint64_t numberArgument(JSContextRef context, Arguments arguments, size_t index)
    {
        return handleFromValue(context, argumentAt(arguments, index));
    }

    // A missing argument reads as an empty string, so the shell can't tell it from an empty string
    // the script passed.
    std::string validStringArgument(JSContextRef context, Arguments arguments, size_t index)
    {
        auto* value = argumentAt(arguments, index);
        return value ? utf8(context, value) : std::string();
    }

    // One method of one shell object, as the page's wrapper hands it out: a native function of its
    // own, so a call goes from the page's arguments to the wire with no script frame, no array of
    // its arguments and no numbers to convert in between.
    struct BoundMethod {
        // Position in extension().classes(). It comes from script, so invokeMethod checks it
        // against the size before using it.
        uint32_t classIndex;
        uint64_t handle;
        uint32_t methodIndex;
    };

    // The class index is not sent: it serves here to look up how this method must be called. An
    // index outside the list therefore doesn't stop the call, which goes out with keepsRunning
    // false and through the plain call path.
    JSValueRef invokeMethod(Document& document, const BoundMethod& method, Arguments arguments)
    {
        auto& classes = extension().classes();
        bool isKnown = method.classIndex < classes.size();
        // The isKnown test must come first, since it guards the indexing. With three classes,
        // index 3 is already unknown.
        bool keepsRunning = isKnown && classes[method.classIndex].keepsEventLoopRunning(method.methodIndex);
        // The page's arguments go straight to the wire: the commonest message of all.
        WireWriter payload;
        // Head and arguments share one buffer, so the head has to be written before encodeList
        // adds the arguments.
        Messages::Invoke::writeHead(payload, document.pageId, method.handle, method.methodIndex);
        extension().codec().encodeList(document, arguments, payload);
        constexpr std::string_view type = Messages::Invoke::type;
        if (!(isKnown && classes[method.classIndex].silencesNotices(method.methodIndex)))
            return extension().call(document, Messages::Invoke::kind, type, payload.bytes(), keepsRunning);
        // What the shell sent before it stopped the object's run has all arrived by its answer,
        // which names that run: the page must hear nothing of it after the call.
        return extension().callSilencing(document, method.handle, newVariantFrom(type, payload), keepsRunning);
    }

    // The object the function is called on is ignored. The target is the handle stored when the
    // function was made, so script that detaches the function or calls it on something else still
    // reaches the same shell object. The document is looked up anew on each call.
    JSValueRef callBoundMethod(JSContextRef context, JSObjectRef function, JSObjectRef, size_t count,
        const JSValueRef arguments[], JSValueRef*)
    {
        // This pointer is borrowed: the function object owns the BoundMethod until its finalizer
        // runs.
        auto* method = static_cast<const BoundMethod*>(JSObjectGetPrivate(function));
        auto* document = extension().documentFor(context);
        if (!method || !document)
            return JSValueMakeUndefined(context);
        // The page may go to another document while the shell answers.
        auto protect = document->shared_from_this();
        return invokeMethod(*document, *method, Arguments(arguments, count));
    }

    // Made on first use and then shared by all bound functions, whatever their context. It is
    // never released.
    JSClassRef boundMethodClass()
    {
        static JSClassRef methodClass = [] {
            JSClassDefinition definition = kJSClassDefinitionEmpty;
            definition.callAsFunction = callBoundMethod;
            // The temporary unique_ptr deletes the BoundMethod at once. A finalizer is given no
            // context, which is enough here because the struct holds plain numbers and no script
            // values.
            definition.finalize = [](JSObjectRef function) {
                std::unique_ptr<BoundMethod>(static_cast<BoundMethod*>(JSObjectGetPrivate(function)));
            };
            return JSClassCreate(&definition);
        }();
        return methodClass;
    }

    // native.method(classIndex, handle, methodIndex), which the bootstrap makes once per wrapper
    // and method, and gives Function.prototype.
    JSValueRef nativeMethod(Document& document, Arguments arguments)
    {
        auto* context = document.context.get();
        // As an example, method(2, 40, 5) gives a function whose calls send handle 40 and method
        // index 5, and which uses class 2 to choose how to send them.
        auto method
            = std::make_unique<BoundMethod>(BoundMethod { static_cast<uint32_t>(numberArgument(context, arguments, 0)),
                numberArgument(context, arguments, 1), static_cast<uint32_t>(numberArgument(context, arguments, 2)) });
        // Uses get() and not release(), so that the unique_ptr still frees the BoundMethod if no
        // function object could be made.
        JSObjectRef function = JSObjectMake(context, boundMethodClass(), method.get());
        if (!function)
            return JSValueMakeUndefined(context);
        // The function's finalizer owns it from here.
        method.release();
        return function;
    }

    // Takes a handle, a name and an array of arguments. The method is sent by name here, not by
    // index, and the shell's answer is dropped.
    JSValueRef nativeInvokeUndefined(Document& document, Arguments arguments)
    {
        auto* context = document.context.get();
        auto name = validStringArgument(context, arguments, 1);
        // The arguments arrive as one script array at index 2, hence encodeArray where
        // invokeMethod uses encodeList on the raw span.
        Messages::InvokeUndefined call { document.pageId, numberArgument(context, arguments, 0), name,
            adoptVariant(extension().codec().encodeArray(document, argumentAt(arguments, 2))) };
        extension().call(document, call.kind, call.write(), false);
        return JSValueMakeUndefined(context);
    }

    // Works as nativeInvokeUndefined does, but with no name, so the argument array moves up to
    // index 1.
    JSValueRef nativeInvokeDefault(Document& document, Arguments arguments)
    {
        auto* context = document.context.get();
        Messages::InvokeDefault call { document.pageId, numberArgument(context, arguments, 0),
            adoptVariant(extension().codec().encodeArray(document, argumentAt(arguments, 1))) };
        extension().call(document, call.kind, call.write(), false);
        return JSValueMakeUndefined(context);
    }

    JSValueRef nativeGetField(Document& document, Arguments arguments)
    {
        auto* context = document.context.get();
        Messages::GetField call { document.pageId, numberArgument(context, arguments, 0),
            static_cast<uint32_t>(numberArgument(context, arguments, 1)) };
        return extension().call(document, call.kind, call.write(), false);
    }

    // The value at index 2 is encoded as a single value, not as a list. Script gets undefined,
    // whatever the shell answers.
    JSValueRef nativeSetField(Document& document, Arguments arguments)
    {
        auto* context = document.context.get();
        Messages::SetField call { document.pageId, numberArgument(context, arguments, 0),
            static_cast<uint32_t>(numberArgument(context, arguments, 1)),
            adoptVariant(extension().codec().encode(document, argumentAt(arguments, 2))) };
        extension().call(document, call.kind, call.write(), false);
        return JSValueMakeUndefined(context);
    }

    // Builds no message itself: the extension gets the document along with the handle and takes it
    // from there.
    JSValueRef nativeReleased(Document& document, Arguments arguments)
    {
        auto* context = document.context.get();
        extension().released(document, numberArgument(context, arguments, 0));
        return JSValueMakeUndefined(context);
    }

    // Sends the same message as nativeFrame with the flag set to true, and drops the answer.
    // Arguments from script are ignored.
    JSValueRef nativeSetFrame(Document& document, Arguments)
    {
        Messages::PageGeometry call { document.pageId, true };
        extension().call(document, call.kind, call.write(), false);
        return JSValueMakeUndefined(document.context.get());
    }

    JSValueRef nativeFrame(Document& document, Arguments)
    {
        Messages::PageGeometry call { document.pageId, false };
        return extension().call(document, call.kind, call.write(), false);
    }

    // Like confirm and prompt, this passes true for keepsRunning, where the other natives that use
    // extension().call pass false.
    JSValueRef nativeAlert(Document& document, Arguments arguments)
    {
        auto message = validStringArgument(document.context.get(), arguments, 0);
        Messages::JavaScriptAlert call { document.pageId, message };
        extension().call(document, call.kind, call.write(), true);
        return JSValueMakeUndefined(document.context.get());
    }

    JSValueRef nativeConfirm(Document& document, Arguments arguments)
    {
        auto message = validStringArgument(document.context.get(), arguments, 0);
        Messages::JavaScriptConfirm call { document.pageId, message };
        return extension().call(document, call.kind, call.write(), true);
    }

    // With the second argument left out the default text is empty, so prompt("a") and prompt("a",
    // "") send the same message. The answer goes back to script as it came.
    JSValueRef nativePrompt(Document& document, Arguments arguments)
    {
        auto* context = document.context.get();
        auto message = validStringArgument(context, arguments, 0);
        auto defaultText = validStringArgument(context, arguments, 1);
        Messages::JavaScriptPrompt call { document.pageId, message, defaultText };
        return extension().call(document, call.kind, call.write(), true);
    }

    JSValueRef nativeClose(Document& document, Arguments)
    {
        Messages::WindowClose call { document.pageId };
        extension().call(document, call.kind, call.write(), false);
        return JSValueMakeUndefined(document.context.get());
    }

    // What the page tells its console, or what the engine reports of its scripts (an uncaught
    // exception, a promise rejected with nobody to handle it, a syntax error).
    JSValueRef nativeConsole(Document& document, Arguments arguments)
    {
        auto* context = document.context.get();
        // The first test keeps a null value away from JSValueToBoolean. With no first argument the
        // message counts as one from the engine.
        bool isConsole = argumentAt(arguments, 0) && JSValueToBoolean(context, argumentAt(arguments, 0));
        auto level = validStringArgument(context, arguments, 1);
        auto text = validStringArgument(context, arguments, 2);
        auto sourceURL = validStringArgument(context, arguments, 3);
        auto line = static_cast<uint32_t>(numberArgument(context, arguments, 4));
        // The engine's own numbering of sources and levels, which the shell reads.
        constexpr uint32_t javaScriptSource = 0, consoleSource = 2;
        static constexpr std::pair<std::string_view, uint32_t> levels[]
            = { { "info", 0 }, { "log", 1 }, { "warn", 2 }, { "error", 3 }, { "debug", 4 } };
        // Stays at 1, the number of "log", when no name matches. Names are compared exactly:
        // "warn" gives 2, while "trace" or "Warn" gives 1.
        uint32_t levelNumber = 1;
        for (auto& [name, number] : levels) {
            if (name == level)
                levelNumber = number;
        }
        // Without a connection the message is dropped, not kept for later. With one it goes
        // through sendConsoleMessage, so there is no answer to hand back.
        if (extension().isConnected())
            extension().sendConsoleMessage(
                { document.pageId, isConsole ? consoleSource : javaScriptSource, levelNumber, text, sourceURL, line });
        return JSValueMakeUndefined(context);
    }

    JSValueRef nativeLoaded(Document& document, Arguments)
    {
        extension().documentDidLoad(document);
        return JSValueMakeUndefined(document.context.get());
    }

    // Passes on just the number from script. The document serves only to read it, though
    // callNative still refuses the call when the context has none.
    JSValueRef nativeFramed(Document& document, Arguments arguments)
    {
        extension().frameDidRender(numberArgument(document.context.get(), arguments, 0));
        return JSValueMakeUndefined(document.context.get());
    }

    using NativeFunction = JSValueRef (*)(Document&, Arguments);

    // Natives find their document by the context they run in: a document that is no longer its
    // page's current one has none, and its scripts' calls give undefined.
    template <NativeFunction function>
    JSValueRef callNative(
        JSContextRef context, JSObjectRef, JSObjectRef, size_t count, const JSValueRef arguments[], JSValueRef*)
    {
        // The lookup comes before anything else, so the native functions can take a Document
        // reference and need no check of their own.
        auto* document = extension().documentFor(context);
        if (!document)
            return JSValueMakeUndefined(context);
        // The page may go to another document while the shell answers.
        auto protect = document->shared_from_this();
        return function(*document, Arguments(arguments, count));
    }

    // A plain callback function has no slot for private data, so the native to run is a template
    // argument and each one gets its own callNative.
    template <NativeFunction function> void addNative(JSContextRef context, JSObjectRef object, const char* name)
    {
        auto nameString = makeJSString(name);
        JSObjectRef native = JSObjectMakeFunctionWithCallback(context, nameString.get(), callNative<function>);
        // The attributes keep script from replacing or deleting the property. The null at the end
        // means an exception raised while setting it is not reported.
        JSObjectSetProperty(context, object, nameString.get(), native,
            kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete, nullptr);
    }

}

// The property names are what script calls, so a renamed one must change there too. The returned
// object is not protected from garbage collection here: the caller has to make it reachable or
// protect it.
JSObjectRef makeBootstrapNatives(JSContextRef context)
{
    JSObjectRef native = JSObjectMake(context, nullptr, nullptr);
    addNative<nativeMethod>(context, native, "method");
    addNative<nativeInvokeUndefined>(context, native, "invokeUndefined");
    addNative<nativeInvokeDefault>(context, native, "invokeDefault");
    addNative<nativeGetField>(context, native, "getField");
    addNative<nativeSetField>(context, native, "setField");
    addNative<nativeReleased>(context, native, "released");
    addNative<nativeSetFrame>(context, native, "setFrame");
    addNative<nativeFrame>(context, native, "frame");
    addNative<nativeAlert>(context, native, "alert");
    addNative<nativeConfirm>(context, native, "confirm");
    addNative<nativePrompt>(context, native, "prompt");
    addNative<nativeClose>(context, native, "close");
    addNative<nativeConsole>(context, native, "console");
    addNative<nativeLoaded>(context, native, "loaded");
    addNative<nativeFramed>(context, native, "framed");
    return native;
}

}
