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
    };

    constexpr size_t readChunkSize = 64 * 1024;
    constexpr size_t reusedOutputCapacity = 64 * 1024;

    // How long a blocking read keeps trying before it sleeps. Most answers take a few tens of
    // microseconds; a process that went to sleep for one would pay a wake-up as dear as the answer.
    constexpr int64_t spinMicroseconds = 50;
    // How long a lingering connection keeps reading after it served a request. A page's script seldom
    // makes one call alone, and its next one comes within microseconds.
    constexpr int64_t lingerMicroseconds = 30;
    // The longest a lingering connection keeps the main context from its other sources.
    constexpr int64_t lingerLimitMicroseconds = 2000;

    // Between two looks at the socket. Should the other side be waiting for this very processor,
    // it gets it now.
    void relax() { sched_yield(); }

    // Between two looks at the shared ring: a look costs a load, so a pause of the processor keeps
    // the loop from flooding the memory bus; every few looks the processor is offered, as above.
    class Spin {
    public:
        explicit Spin(int64_t deadline)
            : m_deadline(deadline)
        {
        }
        // False once the deadline has passed.
        bool next()
        {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield" ::: "memory");
#endif
            if (++m_count % 32)
                return true;
            sched_yield();
            return g_get_monotonic_time() < m_deadline;
        }

    private:
        int64_t m_deadline;
        unsigned m_count { 0 };
    };

    bool canSpin()
    {
        // On one processor the other side can only answer once this one stops.
        static const bool hasOtherProcessors = [] {
            cpu_set_t set;
            return !sched_getaffinity(0, sizeof(set), &set) && CPU_COUNT(&set) > 1;
        }();
        return hasOtherProcessors;
    }

    constexpr GIOCondition inputConditions = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);

}

struct BridgeSourceFunctions {
    static gboolean prepare(GSource* source, gint* timeout);
    static gboolean check(GSource* source);
    static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
};

// A source that only wakes its main context at its ready time.
static GSourceFuncs alarmSourceFunctions = {
    nullptr,
    nullptr,
    [](GSource* source, GSourceFunc, gpointer) -> gboolean {
        g_source_set_ready_time(source, -1);
        return G_SOURCE_CONTINUE;
    },
    nullptr,
    nullptr,
    nullptr,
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
    reinterpret_cast<ConnectionSource*>(m_source)->connection = this;
    m_sourceTag = g_source_add_unix_fd(m_source, m_fd, inputConditions);
    // Requests arrive inside nested main loops (a page waiting in a dialog or a child process).
    g_source_set_can_recurse(m_source, TRUE);
    g_source_set_name(m_source, "Foyer bridge");
    g_source_attach(m_source, nullptr);
    watchOutput(hasQueuedOutput());
}

void BridgeConnection::watchOutput(bool watches)
{
    if (m_source && m_sourceTag)
        g_source_modify_unix_fd(
            m_source, m_sourceTag, watches ? static_cast<GIOCondition>(inputConditions | G_IO_OUT) : inputConditions);
}

bool BridgeConnection::hasWholeMessage() const
{
    if (bufferedBytes() < sizeof(MessageHeader))
        return false;
    MessageHeader header;
    memcpy(&header, m_input.get() + m_inputStart, sizeof(header));
    // A header past the limit is whole enough: taking it closes the connection.
    return header.payloadSize > m_maximumPayloadSize || bufferedBytes() >= sizeof(MessageHeader) + header.payloadSize;
}

gboolean BridgeSourceFunctions::prepare(GSource* source, gint* timeout)
{
    *timeout = -1;
    return reinterpret_cast<ConnectionSource*>(source)->connection->hasWholeMessage();
}

