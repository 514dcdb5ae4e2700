/*
 * Exercises the file, URL-loading and system-information helpers against the real system: files in
 * scratch directories, loads from a local HTTP server, locale values passed in as data. A typical
 * test builds a small tree or server, calls one function, then checks both its result and what is
 * left on disk, since a helper that succeeds but leaves a stray file behind has failed too.
 * Failure cases compare the exact system error text. The helpers at the top serve the file tests;
 * the server and port helpers further down serve the loading tests, and binaryContent is shared by
 * both groups.
 */
#include "platform/foundation/FileUtilities.h"
#include "platform/foundation/NearestName.h"
#include "platform/foundation/SupportFiles.h"
#include "platform/foundation/SystemInfo.h"
#include "platform/network/URLLoader.h"
#include "tests/unit/HTTPTestServer.h"
#include "tests/unit/ScratchDirectory.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Foyer;
namespace fs = std::filesystem;

namespace {

using Scratch = FoyerTests::ScratchDirectory;
using FoyerTests::readFile;
using FoyerTests::writeFile;

// The span borrows the string's bytes and owns nothing. Passing a temporary, as in
// bytesOf("data"), works only because the temporary lives until the end of the full expression
// holding the call; a span kept in a variable would dangle.
std::span<const uint8_t> bytesOf(const std::string& text)
{
    return { reinterpret_cast<const uint8_t*>(text.data()), text.size() };
}

// Lists one level only and includes dot files, so a leftover temporary file shows up as an extra
// name. A set is used because the iterator's order is unspecified.
std::set<std::string> entriesOf(const std::string& directory)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// Looks at the path itself through lstat, never at a link's target. The mask keeps the setuid,
// setgid and sticky bits beside the nine permission bits, so an unexpected one makes a comparison
// with 0644 or 0700 fail.
mode_t modeOf(const std::string& path)
{
    // Zeroed first, so a failed lstat yields mode 0, which matches none of the modes expected
    // here.
    struct stat status { };
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// Sets the process-wide umask and puts the old one back on leaving the scope, including when an
// ASSERT returns early. Without that, one test's mask would decide the modes of files made by
// later tests.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask)
        : m_saved(::umask(mask))
    {
    }
    ~UmaskScope() { ::umask(m_saved); }

private:
    mode_t m_saved;
};

// The explicit length is what keeps the embedded NULs: without it the string would stop at the
// first one, after four bytes. The 32 counts the literal's own closing NUL as the last byte, so it
// must change along with the text.
const std::string binaryContent = std::string("PK\x03\x04\0\0 with a NUL\0 and \xff\xfe bytes", 32);

}

// ---- writeFileAtomically

TEST(WriteFileAtomically, WritesNewAndReplacesOldContentLeavingNoTemporaryFile)
{
    Scratch scratch;
    // Pins the result: 0666 with 022 masked out is the 0644 expected below, whatever mask the test
    // run was started with.
    UmaskScope umask(022);
    std::string target = scratch / "Welcome.zip";

    ASSERT_TRUE(writeFileAtomically(target, bytesOf(binaryContent)));
    EXPECT_EQ(readFile(target), binaryContent);
    // The mode any new file gets, not mkstemp's 0600.
    EXPECT_EQ(modeOf(target), 0644u);

    ASSERT_TRUE(writeFileAtomically(target, bytesOf("second")));
    EXPECT_EQ(readFile(target), "second");
    // An empty span still counts as content: the old file must be replaced by an empty one, not
    // left as it was.
    ASSERT_TRUE(writeFileAtomically(target, {}));
    EXPECT_EQ(readFile(target), "");
    EXPECT_EQ(entriesOf(scratch.path()), std::set<std::string> { "Welcome.zip" });
}

