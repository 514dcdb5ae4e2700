/*
 * Exercises the engine that lists and unpacks archives through a libarchive loaded at run time,
 * and the recognition of compression that covers a whole archive. The loading tests point the
 * engine at chosen libraries and a version file, then tell from the result and the captured log
 * lines which library was taken. The others build an archive in a scratch directory with a few
 * lines of Python, run filesInArchive or extractArchive on it, and compare names, contents, modes,
 * log lines and progress. Much of the state involved belongs to the process: the shared engine,
 * the working directory, the umask, standard error and the decompression switch. A successful
 * extraction leaves the working directory at its destination, so several tests set it first and
 * read it afterwards to learn whether the destination was entered.
 */
#include "Installer/ArchiveManager.h"

#include "Installer/ArchiveCompression.h"
#include "platform/foundation/CompilerWarnings.h"
#include "platform/foundation/PropertyList.h"
#include "tests/unit/ArchiveTestSupport.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Foyer;
using namespace FoyerTests;
namespace fs = std::filesystem;

namespace {

// The tests compare these texts with whole captured lines, so a change of wording in the engine
// has to be made here as well.
constexpr const char* headerFailureLine = "Failed to write archive header to disk";
constexpr const char* internalLine = "Mac OS X 10.5 detected, using internal libarchive";
constexpr const char* symbolsLine = "Could not load libarchive symbols";
// A bare file name, so dlopen looks along its usual search path and finds nothing there.
constexpr const char* missingLibrary = "libfoyer-no-such-library.so.0";

// "Loaded libarchive 3.6.2 from /usr/lib/x86_64-linux-gnu/libarchive.so.13.6.2 (zlib/1.2.13 ...)": the
// real file, links resolved, and the libraries it decodes with.
bool isLoadedLine(const std::string& line)
{
    // Group 1 is the path, which has to be absolute. The optional group in the parentheses lets
    // other libraries stand before zlib, and the pattern allows more after it. Being static, the
    // expression is compiled only once.
    static const std::regex loaded(R"(Loaded libarchive \d+\.\d+\.\d+ from (/\S+) \((.* )?zlib/.*\))");
    std::smatch match;
    if (!std::regex_match(line, match, loaded))
        return false;
    std::error_code error;
    // is_regular_file follows links, so a link to the library would pass it; the second check is
    // what asks for the resolved file. The dot after 13 asks for the full version:
    // libarchive.so.13.6.2 passes and libarchive.so.13 does not.
    return fs::is_regular_file(match[1].str()) && !fs::is_symlink(match[1].str(), error)
        && fs::path(match[1].str()).filename().string().starts_with("libarchive.so.13.");
}

// A load writes one such line and a later use of the same engine writes none, so this counts
// loads, not uses.
size_t loadedLines(const std::vector<std::string>& lines)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), isLoadedLine));
}

// Asks the loader for its own message, so the tests do not depend on how this system words it. The
// text is empty when the library does load, and the handle is closed again in that case.
std::string dlopenError(const char* library)
{
    if (void* handle = dlopen(library, RTLD_LAZY)) {
        dlclose(handle);
        return {};
    }
    return dlerror();
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and the file
// is complete when the engine reads it. Whatever an earlier round wrote there is replaced.
void writeVersionFile(const fs::path& path, const std::string& version)
{
    std::ofstream(path) << xmlPropertyList(PropertyDictionary { { "ProductVersion", version } });
}

using ArchiveManagerLoading = ArchiveManagerTest;

}

// A failed load is not remembered: the second call tries again and logs again, so the same line is
// expected twice.
TEST_F(ArchiveManagerLoading, MissingLibraryFailsEveryUseAndLogsEachTime)
{
    useLibraries(m_scratch / "no-version.plist", missingLibrary);
    auto expected = "Failed to open dynamic library: " + dlopenError(missingLibrary);
    // If this machine did have such a library, dlopenError would return nothing and the expected
    // line would be the bare prefix; the test stops here then.
    ASSERT_NE(expected, "Failed to open dynamic library: ");

    StandardErrorCapture log;
    EXPECT_FALSE(ArchiveManager::sharedInstance());
    EXPECT_FALSE(ArchiveManager::sharedInstance());
    EXPECT_EQ(log.lines(), (std::vector<std::string> { expected, expected }));
}

// zlib opens without trouble but has none of libarchive's functions. A successful dlopen is
// therefore not enough to give an engine, and the failure has a log line of its own.
TEST_F(ArchiveManagerLoading, LibraryWithoutTheEntryPointsIsNoEngine)
{
    useLibraries(m_scratch / "no-version.plist", "libz.so.1");
    StandardErrorCapture log;
    EXPECT_FALSE(ArchiveManager::sharedInstance());
    EXPECT_EQ(log.lines(), (std::vector<std::string> { symbolsLine }));
}

// Only 10.5 itself and 10.5.0 to 10.5.8 take the internal library. The rows around them rule out
// looser matching: 10.5.10 must not pass as 10.5.1 with a digit more, and a blank before or after
// the number is not trimmed away.
TEST_F(ArchiveManagerLoading, ProductVersionChoosesTheLibrary)
{
    // The internal library is the real one and the external one is missing, so whether an engine
    // exists tells which was chosen.
    struct Case {
        const char* version;
        bool isInternal;
    };
    for (auto [version, isInternal] : std::initializer_list<Case> {
             { "10.5", true },
             { "10.5.0", true },
             { "10.5.4", true },
             { "10.5.8", true },
             { "10.5.9", false },
             { "10.5.10", false },
             { "10.5.8 ", false },
             { " 10.5", false },
             { "10.6", false },
             { "10.6.8", false },
             { "10.4.11", false },
             { "", false },
         }) {
        // Without the reset, an engine made in an earlier round would be handed back and this
        // round's libraries would not be tried.
        ArchiveManager::resetForTesting();
        auto versionFile = m_scratch / "SystemVersion.plist";
        writeVersionFile(versionFile, version);
        useLibraries(versionFile, missingLibrary, "libarchive.so.13");

        StandardErrorCapture log;
        EXPECT_EQ(ArchiveManager::sharedInstance() != nullptr, isInternal) << '"' << version << '"';
        auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        // Putting the last line itself into the expected list fixes the number of lines at two and
        // the first line's text, and leaves the second open. The count of loaded lines below then
        // says what the second one is.
        if (isInternal)
            EXPECT_EQ(lines, (std::vector<std::string> { internalLine, lines.back() })) << '"' << version << '"';
        else
            EXPECT_TRUE(lines.front().starts_with("Failed to open dynamic library: ")) << '"' << version << '"';
        EXPECT_EQ(loadedLines(lines), isInternal ? 1u : 0u) << '"' << version << '"';
    }
}

