// A file server on 127.0.0.1 that costs the client as little as possible: every GET or HEAD, for
// any path, answers with one file, its body sent with sendfile(2) a piece at a time (64 KiB unless
// told). So both clients of the download benchmark meet the same server, and the server is not
// what limits them. Prints its port on standard output, then serves until killed.
//
//     bench_http FILE [PIECE_BYTES]

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Owns one descriptor, with -1 for none. It can be moved but not copied, so each descriptor is
// closed once.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    FileDescriptor(FileDescriptor&& other)
        : m_fd(other.m_fd)
    {
        // Without this both objects would close the same number, which another connection's thread
        // might have been given in between.
        other.m_fd = -1;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Loops because send may take only part of the text. MSG_NOSIGNAL turns a client that has gone
// into an error return in place of a SIGPIPE.
bool writeAll(int fd, const std::string& text)
{
    size_t written = 0;
    while (written < text.size()) {
        ssize_t count = send(fd, text.data() + written, text.size() - written, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        written += static_cast<size_t>(count);
    }
    return true;
}

// "Range: bytes=N-": where a resumed download starts.
off_t rangeStart(const std::string& request)
{
    // Header names may come in any case, and the leading line break keeps the match at the start
    // of a line. For "bytes=500-" strtoll stops at the dash and gives 500.
    const char* header = strcasestr(request.c_str(), "\r\nRange: bytes=");
    if (!header)
        return 0;
    return static_cast<off_t>(strtoll(header + strlen("\r\nRange: bytes="), nullptr, 10));
}

// Runs on a thread of its own and answers one request. It owns the client, so every return closes
// the connection, as the "Connection: close" header tells the client.
void serve(FileDescriptor client, const char* path, size_t piece)
{
    std::string request;
    char buffer[4096];
    // The head may arrive in several pieces, so reading goes on until the blank line that ends it.
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t count = recv(client.get(), buffer, sizeof(buffer), 0);
        if (count < 0 && errno == EINTR)
            continue;
        // A client that closes early, or sends more than 64 KiB without ending its head, is
        // dropped without an answer.
        if (count <= 0 || request.size() > 65536)
            return;
        request.append(buffer, static_cast<size_t>(count));
    }
    bool isHead = request.starts_with("HEAD ");
    if (!isHead && !request.starts_with("GET ")) {
        writeAll(client.get(), "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // Opened anew for each request, so a file replaced between requests is served with its current
    // size.
    FileDescriptor file(open(path, O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (file.get() < 0 || fstat(file.get(), &status) < 0) {
        writeAll(client.get(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    off_t size = status.st_size;
    off_t offset = std::min(rangeStart(request), size);
    char head[512];
    if (offset) {
        // Both ends of the range are inclusive, hence size - 1. With a size of 1000 and an offset
        // of 400 the length is 600 and the range 400-999/1000.
        snprintf(head, sizeof(head),
            "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\nContent-Length: %" PRId64
            "\r\nContent-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64
            "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n",
            static_cast<int64_t>(size - offset), static_cast<int64_t>(offset), static_cast<int64_t>(size - 1),
            static_cast<int64_t>(size));
    } else {
        snprintf(head, sizeof(head),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %" PRId64
            "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n",
            static_cast<int64_t>(size));
    }
    // A HEAD request gets the same head, with the full length, and no body.
    if (!writeAll(client.get(), head) || isHead)
        return;
    while (offset < size) {
        // sendfile moves offset forward by what it sent, so a short send simply leads to another
        // round.
        ssize_t count
            = sendfile(client.get(), file.get(), &offset, std::min(piece, static_cast<size_t>(size - offset)));
        if (count < 0 && errno == EINTR)
            continue;
        // Zero means the file became shorter while it was being sent; going on would loop forever.
        if (count <= 0)
            return;
    }
    shutdown(client.get(), SHUT_WR);
}

}

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        fputs("usage: bench_http FILE [PIECE_BYTES]\n", stderr);
        return 2;
    }
    // A piece of 0, or a word that is no number, falls back to 64 KiB, since sending zero bytes at
    // a time would never finish.
    size_t piece = argc > 2 ? strtoull(argv[2], nullptr, 10) : 64 * 1024;
    if (!piece)
        piece = 64 * 1024;
    // sendfile has no counterpart to MSG_NOSIGNAL, so one client that hangs up would otherwise end
    // the whole server.
    signal(SIGPIPE, SIG_IGN);
    FileDescriptor listening(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, which lets the kernel pick a free one; getsockname then reads back which
    // it was.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listening.get() < 0 || bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0
        || listen(listening.get(), 64) < 0
        || getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        perror("bench_http");
        return 1;
    }
    printf("%u\n", ntohs(address.sin_port));
    // Into a pipe the output is buffered, and a script waiting for the port would not see it while
    // the server runs.
    fflush(stdout);
    while (true) {
        int client = accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // A client that gave up before it was accepted is no reason to stop.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            perror("bench_http");
            return 1;
        }
        // The thread takes over the descriptor. It is detached because the loop has no end at
        // which to join it.
        std::thread(serve, FileDescriptor(client), argv[1], piece).detach();
    }
}
