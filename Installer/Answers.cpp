/*
 * Turns an answers file into checked dialog answers, script paths, environment keys and a
 * language, then looks them up while pages run. Answers::read() loads the property list, has
 * fromPropertyList() check and copy every key, and only then looks on the disk for the files it
 * names. The first mistake ends the reading: the reason is set and none is returned, so a
 * half-filled Answers never gets out. Lookups walk the entries in file order and do not use them
 * up, so one entry can answer the same dialog again and again.
 */
#include "Installer/Answers.h"

#include "platform/foundation/Translation.h"
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <utility>

namespace Foyer {

namespace {

    // Read in both directions: kindNamed() takes a name from a file, dialogKindName() gives the
    // name to write, so a recorded file reads back with the same kinds. A new DialogKind needs a
    // row here and a higher array size; without its row it would be written as "dialog", which
    // kindNamed() does not know.
    constexpr std::array<std::pair<DialogKind, std::string_view>, 8> kindNames { {
        { DialogKind::Alert, "alert" },
        { DialogKind::Confirm, "confirm" },
        { DialogKind::QuitWithConfirm, "quitWithConfirm" },
        { DialogKind::PageAlert, "window.alert" },
        { DialogKind::PageConfirm, "window.confirm" },
        { DialogKind::PagePrompt, "window.prompt" },
        { DialogKind::ChooseFolder, "chooseFolder" },
        { DialogKind::ChooseFile, "chooseFile" },
    } };

