/*
 * Probes a URL for its size and type, and downloads HTTP and file URLs into a local file. A probe
 * blocks its caller while it runs a main context of its own. A transfer is a chain of callbacks: a
 * request, a response that decides how the body meets the destination, then one read after another
 * until the body ends or breaks off. A broken body returns to the request step with the file still
 * open. Client notices may cancel the transfer, so the code checks isDone() before it goes on
 * after one.
 */
#include "platform/network/Transfer.h"

#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/GLibPointers.h"
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Foyer {

namespace {

    using ErrorPtr = GErrorPtr;
    using URIPtr = GUriPtr;
    using ContextPtr = GMainContextPtr;
    using CharPtr = GCharPtr;

    // A source on a context that goes away with its holder.
    class ContextSource {
    public:
        void attach(GSource* source, GMainContext* context, GSourceFunc function, gpointer data)
        {
            // The source held before goes first, so arming a running timer again starts its time
            // anew.
            reset();
            g_source_set_callback(source, function, data, nullptr);
            g_source_attach(source, context);
            m_source.reset(source);
        }
        void reset() { m_source.reset(); }
        bool isActive() const { return static_cast<bool>(m_source); }

    private:
        GSourcePtr m_source;
    };

    constexpr std::string_view timedOutDescription = "The request timed out.";
    constexpr std::string_view unsupportedURLDescription = "unsupported URL";
    constexpr std::string_view truncatedDescription = "Connection terminated unexpectedly";
    constexpr std::string_view vanishedDescription
        = "The destination was moved or removed before the download finished";

    bool hasScheme(std::string_view url, std::string_view scheme)
    {
        return url.size() > scheme.size() && g_ascii_strncasecmp(url.data(), scheme.data(), scheme.size()) == 0
            && url[scheme.size()] == ':';
    }

    bool isHTTP(std::string_view url) { return hasScheme(url, "http") || hasScheme(url, "https"); }

    // The URL as a request names it: with a host, and without user name, password or fragment,
    // so no credential in the URL ever reaches a server.
    URIPtr requestURI(const std::string& url)
    {
        URIPtr uri(g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
        if (!uri || !g_uri_get_host(uri.get()) || !*g_uri_get_host(uri.get()))
            return nullptr;
        return URIPtr(soup_uri_copy(
            uri.get(), SOUP_URI_USER, nullptr, SOUP_URI_PASSWORD, nullptr, SOUP_URI_FRAGMENT, nullptr, SOUP_URI_NONE));
    }

    // A session that answers no authentication challenge and leaves bodies as they come.
    GObjectPtr<SoupSession> newSession()
    {
        // A timeout of zero turns off the session's own limit; the timers of the probe and the
        // transfer bound the waiting instead.
        GObjectPtr<SoupSession> session(soup_session_new_with_options("timeout", 0u, nullptr));
        soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_AUTH_MANAGER);
        // Without the decoder the body arrives as sent, so receiveHTTPResponse() can decide about
        // Content-Encoding itself and offsets count the server's bytes.
        soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
        return session;
    }

    // Reload, ignoring local and remote caches.
    void bypassCaches(SoupMessage* message)
    {
        auto* headers = soup_message_get_request_headers(message);
        soup_message_headers_replace(headers, "Cache-Control", "no-cache");
        soup_message_headers_replace(headers, "Pragma", "no-cache");
    }

    std::string mediaTypeOf(SoupMessageHeaders* headers)
    {
        // Parameters are left out: "text/html; charset=utf-8" gives "text/html". A missing header
        // gives an empty string.
        const char* type = soup_message_headers_get_content_type(headers, nullptr);
        return type ? type : "";
    }

    // ---------------------------------------------------------------------------------------
    // The probe

    // The probe's own context: the calling thread's main loop does not run while it waits.
    class PrivateContext {
    public:
        PrivateContext()
            : m_context(g_main_context_new())
        {
            // Asynchronous calls report to the context that is the thread's default when they
            // start, so it must be pushed before the session is made and popped only after the
            // session is gone.
            g_main_context_push_thread_default(m_context.get());
        }
        ~PrivateContext()
        {
            // What the session left behind finishes before the context goes.
            while (g_main_context_iteration(m_context.get(), FALSE)) { }
            g_main_context_pop_thread_default(m_context.get());
        }
        PrivateContext(const PrivateContext&) = delete;
        PrivateContext& operator=(const PrivateContext&) = delete;
        GMainContext* get() const { return m_context.get(); }

    private:
        ContextPtr m_context;
    };

    ProbeResult failedProbe(std::string description) { return { std::nullopt, std::move(description) }; }

    // Sends a HEAD request asynchronously and turns the private context until it has returned, so
    // that a timer on the same context can cut the waiting short.
    ProbeResult probeHTTP(const std::string& url, std::chrono::milliseconds timeout)
    {
        auto uri = requestURI(url);
        if (!uri)
            return failedProbe(std::string(unsupportedURLDescription));
        // Declared before the session and the message so that it is destroyed after them.
        PrivateContext context;
        auto session = newSession();
        GObjectPtr<SoupMessage> message(soup_message_new_from_uri(SOUP_METHOD_HEAD, uri.get()));
        bypassCaches(message.get());
        GObjectPtr<GCancellable> cancellable(g_cancellable_new());

        // The callbacks write into this object on the stack, so the function may not return before
        // the request has, even once it is cancelled.
        struct State {
            GObjectPtr<GInputStream> stream;
            ErrorPtr error;
            bool isDone { false };
            bool isTimedOut { false };
            GCancellable* cancellable { nullptr };
        } state;
        state.cancellable = cancellable.get();

        ContextSource timer;
        timer.attach(
            g_timeout_source_new(static_cast<guint>(timeout.count())), context.get(),
            [](gpointer data) -> gboolean {
                auto& state = *static_cast<State*>(data);
                state.isTimedOut = true;
                g_cancellable_cancel(state.cancellable);
                // The source stays until timer.reset(); firing again would only set the same flag
                // and cancel once more.
                return G_SOURCE_CONTINUE;
            },
            &state);
        soup_session_send_async(
            session.get(), message.get(), G_PRIORITY_DEFAULT, cancellable.get(),
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto& state = *static_cast<State*>(data);
                GError* error = nullptr;
                state.stream.reset(soup_session_send_finish(SOUP_SESSION(source), result, &error));
                state.error.reset(error);
                state.isDone = true;
            },
            &state);
        // A time-out does not end this loop itself: the cancelled request comes back through its
        // callback, which sets isDone.
        while (!state.isDone)
            g_main_context_iteration(context.get(), TRUE);
        timer.reset();

        // Tested before the error, because a cancelled request also carries one that speaks of
        // cancellation. A response that arrived just as the timer fired still counts.
        if (state.isTimedOut && !state.stream)
            return failedProbe(std::string(timedOutDescription));
        if (state.error || !state.stream)
            return failedProbe(state.error ? state.error->message : "The request failed.");
        g_input_stream_close(state.stream.get(), nullptr, nullptr);

        auto* headers = soup_message_get_response_headers(message.get());
        ProbeResponse response;
        // A chunked body, or one that ends with the connection, states no length, so the field is
        // left alone.
        if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
            response.expectedContentLength = soup_message_headers_get_content_length(headers);
        response.MIMEType = mediaTypeOf(headers);
        // An answer such as 404 is still a successful probe; the caller finds it in the status
        // code.
        response.statusCode = static_cast<int>(soup_message_get_status(message.get()));
        return { std::move(response), {} };
    }

    ProbeResult probeFile(const std::string& url)
    {
        GObjectPtr<GFile> file(g_file_new_for_uri(url.c_str()));
        GError* error = nullptr;
        // This query is synchronous and reads only the file's metadata. No status code is set, as
        // a file has none.
        GObjectPtr<GFileInfo> info(
            g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_SIZE "," G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                G_FILE_QUERY_INFO_NONE, nullptr, &error));
        if (!info) {
            ErrorPtr owned(error);
            return failedProbe(owned ? owned->message : "The file could not be read.");
        }
        ProbeResponse response;
        response.expectedContentLength = g_file_info_get_size(info.get());
        if (const char* contentType = g_file_info_get_content_type(info.get())) {
            CharPtr type(g_content_type_get_mime_type(contentType));
            response.MIMEType = type ? type.get() : "";
        }
        return { std::move(response), {} };
    }

}

