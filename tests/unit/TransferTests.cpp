/*
 * Drives Transfer, sendProbe and DownloadObject against a local HTTP server and file URLs, and
 * checks the notices, the requests sent and the files left on disk. An Entity describes how a
 * resource is served and serve turns it into a route; a Recorder takes the client's place and
 * writes the notices down in order. Notices come from the main loop, so a test starts a transfer
 * and then turns the loop with runUntil or fetch until its condition holds. Tests of continuing
 * first cancel a transfer midway, take its resume data, often change the route, and then resume
 * into the same path.
 */
#include "Installer/DownloadObject.h"
#include "platform/foundation/FileUtilities.h"
#include "platform/foundation/Log.h"
#include "platform/network/Transfer.h"
#include "tests/unit/HTTPTestServer.h"
#include "tests/unit/ScratchDirectory.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Foyer;

namespace {

using FoyerTests::readFile;
using FoyerTests::ScratchDirectory;
using FoyerTests::writeFile;

// ---- Files

bool exists(const std::string& path)
{
    // symlink_status does not follow links, so a link to nowhere counts as something that exists.
    // Only a clear "not found" counts as absent; any other error leaves the answer at true.
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

// Bytes that differ at every offset a transfer could get wrong.
std::string patternBody(size_t size, unsigned seed = 1)
{
    // The same size and seed give the same bytes again, so a test can rebuild a body for
    // comparison, while another seed stands for a changed entity. The state wraps at 32 bits by
    // design, and the top byte is taken because the low bits of such a generator repeat after
    // short periods.
    std::string body(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : body) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return body;
}

std::string gzipped(const std::string& text)
{
    GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, -1);
    // The text is compressed in a single call, so the buffer must hold the whole result. The 1024
    // spare bytes cover the gzip header, trailer and block overhead for bodies that hardly
    // compress, such as those of patternBody.
    std::string output(text.size() + 1024, '\0');
    gsize read = 0, written = 0;
    g_converter_convert(G_CONVERTER(compressor), text.data(), text.size(), output.data(), output.size(),
        G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
    g_object_unref(compressor);
    output.resize(written);
    return output;
}

// ---- The main loop

// Runs the main loop until `isDone`; a hung transfer ends the wait as a failure, not the test run.
void runUntil(const std::function<bool()>& isDone)
{
    // The guard timer sets this and removes itself, so further down it is removed by hand only if
    // it has not fired. The condition is looked at before the first turn of the loop, so one that
    // already holds returns at once.
    bool gaveUp = false;
    guint guard = g_timeout_add_seconds(
        60, [](gpointer data) -> gboolean { return *static_cast<bool*>(data) = true, G_SOURCE_REMOVE; }, &gaveUp);
    // What the server threads change wakes no loop: look again now and then.
    guint wake = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!isDone() && !gaveUp)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
    if (!gaveUp)
        g_source_remove(guard);
    // An ASSERT in a helper leaves only the helper. The calling test goes on after a timeout, with
    // the failure recorded.
    ASSERT_FALSE(gaveUp) << "gave up waiting";
}

// Runs the main loop for a while, with nothing to wait for.
void runFor(std::chrono::milliseconds duration)
{
    // The timer writes to this variable on the stack. That holds because the function returns only
    // after the timer has fired, and it fires once.
    bool isOver = false;
    g_timeout_add(
        static_cast<guint>(duration.count()),
        [](gpointer data) -> gboolean { return *static_cast<bool*>(data) = true, G_SOURCE_REMOVE; }, &isOver);
    while (!isOver)
        g_main_context_iteration(nullptr, TRUE);
}

// Whatever the loop still holds runs now.
void drainMainLoop()
{
    // FALSE makes each turn non-blocking, and the loop ends at the first turn that dispatches
    // nothing. Sources that are not due yet stay where they are.
    while (g_main_context_iteration(nullptr, FALSE)) { }
}

using FoyerTests::HTTPRequest;
using FoyerTests::HTTPTestServer;
using FoyerTests::Reply;
using FoyerTests::Route;

// A resource as a server serves it: its validators, how it answers ranges, and where its
// whole-body answer stalls or breaks off.
struct Entity {
    std::string body {};
    std::string contentType { "application/octet-stream" };
    // Sent and compared exactly as written, so a value carries its own quotes and, for a weak tag,
    // the W/ prefix. Here and in the other header fields, an empty string leaves the header out.
    std::string entityTag {};
    std::string lastModified {};
    std::string acceptRanges { "bytes" };
    // If false, a Range header is passed over and the answer is 200 with the body from its first
    // byte.
    bool honoursRanges { true };
    bool isChunked { false };
    std::string contentEncoding {};
    std::string extraHeaders {};
    // An offset in the body, with npos for no stall; 0 stalls after the headers and before the
    // first body byte.
    size_t stallAfter { std::string::npos };
    size_t dropAfter { std::string::npos };
    // Body offsets where answers break the connection, each once, in order: an answer breaks at
    // the next one not yet used if it lies at or past where the answer starts.
    std::vector<size_t> breaks {};
    // Held through a pointer for two reasons: a route is called as a const object yet has to
    // advance the count, and copies of the entity or the route must share one count. It is atomic
    // because answers are given on server threads.
    std::shared_ptr<std::atomic<size_t>> breaksUsed { std::make_shared<std::atomic<size_t>>(0) };
};

// Builds a route that owns its copy of the entity. Each request is answered in two stages: the
// Range and If-Range headers settle the status and the starting offset, then the body goes out in
// pieces that are cut exactly at the offsets where the answer should stall or break.
Route serve(Entity entity)
{
    return [entity = std::move(entity)](const HTTPRequest& request, Reply& reply) {
        const std::string& body = entity.body;
        size_t start = 0;
        std::string status = "200 OK";
        std::string headers = entity.extraHeaders;
        std::string range = request.header("range");
        std::string ifRange = request.header("if-range");
        // A request without If-Range accepts whatever entity is there. Otherwise the value must
        // equal the current tag or date, so a client that holds "one" while the route serves "two"
        // gets the whole new body.
        bool validatorMatches = ifRange.empty() || ifRange == entity.entityTag
            || (!entity.lastModified.empty() && ifRange == entity.lastModified);
        if (entity.honoursRanges && range.rfind("bytes=", 0) == 0 && validatorMatches) {
            // stoul stops at the dash, so "bytes=307200-" gives 307200. An end after the dash is
            // not looked at: the answer runs to the end of the body.
            start = std::stoul(range.substr(6));
            if (start >= body.size()) {
                reply.send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(body.size())
                    + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            status = "206 Partial Content";
            // The last position is inclusive, hence the minus one: a start of 307200 in 1048576
            // bytes gives "bytes 307200-1048575/1048576".
            headers += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) + "/"
                + std::to_string(body.size()) + "\r\n";
        }
        if (!entity.entityTag.empty())
            headers += "ETag: " + entity.entityTag + "\r\n";
        if (!entity.lastModified.empty())
            headers += "Last-Modified: " + entity.lastModified + "\r\n";
        if (!entity.acceptRanges.empty())
            headers += "Accept-Ranges: " + entity.acceptRanges + "\r\n";
        if (!entity.contentType.empty())
            headers += "Content-Type: " + entity.contentType + "\r\n";
        if (!entity.contentEncoding.empty())
            headers += "Content-Encoding: " + entity.contentEncoding + "\r\n";
        // A chunked answer carries no length, so the client learns the size only from the end of
        // the body.
        if (entity.isChunked)
            headers += "Transfer-Encoding: chunked\r\n";
        else
            headers += "Content-Length: " + std::to_string(body.size() - start) + "\r\n";
        // A HEAD request gets the same headers as a GET, including the length, and no body. The
        // probe tests read their sizes this way.
        if (!reply.send("HTTP/1.1 " + status + "\r\n" + headers + "Connection: close\r\n\r\n")
            || request.method == "HEAD")
            return;

        // Stalls and drops apply only to answers that begin at offset 0, so the request that
        // continues a transfer gets its rest without running into them.
        bool isWholeBody = start == 0;
        size_t breakAt = std::string::npos;
        // Takes the next unused break and counts it as used. With breaks at 300K and 700K, the
        // first answer starts at 0 and breaks at 300K, and the next starts at 300K and breaks at
        // 700K. A break equal to the start ends the answer before its first body byte. Offsets
        // must lie below the body's size, because the sending loop ends there.
        if (size_t used = *entity.breaksUsed; used < entity.breaks.size() && entity.breaks[used] >= start) {
            breakAt = entity.breaks[used];
            ++*entity.breaksUsed;
        }
        constexpr size_t piece = 64 * 1024;
        for (size_t offset = start; offset < body.size();) {
            size_t end = std::min(body.size(), offset + piece);
            if (offset == breakAt) {
                reply.drop();
                return;
            }
            // Shortens the piece so that the next offset lands exactly on the break, which is
            // tested for equality. For a break at 300K the piece from 256K ends at 300K and not at
            // 320K.
            if (breakAt > offset)
                end = std::min(end, breakAt);
            if (isWholeBody) {
                if (offset == entity.dropAfter) {
                    reply.drop();
                    return;
                }
                // When stall returns, sending goes on from the same offset, so a released answer
                // can still deliver the rest of its body.
                if (offset == entity.stallAfter)
                    reply.stall();
                // Pieces break exactly where the answer stalls or breaks off.
                for (size_t point : { entity.stallAfter, entity.dropAfter }) {
                    // Points at or behind the offset must be passed over, since they would make
                    // the piece empty and the loop would stand still. An unset point is npos and
                    // leaves the end as it is.
                    if (point > offset)
                        end = std::min(end, point);
                }
            }
            std::string_view part(body.data() + offset, end - offset);
            // A chunk is its size in hexadecimal, a line break, the bytes and another line break:
            // 65536 bytes go out after "10000". A size of zero would mean the end of the body,
            // which cannot happen here because a piece holds at least one byte.
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            bool isSent = entity.isChunked ? reply.send(size + std::string(part) + "\r\n") : reply.send(part);
            // A failed send ends the answer, and with it the closing zero chunk is left out.
            if (!isSent)
                return;
            offset = end;
        }
        if (entity.isChunked)
            reply.send("0\r\n\r\n");
    };
}

Route redirectTo(const std::string& location, const std::string& status = "302 Found")
{
    // Captures copies, because the route outlives the strings it was made from. The location may
    // be a path or a full URL; it goes into the header unchanged.
    return [=](const HTTPRequest&, Reply& reply) {
        reply.send(
            "HTTP/1.1 " + status + "\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    };
}

// ---- A client that writes down what it hears

class Recorder final : public TransferClient {
public:
    // Runs of data notices are written down as one "data".
    std::vector<std::string> events;
    // One length for each data notice, kept even where events shows a single "data". A restart
    // does not clear the list.
    std::vector<uint64_t> chunks;
    // Bytes reported since the start or the last restart, so after a finished fresh transfer it
    // equals the body's size, and after a resumed one the size of the rest.
    uint64_t received { 0 };
    std::string error;
    std::string createdPath;
    // Set by the finish and fail notices. Cancelling brings neither, so a test that cancels has to
    // wait for something else.
    bool isDone { false };
    bool shouldDecode { true };
    std::vector<TransferRetry> retries;
    // Called inside the data notice, after the counts are updated. Tests use it to cancel or hold
    // a transfer, or to change its files, at an exact point of the body.
    std::function<void(Transfer&)> afterData;

    void transferDidBegin(Transfer&) override { events.push_back("begin"); }
    void transferWillSendRequest(Transfer&, bool isRedirection) override
    {
        events.push_back(isRedirection ? "redirect" : "request");
    }
    void transferDidReceiveResponse(Transfer&, std::optional<int> statusCode) override
    {
        // A file URL has no status code and is written down as plain "response".
        events.push_back(statusCode ? "response " + std::to_string(*statusCode) : "response");
    }
    bool transferShouldDecodeSourceDataOfMIMEType(Transfer&, const std::string& MIMEType) override
    {
        events.push_back("decode " + MIMEType);
        return shouldDecode;
    }
    void transferDidCreateDestination(Transfer&, const std::string& path) override
    {
        events.push_back("create");
        createdPath = path;
    }
    void transferDidRestart(Transfer&) override
    {
        events.push_back("restart");
        // After a restart the file is written from its beginning, so the bytes counted before are
        // no longer part of it.
        received = 0;
    }
    void transferDidReceiveData(Transfer& transfer, uint64_t length) override
    {
        // Only neighbouring data notices are merged. Three chunks in a row give one "data", while
        // a retry between two of them gives "data", "retry", "request", a response and "data"
        // again, so the order stays testable without depending on chunk sizes.
        if (events.empty() || events.back() != "data")
            events.push_back("data");
        chunks.push_back(length);
        received += length;
        if (afterData)
            afterData(transfer);
    }
    void transferWillRetry(Transfer&, const TransferRetry& retry) override
    {
        events.push_back("retry");
        retries.push_back(retry);
    }
    void transferDidFinish(Transfer&) override
    {
        events.push_back("finish");
        isDone = true;
    }
    void transferDidFailWithError(Transfer&, const std::string& description) override
    {
        events.push_back("fail");
        error = description;
        isDone = true;
    }
};

using Events = std::vector<std::string>;

// Fetches `url` into `destination` to the end; gives the transfer.
std::shared_ptr<Transfer> fetch(
    Recorder& recorder, const std::string& url, const std::string& destination, const TransferOptions& options = {})
{
    // Waits for the end, finish or fail, so it does not suit a recorder whose callback cancels.
    // The transfer is returned because some tests ask it for its written path or resume data
    // afterwards.
    auto transfer = Transfer::start(url, destination, recorder, options);
    runUntil([&] { return recorder.isDone; });
    return transfer;
}

}

// ---- Fetching

TEST(Transfer, WritesTheBodyAndReportsEachStepFromTheMainLoop)
{
    HTTPTestServer server;
    // The five bytes over a round size leave a short last piece, which a transfer working in fixed
    // blocks has to write and report as well.
    std::string body = patternBody(3 * 1024 * 1024 + 5);
    server.route("/file.bin", serve({ .body = body }));
    ScratchDirectory scratch;
    Recorder recorder;

    auto transfer = Transfer::start(server.url("/file.bin"), scratch / "file.bin", recorder);
    EXPECT_TRUE(recorder.events.empty()) << "nothing is reported inside the call that makes the transfer";
    runUntil([&] { return recorder.isDone; });

    EXPECT_EQ(recorder.events, (Events { "begin", "request", "response 200", "create", "data", "finish" }));
    EXPECT_EQ(recorder.createdPath, scratch / "file.bin");
    EXPECT_EQ(transfer->writtenPath(), scratch / "file.bin");
    EXPECT_EQ(recorder.received, body.size());
    EXPECT_TRUE(readFile(scratch / "file.bin") == body);
    EXPECT_TRUE(transfer->isDone());
    // Together with the next check this bounds the chunks from both sides: none above 256 KiB, and
    // fewer than 192 notices for the 3145733 bytes, so more than 16 KiB each on average.
    for (auto chunk : recorder.chunks)
        EXPECT_LE(chunk, 256u * 1024);
    // A fast source is read in large chunks, not a socket read at a time.
    EXPECT_LT(recorder.chunks.size(), body.size() / (16 * 1024));
}

TEST(Transfer, SizelessBodiesAndEmptyBodiesArriveWhole)
{
    // Neither body gives the transfer a positive length to count down from. The description
    // doubles as the URL path and the file name, so each case has its own route and file.
    struct Case {
        const char* description;
        Entity entity;
    } cases[] = {
        { "chunked", { .body = patternBody(700 * 1024, 2), .isChunked = true } },
        { "empty", { .body = "" } },
    };
    HTTPTestServer server;
    ScratchDirectory scratch;
    for (auto& item : cases) {
        SCOPED_TRACE(item.description);
        server.route(std::string("/") + item.description, serve(item.entity));
        Recorder recorder;
        fetch(recorder, server.url(std::string("/") + item.description), scratch / item.description);
        EXPECT_EQ(recorder.events.back(), "finish") << recorder.error;
        EXPECT_EQ(recorder.received, item.entity.body.size());
        EXPECT_TRUE(readFile(scratch / item.description) == item.entity.body);
    }
}

TEST(Transfer, AnExistingFileIsKeptAndTheBodyGoesUnderANewName)
{
    HTTPTestServer server;
    std::string body = patternBody(10000);
    server.route("/archive.tar.gz", serve({ .body = body }));
    ScratchDirectory scratch;
    // Takes the wanted name and the first three alternatives in different ways: by files, a
    // directory and a link to nothing. The first free number is therefore 4. The link matters
    // because opening a file through it would create "nowhere".
    writeFile(scratch / "archive.tar.gz", "first");
    writeFile(scratch / "archive-1.tar.gz", "second");
    std::filesystem::create_directory(scratch / "archive-2.tar.gz");
    std::filesystem::create_symlink(scratch / "nowhere", scratch / "archive-3.tar.gz");

    Recorder recorder;
    fetch(recorder, server.url("/archive.tar.gz"), scratch / "archive.tar.gz");

    EXPECT_EQ(recorder.createdPath, scratch / "archive-4.tar.gz");
    EXPECT_TRUE(readFile(scratch / "archive-4.tar.gz") == body);
    EXPECT_EQ(readFile(scratch / "archive.tar.gz"), "first");
    EXPECT_EQ(readFile(scratch / "archive-1.tar.gz"), "second");
    EXPECT_FALSE(exists(scratch / "nowhere")) << "a link in the way is never written through";
}

TEST(Transfer, AlternativeNamesKeepTheExtension)
{
    // The number goes before the extension. A .tar before the last extension belongs to it, in
    // either letter case, while other inner dots, as in "my.app.bundle", do not. A leading dot and
    // a dot in a directory name start no extension, so ".profile" and "/d.x/file" get the number
    // at their end.
    struct Case {
        const char* path;
        unsigned number;
        const char* expected;
    } cases[] = {
        { "/d/name.zip", 1, "/d/name-1.zip" },
        { "/d/name.zip", 12, "/d/name-12.zip" },
        { "/d/archive.tar.gz", 1, "/d/archive-1.tar.gz" },
        { "/d/archive.TAR.xz", 2, "/d/archive-2.TAR.xz" },
        { "/d/my.app.bundle.dmg", 1, "/d/my.app.bundle-1.dmg" },
        { "/d/README", 1, "/d/README-1" },
        { "/d/.profile", 1, "/d/.profile-1" },
        { "/d.x/file", 1, "/d.x/file-1" },
        { "relative.bin", 3, "relative-3.bin" },
    };
    for (auto& item : cases)
        EXPECT_EQ(alternativeDestination(item.path, item.number), item.expected) << item.path;
}

TEST(Transfer, RedirectionsAreFollowedAndEachRequestReported)
{
    HTTPTestServer server;
    std::string body = patternBody(5000, 3);
    // The first location is a bare path and the second a full URL, so both forms are resolved.
    // Only the last answer is reported as a response; the two before it appear as redirections.
    server.route("/old", redirectTo("/older", "301 Moved Permanently"));
    server.route("/older", redirectTo(server.url("/new")));
    server.route("/new", serve({ .body = body }));
    ScratchDirectory scratch;
    Recorder recorder;
    fetch(recorder, server.url("/old"), scratch / "file");

    EXPECT_EQ(recorder.events,
        (Events { "begin", "request", "redirect", "redirect", "response 200", "create", "data", "finish" }));
    EXPECT_TRUE(readFile(scratch / "file") == body);
}

TEST(Transfer, NoCredentialIsEverSent)
{
    HTTPTestServer server;
    server.route("/private", [](const HTTPRequest&, Reply& reply) {
        reply.send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 6\r\n"
                   "Connection: close\r\n\r\ndenied");
    });
    ScratchDirectory scratch;
    std::string url = server.url("/private");
    url.insert(url.find("//") + 2, "user:secret@");
    Recorder recorder;
    fetch(recorder, url, scratch / "file");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << "a challenge is not answered";
    EXPECT_EQ(requests[0].header("authorization"), "");
    EXPECT_EQ(recorder.events, (Events { "begin", "request", "response 401", "fail" }));
    EXPECT_EQ(recorder.error, "The server answered 401 (Unauthorized)");
}

TEST(Transfer, AnErrorStatusFailsBeforeAnyFileIsMade)
{
    HTTPTestServer server;
    ScratchDirectory scratch;
    Recorder recorder;
    // No route is set for this path, and the server answers it with 404. The file is made only
    // after a good status, so neither a "create" notice nor a written path may appear.
    auto transfer = fetch(recorder, server.url("/absent"), scratch / "file");

    EXPECT_EQ(recorder.events, (Events { "begin", "request", "response 404", "fail" }));
    EXPECT_EQ(recorder.error, "The server answered 404 (Not Found)");
    EXPECT_EQ(transfer->writtenPath(), "");
    EXPECT_FALSE(exists(scratch / "file"));
}

TEST(Transfer, FailuresCarryReadableTextsAndLeaveThePartialFile)
{
    HTTPTestServer server;
    // This entity has no tag and no date, so the drop cannot be bridged by a continuation and ends
    // the transfer.
    server.route("/dropped", serve({ .body = patternBody(1024 * 1024), .dropAfter = 100 * 1024 }));
    server.route("/fine", serve({ .body = "x" }));
    ScratchDirectory scratch;

    struct Case {
        const char* description;
        std::string url;
        std::string destination;
        std::string expectedError; // empty: any non-empty text
        // True where the transfer had created its file before it failed. The others fail before
        // that point, so nothing may be at the destination.
        bool isFileLeft;
    } cases[] = {
        { "connection dropped mid-body", server.url("/dropped"), scratch / "dropped", "", true },
        { "nothing listens", "http://127.0.0.1:1/file", scratch / "refused", "", false },
        { "no such directory", server.url("/fine"), scratch / "missing/file", "No such file or directory", false },
        { "unsupported scheme", "ftp://127.0.0.1/file", scratch / "ftp", "unsupported URL", false },
    };
    // The texts from the connection cases are only required to be non-empty. The two with a fixed
    // text pin down the wording of a missing directory and of a scheme that is not supported.
    for (auto& item : cases) {
        SCOPED_TRACE(item.description);
        Recorder recorder;
        fetch(recorder, item.url, item.destination);
        EXPECT_EQ(recorder.events.back(), "fail");
        EXPECT_FALSE(recorder.error.empty());
        if (!item.expectedError.empty()) {
            EXPECT_EQ(recorder.error, item.expectedError);
        }
        EXPECT_EQ(exists(item.destination), item.isFileLeft) << "a transfer never deletes";
    }
}

TEST(Transfer, AServerThatGoesQuietTimesOut)
{
    HTTPTestServer server;
    // The three routes fall silent at different stages: after the headers, in the middle of the
    // body, and before any answer at all. Each has to end in the same error text.
    server.route("/headers-only", serve({ .body = patternBody(100000), .stallAfter = 0 }));
    server.route("/half", serve({ .body = patternBody(100000), .stallAfter = 50000 }));
    server.route("/nothing", [](const HTTPRequest&, Reply& reply) { reply.stall(); });
    ScratchDirectory scratch;
    TransferOptions options;
    options.idleTimeout = std::chrono::milliseconds(300);
    for (const char* path : { "/nothing", "/headers-only", "/half" }) {
        SCOPED_TRACE(path);
        Recorder recorder;
        fetch(recorder, server.url(path), scratch / "file", options);
        EXPECT_EQ(recorder.events.back(), "fail");
        EXPECT_EQ(recorder.error, "The request timed out.");
        // Clears the name for the next round, as the body would otherwise go under an alternative
        // one. Removing a file that was not made is no error, which the first path relies on.
        std::filesystem::remove(scratch / "file");
    }
}

TEST(Transfer, WaitingForTheReaderIsNotTheServerGoingQuiet)
{
    HTTPTestServer server;
    std::string body = patternBody(2 * 1024 * 1024, 4);
    server.route("/file", serve({ .body = body }));
    ScratchDirectory scratch;
    TransferOptions options;
    // The hold below lasts 800 milliseconds, four times this timeout, so a clock that kept running
    // while the reader waits would end the transfer.
    options.idleTimeout = std::chrono::milliseconds(200);
    Recorder recorder;
    bool isHeld = false;
    recorder.afterData = [&](Transfer& transfer) {
        // Holds on the first chunk only. Without the condition, the chunks after continueReading
        // would stop the transfer again with nobody to wake it.
        if (recorder.chunks.size() == 1) {
            transfer.holdReading();
            isHeld = true;
        }
    };
    auto transfer = Transfer::start(server.url("/file"), scratch / "file", recorder, options);
    runUntil([&] { return isHeld; });
    runFor(std::chrono::milliseconds(800));
    EXPECT_EQ(recorder.chunks.size(), 1u) << "nothing is read while held";
    transfer->continueReading();
    runUntil([&] { return recorder.isDone; });

    EXPECT_EQ(recorder.events.back(), "finish") << recorder.error;
    EXPECT_TRUE(readFile(scratch / "file") == body);
}

TEST(Transfer, CancelStopsSilentlyAndKeepsTheFile)
{
    HTTPTestServer server;
    // The stall keeps the body from ending, so the transfer cannot finish by itself and the end of
    // the reply can only come from the cancel.
    server.route("/file", serve({ .body = patternBody(1024 * 1024), .stallAfter = 300 * 1024 }));
    ScratchDirectory scratch;
    Recorder recorder;
    uint64_t receivedAtCancel = 0;
    recorder.afterData = [&](Transfer& transfer) {
        transfer.cancel();
        // Taken right after the cancel, in the same notice. The file must have exactly this size
        // at the end, which shows that no later bytes were written without being reported.
        receivedAtCancel = recorder.received;
    };
    auto transfer = Transfer::start(server.url("/file"), scratch / "file", recorder);
    // The server notices the connection go; by then everything the transfer had to say is said.
    runUntil([&] { return server.finishedReplies() == 1; });
    drainMainLoop();

    EXPECT_EQ(recorder.events, (Events { "begin", "request", "response 200", "create", "data" }));
    EXPECT_EQ(recorder.chunks.size(), 1u);
    EXPECT_TRUE(transfer->isDone());
    EXPECT_EQ(std::filesystem::file_size(scratch / "file"), receivedAtCancel);
}

TEST(Transfer, CancelBeforeTheFirstNoticeSendsNothing)
{
    HTTPTestServer server;
    server.route("/file", serve({ .body = "x" }));
    ScratchDirectory scratch;
    Recorder recorder;
    auto transfer = Transfer::start(server.url("/file"), scratch / "file", recorder);
    // The main loop has not turned since start, so the transfer has made no notice and no request
    // yet. Draining the loop afterwards gives anything still queued its chance to appear.
    transfer->cancel();
    drainMainLoop();
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(transfer->resumeData()) << "nothing was written that could be continued";
}

TEST(Transfer, GzipBodiesAreDecodedWhenTheClientSaysSo)
{
    HTTPTestServer server;
    // The long run of one letter compresses very well, so the encoded and the decoded size lie far
    // apart and one cannot pass for the other.
    std::string text = patternBody(1000) + std::string(500000, 'a');
    server.route("/text",
        serve({ .body = gzipped(text),
            .contentType = "text/plain; charset=utf-8",
            .entityTag = "\"v1\"",
            .contentEncoding = "gzip" }));
    ScratchDirectory scratch;
    for (bool shouldDecode : { true, false }) {
        SCOPED_TRACE(shouldDecode ? "decoded" : "kept encoded");
        Recorder recorder;
        recorder.shouldDecode = shouldDecode;
        std::string destination = scratch / (shouldDecode ? "decoded" : "encoded");
        fetch(recorder, server.url("/text"), destination);
        // The client is asked after the response and before the file is made, and with the bare
        // type: "text/plain; charset=utf-8" arrives as "text/plain".
        EXPECT_EQ(recorder.events,
            (Events { "begin", "request", "response 200", "decode text/plain", "create", "data", "finish" }));
        EXPECT_TRUE(readFile(destination) == (shouldDecode ? text : gzipped(text)));
        // The count follows what is written to the file, so a decoded body reports decoded bytes
        // and not those that came over the network.
        EXPECT_EQ(recorder.received, shouldDecode ? text.size() : gzipped(text).size());
    }
    // A fresh request offers gzip. A continuing one asks for identity instead, which the tests of
    // continued transfers check.
    EXPECT_EQ(server.requests()[0].header("accept-encoding"), "gzip");
}

TEST(Transfer, CertificateErrorsAreFailures)
{
    ScratchDirectory scratch;
    // The result is empty where no certificate can be made, which skips the test; one that is
    // there but null fails it.
    auto certificate = FoyerTests::selfSignedCertificate(scratch);
    if (!certificate)
        GTEST_SKIP() << "openssl cannot make a certificate here";
    ASSERT_TRUE(*certificate);
    HTTPTestServer server(certificate->get());
    server.route("/file", serve({ .body = "secret" }));

    Recorder recorder;
    fetch(recorder, server.url("/file"), scratch / "file");
    // The certificate is judged before any HTTP answer can arrive, so the list has no response and
    // no "create" between the request and the failure.
    EXPECT_EQ(recorder.events, (Events { "begin", "request", "fail" }));
    EXPECT_FALSE(recorder.error.empty());
    EXPECT_FALSE(exists(scratch / "file"));
}

// ---- Continuing

namespace {

// Fetches until the first chunk, cancels, and gives what the transfer left to continue.
std::optional<TransferResumeData> fetchFirstChunkAndCancel(
    HTTPTestServer& server, const std::string& url, const std::string& destination, uint64_t* received = nullptr)
{
    // Leaves a partial file and its resume data behind. The wait is for the first chunk, as a
    // cancelled transfer sends no finish; isDone is watched too, so an early failure ends the wait
    // and shows its text. The routes used with this helper stall partway or are otherwise too long
    // for one chunk, so a rest remains.
    Recorder recorder;
    recorder.afterData = [](Transfer& transfer) { transfer.cancel(); };
    auto transfer = Transfer::start(url, destination, recorder);
    runUntil([&] { return !recorder.chunks.empty() || recorder.isDone; });
    EXPECT_TRUE(recorder.error.empty()) << recorder.error;
    if (received)
        *received = recorder.received;
    auto data = transfer->resumeData();
    // Lets go of the answer that stalls on purpose, once the resume data has been taken.
    server.release();
    return data;
}

}

TEST(Transfer, AContinuedTransferAsksForTheRestOfTheSameEntity)
{
    // If-Range needs a strong validator under HTTP, so a weak tag is passed over and the date is
    // sent in its place. The shared body and the stall are filled in by the loop.
    struct Case {
        const char* description;
        Entity entity;
        std::string expectedIfRange;
    } cases[] = {
        { "entity tag", { .entityTag = "\"abc\"" }, "\"abc\"" },
        { "weak entity tag and date", { .entityTag = "W/\"weak\"", .lastModified = "Wed, 21 Oct 2015 07:28:00 GMT" },
            "Wed, 21 Oct 2015 07:28:00 GMT" },
    };
    for (auto& item : cases) {
        SCOPED_TRACE(item.description);
        HTTPTestServer server;
        std::string body = patternBody(1024 * 1024, 5);
        item.entity.body = body;
        item.entity.stallAfter = 300 * 1024;
        server.route("/file", serve(item.entity));
        ScratchDirectory scratch;
        uint64_t received = 0;
        auto data = fetchFirstChunkAndCancel(server, server.url("/file"), scratch / "file", &received);
        ASSERT_TRUE(data);
        // The offset to go on from equals the bytes already reported. The two checks after it make
        // sure that the file really is partial, neither empty nor complete.
        EXPECT_EQ(data->offset, received);
        EXPECT_GT(received, 0u);
        EXPECT_LT(received, body.size());

        Recorder recorder;
        auto transfer = Transfer::resume(*data, scratch / "file", recorder);
        runUntil([&] { return recorder.isDone; });

        // The list has no "create" and no "restart": the rest is added to the file that is already
        // there, and only the new bytes are counted.
        EXPECT_EQ(recorder.events, (Events { "begin", "request", "response 206", "data", "finish" }));
        EXPECT_EQ(recorder.received, body.size() - received);
        EXPECT_TRUE(readFile(scratch / "file") == body);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        // An open range from the first byte that is missing; for 262144 bytes received it reads
        // "bytes=262144-".
        EXPECT_EQ(requests[1].header("range"), "bytes=" + std::to_string(received) + "-");
        EXPECT_EQ(requests[1].header("if-range"), item.expectedIfRange);
        // A byte range counts in the encoded form of a body, so an encoding chosen for this
        // request would make the offset point somewhere else.
        EXPECT_EQ(requests[1].header("accept-encoding"), "identity");
    }
}

TEST(Transfer, AContinuationTheServerRefusesStartsTheFileAfresh)
{
    // Three ways in which the old bytes become useless: another tag with ranges honoured, another
    // tag with ranges ignored, and a file that is gone. All three end in a 200 answer and a file
    // written from the start.
    struct Case {
        const char* description;
        bool ignoresRanges;
        bool entityChanges;
        bool removesFile;
    } cases[] = {
        { "entity changed", false, true, false },
        { "entity changed, server ignores ranges", true, true, false },
        { "partial file removed", false, false, true },
    };
    for (auto& item : cases) {
        SCOPED_TRACE(item.description);
        HTTPTestServer server;
        std::string body = patternBody(1024 * 1024, 6);
        server.route("/file",
            serve({ .body = body,
                .entityTag = "\"one\"",
                .honoursRanges = !item.ignoresRanges,
                .stallAfter = 300 * 1024 }));
        ScratchDirectory scratch;
        auto data = fetchFirstChunkAndCancel(server, server.url("/file"), scratch / "file");
        ASSERT_TRUE(data);
        std::string newBody = item.entityChanges ? patternBody(900 * 1024, 7) : body;
        // Replaces the stalling route, so the second request gets a complete answer. In the first
        // two cases the new tag no longer matches the If-Range value of the old one.
        server.route("/file",
            serve({ .body = newBody,
                .entityTag = item.entityChanges ? "\"two\"" : "\"one\"",
                .honoursRanges = !item.ignoresRanges }));
        if (item.removesFile)
            std::filesystem::remove(scratch / "file");

        Recorder recorder;
        auto transfer = Transfer::resume(*data, scratch / "file", recorder);
        runUntil([&] { return recorder.isDone; });

        // "restart" takes the place of "create" here: the transfer keeps its path and tells the
        // client to forget the bytes counted so far.
        EXPECT_EQ(recorder.events, (Events { "begin", "request", "response 200", "restart", "data", "finish" }));
        EXPECT_EQ(recorder.received, newBody.size());
        EXPECT_TRUE(readFile(scratch / "file") == newBody);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        // With the file removed there is nothing to continue, so the request goes out without a
        // range. In the other two cases the range is sent and the server's answer decides.
        EXPECT_EQ(requests[1].header("range").empty(), item.removesFile) << "a missing file is not continued";
    }
}

TEST(Transfer, ARangeBeyondTheEntityAsksForTheWholeBody)
{
    HTTPTestServer server;
    std::string body = patternBody(1024 * 1024, 8);
    server.route("/file", serve({ .body = body, .entityTag = "\"one\"", .stallAfter = 300 * 1024 }));
    ScratchDirectory scratch;
    auto data = fetchFirstChunkAndCancel(server, server.url("/file"), scratch / "file");
    ASSERT_TRUE(data);
    // The tag stays the same, so If-Range matches and the range itself is judged. The first chunk
    // was larger than these 1000 bytes, which puts the offset past the end.
    std::string shorter = body.substr(0, 1000);
    server.route("/file", serve({ .body = shorter, .entityTag = "\"one\"" }));

    Recorder recorder;
    auto transfer = Transfer::resume(*data, scratch / "file", recorder);
    runUntil([&] { return recorder.isDone; });

    // The 416 is not the end: a second request follows within the same transfer, is answered with
    // 200, and the file is started over. Neither "fail" nor a second "begin" is reported.
    EXPECT_EQ(recorder.events,
        (Events { "begin", "request", "response 416", "request", "response 200", "restart", "data", "finish" }));
    EXPECT_TRUE(readFile(scratch / "file") == shorter);
}

TEST(Transfer, AContinuationAnsweredWithTheWholeSameEntitySkipsWhatTheFileHolds)
{
    HTTPTestServer server;
    std::string body = patternBody(1024 * 1024, 6);
    server.route(
        "/file", serve({ .body = body, .entityTag = "\"one\"", .honoursRanges = false, .stallAfter = 300 * 1024 }));
    ScratchDirectory scratch;
    uint64_t received = 0;
    auto data = fetchFirstChunkAndCancel(server, server.url("/file"), scratch / "file", &received);
    ASSERT_TRUE(data);
    // The tag is unchanged but the server ignores the range, so the answer is 200 with all the
    // bytes. What the file already holds can be read and dropped, because the tag shows it to be
    // the same entity.
    server.route("/file", serve({ .body = body, .entityTag = "\"one\"", .honoursRanges = false }));

    Recorder recorder;
    auto transfer = Transfer::resume(*data, scratch / "file", recorder);
    runUntil([&] { return recorder.isDone; });

    // The absence of "restart" is the point: a 200 alone does not throw the partial file away.
    EXPECT_EQ(recorder.events, (Events { "begin", "request", "response 200", "data", "finish" }));
    EXPECT_EQ(recorder.received, body.size() - received) << "each byte is reported once";
    EXPECT_TRUE(readFile(scratch / "file") == body);
}

// ---- Bodies that break off

TEST(Transfer, ABodyThatBreaksOffIsContinuedIntoTheSameFile)
{
    // The odd 17 bytes keep the end of the body off any block size, so a continuation that was off
    // by a few bytes at the end would show.
    constexpr size_t size = 1024 * 1024 + 17;
    struct Case {
        const char* description;
        Entity entity;
        std::vector<std::string> expectedStatuses; // of the continuing requests
    } cases[] = {
        { "twice, ranges honoured", { .entityTag = "\"v\"", .breaks = { 300 * 1024, 700 * 1024 } },
            { "response 206", "response 206" } },
        { "validated by date", { .lastModified = "Wed, 21 Oct 2015 07:28:00 GMT", .breaks = { 500 * 1024 } },
            { "response 206" } },
        { "ranges ignored", { .entityTag = "\"v\"", .honoursRanges = false, .breaks = { 400 * 1024 } },
            { "response 200" } },
        // More breaks than attempts, each after the file grew: none is the one too many.
        { "five times, each after progress",
            { .entityTag = "\"v\"", .breaks = { 100 * 1024, 200 * 1024, 300 * 1024, 400 * 1024, 500 * 1024 } },
            { "response 206", "response 206", "response 206", "response 206", "response 206" } },
    };
    for (auto& item : cases) {
        SCOPED_TRACE(item.description);
        HTTPTestServer server;
        std::string body = patternBody(size, 11);
        item.entity.body = body;
        server.route("/file", serve(item.entity));
        ScratchDirectory scratch;
        TransferOptions options;
        // Keeps the wait before a retry short, so that the case with five breaks stays quick.
        options.firstRetryDelay = std::chrono::milliseconds(10);
        Recorder recorder;
        auto transfer = fetch(recorder, server.url("/file"), scratch / "file", options);

        // Builds the full list from the statuses. One break answered with 206 gives "begin",
        // "request", "response 200", "create", "data", "retry", "request", "response 206", "data",
        // "finish".
        Events expected { "begin", "request", "response 200", "create", "data" };
        for (auto& status : item.expectedStatuses)
            expected.insert(expected.end(), { "retry", "request", status, "data" });
        expected.push_back("finish");
        EXPECT_EQ(recorder.events, expected) << recorder.error;
        EXPECT_EQ(recorder.received, size) << "each byte is reported once";
        EXPECT_TRUE(readFile(scratch / "file") == body);
        ASSERT_EQ(recorder.retries.size(), item.entity.breaks.size());
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), item.entity.breaks.size() + 1);
        for (size_t index = 0; index < recorder.retries.size(); ++index) {
            auto& retry = recorder.retries[index];
            // The retry begins exactly where the connection broke, so the bytes that arrived
            // before the break have all been kept.
            EXPECT_EQ(retry.offset, item.entity.breaks[index]);
            // The number counts attempts without progress. Each break here comes after the file
            // has grown, so it is back at 1 even for the fifth.
            EXPECT_EQ(retry.attempt, 1u);
            EXPECT_EQ(retry.reason, "Connection terminated unexpectedly");
            // Request 0 is the first fetch, so retry number index belongs to request index + 1.
            // The range is also asked for where the server ignores it.
            EXPECT_EQ(requests[index + 1].header("range"), "bytes=" + std::to_string(retry.offset) + "-");
            EXPECT_EQ(requests[index + 1].header("if-range"),
                item.entity.entityTag.empty() ? item.entity.lastModified : item.entity.entityTag);
            EXPECT_EQ(requests[index + 1].header("accept-encoding"), "identity");
        }
    }
}

