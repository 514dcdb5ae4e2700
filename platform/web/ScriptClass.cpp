/*
 * Answers which methods and fields of a class scripts may reach, and under which names, by
 * searching the class's constant tables on each call. Both listings filter through the allow
 * lists, so a member is hidden unless it is listed.
 */
#include "platform/web/ScriptClass.h"

#include <algorithm>

namespace Foyer {

std::string ScriptClass::webScriptNameForSelector(std::string_view selector) const
{
    for (auto& row : scriptNames) {
        if (row.selector == selector)
            return std::string(row.scriptName);
    }
    return std::string(selector);
}

std::vector<ScriptClass::ExposedMember> ScriptClass::exposedMethods() const
{
    std::vector<ExposedMember> exposed;
    for (size_t index = 0; index < methods.size(); ++index) {
        // The index kept is the position in the full table, not among the exposed members: with
        // the first method hidden, the second is exposed with index 1.
        if (!isSelectorExcludedFromWebScript(methods[index].selector))
            exposed.push_back({ webScriptNameForSelector(methods[index].selector), index });
    }
    return exposed;
}

std::vector<ScriptClass::ExposedMember> ScriptClass::exposedFields() const
{
    std::vector<ExposedMember> exposed;
    for (size_t index = 0; index < fields.size(); ++index) {
        std::string name(fields[index].name);
        if (!isKeyExcludedFromWebScript(name.c_str()))
            exposed.push_back({ webScriptNameForKey(name.c_str()), index });
    }
    return exposed;
}

bool ScriptClass::isSelectorExcludedFromWebScript(std::string_view selector) const
{
    return std::find(selectorAllowList.begin(), selectorAllowList.end(), selector) == selectorAllowList.end();
}

std::string ScriptClass::webScriptNameForKey(const char* name) const { return name; }

bool ScriptClass::isKeyExcludedFromWebScript(const char* name) const
{
    return std::find(keyAllowList.begin(), keyAllowList.end(), std::string_view(name)) == keyAllowList.end();
}

size_t ScriptClass::fieldIndex(std::string_view name) const
{
    for (size_t index = 0; index < fields.size(); ++index) {
        if (fields[index].name == name)
            return index;
    }
    // One past the last valid index, so callers must compare it with the size before using it on
    // the table.
    return fields.size();
}

}
