/*
 * Collects what a person answers during a run and writes it as an answers file at the end.
 * AnswersRecording keeps two lists: m_dialogs holds each recorded dialog with its full texts,
 * m_entries the distinct entries that go into the file. propertyList() builds the file from the
 * entries, the environment and the language, while ambiguities() plays m_dialogs against those
 * same entries through Answers. AnswersRecorder::write() saves the first and logs the second, so
 * it belongs after the last answer.
 */
#include "Installer/AnswersRecorder.h"

#include "platform/foundation/FileUtilities.h"
#include "platform/foundation/Log.h"
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <unistd.h>

namespace Foyer {

namespace {

    // Page and Text are left out: they say which dialogs an entry fits, not what it answers. Two
    // different entries may therefore give the same answer.
    bool sameAnswer(const Answers::Entry& a, const Answers::Entry& b)
    {
        return a.button == b.button && a.value == b.value && a.path == b.path;
    }

    // What an answers file gives for this answer; none when the file need not say it.
    std::optional<Answers::Entry> entryFor(DialogKind kind, const std::string& page, const std::string& title,
        const std::string& message, const std::string& answer)
    {
        Answers::Entry entry { kind, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt };
        static constexpr std::string_view typed = "Ok: ";
        // There is no default case, so a compiler that warns about unhandled enumerators names a
        // kind that was added and forgotten here.
        switch (kind) {
        case DialogKind::Confirm:
        case DialogKind::PageConfirm:
            if (answer != "Ok" && answer != "Cancel")
                return std::nullopt;
            entry.button = answer;
            break;
        case DialogKind::QuitWithConfirm:
            if (answer != "Yes" && answer != "No")
                return std::nullopt;
            entry.button = answer;
            break;
        case DialogKind::PagePrompt:
            // The prefix is cut off and the rest kept whole: "Ok: blue" gives the button "Ok" and
            // the value "blue". A bare "Ok: " gives an empty value, which is an answer too and
            // differs from none.
            if (answer.starts_with(typed)) {
                entry.button = "Ok";
                entry.value = answer.substr(typed.size());
            } else if (answer == "Cancel")
                entry.button = answer;
            else
                return std::nullopt;
            break;
        case DialogKind::ChooseFolder:
        case DialogKind::ChooseFile:
            // A chooser answers with an absolute path, or "Cancel".
            if (!answer.starts_with("/"))
                return std::nullopt;
            entry.path = answer;
            break;
        case DialogKind::Alert:
        case DialogKind::PageAlert:
            return std::nullopt;
        }
        // Without a page name the entry has no Page, and Answers::find() then lets it fit every
        // page.
        if (!page.empty())
            entry.page = page;
        // The page's own words tell its dialogs apart; the shell's titles ("Confirm", "Quit?")
        // are translated, and would not match in another language.
        bool isTitleThePages
            = kind == DialogKind::Confirm || kind == DialogKind::ChooseFolder || kind == DialogKind::ChooseFile;
        // The message is preferred and the title only steps in when it is empty: a confirm titled
        // "Licence" that asks "Accept?" is kept with the Text "Accept?". A quitWithConfirm gets no
        // Text at all, so the first one recorded for a page answers all of that page's.
        if (kind != DialogKind::QuitWithConfirm && !message.empty())
            entry.text = message;
        else if (isTitleThePages && !title.empty())
            entry.text = title;
        return entry;
    }

}

void AnswersRecording::dialogAnswered(DialogKind kind, const std::string& page, const std::string& title,
    const std::string& message, const std::string& answer)
{
    auto entry = entryFor(kind, page, title, message, answer);
    if (!entry)
        return;
    // Must come before the move below, since it copies the entry. The dialog is kept even when its
    // entry is a duplicate, because ambiguities() checks every one.
    m_dialogs.push_back({ kind, page, title, message, *entry });
    // Only an entry equal in every field is dropped. The same question answered differently is
    // added as a second entry, which find() will not reach behind the first; ambiguities() reports
    // that.
    if (std::find(m_entries.begin(), m_entries.end(), *entry) == m_entries.end())
        m_entries.push_back(std::move(*entry));
}

// The last change to a key wins. A removal is stored as a key without a text, so it overrides a
// value set earlier instead of leaving that value for the file.
void AnswersRecording::environmentChanged(const std::string& key, std::optional<std::string> text)
{
    // An answers file's TMPDIR is not used: the folder is the run's own.
    if (key != "TMPDIR")
        m_environment[key] = std::move(text);
}

void AnswersRecording::recordLanguage(const std::string& code) { m_language = code; }

size_t AnswersRecording::environmentCount() const
{
    // Tests whether there is a text, not whether it is empty: a key set to "" counts, a removed
    // one does not. propertyList() chooses the keys it writes by the same test.
    return std::count_if(m_environment.begin(), m_environment.end(), [](auto& each) { return each.second; });
}

PropertyArray AnswersRecording::dialogsList() const
{
    PropertyArray dialogs;
    for (const Answers::Entry& entry : m_entries) {
        PropertyDictionary dialog;
        dialog["Dialog"] = std::string(dialogKindName(entry.kind));
        // A missing field must be left out altogether: Answers refuses a value that is not a
        // string, and a Path on anything but a chooser.
        auto put = [&](const char* key, const std::optional<std::string>& value) {
            if (value)
                dialog[key] = *value;
        };
        put("Page", entry.page);
        put("Text", entry.text);
        put("Button", entry.button);
        put("Value", entry.value);
        put("Path", entry.path);
        dialogs.emplace_back(std::move(dialog));
    }
    return dialogs;
}

PropertyValue AnswersRecording::propertyList() const
{
    PropertyDictionary top;
    // Sections with nothing in them are left out, here and below, so a run without answers gives
    // an empty dictionary.
    if (!m_entries.empty())
        top["Dialogs"] = dialogsList();
    PropertyDictionary environment;
    for (auto& [key, text] : m_environment) {
        // A key a page removed is left to the page: an answers file can only set keys.
        if (text)
            environment[key] = *text;
    }
    if (!environment.empty())
        top["Environment"] = std::move(environment);
    if (m_language)
        top["Language"] = *m_language;
    return top;
}

std::vector<std::string> AnswersRecording::ambiguities() const
{
    // Read back as an unattended run reads it: each dialog must get its own answer.
    PropertyDictionary dialogs;
    dialogs["Dialogs"] = dialogsList();
    std::string reason;
    // Uses the reader's own checks and matching, so the result cannot drift from what an
    // unattended run does. The base directory has no effect, as only Scripts would use it and none
    // are recorded.
    auto answers = Answers::fromPropertyList(std::move(dialogs), "/", reason);
    std::vector<std::string> lines;
    if (!answers) {
        lines.push_back("Recorded answers: the file would not be read back: " + reason);
        return lines;
    }
    for (const Dialog& dialog : m_dialogs) {
        // Two confirms with the same page and texts, answered "Ok" and then "Cancel", both find
        // the first entry: the first dialog agrees, the second gets a line. If the answers are
        // equal there is no line, whichever entry was found.
        const Answers::Entry* found = answers->find(dialog.kind, dialog.page, dialog.title, dialog.message);
        if (found && sameAnswer(*found, dialog.entry))
            continue;
        lines.push_back("Recorded answers: " + (dialog.page.empty() ? std::string("the installer") : dialog.page)
            + "'s " + std::string(dialogKindName(dialog.kind)) + " \"" + dialog.title
            + "\" gets an earlier dialog's answer from the file, which cannot tell the two apart");
    }
    return lines;
}

AnswersRecorder::AnswersRecorder(std::string path)
    : m_path(std::move(path))
{
}

std::optional<std::string> AnswersRecorder::destinationProblem(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::path target(path);
    if (fs::is_directory(target, ignored))
        return "that is a folder";
    // A bare file name such as "answers.plist" has an empty parent path, which stands for the
    // current folder.
    fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    if (!fs::is_directory(folder, ignored))
        return "the folder " + folder.string() + " does not exist";
    // Creating or renaming a file in a folder takes both write and search permission on it.
    // Nothing is created here, so write() can still fail later, for instance on a full disk.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return "the folder " + folder.string() + " cannot be written to: " + std::strerror(errno);
    return std::nullopt;
}

void AnswersRecorder::write() const
{
    std::string xml = xmlPropertyList(m_recording.propertyList());
    std::string error;
    // The span only points into xml, which must stay alive and unchanged until the write is done.
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
    if (!writePrivateFileAtomically(m_path, bytes, &error)) {
        systemLog("Cannot write the recorded answers " + m_path + ": " + error);
        return;
    }
    // Comes after the write, so nothing is said about a file that was not saved.
    for (const std::string& line : m_recording.ambiguities())
        systemLog(line);
    // Gives "1 dialog", but "0 dialogs" and "2 dialogs".
    auto counted = [](size_t count, const std::string& what) {
        return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
    };
    systemLog("Recorded the answers to " + counted(m_recording.dialogCount(), "dialog") + " and "
        + counted(m_recording.environmentCount(), "environment key") + " in " + m_path);
    systemLog("The recorded answers hold what was typed into prompts and what the pages set; the file may hold "
              "secrets, and only its owner can read it");
}

}