TEST(Transfer, ABreakThatCannotBeContinuedFailsAndKeepsThePartialFile)
{
    constexpr size_t breakAt = 300 * 1024;
    std::string body = patternBody(1024 * 1024, 12);
    std::string changed = patternBody(1024 * 1024, 13);
    // The first answer breaks off; the later ones are `rest`.
    auto firstThen = [](Route first, Route rest) -> Route {
        // exchange gives back the old value: false for the first request, which goes to "first",
        // and true from then on, which goes to "rest". The flag is shared because copies of the
        // route must agree on it, and atomic because requests are served on server threads.
        return [first, rest, answered = std::make_shared<std::atomic<bool>>(false)](const HTTPRequest& request,
                   Reply& reply) { (answered->exchange(true) ? rest : first)(request, reply); };
    };
    // Each case its own: a route's breaks are used up once.
    auto breaking = [&] { return serve({ .body = body, .entityTag = "\"v\"", .breaks = { breakAt } }); };
    Route notFound = [](const HTTPRequest&, Reply& reply) {
        reply.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    };
    // Without a validator there is no retry at all. In the other cases a retry is made and its
    // answer decides. A changed entity, or a body shorter than the file, fails with the text of
    // the original break, while an error status gives its own text.
    struct Case {
        const char* description;
        Route route;
        Events expectedTail;
        std::string expectedError;
    } cases[] = {
        { "no validator", serve({ .body = body, .breaks = { breakAt } }), { "data", "fail" },
            "Connection terminated unexpectedly" },
        { "entity changed", firstThen(breaking(), serve({ .body = changed, .entityTag = "\"w\"" })),
            { "data", "retry", "request", "response 200", "fail" }, "Connection terminated unexpectedly" },
        { "a whole body shorter than the file",
            firstThen(breaking(), serve({ .body = "short", .entityTag = "\"v\"", .honoursRanges = false })),
            { "data", "retry", "request", "response 200", "fail" }, "Connection terminated unexpectedly" },
        { "error status", firstThen(breaking(), notFound), { "data", "retry", "request", "response 404", "fail" },
            "The server answered 404 (Not Found)" },
        // Each continuation breaks before its first byte: given up after the limit.
        { "no progress",
            serve({ .body = body, .entityTag = "\"v\"", .breaks = { breakAt, breakAt, breakAt, breakAt } }),
            { "data", "retry", "request", "response 206", "retry", "request", "response 206", "retry", "request",
                "response 206", "fail" },
            "Connection terminated unexpectedly" },
    };
    for (auto& item : cases) {
        SCOPED_TRACE(item.description);
        HTTPTestServer server;
        server.route("/file", item.route);
        ScratchDirectory scratch;
        TransferOptions options;
        options.firstRetryDelay = std::chrono::milliseconds(10);
        Recorder recorder;
        fetch(recorder, server.url("/file"), scratch / "file", options);

        Events expected { "begin", "request", "response 200", "create" };
        expected.insert(expected.end(), item.expectedTail.begin(), item.expectedTail.end());
        EXPECT_EQ(recorder.events, expected);
        EXPECT_EQ(recorder.error, item.expectedError);
        // Holds for each case: the bytes before the break are reported once, and whatever a later
        // answer brought is neither counted nor written, as the next check of the file shows.
        EXPECT_EQ(recorder.received, breakAt);
        EXPECT_TRUE(readFile(scratch / "file") == body.substr(0, breakAt)) << "a transfer never deletes";
        // Starts at 1, so only the case without progress compares anything, with its three
        // retries. Each wait is double the one before: after 10 milliseconds would come 20 and
        // then 40.
        for (size_t index = 1; index < recorder.retries.size(); ++index)
            EXPECT_EQ(recorder.retries[index].delay, 2 * recorder.retries[index - 1].delay);
    }
}

