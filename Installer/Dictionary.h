#pragma once

#include "platform/foundation/PropertyList.h"
#include "platform/web/ScriptClass.h"
#include <map>
#include <memory>
#include <string>

namespace Foyer {

// A dictionary handed to a page ("fileAttributes", "plistContents", the disk image answers):
// read only through "objectForKey", nested dictionaries and arrays included.
class Dictionary final : public ShellObject {
public:
    using Entries = std::map<std::string, ScriptValue>;

    explicit Dictionary(Entries entries)
        : m_entries(std::move(entries))
    {
    }
    static std::shared_ptr<Dictionary> fromPropertyList(const PropertyDictionary&);
    // The same, taking the keys over from a dictionary made for this answer alone.
    static std::shared_ptr<Dictionary> fromPropertyList(PropertyDictionary&&);
    static ScriptValue scriptValue(const PropertyValue&);

    ScriptValue objectForKey(const std::string& key);

    const ScriptClass& scriptClass() const override;

private:
    Entries m_entries;
};

}
