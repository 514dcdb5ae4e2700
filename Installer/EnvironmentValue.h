#pragma once

#include "platform/web/ScriptValue.h"
#include <map>
#include <string>

namespace Foyer {

// A value of the environment dictionary. Start-up stores text; "setenv" stores a page's value
// unchanged, so that "getenv" gives a number back as a number. A child process gets its text.
class EnvironmentValue {
public:
    EnvironmentValue() = default;
    EnvironmentValue(std::string text)
        : m_value(std::move(text))
    {
    }
    EnvironmentValue(const char* text)
        : m_value(std::string(text))
    {
    }
    explicit EnvironmentValue(ScriptValue value)
        : m_value(std::move(value))
    {
    }

    const ScriptValue& scriptValue() const { return m_value; }
    // What a child process receives: a string as it is, any other value as the page prints it.
    std::string text() const { return m_value.isString() ? *m_value.string() : m_value.toDisplayString(); }
    // Start-up reads "TMPDIR" back as text.
    operator std::string() const { return text(); }

private:
    ScriptValue m_value;
};

// The environment dictionary: every name a command's environment holds, and its value.
using Environment = std::map<std::string, EnvironmentValue>;

}