TEST(Transfer, AFileThatLeftItsPathFails)
{
    struct Case {
        const char* description;
        std::function<void(const ScratchDirectory&)> change;
        bool isOtherFileThere;
    } cases[] = {
        { "folder removed", [](const ScratchDirectory& scratch) { std::filesystem::remove_all(scratch / "folder"); },
            false },
        { "folder moved to the trash",
            [](const ScratchDirectory& scratch) { std::filesystem::rename(scratch / "folder", scratch / "Trash"); },
            false },
        { "file replaced",
            [](const ScratchDirectory& scratch) {
                std::filesystem::remove(scratch / "folder/file");
                writeFile(scratch / "folder/file", "someone else's");
            },
            true },
    };
    for (auto& item : cases) {
        SCOPED_TRACE(item.description);
        HTTPTestServer server;
        // The stall gives the test a still moment with the file open and unfinished, in which the
        // folder can be changed.
        server.route("/file", serve({ .body = patternBody(1024 * 1024), .stallAfter = 300 * 1024 }));
        ScratchDirectory scratch;
        std::filesystem::create_directory(scratch / "folder");
        Recorder recorder;
        bool isChanged = false;
        recorder.afterData = [&](Transfer&) {
            // Waits until all the bytes before the stall are in, then makes the change once and
            // lets the server send the rest. The transfer thus receives its whole body and must
            // still notice that the path no longer leads to its file.
            if (!isChanged && recorder.received == 300 * 1024) {
                item.change(scratch);
                isChanged = true;
                server.release();
            }
        };
        auto transfer = fetch(recorder, server.url("/file"), scratch / "folder/file");

        EXPECT_EQ(recorder.events.back(), "fail");
        EXPECT_EQ(recorder.error, "The destination was moved or removed before the download finished");
        EXPECT_EQ(transfer->writtenPath(), "") << "what is at the path now is not the transfer's";
        // Where another file took the place, it must be there still, with its own contents. In the
        // folder cases nothing may have been created again at the old path.
        EXPECT_EQ(exists(scratch / "folder/file"), item.isOtherFileThere);
        if (item.isOtherFileThere) {
            EXPECT_EQ(readFile(scratch / "folder/file"), "someone else's");
        }
    }
}

