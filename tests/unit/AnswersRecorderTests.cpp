// The answers file a --record-answers run writes: what each answer becomes, read back as an
// unattended run reads it, and written for its owner alone.

#include "Installer/Answers.h"
#include "Installer/AnswersRecorder.h"
#include "ScratchDirectory.h"
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace Foyer;
using FoyerTests::ScratchDirectory;

namespace {

// Names the type for a braced list of keys, so that a table row below can hand it to its
// std::optional entry.
PropertyDictionary dialogOf(std::initializer_list<std::pair<const std::string, PropertyValue>> keys)
{
    return PropertyDictionary(keys);
}

// Takes for granted that the value is a dictionary: the result of dictionary() is dereferenced
// with no check. The copy it returns outlives the value that was passed in, so callers may hand it
// a temporary.
PropertyDictionary topOf(const PropertyValue& value) { return *value.dictionary(); }

// The permission bits with set-user-ID, set-group-ID and sticky, since 07777 keeps those three as
// well. A path that stat() cannot reach gives 0, so a missing file fails a comparison with 0600
// instead of passing unnoticed.
unsigned modeOf(const std::string& path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Sets the process's umask for one scope and puts the old one back at its end, also when a failed
// ASSERT leaves the test early. The mask belongs to the whole process, so a test that left it
// changed would alter the modes of files that later tests create. A copy would restore the mask a
// second time, hence the deleted copy operations.
class UmaskScope {
public:
    // umask() hands back the mask it replaces, which is how the previous one is learned without a
    // call of its own.
    explicit UmaskScope(mode_t mask)
        : m_previous(::umask(mask))
    {
    }
    ~UmaskScope() { ::umask(m_previous); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t m_previous;
};

}

// Each row feeds one answered dialog to a new recording and compares the whole property list
// entry, so a key too many fails as surely as a missing one. A prompt's answer shows how the text
// is split: "Ok: ACME-42: two" becomes Button "Ok" and Value "ACME-42: two", cut at the first ": "
// only, and "Ok: " becomes an empty Value, not an absent one.
TEST(AnswersRecording, EachAnswerAsTheAnswersFileTakesIt)
{
    struct Case {
        DialogKind kind;
        const char* page;
        const char* title;
        const char* message;
        const char* answer;
        std::optional<PropertyDictionary> entry; // none: nothing recorded
    } cases[] = {
        { DialogKind::Confirm, "Extras", "Extras", "Install them?", "Cancel",
            dialogOf({ { "Dialog", "confirm" }, { "Page", "Extras" }, { "Text", "Install them?" },
                { "Button", "Cancel" } }) },
        // No message: the page's own title tells it apart.
        { DialogKind::Confirm, "Extras", "Go on?", "", "Ok",
            dialogOf({ { "Dialog", "confirm" }, { "Page", "Extras" }, { "Text", "Go on?" }, { "Button", "Ok" } }) },
        // The shell's titles are translated: never the Text.
        { DialogKind::PageConfirm, "Ask", "Confirm", "", "Ok",
            dialogOf({ { "Dialog", "window.confirm" }, { "Page", "Ask" }, { "Button", "Ok" } }) },
        { DialogKind::PagePrompt, "Key", "Input", "Your key", "Ok: ACME-42: two",
            dialogOf({ { "Dialog", "window.prompt" }, { "Page", "Key" }, { "Text", "Your key" }, { "Button", "Ok" },
                { "Value", "ACME-42: two" } }) },
        { DialogKind::PagePrompt, "Key", "Input", "Your key", "Ok: ",
            dialogOf({ { "Dialog", "window.prompt" }, { "Page", "Key" }, { "Text", "Your key" }, { "Button", "Ok" },
                { "Value", "" } }) },
        { DialogKind::PagePrompt, "Key", "Input", "Your name", "Cancel",
            dialogOf({ { "Dialog", "window.prompt" }, { "Page", "Key" }, { "Text", "Your name" },
                { "Button", "Cancel" } }) },
        { DialogKind::QuitWithConfirm, "Welcome", "Quit?", "Are you sure you want to quit?", "No",
            dialogOf({ { "Dialog", "quitWithConfirm" }, { "Page", "Welcome" }, { "Button", "No" } }) },
        { DialogKind::ChooseFolder, "Destination", "Install where?", "", "/opt/acme",
            dialogOf({ { "Dialog", "chooseFolder" }, { "Page", "Destination" }, { "Text", "Install where?" },
                { "Path", "/opt/acme" } }) },
        { DialogKind::ChooseFile, "Licence", "Licence file", "", "/media/acme.key",
            dialogOf({ { "Dialog", "chooseFile" }, { "Page", "Licence" }, { "Text", "Licence file" },
                { "Path", "/media/acme.key" } }) },
        // What an unattended run answers anyway needs no entry.
        { DialogKind::ChooseFolder, "Destination", "Backup where?", "", "Cancel", std::nullopt },
        { DialogKind::Alert, "Welcome", "Note", "Read me", "acknowledged", std::nullopt },
        { DialogKind::PageAlert, "Welcome", "Error", "Read me", "acknowledged", std::nullopt },
        // The shell's start-up alert is no page's.
        { DialogKind::Alert, "", "Error", "Could not locate", "acknowledged", std::nullopt },
    };
    for (auto& test : cases) {
        // The rows share one loop body, so the kind and the answer are what tells in a failure
        // which row it was.
        SCOPED_TRACE(std::string(dialogKindName(test.kind)) + " " + test.answer);
        AnswersRecording recording;
        recording.dialogAnswered(test.kind, test.page, test.title, test.message, test.answer);
        PropertyDictionary top = topOf(recording.propertyList());
        // With nothing recorded the whole list is empty: there is not even a Dialogs key with an
        // empty array.
        if (!test.entry) {
            EXPECT_TRUE(top.empty());
            continue;
        }
        ASSERT_EQ(top.count("Dialogs"), 1u);
        EXPECT_EQ(top.at("Dialogs"), PropertyValue(PropertyArray { *test.entry }));
        EXPECT_TRUE(recording.ambiguities().empty());
    }
}

// The last value of a variable wins, so PREFIX ends as /opt/b, and a variable that was removed
// again leaves no trace. TMPDIR is left out although it was set, which is why five names and
// values go in and the count is 2.
TEST(AnswersRecording, TheEnvironmentAsItStoodAtTheEndAndTheLanguage)
{
    AnswersRecording recording;
    recording.environmentChanged("PREFIX", "/opt/a");
    recording.environmentChanged("PREFIX", "/opt/b");
    recording.environmentChanged("SEATS", "3");
    recording.environmentChanged("GONE", "x");
    recording.environmentChanged("GONE", std::nullopt);
    recording.environmentChanged("TMPDIR", "/tmp/elsewhere");
    recording.recordLanguage("de");
    PropertyDictionary top = topOf(recording.propertyList());
    // Compares the whole dictionary, so that GONE or TMPDIR turning up would fail here too.
    EXPECT_EQ(top.at("Environment"), PropertyValue(PropertyDictionary { { "PREFIX", "/opt/b" }, { "SEATS", "3" } }));
    EXPECT_EQ(top.at("Language"), PropertyValue("de"));
    EXPECT_EQ(top.count("Dialogs"), 0u);
    EXPECT_EQ(recording.environmentCount(), 2u);

    // What the file holds is what an unattended run reads.
    std::string reason;
    // The language is taken out of a copy, and only the rest goes through
    // Answers::fromPropertyList.
    PropertyDictionary withoutLanguage = top;
    withoutLanguage.erase("Language");
    auto answers = Answers::fromPropertyList(withoutLanguage, "/", reason);
    ASSERT_TRUE(answers) << reason;
    EXPECT_EQ(answers->environment().at("PREFIX").text(), "/opt/b");
}

// The same question with the same answer twice is one entry. With different answers both entries
// stay and the later one is reported, by page, kind and title, since a lookup would stop at the
// earlier one.
TEST(AnswersRecording, ADialogAskedAgainIsAnsweredOnceOrNamedWhenTheAnswersDiffer)
{
    AnswersRecording same;
    for (int time = 0; time < 2; ++time)
        same.dialogAnswered(DialogKind::PageConfirm, "Ask", "Confirm", "Install the extras?", "Ok");
    EXPECT_EQ(same.dialogCount(), 1u);
    EXPECT_TRUE(same.ambiguities().empty());

    AnswersRecording differing;
    differing.dialogAnswered(DialogKind::PageConfirm, "Ask", "Confirm", "Install the extras?", "Ok");
    differing.dialogAnswered(DialogKind::PageConfirm, "Ask", "Confirm", "Install the extras?", "Cancel");
    // A message inside a later one's is that one's answer too, as the file is read.
    differing.dialogAnswered(DialogKind::Confirm, "Ask", "Extras", "Sure", "Ok");
    differing.dialogAnswered(DialogKind::Confirm, "Ask", "Extras", "Sure? Really sure", "Cancel");
    // Reporting an ambiguity drops nothing: the four dialogs are still counted, and two of them
    // are named below.
    EXPECT_EQ(differing.dialogCount(), 4u);
    EXPECT_EQ(differing.ambiguities(),
        (std::vector<std::string> {
            "Recorded answers: Ask's window.confirm \"Confirm\" gets an earlier dialog's answer from the file, "
            "which cannot tell the two apart",
            "Recorded answers: Ask's confirm \"Extras\" gets an earlier dialog's answer from the file, which cannot "
            "tell the two apart" }));
}

// The old file has mode 0644 and the umask is 0, so neither can bring about the 0600 by chance:
// rewriting the old file in place would keep 0644, and a new file made with the usual 0666 would
// keep those bits in full.
TEST(AnswersRecorder, TheFileIsItsOwnersAloneWhateverItReplaces)
{
    ScratchDirectory scratch;
    UmaskScope umask(0);
    std::string path = scratch.write("answers.plist", "old");
    ::chmod(path.c_str(), 0644);
    AnswersRecorder recorder(path);
    recorder.recording().dialogAnswered(DialogKind::PagePrompt, "Key", "Input", "Your key", "Ok: secret");
    recorder.write();
    EXPECT_EQ(modeOf(path), 0600u);
    std::string reason;
    auto answers = Answers::read(path, reason);
    // Has to be an ASSERT, because the next check dereferences the answers.
    ASSERT_TRUE(answers) << reason;
    EXPECT_EQ(answers->find(DialogKind::PagePrompt, "Key", "Input", "Your key")->value, "secret");
    // Nothing left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
}

// Asked of the class and not of a recorder, so a bad destination can be found before there is
// anything to write.
TEST(AnswersRecorder, ADestinationThatCannotBeWrittenIsFoundFirst)
{
    ScratchDirectory scratch;
    std::filesystem::create_directory(scratch / "folder");
    // The file itself need not exist yet; it is enough that its folder does.
    EXPECT_EQ(AnswersRecorder::destinationProblem(scratch / "answers.plist"), std::nullopt);
    EXPECT_EQ(AnswersRecorder::destinationProblem(scratch / "folder"), "that is a folder");
    EXPECT_EQ(AnswersRecorder::destinationProblem(scratch / "missing/answers.plist"),
        "the folder " + (scratch / "missing") + " does not exist");
}