// Four ways to have no usable version: the key is missing, its value is a number, the top is an
// array, or the text is no property list. None of them is an error or adds a log line. The
// internal library is the missing one, so getting an engine shows that the external one was taken.
TEST_F(ArchiveManagerLoading, VersionFileWithoutAVersionTakesTheExternalLibrary)
{
    auto versionFile = m_scratch / "SystemVersion.plist";
    for (auto contents : { xmlPropertyList(PropertyDictionary { { "ProductName", "Mac OS X" } }),
             xmlPropertyList(PropertyDictionary { { "ProductVersion", int64_t { 10 } } }),
             xmlPropertyList(PropertyArray { "10.5.8" }), std::string("not a list") }) {
        ArchiveManager::resetForTesting();
        std::ofstream(versionFile) << contents;
        useLibraries(versionFile, "libarchive.so.13", missingLibrary);
        StandardErrorCapture log;
        EXPECT_TRUE(ArchiveManager::sharedInstance()) << contents;
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << contents;
        EXPECT_TRUE(isLoadedLine(lines[0])) << lines[0];
    }
}

// The version asks for the internal library and there is none. The external library is real and
// would load, so the null result shows that the engine does not fall back to it.
TEST_F(ArchiveManagerLoading, MacOSX105WithoutABundledLibraryIsNoEngine)
{
    auto versionFile = m_scratch / "SystemVersion.plist";
    writeVersionFile(versionFile, "10.5.8");
    useLibraries(versionFile, "libarchive.so.13", std::nullopt);
    StandardErrorCapture log;
    EXPECT_FALSE(ArchiveManager::sharedInstance());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], internalLine);
    EXPECT_TRUE(lines[1].starts_with("Failed to open dynamic library: ")) << lines[1];
}

TEST_F(ArchiveManagerLoading, DefaultsLoadTheSystemLibraryOnce)
{
    // The expectations hold for a machine without this file; on one that has it the test stops
    // before it loads anything.
    ASSERT_FALSE(fs::exists("/System/Library/CoreServices/SystemVersion.plist"));
    StandardErrorCapture log;
    auto* first = ArchiveManager::sharedInstance();
    auto* second = ArchiveManager::sharedInstance();
    EXPECT_TRUE(first);
    // The same pointer twice and a single log line: a successful load is kept, while a failed one,
    // as tested above, is tried again.
    EXPECT_EQ(first, second);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(isLoadedLine(lines[0])) << lines[0];
}

// Eight threads ask for the engine at once. They must get the same pointer, and the library must
// be loaded for one of them only.
TEST_F(ArchiveManagerLoading, ConcurrentFirstUsesLoadOnce)
{
    StandardErrorCapture log;
    // Sized before the threads start and not resized afterwards, so the reference each thread
    // holds to its own element stays valid.
    std::vector<ArchiveManager*> results(8);
    std::atomic<bool> go { false };
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&go, &result] {
            // Threads that have started wait here until the last one exists, which makes their
            // first calls likely to overlap.
            while (!go)
                std::this_thread::yield();
            result = ArchiveManager::sharedInstance();
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(results.front());
    for (auto* result : results)
        EXPECT_EQ(result, results.front());
    // Read after the joins, when no thread can still be writing a line.
    EXPECT_EQ(loadedLines(log.lines()), 1u);
}

// The names come in the order they were stored, not sorted: b.txt stays ahead of a.txt. A name
// stored twice is listed twice, and a directory ends in a slash, also when it was added without
// one, as "other" is.
TEST_F(ArchiveManagerTest, ListsEveryEntryInArchiveOrder)
{
    auto zip = m_scratch / "tree.zip";
    makeArchive(zip, R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('dir/', '')
    z.writestr('dir/file.txt', 'hello')
    z.writestr('b.txt', 'b')
    z.writestr('a.txt', 'a')
)");
    EXPECT_EQ(engine().filesInArchive(zip), (std::vector<std::string> { "dir/", "dir/file.txt", "b.txt", "a.txt" }));

    auto tar = m_scratch / "twice.tar";
    makeArchive(tar, R"(
with tarfile.open(out, 'w', format=tarfile.USTAR_FORMAT) as t:
    add(t, 'same.txt', b'one')
    add(t, 'other', type=tarfile.DIRTYPE)
    add(t, 'same.txt', b'two')
)");
    EXPECT_EQ(engine().filesInArchive(tar), (std::vector<std::string> { "same.txt", "other/", "same.txt" }));
}

TEST_F(ArchiveManagerTest, NamesAreUTF8WhateverTheLocale)
{
    // This process runs in the "C" locale, where libarchive on its own drops UTF-8 names.
    auto zip = m_scratch / "utf8.zip";
    makeArchive(zip, R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('caf\u00e9/r\u00e9sum\u00e9.txt', 'menu')
    z.writestr('after.txt', 'x')
)");
    EXPECT_EQ(
        engine().filesInArchive(zip), (std::vector<std::string> { "caf\u00e9/r\u00e9sum\u00e9.txt", "after.txt" }));

    auto destination = m_scratch / "out";
    fs::create_directory(destination);
    EXPECT_TRUE(engine().extractArchive(zip, destination));
    EXPECT_EQ(contentsOf(destination / "caf\u00e9/r\u00e9sum\u00e9.txt"), "menu");

    // A name that is no UTF-8 at all still lists, with a replacement character.
    auto tar = m_scratch / "latin1.tar";
    makeArchive(tar, R"(
with tarfile.open(out, 'w', format=tarfile.GNU_FORMAT, encoding='utf-8', errors='surrogateescape') as t:
    add(t, 'caf\udce9.txt', b'x')
    add(t, 'plain.txt', b'y')
)");
    EXPECT_EQ(engine().filesInArchive(tar), (std::vector<std::string> { "caf\ufffd.txt", "plain.txt" }));
}

// An empty archive is a readable one: the list is there and has no names, unlike the nullopt of an
// unreadable archive. Extracting it succeeds and enters the destination although nothing is
// written.
TEST_F(ArchiveManagerTest, EmptyArchivesListEmptyAndExtractNothing)
{
    auto zip = m_scratch / "empty.zip";
    makeArchive(zip, "zipfile.ZipFile(out, 'w').close()");
    auto tar = m_scratch / "empty.tar";
    makeArchive(tar, "tarfile.open(out, 'w').close()");

    for (auto& archive : { zip, tar }) {
        auto names = engine().filesInArchive(archive);
        // Has to stop the test when there is no list, since the next line dereferences it.
        ASSERT_TRUE(names) << archive;
        EXPECT_TRUE(names->empty()) << archive;

        auto destination = m_scratch / ("into-" + archive.filename().string());
        fs::create_directory(destination);
        EXPECT_TRUE(engine().extractArchive(archive, destination)) << archive;
        EXPECT_TRUE(fs::is_empty(destination)) << archive;
        EXPECT_EQ(fs::current_path(), destination);
    }
}