// The question mark is an ordinary character in a file name, so the whole of "Remote.zip?v=1" must
// survive as the name and nothing may be cut off at the query.
TEST(WriteFileAtomically, NameWithQueryAndRelativeDirectory)
{
    Scratch scratch;
    ASSERT_TRUE(writeFileAtomically(scratch / "Remote.zip?v=1", bytesOf("data")));
    EXPECT_EQ(readFile(scratch / "Remote.zip?v=1"), "data");
    EXPECT_EQ(entriesOf(scratch.path()), std::set<std::string> { "Remote.zip?v=1" });
}

// Replacing by rename swaps the directory entry, so the link itself goes and its target keeps its
// content. Opening the path for writing would instead follow the link and overwrite
// outside/original.
TEST(WriteFileAtomically, ReplacesALinkWithoutWritingThroughIt)
{
    Scratch scratch;
    writeFile(scratch / "outside/original", "keep");
    fs::create_directory(scratch / "inside");
    fs::create_symlink(scratch / "outside/original", scratch / "inside/file");

    ASSERT_TRUE(writeFileAtomically(scratch / "inside/file", bytesOf("new")));
    EXPECT_FALSE(fs::is_symlink(scratch / "inside/file"));
    EXPECT_EQ(readFile(scratch / "inside/file"), "new");
    EXPECT_EQ(readFile(scratch / "outside/original"), "keep");
}

TEST(WriteFileAtomically, FailuresReportTheSystemErrorAndLeaveNothingBehind)
{
    Scratch scratch;
    writeFile(scratch / "Occupied/inside", "x");
    struct Case {
        const char* description;
        std::string path;
        const char* error;
    } cases[] = {
        { "missing directory", scratch / "Missing/Welcome.zip", "No such file or directory" },
        // The data is written aside first; the rename onto a directory fails and the aside goes.
        { "a directory in the way", scratch / "Occupied", "Is a directory" },
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.description);
        std::string error;
        EXPECT_FALSE(writeFileAtomically(item.path, bytesOf("data"), &error));
        EXPECT_EQ(error, item.error);
    }
    // Neither failure may leave a trace: the missing parent is not created, and no half-finished
    // file remains beside Occupied.
    EXPECT_EQ(entriesOf(scratch.path()), std::set<std::string> { "Occupied" });
    EXPECT_EQ(entriesOf(scratch / "Occupied"), std::set<std::string> { "inside" });
}

// ---- makeTemporaryDirectory

TEST(MakeTemporaryDirectory, MakesAPrivateDirectoryWithRandomLettersAndDigits)
{
    Scratch scratch;
    // With nothing masked, the 0700 checked below has to come from the mode the function itself
    // asks for.
    UmaskScope umask(0);
    std::string prefix = scratch / "Installer.";
    std::set<std::string> made;
    for (int i = 0; i < 20; ++i) {
        auto directory = makeTemporaryDirectory(prefix, 5);
        ASSERT_TRUE(directory);
        ASSERT_EQ(directory->size(), prefix.size() + 5);
        EXPECT_EQ(directory->substr(0, prefix.size()), prefix);
        for (char character : directory->substr(prefix.size()))
            EXPECT_TRUE(g_ascii_isalnum(character)) << *directory;
        EXPECT_TRUE(fs::is_directory(*directory));
        EXPECT_EQ(modeOf(*directory), 0700u);
        EXPECT_TRUE(fs::is_empty(*directory));
        made.insert(*directory);
    }
    // The directories stay in place during the loop, so 20 distinct names show that no existing
    // one was handed out a second time.
    EXPECT_EQ(made.size(), 20u);
}

// With a single random character there are just 62 possible names, which makes collisions certain
// enough to test. 31 are taken at the start, and by the twentieth round 50 are, leaving 12 free;
// each call must keep drawing until it hits a free one.
TEST(MakeTemporaryDirectory, DrawsAgainPastTakenNamesAndNeverReusesOne)
{
    Scratch scratch;
    std::string prefix = scratch / "T.";
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Half of the 62 one-character names are taken, each holding a file that must stay.
    for (size_t i = 0; i < alphabet.size(); i += 2)
        writeFile(prefix + alphabet[i] + "/mine", "taken");

    for (int i = 0; i < 20; ++i) {
        auto directory = makeTemporaryDirectory(prefix, 1);
        ASSERT_TRUE(directory);
        EXPECT_TRUE(fs::is_empty(*directory)) << *directory << " existed before";
    }
    for (size_t i = 0; i < alphabet.size(); i += 2)
        EXPECT_EQ(readFile(prefix + alphabet[i] + "/mine"), "taken");
}