ProbeResult sendProbe(const std::string& url, std::chrono::milliseconds timeout)
{
    if (isHTTP(url))
        return probeHTTP(url, timeout);
    // The time limit applies to HTTP alone; a file is asked directly.
    if (hasScheme(url, "file"))
        return probeFile(url);
    return failedProbe(std::string(unsupportedURLDescription));
}

// -------------------------------------------------------------------------------------------
// The transfer

std::string alternativeDestination(const std::string& path, unsigned number)
{
    // Only the part after the last slash is examined, so a dot in a folder's name is never taken
    // for an extension.
    auto slash = path.rfind('/');
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::string_view name(path.data() + nameStart, path.size() - nameStart);
    // "archive.tar.gz" becomes "archive-1.tar.gz"; a leading dot starts no extension.
    size_t dot = name.rfind('.');
    // With number 1, ".profile" becomes ".profile-1" and "README" becomes "README-1". The bound of
    // 5 below asks for at least one character before ".tar": in "a.tar.gz" the last dot is at 5
    // and moves back to 1, giving "a-1.tar.gz".
    if (dot == 0 || dot == std::string_view::npos)
        dot = name.size();
    else if (dot >= 5 && g_ascii_strncasecmp(name.data() + dot - 4, ".tar", 4) == 0)
        dot -= 4;
    return path.substr(0, nameStart) + std::string(name.substr(0, dot)) + "-" + std::to_string(number)
        + std::string(name.substr(dot));
}

namespace {

    class TransferJob;

    // What an asynchronous operation holds: the job stays alive until the operation returns.
    struct PendingOperation {
        std::shared_ptr<TransferJob> job;
    };

    // Packs a reference to the job into the plain pointer a C callback takes. Each call needs
    // exactly one releaseJob() in the completion callback, which GIO runs for a cancelled
    // operation too.
    gpointer holdJob(std::shared_ptr<TransferJob> job)
    {
        return std::make_unique<PendingOperation>(PendingOperation { std::move(job) }).release();
    }

    std::shared_ptr<TransferJob> releaseJob(gpointer data)
    {
        // Frees the holder and hands its reference to the callback, whose local variable keeps the
        // job alive to the callback's end, even if the client lets go of it meanwhile.
        std::unique_ptr<PendingOperation> operation(static_cast<PendingOperation*>(data));
        return std::move(operation->job);
    }

    // A weak tag, W/"abc", promises equivalent content but not the same bytes, so parts of two
    // such bodies cannot be joined.
    bool isStrongEntityTag(const char* tag) { return tag && *tag && !g_str_has_prefix(tag, "W/"); }

