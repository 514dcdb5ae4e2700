#include "platform/web/bridge/BridgeConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Foyer {

namespace {

struct ConnectionSource {
    GSource base;
    BridgeConnection* connection;
    gpointer tag;
};

constexpr size_t readChunkSize = 64 * 1024;
constexpr size_t reusedOutputCapacity = 64 * 1024;

// How long a blocking read keeps trying before it sleeps. Most answers take a few tens of
// microseconds; a process that went to sleep for one would pay a wake-up as dear as the answer.
constexpr gint64 spinMicroseconds = 50;
// How long a lingering connection keeps reading after it served a request. A page's script seldom
// makes one call alone, and its next one comes within microseconds.
constexpr gint64 lingerMicroseconds = 30;
// The longest a lingering connection keeps the main context from its other sources.
constexpr gint64 lingerLimitMicroseconds = 2000;

// Between two looks at the socket. Should the other side be waiting for this very processor,
// it gets it now.
void relax() { sched_yield(); }

bool canSpin()
{
    // On one processor the other side can only answer once this one stops.
    static const bool hasOtherProcessors = [] {
        cpu_set_t set;
        return !sched_getaffinity(0, sizeof(set), &set) && CPU_COUNT(&set) > 1;
    }();
    return hasOtherProcessors;
    }

}

struct BridgeSourceFunctions {
    static gboolean prepare(GSource* source, gint* timeout);
    static gboolean check(GSource* source);
    static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
};

static GSourceFuncs connectionSourceFunctions = {
    BridgeSourceFunctions::prepare,
    BridgeSourceFunctions::check,
    BridgeSourceFunctions::dispatch,
    nullptr,
    nullptr,
    nullptr,
};

BridgeConnection::BridgeConnection(int fd, BridgeConnectionClient& client)
    : m_fd(fd)
    , m_client(client)
{
    // The socket itself blocks, so a wait for an answer is one read; reads and writes that must
    // not block say so with MSG_DONTWAIT.
    int flags = fcntl(m_fd, F_GETFL);
    fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK);
    fcntl(m_fd, F_SETFD, FD_CLOEXEC);
}

BridgeConnection::~BridgeConnection()
{
    m_closing = true;
    if (m_source) {
        g_source_destroy(m_source);
        g_source_unref(m_source);
    }
    if (m_fd >= 0)
        ::close(m_fd);
}

