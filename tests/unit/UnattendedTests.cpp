// What an unattended run answers in a person's place, what its report says, and how its
// time-out is read.

#include "Installer/Answers.h"
#include "Installer/RunReport.h"
#include "Installer/UnattendedRun.h"
#include "ScratchDirectory.h"
#include <gtest/gtest.h>

using namespace Foyer;
using FoyerTests::ScratchDirectory;

namespace {

PropertyDictionary entry(std::initializer_list<std::pair<const std::string, PropertyValue>> keys)
{
    return PropertyDictionary(keys);
}

// The folder given here is the one that relative script paths are resolved against. On a refusal
// there is no value, and reason holds the explanation.
std::optional<Answers> answersOf(PropertyDictionary top, std::string& reason)
{
    return Answers::fromPropertyList(PropertyValue(std::move(top)), "/srv/answers", reason);
}

}

// Entries are tried in the order listed, and a Page or Text that an entry leaves out matches
// anything. On page Licence the first two entries both fit "Install the extras?", and the earlier
// one wins with Cancel. On Welcome the first fails by its page, so the second answers Ok. The
// third has neither key and has to come last of the window.confirm entries, or it would hide those
// after it.
TEST(Answers, TheFirstFittingEntryAnswersByKindPageAndText)
{
    std::string reason;
    auto answers
        = answersOf({ { "Dialogs",
                        PropertyArray {
                            entry({ { "Dialog", "window.confirm" }, { "Page", "Licence" }, { "Button", "cancel" } }),
                            entry({ { "Dialog", "window.confirm" }, { "Text", "extras" }, { "Button", "Ok" } }),
                            entry({ { "Dialog", "window.confirm" }, { "Button", "Cancel" } }),
                            entry({ { "Dialog", "window.prompt" }, { "Value", "ACME-42" } }),
                            entry({ { "Dialog", "quitWithConfirm" }, { "Button", "No" } }),
                            entry({ { "Dialog", "chooseFolder" }, { "Text", "Install" }, { "Path", "/opt/x" } }),
                        } } },
            reason);
    ASSERT_TRUE(answers) << reason;
    struct Case {
        DialogKind kind;
        const char* page;
        const char* title;
        const char* message;
        const char* button; // nullptr: no entry fits
    } cases[] = {
        { DialogKind::PageConfirm, "Licence", "Confirm", "Install the extras?", "Cancel" }, // page before text
        { DialogKind::PageConfirm, "Welcome", "Confirm", "Install the extras?", "Ok" }, // text in the message
        { DialogKind::PageConfirm, "Welcome", "Confirm", "Anything else", "Cancel" },
        { DialogKind::Confirm, "Welcome", "Extras", "Install them?", nullptr }, // another kind
        { DialogKind::QuitWithConfirm, "Welcome", "Quit?", "Sure?", "No" },
    };
    for (auto& test : cases) {
        SCOPED_TRACE(std::string(dialogKindName(test.kind)) + " " + test.page + " " + test.message);
        auto* found = answers->find(test.kind, test.page, test.title, test.message);
        if (!test.button) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_NE(found, nullptr);
        // A button is accepted in another case and comes back in its proper spelling: the "cancel"
        // written above is found as "Cancel".
        EXPECT_EQ(found->button, test.button);
    }
    EXPECT_EQ(answers->find(DialogKind::PagePrompt, "Key", "Input", "Your key")->value, "ACME-42");
    // "Install" is looked for in the chooser's title. "Backup folder" lacks it, and chooseFile is
    // another kind even with the same title, so both of those go without a path.
    EXPECT_EQ(answers->chooserPath(DialogKind::ChooseFolder, "Destination", "Install folder"), "/opt/x");
    EXPECT_EQ(answers->chooserPath(DialogKind::ChooseFolder, "Destination", "Backup folder"), std::nullopt);
    EXPECT_EQ(answers->chooserPath(DialogKind::ChooseFile, "Destination", "Install folder"), std::nullopt);
}

// Scripts are keyed by page name, and a page with none gives no value. This test writes no script
// to disk; that the files exist is checked where answers go through Answers::read.
TEST(Answers, ScriptsResolveAgainstTheAnswersFolderAndEnvironmentIsKept)
{
    std::string reason;
    auto answers = answersOf({ { "Scripts", PropertyDictionary { { "Welcome", "scripts/welcome.js" } } },
                                 { "Environment", PropertyDictionary { { "PREFIX", "/opt/demo" } } } },
        reason);
    ASSERT_TRUE(answers) << reason;
    EXPECT_EQ(answers->scriptPath("Welcome"), "/srv/answers/scripts/welcome.js");
    EXPECT_EQ(answers->scriptPath("Licence"), std::nullopt);
    EXPECT_EQ(answers->environment().at("PREFIX").text(), "/opt/demo");
}