    // The response is of the entity the continuation was written from.
    bool isSameEntity(SoupMessageHeaders* headers, const TransferResumeData& continuation)
    {
        // The entity tag decides alone when the continuation has one; the date is compared only
        // without it. With neither, no response counts as the same entity.
        const char* entityTag = soup_message_headers_get_one(headers, "ETag");
        const char* lastModified = soup_message_headers_get_one(headers, "Last-Modified");
        if (!continuation.entityTag.empty())
            return entityTag && continuation.entityTag == entityTag;
        return !continuation.lastModified.empty() && lastModified && continuation.lastModified == lastModified;
    }

    std::string fileValidator(GFileInfo* info)
    {
        // Stands in for an entity tag where the source is a file: 2048 bytes modified at second
        // 100 and 5 microseconds give "2048:100.5". A change of size or time makes it differ.
        GDateTimePtr modification(g_file_info_get_modification_date_time(info));
        std::string validator = std::to_string(g_file_info_get_size(info)) + ":";
        if (modification)
            validator += std::to_string(g_date_time_to_unix(modification.get())) + "."
                + std::to_string(g_date_time_get_microsecond(modification.get()));
        return validator;
    }

    class TransferJob final : public Transfer, public std::enable_shared_from_this<TransferJob> {
    public:
        // Takes the default context of the constructing thread, on which the sources will run. The
        // buffer gets at least one byte because a read into an empty one returns 0, which would
        // look like the end of the body.
        TransferJob(std::string url, std::string destination, TransferClient& client, const TransferOptions& options,
            std::optional<TransferResumeData> continuation)
            : m_url(std::move(url))
            , m_destination(std::move(destination))
            , m_client(client)
            , m_options(options)
            , m_context(g_main_context_ref_thread_default())
            , m_cancellable(g_cancellable_new())
            , m_buffer(options.chunkSize ? options.chunkSize : 1)
            , m_continuation(std::move(continuation))
        {
        }

        ~TransferJob() override
        {
            // The signal handler holds a bare pointer to this object, and libsoup may keep the
            // message longer.
            if (m_message)
                g_signal_handlers_disconnect_by_data(m_message.get(), this);
            stop();
        }

        // The first notice comes from the main loop, after the caller has stored the transfer.
        void begin()
        {
            // Separate from the constructor because the callback needs shared_from_this(), which
            // works only once a shared pointer owns the job. The source itself holds no reference:
            // a job dropped before it runs takes the source along.
            m_beginSource.attach(
                g_idle_source_new(), m_context.get(),
                [](gpointer data) -> gboolean {
                    // Keeps the job alive should the client drop its pointer during the first
                    // notice.
                    auto job = static_cast<TransferJob*>(data)->shared_from_this();
                    job->m_beginSource.reset();
                    job->didBegin();
                    return G_SOURCE_REMOVE;
                },
                this);
        }

        void cancel() override
        {
            if (isDone())
                return;
            // The phase changes before stop() so that callbacks of the operations it cancels find
            // the job done and return without a notice. The client is not told of a cancellation.
            m_phase = Phase::Cancelled;
            stop();
        }

        std::optional<TransferResumeData> resumeData() const override
        {
            // Only a cancelled transfer can be continued later, and only when its last response,
            // or the data it was resumed with, gave something to recognise the entity by.
            if (m_phase != Phase::Cancelled || !m_continuation)
                return std::nullopt;
            auto data = *m_continuation;
            // Before its file was opened, a continued transfer leaves what it was given.
            if (!m_writtenPath.empty())
                data.offset = m_fileOffset;
            return data;
        }

        void holdReading() override
        {
            // A read already under way is left to finish and its chunk is still delivered;
            // readNext() then starts no other. The timer keeps running for that read.
            m_isHeld = true;
            // Waiting for the page is not the server going quiet.
            if (m_phase == Phase::Reading && !m_isReading)
                m_idleTimer.reset();
        }

        void continueReading() override
        {
            if (!m_isHeld)
                return;
            m_isHeld = false;
            // With a read still under way nothing is started here: its completion reaches
            // readNext(), which now finds the hold lifted.
            if (m_phase == Phase::Reading && !m_isReading)
                readNext();
        }

        bool isDone() const override
        {
            return m_phase == Phase::Finished || m_phase == Phase::Failed || m_phase == Phase::Cancelled;
        }

        const std::string& writtenPath() const override { return m_writtenPath; }

    private:
        // Requesting lasts from the sending until the body starts, also for a retry. The last
        // three are final, and isDone() stands for them.
        enum class Phase { Waiting, Requesting, Reading, WaitingToRetry, Finished, Failed, Cancelled };
        // How the body meets the file: a new file (under a new name when one exists), the end of
        // the file written before, or that file emptied.
        enum class WriteMode { CreateNew, Continue, Overwrite };

        // True not only after resume(): a response that can be continued fills the field as well,
        // so a retry is a continuation too.
        bool isContinuation() const { return m_continuation.has_value(); }

        void didBegin()
        {
            // The client may cancel here, before anything is sent.
            m_client.transferDidBegin(*this);
            if (isDone())
                return;
            // When the file no longer holds the bytes, the whole body is asked for without a
            // range. The job remains a continuation, so the file named is written over and not put
            // beside it under a new name.
            if (isHTTP(m_url))
                sendRequest(isContinuation() && fileHoldsContinuation());
            else if (hasScheme(m_url, "file"))
                openFileSource();
            else
                fail(std::string(unsupportedURLDescription));
        }