gboolean BridgeSourceFunctions::check(GSource* source)
{
    auto* connection = reinterpret_cast<ConnectionSource*>(source)->connection;
    if (connection->hasWholeMessage())
        return TRUE;
    return connection->m_sourceTag && g_source_query_unix_fd(source, connection->m_sourceTag) != 0;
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
    auto protect = shared_from_this();
    if (hasQueuedOutput() && !flushOutput())
        return false;
    if (!readAvailable(false)) {
        // Dispatch what arrived before the end, then close.
        while (auto message = takeMessage())
            handle(std::move(*message));
        close();
        return false;
    }
    // The read took the peer's wake-ups, and one may have said it made room in the ring: flushed
    // only before the read, the rest of a long message would wait for a wake-up that never comes.
    if (hasQueuedOutput() && !flushOutput())
        return false;
    return dispatchBuffered();
}

bool BridgeConnection::dispatchBuffered()
{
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
    int64_t now = g_get_monotonic_time();
    int64_t limit = now + lingerLimitMicroseconds;
    int64_t deadline = now + lingerMicroseconds;
    if (m_ring) {
        // Only the ring is looked at: the socket's wake-ups and end wait for the main context.
        while (std::min(deadline, limit) > now) {
            spinForInput(std::min(deadline, limit));
            uint64_t replies = m_repliesSent;
            if (!pullShared() || !dispatchBuffered())
                return;
            now = g_get_monotonic_time();
            if (m_repliesSent != replies)
                deadline = now + lingerMicroseconds;
        }
        return;
    }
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
        m_sourceTag = nullptr;
    }
    ::close(m_fd);
    m_fd = -1;
    m_inputLength = m_inputStart = 0;
    m_queued.clear();
    m_queuedStart = 0;
    m_ring.reset();
    m_receivedDescriptor.reset();
    m_expectsSharedMemory = false;
    // Nobody waits for ever on a peer that is gone.
    auto pending = std::move(m_pendingReplies);
    m_pendingReplies.clear();
    for (auto& [id, handler] : pending)
        handler(std::nullopt);
    if (!m_closing) {
        m_closing = true;
        m_client.connectionDidClose(*this);
    }
}

uint8_t* BridgeConnection::inputRoom(size_t& room)
{
    if (m_inputStart) {
        memmove(m_input.get(), m_input.get() + m_inputStart, bufferedBytes());
        m_inputLength -= m_inputStart;
        m_inputStart = 0;
    }
    if (m_inputCapacity - m_inputLength < readChunkSize) {
        size_t capacity = std::max(m_inputCapacity * 2, m_inputLength + readChunkSize);
        auto grown = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        // The first buffer has nothing to carry over (and memcpy may not be given null).
        if (m_inputLength)
            memcpy(grown.get(), m_input.get(), m_inputLength);
        m_input = std::move(grown);
        m_inputCapacity = capacity;
    }
    room = m_inputCapacity - m_inputLength;
    return m_input.get() + m_inputLength;
}

ssize_t BridgeConnection::receive(uint8_t* destination, size_t room)
{
    if (!m_expectsSharedMemory)
        return ::recv(m_fd, destination, room, MSG_DONTWAIT);
    iovec vector { destination, room };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr header {};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    ssize_t count = recvmsg(m_fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (count < 0)
        return count;
    // Every descriptor that comes is owned here; only the first is kept.
    for (cmsghdr* message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message)) {
        if (message->cmsg_level != SOL_SOCKET || message->cmsg_type != SCM_RIGHTS)
            continue;
        size_t descriptors = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < descriptors; ++i) {
            int descriptor;
            memcpy(&descriptor, CMSG_DATA(message) + i * sizeof(int), sizeof(descriptor));
            FileDescriptor received(descriptor);
            if (!m_receivedDescriptor.isValid())
                m_receivedDescriptor = std::move(received);
        }
    }
    return count;
}