TEST(Transfer, OnlyAValidatedIdentityBodyCanBeContinued)
{
    struct Case {
        const char* description;
        Entity entity;
        bool canContinue;
    } cases[] = {
        { "no validator", {}, false },
        { "weak entity tag only", { .entityTag = "W/\"x\"" }, false },
        { "ranges refused", { .entityTag = "\"x\"", .acceptRanges = "none" }, false },
        { "content-encoded", { .entityTag = "\"x\"", .contentEncoding = "gzip" }, false },
        { "strong entity tag", { .entityTag = "\"x\"" }, true },
        { "date only", { .lastModified = "Wed, 21 Oct 2015 07:28:00 GMT", .acceptRanges = "" }, true },
    };
    for (auto& item : cases) {
        SCOPED_TRACE(item.description);
        HTTPTestServer server;
        std::string body = patternBody(1024 * 1024, 9);
        // The patterned body hardly shrinks under gzip, so the encoded form is still longer than
        // the 300K stall and the transfer is cut short as in the other cases.
        item.entity.body = item.entity.contentEncoding.empty() ? body : gzipped(body);
        item.entity.stallAfter = 300 * 1024;
        server.route("/file", serve(item.entity));
        ScratchDirectory scratch;
        auto data = fetchFirstChunkAndCancel(server, server.url("/file"), scratch / "file");
        EXPECT_EQ(data.has_value(), item.canContinue);
    }
}

