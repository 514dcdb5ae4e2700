/*
 * Tests file operations on two levels: FileManager called directly on temporary trees, then
 * InstallerExtension, where a call gives 0 or 1 (or null) and a failure also writes a log line. A
 * test typically builds a tree in a Scratch directory, makes the call, then compares the error
 * text and a describeTree snapshot, so a change elsewhere in the tree shows up too. For revealing
 * items, a private D-Bus session bus and a fake file manager on its own thread take the desktop's
 * place, with the process environment pointed at that bus. LogCapture gathers log lines through an
 * observer, and taking them empties it, so each check sees only what was logged since the one
 * before.
 */
#include "Installer/Dictionary.h"
#include "Installer/InstallerExtension.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "tests/unit/ScratchDirectory.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Foyer;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

using Scratch = FoyerTests::ScratchDirectory;
using FoyerTests::readFile;
using FoyerTests::writeFile;

// Fixtures are written through the standard library, not through FileManager, so they do not
// depend on the code under test. Binary mode keeps NUL bytes and line ends as given. A path that
// cannot be opened is passed over silently; the test then fails at a later check.
void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << bytes;
}

// A file that cannot be opened reads as an empty string, the same as an empty file. A test that
// must tell the two apart has to check for existence as well.
std::string readBytes(const std::string& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

// Gives a view, not a copy: the string has to outlive the span. Callers pass a named string, never
// a temporary that is gone before the span is read.
std::span<const uint8_t> bytesOf(const std::string& text)
{
    return { reinterpret_cast<const uint8_t*>(text.data()), text.size() };
}

// Every path below a directory, relative, with what it is: "f:<content>", "d", "l:<target>".
std::map<std::string, std::string> describeTree(const std::string& root)
{
    // The map is sorted by relative path, so two trees compare equal whatever order the file
    // system lists them in. Modes and times are not part of the description; tests that care about
    // them check them separately.
    std::map<std::string, std::string> entries;
    // The iterator does not descend into linked directories by default, so what lies behind a link
    // is not listed and a loop of links cannot trap it.
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = entry.path().lexically_relative(root).string();
        // Links have to be tested first. is_directory() follows them, so a link to a directory
        // would otherwise be described as "d", and a copy that had turned the link into a real
        // directory would look right at the top level.
        if (entry.is_symlink())
            entries[relative] = "l:" + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[relative] = "d";
        else
            entries[relative] = "f:" + readBytes(entry.path());
    }
    return entries;
}

