#pragma once

#include <string>

namespace Foyer {

// A string argument of a script call. A page's null stays apart from the empty string, so that
// every log line that writes an argument writes null one way: "(null)".
class StringArgument {
public:
    // Null.
    StringArgument() = default;
    StringArgument(std::string text)
        : m_text(std::move(text))
        , m_isNull(false)
    {
    }
    StringArgument(const char* text)
        : StringArgument(std::string(text))
    {
    }

    bool isNull() const { return m_isNull; }
    // What the call works with: the empty string for null.
    const std::string& text() const { return m_text; }
    operator const std::string&() const { return m_text; }
    // As a log line writes it.
    std::string logged() const { return m_isNull ? "(null)" : m_text; }

private:
    std::string m_text;
    bool m_isNull { true };
};

}
