#include "Installer/Dictionary.h"

#include "Installer/ScriptExposure.h"

namespace Foyer {

ScriptValue Dictionary::objectForKey(const std::string& key)
{
    // find() leaves the map untouched, and an absent key gives undefined rather than null.
    auto it = m_entries.find(key);
    return it == m_entries.end() ? ScriptValue(ScriptUndefined {}) : it->second;
}

const ScriptClass& Dictionary::scriptClass() const { return dictionaryScriptClass(); }

ScriptValue Dictionary::scriptValue(const PropertyValue& value)
{
    struct Visitor {
        ScriptValue operator()(bool value) const { return ScriptValue(value); }
        ScriptValue operator()(int64_t value) const { return ScriptValue(value); }
        ScriptValue operator()(double value) const { return ScriptValue(value); }
        ScriptValue operator()(const std::string& value) const { return ScriptValue(value); }
        ScriptValue operator()(const PropertyDate& value) const
        {
            // Script dates count milliseconds: 1.5 seconds becomes 1500.
            return ScriptValue(ScriptDate { value.secondsSince1970 * 1000 });
        }
        ScriptValue operator()(const PropertyData& value) const { return ScriptValue(ScriptBytes { value }); }
        ScriptValue operator()(const PropertyArray& array) const
        {
            ScriptList list;
            list.reserve(array.size());
            for (auto& element : array)
                list.push_back(Dictionary::scriptValue(element));
            return ScriptValue(std::move(list));
        }
        ScriptValue operator()(const PropertyDictionary& dictionary) const
        {
            // A nested dictionary becomes a Dictionary object of its own, read through
            // objectForKey() like the outer one.
            return ScriptValue(Dictionary::fromPropertyList(dictionary));
        }
    };
    // The visitor must accept every type the storage can hold; one without a fitting overload does
    // not compile.
    return std::visit(Visitor {}, value.storage());
}

std::shared_ptr<Dictionary> Dictionary::fromPropertyList(const PropertyDictionary& dictionary)
{
    // Both maps keep their keys in the same order: each entry goes in at the end.
    Entries entries;
    for (auto& [key, value] : dictionary)
        entries.emplace_hint(entries.end(), key, scriptValue(value));
    return std::make_shared<Dictionary>(std::move(entries));
}

std::shared_ptr<Dictionary> Dictionary::fromPropertyList(PropertyDictionary&& dictionary)
{
    Entries entries;
    while (!dictionary.empty()) {
        auto node = dictionary.extract(dictionary.begin());
        entries.emplace_hint(entries.end(), std::move(node.key()), scriptValue(node.mapped()));
    }
    return std::make_shared<Dictionary>(std::move(entries));
}

}