void BridgeConnection::startWatching()
{
    if (m_source || m_fd < 0)
        return;
    m_source = g_source_new(&connectionSourceFunctions, sizeof(ConnectionSource));
    auto* source = reinterpret_cast<ConnectionSource*>(m_source);
    source->connection = this;
    source->tag = g_source_add_unix_fd(m_source, m_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    // Requests arrive inside nested main loops (a page waiting in a dialog or a child process).
    g_source_set_can_recurse(m_source, TRUE);
    g_source_set_name(m_source, "Foyer bridge");
    g_source_attach(m_source, nullptr);
}

gboolean BridgeSourceFunctions::prepare(GSource* source, gint* timeout)
{
    auto* connection = reinterpret_cast<ConnectionSource*>(source)->connection;
    *timeout = -1;
    if (connection->bufferedBytes() < sizeof(MessageHeader))
        return FALSE;
    MessageHeader header;
    memcpy(&header, connection->m_input.get() + connection->m_inputStart, sizeof(header));
    return connection->bufferedBytes() >= sizeof(MessageHeader) + header.payloadSize;
}

gboolean BridgeSourceFunctions::check(GSource* source)
{
    auto* connectionSource = reinterpret_cast<ConnectionSource*>(source);
    gint timeout;
    if (prepare(source, &timeout))
        return TRUE;
    return g_source_query_unix_fd(source, connectionSource->tag) != 0;
}

gboolean BridgeSourceFunctions::dispatch(GSource* source, GSourceFunc, gpointer)
{
    auto* connection = reinterpret_cast<ConnectionSource*>(source)->connection;
    auto protect = connection->shared_from_this();
    // Only after answering a call: notices and acknowledgements come alone.
    uint64_t replies = connection->m_repliesSent;
    if (connection->dispatchAvailable() && connection->m_lingers && connection->m_repliesSent != replies && canSpin())
        connection->linger();
    return G_SOURCE_CONTINUE;
}

bool BridgeConnection::dispatchAvailable()
{
    if (!isOpen())
        return false;
    if (!readAvailable(false)) {
        // Dispatch what arrived before the end, then close.
        while (auto message = takeMessage())
            handle(std::move(*message));
        close();
        return false;
    }
    while (isOpen()) {
        auto message = takeMessage();
        if (!message)
            break;
        handle(std::move(*message));
    }
    return isOpen();
}

void BridgeConnection::linger()
{
    gint64 now = g_get_monotonic_time();
    gint64 limit = now + lingerLimitMicroseconds;
    gint64 deadline = now + lingerMicroseconds;
    while ((now = g_get_monotonic_time()) < deadline && now < limit) {
        size_t buffered = bufferedBytes();
        if (!readAvailable(false)) {
            dispatchAvailable();
            return;
        }
        if (bufferedBytes() == buffered) {
            relax();
            continue;
        }
        uint64_t replies = m_repliesSent;
        if (!dispatchAvailable())
            return;
        if (m_repliesSent != replies)
            deadline = g_get_monotonic_time() + lingerMicroseconds;
    }
}

void BridgeConnection::close()
{
    if (m_fd < 0)
        return;
    auto protect = shared_from_this();
    if (m_source) {
        g_source_destroy(m_source);
        g_source_unref(m_source);
        m_source = nullptr;
    }
    ::close(m_fd);
    m_fd = -1;
    m_inputLength = m_inputStart = 0;
    if (!m_closing) {
        m_closing = true;
        m_client.connectionDidClose(*this);
    }
}

bool BridgeConnection::readAvailable(bool block)
{
    if (m_fd < 0)
        return false;
    if (m_inputStart) {
        memmove(m_input.get(), m_input.get() + m_inputStart, bufferedBytes());
        m_inputLength -= m_inputStart;
        m_inputStart = 0;
    }
    bool readSomething = false;
    bool mayBlock = false;
    bool mustBlock = block && !bufferedBytes();
    gint64 spinDeadline = 0;
    while (true) {
        if (m_inputCapacity - m_inputLength < readChunkSize) {
            size_t capacity = std::max(m_inputCapacity * 2, m_inputLength + readChunkSize);
            auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
            // The first buffer has nothing to carry over (and memcpy may not be given null).
            if (m_inputLength)
                memcpy(grown.get(), m_input.get(), m_inputLength);
            m_input = std::move(grown);
            m_inputCapacity = capacity;
        }
        size_t room = m_inputCapacity - m_inputLength;
        ssize_t count = ::recv(m_fd, m_input.get() + m_inputLength, room, mayBlock ? 0 : MSG_DONTWAIT);
        if (count > 0) {
            m_inputLength += static_cast<size_t>(count);
            readSomething = true;
            mayBlock = false;
            if (static_cast<size_t>(count) < room)
                return true;
            continue;
        }
        if (!count)
            return false;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return false;
        if (!mustBlock || readSomething)
            return true;
        if (canSpin()) {
            gint64 now = g_get_monotonic_time();
            if (!spinDeadline)
                spinDeadline = now + spinMicroseconds;
            if (now < spinDeadline) {
                relax();
                continue;
            }
        }
        mayBlock = true;
    }
}

std::optional<Message> BridgeConnection::takeMessage()
{
    size_t available = bufferedBytes();
    if (available < sizeof(MessageHeader))
        return std::nullopt;
    MessageHeader header;
    memcpy(&header, m_input.get() + m_inputStart, sizeof(header));
    if (header.payloadSize > m_maximumPayloadSize || header.kind < static_cast<uint16_t>(MessageKind::Reply)
        || header.kind > static_cast<uint16_t>(MessageKind::ReleaseScriptObjects)) {
        // Nothing after a malformed header can be trusted to be framed right.
        g_warning("Foyer bridge: malformed message, closing the connection");
        close();
        return std::nullopt;
    }
    if (available < sizeof(header) + header.payloadSize)
        return std::nullopt;

    // GVariant wants its data aligned; a fresh allocation is.
    void* data = g_malloc(header.payloadSize ? header.payloadSize : 1);
    memcpy(data, m_input.get() + m_inputStart + sizeof(header), header.payloadSize);
    m_inputStart += sizeof(header) + header.payloadSize;
    if (m_inputStart == m_inputLength)
        m_inputStart = m_inputLength = 0;
    GBytes* bytes = g_bytes_new_take(data, header.payloadSize);
    GVariant* wrapper = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_VARIANT, bytes, FALSE));
    g_bytes_unref(bytes);
    GVariantPtr payload(g_variant_get_variant(wrapper));
    g_variant_unref(wrapper);
    return Message { static_cast<MessageKind>(header.kind), header.flags, header.id, std::move(payload) };
}

