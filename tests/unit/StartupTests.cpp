/*
 * Checks start-up from its plain functions up to the preparation of whole extensions. The first
 * tests feed tables of cases to functions that build the child environment, read the window size,
 * place an archive and check names and digests. The preparation tests then run the real sequence
 * (locate, download, save, verify, unpack) against fake services, which write each recorded call
 * into a list of strings. Comparing that list shows what was done, in which order, and where it
 * stopped. The last preparation test uses a second fake with a lock, because its archives are
 * unpacked on several threads.
 */
#include "Installer/Startup.h"

#include "tests/unit/ScratchDirectory.h"
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Foyer;
using namespace Foyer::Startup;

namespace {

using FoyerTests::ScratchDirectory;

// Gives nested tables one short spelling: the result can itself be a value inside another
// dictionary, as the Environment and Window cases do.
PropertyDictionary dictionary(std::initializer_list<std::pair<const std::string, PropertyValue>> entries)
{
    return PropertyDictionary(entries);
}

// The environment's values as text; start-up stores nothing else.
std::map<std::string, std::string> texts(const Environment& environment)
{
    std::map<std::string, std::string> result;
    for (auto& [name, value] : environment) {
        // An EXPECT rather than an ASSERT, since an ASSERT cannot return from a function that
        // yields a map. The variable's name is printed so that a failure tells which value had the
        // wrong kind.
        EXPECT_TRUE(value.scriptValue().isString()) << name;
        result.emplace(name, value.text());
    }
    return result;
}

EnvironmentLookup lookupIn(const std::map<std::string, std::string>& process)
{
    // The map is captured by copy because callers pass a temporary. The returned pointer points
    // into that copy, so it is good only while the lookup itself lives. A null pointer means "not
    // set", which differs from a variable set to the empty string.
    return [process](const char* name) -> const char* {
        auto found = process.find(name);
        return found == process.end() ? nullptr : found->second.c_str();
    };
}

}

TEST(StartupEnvironment, CopiesOnlyTheFourProcessVariablesThatAreSet)
{
    // SHELL and LANG are set here only to show that they are left out. TMPDIR does appear in the
    // result, but with the start-up directory as its value.
    auto environment = makeEnvironment(lookupIn({ { "PATH", "/usr/bin" }, { "USER", "ada" }, { "HOME", "/home/ada" },
                                           { "TMPDIR", "/var/tmp" }, { "SHELL", "/bin/sh" }, { "LANG", "C" } }),
        {}, "/tmp/Installer.abcde");
    std::map<std::string, std::string> expected { { "PATH", "/usr/bin" }, { "USER", "ada" }, { "HOME", "/home/ada" },
        { "TMPDIR", "/tmp/Installer.abcde" } };
    EXPECT_EQ(texts(environment), expected)
        << "LOGNAME is not set, so it is absent; the process's TMPDIR is never copied";
}

TEST(StartupEnvironment, PreferencesOverrideProcessAndStartupDirectoryOverridesBoth)
{
    // Each entry tests one rule. PATH replaces the process's value, LOGNAME and EXTRA are added
    // though the process lacks them, and EXTRA stays although it is empty. TMPDIR loses to the
    // start-up directory, and COUNT is dropped because it is an integer. HOME, which the
    // preferences do not name, comes from the process.
    auto preferences = dictionary({ { "Environment",
        dictionary({ { "PATH", "/opt/bin" }, { "LOGNAME", "installer" }, { "TMPDIR", "/elsewhere" }, { "EXTRA", "" },
            { "COUNT", PropertyValue(int64_t(3)) } }) } });
    auto environment = makeEnvironment(
        lookupIn({ { "PATH", "/usr/bin" }, { "HOME", "/home/ada" } }), preferences, "/tmp/Installer.abcde");
    std::map<std::string, std::string> expected { { "PATH", "/opt/bin" }, { "LOGNAME", "installer" },
        { "HOME", "/home/ada" }, { "EXTRA", "" }, { "TMPDIR", "/tmp/Installer.abcde" } };
    EXPECT_EQ(texts(environment), expected) << "a value that is not a string never reaches a child's environment";
}

TEST(StartupEnvironment, EnvironmentThatIsNoDictionaryIsIgnored)
{
    // The array holds a name and a value side by side, yet it must not be read as a pair: PATH
    // keeps the process's value.
    auto preferences = dictionary({ { "Environment", PropertyArray { "PATH", "/opt/bin" } } });
    auto environment = makeEnvironment(lookupIn({ { "PATH", "/usr/bin" } }), preferences, "/tmp/Installer.abcde");
    std::map<std::string, std::string> expected { { "PATH", "/usr/bin" }, { "TMPDIR", "/tmp/Installer.abcde" } };
    EXPECT_EQ(texts(environment), expected);
}

TEST(StartupWindow, SizeIsWidthByHeightOnlyWhenBothArePositive)
{
    struct Case {
        const char* description;
        PropertyDictionary preferences;
        Size expected;
    };
    // Wraps a size in the Window key, so that the cases below show only what differs between them.
    auto window = [](PropertyDictionary size) { return dictionary({ { "Window", std::move(size) } }); };
    // The default is taken as a whole or not at all: Width 800 without a Height gives 620 by 450,
    // not 800 by 450. Text that reads as a number counts as one, and 800.7 by 600.2 is cut to 800
    // by 600 rather than rounded.
    std::vector<Case> cases {
        { "no Window", {}, { 620, 450 } },
        { "Window is not a dictionary", dictionary({ { "Window", "800x600" } }), { 620, 450 } },
        { "both numbers", window({ { "Width", int64_t(800) }, { "Height", int64_t(600) } }), { 800, 600 } },
        { "Width alone", window({ { "Width", int64_t(800) } }), { 620, 450 } },
        { "Height alone", window({ { "Height", int64_t(600) } }), { 620, 450 } },
        { "zero Width", window({ { "Width", int64_t(0) }, { "Height", int64_t(600) } }), { 620, 450 } },
        { "numeric strings", window({ { "Width", "800" }, { "Height", "600" } }), { 800, 600 } },
        { "fractions are cut", window({ { "Width", 800.7 }, { "Height", 600.2 } }), { 800, 600 } },
        { "text that is no number", window({ { "Width", "wide" }, { "Height", int64_t(600) } }), { 620, 450 } },
        { "negative Width", window({ { "Width", int64_t(-800) }, { "Height", int64_t(600) } }), { 620, 450 } },
    };
    for (const auto& testCase : cases) {
        Size size = windowSize(testCase.preferences);
        EXPECT_EQ(size, testCase.expected) << testCase.description << ": " << size.width << " by " << size.height;
    }
}