// Each row holds one mistake, so its reason can only come from that one. Entries are counted from
// 1. A misspelt key is refused and not ignored, and a button has to belong to its dialog: confirm
// does not take Yes, and alert does not even take Ok.
TEST(Answers, AMistakeIsRefusedWithItsPlace)
{
    struct Case {
        PropertyDictionary top;
        const char* reason;
    } cases[] = {
        { { { "Dialog", PropertyArray {} } }, "the answers file has the unknown key Dialog" },
        { { { "Dialogs", PropertyDictionary {} } }, "Dialogs is not an array" },
        { { { "Dialogs", PropertyArray { "confirm" } } }, "Dialogs entry 1 is not a dictionary" },
        { { { "Dialogs", PropertyArray { entry({ { "Button", "Ok" } }) } } }, "Dialogs entry 1 has no Dialog" },
        { { { "Dialogs", PropertyArray { entry({ { "Dialog", "confrim" } }) } } },
            "Dialogs entry 1 names the unknown dialog confrim" },
        { { { "Dialogs", PropertyArray { entry({ { "Dialog", "confirm" }, { "Buton", "Ok" } }) } } },
            "Dialogs entry 1 has the unknown key Buton" },
        { { { "Dialogs", PropertyArray { entry({ { "Dialog", "confirm" }, { "Button", "Yes" } }) } } },
            "Dialogs entry 1: confirm has no button Yes" },
        { { { "Dialogs", PropertyArray { entry({ { "Dialog", "alert" }, { "Button", "Ok" } }) } } },
            "Dialogs entry 1: alert has no button Ok" },
        { { { "Dialogs", PropertyArray { entry({ { "Dialog", "confirm" }, { "Value", "x" } }) } } },
            "Dialogs entry 1: only a window.prompt takes a Value" },
        { { { "Dialogs", PropertyArray { entry({ { "Dialog", "chooseFile" } }) } } },
            "Dialogs entry 1: a chooser needs a Path" },
        { { { "Dialogs", PropertyArray { entry({ { "Dialog", "confirm" }, { "Button", int64_t(1) } }) } } },
            "Dialogs entry 1: Button is not a string" },
        { { { "Environment", PropertyDictionary { { "PREFIX", int64_t(1) } } } },
            "Environment: PREFIX is not a string" },
    };
    for (auto& test : cases) {
        std::string reason;
        EXPECT_FALSE(answersOf(test.top, reason));
        EXPECT_EQ(reason, test.reason);
    }
}

// Here the answers are read from disk, and the paths in them must exist and be of the right sort,
// file or folder. A relative script path starts from the folder of the answers file, so
// "scripts/page.js" is found in the scratch directory. A chooser's Path must be absolute:
// "licence.key" is refused although a file of that name lies beside the answers.
TEST(Answers, TheFilesItNamesMustBeThere)
{
    ScratchDirectory scratch;
    scratch.write("scripts/page.js", "installer.quit();");
    scratch.write("licence.key", "key");
    std::filesystem::create_directory(scratch / "target");
    // The confirm entry in front makes the chooser the second one, so the reasons must say "entry
    // 2" and a wrong count would show.
    auto chooser = [](const char* kind, const std::string& path) {
        return PropertyDictionary { { "Dialogs",
            PropertyArray { entry({ { "Dialog", "confirm" } }), entry({ { "Dialog", kind }, { "Path", path } }) } } };
    };
    struct Case {
        PropertyDictionary top;
        std::string reason; // empty: read
    } cases[] = {
        { { { "Scripts", PropertyDictionary { { "Page", "scripts/page.js" } } } }, "" },
        { { { "Scripts", PropertyDictionary { { "Page", "scripts/gone.js" } } } },
            "Scripts: Page: " + (scratch / "scripts/gone.js") + " does not exist" },
        { { { "Scripts", PropertyDictionary { { "Page", "scripts" } } } },
            "Scripts: Page: " + (scratch / "scripts") + " is not a file" },
        { chooser("chooseFolder", scratch / "target"), "" },
        { chooser("chooseFile", scratch / "licence.key"), "" },
        { chooser("chooseFolder", scratch / "gone"),
            "Dialogs entry 2: Path " + (scratch / "gone") + " does not exist" },
        { chooser("chooseFolder", scratch / "licence.key"),
            "Dialogs entry 2: Path " + (scratch / "licence.key") + " is not a folder" },
        { chooser("chooseFile", scratch / "target"),
            "Dialogs entry 2: Path " + (scratch / "target") + " is not a file" },
        { chooser("chooseFile", "licence.key"), "Dialogs entry 2: Path licence.key is not an absolute path" },
    };
    for (auto& test : cases) {
        SCOPED_TRACE(test.reason);
        std::string file = scratch / "answers.plist";
        // Each row is written out as XML and parsed again, so it takes the whole way of an answers
        // file. The file is overwritten every time.
        FoyerTests::writeFile(file, xmlPropertyList(test.top));
        std::string reason;
        auto answers = Answers::read(file, reason);
        // Answers and a reason exclude each other: when the file is read, reason must still be
        // empty.
        EXPECT_EQ(answers.has_value(), test.reason.empty());
        EXPECT_EQ(reason, test.reason);
    }
}

