/*
 * Converts strings between the bridge's UTF-8 bytes and JavaScriptCore's UTF-16, keeps script
 * values alive for native holders, and reads properties and byte arrays. Both string directions
 * decode to whole code points and re-encode them through the two append helpers, replacing what is
 * malformed instead of failing. Script exceptions do not leave these functions: they end as an
 * empty string or undefined.
 */
#include "platform/webext/JavaScriptCoreOwnership.h"

#include <glib.h>
#include <vector>

namespace Foyer {

namespace {

    constexpr JSChar replacementCharacter = 0xFFFD;

    // Code points beyond 16 bits become a surrogate pair. U+1F600 minus 0x10000 is 0xF600; its
    // upper bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
    void appendUTF16(std::vector<JSChar>& characters, gunichar character)
    {
        if (character < 0x10000) {
            characters.push_back(static_cast<JSChar>(character));
            return;
        }
        character -= 0x10000;
        characters.push_back(static_cast<JSChar>(0xD800 + (character >> 10)));
        characters.push_back(static_cast<JSChar>(0xDC00 + (character & 0x3FF)));
    }

    // Takes a code point, not a UTF-16 unit, so surrogates must be combined or replaced before the
    // call. U+20AC falls in the three-byte range and gives E2 82 AC.
    void appendUTF8(std::string& text, uint32_t character)
    {
        if (character < 0x80)
            text += static_cast<char>(character);
        else if (character < 0x800) {
            text += static_cast<char>(0xC0 | (character >> 6));
            text += static_cast<char>(0x80 | (character & 0x3F));
        } else if (character < 0x10000) {
            text += static_cast<char>(0xE0 | (character >> 12));
            text += static_cast<char>(0x80 | ((character >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (character & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (character >> 18));
            text += static_cast<char>(0x80 | ((character >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((character >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (character & 0x3F));
        }
    }

}

JSStringPtr makeJSString(std::string_view bytes)
{
    std::vector<JSChar> characters;
    // The byte count is an upper bound on the UTF-16 units: one to three bytes give one unit, four
    // bytes give two.
    characters.reserve(bytes.size());
    const char* position = bytes.data();
    const char* end = position + bytes.size();
    while (position < end) {
        auto byte = static_cast<unsigned char>(*position);
        // NUL is a character like any other here; GLib's decoder would stop at it.
        if (byte < 0x80) {
            characters.push_back(byte);
            ++position;
            continue;
        }
        // An invalid (-1) or truncated (-2) sequence costs one byte and one replacement character,
        // and decoding resumes at the next byte. A string ending in E2 82 therefore ends in two
        // U+FFFD.
        gunichar character = g_utf8_get_char_validated(position, end - position);
        if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2)) {
            characters.push_back(replacementCharacter);
            ++position;
            continue;
        }
        appendUTF16(characters, character);
        position = g_utf8_next_char(position);
    }
    return JSStringPtr(JSStringCreateWithCharacters(characters.data(), characters.size()));
}

JSValueRef makeStringValue(JSContextRef context, std::string_view bytes)
{
    // The temporary string lives until the whole expression is evaluated, so its pointer is valid
    // throughout the call.
    return JSValueMakeString(context, makeJSString(bytes).get());
}

std::string utf8(JSStringRef string)
{
    std::string text;
    if (!string)
        return text;
    size_t length = JSStringGetLength(string);
    const JSChar* characters = JSStringGetCharactersPtr(string);
    text.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        uint32_t character = characters[i];
        if (character >= 0xD800 && character <= 0xDFFF) {
            // The range checks keep `i + 1` inside the string. For a pair, `++i` below consumes
            // the second half: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
            bool isPair
                = character <= 0xDBFF && i + 1 < length && characters[i + 1] >= 0xDC00 && characters[i + 1] <= 0xDFFF;
            if (!isPair)
                character = replacementCharacter;
            else
                character = 0x10000 + ((character - 0xD800) << 10) + (characters[++i] - 0xDC00);
        }
        appendUTF8(text, character);
    }
    return text;
}

std::string utf8(JSContextRef context, JSValueRef value)
{
    JSValueRef exception = nullptr;
    // Conversion can run the page's own `toString`, so it may have side effects as well as throw.
    JSStringPtr string(JSValueToStringCopy(context, value, &exception));
    return exception ? std::string() : utf8(string.get());
}

ProtectedValue::ProtectedValue(JSGlobalContextRef context, JSValueRef value)
{
    // Context and value are either both set or both null; `reset` and `object` rely on that.
    if (!context || !value)
        return;
    m_context = JSGlobalContextRetain(context);
    m_value = value;
    JSValueProtect(m_context, m_value);
}

JSObjectRef ProtectedValue::object() const
{
    if (!m_value || !JSValueIsObject(m_context, m_value))
        return nullptr;
    return JSValueToObject(m_context, m_value, nullptr);
}

void ProtectedValue::reset()
{
    // The value goes first, because unprotecting it needs a context that is still alive. Clearing
    // both fields afterwards makes a second `reset`, or the destructor after one, do nothing.
    if (m_value)
        JSValueUnprotect(m_context, m_value);
    if (m_context)
        JSGlobalContextRelease(m_context);
    m_value = nullptr;
    m_context = nullptr;
}

JSValueRef propertyOf(JSContextRef context, JSObjectRef object, const char* name)
{
    JSValueRef exception = nullptr;
    // A getter may run page code here. The result is not protected, so a caller that stores it
    // beyond the stack needs a `ProtectedValue`.
    JSValueRef value = JSObjectGetProperty(context, object, makeJSString(name).get(), &exception);
    return exception || !value ? JSValueMakeUndefined(context) : value;
}

std::string_view typedArrayBytes(JSContextRef context, JSValueRef value)
{
    // Also turns away values that are not objects, so the conversion below works on a real
    // Uint8Array.
    if (JSValueGetTypedArrayType(context, value, nullptr) != kJSTypedArrayTypeUint8Array)
        return {};
    JSObjectRef array = JSValueToObject(context, value, nullptr);
    auto* buffer = static_cast<const char*>(JSObjectGetTypedArrayBytesPtr(context, array, nullptr));
    size_t length = JSObjectGetTypedArrayByteLength(context, array, nullptr);
    // The pointer is the buffer's, not the view's.
    size_t offset = JSObjectGetTypedArrayByteOffset(context, array, nullptr);
    if (!buffer || !length)
        return {};
    // The view borrows the array's memory without copying, so it must not outlive the array or its
    // buffer. For `subarray(4, 10)` of an array at offset 0, the offset is 4 and the length 6,
    // showing bytes 4 to 9 of the buffer.
    return { buffer + offset, length };
}

}