// Uses lstat, so a link gives its own mode and not its target's. The mask drops the file type
// bits: a regular file with st_mode 0100750 gives 0750. A missing path gives 0.
mode_t modeOf(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// A UNIX socket bound in the file system: an entry no copy can reproduce.
class BoundSocket {
public:
    // If the socket cannot be made, the descriptor is -1, bind fails too and isBound() stays
    // false. Tests therefore have to assert isBound() before they rely on the entry being there.
    explicit BoundSocket(const std::string& path)
        : m_descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds. The structure was zeroed above, so
        // the last byte stays zero and the path is terminated whatever its length.
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        m_isBound = ::bind(m_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    // Closing the descriptor does not unlink the entry that bind made; it stays in the directory
    // until something removes it.
    ~BoundSocket() { ::close(m_descriptor); }
    bool isBound() const { return m_isBound; }

private:
    int m_descriptor;
    bool m_isBound { false };
};

// Gives nullopt when the value holds another type, so a comparison with the expected content fails
// as an ordinary test failure instead of throwing. The type has to match exactly: numbers are
// asked for as double.
template <typename T> std::optional<T> valueOf(const ScriptValue& value)
{
    if (auto* held = std::get_if<T>(&value.storage()))
        return *held;
    return std::nullopt;
}

// Collects log lines while it is alive. The observer it installs captures "this", so the object
// must not be moved or outlived by the observer, and the destructor takes the observer away before
// the members go. The lock allows lines to arrive from another thread than the one that calls
// take().
class LogCapture {
public:
    LogCapture()
    {
        setLogObserverForTesting([this](std::string_view line) {
            std::lock_guard lock(m_lock);
            m_lines.emplace_back(line);
        });
    }
    ~LogCapture() { setLogObserverForTesting(nullptr); }

    std::vector<std::string> take()
    {
        // The exchange hands over the lines and leaves an empty list in one step under the lock,
        // so a line that arrives meanwhile lands in the next take() and is not lost.
        std::lock_guard lock(m_lock);
        return std::exchange(m_lines, {});
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// ---- Creating and testing -----------------------------------------------------------------

TEST(FileManager, CreateDirectoryMakesParentsAndAcceptsWhatExists)
{
    Scratch scratch;
    writeBytes(scratch / "file", "x");
    fs::create_directory(scratch / "existing");
    fs::create_directory_symlink(scratch / "existing", scratch / "link-to-directory");

    // A successful case expects an empty error, so success must leave the string alone. The texts
    // tell two failures apart: a file at the path itself gives "File exists", while a file in the
    // place of a parent gives "Not a directory".
    struct Case {
        std::string path;
        bool isCreated;
        std::string error;
    } cases[] = {
        { scratch / "existing", true, "" },
        { scratch / "existing/", true, "" },
        { scratch / "link-to-directory", true, "" },
        { scratch / "new/with/parents", true, "" },
        { scratch / "trailing/slash/", true, "" },
        { scratch / "file", false, "File exists" },
        { scratch / "file/under", false, "Not a directory" },
        { scratch / "file/under/deeper", false, "Not a directory" },
        { "", false, "No such file or directory" },
    };
    for (auto& test : cases) {
        SCOPED_TRACE(test.path);
        // A new string for each case, so the text of an earlier failure cannot satisfy or spoil a
        // later comparison.
        std::string error;
        EXPECT_EQ(FileManager::createDirectory(test.path, &error), test.isCreated);
        EXPECT_EQ(error, test.error);
        if (test.isCreated) {
            EXPECT_TRUE(fs::is_directory(test.path));
        }
    }
}

TEST(FileManager, ExistenceTestsFollowLinks)
{
    Scratch scratch;
    writeBytes(scratch / "file", "x");
    fs::create_directory(scratch / "directory");
    fs::create_symlink(scratch / "file", scratch / "link-to-file");
    fs::create_directory_symlink(scratch / "directory", scratch / "link-to-directory");
    // The dangling link and the two links that point at each other are present as directory
    // entries, but following them ends in an error. Both tests must answer false for them, as they
    // do for a path that was never made.
    fs::create_symlink(scratch / "missing", scratch / "dangling");
    fs::create_symlink(scratch / "loop-b", scratch / "loop-a");
    fs::create_symlink(scratch / "loop-a", scratch / "loop-b");

    struct Case {
        std::string path;
        bool exists;
        bool isDirectory;
    } cases[] = {
        { scratch / "file", true, false },
        { scratch / "directory", true, true },
        { scratch / "link-to-file", true, false },
        { scratch / "link-to-directory", true, true },
        { scratch / "dangling", false, false },
        { scratch / "loop-a", false, false },
        { scratch / "missing", false, false },
        { scratch / "file/under", false, false },
        { "", false, false },
    };
    for (auto& test : cases) {
        SCOPED_TRACE(test.path);
        EXPECT_EQ(FileManager::itemExists(test.path), test.exists);
        EXPECT_EQ(FileManager::itemIsDirectory(test.path), test.isDirectory);
    }
}

// The container is taken as the directory entry itself, and links in the parents of the path are
// resolved. So "tree" holds "link-to-tree/inner/file", which really lies in it, but "link-to-tree"
// does not hold "tree/inner/file": removing the link would leave that file in place.
TEST(FileManager, ItemContainsOnlyWhatARemovalWouldTake)
{
    Scratch scratch;
    fs::create_directories(scratch / "tree/inner");
    writeBytes(scratch / "tree/inner/file", "x");
    writeBytes(scratch / "file", "x");
    fs::create_hard_link(scratch / "file", scratch / "hard-link");
    fs::create_directory_symlink(scratch / "tree", scratch / "link-to-tree");

    // The hard link shares its content with "file" but is another name, which survives the removal
    // of "file", hence false. A missing container holds nothing, not even itself, while a path not
    // yet made inside an existing directory does count as held.
    struct Case {
        std::string container;
        std::string path;
        bool contains;
    } cases[] = {
        { scratch / "tree", scratch / "tree", true },
        { scratch / "tree/", scratch / "tree/inner/./", true },
        { scratch / "tree", scratch / "tree/inner/file", true },
        { scratch / "tree", scratch / "link-to-tree/inner/file", true },
        { scratch / "tree", scratch / "tree/inner/not-yet-made", true },
        { scratch / "tree/inner", scratch / "tree", false },
        { scratch / "link-to-tree", scratch / "tree/inner/file", false },
        { scratch / "link-to-tree", scratch / "link-to-tree", true },
        { scratch / "file", scratch / "file", true },
        { scratch / "file", scratch / "hard-link", false },
        { scratch / "file", scratch / "tree/inner/file", false },
        { scratch / "missing", scratch / "missing", false },
    };
    for (auto& test : cases) {
        SCOPED_TRACE(test.container + " holding " + test.path);
        EXPECT_EQ(FileManager::itemContains(test.container, test.path), test.contains);
    }
}

// ---- Copying, moving, removing ------------------------------------------------------------

TEST(FileManager, CopyKeepsLinksAsLinksAndModesAndContent)
{
    Scratch scratch;
    fs::create_directories(scratch / "source/nested/empty");
    // Lies outside the source and is reached only through a link in it. It is described again
    // after the copy to show that nothing was written through that link.
    fs::create_directories(scratch / "outside");
    writeBytes(scratch / "outside/secret", "outside");
    writeBytes(scratch / "source/script.sh", "#!/bin/sh\n");
    ::chmod((scratch / "source/script.sh").c_str(), 0750);
    // The length has to be given: the content starts with NUL, and a plain literal would end there
    // and give an empty string.
    writeBytes(scratch / "source/nested/data.bin", std::string("\0\1\2\xff", 4));
    fs::create_symlink("../script.sh", scratch / "source/nested/relative-link");
    fs::create_directory_symlink(scratch / "outside", scratch / "source/nested/link-out");
    fs::create_symlink(scratch / "missing", scratch / "source/dangling");
    // The directory loses its write permission only once its file is in place. A copy has to keep
    // the same order: giving the new directory mode 0555 before "kept" is created in it would make
    // that creation fail for an ordinary user.
    fs::create_directories(scratch / "source/read-only");
    writeBytes(scratch / "source/read-only/kept", "kept");
    ::chmod((scratch / "source/read-only").c_str(), 0555);

    std::string error;
    // An assertion and not an expectation, because describeTree below throws when the directory it
    // is given does not exist.
    ASSERT_TRUE(FileManager::copyItem(scratch / "source", scratch / "copy", &error)) << error;
    EXPECT_EQ(describeTree(scratch / "copy"), describeTree(scratch / "source"));
    EXPECT_EQ(fs::read_symlink(scratch / "copy/nested/link-out"), scratch / "outside");
    EXPECT_FALSE(fs::exists(scratch / "copy/nested/link-out/secret/..")) << "the link was followed";
    EXPECT_EQ(modeOf(scratch / "copy/script.sh"), 0750u);
    EXPECT_EQ(modeOf(scratch / "copy/read-only"), 0555u);
    // The description of the tree holds no times, so the modification time is compared here for
    // one file deep in the tree.
    EXPECT_EQ(
        fs::last_write_time(scratch / "copy/nested/data.bin"), fs::last_write_time(scratch / "source/nested/data.bin"));
    EXPECT_EQ(describeTree(scratch / "outside"), (std::map<std::string, std::string> { { "secret", "f:outside" } }));

    // A link at the top is copied as the link too.
    ASSERT_TRUE(FileManager::copyItem(scratch / "source/dangling", scratch / "dangling-copy", &error)) << error;
    EXPECT_EQ(fs::read_symlink(scratch / "dangling-copy"), scratch / "missing");
}

TEST(FileManager, CopyNeverWritesIntoWhatExistsNorIntoItself)
{
    Scratch scratch;
    fs::create_directories(scratch / "source/inner");
    writeBytes(scratch / "source/file", "new");
    fs::create_directories(scratch / "existing");
    writeBytes(scratch / "existing/old", "old");

    // Copying a directory to a place below itself has to be refused before anything is made, or
    // the copy would find its own output among what it still has to copy. Parents of the
    // destination are not created either, unlike in createDirectory.
    struct Case {
        std::string source;
        std::string destination;
        std::string error;
    } cases[] = {
        { scratch / "source", scratch / "existing", "File exists" },
        { scratch / "source/file", scratch / "existing/old", "File exists" },
        { scratch / "source", scratch / "source/inner/copy", "Invalid argument" },
        { scratch / "source", scratch / "source/copy", "Invalid argument" },
        { scratch / "missing", scratch / "copy", "No such file or directory" },
        { scratch / "source", scratch / "no-parent/copy", "No such file or directory" },
    };
    // One snapshot serves all the cases, because none of them may change anything. Something left
    // behind by one case makes the later ones fail as well, so the first failure reported is the
    // one to look at.
    auto before = describeTree(scratch.path());
    for (auto& test : cases) {
        SCOPED_TRACE(test.source + " to " + test.destination);
        std::string error;
        EXPECT_FALSE(FileManager::copyItem(test.source, test.destination, &error));
        EXPECT_EQ(error, test.error);
        EXPECT_EQ(describeTree(scratch.path()), before);
    }
}

TEST(FileManager, ACopyThatFailsPartWayLeavesNothingBehind)
{
    Scratch scratch;
    fs::create_directories(scratch / "source/a");
    // Gives the copy files to have written already if it takes "a" before it meets the socket in
    // "z". Only then is there anything for the failing copy to clear away.
    for (int i = 0; i < 20; ++i)
        writeBytes(scratch / ("source/a/file" + std::to_string(i)), "content");
    fs::create_directories(scratch / "source/z");
    BoundSocket socket(scratch / "source/z/socket");
    ASSERT_TRUE(socket.isBound());

    std::string error;
    EXPECT_FALSE(FileManager::copyItem(scratch / "source", scratch / "copy", &error));
    EXPECT_EQ(error, "Operation not supported");
    // symlink_status does not follow links, so a dangling link left at the destination would count
    // as a leftover too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "copy")));
}

// A plain rename would replace the file "b" and the dangling link without a word, so the move has
// to check for an existing entry of any kind. For the link, that means the entry itself and not
// the target it fails to reach. Each refusal must also leave the source readable.
TEST(FileManager, MoveNeverReplaces)
{
    Scratch scratch;
    writeBytes(scratch / "a", "a");
    writeBytes(scratch / "b", "b");
    fs::create_directories(scratch / "empty-directory");
    fs::create_symlink(scratch / "missing", scratch / "dangling");

    for (const char* destination : { "b", "empty-directory", "dangling" }) {
        SCOPED_TRACE(destination);
        std::string error;
        EXPECT_FALSE(FileManager::moveItem(scratch / "a", scratch / destination, &error));
        EXPECT_EQ(error, "File exists");
        EXPECT_EQ(readBytes(scratch / "a"), "a");
    }
    EXPECT_EQ(readBytes(scratch / "b"), "b");
    EXPECT_TRUE(fs::is_empty(scratch / "empty-directory"));
    EXPECT_TRUE(fs::is_symlink(scratch / "dangling"));

    std::string error;
    EXPECT_TRUE(FileManager::moveItem(scratch / "a", scratch / "c", &error)) << error;
    EXPECT_FALSE(fs::exists(scratch / "a"));
    EXPECT_EQ(readBytes(scratch / "c"), "a");
    EXPECT_FALSE(FileManager::moveItem(scratch / "a", scratch / "d", &error));
    EXPECT_EQ(error, "No such file or directory");
}

TEST(FileManager, MoveAcrossFileSystemsCopiesThenRemoves)
{
    Scratch here;
    // On Linux this is usually a file system in memory, apart from the one that holds the other
    // directory. A rename cannot cross between two file systems, so the move has to take another
    // way.
    Scratch there("/dev/shm");
    struct stat hereStatus, thereStatus;
    // The empty path is tested first, so stat is not asked about a directory that could not be
    // made. Equal device numbers mean one file system, where the test would prove nothing about a
    // move between two; it is skipped instead of passing.
    if (there.path().empty() || ::stat(here.path().c_str(), &hereStatus) || ::stat(there.path().c_str(), &thereStatus)
        || hereStatus.st_dev == thereStatus.st_dev)
        GTEST_SKIP() << "no second file system to move to";

    fs::create_directories(here / "tree/inner");
    writeBytes(here / "tree/inner/file", "content");
    fs::create_symlink("inner/file", here / "tree/link");
    // Has to be taken before the move, as the source no longer exists afterwards.
    auto before = describeTree(here / "tree");

    std::string error;
    ASSERT_TRUE(FileManager::moveItem(here / "tree", there / "tree", &error)) << error;
    EXPECT_FALSE(fs::exists(here / "tree"));
    EXPECT_EQ(describeTree(there / "tree"), before);

    // Still never onto what exists, and nothing is lost when it refuses.
    fs::create_directories(here / "again");
    EXPECT_FALSE(FileManager::moveItem(here / "again", there / "tree", &error));
    EXPECT_EQ(error, "File exists");
    EXPECT_TRUE(fs::exists(here / "again"));
    EXPECT_EQ(describeTree(there / "tree"), before);
}

TEST(FileManager, RemovalNeverFollowsALinkOutOfTheTree)
{
    Scratch scratch;
    fs::create_directories(scratch / "outside/deeper");
    writeBytes(scratch / "outside/deeper/precious", "precious");
    fs::create_directories(scratch / "tree/inner");
    writeBytes(scratch / "tree/inner/file", "x");
    fs::create_directory_symlink(scratch / "outside", scratch / "tree/inner/link-out");
    fs::create_symlink(scratch / "outside/deeper/precious", scratch / "tree/link-to-file");
    fs::create_directory_symlink(scratch / "outside", scratch / "top-link");
    // Three links lead here: one inside the tree to the directory, one in the tree to the file,
    // and one at the top. This snapshot shows at the end that none of them was followed.
    auto outside = describeTree(scratch / "outside");

    std::string error;
    EXPECT_TRUE(FileManager::removeItem(scratch / "tree", &error)) << error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "tree")));
    // With a slash at the end, path resolution normally goes through the link to the directory
    // behind it. The removal must still take the link itself and leave "outside" as it was.
    EXPECT_TRUE(FileManager::removeItem(scratch / "top-link/", &error)) << error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "top-link")));
    EXPECT_EQ(describeTree(scratch / "outside"), outside);

    EXPECT_FALSE(FileManager::removeItem(scratch / "tree", &error));
    EXPECT_EQ(error, "No such file or directory");
}