        // The file still holds the bytes a range would continue.
        bool fileHoldsContinuation() const
        {
            // A longer file will do, since openDestination() cuts it back to the offset; a shorter
            // one would leave a gap before the first new byte.
            struct stat status;
            return ::stat(m_destination.c_str(), &status) == 0 && S_ISREG(status.st_mode)
                && static_cast<uint64_t>(status.st_size) >= m_continuation->offset;
        }

        void stop()
        {
            // cancel(), finish() and fail() set a final phase first, because cancelling makes a
            // pending operation call back, and that callback must find the job done.
            m_beginSource.reset();
            m_idleTimer.reset();
            m_retryTimer.reset();
            g_cancellable_cancel(m_cancellable.get());
            // The session is this transfer's alone: its connection goes now, not when a body
            // nobody reads would have ended.
            if (m_session)
                soup_session_abort(m_session.get());
            m_stream.reset();
            m_file.reset();
        }

        // Cancelled by the time-out, or reports a failure.
        void failWithError(GError* error)
        {
            // A time-out reaches this point as a cancelled operation, whose own message would
            // mislead. The test below for m_isRetrying makes a retry that gets no answer count as
            // another break.
            std::string description = m_isTimedOut ? std::string(timedOutDescription)
                                                   : std::string(error ? error->message : "The transfer failed.");
            // Once the body has begun, the network failing is a body that broke off.
            if (m_phase == Phase::Reading || m_isRetrying)
                endEarly(description);
            else
                fail(description);
        }

        // A body that broke off is continued into the open file while the server can give the
        // rest of the same entity; the client hears of the failure only when that is given up.
        void endEarly(const std::string& description)
        {
            // Each attempt that moved the file on earns the next drop a fresh set of attempts.
            if (m_fileOffset > m_offsetAtLastBreak)
                m_retryCount = 0;
            // With a limit of 3 and a first break at offset 1000, the count goes to 1; two retries
            // that add nothing bring it to 2 and 3, and a third gives up. Had one of them reached
            // 5000, the count would have begun again at 1.
            m_offsetAtLastBreak = m_fileOffset;
            // A file source is not retried, nor is a body whose response gave nothing to continue
            // it by.
            if (!isHTTP(m_url) || !m_continuation || !m_file.isValid() || m_retryCount >= m_options.retryLimit) {
                fail(description);
                return;
            }
            ++m_retryCount;
            m_breakDescription = description;
            // Left running, the timer would cancel whatever cancellable is current when it fires,
            // which by then is the new one.
            m_idleTimer.reset();
            if (m_message)
                g_signal_handlers_disconnect_by_data(m_message.get(), this);
            m_stream.reset();
            // A time-out cancelled the old one; the next request needs its own.
            m_cancellable.reset(g_cancellable_new());
            m_isTimedOut = false;
            m_phase = Phase::WaitingToRetry;
            // Doubles with each attempt: a first delay of 1 s gives 1, 2, 4 and 8 s. The exponent
            // stops at 16 so that the shift stays within its type.
            auto delay = m_options.firstRetryDelay * (1u << std::min(m_retryCount - 1, 16u));
            m_client.transferWillRetry(
                *this, TransferRetry { m_retryCount, m_options.retryLimit, delay, m_fileOffset, description });
            // The client may have cancelled in the notice. stop() has run by then, and a timer
            // attached now would set the job going again.
            if (isDone())
                return;
            m_retryTimer.attach(
                g_timeout_source_new(static_cast<guint>(delay.count())), m_context.get(),
                [](gpointer data) -> gboolean {
                    auto job = static_cast<TransferJob*>(data)->shared_from_this();
                    job->m_retryTimer.reset();
                    // Brought up to the bytes written just before the request, so that the range
                    // begins exactly where the open file ends.
                    job->m_continuation->offset = job->m_fileOffset;
                    job->m_isRetrying = true;
                    job->sendRequest(true);
                    return G_SOURCE_REMOVE;
                },
                this);
        }

        void armIdleTimer()
        {
            // On expiry it only marks the time-out and cancels; the pending operation's callback
            // then reports it through failWithError(). Armed for a request and for each read, it
            // measures silence and not the length of the whole transfer.
            m_idleTimer.attach(
                g_timeout_source_new(static_cast<guint>(m_options.idleTimeout.count())), m_context.get(),
                [](gpointer data) -> gboolean {
                    auto& job = *static_cast<TransferJob*>(data);
                    job.m_isTimedOut = true;
                    g_cancellable_cancel(job.m_cancellable.get());
                    return G_SOURCE_CONTINUE;
                },
                this);
        }

        // HTTP ---------------------------------------------------------------------------------

