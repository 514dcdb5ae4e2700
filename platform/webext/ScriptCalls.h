#pragma once

// How the extension calls into a page's scripts: the bootstrap's functions, and scripts of its own.

#include "platform/webext/JavaScriptCoreOwnership.h"
#include <cstdint>
#include <initializer_list>

namespace Foyer {

// A handle or an index as the bootstrap passes it back; 0 for anything no such number can be.
uint64_t handleFromValue(JSContextRef, JSValueRef);

JSValueRef evaluate(JSContextRef, const char* script, const char* sourceURL = nullptr, JSValueRef* exception = nullptr);

// `function(arguments...)`; undefined when it throws.
JSValueRef callFunction(
    JSContextRef, const ProtectedValue& function, JSObjectRef self, std::initializer_list<JSValueRef> arguments);
JSValueRef callFunction(JSContextRef, const ProtectedValue& function, std::initializer_list<JSValueRef> arguments);

}
