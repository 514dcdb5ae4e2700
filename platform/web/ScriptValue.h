#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace Foyer {

class ShellObject;
class ScriptObject;
class ScriptValue;

using ScriptList = std::vector<ScriptValue>;
using ScriptArguments = std::vector<ScriptValue>;

struct ScriptNull {
    bool operator==(const ScriptNull&) const = default;
};
// What a call that gives no value gives: the page sees `undefined`.
struct ScriptUndefined {
    bool operator==(const ScriptUndefined&) const = default;
};
struct ScriptDate {
    double millisecondsSince1970 { 0 };
    bool operator==(const ScriptDate&) const = default;
};
struct ScriptBytes {
    std::vector<uint8_t> bytes;
    bool operator==(const ScriptBytes&) const = default;
};

// A value crossing between page scripts and the shell: null (and undefined), booleans, numbers,
// strings, dates, byte data, lists, shell objects, and page values the shell holds by handle.
class ScriptValue {
public:
    using Storage = std::variant<ScriptNull, ScriptUndefined, bool, double, std::string, ScriptDate, ScriptBytes,
        ScriptList, std::shared_ptr<ShellObject>, std::shared_ptr<ScriptObject>>;

    ScriptValue() = default;
    ScriptValue(std::nullptr_t) { }
    ScriptValue(ScriptUndefined value)
        : m_storage(value)
    {
    }
    ScriptValue(bool value)
        : m_storage(value)
    {
    }
    ScriptValue(double value)
        : m_storage(value)
    {
    }
    ScriptValue(int value)
        : m_storage(static_cast<double>(value))
    {
    }
    ScriptValue(int64_t value)
        : m_storage(static_cast<double>(value))
    {
    }
    ScriptValue(uint64_t value)
        : m_storage(static_cast<double>(value))
    {
    }
    ScriptValue(std::string value)
        : m_storage(std::move(value))
    {
    }
    ScriptValue(const char* value)
        : m_storage(std::string(value))
    {
    }
    ScriptValue(ScriptDate value)
        : m_storage(value)
    {
    }
    ScriptValue(ScriptBytes value)
        : m_storage(std::move(value))
    {
    }
    ScriptValue(ScriptList value)
        : m_storage(std::move(value))
    {
    }
    template <typename T>
    requires std::is_base_of_v<ShellObject, T> ScriptValue(std::shared_ptr<T> object)
        : m_storage(std::static_pointer_cast<ShellObject>(std::move(object)))
    {
        if (!std::get<std::shared_ptr<ShellObject>>(m_storage))
            m_storage = ScriptNull {};
    }
    ScriptValue(std::shared_ptr<ScriptObject> object)
        : m_storage(std::move(object))
    {
        if (!std::get<std::shared_ptr<ScriptObject>>(m_storage))
            m_storage = ScriptNull {};
    }

    const Storage& storage() const { return m_storage; }

    // Null and undefined alike.
    bool isNull() const
    {
        return std::holds_alternative<ScriptNull>(m_storage) || std::holds_alternative<ScriptUndefined>(m_storage);
    }
    bool isUndefined() const { return std::holds_alternative<ScriptUndefined>(m_storage); }
    bool isNumber() const { return std::holds_alternative<double>(m_storage); }
    bool isString() const { return std::holds_alternative<std::string>(m_storage); }

    const std::string* string() const { return std::get_if<std::string>(&m_storage); }
    const double* number() const { return std::get_if<double>(&m_storage); }
    const ScriptList* list() const { return std::get_if<ScriptList>(&m_storage); }
    ShellObject* shellObject() const;
    std::shared_ptr<ScriptObject> scriptObject() const;

    // The value as a page author would read it written out: strings unchanged, numbers as
    // JavaScript prints them, lists comma-separated; page objects as the page converts them.
    std::string toDisplayString() const;
    // A flag or boolean argument: yes when not 0 / not false / not empty.
    bool toBoolean() const;
    // A number argument; strings are read as JavaScript's Number() reads them, others give NaN.
    double toNumber() const;

private:
    Storage m_storage;
};

// JavaScript's own text of a number (1, 0.5, 1e+21, NaN).
std::string numberToString(double);

}