        void sendRequest(bool isRanged)
        {
            // Builds and sends one GET, for the first attempt, for a retry and for the fall-back
            // to the whole body. A ranged call needs m_continuation to be set, which didBegin()
            // and endEarly() check beforehand.
            auto uri = requestURI(m_url);
            if (!uri) {
                fail(std::string(unsupportedURLDescription));
                return;
            }
            if (m_message)
                g_signal_handlers_disconnect_by_data(m_message.get(), this);
            // One session serves the retries too, and stop() ends its connection.
            if (!m_session)
                m_session = newSession();
            m_message.reset(soup_message_new_from_uri(SOUP_METHOD_GET, uri.get()));
            bypassCaches(m_message.get());
            auto* headers = soup_message_get_request_headers(m_message.get());
            m_isRanged = isRanged;
            if (isRanged) {
                // An end of -1 leaves the range open: offset 1000 asks for "bytes=1000-".
                soup_message_headers_set_range(headers, static_cast<goffset>(m_continuation->offset), -1);
                const std::string& validator
                    = m_continuation->entityTag.empty() ? m_continuation->lastModified : m_continuation->entityTag;
                // Makes the range conditional: when the entity has changed, a server answers with
                // the whole new body and not with a part that would not fit the file.
                soup_message_headers_replace(headers, "If-Range", validator.c_str());
            }
            // Byte offsets count the representation as it was written, also in a whole body whose
            // first bytes are skipped.
            soup_message_headers_replace(headers, "Accept-Encoding", m_continuation ? "identity" : "gzip");
            g_signal_connect(m_message.get(), "restarted", G_CALLBACK(+[](SoupMessage*, gpointer data) {
                auto job = static_cast<TransferJob*>(data)->shared_from_this();
                if (job->isDone())
                    return;
                // Each request of a chain of redirections has the whole time-out to be answered.
                job->armIdleTimer();
                job->m_client.transferWillSendRequest(*job, true);
            }),
                this);

            m_client.transferWillSendRequest(*this, false);
            if (isDone())
                return;
            m_phase = Phase::Requesting;
            // Armed after the notice, so the time the client takes is not counted against the
            // server.
            armIdleTimer();
            soup_session_send_async(m_session.get(), m_message.get(), G_PRIORITY_DEFAULT, m_cancellable.get(),
                didSendRequest, holdJob(shared_from_this()));
        }

        static void didSendRequest(GObject* source, GAsyncResult* result, gpointer data)
        {
            // Taking the reference and collecting the result come before the test for isDone(), so
            // that a cancelled request frees its holder, stream and error as well.
            auto job = releaseJob(data);
            GError* error = nullptr;
            GObjectPtr<GInputStream> stream(soup_session_send_finish(SOUP_SESSION(source), result, &error));
            ErrorPtr ownedError(error);
            if (job->isDone())
                return;
            // The answer has come; the next read arms the timer again, so the client's notices in
            // between do not count.
            job->m_idleTimer.reset();
            if (!stream) {
                job->failWithError(ownedError.get());
                return;
            }
            job->receiveHTTPResponse(std::move(stream));
        }

