/*
 * Tests Bundle against application folders made on disk, and the system log against the bytes that
 * reach standard error. The bundle tests write an Info.plist, resources and compiled catalogues
 * into a scratch directory and read them back through Bundle. Language and standard error belong
 * to the whole process, so LanguageScope and StandardErrorCapture change them for one scope and
 * put them back afterwards.
 */
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"

#include "tests/unit/Catalogues.h"
#include "tests/unit/ScratchDirectory.h"
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Foyer;
namespace fs = std::filesystem;

namespace {

using Scratch = FoyerTests::ScratchDirectory;
using FoyerTests::writeCatalogue;

void writeFile(const std::string& path, const std::string& content)
{
    // An output stream does not create missing folders, and without them the write would fail
    // silently.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path)
{
    // Binary, so that bytes and line ends come back unchanged; a file that cannot be opened reads
    // as empty.
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

// Messages in `language`, as a user's environment asks for them.
class LanguageScope {
public:
    explicit LanguageScope(const char* language)
    {
        // Copied before setenv below, which may replace the storage this pointer refers to.
        if (const char* saved = std::getenv("LANGUAGE"))
            m_savedLanguage = saved;
        // A null locale asks for the current one without changing it. The answer may be
        // overwritten by the next setlocale, hence the copy in a string.
        m_savedLocale = std::setlocale(LC_ALL, nullptr);
        ::setenv("LANGUAGE", language, 1);
        // gettext ignores LANGUAGE in the plain C locale.
        std::setlocale(LC_ALL, "C.UTF-8");
    }
    ~LanguageScope()
    {
        // A variable that was unset must be unset again: set to an empty text it would still be in
        // the environment.
        if (m_savedLanguage)
            ::setenv("LANGUAGE", m_savedLanguage->c_str(), 1);
        else
            ::unsetenv("LANGUAGE");
        std::setlocale(LC_ALL, m_savedLocale.c_str());
    }

private:
    // Empty when LANGUAGE was not set at all, which differs from being set to nothing.
    std::optional<std::string> m_savedLanguage;
    std::string m_savedLocale;
};

// Has a text, an empty text and a number, so that infoString can be checked for each of them.
const char* infoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleName</key><string>Demo Installer</string>
  <key>PREFERENCES</key><string></string>
  <key>Count</key><integer>3</integer>
</dict></plist>)";

}

TEST(Bundle, ReadsItsInformationDictionaryAndResources)
{
    Scratch scratch;
    std::string path = scratch / "Demo.app";
    writeFile(path + "/Contents/Info.plist", infoPlist);
    writeFile(path + "/Contents/Resources/InstallerPreferences.plist", "<plist/>");
    fs::create_directories(path + "/Contents/Resources/locale");

    Bundle bundle(path);
    EXPECT_EQ(bundle.bundlePath(), path);
    EXPECT_EQ(bundle.resourcePath(), path + "/Contents/Resources");
    EXPECT_EQ(bundle.infoString("CFBundleName"), "Demo Installer");
    // A key with an empty text is there, and must not look like the missing one below.
    EXPECT_EQ(bundle.infoString("PREFERENCES"), "");
    EXPECT_EQ(bundle.infoString("Count"), std::nullopt) << "not a string";
    EXPECT_EQ(bundle.infoString("Missing"), std::nullopt);
    EXPECT_EQ(bundle.pathForResource("InstallerPreferences", "plist"),
        path + "/Contents/Resources/InstallerPreferences.plist");
    // An empty extension adds no dot, and a folder is found just as a file is.
    EXPECT_EQ(bundle.pathForResource("locale", ""), path + "/Contents/Resources/locale");
    EXPECT_EQ(bundle.pathForResource("Missing", "plist"), std::nullopt);
}

TEST(Bundle, WithoutAnInformationDictionaryItIsEmpty)
{
    Scratch scratch;
    writeFile(scratch / "Broken.app/Contents/Info.plist", "not a property list");
    writeFile(scratch / "Array.app/Contents/Info.plist", "<plist version=\"1.0\"><array/></plist>");
    // No file at all, a file that does not parse, and one that parses but has an array at its
    // root: each leaves the dictionary empty, and lookups go on working.
    for (const char* name : { "Missing.app", "Broken.app", "Array.app" }) {
        Bundle bundle(scratch / name);
        EXPECT_TRUE(bundle.infoDictionary().empty()) << name;
        EXPECT_EQ(bundle.infoString("CFBundleName"), std::nullopt) << name;
    }
}

TEST(Bundle, IconIsTheResourceThatCFBundleIconFileNames)
{
    Scratch scratch;
    std::string path = scratch / "Icon.app";
    std::string resources = path + "/Contents/Resources";
    writeFile(resources + "/Door.png", "png");
    writeFile(resources + "/Door.svg", "svg");
    writeFile(resources + "/Plain", "no extension");
    writeFile(resources + "/Art/Window.svg", "svg");
    // Lies where "../../../Outside.png" leads from the resources, so its refusal below is not
    // merely a file that was not found.
    writeFile(scratch / "Outside.png", "png");
    // A folder with an icon's name. It must not be taken for the icon, so "Folder" falls back to
    // the path as named.
    fs::create_directories(resources + "/Folder.png");

    struct Case {
        const char* value; // nullptr: no key
        std::optional<std::string> icon;
    } cases[] = {
        { nullptr, std::nullopt },
        { "", std::nullopt },
        { "Door", resources + "/Door.png" }, // PNG before SVG
        { "Door.svg", resources + "/Door.svg" },
        { "Plain", resources + "/Plain" },
        { "Art/Window", resources + "/Art/Window.svg" },
        // Named but absent: the path named, so that loading it can say why.
        { "Missing.png", resources + "/Missing.png" },
        { "Folder", resources + "/Folder" },
        // Never a file outside the bundle's resources.
        { "../../../Outside.png", std::nullopt },
        { "Art/../../Resources/Door.png", std::nullopt },
        { "/etc/passwd", std::nullopt },
    };
    // The property list is written anew for each case, and a new Bundle made to read it. A value
    // with ".." is refused even where, like "Art/../../Resources/Door.png", it leads back to a
    // file within the resources.
    for (const auto& test : cases) {
        std::string info = "<plist version=\"1.0\"><dict>";
        if (test.value)
            info += std::string("<key>CFBundleIconFile</key><string>") + test.value + "</string>";
        writeFile(path + "/Contents/Info.plist", info + "</dict></plist>");
        EXPECT_EQ(Bundle(path).iconPath(), test.icon) << (test.value ? test.value : "(no key)");
    }
}

TEST(Bundle, TranslationsComeFromTheBundleThenFromTheShell)
{
    Scratch scratch;
    std::string shellLocale = scratch / "lib/foyer/locale";
    // "Error" exists only here and "Quit?" in both places, which tells the fallback to the shell
    // apart from the bundle's own text taking precedence.
    writeCatalogue(shellLocale, "de", { { "Error", "Fehler (Shell)" }, { "Quit?", "Beenden? (Shell)" } });
    std::string demo = scratch / "Demo.app";
    writeFile(demo + "/Contents/Info.plist", infoPlist);
    writeCatalogue(demo + "/Contents/Resources/locale", "de", { { "Quit?", "Beenden? (Demo)" }, { "Ok", "Gut" } });
    std::string other = scratch / "Other.app";
    writeCatalogue(other + "/Contents/Resources/locale", "de", { { "Quit?", "Aufhören? (Other)" } });

    LanguageScope german("de");
    Bundle demoBundle(demo, shellLocale);
    Bundle otherBundle(other, shellLocale);
    // This folder does not exist, so its texts can only come from the shell's catalogue.
    Bundle bareBundle(scratch / "Bare.app", shellLocale);
    // Lookups alternate between bundles and return to the first, so an answer kept from another
    // catalogue would show. The empty key has its own case because gettext answers it with the
    // catalogue's header, which must not appear as text.
    struct Case {
        const Bundle& bundle;
        const char* key;
        const char* expected;
    } cases[] = {
        { demoBundle, "Quit?", "Beenden? (Demo)" },
        { demoBundle, "Error", "Fehler (Shell)" },
        { demoBundle, "Ok", "Gut" },
        { demoBundle, "Cancel", "Cancel" },
        // Another bundle's catalogue of the same name, read after the first: no stale answer.
        { otherBundle, "Quit?", "Aufhören? (Other)" },
        { otherBundle, "Ok", "Ok" },
        { bareBundle, "Quit?", "Beenden? (Shell)" },
        { demoBundle, "Quit?", "Beenden? (Demo)" },
        { demoBundle, "", "" },
        { demoBundle, "Text with %@ and %s", "Text with %@ and %s" },
    };
    for (const auto& item : cases)
        EXPECT_EQ(item.bundle.localizedString(item.key), item.expected) << item.bundle.bundlePath() << ": " << item.key;
}

TEST(Bundle, ALanguageWithoutCataloguesShowsTheEnglishText)
{
    Scratch scratch;
    std::string shellLocale = scratch / "locale";
    writeCatalogue(shellLocale, "de", { { "Error", "Fehler" } });
    // Only German is installed, so the key itself, which is the English text, is the answer.
    LanguageScope french("fr");
    EXPECT_EQ(Bundle(scratch / "Demo.app", shellLocale).localizedString("Error"), "Error");
}

TEST(Bundle, MainBundleIsTheOneSet)
{
    Scratch scratch;
    writeFile(scratch / "Main.app/Contents/Info.plist", infoPlist);
    // The main bundle is shared by the whole process and stays set after this test.
    Bundle::setMainBundlePath(scratch / "Main.app");
    EXPECT_EQ(Bundle::mainBundle().bundlePath(), scratch / "Main.app");
    EXPECT_EQ(Bundle::mainBundle().infoString("CFBundleName"), "Demo Installer");
    EXPECT_EQ(localized("Untranslated text"), "Untranslated text");
}

namespace {

// Standard error sent into a file for the scope's length.
class StandardErrorCapture {
public:
    explicit StandardErrorCapture(std::string path)
        : m_path(std::move(path))
    {
        // Text still in the stream's buffer belongs to the old destination and must leave before
        // the descriptor changes.
        std::fflush(stderr);
        // Keeps the real standard error open under another number, to be put back by restore.
        m_saved = ::dup(STDERR_FILENO);
        int file = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~StandardErrorCapture() { restore(); }
    std::string finish()
    {
        // Puts standard error back before the file is read, so that nothing more is added to it.
        // The destructor may still run afterwards.
        restore();
        return readFile(m_path);
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        // Marks the descriptor as given back, which makes a second restore do nothing; closing the
        // number again could hit a file opened since.
        m_saved = -1;
    }
    std::string m_path;
    int m_saved { -1 };
};

}

TEST(SystemLog, EachLineGoesToStandardErrorWholeWithoutPrefix)
{
    Scratch scratch;
    std::vector<std::string> observed;
    std::mutex observedLock;
    // The observer is called from all the logging threads, hence the lock. It refers to locals of
    // this test, so it has to be taken away before they go.
    setLogObserverForTesting([&](std::string_view line) {
        std::lock_guard lock(observedLock);
        observed.emplace_back(line);
    });

    constexpr int threadCount = 8;
    constexpr int linesPerThread = 200;
    StandardErrorCapture capture(scratch / "stderr");
    // These two lines are logged before any thread starts, which fixes their places at the front
    // of the output.
    systemLog("applicationDidFinishLaunching");
    // The percent signs must come out as they are, showing that the line is not used as a format.
    systemLog("removeItemAtPath:/tmp/x has failed: 100% %@ %s %n");
    std::vector<std::thread> threads;
    for (int thread = 0; thread < threadCount; ++thread) {
        threads.emplace_back([thread] {
            // Long enough that torn writes would show.
            std::string filler(3000, static_cast<char>('a' + thread));
            for (int line = 0; line < linesPerThread; ++line)
                systemLog("thread " + std::to_string(thread) + " line " + std::to_string(line) + " " + filler);
        });
    }
    for (auto& thread : threads)
        thread.join();
    // All threads have been joined by now, so the file holds every line they wrote.
    std::string output = capture.finish();
    setLogObserverForTesting(nullptr);
    systemLog("after the observer is gone");

    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    // Two single lines and 8 times 200 from the threads make 1,602.
    ASSERT_EQ(lines.size(), 2u + threadCount * linesPerThread);
    EXPECT_EQ(lines[0], "applicationDidFinishLaunching");
    EXPECT_EQ(lines[1], "removeItemAtPath:/tmp/x has failed: 100% %@ %s %n");
    // The next line number due from each thread. Lines of different threads may mix freely, but
    // those of one thread must count up from 0 without a gap.
    std::vector<int> nextLine(threadCount, 0);
    for (size_t index = 2; index < lines.size(); ++index) {
        int thread = -1, line = -1;
        ASSERT_EQ(std::sscanf(lines[index].c_str(), "thread %d line %d ", &thread, &line), 2)
            << lines[index].substr(0, 40);
        // Checked first because the number comes from the output and is used as an index next.
        ASSERT_TRUE(thread >= 0 && thread < threadCount);
        EXPECT_EQ(line, nextLine[thread]++) << "each thread's lines in order";
        std::string expected = "thread " + std::to_string(thread) + " line " + std::to_string(line) + " "
            + std::string(3000, static_cast<char>('a' + thread));
        ASSERT_EQ(lines[index], expected) << "a torn line";
    }
    // The line logged last is in neither count: the capture had ended and the observer was gone.
    EXPECT_EQ(observed.size(), lines.size());
    EXPECT_EQ(observed.front(), "applicationDidFinishLaunching");
}
