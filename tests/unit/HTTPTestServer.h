/*
 * The constructor binds a loopback port and starts the accept thread, and each accepted connection
 * gets a handler thread. The handler does the TLS handshake if there is a certificate, reads up to
 * the end of the headers, records the request, finds the route by exact path and runs it with a
 * Reply. Routes write raw bytes, so status line, headers and body are theirs to supply. One mutex
 * guards the routes, requests, handler threads and released flag; the two counters are atomic. Add
 * a route before a client asks for its path. The destructor releases stalled replies before
 * joining the threads.
 */
#pragma once

// The unit tests' HTTP and HTTPS server on 127.0.0.1: a thread per connection, one request per
// connection, each path answered by a route the test gives. With a certificate it speaks TLS.

#include "platform/foundation/GLibPointers.h"
#include "tests/unit/ScratchDirectory.h"
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace FoyerTests {

struct HTTPRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers; // names in lower case

    // The lookup is by exact key, so `name` must be in lower case. An absent header and one sent
    // empty both give an empty string.
    std::string header(const std::string& name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
};

class HTTPTestServer;

// The pointers are borrowed: serve() makes the Reply on its own stack and keeps the streams alive
// around the route's call, so a route must not keep the Reply after it returns.
class Reply {
public:
    Reply(HTTPTestServer& server, GSocketConnection* connection, GOutputStream* output)
        : m_server(server)
        , m_connection(connection)
        , m_output(output)
    {
    }
    // False once the client has gone.
    bool send(std::string_view data)
    {
        return g_output_stream_write_all(m_output, data.data(), data.size(), nullptr, nullptr, nullptr);
    }
    // Waits until the test releases the server or the client closes the connection.
    void stall();
    // Ends the connection now, whatever was promised.
    void drop() { g_io_stream_close(G_IO_STREAM(m_connection), nullptr, nullptr); }

private:
    HTTPTestServer& m_server;
    // The plain TCP connection, even under TLS: drop() closes beneath the TLS stream, and stall()
    // watches the raw socket.
    GSocketConnection* m_connection;
    GOutputStream* m_output;
};

using Route = std::function<void(const HTTPRequest&, Reply&)>;

class HTTPTestServer {
public:
    // Takes its own reference to `certificate`, so the caller keeps theirs.
    explicit HTTPTestServer(GTlsCertificate* certificate = nullptr)
        : m_certificate(certificate ? G_TLS_CERTIFICATE(g_object_ref(certificate)) : nullptr)
        , m_listener(g_socket_listener_new())
        , m_cancellable(g_cancellable_new())
    {
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        // Port 0 lets the system choose a free port; the address it really bound comes back in
        // `bound`.
        GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
        GSocketAddress* bound = nullptr;
        g_socket_listener_add_address(
            m_listener, address, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr, &bound, nullptr);
        g_object_unref(address);
        g_object_unref(loopback);
        // The failure does not stop the test. No accept thread is started and the port stays 0,
        // which is why the destructor asks joinable().
        if (!bound) {
            ADD_FAILURE() << "no port on 127.0.0.1";
            return;
        }
        m_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
        g_object_unref(bound);
        // Started in the body and not in the initializer list, because the thread uses members
        // declared after m_acceptThread, such as m_lock and m_handlers. The socket is already
        // listening, so clients may connect at once.
        m_acceptThread = std::thread([this] { acceptConnections(); });
    }

    ~HTTPTestServer()
    {
        // Wakes the routes held in stall(); otherwise the joins below would wait until their
        // clients left.
        release();
        // Makes the blocking accept return null, which ends the accept loop.
        g_cancellable_cancel(m_cancellable);
        if (m_acceptThread.joinable())
            m_acceptThread.join();
        // With the accept thread joined, no handler can be added any more. The threads are moved
        // out under the lock but joined without it, because a running handler may still need
        // m_lock and would deadlock.
        std::vector<std::thread> handlers;
        {
            std::lock_guard lock(m_lock);
            handlers = std::move(m_handlers);
        }
        for (auto& handler : handlers)
            handler.join();
        g_socket_listener_close(m_listener);
        g_object_unref(m_listener);
        g_object_unref(m_cancellable);
        if (m_certificate)
            g_object_unref(m_certificate);
    }
    HTTPTestServer(const HTTPTestServer&) = delete;
    HTTPTestServer& operator=(const HTTPTestServer&) = delete;

    // A second call for the same path replaces the route. A handler works on its own copy, so a
    // reply under way keeps the old one.
    void route(const std::string& path, Route route)
    {
        std::lock_guard lock(m_lock);
        m_routes[path] = std::move(route);
    }

    // `path` must begin with a slash, since it follows the port directly.
    std::string url(const std::string& path) const
    {
        return std::string(m_certificate ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
    }
    uint16_t port() const { return m_port; }

    // A copy taken under the lock, in the order the handlers recorded them. A request is recorded
    // before its route runs, so it shows here while its reply is still stalled.
    std::vector<HTTPRequest> requests() const
    {
        std::lock_guard lock(m_lock);
        return m_requests;
    }
    // Rises after a handler has closed its connection, also for a 404 or a failed handshake, so a
    // client may see the end of its reply slightly before the count changes.
    unsigned finishedReplies() const { return m_finishedReplies; }
    // Connections taken, whether or not a request came over them (a refused handshake).
    unsigned acceptedConnections() const { return m_acceptedConnections; }

    // The flag is not set back, so a later stall() returns at once.
    void release()
    {
        std::lock_guard lock(m_lock);
        m_isReleased = true;
        m_released.notify_all();
    }

    // Until released, or until `hasClientGone` says so (asked now and then).
    void waitForRelease(const std::function<bool()>& hasClientGone)
    {
        // `hasClientGone` runs with m_lock held, so it must not call server methods that take the
        // lock. Only the 20 ms wait lets go of it.
        std::unique_lock lock(m_lock);
        while (!m_isReleased && !hasClientGone())
            m_released.wait_for(lock, std::chrono::milliseconds(20));
    }

private:
    void acceptConnections()
    {
        // Null means cancelled or failed, and either ends the loop. The connection comes with a
        // reference that the handler drops after serve().
        while (GSocketConnection* connection = g_socket_listener_accept(m_listener, nullptr, m_cancellable, nullptr)) {
            ++m_acceptedConnections;
            std::lock_guard lock(m_lock);
            // Finished threads stay in m_handlers until the destructor joins them.
            m_handlers.emplace_back([this, connection] {
                serve(connection);
                g_object_unref(connection);
                ++m_finishedReplies;
            });
        }
    }

    void serve(GSocketConnection* connection)
    {
        GIOStream* stream = G_IO_STREAM(connection);
        GIOStream* tls = nullptr;
        if (m_certificate) {
            tls = g_tls_server_connection_new(stream, m_certificate, nullptr);
            // After a failed handshake no request is recorded, yet both counters still rise.
            if (!tls || !g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, nullptr)) {
                if (tls)
                    g_object_unref(tls);
                return;
            }
            stream = tls;
        }
        std::string head;
        char buffer[4096];
        // The whole head is searched after each read, so a blank line split between two reads is
        // still found. A request body is not waited for.
        while (head.find("\r\n\r\n") == std::string::npos) {
            gssize length
                = g_input_stream_read(g_io_stream_get_input_stream(stream), buffer, sizeof buffer, nullptr, nullptr);
            // Zero is the end of the stream and a negative length an error. What arrived is still
            // parsed and recorded, so an empty head gives a request with empty method and path.
            if (length <= 0)
                break;
            head.append(buffer, static_cast<size_t>(length));
        }
        HTTPRequest request = parse(head);
        // Copied out so that it runs without the lock, which stall() takes itself and other
        // connections need meanwhile.
        Route route;
        {
            std::lock_guard lock(m_lock);
            m_requests.push_back(request);
            auto found = m_routes.find(request.path);
            if (found != m_routes.end())
                route = found->second;
        }
        Reply reply(*this, connection, g_io_stream_get_output_stream(stream));
        if (route)
            route(request, reply);
        else
            reply.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        // Closing also marks the end of a body sent without Content-Length.
        g_io_stream_close(stream, nullptr, nullptr);
        if (tls)
            g_object_unref(tls);
    }

    static HTTPRequest parse(const std::string& head)
    {
        HTTPRequest request;
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        std::istringstream first(line);
        // The path keeps its query: "GET /a?b=1 HTTP/1.1" gives "/a?b=1", and a route must be
        // registered under that same text.
        first >> request.method >> request.path;
        // getline splits at the line feed only, so the blank line that ends the headers arrives as
        // a lone carriage return.
        while (std::getline(lines, line) && line != "\r") {
            auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            // The unsigned char parameter matters: tolower is undefined for negative char values.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
                value.pop_back();
            // When a header is repeated, the last value wins.
            request.headers[name] = value;
        }
        return request;
    }

    GTlsCertificate* m_certificate { nullptr };
    GSocketListener* m_listener;
    GCancellable* m_cancellable;
    uint16_t m_port { 0 };
    std::thread m_acceptThread;
    // Mutable so that the const requests() can lock it.
    mutable std::mutex m_lock;
    std::condition_variable m_released;
    bool m_isReleased { false };
    std::map<std::string, Route> m_routes;
    std::vector<HTTPRequest> m_requests;
    std::vector<std::thread> m_handlers;
    std::atomic<unsigned> m_finishedReplies { 0 };
    std::atomic<unsigned> m_acceptedConnections { 0 };
};

inline void Reply::stall()
{
    GSocket* socket = g_socket_connection_get_socket(m_connection);
    m_server.waitForRelease([socket] {
        // A zero timeout makes this a poll. Nothing pending means the client is still there.
        if (!g_socket_condition_timed_wait(
                socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), 0, nullptr, nullptr))
            return false;
        char byte;
        GError* error = nullptr;
        // Readiness alone does not tell data from a close, so one byte is read and discarded: 0
        // means the client closed, a byte means it is alive, and "would block" is not taken as a
        // departure.
        gssize received = g_socket_receive_with_blocking(socket, &byte, 1, FALSE, nullptr, &error);
        bool isGone = received == 0 || (received < 0 && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK));
        if (error)
            g_error_free(error);
        return isGone;
    });
}

// A certificate for 127.0.0.1 that no authority signed, made by openssl in `directory`: none
// when openssl cannot make one here, a null one when its files do not load.
inline std::optional<Foyer::GObjectPtr<GTlsCertificate>> selfSignedCertificate(const ScratchDirectory& directory)
{
    std::string certificatePath = directory / "certificate.pem", keyPath = directory / "key.pem";
    // The key is left unencrypted so that it loads without a passphrase. The address is also given
    // as subjectAltName, where TLS clients look for an IP address. The paths stand in single
    // quotes for the shell, so the directory's name must not contain one.
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                          "subjectAltName=IP:127.0.0.1 -keyout '"
        + keyPath + "' -out '" + certificatePath + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return std::nullopt;
    return Foyer::GObjectPtr<GTlsCertificate>(
        g_tls_certificate_new_from_files(certificatePath.c_str(), keyPath.c_str(), nullptr));
}
}