void BridgeConnection::handle(Message&& message)
{
    switch (message.kind) {
    case MessageKind::Reply:
        m_replies[message.id] = std::move(message.payload);
        return;
    case MessageKind::ErrorReply:
        m_replies[message.id] = std::nullopt;
        return;
    case MessageKind::StreamAcknowledged:
        if (m_streamedInFlight)
            --m_streamedInFlight;
        m_client.connectionDidReceiveRequest(*this, std::move(message));
        return;
    default:
        m_client.connectionDidReceiveRequest(*this, std::move(message));
    }
}

bool BridgeConnection::writeMessage(MessageKind kind, uint16_t flags, uint64_t id, GVariant* payload)
{
    GVariant* owned = payload ? g_variant_ref_sink(payload) : g_variant_ref_sink(g_variant_new_tuple(nullptr, 0));
    GVariant* wrapper = g_variant_ref_sink(g_variant_new_variant(owned));
    g_variant_unref(owned);
    size_t size = g_variant_get_size(wrapper);
    if (size > maximumPayloadSize) {
        g_variant_unref(wrapper);
        return false;
    }
    // Small messages, nearly all of them, reuse one buffer; a large one gets its own for the while.
    size_t length = sizeof(MessageHeader) + size;
    std::unique_ptr<uint8_t[]> large;
    uint8_t* buffer;
    if (length <= reusedOutputCapacity) {
        if (!m_output)
            m_output = std::make_unique_for_overwrite<uint8_t[]>(reusedOutputCapacity);
        buffer = m_output.get();
    } else {
        large = std::make_unique_for_overwrite<uint8_t[]>(length);
        buffer = large.get();
    }
    MessageHeader header { static_cast<uint32_t>(size), static_cast<uint16_t>(kind), flags, id };
    memcpy(buffer, &header, sizeof(header));
    g_variant_store(wrapper, buffer + sizeof(header));
    g_variant_unref(wrapper);

    size_t written = 0;
    while (written < length) {
        if (m_fd < 0)
            return false;
        ssize_t count = ::send(m_fd, buffer + written, length - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            written += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno == EAGAIN) {
            // Keep reading while the other side's buffer is full, so two large writes can't
            // dead-lock each other.
            pollfd descriptor { m_fd, POLLOUT | POLLIN, 0 };
            if (poll(&descriptor, 1, -1) < 0 && errno != EINTR)
                break;
            if ((descriptor.revents & (POLLIN | POLLHUP)) && !readAvailable(false))
                break;
            continue;
        }
        break;
    }
    if (written < length) {
        close();
        return false;
    }
    return true;
}

bool BridgeConnection::send(MessageKind kind, uint16_t flags, GVariant* payload)
{
    return writeMessage(kind, flags, m_nextRequestId++, payload);
}

bool BridgeConnection::sendStreamed(MessageKind kind, uint16_t flags, GVariant* payload)
{
    if (!writeMessage(kind, flags | Streamed, m_nextRequestId++, payload))
        return false;
    ++m_streamedInFlight;
    return true;
}

void BridgeConnection::sendReply(uint64_t requestId, GVariant* payload)
{
    writeMessage(MessageKind::Reply, 0, requestId, payload);
    ++m_repliesSent;
}

void BridgeConnection::sendErrorReply(uint64_t requestId)
{
    writeMessage(MessageKind::ErrorReply, 0, requestId, nullptr);
    ++m_repliesSent;
}

std::optional<GVariantPtr> BridgeConnection::sendRequest(MessageKind kind, uint16_t flags, GVariant* payload, WaitMode mode)
{
    auto protect = shared_from_this();
    uint64_t id = m_nextRequestId++;
    if (!writeMessage(kind, flags, id, payload))
        return std::nullopt;
    if (!waitForReply(id, mode))
        return std::nullopt;
    auto node = m_replies.extract(id);
    return std::move(node.mapped());
}

bool BridgeConnection::waitForReply(uint64_t id, WaitMode mode)
{
    while (!m_replies.contains(id)) {
        if (!isOpen())
            return false;
        if (auto message = takeMessage()) {
            handle(std::move(*message));
            continue;
        }
        if (!isOpen())
            return false;
        if (mode == WaitMode::EventLoop) {
            g_main_context_iteration(nullptr, TRUE);
            continue;
        }
        if (!readAvailable(true)) {
            while (auto message = takeMessage())
                handle(std::move(*message));
            close();
        }
    }
    return true;
}

}