    std::optional<DialogKind> kindNamed(std::string_view name)
    {
        for (auto& [kind, kindName] : kindNames) {
            if (kindName == name)
                return kind;
        }
        return std::nullopt;
    }

    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // lambda takes unsigned char because std::tolower is undefined for negative values, which a
    // plain char can hold outside ASCII.
    bool equalsIgnoringCase(std::string_view a, std::string_view b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
            return std::tolower(x) == std::tolower(y);
        });
    }

    // The buttons a dialog of this kind has, as an answers file names them.
    std::vector<std::string_view> buttonsOf(DialogKind kind)
    {
        // An empty list makes readEntry() refuse any Button for alerts and choosers.
        switch (kind) {
        case DialogKind::Confirm:
        case DialogKind::PageConfirm:
        case DialogKind::PagePrompt:
            return { "Ok", "Cancel" };
        case DialogKind::QuitWithConfirm:
            return { "Yes", "No" };
        default:
            return {};
        }
    }

    // An empty part is found in every text, so an entry with an empty Text fits whatever the
    // dialog says.
    bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

    // Checks one element of Dialogs and makes an Entry of it. The number counts from one and
    // serves only the reason, so that a person can find the entry in the file.
    std::optional<Answers::Entry> readEntry(const PropertyValue& value, size_t number, std::string& reason)
    {
        std::string label = "Dialogs entry " + std::to_string(number);
        const PropertyDictionary* dictionary = value.dictionary();
        if (!dictionary) {
            reason = label + " is not a dictionary";
            return std::nullopt;
        }
        // Every key is checked before any is used. The text lambda below relies on it: it
        // dereferences string() without a test, which holds only because a value of another type
        // has been refused here.
        for (auto& [key, item] : *dictionary) {
            static constexpr std::string_view known[] = { "Dialog", "Page", "Text", "Button", "Value", "Path" };
            if (std::find(std::begin(known), std::end(known), key) == std::end(known)) {
                reason = label + " has the unknown key " + key;
                return std::nullopt;
            }
            if (!item.string()) {
                reason = label + ": " + key + " is not a string";
                return std::nullopt;
            }
        }
        auto text = [&](const char* key) -> std::optional<std::string> {
            const PropertyValue* found = find(*dictionary, key);
            return found ? std::optional(*found->string()) : std::nullopt;
        };
        auto kindName = text("Dialog");
        auto kind = kindName ? kindNamed(*kindName) : std::nullopt;
        if (!kind) {
            reason = label + (kindName ? " names the unknown dialog " + *kindName : " has no Dialog");
            return std::nullopt;
        }
        // The fields follow the order of Entry's members. Button stays none at first, since the
        // file's spelling must be matched to one of the kind's buttons before it is stored.
        Answers::Entry entry { *kind, text("Page"), text("Text"), std::nullopt, text("Value"), text("Path") };
        if (auto button = text("Button")) {
            auto buttons = buttonsOf(*kind);
            auto match = std::find_if(buttons.begin(), buttons.end(),
                [&](std::string_view name) { return equalsIgnoringCase(name, *button); });
            if (match == buttons.end()) {
                reason = label + ": " + *kindName + " has no button " + *button;
                return std::nullopt;
            }
            // Stores the listed spelling, not the file's: "OK" and "ok" both become "Ok". Entries
            // are compared by exact string, so a raw spelling would make equal answers look
            // different.
            entry.button = std::string(*match);
        }
        if (entry.value && *kind != DialogKind::PagePrompt) {
            reason = label + ": only a window.prompt takes a Value";
            return std::nullopt;
        }
        bool isChooser = *kind == DialogKind::ChooseFolder || *kind == DialogKind::ChooseFile;
        // One comparison refuses both mistakes: a chooseFolder without a Path (false against true)
        // and a confirm with one (true against false).
        if (entry.path.has_value() != isChooser) {
            reason = label + (isChooser ? ": a chooser needs a Path" : ": only a chooser takes a Path");
            return std::nullopt;
        }
        // A person's chooser gives an absolute path; a relative one would depend on the folder
        // the run was started from.
        if (entry.path && !entry.path->starts_with("/")) {
            reason = label + ": Path " + *entry.path + " is not an absolute path";
            return std::nullopt;
        }
        return entry;
    }

    // Why the file at `path` cannot stand in for what a person would choose; none when it can.
    std::optional<std::string> fileProblem(const std::string& path, bool isFolder)
    {
        namespace fs = std::filesystem;
        // The overload with an error code reports a failure through it instead of throwing.
        std::error_code error;
        auto status = fs::status(path, error);
        // This is false for a missing file and also when the status could not be had at all, so
        // the error has to tell the two apart.
        if (!fs::exists(status)) {
            // A folder on the way that cannot be searched is not the same mistake as a typo.
            if (error && error != std::errc::no_such_file_or_directory)
                return path + " cannot be reached: " + error.message();
            return path + " does not exist";
        }
        // For a file, anything that is not a folder passes this test, a pipe or a device too.
        if (isFolder != fs::is_directory(status))
            return path + (isFolder ? " is not a folder" : " is not a file");
        // Asked of files only; a chosen folder just has to exist.
        if (!isFolder && ::access(path.c_str(), R_OK) != 0)
            return path + " cannot be read: " + std::strerror(errno);
        return std::nullopt;
    }

}

std::string_view dialogKindName(DialogKind kind)
{
    for (auto& [each, name] : kindNames) {
        if (each == kind)
            return name;
    }
    return "dialog";
}

std::optional<Answers> Answers::read(const std::string& path, std::string& reason)
{
    std::string error;
    auto value = readPropertyListFile(path, &error);
    if (!value) {
        reason = "cannot read " + path + ": " + error;
        return std::nullopt;
    }
    std::error_code ignored;
    // Made absolute before the folder is taken, so scripts are found beside the answers file
    // wherever the run was started. Started in /srv with "run/answers.plist", the base directory
    // is /srv/run.
    auto absolute = std::filesystem::absolute(path, ignored);
    auto answers = fromPropertyList(*value, absolute.parent_path().string(), reason);
    // The disk is looked at here and not in fromPropertyList(), so AnswersRecording::ambiguities()
    // can read its entries back without the chosen files having to be there still.
    if (answers && !answers->namedFilesExist(reason))
        return std::nullopt;
    return answers;
}

