#include "platform/network/URLLoader.h"

#include "platform/foundation/GLibPointers.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <memory>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

namespace Foyer {

namespace {

    bool isMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

    // The main thread waits on the default context, where the signal source lives, so the quit
    // command can end the process during a long download; another thread waits on a context of
    // its own and never runs the main loop's work.
    class WaitContext {
    public:
        WaitContext()
        {
            if (isMainThread() && g_main_context_acquire(g_main_context_default())) {
                m_context = g_main_context_default();
                m_isAcquired = true;
                return;
            }
            m_ownContext.reset(g_main_context_new());
            m_context = m_ownContext.get();
            g_main_context_push_thread_default(m_context);
        }
        ~WaitContext()
        {
            if (m_ownContext) {
                // Let what the session left behind finish before the context goes.
                while (g_main_context_iteration(m_context, FALSE)) { }
                g_main_context_pop_thread_default(m_context);
            }
            if (m_isAcquired)
                g_main_context_release(m_context);
        }
        WaitContext(const WaitContext&) = delete;
        WaitContext& operator=(const WaitContext&) = delete;

        GMainContext* context() const { return m_context; }

    private:
        GMainContext* m_context { nullptr };
        GMainContextPtr m_ownContext;
        bool m_isAcquired { false };
    };

    std::vector<uint8_t> vectorFromBytes(GBytes* bytes)
    {
        gsize size = 0;
        auto* data = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
        return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
    }

    std::nullopt_t fail(std::string* errorDescription, std::string description)
    {
        if (errorDescription)
            *errorDescription = std::move(description);
        return std::nullopt;
    }

    std::optional<std::vector<uint8_t>> loadHTTP(const std::string& url, std::string* errorDescription)
    {
        WaitContext wait;
        // A session of its own: no cache, no cookie jar, redirections followed, the system's
        // certificate authorities, and a certificate that does not validate fails the request.
        GObjectPtr<SoupSession> session(soup_session_new());
        GUriPtr uri(g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
        // libsoup takes only URLs with a host; anything else is refused here, without its warning.
        if (!uri || !g_uri_get_host(uri.get()) || !*g_uri_get_host(uri.get()))
            return fail(errorDescription, "not a URL with a host");
        GObjectPtr<SoupMessage> message(soup_message_new_from_uri(SOUP_METHOD_GET, uri.get()));
        if (!message)
            return fail(errorDescription, "not a URL with a host");

        struct Result {
            GBytesPtr bytes;
            GErrorPtr error;
            bool isDone { false };
        } result;
        soup_session_send_and_read_async(
            session.get(), message.get(), G_PRIORITY_DEFAULT, nullptr,
            [](GObject* source, GAsyncResult* asyncResult, gpointer data) {
                auto& result = *static_cast<Result*>(data);
                GError* error = nullptr;
                result.bytes.reset(soup_session_send_and_read_finish(SOUP_SESSION(source), asyncResult, &error));
                result.error.reset(error);
                result.isDone = true;
            },
            &result);
        while (!result.isDone)
            g_main_context_iteration(wait.context(), TRUE);

        if (result.error)
            return fail(errorDescription, result.error->message);
        if (!result.bytes)
            return fail(errorDescription, "no data");
        // An error page is not the resource that was asked for.
        guint status = soup_message_get_status(message.get());
        if (!SOUP_STATUS_IS_SUCCESSFUL(status)) {
            const char* phrase = soup_message_get_reason_phrase(message.get());
            return fail(errorDescription,
                "HTTP status " + std::to_string(status) + (phrase && *phrase ? std::string(" ") + phrase : ""));
        }
        return vectorFromBytes(result.bytes.get());
    }

    std::optional<std::vector<uint8_t>> loadFile(const std::string& url, std::string* errorDescription)
    {
        GObjectPtr<GFile> file(g_file_new_for_uri(url.c_str()));
        char* contents = nullptr;
        gsize length = 0;
        GError* error = nullptr;
        if (!g_file_load_contents(file.get(), nullptr, &contents, &length, nullptr, &error)) {
            GErrorPtr owned(error);
            return fail(errorDescription, owned ? owned->message : "cannot be read");
        }
        GCharPtr owned(contents);
        auto* begin = reinterpret_cast<const uint8_t*>(contents);
        return std::vector<uint8_t>(begin, begin + length);
    }

    bool hasScheme(std::string_view url, std::string_view scheme)
    {
        return url.size() > scheme.size() && g_ascii_strncasecmp(url.data(), scheme.data(), scheme.size()) == 0
            && url[scheme.size()] == ':';
    }

}

std::optional<std::vector<uint8_t>> dataWithContentsOfURL(const std::string& url, std::string* errorDescription)
{
    if (hasScheme(url, "http") || hasScheme(url, "https"))
        return loadHTTP(url, errorDescription);
    if (hasScheme(url, "file"))
        return loadFile(url, errorDescription);
    return fail(errorDescription, "not an http, https or file URL");
}

}