// Covers a tar compressed as a whole, a text file, a path that does not exist and a directory.
// Each is refused before the destination is entered, unlike an archive that opens and only later
// turns out to hold a bad entry.
TEST_F(ArchiveManagerTest, UnreadableArchivesAreRefusedWithoutEnteringTheDestination)
{
    auto gzip = m_scratch / "compressed.tar.gz";
    makeArchive(gzip, R"(
with tarfile.open(out, 'w:gz') as t:
    add(t, 'index.html', b'<html></html>')
)");
    auto text = m_scratch / "notes.txt";
    std::ofstream(text) << "This is a note, not an archive.\n";

    auto start = m_scratch / "start";
    auto destination = m_scratch / "destination";
    fs::create_directory(start);
    fs::create_directory(destination);
    for (auto& archive : { gzip, text, m_scratch / "missing.zip", m_scratch.path() }) {
        // Back to a known place in each round, so that the check below speaks of this archive and
        // not of the one before.
        fs::current_path(start);
        EXPECT_EQ(engine().filesInArchive(archive), std::nullopt) << archive;
        EXPECT_FALSE(engine().extractArchive(archive, destination)) << archive;
        EXPECT_EQ(fs::current_path(), start) << archive;
        EXPECT_TRUE(fs::is_empty(destination)) << archive;
    }
}

