#pragma once

// What the web process extension needs of JavaScriptCore's C API: owned strings and contexts,
// values kept from the collector, and strings to and from the bytes the bridge carries.
//
// The C API hands values over as they are, where the GLib API makes an object of each one; a
// page's call into the shell makes several, so the bridge's natives stay on this side.

#include <JavaScriptCore/JavaScript.h>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace Foyer {

struct JSStringDeleter {
    void operator()(OpaqueJSString* string) const { JSStringRelease(string); }
};
using JSStringPtr = std::unique_ptr<OpaqueJSString, JSStringDeleter>;

inline JSStringPtr makeJSString(const char* text) { return JSStringPtr(JSStringCreateWithUTF8CString(text)); }

// UTF-8 bytes, NULs and invalid sequences included (each of those becomes U+FFFD).
JSStringPtr makeJSString(std::string_view bytes);
JSValueRef makeStringValue(JSContextRef, std::string_view bytes);

// A string's UTF-8, NULs included; an unpaired surrogate becomes U+FFFD.
std::string utf8(JSStringRef);
// `value` as a string, as String(value) gives it; empty when that throws.
std::string utf8(JSContextRef, JSValueRef);

// A global context, retained.
class GlobalContext {
public:
    GlobalContext() = default;
    explicit GlobalContext(JSGlobalContextRef context)
        : m_context(context ? JSGlobalContextRetain(context) : nullptr)
    {
    }
    ~GlobalContext()
    {
        if (m_context)
            JSGlobalContextRelease(m_context);
    }
    GlobalContext(GlobalContext&& other) noexcept
        : m_context(std::exchange(other.m_context, nullptr))
    {
    }
    GlobalContext& operator=(GlobalContext&& other) noexcept
    {
        std::swap(m_context, other.m_context);
        return *this;
    }
    GlobalContext(const GlobalContext&) = delete;
    GlobalContext& operator=(const GlobalContext&) = delete;
    JSGlobalContextRef get() const { return m_context; }

private:
    JSGlobalContextRef m_context { nullptr };
};

// A value the collector keeps while this holds it, with a reference to its context, so the value
// can be let go of whenever the holder goes.
class ProtectedValue {
public:
    ProtectedValue() = default;
    ProtectedValue(JSGlobalContextRef, JSValueRef);
    ~ProtectedValue() { reset(); }
    ProtectedValue(ProtectedValue&& other) noexcept { swap(other); }
    ProtectedValue& operator=(ProtectedValue&& other) noexcept
    {
        ProtectedValue moved(std::move(other));
        swap(moved);
        return *this;
    }
    ProtectedValue(const ProtectedValue&) = delete;
    ProtectedValue& operator=(const ProtectedValue&) = delete;

    explicit operator bool() const { return m_value; }
    JSValueRef get() const { return m_value; }
    // The value as an object, or null when it is none.
    JSObjectRef object() const;
    JSGlobalContextRef context() const { return m_context; }
    void reset();

private:
    void swap(ProtectedValue& other) noexcept
    {
        std::swap(m_context, other.m_context);
        std::swap(m_value, other.m_value);
    }
    JSGlobalContextRef m_context { nullptr };
    JSValueRef m_value { nullptr };
};

// `object[name]`, or undefined when reading it throws.
JSValueRef propertyOf(JSContextRef, JSObjectRef, const char* name);
// The bytes a Uint8Array shows, offset included; an empty view for anything else.
std::string_view typedArrayBytes(JSContextRef, JSValueRef);

}
