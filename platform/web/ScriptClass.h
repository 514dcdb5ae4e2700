#pragma once

#include "platform/web/ScriptValue.h"
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Foyer {

class ShellObject;
class WebView;

// One script call as the shell receives it.
struct ScriptCall {
    WebView& caller;
    const ScriptArguments& arguments;
};

using ScriptMethodHandler = ScriptValue (*)(ShellObject&, const ScriptCall&);
using ScriptFieldGetter = ScriptValue (*)(const ShellObject&);
using ScriptFieldSetter = void (*)(ShellObject&, const ScriptValue&);

// A method of a class as the bridge knows it: its selector's full name and what runs it.
struct ScriptMethod {
    std::string_view selector;
    ScriptMethodHandler handler;
    // The call waits with the event loop running (child processes, dialogs), so notifications of
    // jobs and downloads may reach pages while it is under way.
    bool keepsEventLoopRunning { false };
    // Once it has returned, the page hears nothing more of the object's runs so far, not even
    // notifications already on their way (a download's "pause" and "cancel").
    bool silencesNotices { false };
};

struct ScriptNameRow {
    std::string_view selector;
    std::string_view scriptName;
};

struct ScriptField {
    std::string_view name;
    ScriptFieldGetter getter;
    ScriptFieldSetter setter; // none: declared read-only
};

// What one class of shell object shows to scripts: the four constant tables and the four
// questions, answered afresh from them each time.
struct ScriptClass {
    std::string_view className;
    std::span<const ScriptMethod> methods; // every method of the class, hidden ones included
    std::span<const ScriptNameRow> scriptNames; // the script name table
    std::span<const std::string_view> selectorAllowList;
    std::span<const ScriptField> fields; // every field, hidden ones included
    std::span<const std::string_view> fieldNames; // the field table: visible fields in order
    std::span<const std::string_view> keyAllowList;
    bool answersDefaultMethod { false };
    // The relay functions of the notifications the class's objects send: the definitions a page
    // evaluates before any of them can reach it.
    std::vector<std::string> relayScripts;

    struct ExposedMember {
        std::string scriptName;
        size_t index;
    };
    // What scripts can reach, asked afresh of the tables: methods by script name, visible fields.
    std::vector<ExposedMember> exposedMethods() const;
    std::vector<ExposedMember> exposedFields() const;

    // The index of a field by its name; fields.size() when the class has none of that name.
    size_t fieldIndex(std::string_view name) const;

    std::string webScriptNameForSelector(std::string_view selector) const;
    bool isSelectorExcludedFromWebScript(std::string_view selector) const;
    // A field is known to scripts by its own name.
    std::string webScriptNameForKey(const char* name) const;
    bool isKeyExcludedFromWebScript(const char* name) const;
};

class ShellObject : public std::enable_shared_from_this<ShellObject> {
public:
    virtual ~ShellObject() = default;
    virtual const ScriptClass& scriptClass() const = 0;
    // The run the object's notifications now come from, for a method that silences them.
    virtual uint64_t noticeGeneration() const { return 0; }
    // The document whose call made the object, 0 for none: only that document hears of it.
    uint64_t document() const { return m_document; }
    void setDocument(uint64_t document) { m_document = document; }
    // That document is gone: what it started ends as a cancel would end it, with a line for the log.
    virtual void documentDidEnd(const std::string& /* pageName */) { }

private:
    uint64_t m_document { 0 };
};

}