TEST_F(ArchiveManagerTest, ExtractsFilesDirectoriesAndLinksBeneathTheDestination)
{
    auto archive = m_scratch / "tree.tar";
    // Each run of 256 bytes in the blob is the run before it plus one: byte 0 is 0, and byte 256
    // is (1792 + 1) % 256 = 1. A block written a little too early or too late therefore changes
    // the contents. Python also saves the blob beside the archive for the comparison below.
    makeArchive(archive, R"(
blob = bytes((i * 7 + i // 256) % 256 for i in range(100000))
with tarfile.open(out, 'w', format=tarfile.PAX_FORMAT) as t:
    add(t, 'app', type=tarfile.DIRTYPE, mode=0o755)
    add(t, 'app/index.html', b'<html>hi</html>')
    add(t, 'app/data/blob.bin', blob)
    add(t, 'app/run.sh', b'#!/bin/sh\n', mode=0o755)
    add(t, 'app/link', type=tarfile.SYMTYPE, linkname='index.html')
open(out + '.blob', 'wb').write(blob)
)");
    auto destination = m_scratch / "destination";
    fs::create_directory(destination);
    ASSERT_TRUE(engine().extractArchive(archive, destination));

    EXPECT_EQ(fs::current_path(), destination);
    // app/data has no entry of its own in the archive, so its presence shows that missing parent
    // directories are made.
    EXPECT_EQ(treeOf(destination),
        (std::set<std::string> { "app", "app/index.html", "app/data", "app/data/blob.bin", "app/run.sh", "app/link" }));
    EXPECT_EQ(contentsOf(destination / "app/index.html"), "<html>hi</html>");
    EXPECT_EQ(contentsOf(destination / "app/data/blob.bin"), contentsOf(archive.string() + ".blob"));
    // Compares the link's own text: it has to stay relative, as it was stored, and not become a
    // path into the destination.
    EXPECT_EQ(fs::read_symlink(destination / "app/link"), "index.html");
    EXPECT_TRUE((fs::status(destination / "app/run.sh").permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST_F(ArchiveManagerTest, BlocksLandAtTheirOffsets)
{
    // A sparse file is stored as separate data blocks with offsets; ignoring the offsets would
    // close the hole up.
    auto source = m_scratch / "source";
    fs::create_directories(source);
    {
        std::ofstream file(source / "sparse.bin", std::ios::binary);
        file << "start";
        // "start" ends at byte 5 and "end" begins at 3145728, so the file is 3145731 bytes long
        // and nearly all of it is hole. The enclosing block closes the stream before bsdtar reads
        // the file.
        file.seekp(3 * 1024 * 1024);
        file << "end";
    }
    auto archive = m_scratch / "sparse.tar";
    std::string command = "bsdtar -C '" + source.string() + "' -cf '" + archive.string() + "' sparse.bin";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // A stored hole takes hardly any room, so an archive of more than 1 MiB holds the zeros as
    // plain data. It would unpack correctly even if offsets were ignored, and the test would then
    // prove nothing.
    if (fs::file_size(archive) > 1024 * 1024)
        GTEST_SKIP() << "this file system does not report holes, so the archive holds no sparse entry";

    auto destination = m_scratch / "destination";
    fs::create_directory(destination);
    ASSERT_TRUE(engine().extractArchive(archive, destination));
    EXPECT_EQ(contentsOf(destination / "sparse.bin"), contentsOf(source / "sparse.bin"));
}

TEST_F(ArchiveManagerTest, PathsAreUsedAsGiven)
{
    auto archive = m_scratch / "ärchive ünicode.zip";
    makeArchive(archive, R"(
with zipfile.ZipFile(out, 'w') as z:
    z.writestr('page/index.html', 'page')
)");
    auto destination = m_scratch / "zïel";
    fs::create_directory(destination);

    // A relative archive path resolves against the working directory at the time of the call.
    fs::current_path(m_scratch.path());
    EXPECT_EQ(engine().filesInArchive("ärchive ünicode.zip"), (std::vector<std::string> { "page/index.html" }));
    // The archive's name is relative and the extraction changes the working directory, so the name
    // has to be resolved, or the file opened, before the destination is entered.
    ASSERT_TRUE(engine().extractArchive("ärchive ünicode.zip", destination));
    EXPECT_EQ(contentsOf(destination / "page/index.html"), "page");
    EXPECT_EQ(fs::current_path(), destination);
}

// Each archive holds a good entry followed by one that would land elsewhere. The extraction fails
// with one log line at the second, keeps good.txt without rolling it back, and remains in the
// destination it had entered.
TEST_F(ArchiveManagerTest, EntriesThatWouldLeaveTheDestinationAreRefused)
{
    auto& manager = engine();
    auto outside = m_scratch / "outside";
    fs::create_directory(outside);
    struct Case {
        const char* label;
        std::string body;
        // Where the bad entry would land if its name were simply followed. For "inner parent",
        // sub/../../inner.txt climbs one level above the destination, which is the scratch
        // directory itself.
        fs::path escapee;
    };
    std::vector<Case> cases {
        { "absolute",
            "with tarfile.open(out, 'w') as t:\n    add(t, 'good.txt', b'good')\n    add(t, '"
                + (outside / "absolute.txt").string() + "', b'bad')\n",
            outside / "absolute.txt" },
        { "parent",
            "with zipfile.ZipFile(out, 'w') as z:\n    z.writestr('good.txt', 'good')\n"
            "    z.writestr('../parent.txt', 'bad')\n",
            m_scratch / "parent.txt" },
        { "inner parent",
            "with tarfile.open(out, 'w') as t:\n    add(t, 'good.txt', b'good')\n"
            "    add(t, 'sub/../../inner.txt', b'bad')\n",
            m_scratch / "inner.txt" },
        { "through a link",
            "with tarfile.open(out, 'w') as t:\n    add(t, 'good.txt', b'good')\n"
            "    add(t, 'up', type=tarfile.SYMTYPE, linkname='../outside')\n"
            "    add(t, 'up/linked.txt', b'bad')\n",
            outside / "linked.txt" },
    };
    // The label also names the archive and the destination, so the cases do not see each other's
    // files.
    for (auto& [label, body, escapee] : cases) {
        auto archive = m_scratch / (std::string(label) + ".archive");
        makeArchive(archive, body);
        auto destination = m_scratch / (std::string(label) + " destination");
        fs::create_directory(destination);

        StandardErrorCapture log;
        EXPECT_FALSE(manager.extractArchive(archive, destination)) << label;
        EXPECT_EQ(log.lines(), (std::vector<std::string> { headerFailureLine })) << label;
        EXPECT_EQ(contentsOf(destination / "good.txt"), "good") << label;
        EXPECT_FALSE(fs::exists(escapee)) << label;
        EXPECT_EQ(fs::current_path(), destination) << label;
    }
}

// The optional description says more than the false result: which entry was refused, or why the
// archive or the destination could not be opened. Only the beginning is compared where the rest is
// wording from the system or the library.
TEST_F(ArchiveManagerTest, FailureSaysWhichEntryWasRefusedOrWhyTheArchiveIsUnreadable)
{
    auto parent = m_scratch / "parent.zip";
    makeArchive(parent,
        "with zipfile.ZipFile(out, 'w') as z:\n    z.writestr('good.txt', 'good')\n"
        "    z.writestr('../parent.txt', 'bad')\n");
    auto linked = m_scratch / "linked.tar";
    makeArchive(linked,
        "with tarfile.open(out, 'w') as t:\n"
        "    add(t, 'up', type=tarfile.SYMTYPE, linkname='..')\n    add(t, 'up/linked.txt', b'bad')\n");
    auto text = m_scratch / "notes.txt";
    std::ofstream(text) << "This is a note, not an archive.\n";
    auto destination = m_scratch / "destination";
    fs::create_directory(destination);
    // The last row pairs an archive that has a refusable entry with a destination that does not
    // exist. Its description names the destination, so that is found out before an entry is looked
    // at.
    struct Case {
        fs::path archive;
        fs::path destination;
        std::string descriptionStart;
    };
    std::vector<Case> cases {
        { parent, destination, "entry ../parent.txt refused: " },
        { linked, destination, "entry up/linked.txt refused: " },
        { text, destination, "Unrecognized archive format" },
        { m_scratch / "missing.zip", destination, "Failed to open" },
        { parent, m_scratch / "nowhere", (m_scratch / "nowhere").string() + ": No such file or directory" },
    };
    for (const auto& [archive, target, descriptionStart] : cases) {
        // The lines are not compared here; capturing them keeps the expected failures out of the
        // test's own output.
        StandardErrorCapture log;
        std::string description;
        EXPECT_FALSE(engine().extractArchive(archive, target, nullptr, &description)) << archive;
        EXPECT_TRUE(description.starts_with(descriptionStart)) << archive << ": " << description;
    }
}

TEST_F(ArchiveManagerTest, ArchiveTruncatedInsideAnEntryFails)
{
    auto archive = m_scratch / "truncated.tar";
    // Tar works in blocks of 512 bytes: first.txt takes a header and one data block, 1024 bytes,
    // and big.bin's header takes 512 more. The cut at 1024 + 512 + 20000 = 21536 thus leaves 20000
    // of big.bin's 65536 bytes.
    makeArchive(archive, R"(
with tarfile.open(out, 'w', format=tarfile.USTAR_FORMAT) as t:
    add(t, 'first.txt', b'first')
    add(t, 'big.bin', b'\x01' * 65536)
    add(t, 'last.txt', b'last')
with open(out, 'r+b') as f:
    f.truncate(1024 + 512 + 20000)
)");
    // The part that could be read never gets the entry's name; a file of that name keeps its own.
    for (bool isThereBefore : { false, true }) {
        auto destination = m_scratch / (isThereBefore ? "over an old file" : "destination");
        fs::create_directory(destination);
        if (isThereBefore)
            std::ofstream(destination / "big.bin") << "old";
        EXPECT_FALSE(engine().extractArchive(archive, destination));
        EXPECT_EQ(contentsOf(destination / "first.txt"), "first");
        EXPECT_FALSE(fs::exists(destination / "last.txt"));
        EXPECT_EQ(fs::exists(destination / "big.bin"), isThereBefore);
        if (isThereBefore) {
            EXPECT_EQ(contentsOf(destination / "big.bin"), "old");
        }
        // The part that was unpacked must not stay behind under a temporary name either.
        EXPECT_EQ(temporaryNamesIn(destination), std::vector<std::string> {});
    }

    // Listing needs only the headers, and big.bin's is intact, so its name is given. The damage
    // after it ends the list but does not turn it into nullopt, as an unreadable archive does.
    EXPECT_EQ(engine().filesInArchive(archive), (std::vector<std::string> { "first.txt", "big.bin" }));
}

// Reporting a half-unpacked archive as a success would let start-up go on with a broken extension.
TEST_F(ArchiveManagerTest, DamagedHeaderFailsTheExtractionButListsTheNamesBeforeIt)
{
    auto archive = m_scratch / "damaged.tar";
    // first.txt fills the first 1024 bytes, and a tar header keeps its checksum at offset 148. The
    // write therefore spoils the checksum of second.txt's header; 9 is not an octal digit, so the
    // field cannot match.
    makeArchive(archive, R"(
with tarfile.open(out, 'w', format=tarfile.USTAR_FORMAT) as t:
    add(t, 'first.txt', b'first')
    add(t, 'second.txt', b'second')
    add(t, 'third.txt', b'third')
with open(out, 'r+b') as f:
    f.seek(1024 + 148)
    f.write(b'9999999\0')
)");
    EXPECT_EQ(engine().filesInArchive(archive), (std::vector<std::string> { "first.txt" }));

    auto destination = m_scratch / "destination";
    fs::create_directory(destination);
    StandardErrorCapture log;
    EXPECT_FALSE(engine().extractArchive(archive, destination));
    // A header that cannot be read logs nothing, whereas an entry refused for its name writes the
    // header failure line.
    EXPECT_TRUE(log.lines().empty());
    // third.txt is intact but lies behind the damage, so it is not reached.
    EXPECT_EQ(treeOf(destination), (std::set<std::string> { "first.txt" }));
    EXPECT_EQ(fs::current_path(), destination);
}

TEST_F(ArchiveManagerTest, HeadersThatOnlyWarnAreNoDamage)
{
    // A pax record of the wrong length: libarchive warns, ignores the record and gives the entry.
    auto archive = m_scratch / "warning.tar";
    // The record claims 99 bytes and is 18 long. A header of this type describes the entry after
    // it, so its own name must not appear in the list.
    makeArchive(archive, R"(
with tarfile.open(out, 'w', format=tarfile.USTAR_FORMAT) as t:
    add(t, '././@PaxHeader', b'99 comment=broken\n', type=tarfile.XHDTYPE)
    add(t, 'warned.txt', b'warn')
    add(t, 'after.txt', b'after')
)");
    EXPECT_EQ(engine().filesInArchive(archive), (std::vector<std::string> { "warned.txt", "after.txt" }));

    auto destination = m_scratch / "destination";
    fs::create_directory(destination);
    EXPECT_TRUE(engine().extractArchive(archive, destination));
    EXPECT_EQ(contentsOf(destination / "warned.txt"), "warn");
    EXPECT_EQ(contentsOf(destination / "after.txt"), "after");
}

// Covers a missing path, a plain file and an empty path. The extraction does not create its
// destination, and an empty path must not be taken to mean the working directory.
TEST_F(ArchiveManagerTest, MissingDestinationWritesNothing)
{
    auto archive = m_scratch / "page.zip";
    makeArchive(archive, "with zipfile.ZipFile(out, 'w') as z:\n    z.writestr('index.html', 'page')\n");
    auto start = m_scratch / "start";
    fs::create_directory(start);
    auto file = m_scratch / "plain-file";
    std::ofstream(file) << "x";

    for (auto& destination : { m_scratch / "missing", file, fs::path() }) {
        fs::current_path(start);
        EXPECT_FALSE(engine().extractArchive(archive, destination)) << destination;
        EXPECT_EQ(fs::current_path(), start) << destination;
        // If a failed entry into the destination were ignored, index.html would land here, in the
        // directory the process was in.
        EXPECT_TRUE(fs::is_empty(start)) << destination;
    }
    EXPECT_FALSE(fs::exists(m_scratch / "missing"));
    EXPECT_FALSE(fs::exists(m_scratch / "index.html"));
}

// The working directory belongs to the process, so the latest extraction decides it, and a caller
// that still holds relative paths has to expect the move.
TEST_F(ArchiveManagerTest, WorkingDirectoryFollowsTheLatestExtraction)
{
    auto archive = m_scratch / "page.zip";
    makeArchive(archive, "with zipfile.ZipFile(out, 'w') as z:\n    z.writestr('index.html', 'page')\n");
    auto first = m_scratch / "first";
    auto second = m_scratch / "second";
    fs::create_directory(first);
    fs::create_directory(second);

    ASSERT_TRUE(engine().extractArchive(archive, first));
    EXPECT_EQ(fs::current_path(), first);
    ASSERT_TRUE(engine().extractArchive(archive, second));
    EXPECT_EQ(fs::current_path(), second);
    EXPECT_EQ(contentsOf(first / "index.html"), "page");
    EXPECT_EQ(contentsOf(second / "index.html"), "page");

    // A failure after the destination was entered leaves it entered too.
    auto third = m_scratch / "third";
    fs::create_directory(third);
    auto refused = m_scratch / "refused.zip";
    makeArchive(refused, "with zipfile.ZipFile(out, 'w') as z:\n    z.writestr('../up.txt', 'x')\n");
    StandardErrorCapture log;
    EXPECT_FALSE(engine().extractArchive(refused, third));
    EXPECT_EQ(fs::current_path(), third);
}

// Two threads unpack different archives at the same time, eight rounds each, while each extraction
// also moves the one working directory they share. Files written relative to it without regard for
// the other thread would turn up under the wrong destination. The trees have no name in common, so
// an exact comparison shows both strays and losses.
TEST_F(ArchiveManagerTest, ConcurrentExtractionsLandBeneathTheirOwnDestinations)
{
    std::set<std::string> expected[2];
    fs::path archives[2];
    for (int side = 0; side < 2; ++side) {
        std::string name = side ? "right" : "left";
        archives[side] = m_scratch / (name + ".tar");
        makeArchive(archives[side],
            "with tarfile.open(out, 'w') as t:\n"
            "    add(t, '"
                + name
                + "', type=tarfile.DIRTYPE)\n"
                  "    for i in range(60):\n"
                  "        add(t, '"
                + name + "/%d.txt' % i, os.urandom(3000))\n");
        // One directory and 60 files make 61 names for each side.
        expected[side].insert(name);
        for (int index = 0; index < 60; ++index)
            expected[side].insert(name + "/" + std::to_string(index) + ".txt");
    }

    auto& manager = engine();
    constexpr int rounds = 8;
    std::vector<fs::path> destinations[2];
    // Each thread writes only its own row, and the rows are read after the joins. Plain bools are
    // separate objects; neighbours in a std::vector<bool> would share a byte, and two threads
    // writing them would race.
    bool results[2][rounds] {};
    for (int side = 0; side < 2; ++side) {
        for (int round = 0; round < rounds; ++round) {
            destinations[side].push_back(m_scratch / (std::to_string(side) + "-" + std::to_string(round)));
            fs::create_directory(destinations[side].back());
        }
    }
    std::vector<std::thread> threads;
    for (int side = 0; side < 2; ++side) {
        threads.emplace_back([&, side] {
            for (int round = 0; round < rounds; ++round)
                results[side][round] = manager.extractArchive(archives[side], destinations[side][round]);
        });
    }
    for (auto& thread : threads)
        thread.join();

    for (int side = 0; side < 2; ++side) {
        for (int round = 0; round < rounds; ++round) {
            EXPECT_TRUE(results[side][round]) << side << " " << round;
            EXPECT_EQ(treeOf(destinations[side][round]), expected[side]) << destinations[side][round];
        }
    }
    // Files that landed beside the destinations instead of inside them would show up here as a
    // top-level directory; the archives themselves are called left.tar and right.tar.
    EXPECT_EQ(treeOf(m_scratch.path()).count("left"), 0u);
    EXPECT_EQ(treeOf(m_scratch.path()).count("right"), 0u);
}

// A flag that is there but not set changes nothing. One that is set before the call makes it fail
// with nothing written.
TEST_F(ArchiveManagerTest, StopRequestEndsTheExtraction)
{
    auto archive = m_scratch / "page.zip";
    makeArchive(archive, "with zipfile.ZipFile(out, 'w') as z:\n    z.writestr('index.html', 'page')\n");
    auto destination = m_scratch / "destination";
    fs::create_directory(destination);

    std::atomic<bool> stopRequested { false };
    EXPECT_TRUE(engine().extractArchive(archive, destination, &stopRequested));
    // Removed so that an empty destination after the second call proves that nothing was unpacked
    // again.
    fs::remove(destination / "index.html");

    stopRequested = true;
    EXPECT_FALSE(engine().extractArchive(archive, destination, &stopRequested));
    EXPECT_TRUE(fs::is_empty(destination));
}

TEST_F(ArchiveManagerTest, StopRequestDuringAnEntryEndsTheExtraction)
{
    // The archive arrives through a pipe. The request is made once the large entry has been
    // begun and before the rest of it is sent, so only a check between blocks can stop inside it.
    auto source = m_scratch / "stream.tar";
    makeArchive(source, R"(
with tarfile.open(out, 'w', format=tarfile.USTAR_FORMAT) as t:
    add(t, 'first.txt', b'first')
    add(t, 'large.bin', os.urandom(1 << 20))
    add(t, 'last.txt', b'last')
)");
    auto bytes = contentsOf(source);
    auto pipe = m_scratch / "archive.pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    auto destination = m_scratch / "destination";
    fs::create_directory(destination);

    auto& manager = engine();
    // When the engine stops it closes its end of the pipe, and the writer's next write would raise
    // SIGPIPE and end the whole test program. Ignored, the signal becomes a failed write, which
    // writeRange takes as its end.
    auto previousHandler = std::signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> stopRequested { false };
    std::atomic<bool> isExtractionDone { false };
    std::thread writer([&] {
        // Opening a pipe for writing blocks until someone opens it for reading, so the thread
        // waits here for the extraction to begin.
        int descriptor = open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
        if (descriptor < 0)
            return;
        // write() may take fewer bytes than it is offered, so this goes on from where the last
        // call ended. It gives up on an error, which is what a closed reading end produces.
        auto writeRange = [&](size_t from, size_t to) {
            while (from < to) {
                auto count = write(descriptor, bytes.data() + from, to - from);
                if (count <= 0)
                    return;
                from += static_cast<size_t>(count);
            }
        };
        // first.txt takes 1024 bytes and large.bin's header 512, so the first part ends 128 KiB
        // into the 1 MiB of large.bin.
        size_t split = 1024 + 512 + 128 * 1024;
        writeRange(0, split);
        // The large entry is begun once a file beside first.txt is there, under whatever name.
        auto isBegun = [&] {
            auto names = fs::directory_iterator(destination);
            return std::distance(fs::begin(names), fs::end(names)) > 1;
        };
        // The second condition ends the wait when the extraction is over without a second file
        // having appeared; the loop would not finish otherwise.
        while (!isBegun() && !isExtractionDone)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The flag is set before more bytes are sent, so the engine cannot reach the end of the
        // large entry without having had the chance to see it.
        stopRequested = true;
        writeRange(split, bytes.size());
        close(descriptor);
    });
    EXPECT_FALSE(manager.extractArchive(pipe, destination, &stopRequested));
    // Set before the join, because the writer may still be waiting for a file that will not come.
    isExtractionDone = true;
    // Should the engine have given up before opening the pipe, this lets the writer go.
    close(open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    writer.join();
    std::signal(SIGPIPE, previousHandler);

    EXPECT_EQ(contentsOf(destination / "first.txt"), "first");
    EXPECT_FALSE(fs::exists(destination / "large.bin"));
    EXPECT_FALSE(fs::exists(destination / "last.txt"));
    EXPECT_EQ(temporaryNamesIn(destination), std::vector<std::string> {});
}

// A stop lands inside files that many threads, or one, are writing. Each file then has its entry's
// whole contents under its name, or is not there, or (where one was there before) keeps the old
// contents; no file is left under a temporary name.
TEST_F(ArchiveManagerTest, StoppedExtractionLeavesOnlyWholeFiles)
{
    // Text that deflate shrinks by a quarter: decoding it keeps each thread busy for a while.
    auto archive = m_scratch / "large.zip";
    // 3 << 18 random bytes are 786432, and base64 makes 1048576 characters of them, 1 MiB for each
    // of the 48 files. Every character carries 6 bits in 8, which is where the saving of a quarter
    // comes from. The same contents are saved unpacked beside the archive for the comparison.
    makeArchive(archive, R"(
import base64
os.mkdir(out + '.entries')
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    for i in range(48):
        data = base64.b64encode(os.urandom(3 << 18))
        z.writestr('f%02d.bin' % i, data)
        open(out + '.entries/f%02d.bin' % i, 'wb').write(data)
)");
    auto entries = filesIn(archive.string() + ".entries");
    ASSERT_EQ(entries.size(), 48u);
    for (unsigned threads : { 8u, 1u }) {
        SCOPED_TRACE(threads);
        auto destination = m_scratch / ("into " + std::to_string(threads));
        fs::create_directory(destination);
        size_t oldFiles = 0;
        // Puts an old file under every third name, f00.bin to f45.bin, 16 in all. The zero in
        // front of one-digit numbers matches the %02d of the Python names; without it the old
        // files would not be in the way of an entry.
        for (int i = 0; i < 48; i += 3, ++oldFiles) {
            FOYER_IGNORE_FALSE_RESTRICT_BEGIN
            std::ofstream(destination / ("f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".bin")) << "old";
            FOYER_IGNORE_FALSE_RESTRICT_END
        }
        std::atomic<bool> stopRequested { false };
        std::atomic<bool> isDone { false };
        ExtractionProgress progress;
        // Stops once the first bytes have been written, inside a file.
        std::thread stopper([&] {
            // isDone ends the loop should the extraction return without having counted a byte; the
            // join below would otherwise wait for ever.
            while (!isDone && !progress.bytesDone)
                std::this_thread::yield();
            stopRequested = true;
        });
        EXPECT_FALSE(engine().extractArchive(archive, destination, &stopRequested, nullptr, &progress, threads));
        isDone = true;
        stopper.join();

        size_t whole = 0;
        for (auto& [name, contents] : entries) {
            auto path = destination / name;
            if (!fs::exists(path))
                continue;
            auto found = contentsOf(path);
            // Compared inside EXPECT_TRUE and reported by size, because a failing EXPECT_EQ would
            // print the 1 MiB contents of both sides.
            EXPECT_TRUE(found == contents || found == "old") << name << ": " << found.size() << " bytes";
            whole += found == contents;
        }
        // If all 48 files were whole, the stop came too late to interrupt anything, and the checks
        // above would have shown nothing.
        EXPECT_LT(whole, entries.size()) << "the stop came after the last file";
        EXPECT_EQ(temporaryNamesIn(destination), std::vector<std::string> {});
    }
}

// A temporary name is longer than the file's own; a name as long as a folder takes still unpacks.
TEST_F(ArchiveManagerTest, TheLongestNamesStillUnpack)
{
    // 255 bytes is the longest file name that the usual Linux file systems take, so a name made by
    // adding anything to this one could not be created.
    std::string longest(255, 'n');
    std::string accented;
    // The letter takes two bytes in UTF-8, so the loop stops at 127 letters and 254 bytes. A
    // temporary name that counts characters or cuts at any byte would go wrong here and not with
    // the plain name.
    while (accented.size() + 2 <= 255)
        accented += "\u00e9";
    for (auto& [suffix, threads] : { std::pair { ".zip", 8u }, std::pair { ".zip", 1u }, std::pair { ".tar", 0u } }) {
        SCOPED_TRACE(std::string(suffix) + " " + std::to_string(threads));
        auto archive = m_scratch / (std::string("long") + suffix);
        // The zip holds the long name in 16 directories, d0 to d15, which gives several threads
        // something to share. The tar holds it once, at the top, which is why the check below
        // looks in two places.
        if (std::string_view(suffix) == ".zip")
            makeArchive(archive,
                "with zipfile.ZipFile(out, 'w') as z:\n    for i in range(16): z.writestr('d%d/' % i + '" + longest
                    + "', 'x' * i)\n    z.writestr('" + accented + "', 'accented')\n");
        else
            makeArchive(archive,
                "with tarfile.open(out, 'w', format=tarfile.PAX_FORMAT) as t:\n    add(t, '" + longest
                    + "', b'long')\n    add(t, '" + accented + "', b'accented')\n");
        auto destination = m_scratch / ("into" + std::string(suffix) + std::to_string(threads));
        fs::create_directory(destination);
        EXPECT_TRUE(engine().extractArchive(archive, destination, nullptr, nullptr, nullptr, threads));
        EXPECT_EQ(contentsOf(destination / accented), "accented");
        EXPECT_TRUE(
            fs::exists(std::string_view(suffix) == ".zip" ? destination / "d15" / longest : destination / longest));
        EXPECT_EQ(temporaryNamesIn(destination), std::vector<std::string> {});
    }
}

// One thread and many must leave the same files, modes and contents, give the same answer, failure
// and log lines, and count the same progress: for zips that are written in parallel and for those
// that must go entry after entry.
TEST_F(ArchiveManagerTest, ParallelExtractionGivesWhatOneThreadGives)
{
    // Each body has `many(z)`: 120 files in 6 directories, some of each mode.
    const std::string many = R"(
def many(z, prefix='app'):
    for i in range(120):
        info = zipfile.ZipInfo('%s/d%d/f%03d.txt' % (prefix, i % 6, i))
        info.external_attr = ((0o100755, 0o100644, 0o100600, 0o100444)[i % 4]) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, ('%d ' % i) * (i * 37 % 5000))
def directory(z, name, mode):
    info = zipfile.ZipInfo(name + '/')
    info.external_attr = (0o40000 | mode) << 16 | 0x10
    z.writestr(info, '')
def link(z, name, target):
    info = zipfile.ZipInfo(name)
    info.external_attr = 0o120777 << 16
    z.writestr(info, target)
)";
    // Each body is Python that runs after the helper functions above. In the case with damaged
    // data the entry is stored uncompressed, and a local zip header is 30 bytes followed by the
    // name. The offset therefore hits the middle of the 50000 data bytes, where one flipped byte
    // makes the checksum fail while the headers stay readable.
    const std::pair<const char*, std::string> cases[] = {
        { "files only, directories implied", "with zipfile.ZipFile(out, 'w') as z: many(z)" },
        { "directories with modes of their own, before their files",
            "with zipfile.ZipFile(out, 'w') as z:\n"
            "    directory(z, 'app', 0o750)\n    directory(z, 'app/d0', 0o700)\n    directory(z, 'app/d1', 0o555)\n"
            "    directory(z, 'app/empty', 0o711)\n    many(z)\n    z.writestr('app/empty.txt', '')" },
        { "a directory after a file inside it",
            "with zipfile.ZipFile(out, 'w') as z:\n    many(z)\n    directory(z, 'app/d2', 0o700)" },
        { "a name given twice",
            "with zipfile.ZipFile(out, 'w') as z:\n    many(z)\n    z.writestr('app/d0/f000.txt', 'second')" },
        { "the same name spelt another way",
            "with zipfile.ZipFile(out, 'w') as z:\n    many(z)\n    z.writestr('app//d0/./f000.txt', 'second')" },
        { "a file where a directory is needed",
            "with zipfile.ZipFile(out, 'w') as z:\n    z.writestr('app/d3', 'a file')\n    many(z)" },
        { "a symbolic link",
            "with zipfile.ZipFile(out, 'w') as z:\n    many(z)\n    link(z, 'app/link', 'd0/f000.txt')" },
        { "an entry leaving the destination",
            "with zipfile.ZipFile(out, 'w') as z:\n    many(z, 'first')\n    z.writestr('../escaped.txt', 'x')\n    "
            "many(z)" },
        { "an absolute name",
            "with zipfile.ZipFile(out, 'w') as z:\n    many(z, 'first')\n    z.writestr('/tmp/absolute.txt', 'x')\n    "
            "many(z)" },
        { "damaged data in the middle",
            "with zipfile.ZipFile(out, 'w') as z:\n    many(z, 'first')\n"
            "    z.writestr(zipfile.ZipInfo('damaged.bin'), b'D' * 50000)\n    many(z)\n"
            "with zipfile.ZipFile(out) as z: info = z.getinfo('damaged.bin')\n"
            "data = bytearray(open(out, 'rb').read())\n"
            "data[info.header_offset + 30 + len('damaged.bin') + 25000] ^= 0xff\n"
            "open(out, 'wb').write(data)" },
        { "files already there", "with zipfile.ZipFile(out, 'w') as z: many(z)" },
        { "a link already there", "with zipfile.ZipFile(out, 'w') as z: many(z)" },
        { "a tar", "with tarfile.open(out, 'w') as t:\n    for i in range(100): add(t, 'app/%d.txt' % i, b'x' * i)" },
        { "empty", "zipfile.ZipFile(out, 'w').close()" },
    };
    // Called ahead of the runs so that, if this is the first use, the line reporting the load is
    // not captured in the first run's log alone, where it would make the two logs differ.
    engine();
    // Each writer reads the umask by changing it: writers made at once would leave it at 0.
    mode_t mask = umask(027);
    umask(027);
    for (const auto& [label, body] : cases) {
        SCOPED_TRACE(label);
        auto archive = m_scratch / (std::string(label) + (std::string(label) == "a tar" ? ".tar" : ".zip"));
        makeArchive(archive, many + body);
        // Index 0 is the run on one thread, index 1 the run on eight. Each has a destination of
        // its own, so neither finds the other's files.
        ExtractionRun runs[2];
        for (int side = 0; side < 2; ++side) {
            auto destination = m_scratch / (std::string(label) + (side ? " parallel" : " sequential"));
            fs::create_directory(destination);
            // What a run finds in its destination: a file to replace, a directory where a file goes,
            // a link to a directory outside, which the writer refuses to write through.
            if (std::string_view(label) == "files already there") {
                fs::create_directories(destination / "app/d0");
                std::ofstream(destination / "app/d0/f000.txt") << "old";
                // A directory with the name of an entry that is a file: many(z) puts f001.txt into
                // d1.
                fs::create_directories(destination / "app/d1/f001.txt");
            } else if (std::string_view(label) == "a link already there") {
                fs::create_directories(destination / "app");
                fs::create_directory_symlink(m_scratch.path(), destination / "app/d3");
            }
            ExtractionProgress progress;
            // Taken two seconds early, so that a file time a little coarser than the clock does
            // not look older than the run.
            auto started = fs::file_time_type::clock::now() - std::chrono::seconds(2);
            {
                // The capture ends with this block, so that what the checks below report is not
                // swallowed by it.
                StandardErrorCapture log;
                runs[side].succeeded = engine().extractArchive(
                    archive, destination, nullptr, &runs[side].failure, &progress, side ? 8 : 1);
                runs[side].log = log.lines();
            }
            EXPECT_EQ(fs::current_path(), destination);
            runs[side].tree = snapshotOf(destination);
            EXPECT_EQ(temporaryNamesIn(destination), std::vector<std::string> {});
            runs[side].figures = progress.figures();
            expectWrittenSince(destination, started);
        }
        expectSameRuns(runs[0], runs[1]);
        // Only a run that succeeded has to reach its totals; one that failed stops short of them.
        if (runs[0].succeeded) {
            EXPECT_EQ(runs[1].figures.entriesDone, runs[1].figures.entriesTotal);
            EXPECT_EQ(runs[1].figures.bytesDone, runs[1].figures.bytesTotal);
            EXPECT_EQ(runs[0].figures.bytesDone, runs[1].figures.bytesDone);
        }
        // Setting the mask that should be in force returns the one that is, so this reads it
        // without changing it. A writer that had left it altered would show here.
        EXPECT_EQ(umask(027), 027);
    }
    umask(mask);
}

TEST_F(ArchiveManagerTest, ParallelProgressOnlyRisesAndEndsAtItsTotals)
{
    auto archive = m_scratch / "many.zip";
    makeArchive(archive,
        "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for i in range(400): z.writestr('d%d/f%d' % (i % 9, i), os.urandom(20000))");
    auto destination = m_scratch / "out";
    fs::create_directory(destination);
    ExtractionProgress progress;
    std::atomic<bool> isDone { false };
    // A plain bool will do: the watcher alone touches it while it runs, and the test reads it
    // after the join.
    bool isMonotonic = true;
    std::thread watcher([&] {
        uint64_t entries = 0, bytes = 0;
        while (!isDone) {
            // The counts are read before the totals. A total that was raised together with its
            // count in between can then only look larger, so a correct run is not mistaken for one
            // beyond its total.
            uint64_t nowEntries = progress.entriesDone, nowBytes = progress.bytesDone;
            isMonotonic = isMonotonic && nowEntries >= entries && nowBytes >= bytes
                && nowEntries <= progress.entriesTotal && nowBytes <= progress.bytesTotal;
            entries = nowEntries;
            bytes = nowBytes;
        }
    });
    EXPECT_TRUE(engine().extractArchive(archive, destination, nullptr, nullptr, &progress, 8));
    isDone = true;
    watcher.join();
    EXPECT_TRUE(isMonotonic);
    EXPECT_EQ(progress.entriesDone, 400u);
    EXPECT_EQ(progress.entriesTotal, 400u);
    // 400 files of 20000 bytes make 8000000. These are unpacked bytes: the contents are random, so
    // their compressed size would differ.
    EXPECT_EQ(progress.bytesDone, 400u * 20000u);
    EXPECT_EQ(progress.bytesTotal, 400u * 20000u);
}

TEST(ArchiveCompression, FirstBytesTellTheWholeArchivesCompression)
{
    struct Case {
        std::vector<uint8_t> head;
        std::optional<std::string_view> expected;
    };
    // A signature has to be there in full: the six bytes of xz give a name and the first five give
    // none, and a single 0x1f is not yet gzip. A zip's PK gives none either, since a zip
    // compresses its entries and not the archive as a whole. The empty row asks that nothing is
    // read past the end.
    for (const auto& [head, expected] : std::initializer_list<Case> {
             { { 0x1f, 0x8b, 0x08, 0x00 }, "gzip" },
             { { 'B', 'Z', 'h', '9', '1' }, "bzip2" },
             { { 0xfd, '7', 'z', 'X', 'Z', 0x00 }, "xz" },
             { { 0xfd, '7', 'z', 'X', 'Z' }, std::nullopt },
             { { 0x28, 0xb5, 0x2f, 0xfd, 0x04 }, "zstd" },
             { { 0x04, 0x22, 0x4d, 0x18, 0x64 }, "lz4" },
             { { 0x5d, 0x00, 0x00, 0x80, 0x00 }, "lzma" },
             { { 0x5d, 0x00, 0x01 }, std::nullopt },
             { { 'P', 'K', 0x03, 0x04 }, std::nullopt },
             { { 'a', '.', 't', 'x', 't', 0x00 }, std::nullopt },
             { { 0x1f }, std::nullopt },
             { {}, std::nullopt },
         })
        EXPECT_EQ(wholeArchiveCompression(head), expected) << (head.empty() ? -1 : head.front());
}

// The same archive is refused with decoding off and read with it on. The refusal names the
// compression and the Info.plist key that would allow it, so this text has to follow any change to
// the engine's message.
TEST_F(ArchiveManagerTest, CompressedTarIsReadOnlyWhenDecodingIsOn)
{
    auto source = m_scratch / "source";
    fs::create_directories(source / "dir");
    std::ofstream(source / "dir" / "file.txt") << "hello";
    auto archive = m_scratch / "tree.tar.gz";
    std::string command = "tar -czf '" + archive.string() + "' -C '" + source.string() + "' dir";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto destination = m_scratch / "out";
    fs::create_directory(destination);

    std::string failure;
    EXPECT_EQ(engine().filesInArchive(archive), std::nullopt);
    EXPECT_FALSE(engine().extractArchive(archive, destination, nullptr, &failure));
    EXPECT_EQ(failure,
        "Unrecognized archive format; the archive is compressed as a whole (gzip), which the shell decodes only when "
        "the bundle's Info.plist sets FoyerCompressedArchives");

    ArchiveManager::setDecompressesArchives(true);
    EXPECT_EQ(engine().filesInArchive(archive), (std::vector<std::string> { "dir/", "dir/file.txt" }));
    EXPECT_TRUE(engine().extractArchive(archive, destination, nullptr, &failure)) << failure;
    // The switch is static and outlives the test, so it is turned off again for those that expect
    // a compressed tar to be refused. The checks since it was turned on are EXPECTs, so a failure
    // among them does not skip this line.
    ArchiveManager::setDecompressesArchives(false);
    EXPECT_EQ(contentsOf(destination / "dir" / "file.txt"), "hello");
}

TEST(ArchiveCompression, OnlyARegularFileIsReadForItsFirstBytes)
{
    TemporaryDirectory scratch;
    auto compressed = scratch / "a.gz";
    // The length is given because the last byte is zero: made from the literal alone, the string
    // would end before it and hold three bytes.
    std::ofstream(compressed, std::ios::binary) << std::string("\x1f\x8b\x08\x00", 4);
    EXPECT_EQ(fileCompression(compressed), "gzip");
    // A pipe nobody writes to: opening or reading it would wait for a writer for ever.
    auto pipe = scratch / "pipe.tar.gz";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(fileCompression(pipe), std::nullopt);
    // A file that is not there gives no compression, just as a directory does, and is no error of
    // its own.
    EXPECT_EQ(fileCompression(scratch / "missing.gz"), std::nullopt);
    EXPECT_EQ(fileCompression(scratch.path()), std::nullopt);
}