// The report knows a piece of work by the address its caller passes. Beginning again with the same
// address adds a new entry, and workEnded then goes to the newest one, so the first download keeps
// "failed: refused" while the second gets "finished".
TEST(RunReport, PagesInOrderWorkByItsLatestRunAndEscapedText)
{
    RunReport report;
    report.pageShown("Welcome");
    report.pageShown("Welcome"); // loaded again after its process ended: no new entry
    report.pageShown("Licence");
    int download = 0, job = 0;
    report.downloadBegan(&download, "http://127.0.0.1/a.zip", "/tmp/a.zip");
    report.workEnded(&download, "failed: refused");
    report.downloadBegan(&download, "http://127.0.0.1/a.zip", "/tmp/a.zip");
    report.workEnded(&download, "finished");
    report.jobBegan(&job, "/tmp/a.zip", "/opt");
    report.workEnded(&job, "failed");
    report.workEnded(&job, "succeeded"); // the first word stays
    report.dialogAnswered({ "Licence", "window.confirm", "Confirm", "Say \"yes\"\n", "Ok", true, 0 });

    ASSERT_EQ(report.pages().size(), 2u);
    EXPECT_EQ(report.pages()[0].name, "Welcome");
    // Showing Licence closes Welcome; the last page shown is still open and has no hiding time.
    EXPECT_TRUE(report.pages()[0].hiddenAt);
    EXPECT_FALSE(report.pages()[1].hiddenAt);
    ASSERT_EQ(report.downloads().size(), 2u);
    EXPECT_EQ(report.downloads()[0].outcome, "failed: refused");
    EXPECT_EQ(report.downloads()[1].outcome, "finished");
    EXPECT_EQ(report.jobs()[0].outcome, "failed");

    std::string json = report.json(3, "no licence", true, std::string("/var/log/x.log"));
    EXPECT_NE(json.find("\"status\": 3,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"reason\": \"no licence\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"log\": \"/var/log/x.log\""), std::string::npos) << json;
    // The message holds quotes and a newline, which would break a JSON string if written raw. Half
    // of the backslashes here belong to C++, the other half to the JSON.
    EXPECT_NE(json.find("\"message\": \"Say \\\"yes\\\"\\n\""), std::string::npos) << json;
    // Without a log the key stays and its value is null.
    EXPECT_NE(report.json(0, "", false, std::nullopt).find("\"log\": null"), std::string::npos);
}

TEST(RunReport, JSONStringsAreValidWhateverTheBytes)
{
    // JSON has a short escape for a tab but none for byte 1, which is written as a four-digit
    // code.
    EXPECT_EQ(jsonString("a\tb\x01"), "\"a\\tb\\u0001\"");
    EXPECT_EQ(jsonString("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
    // A lone 0xE9 is not valid UTF-8, so it is replaced by U+FFFD, whose bytes are EF BF BD. The
    // valid two-byte letter above passes unchanged.
    EXPECT_EQ(jsonString("caf\xe9"), "\"caf\xef\xbf\xbd\"");
}

// A number alone means seconds; m and h multiply by 60 and 3600, so "10m" is 600 and "2h" is 7200.
// Zero is refused. 99999999999 would fit in 64 bits, so its refusal shows that the limit lies
// lower.
TEST(UnattendedRun, TimeoutsAreSecondsOrAnUnit)
{
    struct Case {
        const char* text;
        std::optional<int64_t> seconds;
    } cases[] = {
        { "600", 600 },
        { "30s", 30 },
        { "10m", 600 },
        { "2h", 7200 },
        { "0", std::nullopt },
        { "-5", std::nullopt },
        { "5 m", std::nullopt },
        { "5d", std::nullopt },
        { "m", std::nullopt },
        { "", std::nullopt },
        { "99999999999", std::nullopt },
    };
    for (auto& test : cases) {
        auto timeout = parseTimeout(test.text);
        // Unwrapping the duration to a plain count lets one comparison cover both a wrong number
        // and a wrong refusal.
        EXPECT_EQ(timeout ? std::optional(timeout->count()) : std::nullopt, test.seconds) << test.text;
    }
}

// A malformed code and a value that is not a string are refused with the same words. An accepted
// code is kept as written.
TEST(Answers, LanguageIsALanguageCode)
{
    struct Case {
        PropertyValue value;
        std::optional<std::string> language; // none: refused
    } cases[] = {
        { PropertyValue("de"), "de" },
        { PropertyValue("pt-BR"), "pt-BR" },
        // Whether the installer has it is the installer's to say, when it starts.
        { PropertyValue("ja"), "ja" },
        { PropertyValue("German"), std::nullopt },
        { PropertyValue("../de"), std::nullopt },
        { PropertyValue(int64_t(49)), std::nullopt },
    };
    for (auto& test : cases) {
        std::string reason;
        auto answers = answersOf({ { "Language", test.value } }, reason);
        EXPECT_EQ(answers.has_value(), test.language.has_value()) << reason;
        if (answers)
            EXPECT_EQ(answers->language(), test.language);
        else
            EXPECT_EQ(reason, "Language is not a language code such as \"de\" or \"pt-BR\"");
    }
    std::string reason;
    // Language may be left out: answers with no keys at all are accepted and name no language.
    EXPECT_EQ(answersOf({}, reason)->language(), std::nullopt);
}