// The order of the arguments is the link first and its target second, the reverse of
// fs::create_symlink. The target is stored as given and need not exist: "not/there" is neither
// made absolute nor checked. An existing entry at the link's path is refused, not replaced.
TEST(FileManager, SymbolicLinkPointsAtTheSecondPath)
{
    Scratch scratch;
    writeBytes(scratch / "target", "x");
    std::string error;
    EXPECT_TRUE(FileManager::createSymbolicLink(scratch / "link", scratch / "target", &error)) << error;
    EXPECT_EQ(fs::read_symlink(scratch / "link"), scratch / "target");
    EXPECT_TRUE(FileManager::createSymbolicLink(scratch / "dangling", "not/there", &error)) << error;
    EXPECT_EQ(fs::read_symlink(scratch / "dangling"), "not/there");

    EXPECT_FALSE(FileManager::createSymbolicLink(scratch / "target", scratch / "elsewhere", &error));
    EXPECT_EQ(error, "File exists");
    EXPECT_EQ(readBytes(scratch / "target"), "x");
    EXPECT_FALSE(FileManager::createSymbolicLink(scratch / "missing/link", scratch / "target", &error));
    EXPECT_EQ(error, "No such file or directory");
}

// ---- Reading and writing text -------------------------------------------------------------

bool isValidUTF8WithNulls(const std::string& text)
{
    // g_utf8_validate_len rejects NUL bytes, which decoded text may hold, so the text is checked
    // in the pieces between them. For "a", NUL, "b" the size is 3: the first piece is 0 to 1, the
    // second starts at 2 and ends at 3, and start becomes 4, which ends the loop.
    size_t start = 0;
    // The comparison includes the size, so an empty text, or the empty piece after a NUL at the
    // end, is checked once as an empty piece. It still ends, since start moves past the end of
    // each piece.
    while (start <= text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        if (!g_utf8_validate_len(text.data() + start, end - start, nullptr))
            return false;
        start = end + 1;
    }
    return true;
}