// Failure must end in an empty result rather than an endless search: with all 62 names present, no
// draw can succeed. The two bad parents cannot be cured by drawing another name either.
TEST(MakeTemporaryDirectory, GivesNothingWhenNoNewDirectoryCanBeMade)
{
    Scratch scratch;
    std::string prefix = scratch / "Full.";
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (char character : alphabet)
        fs::create_directory(prefix + character);
    const auto before = entriesOf(scratch.path());

    EXPECT_FALSE(makeTemporaryDirectory(prefix, 1)) << "every name is taken";
    EXPECT_FALSE(makeTemporaryDirectory(scratch / "Missing/Installer.", 5)) << "no parent directory";
    writeFile(scratch / "File", "");
    EXPECT_FALSE(makeTemporaryDirectory(scratch / "File/Installer.", 5)) << "the parent is a file";
    // The one extra entry is "File", written above by the test itself.
    EXPECT_EQ(entriesOf(scratch.path()).size(), before.size() + 1);
}

// ---- removeTree

TEST(RemoveTree, RemovesEverythingAndLeavesWhatLinksPointAtAlone)
{
    Scratch scratch;
    writeFile(scratch / "outside/keep", "kept");
    writeFile(scratch / "outsideFile", "kept too");
    std::string tree = scratch / "Installer.abcde";
    writeFile(tree + "/Welcome/index.html", "<html>");
    writeFile(tree + "/Welcome/deep/er/still/file", "x");
    writeFile(tree + "/Welcome.zip", binaryContent);
    fs::create_directory(tree + "/empty");
    fs::create_directory_symlink(scratch / "outside", tree + "/Welcome/linkToDirectory");
    fs::create_symlink(scratch / "outsideFile", tree + "/linkToFile");
    // A check that follows links would report this one as missing, so it can only be removed by
    // treating it as an entry of its own.
    fs::create_symlink(scratch / "nowhere", tree + "/danglingLink");
    // Opening a fifo for reading normally blocks until a writer appears, so a removal that opens
    // what it finds could hang here.
    ASSERT_EQ(::mkfifo((tree + "/fifo").c_str(), 0600), 0);
    // An unpacked archive may hold folders its owner cannot write into.
    writeFile(tree + "/ReadOnly/inner/file", "x");
    // The inner folder is changed first, because once the outer one has no permissions an ordinary
    // user can no longer reach it. Removal has to work the other way round: open up ReadOnly, then
    // inner, before the file can be unlinked.
    fs::permissions(tree + "/ReadOnly/inner", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(tree + "/ReadOnly", fs::perms::none);

    std::string error;
    EXPECT_TRUE(removeTree(tree, &error)) << error;
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as still existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(readFile(scratch / "outside/keep"), "kept");
    EXPECT_EQ(readFile(scratch / "outsideFile"), "kept too");
}

// Following the link would empty scratch/target. The link is the thing named, so it alone goes,
// and its target keeps its file.
TEST(RemoveTree, ALinkGivenAsTheTreeIsRemovedAsALink)
{
    Scratch scratch;
    writeFile(scratch / "target/keep", "kept");
    fs::create_directory_symlink(scratch / "target", scratch / "link");

    EXPECT_TRUE(removeTree(scratch / "link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "link")));
    EXPECT_EQ(readFile(scratch / "target/keep"), "kept");
}

// A plain file is accepted as a tree of one entry, and a trailing slash on a directory still means
// that directory.
TEST(RemoveTree, SingleFilesAndTrailingSlashes)
{
    Scratch scratch;
    writeFile(scratch / "file", "x");
    writeFile(scratch / "dir/file", "x");
    EXPECT_TRUE(removeTree(scratch / "file"));
    EXPECT_TRUE(removeTree(scratch / "dir/"));
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

// The source mixes plain files with a link to a file and a link to a folder. The copy must hold
// real files in place of both, so shared/style.css arrives twice: once as style.css and once
// inside shared.
TEST(ReplaceWithCopyOfFolder, GivesTheFolderAsItIsNowWithLinksFollowed)
{
    Scratch scratch;
    writeFile(scratch / "pages/Welcome/index.html", "new");
    writeFile(scratch / "pages/Welcome/script/page.js", "js");
    writeFile(scratch / "shared/style.css", "css");
    fs::create_symlink(scratch / "shared/style.css", scratch / "pages/Welcome/style.css");
    fs::create_directory_symlink(scratch / "shared", scratch / "pages/Welcome/shared");
    // What the previous copy held and the folder no longer does goes.
    writeFile(scratch / "tmp/Welcome/index.html", "old");
    writeFile(scratch / "tmp/Welcome/removed.js", "gone");

    std::string error;
    ASSERT_TRUE(replaceWithCopyOfFolder(scratch / "pages/Welcome", scratch / "tmp/Welcome", &error)) << error;
    EXPECT_EQ(readFile(scratch / "tmp/Welcome/index.html"), "new");
    EXPECT_EQ(readFile(scratch / "tmp/Welcome/script/page.js"), "js");
    EXPECT_FALSE(fs::exists(scratch / "tmp/Welcome/removed.js"));
    EXPECT_EQ(readFile(scratch / "tmp/Welcome/style.css"), "css");
    EXPECT_FALSE(fs::is_symlink(scratch / "tmp/Welcome/style.css")) << "a copy, not a link into the author's files";
    EXPECT_FALSE(fs::is_symlink(scratch / "tmp/Welcome/shared"));
    EXPECT_EQ(readFile(scratch / "tmp/Welcome/shared/style.css"), "css");
    EXPECT_EQ(readFile(scratch / "pages/Welcome/index.html"), "new");
}

// Two mistakes would show here: clearing the old copy through the link would delete
// elsewhere/keep, and copying through it would create elsewhere/index.html.
TEST(ReplaceWithCopyOfFolder, ALinkInPlaceOfTheCopyIsRemovedNotFollowed)
{
    Scratch scratch;
    writeFile(scratch / "pages/Welcome/index.html", "page");
    writeFile(scratch / "elsewhere/keep", "kept");
    fs::create_directories(scratch / "tmp");
    fs::create_directory_symlink(scratch / "elsewhere", scratch / "tmp/Welcome");

    ASSERT_TRUE(replaceWithCopyOfFolder(scratch / "pages/Welcome", scratch / "tmp/Welcome"));
    EXPECT_EQ(readFile(scratch / "elsewhere/keep"), "kept");
    EXPECT_FALSE(fs::exists(scratch / "elsewhere/index.html"));
    EXPECT_EQ(readFile(scratch / "tmp/Welcome/index.html"), "page");
}

TEST(ReplaceWithCopyOfFolder, ASourceThatIsNoFolderGivesTheReason)
{
    Scratch scratch;
    writeFile(scratch / "file", "x");
    std::string error;
    EXPECT_FALSE(replaceWithCopyOfFolder(scratch / "missing", scratch / "copy", &error));
    EXPECT_EQ(error, "No such file or directory");
    // The string still holds the previous message, so the function must replace the text, not
    // append to it.
    EXPECT_FALSE(replaceWithCopyOfFolder(scratch / "file", scratch / "copy", &error));
    EXPECT_EQ(error, "Not a directory");
    EXPECT_FALSE(fs::exists(scratch / "copy"));
}

// Paths ending in "." or ".." are refused by their spelling, before anything is deleted: "sub/.."
// is the scratch directory itself, and the surviving sub/file shows that its contents were not
// touched on the way to the error.
TEST(RemoveTree, FailuresGiveTheSystemErrorText)
{
    Scratch scratch;
    writeFile(scratch / "sub/file", "kept");
    struct Case {
        const char* description;
        std::string path;
        const char* error;
    } cases[] = {
        { "missing", scratch / "Installer.gone", "No such file or directory" },
        { "missing parent", scratch / "gone/Installer.x", "No such file or directory" },
        { "empty path", "", "No such file or directory" },
        // Never the directory itself by another name.
        { "a dot path", scratch / ".", "Invalid argument" },
        { "a dot path with slashes", scratch / ".//", "Invalid argument" },
        { "a dot-dot path", scratch / "sub/..", "Invalid argument" },
        { "the root", "/", "Invalid argument" },
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.description);
        std::string error;
        EXPECT_FALSE(removeTree(item.path, &error));
        EXPECT_EQ(error, item.error);
    }
    EXPECT_EQ(readFile(scratch / "sub/file"), "kept");
}

// ---- dataWithContentsOfURL

namespace {

// The loads' answers, on the unit tests' server.
class TestServer : public FoyerTests::HTTPTestServer {
public:
    explicit TestServer(GTlsCertificate* certificate = nullptr)
        : HTTPTestServer(certificate)
    {
        // Each path here needs a matching branch in response(); one without a branch gets the 404
        // answer, which is how /Missing.zip works.
        for (const char* path :
            { "/Welcome.zip", "/Large.zip", "/Empty.zip", "/Moved.zip", "/Broken.zip", "/Missing.zip" }) {
            // The answer is built once, at registration, and owned by the handler, so it outlives
            // this loop and the constructor.
            route(path, [answer = response(path)](const FoyerTests::HTTPRequest&, FoyerTests::Reply& reply) {
                reply.send(answer);
            });
        }
    }

    // Connections taken, whether or not a request came over them.
    int connections() const { return static_cast<int>(acceptedConnections()); }
    // This name hides the base class's requests(), hence the qualified call; unqualified, it would
    // call itself.
    int requests() const { return static_cast<int>(HTTPTestServer::requests().size()); }

    // Built on first use and then shared by reference, so the server's answer and the expected
    // value come from the same bytes. The length, 3145745, is no multiple of a usual buffer size,
    // so the last read is a partial one.
    static const std::string& largeBody()
    {
        static const std::string body = [] {
            std::string text(3 * 1024 * 1024 + 17, '\0');
            // i * 7 repeats every 256 bytes, so the i / 4096 term shifts the pattern by one per
            // block: byte 0 is 0 and byte 4096 is 1. Lost or swapped neighbouring blocks therefore
            // change the content.
            for (size_t i = 0; i < text.size(); ++i)
                text[i] = static_cast<char>(i * 7 + i / 4096);
            return text;
        }();
        return body;
    }

private:
    // Returns the raw bytes of a whole response. Extra headers must bring their own line ending,
    // as the Location one does, because the blank line that ends the header section follows them
    // directly.
    static std::string response(const std::string& path)
    {
        auto make = [](const char* status, const std::string& body, const std::string& headers = {}) {
            return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: application/zip\r\nContent-Length: "
                + std::to_string(body.size()) + "\r\nConnection: close\r\n" + headers + "\r\n" + body;
        };
        if (path == "/Welcome.zip")
            return make("200 OK", binaryContent);
        if (path == "/Large.zip")
            return make("200 OK", largeBody());
        if (path == "/Empty.zip")
            return make("200 OK", "");
        // The target has no scheme or host, so the loader must resolve it against the address it
        // asked for before following it.
        if (path == "/Moved.zip")
            return make("302 Found", "", "Location: /Welcome.zip\r\n");
        if (path == "/Broken.zip")
            return make("500 Internal Server Error", "an error page");
        return make("404 Not Found", "<html>not found</html>");
    }
};

// Keeps a missing value apart from an empty body: the first becomes "(no value)", the second an
// empty string.
std::string asString(const std::optional<std::vector<uint8_t>>& data)
{
    return data ? std::string(data->begin(), data->end()) : std::string("(no value)");
}

// A port on 127.0.0.1 that nothing listens on.
int closedPort()
{
    int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    // The port stays zero from the initialiser, which makes bind pick a free one; getsockname then
    // reads back which it was. The socket never listens and is closed before the return, so a
    // connection to that port is refused.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(descriptor);
    // The socket address holds the port in network byte order, while the URL needs the host's
    // number.
    return ntohs(address.sin_port);
}

}

TEST(DataWithContentsOfURL, HTTPGivesTheBodyOfASuccessfulResponseOnly)
{
    TestServer server;
    struct Case {
        const char* path;
        std::optional<std::string> body;
    } cases[] = {
        { "/Welcome.zip", binaryContent },
        { "/Empty.zip", std::string() },
        { "/Moved.zip", binaryContent },
        { "/Large.zip", TestServer::largeBody() },
        // An error page is not the archive that was asked for.
        { "/Missing.zip", std::nullopt },
        { "/Broken.zip", std::nullopt },
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.path);
        auto data = dataWithContentsOfURL(server.url(item.path));
        // Has to be an ASSERT: the body check below dereferences the data, which is valid only
        // when both sides agree that there is a value.
        ASSERT_EQ(data.has_value(), item.body.has_value());
        if (item.body) {
            // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of
            // binary data, as EXPECT_EQ would.
            EXPECT_TRUE(asString(data) == *item.body) << "body of " << data->size() << " bytes";
        }
    }
}

// Beside the refused connection, these are URLs with no usable host, an unsupported scheme, a path
// with no scheme and an empty string. The relative path must not be taken for a file on disk.
TEST(DataWithContentsOfURL, UnreachableServersAndOtherSchemesGiveNoValue)
{
    const std::string urls[] = {
        "http://127.0.0.1:" + std::to_string(closedPort()) + "/Welcome.zip",
        "http://",
        "http://[not a host/Welcome.zip",
        "http:///Welcome.zip",
        "ftp://127.0.0.1/Welcome.zip",
        "Extensions/Welcome.zip",
        "",
    };
    for (const auto& url : urls)
        EXPECT_FALSE(dataWithContentsOfURL(url)) << url;
}

TEST(DataWithContentsOfURL, HTTPSWithACertificateNoAuthoritySignedFails)
{
    Scratch scratch;
    auto certificate = FoyerTests::selfSignedCertificate(scratch);
    ASSERT_TRUE(certificate) << "openssl cannot make a certificate here";
    // The first check covers the optional, this one the pointer inside it. Both must hold before
    // get() can give the server a certificate.
    ASSERT_TRUE(*certificate);

    TestServer server(certificate->get());
    // An empty result alone could also mean a wrong port, so the two counts below pin the failure
    // to the handshake.
    EXPECT_FALSE(dataWithContentsOfURL(server.url("/Welcome.zip")));
    // The server was reached; no request got past the handshake.
    EXPECT_GE(server.connections(), 1);
    EXPECT_EQ(server.requests(), 0);
}

TEST(DataWithContentsOfURL, AnotherThreadNeverRunsTheMainLoopsWork)
{
    TestServer server;
    // Work of the main loop, left pending: the main thread does not iterate meanwhile.
    bool didRunOnDefaultContext = false;
    // g_idle_add attaches to the default main context. A load that iterated that context from its
    // own thread, instead of a private one, would run this callback and set the flag.
    guint source = g_idle_add(
        [](gpointer data) {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &didRunOnDefaultContext);

    std::optional<std::vector<uint8_t>> data;
    std::thread loader([&] { data = dataWithContentsOfURL(server.url("/Welcome.zip")); });
    // The main thread blocks here without iterating its loop, so the load has to finish without
    // any help from it. Joining first also makes it valid to read data, which the other thread
    // writes.
    loader.join();
    EXPECT_EQ(asString(data), binaryContent);
    EXPECT_FALSE(didRunOnDefaultContext);
    // The pending source holds the address of a local variable, so it must be gone before this
    // function returns; otherwise a later loop iteration would write into a dead stack frame.
    g_source_remove(source);
}

TEST(DataWithContentsOfURL, FileURLsReadTheWholeFile)
{
    Scratch scratch;
    writeFile(scratch / "Welcome.zip", binaryContent);
    fs::create_directory(scratch / "Directory");
    // The slash operator binds tighter than the plus, so the scratch path is joined first and the
    // scheme is put in front of the finished path.
    EXPECT_EQ(asString(dataWithContentsOfURL("file://" + scratch / "Welcome.zip")), binaryContent);
    EXPECT_EQ(asString(dataWithContentsOfURL("file://localhost" + scratch / "Welcome.zip")), binaryContent);
    EXPECT_FALSE(dataWithContentsOfURL("file://" + scratch / "Missing.zip"));
    // On Linux a directory can be opened for reading and fails only at the read, so this must not
    // come back as an empty file.
    EXPECT_FALSE(dataWithContentsOfURL("file://" + scratch / "Directory"));
}

// ---- support files

TEST(SupportFiles, ExecutableIsTheRealPathOfThisProgram)
{
    std::string path = executablePath();
    ASSERT_FALSE(path.empty());
    // /proc/self/exe is the kernel's link to the running program, which gives an independent
    // answer to compare with.
    EXPECT_EQ(path, fs::canonical("/proc/self/exe").string());
    EXPECT_EQ(fs::path(path).filename(), "foyer_unit_tests");

    // The tests sit one level below the build tree's root, whose lib/foyer holds the support files.
    std::string support = supportDirectory();
    // weakly_canonical resolves the ".." and, unlike canonical, does not require lib/foyer to
    // exist. The expected string is thus a normalised path, and supportDirectory() must return it
    // without the "..".
    EXPECT_EQ(support, fs::weakly_canonical(fs::path(path).parent_path() / "../lib/foyer").string());
}

// Replacing by rename brings in a new file with a mode of its own, so the old mode has to be
// carried over on purpose. A file narrowed to 0600 would otherwise become readable by others on
// the next write.
TEST(AtomicWrite, AReplacedFileKeepsItsMode)
{
    FoyerTests::ScratchDirectory directory;
    std::string path = directory / "secret.txt";
    const uint8_t first[] = { 'a' };
    const uint8_t second[] = { 'b', 'c' };
    ASSERT_TRUE(Foyer::writeFileAtomically(path, first));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(Foyer::writeFileAtomically(path, second));
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The two contents differ in length, so a size of 2 shows that the second write took effect
    // and the mode was not kept by leaving the old file alone.
    EXPECT_EQ(status.st_size, 2);
}

TEST(SystemInfo, PreferredLanguagesAsBCP47)
{
    struct Case {
        Foyer::LocaleEnvironment environment; // LANGUAGE, LC_ALL, LC_MESSAGES, LANG
        std::vector<std::string> expected;
    };
    // The fields are filled by position, so their order matters. The locale is the first non-empty
    // one of LC_ALL, LC_MESSAGES and LANG; its codeset and modifier are dropped and "_" becomes
    // "-", so "sr_RS@latin" gives "sr-RS". LANGUAGE then replaces that result unless the locale is
    // C, POSIX or unset. C.UTF-8 does not block it: "fr" with C.UTF-8 gives "fr", with C nothing.
    // A LANGUAGE of "C" gives an empty list, with no fallback to LANG.
    const Case cases[] = {
        { { "", "", "", "de_DE.UTF-8" }, { "de-DE" } },
        { { "", "", "", "sr_RS@latin" }, { "sr-RS" } },
        { { "", "", "", "fr" }, { "fr" } },
        // The C locale, in each of its names, is English: the caller says which English.
        { { "", "", "", "C" }, {} },
        { { "", "", "", "POSIX" }, {} },
        { { "", "", "", "C.UTF-8" }, {} },
        { { "", "", "", "" }, {} },
        // LC_ALL over LC_MESSAGES over LANG.
        { { "", "C", "", "de_DE.UTF-8" }, {} },
        { { "", "", "de_DE.UTF-8", "C.UTF-8" }, { "de-DE" } },
        { { "", "fr_FR.UTF-8", "de_DE.UTF-8", "C" }, { "fr-FR" } },
        // LANGUAGE first, whole and alone, except in the plain C locale.
        { { "fr_CA:fr::de", "", "", "de_DE.UTF-8" }, { "fr-CA", "fr", "de" } },
        { { "fr", "", "", "C.UTF-8" }, { "fr" } },
        { { "fr", "", "", "C" }, {} },
        { { "fr", "POSIX", "", "de_DE.UTF-8" }, {} },
        { { "fr", "", "", "" }, {} },
        { { "C", "", "", "de_DE.UTF-8" }, {} },
    };
    for (auto& testCase : cases) {
        auto& environment = testCase.environment;
        EXPECT_EQ(Foyer::preferredLanguagesFrom(environment), testCase.expected)
            << "LANGUAGE=" << environment.language << " LC_ALL=" << environment.all
            << " LC_MESSAGES=" << environment.messages << " LANG=" << environment.lang;
    }
}

// The value may be bare or in single or double quotes, and the quotes are not part of the result.
// A file without VERSION_ID and a file that is not there both give no value.
TEST(SystemInfo, VersionFromOsRelease)
{
    FoyerTests::ScratchDirectory directory;
    std::string path = directory / "os-release";
    struct Case {
        const char* content;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        { "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12" },
        { "VERSION_ID=24.04\n", "24.04" },
        { "VERSION_ID='3.19'\n", "3.19" },
        { "NAME=Arch\n", std::nullopt },
    };
    for (auto& testCase : cases) {
        // The temporary stream truncates the file and closes at the end of this statement, so the
        // next line reads this case's content, complete and with nothing left of the previous one.
        std::ofstream(path) << testCase.content;
        EXPECT_EQ(Foyer::operatingSystemVersion(path), testCase.expected) << testCase.content;
    }
    EXPECT_EQ(Foyer::operatingSystemVersion(directory / "missing"), std::nullopt);
}

TEST(NearestName, ForgivesASlipButNotAnotherWord)
{
    // The count must match the list: a larger one would pad the array with empty names, and the
    // empty key below is expected to match nothing.
    constexpr std::array<std::string_view, 7> known { "Width", "Height", "Name", "URL", "Extensions", "CFBundleName",
        "getenv" };
    // The tolerance grows with the length of the key. "CFBudleNam" lacks two letters of
    // "CFBundleName" and is still matched, while "Wid" lacks two of "Width" and is not. Swapped
    // neighbours are forgiven even in a short key, as "Nmae" shows, and a difference in letter
    // case alone still finds the name.
    std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases {
        { "Widht", "Width" }, // two letters swapped
        { "Hight", "Height" }, // one missing
        { "Heigth", "Height" }, { "Nmae", "Name" }, { "url", "URL" }, // letter case only
        { "Extentions", "Extensions" }, { "Extension", "Extensions" }, { "CFBundleNmae", "CFBundleName" },
        { "CFBudleNam", "CFBundleName" }, // two slips in a long key
        { "Foo", std::nullopt }, { "Size", std::nullopt }, { "Title", std::nullopt },
        { "Wid", std::nullopt }, // two slips in a short key
        { "", std::nullopt }, { "getEnv", "getenv" }, // a call in the wrong case
    };
    for (const auto& [key, expected] : cases)
        EXPECT_EQ(nearestName(key, known), expected) << key;
}