TEST(Transfer, AFinishedOrFailedTransferLeavesNothingToContinue)
{
    HTTPTestServer server;
    server.route("/file", serve({ .body = "whole", .entityTag = "\"x\"" }));
    server.route("/dropped", serve({ .body = patternBody(1024 * 1024), .entityTag = "\"x\"", .dropAfter = 100000 }));
    ScratchDirectory scratch;
    for (const char* path : { "/file", "/dropped" }) {
        SCOPED_TRACE(path);
        Recorder recorder;
        auto transfer = fetch(recorder, server.url(path), scratch / path);
        // fetch has returned, so the transfer is already over. Cancelling it this late must not
        // turn it into one that can be continued.
        transfer->cancel();
        EXPECT_FALSE(transfer->resumeData());
    }
}

// ---- file URLs

TEST(Transfer, FileURLsAreCopiedAndContinued)
{
    ScratchDirectory scratch;
    // More than the 256 KiB that a chunk holds at most, so cancelling at the first chunk leaves a
    // rest to copy.
    std::string body = patternBody(2 * 1024 * 1024 + 3, 10);
    writeFile(scratch / "source.bin", body);
    // The string belongs to the caller and is released with g_free, so it is copied first.
    char* url = g_filename_to_uri((scratch / "source.bin").c_str(), nullptr, nullptr);
    std::string sourceURL = url;
    g_free(url);

    Recorder first;
    first.afterData = [](Transfer& transfer) { transfer.cancel(); };
    auto transfer = Transfer::start(sourceURL, scratch / "copy.bin", first);
    runUntil([&] { return !first.chunks.empty(); });
    auto data = transfer->resumeData();
    ASSERT_TRUE(data);
    EXPECT_EQ(first.events, (Events { "begin", "request", "response", "create", "data" }));
    EXPECT_EQ(data->offset, first.received);

    Recorder second;
    auto continued = Transfer::resume(*data, scratch / "copy.bin", second);
    runUntil([&] { return second.isDone; });
    // A continued copy goes straight on with data, as over HTTP. The two counts must add up to the
    // body: no byte is reported twice or left out.
    EXPECT_EQ(second.events, (Events { "begin", "request", "response", "data", "finish" }));
    EXPECT_EQ(first.received + second.received, body.size());
    EXPECT_TRUE(readFile(scratch / "copy.bin") == body);

    Recorder missing;
    fetch(missing, sourceURL + ".absent", scratch / "absent.bin");
    EXPECT_EQ(missing.events, (Events { "begin", "request", "fail" }));
    EXPECT_NE(missing.error.find("No such file or directory"), std::string::npos) << missing.error;
}

