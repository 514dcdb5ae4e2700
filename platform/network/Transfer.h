#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Foyer {

// The probe: what a synchronous "HEAD" learns of a resource before it is fetched.
struct ProbeResponse {
    // -1 when the response states no size.
    int64_t expectedContentLength { -1 };
    // The media type without parameters ("text/html"); empty when the response states none.
    std::string MIMEType;
    // None for file URLs.
    std::optional<int> statusCode;
};

struct ProbeResult {
    std::optional<ProbeResponse> response;
    // Readable text of why there is no response.
    std::string errorDescription;
};

// A synchronous "HEAD" of an http, https or file URL, past every cache, redirections followed, no
// credential sent, given up after `timeout`. A response of any status counts. Nothing else of
// the calling thread's main loop runs meanwhile, so no notification reaches a page mid-call.
ProbeResult sendProbe(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(10));

class Transfer;

// A body that broke off and is about to be continued from where the file ends.
struct TransferRetry {
    // 1 for the first continuation since the file last grew.
    unsigned attempt { 0 };
    unsigned attempts { 0 };
    std::chrono::milliseconds delay { 0 };
    uint64_t offset { 0 };
    std::string reason;
};

// What a transfer reports, always from the main loop, never from inside the call that made it.
// After `cancel` it reports nothing more.
class TransferClient {
public:
    virtual ~TransferClient() = default;
    virtual void transferDidBegin(Transfer&) { }
    // The first request, each redirection, and each new request after a refused range or a body
    // that broke off.
    virtual void transferWillSendRequest(Transfer&, bool isRedirection) = 0;
    // The status code is none for file URLs.
    virtual void transferDidReceiveResponse(Transfer&, std::optional<int> statusCode) = 0;
    // Asked when the body comes content-encoded; no keeps the encoded bytes.
    virtual bool transferShouldDecodeSourceDataOfMIMEType(Transfer&, const std::string& MIMEType) = 0;
    // The file really written: the destination, or a new name beside it when that existed.
    virtual void transferDidCreateDestination(Transfer&, const std::string& path) = 0;
    // A continued transfer whose file no longer holds what was written, or whose entity changed
    // on the server: the file starts again from its first byte, and so does any count of bytes
    // received.
    virtual void transferDidRestart(Transfer&) = 0;
    // `length` bytes more are in the file.
    virtual void transferDidReceiveData(Transfer&, uint64_t length) = 0;
    virtual void transferDidFinish(Transfer&) = 0;
    // The body broke off; the same transfer asks for the rest after `delay`, and nothing already
    // reported is reported again.
    virtual void transferWillRetry(Transfer&, const TransferRetry&) { }
    // The partial file stays where it is.
    virtual void transferDidFailWithError(Transfer&, const std::string& errorDescription) = 0;
};

// What a cancelled transfer leaves to continue the same file later. Only a transfer reads it.
struct TransferResumeData {
    std::string url;
    uint64_t offset { 0 };
    // The validator the continued request must match: a strong entity tag, else the date of
    // last modification (for file URLs, the source file's size and modification time).
    std::string entityTag;
    std::string lastModified;
};

struct TransferOptions {
    // A transfer that hears nothing for this long fails.
    std::chrono::milliseconds idleTimeout { std::chrono::seconds(30) };
    size_t chunkSize { 256 * 1024 };
    // A body that breaks off, where the server can continue the same entity, is continued this
    // many times in a row without the file growing, after delays that double from the first: a
    // drop near the end of a large file must not start it over.
    unsigned retryLimit { 3 };
    std::chrono::milliseconds firstRetryDelay { 500 };
};

// One fetch of a URL into a file, on the main loop: libsoup for http and https (redirections
// followed, gzip bodies decoded, no credential ever sent, certificate errors fail), GIO for
// file URLs. It begins at once; it never replaces an existing file and never deletes one. It
// finishes only while the file it wrote is still at its path: one whose folder was removed or
// moved meanwhile fails.
class Transfer {
public:
    static std::shared_ptr<Transfer> start(
        const std::string& url, const std::string& destination, TransferClient&, const TransferOptions& = {});
    // Continues into `path` from where the resume data left it. A server that sends the whole
    // body of the same entity has the bytes the file holds skipped; the file starts afresh when it
    // is no longer what was written or the entity changed.
    static std::shared_ptr<Transfer> resume(
        const TransferResumeData&, const std::string& path, TransferClient&, const TransferOptions& = {});

    virtual ~Transfer() = default;

    // Stops silently, leaving the file as it is.
    virtual void cancel() = 0;
    // After `cancel`: what continues this file, none when it cannot be continued.
    virtual std::optional<TransferResumeData> resumeData() const = 0;
    // Flow control: no more reads from the network until continueReading().
    virtual void holdReading() = 0;
    virtual void continueReading() = 0;
    // Finished, failed or cancelled.
    virtual bool isDone() const = 0;
    // The file this transfer writes; empty until it has made or opened it, and again once that
    // file is no longer at its path (whatever is there now is not the transfer's).
    virtual const std::string& writtenPath() const = 0;
};

// The name a transfer writes under when `path` exists: "name-1.ext", "name-2.ext", ...
std::string alternativeDestination(const std::string& path, unsigned number);

}