// A byte order mark decides the encoding. Without one, bytes that are valid UTF-8 are taken as
// such, and anything else is read as Windows-1252. After a mark there is no such fallback: damaged
// input gives U+FFFD for the broken part and keeps the rest.
TEST(FileManager, DecodeTextFindsTheEncoding)
{
    // Literals are split where a hex escape is followed by a letter or digit that could belong to
    // it: "\x9f" and "e" joined would be read as one escape. The s suffix keeps the NUL bytes
    // inside a literal. The UTF-32LE mark begins with the two bytes of the UTF-16LE mark, so the
    // longer one has to be tried first. The surrogate pair D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600, the same character as in the UTF-32LE case.
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        { "ASCII", "plain", "plain" },
        { "empty", "", "" },
        { "UTF-8",
            "Gr\xc3\xbc\xc3\x9f"
            "e \xe2\x9c\x93",
            "Grüße ✓" },
        { "UTF-8 with a mark",
            "\xef\xbb\xbf"
            "caf\xc3\xa9",
            "café" },
        { "UTF-8 with NUL", "a\0b\xc3\xa9"s, "a\0bé"s },
        { "UTF-8 mark, damaged",
            "\xef\xbb\xbf"
            "a\xff"
            "b",
            "a\xef\xbf\xbd"
            "b" },
        { "UTF-16LE",
            "\xff\xfe"
            "c\0a\0f\0\xe9\0"s,
            "café" },
        { "UTF-16BE",
            "\xfe\xff"
            "\0c\0a\0f\0\xe9"s,
            "café" },
        { "UTF-16LE surrogate pair",
            "\xff\xfe"
            "\x3d\xd8\x00\xde"s,
            "\xf0\x9f\x98\x80" },
        { "UTF-16LE lone surrogate",
            "\xff\xfe"
            "\x3d\xd8"
            "a\0"s,
            "\xef\xbf\xbd"
            "a" },
        { "UTF-16LE odd length",
            "\xff\xfe"
            "a\0b"s,
            "a\xef\xbf\xbd" },
        { "UTF-16LE mark only", "\xff\xfe", "" },
        { "UTF-32LE",
            "\xff\xfe\0\0"
            "\x00\xf6\x01\x00"s,
            "\xf0\x9f\x98\x80" },
        { "UTF-32BE",
            "\0\0\xfe\xff"
            "\0\0\0A"s,
            "A" },
        { "Latin-1",
            "caf\xe9 \xfc"
            "ber",
            "café über" },
        { "Windows-1252 punctuation",
            "\x93quoted\x94 \x80"
            "5",
            "\xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x82\xac"
            "5" },
        { "Windows-1252 undefined bytes", "\x81\x8d\x8f\x90\x9d", "\xc2\x81\xc2\x8d\xc2\x8f\xc2\x90\xc2\x9d" },
        { "overlong UTF-8 is not UTF-8", "\xc0\xaf", "\xc3\x80\xc2\xaf" },
        { "UTF-8 surrogate is not UTF-8", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xe2\x82\xac" },
    };
    for (auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(FileManager::decodeText(bytesOf(test.bytes)), test.text);
    }
}

TEST(FileManager, DecodedTextIsAlwaysValidUTF8)
{
    // A fixed seed gives the same inputs on every run, so the round number in a failure message is
    // enough to reproduce it.
    std::mt19937 random(20240229);
    const std::string marks[] = { "", "\xef\xbb\xbf", "\xff\xfe", "\xfe\xff", std::string("\xff\xfe\0\0", 4),
        std::string("\0\0\xfe\xff", 4) };
    for (int round = 0; round < 3000; ++round) {
        // The six marks take turns, so 3000 rounds give 500 inputs for each. As the length below
        // can be 0, input that is empty or only a mark comes up as well.
        std::string bytes = marks[round % std::size(marks)];
        size_t length = random() % 40;
        for (size_t i = 0; i < length; ++i)
            bytes.push_back(static_cast<char>(random() & 0xff));
        std::string text = FileManager::decodeText(bytesOf(bytes));
        ASSERT_TRUE(isValidUTF8WithNulls(text)) << "round " << round;
    }
}

TEST(FileManager, ContentsOfFileReadsTextAndReportsFailures)
{
    Scratch scratch;
    writeBytes(scratch / "utf16",
        "\xff\xfe"
        "\xe9\0t\0\xe9\0"s);
    fs::create_directories(scratch / "directory");

    std::string error;
    EXPECT_EQ(FileManager::contentsOfFile(scratch / "utf16", &error), "été");
    EXPECT_EQ(FileManager::contentsOfFile("/proc/self/comm", &error).value_or("").empty(), false)
        << "a file whose size says 0 is read to its end";

    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        { scratch / "missing", "No such file or directory" },
        { scratch / "directory", "Is a directory" },
        { scratch / "utf16/under", "Not a directory" },
    };
    // The error string is shared by the rounds, but each case expects another text than the one
    // before. A call that failed without setting it would be caught by the stale text.
    for (auto& test : cases) {
        SCOPED_TRACE(test.path);
        EXPECT_EQ(FileManager::contentsOfFile(test.path, &error), std::nullopt);
        EXPECT_EQ(error, test.error);
    }
}

TEST(FileManager, WriteStringReplacesWholeOrNotAtAll)
{
    Scratch scratch;
    std::string error;
    // The longer text goes first, so a write that did not cut the file to its new length would
    // leave the tail of the old text behind the new one.
    EXPECT_TRUE(FileManager::writeString("first, longer content", scratch / "file", &error)) << error;
    EXPECT_TRUE(FileManager::writeString("2nd ✓", scratch / "file", &error)) << error;
    EXPECT_EQ(readBytes(scratch / "file"), "2nd ✓");

    fs::create_directories(scratch / "directory");
    EXPECT_FALSE(FileManager::writeString("x", scratch / "missing/file", &error));
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_FALSE(FileManager::writeString("x", scratch / "directory", &error));
    EXPECT_EQ(error, "Is a directory");
    // No temporary file stays behind, after success or failure.
    std::set<std::string> names;
    // Lists the directory itself, because a temporary file would lie beside its target. Exactly
    // the two expected names may remain after two successful writes and two failed ones.
    for (auto& entry : fs::directory_iterator(scratch.path()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string> { "directory", "file" }));
    EXPECT_TRUE(fs::is_empty(scratch / "directory"));
}