TEST(StartupArchive, LocationIsChosenByCaseSensitivePrefix)
{
    // Whatever matches none of the known prefixes is taken as a path in the bundle. That is why a
    // scheme in capitals, "http:/" with one slash, and ftp all end up there instead of being
    // downloaded.
    std::vector<std::pair<std::string, ArchiveLocation>> cases {
        { "http://example.org/ext/Welcome.zip", ArchiveLocation::Download },
        { "https://example.org/ext/Welcome.zip", ArchiveLocation::Download },
        { "file:///Volumes/Disk/Welcome.zip", ArchiveLocation::FileURL },
        { "/srv/Welcome.zip", ArchiveLocation::AbsolutePath },
        { "Extensions/Welcome.zip", ArchiveLocation::BundleRelative },
        { "HTTP://example.org/Welcome.zip", ArchiveLocation::BundleRelative },
        { "File:///Welcome.zip", ArchiveLocation::BundleRelative },
        { "http:/example.org/Welcome.zip", ArchiveLocation::BundleRelative },
        { "ftp://example.org/Welcome.zip", ArchiveLocation::BundleRelative },
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(archiveLocation(url), expected) << url;
}

TEST(StartupArchive, FileURLsNameLocalFilesOnly)
{
    std::vector<std::pair<std::string, std::optional<std::string>>> cases {
        { "file:///Volumes/Disk/Welcome.zip", "/Volumes/Disk/Welcome.zip" },
        { "file://localhost/srv/My%20Extension.zip", "/srv/My Extension.zip" },
        { "file://fileserver/share/Welcome.zip", std::nullopt },
        { "file:///srv/bad%zzescape.zip", std::nullopt },
        { "file://relative.zip", std::nullopt },
        { "file:///srv/Welcome.zip?v=2", "/srv/Welcome.zip" },
        { "file:///srv/Welcome.zip#top", "/srv/Welcome.zip" },
        { "file://localhost/srv/My%20Extension.zip?v=2#top", "/srv/My Extension.zip" },
        { "file:///srv/Question%3F%23.zip?v=2", "/srv/Question?#.zip" },
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(localArchivePath(url, "/unused.app"), expected) << url;
}

TEST(StartupArchive, EmptyURLIsTheBundlesOwnFolder)
{
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    // The scratch directory may itself be reached through a link. Taking its canonical path first
    // lets the result be compared as text even though links in bundle paths are resolved.
    std::string bundle = std::filesystem::canonical(scratch.path()).string();
    EXPECT_EQ(localArchivePath("", bundle), bundle);
    // An empty URL is a valid entry that stands for the bundle's folder. It must stay distinct
    // from a missing URL, for which extensionEntry returns nothing.
    auto entry = extensionEntry(dictionary({ { "Name", "Welcome" }, { "URL", "" } }));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->url, "");
}

TEST(StartupArchive, AbsolutePathIsUsedUnchanged)
{
    // The ".." stays in the result, so an absolute path is neither tidied nor resolved. The bundle
    // argument plays no part here.
    EXPECT_EQ(localArchivePath("/srv/../srv/Welcome.zip", "/unused.app"), "/srv/../srv/Welcome.zip");
}

TEST(StartupArchive, RelativePathIsInsideTheBundleWithLinksResolved)
{
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    std::string archive = scratch.write("Shared/Welcome.zip", "PK");
    std::string bundle = scratch.path() + "/Test.app";
    std::filesystem::create_directories(bundle);
    // The bundle's Extensions folder is a link to a folder beside the bundle, so the resolved
    // archive lies outside Test.app. That is allowed, and the expected path is the archive's real
    // one.
    std::filesystem::create_directory_symlink(scratch.path() + "/Shared", bundle + "/Extensions");

    std::string resolvedArchive = std::filesystem::canonical(archive).string();
    EXPECT_EQ(localArchivePath("Extensions/Welcome.zip", bundle), resolvedArchive);
    // Followed step by step, Extensions leads to Shared, ".." from there is the scratch directory,
    // and Test.app/Extensions/Welcome.zip leads back to the archive. Cancelling "Extensions/.." as
    // text would stay in the bundle and look for a second Test.app inside it.
    EXPECT_EQ(localArchivePath("./Extensions/../Test.app/Extensions/Welcome.zip", bundle), resolvedArchive)
        << "\"..\" is taken after the link, as the file system takes it";
    EXPECT_EQ(localArchivePath("Extensions/Missing.zip", bundle), bundle + "/Extensions/Missing.zip")
        << "a path that does not resolve stays joined, and so does not exist";
}

TEST(StartupArchive, DownloadIsSavedUnderTheLastComponentOfTheURLText)
{
    // The name is cut from the URL's text, with no parsing or decoding. A slash in a query
    // therefore counts as a separator, a closing slash is dropped, and "%2E%2E" stays a harmless
    // literal name. A real "." or ".." names a directory and is refused. The explicit length of 22
    // keeps the zero byte and the "b" after it in the string.
    std::vector<std::pair<std::string, std::optional<std::string>>> cases {
        { "http://example.org/ext/Welcome.zip", "Welcome.zip" },
        { "https://example.org/get?name=Welcome.zip", "get?name=Welcome.zip" },
        { "http://example.org/get?path=ext/Welcome.zip", "Welcome.zip" },
        { "http://example.org/ext/Welcome/", "Welcome" },
        { "http://example.org/ext/%2E%2E", "%2E%2E" },
        { "http://example.org/ext/..", std::nullopt },
        { "http://example.org/ext/.", std::nullopt },
        { std::string("http://example.org/a\0b", 22), std::nullopt },
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(downloadedArchiveName(url), expected) << url;
}

TEST(StartupPage, URLJoinsDirectoryAndNameUnescaped)
{
    EXPECT_EQ(pageURL("/tmp/Installer.a1B2c", "Welcome"), "file://localhost//tmp/Installer.a1B2c/Welcome/index.html");
    EXPECT_EQ(pageURL("/tmp/Installer.a1B2c", "Step Two"), "file://localhost//tmp/Installer.a1B2c/Step Two/index.html");
}

TEST(StartupPage, TopLevelNamesAreDistinctFoldersMarkedAndCut)
{
    struct Case {
        std::vector<std::string> entries;
        std::vector<std::string> expected;
    };
    // "./" alone names nothing and gives no entry. "./img/" and "./img/a.png" fold into one
    // "img/", and "/abs/x" is marked as the folder "abs/" although only a file in it was listed.
    // In the last case seven distinct names meet the limit of 5: the repeated "a" is not counted
    // again, so the rest is "and 2 more".
    for (const auto& [entries, expected] : std::initializer_list<Case> {
             { {}, {} },
             { { "./", "./index.html", "./img/", "./img/a.png" }, { "index.html", "img/" } },
             { { "Welcome/index.html", "Welcome/css/a.css" }, { "Welcome/" } },
             { { "/abs/x", ".//././a", "b/" }, { "abs/", "a", "b/" } },
             { { "a", "b", "c", "d", "e", "f", "g", "a" }, { "a", "b", "c", "d", "e", "and 2 more" } },
         })
        EXPECT_EQ(topLevelNames(entries, 5), expected) << (entries.empty() ? "" : entries.front());
}

TEST(StartupEntry, NameMustBeOnePlainPathComponent)
{
    // The name becomes a folder under the start-up directory, so it must not lead elsewhere. Only
    // "." and ".." are special; "..." and ".hidden" are ordinary names. The length of 8 keeps the
    // zero byte in the string, which would otherwise shrink to the acceptable "Wel".
    std::vector<std::pair<std::string, bool>> cases {
        { "Welcome", true },
        { "Step Two", true },
        { "...", true },
        { ".hidden", true },
        { "", false },
        { ".", false },
        { "..", false },
        { "a/b", false },
        { "/", false },
        { std::string("Wel\0come", 8), false },
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(isUsableExtensionName(name), expected) << '"' << name << '"';
}

TEST(StartupEntry, EntriesThatCannotNameAnExtensionAreRefused)
{
    // Each entry has a single fault and is otherwise complete, so a refusal can come only from the
    // rule its description names.
    std::vector<std::pair<const char*, PropertyValue>> cases {
        { "not a dictionary", PropertyValue("Welcome") },
        { "no Name", dictionary({ { "URL", "Welcome.zip" } }) },
        { "no URL", dictionary({ { "Name", "Welcome" } }) },
        { "Name not a string", dictionary({ { "Name", int64_t(1) }, { "URL", "Welcome.zip" } }) },
        { "URL not a string", dictionary({ { "Name", "Welcome" }, { "URL", PropertyArray { "Welcome.zip" } } }) },
        { "Name climbs out", dictionary({ { "Name", ".." }, { "URL", "Welcome.zip" } }) },
        { "Name with a slash", dictionary({ { "Name", "../../home" }, { "URL", "Welcome.zip" } }) },
    };
    for (const auto& [description, entry] : cases)
        EXPECT_FALSE(extensionEntry(entry)) << description;
}

TEST(StartupEntry, DigestIsKeptAndAnUnreadableOneMatchesNothing)
{
    auto withDigest
        = extensionEntry(dictionary({ { "Name", "Welcome" }, { "URL", "Welcome.zip" }, { "SHA256", "AB12" } }));
    ASSERT_TRUE(withDigest);
    EXPECT_EQ(withDigest->name, "Welcome");
    EXPECT_EQ(withDigest->url, "Welcome.zip");
    // The digest is kept as it was written, in capitals here; case is dealt with when it is
    // compared.
    EXPECT_EQ(withDigest->sha256, "AB12");

    auto numberDigest
        = extensionEntry(dictionary({ { "Name", "Welcome" }, { "URL", "Welcome.zip" }, { "SHA256", int64_t(12) } }));
    ASSERT_TRUE(numberDigest);
    // A SHA256 of the wrong kind becomes an empty digest, not an absent one. The difference
    // matters: an absent digest means no check, while an empty one is checked and matches no file,
    // so a mistyped entry cannot turn verification off.
    EXPECT_EQ(numberDigest->sha256, "");

    auto withoutDigest
        = extensionEntry(dictionary({ { "Name", "Welcome" }, { "URL", "Welcome.zip" }, { "Other", "x" } }));
    ASSERT_TRUE(withoutDigest);
    EXPECT_FALSE(withoutDigest->sha256);
}

TEST(StartupDigest, FileIsCheckedAgainstHexDigestInEitherCase)
{
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    std::string file = scratch.write("abc", "abc");
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = digest;
    for (char& c : upper)
        c = g_ascii_toupper(c);

    // The case with a space replaces the first digit, so its length is still 64 and only the look
    // at each character can refuse it. The cases of 63 and 65 digits test the length. A missing
    // file and a directory must give a plain false, as there is nothing to hash.
    std::vector<std::tuple<const char*, std::string, std::string, bool>> cases {
        { "lower case", file, digest, true },
        { "upper case", file, upper, true },
        { "another file's digest", file, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", false },
        { "digest cut short", file, digest.substr(0, 63), false },
        { "digest too long", file, digest + "0", false },
        { "digest with a space", file, " " + digest.substr(1), false },
        { "empty digest", file, "", false },
        { "missing file", scratch.path() + "/missing", digest, false },
        { "a directory", scratch.path(), digest, false },
    };
    for (const auto& [description, path, hexDigest, expected] : cases)
        EXPECT_EQ(fileHasSHA256(path, hexDigest), expected) << description;
}

TEST(StartupDigest, FileLargerThanOneReadIsHashedWhole)
{
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    // That is 307217 bytes, 17 past a multiple of 1024, so reading in blocks of a kilobyte or more
    // ends with a partial one. The pattern repeats every 251 bytes, which does not divide such
    // blocks evenly; a block skipped or read twice therefore changes the digest.
    std::string content(300 * 1024 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 31 % 251);
    std::string file = scratch.write("large.zip", content);
    // GLib hashes the same bytes in one call from memory, which gives an expected value that does
    // not depend on how the file is read.
    char* digest = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(content.data()), content.size());
    std::string expected = digest;
    g_free(digest);

    EXPECT_TRUE(fileHasSHA256(file, expected));
    // One bit of the final byte is flipped and the file is written again under the same name,
    // while the expected digest stays the old one.
    content.back() ^= 1;
    scratch.write("large.zip", content);
    EXPECT_FALSE(fileHasSHA256(file, expected)) << "the last byte counts too";
}

namespace {

// Records every call start-up makes, and answers as the case says.
class FakeServices final : public ExtensionServices {
public:
    // The two bytes are why the expected save calls end in "2". The defaults of this and the
    // following fields describe a run in which every step succeeds, so a case changes only what it
    // needs to fail.
    std::optional<std::vector<uint8_t>> downloadData { std::vector<uint8_t> { 'P', 'K' } };
    bool isSaved { true };
    bool doesExist { true };
    // In lower case on purpose: the cases whose entry says "ABCD" show that the comparison ignores
    // case.
    std::optional<std::string> digest { "abcd" };
    bool isExtracted { true };
    bool isFolder { false };
    bool isCopied { true };
    // Set: the archive unpacks without the extension's page, holding these entries.
    std::optional<std::vector<std::string>> entriesWithoutPage;
    enum class Quit { Never, DuringDownload, DuringExtraction } quitDuring { Quit::Never };
    std::vector<std::string> calls;

    std::optional<std::vector<uint8_t>> download(const std::string& url, std::string& reason) override
    {
        calls.push_back("download " + url);
        // The request to quit is raised inside the call, so the code under test can notice it only
        // after the step has returned, whatever that step's result.
        if (quitDuring == Quit::DuringDownload)
            m_isTerminationRequested = true;
        // The reason is filled in even when the call succeeds. The successful cases expect no such
        // text in their log, which shows that a reason is used only after a failure.
        reason = "HTTP status 404 Not Found";
        return downloadData;
    }
    bool saveAtomically(const std::string& path, std::span<const uint8_t> data, std::string& reason) override
    {
        calls.push_back("save " + path + " " + std::to_string(data.size()));
        reason = "File name too long";
        return isSaved;
    }
    bool exists(const std::string& path, std::string& reason) override
    {
        calls.push_back("exists " + path);
        reason = "No such file or directory";
        return doesExist;
    }
    // This answer, like those of hasPage, archiveEntries and isTerminationRequested, is not
    // recorded. The expected lists therefore leave these questions out, and asking them more often
    // breaks no test.
    bool isDirectory(const std::string&) override { return isFolder; }
    bool copyFolder(const std::string& source, const std::string& destination, std::string& reason) override
    {
        calls.push_back("copy " + source + " " + destination);
        reason = "Permission denied";
        return isCopied;
    }
    std::optional<std::string> sha256(const std::string& path, std::string& reason) override
    {
        calls.push_back("sha256 " + path);
        reason = "Permission denied";
        return digest;
    }
    bool extract(const std::string& archivePath, const std::string& destination, std::string& reason) override
    {
        calls.push_back("extract " + archivePath + " " + destination);
        if (quitDuring == Quit::DuringExtraction)
            m_isTerminationRequested = true;
        reason = "entry ../x refused";
        return isExtracted;
    }
    // The page is missing as soon as the field is set, even to an empty list. One field thus
    // drives both this answer and the entries that the log message names.
    bool hasPage(const std::string&) override { return !entriesWithoutPage; }
    std::vector<std::string> archiveEntries(const std::string&) override
    {
        return entriesWithoutPage.value_or(std::vector<std::string> {});
    }
    bool isTerminationRequested() override { return m_isTerminationRequested; }
    void log(const std::string& line) override { calls.push_back("log " + line); }

private:
    bool m_isTerminationRequested { false };
};

PropertyValue entry(const std::string& name, const std::string& url, std::optional<std::string> digest = std::nullopt)
{
    PropertyDictionary fields { { "Name", name }, { "URL", url } };
    // The key is added only when a digest is given, since an entry without SHA256 and one with an
    // empty SHA256 are treated differently.
    if (digest)
        fields["SHA256"] = *digest;
    return fields;
}

std::string describe(const Preparation& preparation)
{
    // Reduces the three possible outcomes to one line of text. The source folder is added only
    // when it is set, which is how the folder cases differ from an unpacked archive; whatever is
    // neither a page nor a failure counts as terminated.
    if (auto* prepared = std::get_if<PreparedExtension>(&preparation))
        return "prepared " + prepared->name + " at " + prepared->pageURL
            + (prepared->sourceFolder.empty() ? "" : " from " + prepared->sourceFolder);
    if (auto* failure = std::get_if<Failure>(&preparation))
        return failureMessage(*failure);
    return "terminated";
}

}

TEST(StartupPreparation, EachStepFailsWithItsOwnMessageAndStopsThere)
{
    const std::string directory = "/tmp/Installer.a1B2c";
    const std::string welcomePage = "prepared Welcome at file://localhost//tmp/Installer.a1B2c/Welcome/index.html";
    // The calls list is the whole sequence, log lines included, so a case also proves what did not
    // happen. After a digest mismatch it ends with "exists", "sha256" and the log line, with no
    // "extract" among them.
    struct Case {
        const char* description;
        PropertyValue entry;
        std::function<void(FakeServices&)> configure;
        std::string expected;
        std::vector<std::string> calls;
    };
    auto none = [](FakeServices&) {};
    // Only an archive fetched over plain http without a digest is logged as not verified; the
    // https and local cases without one expect no such line. When a digest is given, it is checked
    // after the file is found and before it is unpacked, whatever the source.
    std::vector<Case> cases {
        { "bad entry", PropertyValue(PropertyArray {}), none, "Could not locate an installer extension",
            { "log An Extensions entry is not a dictionary" } },
        { "download gives no data", entry("Welcome", "https://127.0.0.1/ext/Welcome.zip"),
            [](FakeServices& s) { s.downloadData.reset(); }, "Could not download an installer extension",
            { "download https://127.0.0.1/ext/Welcome.zip",
                "log Extension Welcome (https://127.0.0.1/ext/Welcome.zip): download failed: HTTP status 404 Not "
                "Found" } },
        { "download cannot be saved", entry("Welcome", "https://127.0.0.1/ext/Welcome.zip"),
            [](FakeServices& s) { s.isSaved = false; }, "Could not save an installer extension to disk",
            { "download https://127.0.0.1/ext/Welcome.zip", "save /tmp/Installer.a1B2c/Welcome.zip 2",
                "log Extension Welcome (https://127.0.0.1/ext/Welcome.zip): cannot save "
                "/tmp/Installer.a1B2c/Welcome.zip: File name too long" } },
        { "download named to climb out", entry("Welcome", "https://127.0.0.1/ext/.."), none,
            "Could not save an installer extension to disk",
            { "download https://127.0.0.1/ext/..",
                "log Extension Welcome (https://127.0.0.1/ext/..): the URL ends in no file name to save the "
                "archive under" } },
        { "downloaded https archive unpacks", entry("Welcome", "https://127.0.0.1/get?x=1"), none, welcomePage,
            { "download https://127.0.0.1/get?x=1", "save /tmp/Installer.a1B2c/get?x=1 2",
                "exists /tmp/Installer.a1B2c/get?x=1", "extract /tmp/Installer.a1B2c/get?x=1 /tmp/Installer.a1B2c" } },
        { "plain http without digest is logged and goes on", entry("Welcome", "http://127.0.0.1/Welcome.zip"), none,
            welcomePage,
            { "download http://127.0.0.1/Welcome.zip", "save /tmp/Installer.a1B2c/Welcome.zip 2",
                "exists /tmp/Installer.a1B2c/Welcome.zip",
                "log Installer extension is not verified: http://127.0.0.1/Welcome.zip",
                "extract /tmp/Installer.a1B2c/Welcome.zip /tmp/Installer.a1B2c" } },
        { "plain http with digest is checked, not logged", entry("Welcome", "http://127.0.0.1/Welcome.zip", "ABCD"),
            none, welcomePage,
            { "download http://127.0.0.1/Welcome.zip", "save /tmp/Installer.a1B2c/Welcome.zip 2",
                "exists /tmp/Installer.a1B2c/Welcome.zip", "sha256 /tmp/Installer.a1B2c/Welcome.zip",
                "extract /tmp/Installer.a1B2c/Welcome.zip /tmp/Installer.a1B2c" } },
        { "digest mismatch is never unpacked", entry("Welcome", "/srv/Welcome.zip", std::string(64, 'A')),
            [](FakeServices& s) { s.digest = std::string(64, 'b'); }, "Could not verify an installer extension",
            { "exists /srv/Welcome.zip", "sha256 /srv/Welcome.zip",
                "log Extension Welcome (/srv/Welcome.zip): the archive's SHA-256 is " + std::string(64, 'b')
                    + ", SHA256 gives " + std::string(64, 'A') } },
        { "digest that is no digest", entry("Welcome", "/srv/Welcome.zip", "Welcome"), none,
            "Could not verify an installer extension",
            { "exists /srv/Welcome.zip", "sha256 /srv/Welcome.zip",
                "log Extension Welcome (/srv/Welcome.zip): the archive's SHA-256 is abcd, SHA256 gives \"Welcome\", "
                "which is not 64 hexadecimal digits" } },
        { "archive that cannot be read for its digest", entry("Welcome", "/srv/Welcome.zip", "ABCD"),
            [](FakeServices& s) { s.digest.reset(); }, "Could not verify an installer extension",
            { "exists /srv/Welcome.zip", "sha256 /srv/Welcome.zip",
                "log Extension Welcome (/srv/Welcome.zip): cannot read /srv/Welcome.zip: Permission denied" } },
        { "nothing at the path", entry("Welcome", "file:///srv/Welcome.zip", "ABCD"),
            [](FakeServices& s) { s.doesExist = false; }, "Could not locate an installer extension",
            { "exists /srv/Welcome.zip",
                "log Extension Welcome (file:///srv/Welcome.zip): nothing at /srv/Welcome.zip: No such file or "
                "directory" } },
        { "file URL of another host", entry("Welcome", "file://fileserver/srv/Welcome.zip"), none,
            "Could not locate an installer extension",
            { "log Extension Welcome (file://fileserver/srv/Welcome.zip): the file URL names no file on this "
              "machine" } },
        { "archive does not unpack", entry("Welcome", "/srv/Welcome.zip"),
            [](FakeServices& s) { s.isExtracted = false; }, "Could not extract an installer extension",
            { "exists /srv/Welcome.zip", "extract /srv/Welcome.zip /tmp/Installer.a1B2c",
                "log Extension Welcome (/srv/Welcome.zip): /srv/Welcome.zip does not unpack: entry ../x refused" } },
        { "archive unpacks without the page", entry("Welcome", "/srv/Welcome.zip"),
            [](FakeServices& s) {
                // The message reduces these entries to their top level: "./" disappears,
                // "./index.html" becomes "index.html" and "./css/a.css" becomes "css/". The
                // extraction itself succeeded, and the missing page is still reported as a failure
                // to extract.
                s.entriesWithoutPage = std::vector<std::string> { "./", "./index.html", "./css/a.css" };
            },
            "Could not extract an installer extension",
            { "exists /srv/Welcome.zip", "extract /srv/Welcome.zip /tmp/Installer.a1B2c",
                "log Extension Welcome (/srv/Welcome.zip): /srv/Welcome.zip holds no Welcome/index.html: its top "
                "level holds index.html, css/, and must hold the folder Welcome with the page index.html in it" } },
        { "quit during the download", entry("Welcome", "https://127.0.0.1/Welcome.zip"),
            [](FakeServices& s) {
                // The download fails and a quit is asked for in the same call. The quit must win:
                // the outcome is "terminated" and no failure is logged, so the user who quits sees
                // no error message.
                s.downloadData.reset();
                s.quitDuring = FakeServices::Quit::DuringDownload;
            },
            "terminated", { "download https://127.0.0.1/Welcome.zip" } },
        { "quit during the extraction", entry("Welcome", "/srv/Welcome.zip"),
            [](FakeServices& s) {
                s.isExtracted = false;
                s.quitDuring = FakeServices::Quit::DuringExtraction;
            },
            "terminated", { "exists /srv/Welcome.zip", "extract /srv/Welcome.zip /tmp/Installer.a1B2c" } },
        { "quit after a whole extraction", entry("Welcome", "/srv/Welcome.zip"),
            [](FakeServices& s) { s.quitDuring = FakeServices::Quit::DuringExtraction; }, "terminated",
            { "exists /srv/Welcome.zip", "extract /srv/Welcome.zip /tmp/Installer.a1B2c" } },
    };
    for (const auto& testCase : cases) {
        // Each case gets new services, because the list of calls and the quit flag only ever grow
        // or stay set. The case's changes must be made before the preparation runs.
        FakeServices services;
        testCase.configure(services);
        auto preparation = prepareExtension(testCase.entry, directory, "/srv/Test.app", services);
        EXPECT_EQ(describe(preparation), testCase.expected) << testCase.description;
        EXPECT_EQ(services.calls, testCase.calls) << testCase.description;
    }
}

TEST(StartupPreparation, AFolderIsCopiedInDevelopmentModeAndRefusedOtherwise)
{
    using enum ExtensionFolders;
    const std::string directory = "/tmp/Installer.a1B2c";
    const std::string copied
        = "prepared Welcome at file://localhost//tmp/Installer.a1B2c/Welcome/index.html from /src/Welcome";
    // Makes the path a folder and leaves the other answers at success. Whether a folder is
    // accepted is decided by the case's folders value alone.
    auto folder = [](FakeServices& s) { s.isFolder = true; };
    struct Case {
        const char* description;
        PropertyValue entry;
        ExtensionFolders folders;
        std::function<void(FakeServices&)> configure;
        std::string expected;
        std::vector<std::string> calls;
    };
    // A folder is copied to Welcome inside the start-up directory, while an archive is unpacked
    // into the directory itself, since it must bring its own Welcome folder. Both ways end at the
    // same page URL. A digest given for a folder is not checked, and the log says so rather than
    // staying silent. Permission to copy folders changes nothing for an archive.
    std::vector<Case> cases {
        { "a finished installer's folder", entry("Welcome", "/src/Welcome"), Refused, folder,
            "Could not extract an installer extension",
            { "exists /src/Welcome",
                "log Extension Welcome (/src/Welcome): /src/Welcome is a folder, not an archive; only foyer --dev "
                "reads an extension from its folder" } },
        { "a folder in development mode", entry("Welcome", "file:///src/Welcome"), Copied, folder, copied,
            { "exists /src/Welcome", "log Extension Welcome is read from the folder /src/Welcome",
                "copy /src/Welcome /tmp/Installer.a1B2c/Welcome" } },
        { "a folder's digest is not checked", entry("Welcome", "/src/Welcome", std::string(64, 'a')), Copied, folder,
            copied,
            { "exists /src/Welcome",
                "log Extension Welcome is read from the folder /src/Welcome; its SHA256 is not checked",
                "copy /src/Welcome /tmp/Installer.a1B2c/Welcome" } },
        { "a folder that cannot be copied", entry("Welcome", "/src/Welcome"), Copied,
            [](FakeServices& s) {
                // Both flags are needed: without isFolder the path would be unpacked as an archive
                // and isCopied would never be asked for.
                s.isFolder = true;
                s.isCopied = false;
            },
            "Could not extract an installer extension",
            { "exists /src/Welcome", "log Extension Welcome is read from the folder /src/Welcome",
                "copy /src/Welcome /tmp/Installer.a1B2c/Welcome",
                "log Extension Welcome (/src/Welcome): cannot copy the folder /src/Welcome: Permission denied" } },
        { "an archive in development mode is still unpacked", entry("Welcome", "/src/Welcome.zip"), Copied,
            [](FakeServices&) {}, "prepared Welcome at file://localhost//tmp/Installer.a1B2c/Welcome/index.html",
            { "exists /src/Welcome.zip", "extract /src/Welcome.zip /tmp/Installer.a1B2c" } },
    };
    for (const auto& testCase : cases) {
        FakeServices services;
        testCase.configure(services);
        auto preparation = prepareExtension(testCase.entry, directory, "/srv/Test.app", services, testCase.folders);
        EXPECT_EQ(describe(preparation), testCase.expected) << testCase.description;
        EXPECT_EQ(services.calls, testCase.calls) << testCase.description;
    }
}

TEST(StartupPreparation, EntryThatNamesNoExtensionSaysWhatIsWrongWithIt)
{
    // The log names the entry by whatever it does have, with "without a Name" or "(no URL)" in
    // place of the rest, so that it can be found in a long list. "Nmae" is misspelt on purpose and
    // counts as no Name at all.
    std::vector<std::pair<PropertyValue, std::string>> cases {
        { PropertyValue("Welcome"), "An Extensions entry is not a dictionary" },
        { dictionary({ { "Nmae", "Welcome" }, { "URL", "Welcome.zip" } }),
            "Extension without a Name (Welcome.zip): the entry has no string Name" },
        { dictionary({ { "Name", int64_t(1) }, { "URL", "Welcome.zip" } }),
            "Extension without a Name (Welcome.zip): the entry has no string Name" },
        { dictionary({ { "Name", "Welcome" } }), "Extension Welcome (no URL): the entry has no string URL" },
        { dictionary({ { "Name", "../home" }, { "URL", "Welcome.zip" } }),
            "Extension ../home (Welcome.zip): a Name must be one plain folder name, without \"/\", not \".\" or "
            "\"..\"" },
    };
    for (const auto& [entry, line] : cases) {
        FakeServices services;
        auto preparation = prepareExtension(entry, "/tmp/Installer.a1B2c", "/srv/Test.app", services);
        EXPECT_EQ(describe(preparation), "Could not locate an installer extension") << line;
        // The log line is the only call expected, so a bad entry is refused before anything is
        // looked up, downloaded or unpacked.
        EXPECT_EQ(services.calls, std::vector<std::string> { "log " + line });
    }
}

TEST(StartupPreparation, RelativeEntryIsLookedUpInTheBundleDirectory)
{
    FakeServices services;
    services.doesExist = false;
    // The bundle does not exist, so the relative path cannot be resolved and stays joined to the
    // bundle's path. The log gives the URL as the entry has it and also the full path that was
    // tried.
    auto preparation = prepareExtension(
        entry("Welcome", "Extensions/Welcome.zip"), "/tmp/Installer.a1B2c", "/nonexistent/Test.app", services);
    EXPECT_EQ(describe(preparation), "Could not locate an installer extension");
    EXPECT_EQ(services.calls,
        (std::vector<std::string> { "exists /nonexistent/Test.app/Extensions/Welcome.zip",
            "log Extension Welcome (Extensions/Welcome.zip): nothing at "
            "/nonexistent/Test.app/Extensions/Welcome.zip: No such file or directory" }));
}

TEST(StartupKeys, EveryKeyTheShellDoesNotReadIsNamedOnce)
{
    PropertyDictionary info { { "CFBundleName", "Test" }, { "CFBundleIdentifier", "org.example.test" },
        { "NSHumanReadableCopyright", "(c)" }, { "CFBundleIconFlie", "icon" }, { "Preferences", "x" },
        { "FoyerInspector", true } };
    // The contents of the misspelt Enviroment are not reported, only the key itself. Window and
    // each dictionary in Extensions are looked into, and the entry that is a plain string is
    // passed over.
    PropertyDictionary preferences {
        { "Enviroment", PropertyDictionary { { "Anything", "goes" } } },
        { "Window", PropertyDictionary { { "Widht", int64_t(800) }, { "Height", int64_t(600) }, { "Foo", "x" } } },
        { "Extensions",
            PropertyArray { PropertyDictionary { { "Name", "Welcome" }, { "URL", "Welcome.zip" }, { "Sha256", "x" } },
                PropertyDictionary { { "Nmae", "Licence" }, { "URL", "Licence.zip" } }, PropertyValue("Other") } },
        { "Colour", "blue" },
    };
    // The info keys come first, then the preferences' own keys, then those in Window, then those
    // of the extensions in list order. Within one dictionary the keys follow the alphabet: Foo
    // comes before Widht although it was written after it. A key close to a known one gets a
    // suggestion, while Colour and Foo resemble none and are only called unknown.
    std::vector<std::string> expected {
        "CFBundleIconFlie: did you mean CFBundleIconFile?",
        "FoyerInspector: did you mean FoyerWebInspector?",
        "Preferences: did you mean PREFERENCES?",
        "Unknown key Colour in the preferences",
        "Enviroment: did you mean Environment?",
        "Unknown key Foo in Window",
        "Widht: did you mean Width?",
        "Sha256: did you mean SHA256?",
        "Nmae: did you mean Name?",
    };
    EXPECT_EQ(unknownKeyWarnings(info, preferences), expected);
    EXPECT_EQ(
        unknownKeyWarnings({}, { { "Window", "800x600" }, { "Extensions", "Welcome" } }), std::vector<std::string> {})
        << "values of the wrong kind are start-up's to refuse, not misspelt keys";
}

TEST(StartupCommandLine, BundleIsFoundAroundTheExecutable)
{
    // The bundle is the folder above Contents, and the executable must lie exactly one folder
    // below Contents. That folder may have any name, as Tools shows, and the bundle need not end
    // in ".app". "Contents" must match in case, and a relative path gives nothing, since it does
    // not say where the bundle is.
    std::vector<std::pair<std::string, std::optional<std::string>>> cases {
        { "/opt/Demo.app/Contents/Linux/foyer", "/opt/Demo.app" },
        { "/opt/Demo.app/Contents/Tools/foyer", "/opt/Demo.app" },
        { "/home/ada/My Installer/Contents/Linux/foyer", "/home/ada/My Installer" },
        { "/usr/bin/foyer", std::nullopt },
        { "/opt/Demo.app/Contents/foyer", std::nullopt },
        { "/opt/Demo.app/contents/Linux/foyer", std::nullopt },
        { "Demo.app/Contents/Linux/foyer", std::nullopt },
        { "/foyer", std::nullopt },
    };
    for (const auto& [executable, expected] : cases)
        EXPECT_EQ(bundlePathForExecutable(executable), expected) << executable;
}

TEST(StartupCommandLine, StartedAsPathKeepsLinksAndSearchesThePath)
{
    ScratchDirectory scratch;
    ASSERT_FALSE(scratch.path().empty());
    std::string program = scratch.write("bin/foyer-started-as", "#!/bin/sh\n");
    ::chmod(program.c_str(), 0755);
    scratch.write("plain/foyer-started-as", "not executable");
    std::filesystem::create_directory_symlink(scratch.path() + "/bin", scratch.path() + "/link");
    // The order sets three hurdles: a directory that does not exist, one whose file is not
    // executable, and only then the link to the right one. A search that stopped at the first file
    // with the name would return the one in plain.
    std::string searchPath = "/nonexistent:" + scratch.path() + "/plain:" + scratch.path() + "/link";

    // A name with a slash in it is joined to the working directory, without its "./", and no
    // search path is needed. The expected file need not exist.
    EXPECT_EQ(startedAsPath("./Contents/Linux/foyer", "/opt/Demo.app", nullptr), "/opt/Demo.app/Contents/Linux/foyer");
    EXPECT_EQ(startedAsPath("/opt/Demo.app/Contents/Linux/foyer", "/elsewhere", nullptr),
        "/opt/Demo.app/Contents/Linux/foyer");
    EXPECT_EQ(startedAsPath("foyer-started-as", "/", searchPath.c_str()), scratch.path() + "/link/foyer-started-as")
        << "the first executable on the path, reached through the link, not its target";
    // An empty search path and a null one differ: the empty one holds a single empty entry, which
    // is the working directory, while the null one below finds nothing.
    EXPECT_EQ(startedAsPath("foyer-started-as", scratch.path() + "/bin", ""), scratch.path() + "/bin/foyer-started-as")
        << "an empty path entry is the working directory";
    EXPECT_EQ(startedAsPath("foyer-started-as", "/", "/nonexistent"), std::nullopt);
    EXPECT_EQ(startedAsPath("foyer-started-as", "/", nullptr), std::nullopt);
    // An empty name must be refused before the search, as joining it to a directory would give the
    // directory itself.
    EXPECT_EQ(startedAsPath("", "/", searchPath.c_str()), std::nullopt);
}

TEST(StartupCommandLine, BundleArgumentBecomesAbsolute)
{
    // Closing slashes and a leading "./" are dropped, but ".." stays: "./build/../Demo.app//"
    // becomes "/work/build/../Demo.app". Removing "build/.." as text would go wrong if build were
    // a link. The root keeps its only slash, or nothing would be left of it.
    std::vector<std::tuple<std::string, std::string, std::string>> cases {
        { "Demo.app", "/work", "/work/Demo.app" },
        { "Demo.app/", "/work", "/work/Demo.app" },
        { "./build/../Demo.app//", "/work", "/work/build/../Demo.app" },
        { "/opt/Demo.app", "/work", "/opt/Demo.app" },
        { ".", "/work/Demo.app", "/work/Demo.app" },
        { "/", "/work", "/" },
    };
    for (const auto& [argument, directory, expected] : cases)
        EXPECT_EQ(absoluteBundlePath(argument, directory), expected) << argument << " in " << directory;
}

TEST(StartupTimeZone, NameComesFromTheLinkTargetsZoneDirectory)
{
    // The name is the text after "zoneinfo/", so absolute and relative link targets work alike and
    // a prefix such as "posix/" stays part of it. An empty rest is no name, and one that climbs
    // out with ".." is refused instead of being passed on as a zone.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        { "/usr/share/zoneinfo/Etc/UTC", "Etc/UTC" },
        { "../usr/share/zoneinfo/Europe/Paris", "Europe/Paris" },
        { "/usr/share/zoneinfo/posix/Asia/Tokyo", "posix/Asia/Tokyo" },
        { "/usr/share/zoneinfo/", std::nullopt },
        { "/usr/share/zoneinfo/../../etc/passwd", std::nullopt },
        { "/etc/timezone-file", std::nullopt },
    };
    for (const auto& [target, expected] : cases)
        EXPECT_EQ(timeZoneName(target), expected) << target;
}

namespace {

// Archives named "missing..." are not there, "broken..." do not unpack. Extractions wait until
// `sideBySide` of them are under way (or a few seconds have passed), so one at a time shows.
class SideBySideServices final : public ExtensionServices {
public:
    explicit SideBySideServices(unsigned sideBySide)
        : m_sideBySide(sideBySide)
    {
    }
    // The archives in this test are absolute paths without digests, so downloading, saving,
    // copying and hashing are not needed. Their answers are failures, which would show up in the
    // result if one of them were used.
    std::optional<std::vector<uint8_t>> download(const std::string&, std::string&) override { return std::nullopt; }
    bool saveAtomically(const std::string&, std::span<const uint8_t>, std::string&) override { return false; }
    bool exists(const std::string& path, std::string& reason) override
    {
        record("exists " + path);
        reason = "No such file or directory";
        return path.find("missing") == std::string::npos;
    }
    bool isDirectory(const std::string&) override { return false; }
    bool copyFolder(const std::string&, const std::string&, std::string&) override { return false; }
    std::optional<std::string> sha256(const std::string&, std::string&) override { return std::nullopt; }
    bool extract(const std::string& archivePath, const std::string&, std::string& reason) override
    {
        // A unique_lock is needed because the wait releases the mutex while it sleeps; otherwise
        // the other extractions could not enter. The lock is held again for the lines after the
        // wait. Nothing here may call record, which locks the same mutex and would hang.
        std::unique_lock lock(m_lock);
        m_extracting.push_back(archivePath);
        ++m_underWay;
        m_mostUnderWay = std::max(m_mostUnderWay, m_underWay);
        m_changed.notify_all();
        // The condition tests the highest count reached, not the present one. An extraction that
        // wakes late may find that others have already left and lowered m_underWay, and it would
        // then wait for nothing. If archives are unpacked one at a time, the timeout lets the test
        // fail on mostUnderWay instead of hanging.
        m_changed.wait_for(lock, std::chrono::seconds(3), [&] { return m_mostUnderWay >= m_sideBySide; });
        --m_underWay;
        reason = "entry ../x refused";
        return archivePath.find("broken") == std::string::npos;
    }
    bool isTerminationRequested() override { return false; }
    void log(const std::string& line) override { record("log " + line); }

    std::vector<std::string> calls;
    // Read without the lock, as are calls and extracting, so these may be used only after
    // prepareExtensions has returned and its extractions are done.
    unsigned mostUnderWay() const { return m_mostUnderWay; }
    std::vector<std::string> extracting() const
    {
        // Threads enter extract in no fixed order, so the paths are sorted before they are
        // compared. Capitals sort before small letters, which puts "/srv/Two.zip" ahead of
        // "/srv/broken1.zip" in the expected list.
        auto sorted = m_extracting;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

private:
    void record(const std::string& call)
    {
        // Log lines and lookups may come while extractions run on other threads, so additions to
        // the list are made under the lock.
        std::lock_guard lock(m_lock);
        calls.push_back(call);
    }

    const unsigned m_sideBySide;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_extracting;
    unsigned m_underWay { 0 };
    unsigned m_mostUnderWay { 0 };
};

}

TEST(StartupPreparation, ArchivesUnpackSideBySideAndTellTheFirstFailureInListOrder)
{
    const std::string directory = "/tmp/Installer.a1B2c";
    auto entries = [](std::vector<std::string> names) {
        PropertyArray array;
        for (auto& name : names)
            array.push_back(entry(name, "/srv/" + name + ".zip"));
        return array;
    };
    // Keeps only the log lines and removes their four-character "log " prefix, so the cases can
    // ignore the lookups, which are counted separately.
    auto logged = [](const SideBySideServices& services) {
        std::vector<std::string> lines;
        for (auto& call : services.calls) {
            if (call.starts_with("log "))
                lines.push_back(call.substr(4));
        }
        return lines;
    };
    {
        SideBySideServices services(3);
        auto result = prepareExtensions(entries({ "One", "Two", "Three" }), directory, "/srv/Test.app", services, 3);
        auto* pages = std::get_if<std::vector<PreparedExtension>>(&result);
        ASSERT_TRUE(pages);
        std::vector<std::string> names;
        for (auto& page : *pages)
            names.push_back(page.name + " " + page.pageURL);
        // The pages must come in the order of the entries, not in the order in which the
        // extractions happened to finish.
        EXPECT_EQ(names,
            (std::vector<std::string> { "One file://localhost//tmp/Installer.a1B2c/One/index.html",
                "Two file://localhost//tmp/Installer.a1B2c/Two/index.html",
                "Three file://localhost//tmp/Installer.a1B2c/Three/index.html" }));
        // Each extraction waits for the other two, so a peak of 3 is reached only if all of them
        // really run at once.
        EXPECT_EQ(services.mostUnderWay(), 3u);
    }
    {
        // The second and the fourth do not unpack: only the second is told, as one after another
        // would have stopped there.
        SideBySideServices services(4);
        auto result = prepareExtensions(
            entries({ "One", "broken2", "Three", "broken4" }), directory, "/srv/Test.app", services, 4);
        ASSERT_TRUE(std::holds_alternative<Failure>(result));
        EXPECT_EQ(std::get<Failure>(result), Failure::CouldNotExtract);
        // Both broken archives were unpacked, as the peak of 4 shows, so the failure of broken4 is
        // known but left out of the log.
        EXPECT_EQ(logged(services),
            std::vector<std::string> { "Extension broken2 (/srv/broken2.zip): /srv/broken2.zip does not unpack: entry "
                                       "../x refused" });
        EXPECT_EQ(services.mostUnderWay(), 4u);
    }
    {
        // An archive that is not there ends the search: those before it unpack, a failure of theirs
        // comes first, and nothing after it is looked for.
        SideBySideServices services(2);
        auto result = prepareExtensions(
            entries({ "broken1", "Two", "missing3", "Four" }), directory, "/srv/Test.app", services, 4);
        ASSERT_TRUE(std::holds_alternative<Failure>(result));
        EXPECT_EQ(std::get<Failure>(result), Failure::CouldNotExtract);
        EXPECT_EQ(logged(services),
            std::vector<std::string> { "Extension broken1 (/srv/broken1.zip): /srv/broken1.zip does not unpack: entry "
                                       "../x refused" });
        EXPECT_EQ(services.extracting(), (std::vector<std::string> { "/srv/Two.zip", "/srv/broken1.zip" }));
        auto exists = std::count_if(
            services.calls.begin(), services.calls.end(), [](auto& call) { return call.starts_with("exists "); });
        // The three lookups are those of broken1, Two and missing3. Four is never looked for,
        // because the search has already ended.
        EXPECT_EQ(exists, 3);
    }
    {
        SideBySideServices services(2);
        auto result = prepareExtensions(entries({ "One", "Two", "missing3" }), directory, "/srv/Test.app", services, 2);
        ASSERT_TRUE(std::holds_alternative<Failure>(result));
        // The archives before the missing one unpack without fault here, so its own failure is the
        // first in the list and is the one reported.
        EXPECT_EQ(std::get<Failure>(result), Failure::CouldNotLocate);
        EXPECT_EQ(logged(services),
            std::vector<std::string> {
                "Extension missing3 (/srv/missing3.zip): nothing at /srv/missing3.zip: No such file or directory" });
    }
}
