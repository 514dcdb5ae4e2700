#pragma once

#include "Installer/EnvironmentValue.h"
#include "platform/foundation/PropertyList.h"
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Foyer {

// The dialogs a page can raise, by the name an answers file gives them.
enum class DialogKind {
    Alert, // installer.alert
    Confirm, // installer.confirm
    QuitWithConfirm, // installer.quitWithConfirm
    PageAlert, // the page's own alert()
    PageConfirm, // the page's own confirm()
    PagePrompt, // the page's own prompt()
    ChooseFolder, // the folder chooser
    ChooseFile, // the file chooser
};
std::string_view dialogKindName(DialogKind);

// What an unattended run answers in place of a person: an answers file, a property list whose
// top-level dictionary may hold
//   "Dialogs": an array of dictionaries, tried in order, the first that fits answering:
//       "Dialog" (required) "alert", "confirm", "quitWithConfirm", "window.alert",
//                "window.confirm", "window.prompt", "chooseFolder" or "chooseFile";
//       "Page"   only dialogs of the page of this name;
//       "Text"   only dialogs whose title or message contains this text;
//       "Button" "Ok" or "Cancel" (confirm, window.confirm, window.prompt), "Yes" or "No"
//                (quitWithConfirm);
//       "Value"  the text a window.prompt answers with;
//       "Path"   the absolute path a chooser answers with.
//   "Scripts": a dictionary from page name to the automation script to run in that page, a path
//       relative to the answers file's folder; over the bundle's own.
//   "Environment": strings put in the environment dictionary over the preferences' own.
//   "Language": the language code of the shell's texts ("de", "pt-BR"), chosen before any shows.
// Unknown keys and values of the wrong kind are refused: a misspelt answer would otherwise be a
// default taken without anyone noticing. read() also refuses a script or a chooser's Path that is
// not there (a file, or a folder for chooseFolder): it would show only when its page does.
class Answers {
public:
    struct Entry {
        DialogKind kind;
        std::optional<std::string> page;
        std::optional<std::string> text;
        // Normalized: "Ok", "Cancel", "Yes", "No".
        std::optional<std::string> button;
        std::optional<std::string> value;
        std::optional<std::string> path;

        bool operator==(const Entry&) const = default;
    };

    // None, with the reason, when the file cannot be read or holds something not described above.
    static std::optional<Answers> read(const std::string& path, std::string& reason);
    static std::optional<Answers> fromPropertyList(
        const PropertyValue&, const std::string& baseDirectory, std::string& reason);

    // The first entry that answers this dialog, or none.
    const Entry* find(DialogKind, std::string_view page, std::string_view title, std::string_view message) const;
    // The recorded path for a chooser ("chooseFolder" or "chooseFile") of this title.
    std::optional<std::string> chooserPath(DialogKind, std::string_view page, std::string_view title) const;
    // The automation script named for a page: an absolute path.
    std::optional<std::string> scriptPath(const std::string& page) const;
    const Environment& environment() const { return m_environment; }
    const std::optional<std::string>& language() const { return m_language; }
    const std::vector<Entry>& entries() const { return m_entries; }

private:
    // The reason names the key and the file that is not there.
    bool namedFilesExist(std::string& reason) const;

    std::vector<Entry> m_entries;
    std::map<std::string, std::string> m_scripts;
    Environment m_environment;
    std::optional<std::string> m_language;
};

}