// One thread reads the file over and over while another replaces it. A read has to match one of
// the two contents in full; a part, a mixture, or an empty result from a moment without a file
// counts as torn.
TEST(FileManager, AReaderNeverSeesAHalfWrittenFile)
{
    Scratch scratch;
    // The two contents differ in both length and letter, so neither a cut file nor one overwritten
    // in place can pass for either. Sizes of 100 KiB and 3 MiB give a read time to overlap with a
    // write.
    const std::string small(100 * 1024, 'a');
    const std::string large(3 * 1024 * 1024, 'b');
    // The file has to exist before the reader starts, because a file that cannot be opened reads
    // as empty and would count as torn.
    ASSERT_TRUE(FileManager::writeString(small, scratch / "file"));

    std::atomic<bool> isWriting { true };
    std::atomic<int> torn { 0 };
    std::atomic<int> reads { 0 };
    std::thread reader([&] {
        // The second condition guarantees at least one read, even when all the writes finish
        // before the thread gets to run; without it the test could pass having looked at nothing.
        while (isWriting || reads == 0) {
            std::string content = readBytes(scratch / "file");
            if (content != small && content != large)
                ++torn;
            ++reads;
        }
    });
    for (int round = 0; round < 40; ++round)
        ASSERT_TRUE(FileManager::writeString(round % 2 ? small : large, scratch / "file"));
    // The flag ends the reader's loop, and the join has to come before the counters are judged and
    // before the directory they read from goes away.
    isWriting = false;
    reader.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

// ---- File system attributes ---------------------------------------------------------------

TEST(FileManager, AttributesDescribeTheFileSystemNotTheItem)
{
    Scratch scratch;
    writeBytes(scratch / "small", "x");
    writeBytes(scratch / "large", std::string(100000, 'x'));

    std::string error;
    auto ofDirectory = FileManager::attributesOfFileSystem(scratch.path(), &error);
    auto ofSmall = FileManager::attributesOfFileSystem(scratch / "small", &error);
    auto ofLarge = FileManager::attributesOfFileSystem(scratch / "large", &error);
    ASSERT_TRUE(ofDirectory && ofSmall && ofLarge) << error;

    std::set<std::string> keys;
    for (auto& [key, value] : *ofDirectory) {
        keys.insert(key);
        ASSERT_TRUE(std::holds_alternative<int64_t>(value.storage())) << key;
    }
    EXPECT_EQ(keys,
        (std::set<std::string> { "NSFileSystemSize", "NSFileSystemFreeSize", "NSFileSystemNodes",
            "NSFileSystemFreeNodes", "NSFileSystemNumber" }));
    // Only the values that stay fixed are compared. Free space and free nodes can change between
    // two calls through the work of other processes. Files of 1 and 100000 bytes giving the same
    // size shows that neither is the size of the item.
    for (const char* key : { "NSFileSystemSize", "NSFileSystemNodes", "NSFileSystemNumber" }) {
        EXPECT_EQ(ofSmall->at(key), ofDirectory->at(key)) << key;
        EXPECT_EQ(ofLarge->at(key), ofDirectory->at(key)) << key;
    }
    struct stat status;
    ASSERT_EQ(::stat(scratch.path().c_str(), &status), 0);
    // Ties the number to the device number that stat reports for the same path.
    EXPECT_EQ(ofDirectory->at("NSFileSystemNumber"), PropertyValue(static_cast<int64_t>(status.st_dev)));
    EXPECT_GT(ofDirectory->at("NSFileSystemSize").integerValue(), 0);
    EXPECT_LE(
        ofDirectory->at("NSFileSystemFreeSize").integerValue(), ofDirectory->at("NSFileSystemSize").integerValue());

    EXPECT_EQ(FileManager::attributesOfFileSystem(scratch / "missing", &error), std::nullopt);
    EXPECT_EQ(error, "No such file or directory");
}

// ---- Revealing ----------------------------------------------------------------------------

class EnvironmentVariable {
public:
    // Sets a variable of the whole process and puts the old state back in the destructor,
    // including the state of not being set. A null value unsets it. The name is kept as a bare
    // pointer, so it has to outlive the object; the tests pass literals.
    EnvironmentVariable(const char* name, const char* value)
        : m_name(name)
    {
        // The old value is copied, because the pointer from g_getenv may no longer be valid once
        // the variable is set anew.
        if (const char* old = g_getenv(name))
            m_old = old;
        if (value)
            g_setenv(name, value, TRUE);
        else
            g_unsetenv(name);
    }
    ~EnvironmentVariable()
    {
        if (m_old)
            g_setenv(m_name, m_old->c_str(), TRUE);
        else
            g_unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// A private session bus for the length of a test.
class PrivateBus {
public:
    PrivateBus()
        : m_bus(g_test_dbus_new(G_TEST_DBUS_NONE))
    {
        g_test_dbus_up(m_bus);
    }
    ~PrivateBus()
    {
        // stop, not down: down waits for a process-wide bus singleton this test never made.
        g_test_dbus_stop(m_bus);
        g_object_unref(m_bus);
    }
    std::string address() const { return g_test_dbus_get_bus_address(m_bus); }

private:
    GTestDBus* m_bus;
};

// org.freedesktop.FileManager1 on its own thread, as a desktop's file manager serves it.
class FakeFileManager {
public:
    enum class Behaviour { Answers, NeverAnswers };

    // Starts the serving thread and waits until it has reported whether it owns the bus name. A
    // test can thus make its call right after construction without racing the service, provided
    // isServing() is true.
    FakeFileManager(std::string address, Behaviour behaviour)
        : m_address(std::move(address))
        , m_behaviour(behaviour)
        , m_context(g_main_context_new())
        , m_loop(g_main_loop_new(m_context, FALSE))
    {
        std::promise<bool> owned;
        auto isOwned = owned.get_future();
        // The promise moves into the thread with the lambda, which has to be mutable for run() to
        // take it as a non-const reference.
        m_thread = std::thread([this, owned = std::move(owned)]() mutable { run(owned); });
        m_isServing = isOwned.get();
    }
    ~FakeFileManager()
    {
        // The quit is queued on the context and not called directly. The constructor returns as
        // soon as the name is owned, which may be before g_main_loop_run has started; a quit at
        // that moment would be forgotten, while a queued one waits for the loop. If the name was
        // not owned, no loop runs and the thread ends by itself.
        g_main_context_invoke(
            m_context,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop);
        // The thread uses both the loop and the context until its last line, so they can be
        // released only after the join.
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    bool isServing() const { return m_isServing; }
    std::vector<std::vector<std::string>> requests()
    {
        std::lock_guard lock(m_lock);
        return m_requests;
    }

private:
    void run(std::promise<bool>& owned)
    {
        // GDBus delivers calls to the context that was the thread's default when the object was
        // registered. This has to come first, or handleCall would not run from this thread's loop.
        g_main_context_push_thread_default(m_context);
        GError* error = nullptr;
        // Opens a connection of its own to the given address. The shared session connection
        // belongs to the whole process, and the code under test may be using it.
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(m_address.c_str(),
            static_cast<GDBusConnectionFlags>(
                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface></node>)",
            nullptr);
        static const GDBusInterfaceVTable vtable = { handleCall, nullptr, nullptr, {} };
        bool isOwned = false;
        if (connection) {
            // The object is registered before the name is requested, so a caller who finds the
            // name on the bus also finds something there to answer it.
            g_dbus_connection_register_object(
                connection, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                // Any other result, or no reply at all, leaves isOwned false. The loop is then not
                // entered, and the test fails at its isServing() assertion.
                isOwned = result == 1;
                g_variant_unref(reply);
            }
        } else
            g_error_free(error);
        // Reached on every path, also without a connection, since the constructor waits for it and
        // would hang otherwise.
        owned.set_value(isOwned);
        if (isOwned)
            g_main_loop_run(m_loop);
        // Answering hands back the reference held on each invocation, so the requests kept open
        // are released here. It happens before the flush below, which sends the late replies out
        // before the connection closes.
        for (auto* invocation : m_unanswered)
            g_dbus_method_invocation_return_value(invocation, nullptr);
        if (connection) {
            g_dbus_connection_flush_sync(connection, nullptr, nullptr);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(m_context);
    }

    // Runs on the serving thread for each ShowItems call. The request is recorded before it is
    // answered, so a caller who has its reply is sure to find the request in requests(). In the
    // silent mode the invocation is kept, and the caller gets no reply while the service runs.
    static void handleCall(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
        GDBusMethodInvocation* invocation, gpointer pointer)
    {
        auto& self = *static_cast<FakeFileManager*>(pointer);
        GVariantIter* uris = nullptr;
        const char* startupId = nullptr;
        // The array comes as an iterator that has to be freed. The "&s" strings are borrowed from
        // the message and stay valid only as long as it does, which is why each URI is copied into
        // the request.
        g_variant_get(parameters, "(as&s)", &uris, &startupId);
        std::vector<std::string> request;
        const char* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri))
            request.emplace_back(uri);
        g_variant_iter_free(uris);
        {
            std::lock_guard lock(self.m_lock);
            self.m_requests.push_back(std::move(request));
        }
        if (self.m_behaviour == Behaviour::Answers)
            g_dbus_method_invocation_return_value(invocation, nullptr);
        else
            self.m_unanswered.push_back(invocation);
    }

    std::string m_address;
    Behaviour m_behaviour;
    // Has to be declared before the loop, because members are initialised in this order and the
    // loop is made from the context.
    GMainContext* m_context;
    GMainLoop* m_loop;
    // Started in the body of the constructor, when the lock and the lists below already exist.
    // Started from the initialiser list, it could use them before they were constructed.
    std::thread m_thread;
    bool m_isServing { false };
    std::mutex m_lock;
    std::vector<std::vector<std::string>> m_requests;
    // Touched only on the serving thread, by handleCall and by the end of run(), so it needs no
    // lock, unlike the requests.
    std::vector<GDBusMethodInvocation*> m_unanswered;
};

// Builds the expected URI with the same escaping GLib uses, so a space becomes %20. Only absolute
// paths can be converted; a relative one gives an empty string.
std::string fileURI(const std::string& path)
{
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string result = uri ? uri : "";
    g_free(uri);
    return result;
}

TEST(FileManager, ShowItemAsksTheFileManagerOnTheSessionBus)
{
    Scratch scratch;
    writeBytes(scratch / "file with space", "x");
    PrivateBus bus;
    // The bus, the service and the variable are created in this order and go in reverse: the
    // environment is put back first, then the service leaves the bus, and the daemon stops last.
    FakeFileManager fileManager(bus.address(), FakeFileManager::Behaviour::Answers);
    ASSERT_TRUE(fileManager.isServing());
    EnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());

    EXPECT_EQ(FileManager::showItemInFileManager(scratch / "file with space"), FileManager::RevealResult::Shown);
    // A relative path is shown as the absolute path it names, "." and ".." resolved.
    std::string working = fs::current_path().string();
    // Neither "sub" nor "item" is made here, so the path has to be worked out from its text alone
    // and cannot depend on what is on disk.
    EXPECT_EQ(FileManager::showItemInFileManager("sub/../item"), FileManager::RevealResult::Shown);
    EXPECT_EQ(fileManager.requests(),
        (std::vector<std::vector<std::string>> {
            { fileURI(scratch / "file with space") }, { fileURI(working + "/item") } }));
}

TEST(FileManager, ShowItemWithoutAnAnsweringFileManager)
{
    Scratch scratch;
    {
        // No bus at all: no daemon is started for the question.
        EnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
        EXPECT_EQ(FileManager::showItemInFileManager(scratch.path()), FileManager::RevealResult::Unavailable);
    }
    // Started after the block above has put the old address back, so from here on the address of
    // this bus is the one in force.
    PrivateBus bus;
    EnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    // A bus where no file manager runs.
    EXPECT_EQ(FileManager::showItemInFileManager(scratch.path()), FileManager::RevealResult::Unavailable);
    // A file manager that takes the request and never answers: it may still show the item, so
    // the folder is not opened as well; and the call returns.
    FakeFileManager hung(bus.address(), FakeFileManager::Behaviour::NeverAnswers);
    ASSERT_TRUE(hung.isServing());
    EXPECT_EQ(FileManager::showItemInFileManager(scratch.path()), FileManager::RevealResult::Pending);
    // The request arrived once: a missing answer does not lead to a second attempt.
    EXPECT_EQ(hung.requests().size(), 1u);
}

// ---- The page's calls: results and log lines ----------------------------------------------

class FileSystemCalls : public testing::Test {
protected:
    std::shared_ptr<InstallerExtension> m_installer { std::make_shared<InstallerExtension>("Files", "") };
    Scratch m_scratch;
    // Declared last, so it starts capturing only after the extension has been built and is
    // destroyed first. Lines logged during construction do not reach the tests.
    LogCapture m_log;

    std::string path(const std::string& name) const { return m_scratch / name; }
};

TEST_F(FileSystemCalls, FailuresGiveFalseAndTheirLogLine)
{
    writeBytes(path("file"), "x");
    writeBytes(path("other"), "other");
    fs::create_directories(path("directory"));
    const std::string missing = path("missing");

    // The lines are compared in full, and their form differs between calls: createDirectoryAtPath
    // has a space after the colon and a comma before "has failed", while moveItemAtPath has
    // neither. The part after the last colon is the error text that FileManager gives.
    struct Case {
        const char* name;
        std::function<int()> call;
        std::string line;
    } cases[] = {
        { "createDirectory under a file", [&] { return m_installer->createDirectoryAtPath(path("file/sub")); },
            "createDirectoryAtPath: " + path("file/sub") + ", has failed: Not a directory" },
        { "moveItem onto an existing item", [&] { return m_installer->moveItemAtPath(path("file"), path("other")); },
            "moveItemAtPath:" + path("file") + " toPath:" + path("other") + " has failed: File exists" },
        { "moveItem onto a directory", [&] { return m_installer->moveItemAtPath(path("file"), path("directory")); },
            "moveItemAtPath:" + path("file") + " toPath:" + path("directory") + " has failed: File exists" },
        { "removeItem of a missing path", [&] { return m_installer->removeItemAtPath(missing); },
            "removeItemAtPath:" + missing + " has failed: No such file or directory" },
        { "symlink onto an existing item", [&] { return m_installer->symlinkItemAtPath(path("file"), missing); },
            "symlinkItemAtPath:" + path("file") + " toPath:" + missing + " has failed: File exists" },
        { "copyItem of a missing source", [&] { return m_installer->copyItemAtPath(missing, path("copy")); },
            "copyItemAtPath:" + missing + " toPath:" + path("copy") + " has failed: No such file or directory" },
        { "writeFile into a missing directory", [&] { return m_installer->writeString("x", path("missing/file")); },
            "writeString:toFile:" + path("missing/file") + " has failed: No such file or directory" },
    };
    for (auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(test.call(), 0);
        // Taking the lines after each call shows that the call logged exactly one, and leaves
        // nothing over for the next case.
        EXPECT_EQ(m_log.take(), std::vector<std::string> { test.line });
    }
    EXPECT_EQ(readBytes(path("file")), "x");
    EXPECT_EQ(readBytes(path("other")), "other");
    EXPECT_TRUE(fs::is_empty(path("directory")));

    // Calls that return a value report failure as null and not as 0.
    EXPECT_TRUE(m_installer->contentsAtPath(missing).isNull());
    EXPECT_TRUE(m_installer->attributesOfItemAtPath(missing).isNull());
    EXPECT_EQ(m_log.take(),
        (std::vector<std::string> { "contentsAtPath:" + missing + " has failed: No such file or directory",
            "attributesOfItemAtPath: " + missing + " has failed: No such file or directory" }));
}

TEST_F(FileSystemCalls, TestsAndSuccessesLogNothing)
{
    writeBytes(path("file"), "x");
    fs::create_directories(path("directory"));
    EXPECT_EQ(m_installer->createDirectoryAtPath(path("directory")), 1);
    EXPECT_EQ(m_installer->createDirectoryAtPath(path("a/b/c")), 1);
    EXPECT_EQ(m_installer->symlinkItemAtPath(path("dangling"), path("nowhere")), 1);

    // For these paths itemIsFileAtPath agrees with itemExistsAtPath, so a directory gives 1 for
    // both, and only itemIsDirectoryAtPath tells the two kinds apart. The dangling link counts as
    // absent in all three, although the link itself was made successfully.
    struct Case {
        std::string path;
        int exists;
        int isFile;
        int isDirectory;
    } cases[] = {
        { path("file"), 1, 1, 0 },
        { path("directory"), 1, 1, 1 },
        { path("a/b/c"), 1, 1, 1 },
        { path("dangling"), 0, 0, 0 },
        { path("missing"), 0, 0, 0 },
    };
    for (auto& test : cases) {
        SCOPED_TRACE(test.path);
        EXPECT_EQ(m_installer->itemExistsAtPath(test.path), test.exists);
        EXPECT_EQ(m_installer->itemIsFileAtPath(test.path), test.isFile);
        EXPECT_EQ(m_installer->itemIsDirectoryAtPath(test.path), test.isDirectory);
    }
    // A path that leads nowhere gives 0 without a log line, unlike the failures of the calls that
    // change or read files.
    EXPECT_EQ(m_installer->showItemAtPath(path("missing")), 0);
    EXPECT_EQ(m_installer->showItemAtPath(path("dangling")), 0);
    EXPECT_EQ(m_log.take(), std::vector<std::string> {});
}

// The page's copy replaces its destination, where FileManager::copyItem on its own refuses with
// "File exists". The old item is taken away whole: if the trees were merged, "old-file" would
// still be in the description of the destination.
TEST_F(FileSystemCalls, CopyReplacesAnExistingDirectoryEntirely)
{
    fs::create_directories(path("source/inner"));
    writeBytes(path("source/inner/new"), "new");
    fs::create_directories(path("destination/old-directory"));
    writeBytes(path("destination/old-file"), "old");
    writeBytes(path("destination/old-directory/deep"), "old");

    EXPECT_EQ(m_installer->copyItemAtPath(path("source"), path("destination")), 1);
    EXPECT_EQ(describeTree(path("destination")), describeTree(path("source")));
    EXPECT_EQ(m_log.take(), std::vector<std::string> {});

    // A file onto a directory, a directory onto a file.
    writeBytes(path("file"), "file");
    EXPECT_EQ(m_installer->copyItemAtPath(path("file"), path("destination")), 1);
    EXPECT_EQ(readBytes(path("destination")), "file");
    // "file" was a plain file up to here and becomes a directory, so its later description is that
    // of the source tree.
    EXPECT_EQ(m_installer->copyItemAtPath(path("source"), path("file")), 1);
    EXPECT_EQ(describeTree(path("file")), describeTree(path("source")));
    EXPECT_EQ(m_log.take(), std::vector<std::string> {});
}

// A replacing copy removes its destination first, so a destination that is or holds the source
// would take the source with it before anything was copied. The check has to see through other
// spellings: "tree/inner/../inner/file" names the source itself, and "link-to-tree/inner/file"
// lies in "tree".
TEST_F(FileSystemCalls, CopyRefusesToReplaceWhatHoldsItsSource)
{
    fs::create_directories(path("tree/inner"));
    writeBytes(path("tree/inner/file"), "x");
    fs::create_directory_symlink(path("tree"), path("link-to-tree"));
    auto before = describeTree(m_scratch.path());

    struct Case {
        std::string source;
        std::string destination;
    } cases[] = {
        { path("tree"), path("tree") },
        { path("tree/inner/file"), path("tree/inner/../inner/file") },
        { path("tree/inner"), path("tree") },
        { path("link-to-tree/inner/file"), path("tree") },
    };
    for (auto& test : cases) {
        SCOPED_TRACE(test.source + " onto " + test.destination);
        EXPECT_EQ(m_installer->copyItemAtPath(test.source, test.destination), 0);
        EXPECT_EQ(m_log.take(),
            std::vector<std::string> {
                "copyItemAtPath:" + test.source + " toPath:" + test.destination + " has failed: Invalid argument" });
        EXPECT_EQ(describeTree(m_scratch.path()), before);
    }
}

// The missing source has to be noticed before the destination is removed; otherwise a copy that
// could never succeed would still cost the old content.
TEST_F(FileSystemCalls, CopyOfAMissingSourceKeepsTheDestination)
{
    writeBytes(path("destination"), "kept");
    EXPECT_EQ(m_installer->copyItemAtPath(path("missing"), path("destination")), 0);
    EXPECT_EQ(readBytes(path("destination")), "kept");
    EXPECT_EQ(m_log.take(),
        std::vector<std::string> { "copyItemAtPath:" + path("missing") + " toPath:" + path("destination")
            + " has failed: No such file or directory" });
}

TEST_F(FileSystemCalls, CopyWhoseRemovalFailsLogsBothLines)
{
    // "directory/." exists, but names no entry that can be removed; the copy is tried anyway.
    writeBytes(path("file"), "x");
    fs::create_directories(path("directory"));
    const std::string destination = path("directory/.");
    // The order of the two lines is the order of the steps: the removal fails first, and the copy
    // then finds the directory still there. The call gives the result of the copy, 0.
    EXPECT_EQ(m_installer->copyItemAtPath(path("file"), destination), 0);
    EXPECT_EQ(m_log.take(),
        (std::vector<std::string> { "removeItemAtPath:" + destination + " has failed: Invalid argument",
            "copyItemAtPath:" + path("file") + " toPath:" + destination + " has failed: File exists" }));
}

TEST_F(FileSystemCalls, ContentsAndWritesRoundTrip)
{
    // The text holds what a careless path could alter: characters outside ASCII, both kinds of
    // line end, quotes, and "%@ %s", which must not be taken as a format.
    const std::string text = "Grüße ✓ \"quoted\"\nline two\r\n%@ %s";
    EXPECT_EQ(m_installer->writeString(text, path("file")), 1);
    EXPECT_EQ(readBytes(path("file")), text);
    EXPECT_EQ(valueOf<std::string>(m_installer->contentsAtPath(path("file"))), text);
    // An empty file has to come back as an empty string. Null would mean failure, and valueOf
    // would turn it into nullopt, which does not equal "".
    EXPECT_EQ(m_installer->writeString("", path("file")), 1);
    EXPECT_EQ(valueOf<std::string>(m_installer->contentsAtPath(path("file"))), "");
    EXPECT_EQ(m_log.take(), std::vector<std::string> {});
}

TEST_F(FileSystemCalls, PlistContentsGivesTopLevelDictionariesOnly)
{
    const std::string fixtures = std::string(FOYER_FIXTURES_DIR) + "/plists/";
    // Both encodings of a property list have to give the same values, so one set of checks runs
    // over the two.
    for (const char* name : { "sample.xml.plist", "sample.binary.plist" }) {
        SCOPED_TRACE(name);
        ScriptValue value = m_installer->plistAtPath(fixtures + name);
        auto* dictionary = dynamic_cast<Dictionary*>(value.shellObject());
        ASSERT_NE(dictionary, nullptr);
        EXPECT_EQ(valueOf<std::string>(dictionary->objectForKey("Name")), "Demo");
        // 2024-02-29T12:00:00Z
        EXPECT_EQ(valueOf<ScriptDate>(dictionary->objectForKey("Built")), ScriptDate { 1709208000000.0 });
        // The bytes 0 and 255 show that binary data is neither cut at a NUL nor treated as text.
        EXPECT_EQ(valueOf<ScriptBytes>(dictionary->objectForKey("Blob")), (ScriptBytes { { 0, 1, 2, 255 } }));
        auto* window = dynamic_cast<Dictionary*>(dictionary->objectForKey("Window").shellObject());
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(valueOf<double>(window->objectForKey("Width")), 800);
        // A key that is not there gives undefined, while a list that cannot be read at all gives
        // null.
        EXPECT_TRUE(dictionary->objectForKey("Absent").isUndefined());
    }
    EXPECT_EQ(m_log.take(), std::vector<std::string> {});

    writeBytes(path("array.plist"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array><string>a</string></array></plist>");
    writeBytes(path("string.plist"), "<plist version=\"1.0\"><string>a</string></plist>");
    writeBytes(path("garbage.plist"), "not a property list");
    // The first two are property lists without a dictionary at the top; the other two cannot be
    // read as one. The page cannot tell them apart: each gives null and the same line, with no
    // reason in it.
    for (const char* name : { "array.plist", "string.plist", "garbage.plist", "missing.plist" }) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(m_installer->plistAtPath(path(name)).isNull());
        EXPECT_EQ(m_log.take(), std::vector<std::string> { "plistAtPath:" + path(name) + " has failed" });
    }
}

TEST_F(FileSystemCalls, FileAttributesReachThePageAsADictionary)
{
    writeBytes(path("file"), "x");
    // The pointers below are taken from these two values, so both are kept in named variables
    // until the end of the test.
    ScriptValue directoryValue = m_installer->attributesOfItemAtPath(m_scratch.path());
    ScriptValue fileValue = m_installer->attributesOfItemAtPath(path("file"));
    auto* ofDirectory = dynamic_cast<Dictionary*>(directoryValue.shellObject());
    auto* ofFile = dynamic_cast<Dictionary*>(fileValue.shellObject());
    ASSERT_TRUE(ofDirectory && ofFile);
    // FileManager gives this attribute as a 64-bit integer; the page sees a number, which the loop
    // below reads as double.
    EXPECT_TRUE(ofDirectory->objectForKey("NSFileSystemSize").isNumber());
    for (const char* key : { "NSFileSystemNumber", "NSFileSystemSize" })
        EXPECT_EQ(valueOf<double>(ofDirectory->objectForKey(key)), valueOf<double>(ofFile->objectForKey(key))) << key;
    EXPECT_TRUE(ofFile->objectForKey("NSFileSize").isUndefined()) << "attributes of the volume, not of the item";
}

}