        // Settles how the body is used before the destination is touched: whether the range fits,
        // whether the status is an error, whether to decode, and whether a whole body can be
        // joined to what the file holds. Only then does startBody() open or write anything.
        void receiveHTTPResponse(GObjectPtr<GInputStream> stream)
        {
            auto status = static_cast<int>(soup_message_get_status(m_message.get()));
            auto* headers = soup_message_get_response_headers(m_message.get());
            m_client.transferDidReceiveResponse(*this, status);
            if (isDone())
                return;

            WriteMode mode = isContinuation() ? WriteMode::Overwrite : WriteMode::CreateNew;
            m_skipRemaining = 0;
            if (m_isRanged) {
                goffset start = 0, end = 0, total = 0;
                // For offset 1000 a header of "bytes 1000-4999/5000" continues the file; any other
                // start would put the bytes in the wrong place.
                bool continuesFile = status == SOUP_STATUS_PARTIAL_CONTENT
                    && soup_message_headers_get_content_range(headers, &start, &end, &total)
                    && static_cast<uint64_t>(start) == m_continuation->offset;
                if (continuesFile)
                    mode = WriteMode::Continue;
                else if (status == SOUP_STATUS_PARTIAL_CONTENT
                    || status == SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE) {
                    // A range that does not continue the file: ask for the whole body instead.
                    sendRequest(false);
                    // The second request is not ranged, so it cannot come through this branch and
                    // repeat itself.
                    return;
                }
            }
            // Refused before the file is opened, so an error page never lands in it and a file to
            // be continued keeps its bytes. During a retry this ends the transfer without another
            // attempt.
            if (status >= 400) {
                const char* phrase = soup_status_get_phrase(static_cast<guint>(status));
                fail("The server answered " + std::to_string(status)
                    + (phrase && *phrase ? std::string(" (") + phrase + ")" : ""));
                return;
            }

            const char* encoding = soup_message_headers_get_one(headers, "Content-Encoding");
            bool isEncoded = encoding && *encoding && g_ascii_strcasecmp(encoding, "identity") != 0;
            bool isDecoded = false;
            if (isEncoded) {
                auto format = g_ascii_strcasecmp(encoding, "deflate") == 0 ? G_ZLIB_COMPRESSOR_FORMAT_ZLIB
                                                                           : G_ZLIB_COMPRESSOR_FORMAT_GZIP;
                // The client is asked only about encodings that can be undone here. With another
                // encoding, or when it declines, the body is written as it came.
                bool canDecode = g_ascii_strcasecmp(encoding, "gzip") == 0
                    || g_ascii_strcasecmp(encoding, "x-gzip") == 0 || g_ascii_strcasecmp(encoding, "deflate") == 0;
                if (canDecode && m_client.transferShouldDecodeSourceDataOfMIMEType(*this, mediaTypeOf(headers))) {
                    GObjectPtr<GZlibDecompressor> decompressor(g_zlib_decompressor_new(format));
                    stream.reset(g_converter_input_stream_new(stream.get(), G_CONVERTER(decompressor.get())));
                    isDecoded = true;
                }
                if (isDone())
                    return;
            }
            // A retry skips the look at the file's size because its file is still open with those
            // bytes. A stated length below the offset rules the body out, since it could not reach
            // the point where the file ends.
            if (mode != WriteMode::Continue && isContinuation() && status == SOUP_STATUS_OK && !isEncoded
                && isSameEntity(headers, *m_continuation) && (m_isRetrying || fileHoldsContinuation())
                && !(soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH
                    && static_cast<uint64_t>(soup_message_headers_get_content_length(headers))
                        < m_continuation->offset)) {
                // The whole body of the entity the file holds the start of: what the file holds
                // is skipped, not written again, so the client hears of each byte once and the
                // file is never shorter than it was.
                mode = WriteMode::Continue;
                // With 1000 bytes in the file and a whole body of 5000, the first 1000 are read
                // and dropped, and the client hears of the other 4000.
                m_skipRemaining = m_continuation->offset;
            } else if (m_isRetrying && mode != WriteMode::Continue) {
                // The entity changed under the broken-off body: what the file holds is of another.
                fail(m_breakDescription);
                return;
            }
            // libsoup ends a body that the server broke off as if it were whole; the stated length
            // tells the difference. (A decoded body fails on its own: gzip carries its length.)
            m_expectedBodyLength.reset();
            // Counts this response alone, as the stated length does: a range from 1000 of an
            // entity of 5000 states 4000.
            m_bodyLength = 0;
            if (!isDecoded && soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
                m_expectedBodyLength = static_cast<uint64_t>(soup_message_headers_get_content_length(headers));

            // What a later request needs to continue this same file.
            const char* entityTag = soup_message_headers_get_one(headers, "ETag");
            const char* lastModified = soup_message_headers_get_one(headers, "Last-Modified");
            const char* acceptRanges = soup_message_headers_get_one(headers, "Accept-Ranges");
            // Joining bodies later takes unencoded bytes, a strong tag or a date to recognise the
            // entity by, and a server that does not refuse ranges. Failing that, the continuation
            // is dropped below, and the transfer can be neither retried nor resumed. A new one
            // starts at offset 0; the true offset is filled in when it is needed.
            bool canContinue = (status == SOUP_STATUS_OK || status == SOUP_STATUS_PARTIAL_CONTENT) && !isEncoded
                && (isStrongEntityTag(entityTag) || (lastModified && *lastModified))
                && !(acceptRanges && g_ascii_strcasecmp(acceptRanges, "none") == 0);
            if (mode == WriteMode::Continue) {
                // The validator matched: the continuation stays as it was.
            } else if (canContinue)
                m_continuation = TransferResumeData { m_url, 0, isStrongEntityTag(entityTag) ? entityTag : "",
                    lastModified ? lastModified : "" };
            else
                m_continuation.reset();

            startBody(std::move(stream), mode);
        }

        // file:// ------------------------------------------------------------------------------

        void openFileSource()
        {
            // Gives the client the same order of notices as an HTTP request does.
            m_client.transferWillSendRequest(*this, false);
            if (isDone())
                return;
            m_phase = Phase::Requesting;
            m_sourceFile.reset(g_file_new_for_uri(m_url.c_str()));
            g_file_read_async(
                m_sourceFile.get(), G_PRIORITY_DEFAULT, m_cancellable.get(), didOpenFile, holdJob(shared_from_this()));
        }

        static void didOpenFile(GObject* source, GAsyncResult* result, gpointer data)
        {
            // As in didSendRequest(), reference and result are taken before the test for a
            // finished job.
            auto job = releaseJob(data);
            GError* error = nullptr;
            GObjectPtr<GFileInputStream> stream(g_file_read_finish(G_FILE(source), result, &error));
            ErrorPtr ownedError(error);
            if (job->isDone())
                return;
            if (!stream) {
                job->failWithError(ownedError.get());
                return;
            }
            job->receiveFileResponse(std::move(stream));
        }

        void receiveFileResponse(GObjectPtr<GFileInputStream> stream)
        {
            GObjectPtr<GFileInfo> info(g_file_input_stream_query_info(stream.get(),
                G_FILE_ATTRIBUTE_STANDARD_SIZE "," G_FILE_ATTRIBUTE_TIME_MODIFIED
                                               "," G_FILE_ATTRIBUTE_TIME_MODIFIED_USEC,
                nullptr, nullptr));
            // A file has no status, so the client gets none.
            m_client.transferDidReceiveResponse(*this, std::nullopt);
            if (isDone())
                return;
            std::string validator = info ? fileValidator(info.get()) : std::string();
            WriteMode mode = isContinuation() ? WriteMode::Overwrite : WriteMode::CreateNew;
            // The validator plays the part of If-Range and the seek that of the range. If either
            // does not hold, the continuation is made anew at offset 0 and the destination is
            // written from its start.
            if (isContinuation() && info && validator == m_continuation->entityTag && fileHoldsContinuation()
                && g_seekable_seek(G_SEEKABLE(stream.get()), static_cast<goffset>(m_continuation->offset), G_SEEK_SET,
                    nullptr, nullptr))
                mode = WriteMode::Continue;
            else if (info)
                m_continuation = TransferResumeData { m_url, 0, validator, "" };
            else
                m_continuation.reset();
            // Only the pointer's type changes: release() passes the one reference on without
            // adding another.
            startBody(GObjectPtr<GInputStream>(G_INPUT_STREAM(stream.release())), mode);
        }

        // The body ---------------------------------------------------------------------------

        void startBody(GObjectPtr<GInputStream> stream, WriteMode mode)
        {
            // After a break the body goes on into the file still open.
            if (!m_isRetrying && !openDestination(mode))
                return;
            m_stream = std::move(stream);
            m_phase = Phase::Reading;
            readNext();
        }

        bool openDestination(WriteMode mode)
        {
            if (mode == WriteMode::Continue) {
                FileDescriptor file(::open(m_destination.c_str(), O_WRONLY | O_CLOEXEC));
                auto offset = static_cast<off_t>(m_continuation->offset);
                // Cutting the file to the offset drops whatever lies past the known bytes: one of
                // 1500 with offset 1000 goes on from 1000. The seek is needed because a file opens
                // at position 0.
                if (file.isValid() && ::ftruncate(file.get(), offset) == 0
                    && ::lseek(file.get(), offset, SEEK_SET) == offset) {
                    m_file = std::move(file);
                    m_writtenPath = m_destination;
                    m_fileOffset = m_continuation->offset;
                    return true;
                }
                mode = WriteMode::Overwrite;
            }
            if (mode == WriteMode::Overwrite) {
                m_file = FileDescriptor(::open(m_destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
                if (!m_file.isValid()) {
                    fail(g_strerror(errno));
                    return false;
                }
                m_writtenPath = m_destination;
                m_fileOffset = 0;
                // Tells the client that earlier bytes are gone and that its count starts at zero.
                m_client.transferDidRestart(*this);
                return !isDone();
            }

            std::string path = m_destination;
            for (unsigned number = 1;; ++number) {
                // O_EXCL makes the test for an existing name and the creation one step, so a file
                // that another process puts there in between is not overwritten.
                m_file = FileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
                if (m_file.isValid())
                    break;
                // A directory or a dangling link there is taken too: never write through it.
                if (errno != EEXIST || number > 9999) {
                    fail(g_strerror(errno));
                    return false;
                }
                // Built from the original name each time, so the attempts run a.zip, a-1.zip,
                // a-2.zip and never a-1-2.zip. The last name tried ends in -9999.
                path = alternativeDestination(m_destination, number);
            }
            m_writtenPath = path;
            m_fileOffset = 0;
            // The name may differ from the one asked for, and here the client learns it.
            m_client.transferDidCreateDestination(*this, path);
            return !isDone();
        }

        void readNext()
        {
            // At most one read is under way, because all reads share m_buffer and a GIO stream
            // takes one operation at a time. A held transfer stops here until continueReading().
            if (m_isHeld || m_isReading || m_phase != Phase::Reading)
                return;
            m_isReading = true;
            armIdleTimer();
            g_input_stream_read_async(m_stream.get(), m_buffer.data(), m_buffer.size(), G_PRIORITY_DEFAULT,
                m_cancellable.get(), didRead, holdJob(shared_from_this()));
        }

        static void didRead(GObject* source, GAsyncResult* result, gpointer data)
        {
            auto job = releaseJob(data);
            GError* error = nullptr;
            gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
            ErrorPtr ownedError(error);
            // Cleared before the test for a finished job, and before the chunk is handled, so that
            // readNext() may start the next read.
            job->m_isReading = false;
            if (job->isDone())
                return;
            // Writing to disk and the client's notice are not the server going quiet.
            job->m_idleTimer.reset();
            if (count < 0) {
                job->failWithError(ownedError.get());
                return;
            }
            job->receiveChunk(static_cast<size_t>(count));
        }

        void receiveChunk(size_t count)
        {
            // A read of 0 bytes is the end of the stream; errors have already been handled by
            // didRead().
            bool isAtEnd = count == 0;
            std::string readError;
            // Whatever else has already arrived goes into the same chunk, so a fast source is not
            // reported a few kilobytes at a time.
            auto* pollable
                = G_IS_POLLABLE_INPUT_STREAM(m_stream.get()) ? G_POLLABLE_INPUT_STREAM(m_stream.get()) : nullptr;
            if (!isAtEnd && pollable && g_pollable_input_stream_can_poll(pollable)) {
                // Reads on without waiting until the buffer is full, the source has nothing more
                // for now, or the body ends. A stream that cannot be polled is left with what its
                // one read gave.
                while (count < m_buffer.size()) {
                    GError* error = nullptr;
                    gssize more = g_pollable_input_stream_read_nonblocking(
                        pollable, m_buffer.data() + count, m_buffer.size() - count, nullptr, &error);
                    ErrorPtr ownedError(error);
                    if (more > 0) {
                        count += static_cast<size_t>(more);
                        continue;
                    }
                    if (more == 0)
                        isAtEnd = true;
                    else if (!g_error_matches(ownedError.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
                        readError = ownedError->message;
                    // An error is only noted here: the bytes that came before it are still written
                    // below, so that a retry continues after them.
                    break;
                }
            }

            m_bodyLength += count;
            // With 1000 bytes to skip and chunks of 600, the first is dropped whole; the second
            // loses 400 and writes 200.
            size_t skipped = static_cast<size_t>(std::min<uint64_t>(count, m_skipRemaining));
            m_skipRemaining -= skipped;
            if (count > skipped) {
                if (!writeToFile(m_buffer.data() + skipped, count - skipped))
                    return;
                // Found at once, not only at the end of a large file written where nobody sees it.
                if (!isFileAtWrittenPath()) {
                    failVanished();
                    return;
                }
                // Reports only bytes new to the file, after they have been written.
                m_client.transferDidReceiveData(*this, count - skipped);
                if (isDone())
                    return;
            }
            // A whole body that ends before the bytes the file holds is no continuation of them.
            if (readError.empty() && isAtEnd
                && ((m_expectedBodyLength && m_bodyLength < *m_expectedBodyLength) || m_skipRemaining))
                readError = std::string(truncatedDescription);
            if (!readError.empty())
                endEarly(readError);
            else if (isAtEnd)
                finish();
            else
                readNext();
        }

        bool writeToFile(const uint8_t* data, size_t count)
        {
            size_t written = 0;
            while (written < count) {
                // A write may take fewer bytes than offered, so the loop goes on with the rest and
                // repeats a call that a signal interrupted.
                ssize_t result = ::write(m_file.get(), data + written, count - written);
                if (result < 0 && errno == EINTR)
                    continue;
                if (result <= 0) {
                    // A result of 0 sets no errno, so it is reported as a full disk.
                    fail(g_strerror(result < 0 ? errno : ENOSPC));
                    return false;
                }
                written += static_cast<size_t>(result);
            }
            // Moves on only when the whole chunk is written, as retries and resumeData() take it
            // for the end of the good bytes.
            m_fileOffset += count;
            return true;
        }

        // The file open is the one at its path: its folder was not removed, moved to the trash or
        // replaced meanwhile.
        bool isFileAtWrittenPath() const
        {
            struct stat opened, named;
            // Device and inode together identify a file. If the folder is gone the second call
            // fails; if another file took the name, the inodes differ.
            return ::fstat(m_file.get(), &opened) == 0 && ::stat(m_writtenPath.c_str(), &named) == 0
                && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
        }

        // Whatever is at the path now is someone else's: the transfer no longer names it.
        void failVanished()
        {
            // Cleared before the notice, so a client that asks for writtenPath() while handling
            // the failure gets an empty path and does not touch the other file.
            m_writtenPath.clear();
            fail(std::string(vanishedDescription));
        }

        void finish()
        {
            m_stream.reset();
            // Checked once more because the path can change after the last chunk, and an empty
            // body has had no check at all.
            if (!isFileAtWrittenPath()) {
                failVanished();
                return;
            }
            // Some file systems report a failed write only on closing, so the transfer counts as
            // finished only after this succeeds.
            if (!m_file.close()) {
                fail(g_strerror(errno));
                return;
            }
            m_phase = Phase::Finished;
            stop();
            // Comes last, when the phase is final and everything has been released.
            m_client.transferDidFinish(*this);
        }

        void fail(const std::string& description)
        {
            // Ends the transfer for good, without a retry; breaks that may be retried go through
            // endEarly(). What was written stays on disk.
            m_phase = Phase::Failed;
            stop();
            m_client.transferDidFailWithError(*this, description);
        }

        std::string m_url;
        std::string m_destination;
        // Not owned: it must outlive the transfer until that has finished, failed or been
        // cancelled.
        TransferClient& m_client;
        TransferOptions m_options;
        ContextPtr m_context;
        // Once cancelled it stays so, which is why each retry gets a new one.
        GObjectPtr<GCancellable> m_cancellable;
        std::vector<uint8_t> m_buffer;
        // What identifies the entity in the file. Its offset is brought up to date only for a
        // retry or by resumeData(); in between, m_fileOffset is the true one.
        std::optional<TransferResumeData> m_continuation;

        Phase m_phase { Phase::Waiting };
        GObjectPtr<SoupSession> m_session;
        GObjectPtr<SoupMessage> m_message;
        GObjectPtr<GFile> m_sourceFile;
        GObjectPtr<GInputStream> m_stream;
        FileDescriptor m_file;
        // Empty until the destination has been opened, and again once the file has vanished from
        // its path.
        std::string m_writtenPath;
        // The length of the file as written here, including the bytes a continuation started with.
        uint64_t m_fileOffset { 0 };
        ContextSource m_beginSource;
        ContextSource m_idleTimer;
        ContextSource m_retryTimer;
        // Unset when the response states no length or the body is decoded here; a short body is
        // then not noticed by its length.
        std::optional<uint64_t> m_expectedBodyLength;
        uint64_t m_bodyLength { 0 };
        // Bytes at the start of a whole body that the file already holds.
        uint64_t m_skipRemaining { 0 };
        unsigned m_retryCount { 0 };
        uint64_t m_offsetAtLastBreak { 0 };
        // Reported if the retry finds another entity, so the client hears why the body broke off
        // in the first place.
        std::string m_breakDescription;
        // The request continues a body that broke off, into the file still open.
        bool m_isRetrying { false };
        bool m_isRanged { false };
        bool m_isReading { false };
        bool m_isHeld { false };
        bool m_isTimedOut { false };
    };

}

std::shared_ptr<Transfer> Transfer::start(
    const std::string& url, const std::string& destination, TransferClient& client, const TransferOptions& options)
{
    // Without a continuation the body goes into a new file, under another name if the one asked
    // for is taken.
    auto job = std::make_shared<TransferJob>(url, destination, client, options, std::nullopt);
    // Only schedules the beginning. The caller must keep the returned pointer, as nothing else
    // holds the job until its first operation starts.
    job->begin();
    return job;
}

std::shared_ptr<Transfer> Transfer::resume(
    const TransferResumeData& data, const std::string& path, TransferClient& client, const TransferOptions& options)
{
    // The URL comes from the saved data, while the path is the caller's, so the partial file may
    // have been moved in the meantime.
    auto job = std::make_shared<TransferJob>(data.url, path, client, options, data);
    job->begin();
    return job;
}

}