bool Answers::namedFilesExist(std::string& reason) const
{
    // Found now rather than when the page comes: a missing script would leave the page waiting
    // for the time-out, a missing chosen file fail the installation half-way.
    for (auto& [page, script] : m_scripts) {
        if (auto problem = fileProblem(script, false)) {
            reason = "Scripts: " + page + ": " + *problem;
            return false;
        }
    }
    for (size_t index = 0; index < m_entries.size(); ++index) {
        const Entry& entry = m_entries[index];
        if (!entry.path)
            continue;
        // Only chooseFolder wants a folder; the other kind that can carry a Path is chooseFile.
        if (auto problem = fileProblem(*entry.path, entry.kind == DialogKind::ChooseFolder)) {
            reason = "Dialogs entry " + std::to_string(index + 1) + ": Path " + *problem;
            return false;
        }
    }
    return true;
}

std::optional<Answers> Answers::fromPropertyList(
    const PropertyValue& value, const std::string& baseDirectory, std::string& reason)
{
    const PropertyDictionary* top = value.dictionary();
    if (!top) {
        reason = "the answers file does not hold a dictionary";
        return std::nullopt;
    }
    Answers answers;
    for (auto& [key, item] : *top) {
        if (key == "Dialogs") {
            const PropertyArray* array = item.array();
            if (!array) {
                reason = "Dialogs is not an array";
                return std::nullopt;
            }
            for (size_t index = 0; index < array->size(); ++index) {
                // A single bad entry refuses the whole file, with the reason readEntry() has set.
                auto entry = readEntry((*array)[index], index + 1, reason);
                if (!entry)
                    return std::nullopt;
                answers.m_entries.push_back(std::move(*entry));
            }
        } else if (key == "Scripts" || key == "Environment") {
            const PropertyDictionary* dictionary = item.dictionary();
            if (!dictionary) {
                reason = key + " is not a dictionary";
                return std::nullopt;
            }
            for (auto& [name, text] : *dictionary) {
                if (!text.string()) {
                    reason = key + ": " + name + " is not a string";
                    return std::nullopt;
                }
                // Environment texts are kept as they stand, while scripts become paths. An
                // absolute script path replaces the base directory when joined to it, and a
                // relative one is normalized by its text alone: "../js/a.js" under /srv/run
                // becomes /srv/js/a.js.
                if (key == "Environment")
                    answers.m_environment[name] = *text.string();
                else
                    answers.m_scripts[name]
                        = (std::filesystem::path(baseDirectory) / *text.string()).lexically_normal();
            }
        } else if (key == "Language") {
            // The type test must come first, because the second half dereferences string().
            if (!item.string() || !catalogueNames(*item.string())) {
                reason = "Language is not a language code such as \"de\" or \"pt-BR\"";
                return std::nullopt;
            }
            answers.m_language = *item.string();
        } else {
            reason = "the answers file has the unknown key " + key;
            return std::nullopt;
        }
    }
    return answers;
}

// The order of the entries decides: a confirm entry without Page and Text hides every confirm
// entry after it, so particular entries belong before general ones. The pointer leads into
// m_entries and holds only as long as this Answers does.
const Answers::Entry* Answers::find(
    DialogKind kind, std::string_view page, std::string_view title, std::string_view message) const
{
    for (const Entry& entry : m_entries) {
        // An entry without a Page fits every page; one with a Page needs the exact name.
        if (entry.kind != kind || (entry.page && *entry.page != page))
            continue;
        // Text may stand in either the title or the message, and case counts.
        if (entry.text && !contains(title, *entry.text) && !contains(message, *entry.text))
            continue;
        return &entry;
    }
    return nullptr;
}

std::optional<std::string> Answers::chooserPath(DialogKind kind, std::string_view page, std::string_view title) const
{
    // The message is passed empty because a chooser has only a title, so the entry's Text is
    // looked for there.
    const Entry* entry = find(kind, page, title, {});
    return entry ? entry->path : std::nullopt;
}

std::optional<std::string> Answers::scriptPath(const std::string& page) const
{
    auto found = m_scripts.find(page);
    return found == m_scripts.end() ? std::nullopt : std::optional(found->second);
}

}