// ---- Memory

namespace {

size_t residentBytes()
{
    // The second number of statm is the resident set in pages, hence the multiplication by the
    // page size. If the file cannot be read the result is 0.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}

TEST(Transfer, ALargeBodyIsNeverHeldInMemory)
{
    // A constexpr value, so the route below can use it without a capture. It is a multiple of the
    // 1 MiB block, so 200 sends make up exactly the length promised in the header.
    constexpr size_t size = 200u * 1024 * 1024;
    HTTPTestServer server;
    server.route("/large", [](const HTTPRequest&, Reply& reply) {
        // Made once and sent again and again, so the server, which runs in this same process, adds
        // little to the memory measured.
        static const std::string block = patternBody(1024 * 1024, 11);
        if (!reply.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n"))
            return;
        for (size_t sent = 0; sent < size && reply.send(block); sent += block.size()) { }
    });
    ScratchDirectory scratch;
    Recorder recorder;
    size_t baseline = 0, peak = 0;
    recorder.afterData = [&](Transfer&) {
        size_t resident = residentBytes();
        // The first data notice sets the baseline, which keeps the cost of the server and the
        // connection out of the sum. The peak is at least the baseline, so the subtraction below
        // cannot wrap around.
        if (!baseline)
            baseline = resident;
        peak = std::max(peak, resident);
    };
    fetch(recorder, server.url("/large"), scratch / "large");

    EXPECT_EQ(recorder.events.back(), "finish") << recorder.error;
    EXPECT_EQ(recorder.received, size);
    EXPECT_EQ(std::filesystem::file_size(scratch / "large"), size);
    // 32 MiB leaves room for buffers and for noise from the allocator, and is still far below the
    // 200 MiB body.
    EXPECT_LT(peak - baseline, 32u * 1024 * 1024) << "resident memory grew with the body";
}

// ---- The probe

TEST(Probe, ReadsSizeAndMediaTypeOfAnyStatus)
{
    HTTPTestServer server;
    server.route("/file", serve({ .body = patternBody(12345), .contentType = "Application/Zip; name=\"a\"" }));
    server.route("/chunked", serve({ .body = "abc", .contentType = "text/html", .isChunked = true }));
    server.route("/untyped", serve({ .body = "abc", .contentType = "" }));
    server.route("/moved", redirectTo("/file"));

    // -1 stands for a length the server did not give, as with a chunked answer. The media type
    // loses its parameters but keeps its letter case, a redirection gives the values of its
    // target, and a 404 is a response like any other.
    struct Case {
        const char* path;
        int64_t length;
        const char* MIMEType;
        int status;
    } cases[] = {
        { "/file", 12345, "Application/Zip", 200 },
        { "/chunked", -1, "text/html", 200 },
        { "/untyped", 3, "", 200 },
        { "/moved", 12345, "Application/Zip", 200 },
        { "/absent", 0, "", 404 },
    };
    for (auto& item : cases) {
        SCOPED_TRACE(item.path);
        auto result = sendProbe(server.url(item.path));
        ASSERT_TRUE(result.response) << result.errorDescription;
        EXPECT_EQ(result.response->expectedContentLength, item.length);
        EXPECT_EQ(result.response->MIMEType, item.MIMEType);
        EXPECT_EQ(result.response->statusCode, item.status);
    }
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The list includes both requests of the redirected probe, so the method and the header must
    // survive the redirection.
    for (auto& request : requests) {
        EXPECT_EQ(request.method, "HEAD");
        EXPECT_EQ(request.header("cache-control"), "no-cache");
    }
}

TEST(Probe, NoResponseGivesAReadableReason)
{
    HTTPTestServer server;
    server.route("/silent", [](const HTTPRequest&, Reply& reply) { reply.stall(); });
    struct Case {
        const char* description;
        std::string url;
        std::string expectedError; // empty: any non-empty text
    } cases[] = {
        { "nothing listens", "http://127.0.0.1:1/file", "" },
        { "no answer in time", server.url("/silent"), "The request timed out." },
        { "not a URL", "not a url", "unsupported URL" },
        { "no host", "http:///file", "unsupported URL" },
        { "missing file", "file:///nonexistent/foyer/file", "" },
    };
    for (auto& item : cases) {
        SCOPED_TRACE(item.description);
        // The timeout matters for the silent route. The bad URLs are refused, with the text a
        // transfer gives for a scheme it does not support.
        auto result = sendProbe(item.url, std::chrono::milliseconds(300));
        EXPECT_FALSE(result.response);
        EXPECT_FALSE(result.errorDescription.empty());
        if (!item.expectedError.empty()) {
            EXPECT_EQ(result.errorDescription, item.expectedError);
        }
    }
}

TEST(Probe, RunsNothingElseOfTheMainLoopWhileItWaits)
{
    HTTPTestServer server;
    server.route("/file", serve({ .body = "abc" }));
    bool hasRun = false;
    // This source is ready from the start, so any turn of the default main loop during the probe
    // would run it. Draining the loop afterwards runs it, which shows that it was still waiting.
    g_idle_add([](gpointer data) -> gboolean { return *static_cast<bool*>(data) = true, G_SOURCE_REMOVE; }, &hasRun);
    auto result = sendProbe(server.url("/file"));
    EXPECT_TRUE(result.response);
    EXPECT_FALSE(hasRun);
    drainMainLoop();
    EXPECT_TRUE(hasRun);
}

TEST(Probe, FileURLsGiveTheirSize)
{
    ScratchDirectory scratch;
    writeFile(scratch / "page.html", "<html></html>");
    char* url = g_filename_to_uri((scratch / "page.html").c_str(), nullptr, nullptr);
    auto result = sendProbe(url);
    g_free(url);
    ASSERT_TRUE(result.response) << result.errorDescription;
    // The page is 13 bytes long, 6 for the opening tag and 7 for the closing one. The type comes
    // with no server to name it, and there is no status code.
    EXPECT_EQ(result.response->expectedContentLength, 13);
    EXPECT_EQ(result.response->MIMEType, "text/html");
    EXPECT_FALSE(result.response->statusCode);
}

// ---- The download object without a page

TEST(DownloadObject, ADirectoryDestinationTakesTheSourcesLastComponent)
{
    ScratchDirectory scratch;
    std::filesystem::create_directory(scratch / "dir");
    std::filesystem::create_directory_symlink(scratch / "dir", scratch / "link");
    std::string dir = scratch / "dir";
    // The name is the raw text after the last slash: a query is not set apart, so
    // "get?file=a/b.zip&x=1#top" gives "b.zip&x=1#top", and "%20" stays encoded. A source ending
    // in a slash adds nothing. Only an existing directory, or a link to one, gets the name
    // appended; any other destination stands as given.
    struct Case {
        std::string source;
        std::string destination;
        std::string expected;
    } cases[] = {
        { "http://h/path/setup.zip", dir, dir + "/setup.zip" },
        { "http://h/path/setup.zip", dir + "/", dir + "/setup.zip" },
        { "http://h/get?file=a/b.zip&x=1#top", dir, dir + "/b.zip&x=1#top" },
        { "http://h/get.php?name=setup%20one.zip", dir, dir + "/get.php?name=setup%20one.zip" },
        { "http://h/path/", dir, dir },
        { "http://h/setup.zip", scratch / "link", scratch / "link/setup.zip" },
        { "http://h/setup.zip", scratch / "file.zip", scratch / "file.zip" },
        { "http://h/setup.zip", scratch / "nowhere/file.zip", scratch / "nowhere/file.zip" },
    };
    for (auto& item : cases) {
        // Made directly and not through initWithSource, so no probe fills in a size and the length
        // stays 0.
        DownloadObject download(item.source, item.destination);
        EXPECT_EQ(download.destination(), item.expected) << item.source << " to " << item.destination;
        EXPECT_EQ(download.source(), item.source);
        EXPECT_EQ(download.length(), 0);
        EXPECT_EQ(download.receivedLength(), 0u);
    }
}

TEST(DownloadObject, AFailedProbeGivesNoObjectAndOneLogLine)
{
    std::vector<std::string> lines;
    // The observer writes to a local vector, so it must be taken away again before the test ends.
    // Removing it right after the call also keeps later log lines out of the comparison.
    setLogObserverForTesting([&](std::string_view line) { lines.emplace_back(line); });
    auto download = DownloadObject::initWithSource("not a url", "/tmp/x");
    setLogObserverForTesting(nullptr);
    EXPECT_FALSE(download);
    EXPECT_EQ(lines,
        (std::vector<std::string> { "sendSynchronousRequest:returningResponse:error has failed: unsupported URL" }));
}

TEST(DownloadObject, AProbeOfAnyStatusGivesAnObjectWithItsSizeAndType)
{
    HTTPTestServer server;
    server.route("/file", serve({ .body = "12345", .contentType = "application/zip; q=1" }));
    server.route("/missing", [](const HTTPRequest&, Reply& reply) {
        reply.send(
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\nConnection: close\r\n\r\n");
    });
    // The destination's folder need not exist: making the object probes the source, and only start
    // would write.
    auto found = DownloadObject::initWithSource(server.url("/file"), "/nonexistent/file");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->length(), 5);
    EXPECT_EQ(found->MIMEType(), "application/zip");
    // A 404 still gives an object, with the length and type of the error answer. Whether a status
    // is good enough is decided when the download starts.
    auto missing = DownloadObject::initWithSource(server.url("/missing"), "/nonexistent/file");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->length(), 9);
    EXPECT_EQ(missing->MIMEType(), "text/html");
}

TEST(DownloadObject, AFailureNeverRemovesAFileTheTransferDidNotWrite)
{
    HTTPTestServer server;
    server.route("/file", serve({ .body = "12345" }));
    ScratchDirectory scratch;
    writeFile(scratch / "setup.zip", "the user's own");
    auto download = DownloadObject::initWithSource(server.url("/file"), scratch / "setup.zip");
    ASSERT_TRUE(download);
    // Swapped after the probe, so the object exists thanks to a good answer and the download
    // itself then meets the 500.
    server.route("/file", [](const HTTPRequest&, Reply& reply) {
        reply.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    std::vector<std::string> lines;
    setLogObserverForTesting([&](std::string_view line) { lines.emplace_back(line); });
    download->start();
    // The failure is reported in the same turn as the response.
    runUntil([&] { return std::find(lines.begin(), lines.end(), "download:didReceiveResponse:500") != lines.end(); });
    setLogObserverForTesting(nullptr);

    // The whole log of the attempt. It is compared as one list, so an additional line, for
    // instance about a file being made, would fail it.
    EXPECT_EQ(lines,
        (std::vector<std::string> { "download:willSendRequest:redirectResponse:", "download:didReceiveResponse:nil",
            "download:didReceiveResponse:500" }));
    EXPECT_EQ(readFile(scratch / "setup.zip"), "the user's own");
}

TEST(DownloadObject, CancellingAllOnQuitRemovesEveryUnfinishedFileAndNoOther)
{
    HTTPTestServer server;
    constexpr size_t stallAt = 300 * 1024;
    server.route(
        "/stalls", serve({ .body = patternBody(1024 * 1024, 14), .entityTag = "\"v\"", .stallAfter = stallAt }));
    server.route("/small", serve({ .body = "whole" }));
    ScratchDirectory scratch;
    writeFile(scratch / "user.bin", "the user's own");
    // One download for each state that quitting can meet: running, paused and not yet started. The
    // last one points at a file that belongs to the user.
    auto running = DownloadObject::initWithSource(server.url("/stalls"), scratch / "running.bin");
    auto paused = DownloadObject::initWithSource(server.url("/stalls"), scratch / "paused.bin");
    auto unstarted = DownloadObject::initWithSource(server.url("/small"), scratch / "user.bin");
    ASSERT_TRUE(running && paused && unstarted);
    running->start();
    paused->start();
    // Both transfers have now written everything up to the stall, so each has a partial file and
    // neither can finish before it is cancelled.
    runUntil([&] { return running->bytesReceived() == stallAt && paused->bytesReceived() == stallAt; });
    paused->pause();
    ASSERT_TRUE(exists(scratch / "paused.bin"));

    DownloadObject::cancelAll();
    // Lets the stalled answers go on after the cancel, and the drain then serves whatever that
    // causes, so a late write or notice would show in the listing.
    server.release();
    drainMainLoop();
    std::vector<std::string> left;
    for (auto& entry : std::filesystem::directory_iterator(scratch.path()))
        left.push_back(entry.path().filename());
    // A single name is expected, so the order in which the directory is read does not matter.
    EXPECT_EQ(left, (std::vector<std::string> { "user.bin" })) << "no partial file, nothing to continue one";
    EXPECT_EQ(readFile(scratch / "user.bin"), "the user's own") << "a download that never ran touches nothing";
}

TEST(DownloadObject, CancelAndResumeWithoutResumeDataRemoveWhatIsAtTheDestination)
{
    HTTPTestServer server;
    server.route("/file", serve({ .body = "new contents" }));
    ScratchDirectory scratch;
    std::filesystem::create_directory(scratch / "dir");

    writeFile(scratch / "dir/file", "old");
    auto cancelled = DownloadObject::initWithSource(server.url("/file"), scratch / "dir");
    ASSERT_TRUE(cancelled);
    // The destination was given as a directory and resolved to "dir/file" by the source's last
    // component. That resolved path is what cancel removes, even though the download has not
    // started.
    cancelled->cancel();
    EXPECT_FALSE(exists(scratch / "dir/file"));

    writeFile(scratch / "dir/file", "old");
    auto resumed = DownloadObject::initWithSource(server.url("/file"), scratch / "dir");
    ASSERT_TRUE(resumed);
    std::vector<std::string> lines;
    setLogObserverForTesting([&](std::string_view line) { lines.emplace_back(line); });
    // With nothing started there is no resume data, so resume removes the old file and fetches
    // from the beginning.
    resumed->pause();
    resumed->resume();
    // The object offers no recorder to wait on, so the contents of the file tell when the new body
    // has arrived.
    runUntil([&] { return readFile(scratch / "dir/file") == "new contents"; });
    setLogObserverForTesting(nullptr);
    EXPECT_EQ(resumed->destination(), scratch / "dir/file") << "the old file was replaced, not stepped around";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "download can not be resumed"), 0)
        << "pause before start does nothing";
}

TEST(DownloadObject, EventScriptsCarryStringsAsData)
{
    // Holds what could end or break a JavaScript string: the quote, the backslash, both line ends,
    // U+2028 in its UTF-8 bytes, and "</script>".
    std::string tricky = "it's \\ a \"line\"\nbreak\r\xE2\x80\xA8</script>";
    DownloadObject download("http://h/" + tricky, "/d/" + tricky);
    EXPECT_EQ(downloadEventScript("downloadStarted", download),
        "var ev = document.createEvent('CustomEvent'); ev.initCustomEvent('downloadStarted', false, false, {'source': "
        "'http://h/it\\'s \\\\ a \"line\"\\nbreak\\r\\u2028\\x3C/script>', 'destination': '/d/it\\'s \\\\ a "
        "\"line\"\\nbreak\\r\\u2028\\x3C/script>', 'length': 0, 'receivedLength': 0, 'MIMEType': ''}); "
        "document.dispatchEvent(ev);");
    // The position 0 means that the script begins with this text: a data notice uses the event
    // name 'downloadStarted' too, and differs by the 'received' field at the end.
    EXPECT_EQ(
        downloadDataEventScript(download, 262144)
            .find(
                "var ev = document.createEvent('CustomEvent'); ev.initCustomEvent('downloadStarted', false, false, {"),
        0u);
    EXPECT_NE(downloadDataEventScript(download, 262144)
                  .find("'MIMEType': '', 'received': 262144}); document.dispatchEvent(ev);"),
        std::string::npos);
    EXPECT_NE(downloadFailureEventScript(download, "Connection 'lost'\n")
                  .find("initCustomEvent('downloadFailed', false, false, {"),
        std::string::npos);
    // The failure text is escaped like the other strings and comes last in the details, after the
    // media type.
    EXPECT_NE(downloadFailureEventScript(download, "Connection 'lost'\n")
                  .find("'MIMEType': '', 'error': 'Connection \\'lost\\'\\n'}); document.dispatchEvent(ev);"),
        std::string::npos);
}
