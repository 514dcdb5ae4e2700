/*
 * Builds script text that fires a CustomEvent, gathering its detail pair by pair in one string
 * that script() wraps last. Text values are escaped on the way in, while the event name and keys
 * are written as they stand, so they must hold no quote, backslash or line break.
 */
#include "Installer/EventScript.h"

namespace Foyer {

EventScript::EventScript(std::string_view eventName)
    : m_eventName(eventName)
{
}

// Takes the value as finished JavaScript: string() quotes it first, number() passes bare digits.
// Source "a" then length 5 gives 'source': 'a', 'length': 5.
EventScript& EventScript::member(std::string_view key, const std::string& valueText)
{
    if (!m_detail.empty())
        m_detail += ", ";
    m_detail += '\'';
    m_detail += key;
    m_detail += "': " + valueText;
    return *this;
}

EventScript& EventScript::string(std::string_view key, const std::string& value)
{
    return member(key, '\'' + javaScriptStringContents(value) + '\'');
}

std::string EventScript::script() const
{
    return "var ev = document.createEvent('CustomEvent'); ev.initCustomEvent('" + m_eventName + "', false, false, {"
        + m_detail + "}); document.dispatchEvent(ev);";
}

std::string javaScriptStringContents(const std::string& text)
{
    std::string result;
    result.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char character = static_cast<unsigned char>(text[i]);
        switch (character) {
        case '\\':
            result += "\\\\";
            break;
        case '\'':
            result += "\\'";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\r':
            result += "\\r";
            break;
        case '\0':
            // Two hex digits are always read, so a digit that follows in the text stays separate;
            // "\0" before "1" would read as an octal escape.
            result += "\\x00";
            break;
        case '<':
            // Keeps "</script>" inert wherever the script text ends up.
            result += "\\x3C";
            break;
        default:
            // U+2028 and U+2029 end a line in older engines' string literals.
            if (character == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80
                && (static_cast<unsigned char>(text[i + 2]) == 0xA8
                    || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
                result += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                // Skips the two continuation bytes, and the loop's own step passes the lead byte;
                // other sequences starting with 0xE2 are copied byte by byte.
                i += 2;
                break;
            }
            result += static_cast<char>(character);
        }
    }
    return result;
}

std::string extractionEventScript(
    const std::string& eventName, const std::string& source, const std::string& destination)
{
    return EventScript(eventName).string("source", source).string("destination", destination).script();
}

}
