// The shell's end of the bridge reads whatever a process of the same user writes to its socket:
// before the handshake anything, after it whatever a web process that runs hostile pages sends.
// The input is that byte stream; its first byte says whether it starts with the right token.

#include "Installer/ScriptExposure.h"
#include "platform/web/BridgeServer.h"
#include "platform/web/bridge/Messages.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> frame(Foyer::MessageKind kind, uint64_t id, GVariant* payload)
{
    auto wrapper = Foyer::adoptVariant(g_variant_new_variant(payload));
    Foyer::MessageHeader header { static_cast<uint32_t>(g_variant_get_size(wrapper.get())), static_cast<uint16_t>(kind),
        0, id };
    std::vector<uint8_t> bytes(sizeof header + header.payloadSize);
    memcpy(bytes.data(), &header, sizeof header);
    g_variant_store(wrapper.get(), bytes.data() + sizeof header);
    return bytes;
}

bool writeAll(int fd, const uint8_t* data, size_t size)
{
    while (size) {
        ssize_t count = send(fd, data, size, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        data += count;
        size -= static_cast<size_t>(count);
    }
    return true;
}

Foyer::BridgeServer& server()
{
    static Foyer::BridgeServer& shared = []() -> Foyer::BridgeServer& {
        Foyer::registerScriptClasses();
        auto& made = Foyer::BridgeServer::shared();
        if (!made.listen())
            abort();
        atexit([] { Foyer::BridgeServer::shared().shutdown(); });
        return made;
    }();
    return shared;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto& bridge = server();
    if (!size)
        return 0;
    bool sendsToken = data[0] & 1;
    ++data;
    --size;

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, bridge.socketPath().c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address))
        abort();

    std::vector<uint8_t> stream;
    if (sendsToken)
        stream = frame(Foyer::Messages::Hello::kind, 1, Foyer::Messages::Hello { bridge.token() }.write());
    stream.insert(stream.end(), data, data + size);
    // The shell answers on the same thread: the whole input and its answers must fit the socket's
    // buffers, which the fuzzer's input limit sees to.
    int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (!writeAll(fd, stream.data(), stream.size()))
        abort();
    shutdown(fd, SHUT_WR);

    // Until the shell has read everything and closed its end.
    uint8_t sink[65536];
    while (true) {
        g_main_context_iteration(nullptr, FALSE);
        pollfd descriptor { fd, POLLIN, 0 };
        if (poll(&descriptor, 1, 1) <= 0)
            continue;
        ssize_t count = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (!count || (count < 0 && errno != EAGAIN && errno != EINTR))
            break;
    }
    close(fd);
    // The closed connection goes from an idle callback.
    while (g_main_context_iteration(nullptr, FALSE)) { }
    return 0;
}