bool BridgeConnection::readAvailable(bool block, int64_t deadline)
{
    if (m_fd < 0)
        return false;
    if (m_ring)
        return readShared(block, deadline);
    bool readSomething = false;
    bool mustBlock = block && !hasWholeMessage();
    int64_t spinDeadline = 0;
    while (true) {
        size_t room;
        uint8_t* destination = inputRoom(room);
        ssize_t count = receive(destination, room);
        if (count > 0) {
            m_inputLength += static_cast<size_t>(count);
            readSomething = true;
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
        if (hasQueuedOutput() && !flushOutput())
            return false;
        int64_t now = g_get_monotonic_time();
        if (deadline >= 0 && now >= deadline)
            return true;
        if (canSpin() && !hasQueuedOutput()) {
            if (!spinDeadline)
                spinDeadline = now + spinMicroseconds;
            if (now < spinDeadline) {
                relax();
                continue;
            }
        }
        pollfd descriptor { m_fd, static_cast<short>(POLLIN | (hasQueuedOutput() ? POLLOUT : 0)), 0 };
        int timeout = deadline < 0 ? -1 : static_cast<int>(std::max<int64_t>((deadline - now + 999) / 1000, 1));
        if (poll(&descriptor, 1, timeout) < 0 && errno != EINTR)
            return false;
        if ((descriptor.revents & POLLOUT) && !flushOutput())
            return false;
        if (!(descriptor.revents & (POLLIN | POLLHUP | POLLERR)) && deadline >= 0 && g_get_monotonic_time() >= deadline)
            return true;
    }
}

bool BridgeConnection::readShared(bool block, int64_t deadline)
{
    // A read without waiting comes from the main context's source or a dispatch: the socket is
    // read too, for the wake-ups that woke it and for the peer's end.
    if (!block || hasWholeMessage())
        return drainWakeUps() && pullShared();
    bool spun = !canSpin();
    while (true) {
        if (hasQueuedOutput() && !flushOutput())
            return false;
        size_t buffered = bufferedBytes();
        if (!pullShared())
            return false;
        if (bufferedBytes() != buffered)
            return true;
        int64_t now = g_get_monotonic_time();
        if (deadline >= 0 && now >= deadline)
            return true;
        if (!spun) {
            spun = true;
            spinForInput(deadline >= 0 ? std::min(deadline, now + spinMicroseconds) : now + spinMicroseconds);
            continue;
        }
        pollfd descriptor { m_fd, POLLIN, 0 };
        int timeout = deadline < 0 ? -1 : static_cast<int>(std::max<int64_t>((deadline - now + 999) / 1000, 1));
        if (poll(&descriptor, 1, timeout) < 0 && errno != EINTR)
            return false;
        if ((descriptor.revents & (POLLIN | POLLHUP | POLLERR)) && !drainWakeUps())
            return false;
    }
}

void BridgeConnection::spinForInput(int64_t deadline)
{
    m_ring->setLooking(true);
    Spin spin(deadline);
    // Output that waits for room is left to the caller, which flushes it before it sleeps.
    while (!m_ring->hasInput() && spin.next()) { }
    // Not looking once anything runs: a request may wait in a nested main loop, which only the
    // socket wakes.
    m_ring->setLooking(false);
}

bool BridgeConnection::pullShared()
{
    while (m_ring) {
        size_t room;
        uint8_t* destination = inputRoom(room);
        auto count = m_ring->read(destination, room);
        if (!count)
            return peerBrokeRings();
        m_inputLength += *count;
        if (*count && m_ring->peerWaitsForRoom())
            wakePeer();
        if (*count < room)
            break;
    }
    return isOpen();
}

bool BridgeConnection::peerBrokeRings()
{
    g_warning("Foyer bridge: the peer broke the shared rings, closing the connection");
    close();
    return false;
}

bool BridgeConnection::drainWakeUps()
{
    // Their number means nothing: one wake-up or many, the rings say what there is. A peer that
    // sends nothing else but wake-ups gets a bounded share of each read.
    uint8_t scratch[256];
    for (int reads = 0; reads < 64; ++reads) {
        ssize_t count = ::recv(m_fd, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (count == static_cast<ssize_t>(sizeof(scratch)))
            continue;
        if (count > 0)
            break;
        if (!count)
            return false;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN;
    }
    return true;
}

void BridgeConnection::wakePeer()
{
    // A full socket holds enough wake-ups already.
    uint8_t wakeUp = 0;
    if (::send(m_fd, &wakeUp, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EINTR)
        close();
}

bool BridgeConnection::takeSharedMemory()
{
    if (!m_expectsSharedMemory || !m_receivedDescriptor.isValid())
        return false;
    m_ring = SharedRing::adopt(std::move(m_receivedDescriptor));
    m_expectsSharedMemory = false;
    if (!m_ring)
        return false;
    // After the reply the socket carries nothing but wake-ups, and those read with it are gone:
    // what the peer wrote meanwhile is taken now, or nothing would wake anyone for it.
    m_inputStart = m_inputLength = 0;
    watchOutput(false);
    return pullShared();
}

std::optional<Message> BridgeConnection::takeMessage()
{
    size_t available = bufferedBytes();
    if (available < sizeof(MessageHeader))
        return std::nullopt;
    MessageHeader header;
    memcpy(&header, m_input.get() + m_inputStart, sizeof(header));
    if (header.payloadSize > m_maximumPayloadSize || header.kind < static_cast<uint16_t>(MessageKind::Reply)
        || header.kind > static_cast<uint16_t>(lastMessageKind)) {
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
    // The "v" taken apart by hand, so the payload is the value's own bytes rather than a wrapper and
    // its child. What GLib would read as the unit value, a malformed one is.
    auto variant = readWireVariant(WireBytes(static_cast<const uint8_t*>(data), header.payloadSize));
    const gchar* typeEnd = nullptr;
    bool isValid = variant
        && g_variant_type_string_scan(variant->type.data(), variant->type.data() + variant->type.size(), &typeEnd)
        && typeEnd == variant->type.data() + variant->type.size()
        && g_variant_type_is_definite(reinterpret_cast<const GVariantType*>(variant->type.data()));
    // A value of a fixed-size type of another size is, to GLib, zeros: to the bridge, the unit value.
    if (isValid) {
        auto fixedSize = wireFixedSize(variant->type);
        isValid = !fixedSize || *fixedSize == variant->content.size();
    }
    Message message { static_cast<MessageKind>(header.kind), header.flags, header.id, MessagePayload() };
    if (isValid)
        message.payload = MessagePayload(data, variant->content.size(), variant->type);
    else
        g_free(data);
    return message;
}

void BridgeConnection::handle(Message&& message)
{
    m_lastActivity = g_get_monotonic_time();
    if (message.kind != MessageKind::Reply && message.kind != MessageKind::ErrorReply) {
        m_client.connectionDidReceiveRequest(*this, std::move(message));
        return;
    }
    if (message.flags & SharesMemory) {
        // A reply that brings rings nobody asked for, or without them, comes from a broken peer:
        // what it sends next cannot be told from its wake-ups.
        if (!takeSharedMemory()) {
            close();
            return;
        }
    } else if (m_expectsSharedMemory) {
        m_expectsSharedMemory = false;
        m_receivedDescriptor.reset();
    }
    // A reply nobody waits for any more (its wait timed out) is dropped.
    auto pending = m_pendingReplies.extract(message.id);
    if (pending.empty())
        return;
    if (message.kind == MessageKind::Reply)
        pending.mapped()(std::move(message.payload));
    else
        pending.mapped()(std::nullopt);
}

// The payload goes as the serialised "v" that holds it: its own bytes, a zero, its type.
template <typename WriteContent>
bool BridgeConnection::writeVariant(MessageKind kind, uint16_t flags, uint64_t id, std::string_view type,
    size_t contentSize, const WriteContent& writeContent, int attachedDescriptor)
{
    if (m_fd < 0)
        return false;
    if ((flags & SharesMemory) && kind != MessageKind::Reply && kind != MessageKind::ErrorReply)
        m_expectsSharedMemory = !m_ring;
    size_t size = contentSize + 1 + type.size();
    if (size > maximumPayloadSize)
        return false;
    std::unique_ptr<uint8_t[]> large;
    uint8_t* buffer = outputBuffer(sizeof(MessageHeader) + size, large);
    MessageHeader header { static_cast<uint32_t>(size), static_cast<uint16_t>(kind), flags, id };
    memcpy(buffer, &header, sizeof(header));
    writeContent(buffer + sizeof(header));
    buffer[sizeof(header) + contentSize] = 0;
    memcpy(buffer + sizeof(header) + contentSize + 1, type.data(), type.size());
    if (attachedDescriptor >= 0)
        return sendWithDescriptor(buffer, sizeof(MessageHeader) + size, attachedDescriptor);
    return sendOrQueue(buffer, sizeof(MessageHeader) + size);
}

bool BridgeConnection::writeMessage(
    MessageKind kind, uint16_t flags, uint64_t id, GVariant* payload, int attachedDescriptor)
{
    GVariantPtr owned = adoptVariant(payload ? payload : g_variant_new_tuple(nullptr, 0));
    return writeVariant(
        kind, flags, id, g_variant_get_type_string(owned.get()), g_variant_get_size(owned.get()),
        [&](uint8_t* content) { g_variant_store(owned.get(), content); }, attachedDescriptor);
}

bool BridgeConnection::writeSerialised(
    MessageKind kind, uint16_t flags, uint64_t id, std::string_view type, WireBytes content)
{
    return writeVariant(kind, flags, id, type, content.size(), [&](uint8_t* destination) {
        if (!content.empty())
            memcpy(destination, content.data(), content.size());
    });
}

uint8_t* BridgeConnection::outputBuffer(size_t length, std::unique_ptr<uint8_t[]>& large)
{
    // Small messages, nearly all of them, reuse one buffer; a large one gets its own for the while.
    if (length > reusedOutputCapacity) {
        large = std::make_unique_for_overwrite<uint8_t[]>(length);
        return large.get();
    }
    if (!m_output)
        m_output = std::make_unique_for_overwrite<uint8_t[]>(reusedOutputCapacity);
    return m_output.get();
}

bool BridgeConnection::sendWithDescriptor(const uint8_t* buffer, size_t length, int descriptor)
{
    iovec vector { const_cast<uint8_t*>(buffer), length };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header {};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    cmsghdr* message = CMSG_FIRSTHDR(&header);
    message->cmsg_level = SOL_SOCKET;
    message->cmsg_type = SCM_RIGHTS;
    message->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(message), &descriptor, sizeof(int));
    ssize_t count;
    do
        count = sendmsg(m_fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (count < 0 && errno == EINTR);
    // Only sent on a fresh connection, whose socket is empty: a message that does not leave whole
    // at once cannot be told apart from the wake-ups that follow it.
    if (count != static_cast<ssize_t>(length)) {
        close();
        return false;
    }
    return true;
}

std::optional<size_t> BridgeConnection::writeToRing(const uint8_t* data, size_t length)
{
    auto count = m_ring->write(data, length);
    if (!count) {
        peerBrokeRings();
        return std::nullopt;
    }
    if (*count && m_ring->peerNeedsWakeUp())
        wakePeer();
    return isOpen() ? count : std::nullopt;
}

bool BridgeConnection::writeShared(const uint8_t* buffer, size_t length)
{
    size_t written = 0;
    if (!hasQueuedOutput()) {
        auto count = writeToRing(buffer, length);
        if (!count)
            return false;
        written = *count;
    }
    if (written == length)
        return true;
    if (!hasQueuedOutput()) {
        m_queued.clear();
        m_queuedStart = 0;
    }
    m_queued.insert(m_queued.end(), buffer + written, buffer + length);
    // Room the peer made since the write is seen by this flush, or the peer sees the flag.
    m_ring->setWaitingForRoom(true);
    return flushOutput();
}

bool BridgeConnection::sendOrQueue(const uint8_t* buffer, size_t length)
{
    if (m_ring)
        return writeShared(buffer, length);
    // Behind a queue, a message waits its turn.
    size_t written = 0;
    if (!hasQueuedOutput()) {
        auto count = sendWhatFits(buffer, length);
        if (!count)
            return false;
        written = *count;
    }
    if (written < length) {
        if (!hasQueuedOutput()) {
            m_queued.clear();
            m_queuedStart = 0;
            watchOutput(true);
        }
        m_queued.insert(m_queued.end(), buffer + written, buffer + length);
    }
    return true;
}

std::optional<size_t> BridgeConnection::sendWhatFits(const uint8_t* data, size_t length)
{
    size_t written = 0;
    while (written < length) {
        ssize_t count = ::send(m_fd, data + written, length - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            written += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno == EAGAIN)
            break;
        close();
        return std::nullopt;
    }
    return written;
}

bool BridgeConnection::flushOutput()
{
    if (m_ring) {
        if (hasQueuedOutput()) {
            auto count = writeToRing(m_queued.data() + m_queuedStart, m_queued.size() - m_queuedStart);
            if (!count)
                return false;
            m_queuedStart += *count;
        }
        if (hasQueuedOutput())
            return true;
        m_queued.clear();
        m_queuedStart = 0;
        m_ring->setWaitingForRoom(false);
        return true;
    }
    if (hasQueuedOutput()) {
        auto count = sendWhatFits(m_queued.data() + m_queuedStart, m_queued.size() - m_queuedStart);
        if (!count)
            return false;
        m_queuedStart += *count;
    }
    if (hasQueuedOutput())
        return true;
    m_queued.clear();
    m_queuedStart = 0;
    watchOutput(false);
    return true;
}

bool BridgeConnection::send(MessageKind kind, uint16_t flags, GVariant* payload)
{
    return writeMessage(kind, flags, m_nextRequestId++, payload);
}

template <typename Write> uint64_t BridgeConnection::registerRequest(ReplyHandler handler, const Write& write)
{
    if (!isOpen()) {
        handler(std::nullopt);
        return 0;
    }
    uint64_t id = m_nextRequestId++;
    // Before the write: a write that fails closes the connection, which answers every pending request.
    m_pendingReplies.emplace(id, std::move(handler));
    if (!write(id)) {
        if (auto pending = m_pendingReplies.extract(id); !pending.empty())
            pending.mapped()(std::nullopt);
        return 0;
    }
    return id;
}

uint64_t BridgeConnection::sendRequest(MessageKind kind, uint16_t flags, GVariant* payload, ReplyHandler handler)
{
    GVariantPtr owned = adoptVariant(payload);
    return registerRequest(std::move(handler), [&](uint64_t id) { return writeMessage(kind, flags, id, owned.get()); });
}

uint64_t BridgeConnection::sendRequest(
    MessageKind kind, uint16_t flags, std::string_view type, WireBytes content, ReplyHandler handler)
{
    return registerRequest(
        std::move(handler), [&](uint64_t id) { return writeSerialised(kind, flags, id, type, content); });
}

Reply BridgeConnection::sendRequest(
    MessageKind kind, uint16_t flags, GVariant* payload, WaitMode mode, int64_t timeoutMicroseconds)
{
    auto protect = shared_from_this();
    std::optional<Reply> reply;
    uint64_t id = sendRequest(kind, flags, payload, [&reply](Reply&& received) { reply = std::move(received); });
    return waitForReply(id, reply, mode, timeoutMicroseconds);
}

Reply BridgeConnection::sendRequest(MessageKind kind, uint16_t flags, std::string_view type, WireBytes payload,
    WaitMode mode, int64_t timeoutMicroseconds)
{
    auto protect = shared_from_this();
    std::optional<Reply> reply;
    uint64_t id = sendRequest(kind, flags, type, payload, [&reply](Reply&& received) { reply = std::move(received); });
    return waitForReply(id, reply, mode, timeoutMicroseconds);
}

Reply BridgeConnection::waitForReply(
    uint64_t id, std::optional<Reply>& reply, WaitMode mode, int64_t timeoutMicroseconds)
{
    if (!id || waitUntil([&] { return reply.has_value(); }, mode, timeoutMicroseconds))
        return reply ? std::move(*reply) : std::nullopt;
    // Given up on: its reply, should it still come, must not write to this frame.
    abandonRequest(id);
    return std::nullopt;
}

void BridgeConnection::sendReply(uint64_t requestId, GVariant* payload)
{
    m_lastActivity = g_get_monotonic_time();
    writeMessage(MessageKind::Reply, 0, requestId, payload);
    ++m_repliesSent;
}

void BridgeConnection::sendReply(uint64_t requestId, std::string_view type, WireBytes payload)
{
    m_lastActivity = g_get_monotonic_time();
    writeSerialised(MessageKind::Reply, 0, requestId, type, payload);
    ++m_repliesSent;
}

void BridgeConnection::sendReplySharingMemory(uint64_t requestId, GVariant* payload)
{
    // Whatever the peer sent after its request would be read as wake-ups: with anything there,
    // it stays on the socket.
    auto ring = !m_ring && isOpen() && !hasQueuedOutput() && !bufferedBytes() ? SharedRing::create() : nullptr;
    if (!ring) {
        sendReply(requestId, payload);
        return;
    }
    m_lastActivity = g_get_monotonic_time();
    if (writeMessage(MessageKind::Reply, SharesMemory, requestId, payload, ring->descriptor()))
        m_ring = std::move(ring);
    ++m_repliesSent;
}

void BridgeConnection::sendErrorReply(uint64_t requestId)
{
    m_lastActivity = g_get_monotonic_time();
    writeMessage(MessageKind::ErrorReply, 0, requestId, nullptr);
    ++m_repliesSent;
}

bool BridgeConnection::waitUntil(const std::function<bool()>& isDone, WaitMode mode, int64_t timeoutMicroseconds)
{
    auto protect = shared_from_this();
    m_lastActivity = g_get_monotonic_time();
    auto deadline = [&] { return timeoutMicroseconds < 0 ? int64_t(-1) : m_lastActivity + timeoutMicroseconds; };
    // Wakes the main context at the deadline, should nothing else.
    GSource* alarm = nullptr;
    if (mode == WaitMode::EventLoop && timeoutMicroseconds >= 0) {
        alarm = g_source_new(&alarmSourceFunctions, sizeof(GSource));
        g_source_set_can_recurse(alarm, TRUE);
        g_source_attach(alarm, nullptr);
    }
    bool done = false;
    while (!(done = isDone())) {
        if (!isOpen() || (timeoutMicroseconds >= 0 && g_get_monotonic_time() >= deadline()))
            break;
        // What an earlier read left in the buffer first: no source wakes up for it.
        if (auto message = takeMessage()) {
            handle(std::move(*message));
            continue;
        }
        if (!isOpen())
            break;
        if (mode == WaitMode::EventLoop) {
            if (alarm)
                g_source_set_ready_time(alarm, deadline());
            g_main_context_iteration(nullptr, TRUE);
            continue;
        }
        if (!readAvailable(true, deadline())) {
            while (auto message = takeMessage())
                handle(std::move(*message));
            close();
        }
    }
    if (alarm) {
        g_source_destroy(alarm);
        g_source_unref(alarm);
    }
    return done;
}

bool BridgeConnection::waitUntilTime(const std::function<bool()>& isDone, int64_t deadline)
{
    auto protect = shared_from_this();
    // The wait's own time-out counts from the other side's last message, which a page's timers
    // keep renewing: the alarm ends this wait on the clock instead.
    GSource* alarm = g_source_new(&alarmSourceFunctions, sizeof(GSource));
    g_source_set_can_recurse(alarm, TRUE);
    g_source_set_ready_time(alarm, deadline);
    g_source_attach(alarm, nullptr);
    waitUntil([&] { return isDone() || g_get_monotonic_time() >= deadline; }, WaitMode::EventLoop);
    g_source_destroy(alarm);
    g_source_unref(alarm);
    return isDone();
}

}
