#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace Foyer {

class PropertyValue;

using PropertyArray = std::vector<PropertyValue>;
using PropertyDictionary = std::map<std::string, PropertyValue>;
using PropertyData = std::vector<uint8_t>;

struct PropertyDate {
    double secondsSince1970 { 0 };
    bool operator==(const PropertyDate&) const = default;
};

// A property-list value as XML and binary property lists hold them.
class PropertyValue {
public:
    using Storage = std::variant<bool, int64_t, double, std::string, PropertyDate, PropertyData, PropertyArray,
        PropertyDictionary>;

    PropertyValue()
        : m_storage(false)
    {
    }
    template <typename T>
    requires std::is_constructible_v<Storage, T&&> PropertyValue(T&& value)
        : m_storage(std::forward<T>(value))
    {
    }
    PropertyValue(const char* text)
        : m_storage(std::string(text))
    {
    }

    const Storage& storage() const { return m_storage; }

    const std::string* string() const { return std::get_if<std::string>(&m_storage); }
    const PropertyDictionary* dictionary() const { return std::get_if<PropertyDictionary>(&m_storage); }
    const PropertyArray* array() const { return std::get_if<PropertyArray>(&m_storage); }

    // The integer value of a number, or of a string that starts with a number ("800", " 600",
    // "800.7"), the way a property-list reader's integerValue reads them; 0 otherwise.
    int64_t integerValue() const;

    bool operator==(const PropertyValue&) const = default;

private:
    Storage m_storage;
};

// Looks a key up in a dictionary; null when it is absent.
const PropertyValue* find(const PropertyDictionary&, const std::string& key);

struct PropertyListError {
    std::string description;
};

// Parses an XML or binary property list. On failure gives no value and, when asked, the reason.
std::optional<PropertyValue> parsePropertyList(std::span<const uint8_t> bytes, std::string* errorDescription = nullptr);
std::optional<PropertyValue> readPropertyListFile(const std::string& path, std::string* errorDescription = nullptr);

// The same, for callers that want a top-level dictionary and nothing else.
std::optional<PropertyDictionary> readPropertyListDictionary(const std::string& path);
std::optional<PropertyDictionary> parsePropertyListDictionary(std::span<const uint8_t> bytes);

// Serialises as an XML property list (tests, tools).
std::string xmlPropertyList(const PropertyValue&);

}
