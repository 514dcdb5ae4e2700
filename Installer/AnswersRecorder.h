#pragma once

#include "Installer/Answers.h"
#include "platform/foundation/PropertyList.h"
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Foyer {

// What a person answered in an attended run, as the answers file (Answers) that answers an
// unattended run of the same installer the same way: each dialog's answer, the choosers' paths,
// the environment keys the pages set, as they stood at the end, and the language. An alert needs
// no answer, and a cancelled chooser is what an unattended run answers anyway: neither is kept.
class AnswersRecording {
public:
    // `answer` as the dialogs report it (RunObserver::recordAnswer).
    void dialogAnswered(DialogKind, const std::string& page, const std::string& title, const std::string& message,
        const std::string& answer);
    // None: the key was removed.
    void environmentChanged(const std::string& key, std::optional<std::string> text);
    // The language a page chose, as an answers file's Language gives it.
    void recordLanguage(const std::string& code);

    // The answers file's top-level dictionary.
    PropertyValue propertyList() const;
    // A line for each dialog that the file answers with another dialog's answer: one it cannot
    // tell apart from an earlier one (the same texts, answered otherwise the second time).
    std::vector<std::string> ambiguities() const;
    size_t dialogCount() const { return m_entries.size(); }
    size_t environmentCount() const;

private:
    PropertyArray dialogsList() const;

    struct Dialog {
        DialogKind kind;
        std::string page;
        std::string title;
        std::string message;
        Answers::Entry entry;
    };
    std::vector<Dialog> m_dialogs;
    // Each answer once, in the order the dialogs first asked.
    std::vector<Answers::Entry> m_entries;
    std::map<std::string, std::optional<std::string>> m_environment;
    std::optional<std::string> m_language;
};

// The answers file of a --record-answers run: recorded as the run goes, written when it ends.
// What was typed into a prompt may be a password, so the file is its owner's alone.
class AnswersRecorder {
public:
    explicit AnswersRecorder(std::string path);

    // Why the answers cannot be written at `path` (no folder, one that cannot be written to),
    // found before anyone answers anything; none when they can.
    static std::optional<std::string> destinationProblem(const std::string& path);

    AnswersRecording& recording() { return m_recording; }
    // Writes the file (mode 0600, in one step) and logs what it holds; a failure is logged.
    void write() const;

private:
    std::string m_path;
    AnswersRecording m_recording;
};

}
