#include "platform/web/bridge/BridgeConnection.h"

#include <algorithm>
#include <cstring>

namespace Foyer {

namespace {

    struct ConnectionSource {
        GSource base;
        BridgeConnection* connection;
    };

    constexpr size_t reusedOutputCapacity = 64 * 1024;

    // How long a lingering connection keeps reading after it served a request. A page's script seldom
    // makes one call alone, and its next one comes within microseconds.
    constexpr int64_t lingerMicroseconds = 30;
    // The longest a lingering connection keeps the main context from its other sources.
    constexpr int64_t lingerLimitMicroseconds = 2000;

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
    : m_transport(fd, *this)
    , m_client(client)
{
}

BridgeConnection::~BridgeConnection()
{
    m_closing = true;
    m_source.reset();
}

void BridgeConnection::startWatching()
{
    if (m_source || !isOpen())
        return;
    m_source.reset(g_source_new(&connectionSourceFunctions, sizeof(ConnectionSource)));
    auto* source = m_source.get();
    reinterpret_cast<ConnectionSource*>(source)->connection = this;
    m_sourceTag = g_source_add_unix_fd(source, m_transport.descriptor(), inputConditions);
    // Requests arrive inside nested main loops (a page waiting in a dialog or a child process).
    g_source_set_can_recurse(source, TRUE);
    g_source_set_name(source, "Foyer bridge");
    g_source_attach(source, nullptr);
    transportShouldWatchOutput(m_transport.hasQueuedOutput());
}

void BridgeConnection::transportShouldWatchOutput(bool watches)
{
    if (!m_source || !m_sourceTag)
        return;
    // Held back on the socket alone, only the peer's end is heard; the rings' wake-ups come
    // through the socket, and say when the peer made room.
    auto conditions = m_backlogAlarm && !m_transport.sharesMemory() ? static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR)
                                                                    : inputConditions;
    g_source_modify_unix_fd(
        m_source.get(), m_sourceTag, watches ? static_cast<GIOCondition>(conditions | G_IO_OUT) : conditions);
}

void BridgeConnection::setOutputBacklogLimit(size_t bytes, int64_t graceMicroseconds)
{
    m_backlogLimit = bytes;
    m_backlogGraceMicroseconds = graceMicroseconds;
}

bool BridgeConnection::holdsBackInput()
{
    bool holds = m_transport.queuedBytes() > m_backlogLimit;
    if (holds == static_cast<bool>(m_backlogAlarm))
        return holds;
    if (holds) {
        m_backlogAlarm.reset(g_timeout_source_new(static_cast<guint>(m_backlogGraceMicroseconds / 1000)));
        g_source_set_callback(
            m_backlogAlarm.get(),
            [](gpointer data) -> gboolean {
                g_warning("Foyer bridge: the peer takes none of its answers, closing the connection");
                static_cast<BridgeConnection*>(data)->close();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_set_can_recurse(m_backlogAlarm.get(), TRUE);
        g_source_attach(m_backlogAlarm.get(), nullptr);
    } else
        m_backlogAlarm.reset();
    transportShouldWatchOutput(m_transport.hasQueuedOutput());
    return holds;
}

bool BridgeConnection::hasWholeMessage() const
{
    if (m_backlogAlarm)
        return false;
    size_t buffered = m_transport.bufferedBytes();
    if (buffered < sizeof(MessageHeader))
        return false;
    MessageHeader header;
    memcpy(&header, m_transport.bufferedData(), sizeof(header));
    // A header past the limit is whole enough: taking it closes the connection.
    return header.payloadSize > m_maximumPayloadSize || buffered >= sizeof(MessageHeader) + header.payloadSize;
}

bool BridgeConnection::readAvailable(bool block, int64_t deadline)
{
    // A whole message in the buffer is something to dispatch already: no wait for more.
    return m_transport.read(block && !hasWholeMessage(), deadline);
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
    if (connection->dispatchAvailable() && connection->m_lingers && connection->m_repliesSent != replies
        && BridgeTransport::canSpin())
        connection->linger();
    return G_SOURCE_CONTINUE;
}

bool BridgeConnection::dispatchAvailable()
{
    if (!isOpen())
        return false;
    auto protect = shared_from_this();
    if (m_transport.hasQueuedOutput() && !m_transport.flushOutput())
        return false;
    if (holdsBackInput()) {
        // What the peer asks waits until it takes what it was given; a wake-up may say it did.
        if (!m_transport.takeWakeUps()) {
            close();
            return false;
        }
        if (m_transport.hasQueuedOutput() && !m_transport.flushOutput())
            return false;
        if (holdsBackInput())
            return true;
    }
    if (!readAvailable(false)) {
        // Dispatch what arrived before the end, then close.
        while (auto message = takeMessage())
            handle(std::move(*message));
        close();
        return false;
    }
    // The read took the peer's wake-ups, and one may have said it made room in the ring: flushed
    // only before the read, the rest of a long message would wait for a wake-up that never comes.
    if (m_transport.hasQueuedOutput() && !m_transport.flushOutput())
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
    if (m_transport.sharesMemory()) {
        // Only the ring is looked at: the socket's wake-ups and end wait for the main context.
        while (std::min(deadline, limit) > now && !m_backlogAlarm) {
            m_transport.spinForInput(std::min(deadline, limit));
            uint64_t replies = m_repliesSent;
            if (!m_transport.pullShared() || !dispatchBuffered())
                return;
            now = g_get_monotonic_time();
            if (m_repliesSent != replies)
                deadline = now + lingerMicroseconds;
        }
        return;
    }
    while ((now = g_get_monotonic_time()) < deadline && now < limit && !m_backlogAlarm) {
        size_t buffered = m_transport.bufferedBytes();
        if (!readAvailable(false)) {
            dispatchAvailable();
            return;
        }
        if (m_transport.bufferedBytes() == buffered) {
            BridgeTransport::relax();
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
    if (!isOpen())
        return;
    auto protect = shared_from_this();
    m_source.reset();
    m_sourceTag = nullptr;
    m_backlogAlarm.reset();
    m_transport.close();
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

std::optional<Message> BridgeConnection::takeMessage()
{
    if (holdsBackInput())
        return std::nullopt;
    size_t available = m_transport.bufferedBytes();
    if (available < sizeof(MessageHeader))
        return std::nullopt;
    MessageHeader header;
    memcpy(&header, m_transport.bufferedData(), sizeof(header));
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
    GCharPtr data(static_cast<char*>(g_malloc(header.payloadSize ? header.payloadSize : 1)));
    memcpy(data.get(), m_transport.bufferedData() + sizeof(header), header.payloadSize);
    m_transport.consume(sizeof(header) + header.payloadSize);
    // The "v" taken apart by hand, so the payload is the value's own bytes rather than a wrapper and
    // its child. What GLib would read as the unit value, a malformed one is.
    auto variant = readWireVariant(WireBytes(reinterpret_cast<const uint8_t*>(data.get()), header.payloadSize));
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
        message.payload = MessagePayload(data.release(), variant->content.size(), variant->type);
    return message;
}

void BridgeConnection::handle(Message&& message)
{
    m_lastActivity = g_get_monotonic_time();
    if (message.kind != MessageKind::Reply && message.kind != MessageKind::ErrorReply) {
        m_client.connectionDidReceiveRequest(*this, std::move(message));
        return;
    }
    if (m_refusesReplies) {
        close();
        return;
    }
    if (message.flags & SharesMemory) {
        // A reply that brings rings nobody asked for, or without them, comes from a broken peer:
        // what it sends next cannot be told from its wake-ups.
        if (!m_transport.adoptReceivedRing()) {
            close();
            return;
        }
    } else
        m_transport.stopExpectingRing();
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
    if (!isOpen())
        return false;
    if ((flags & SharesMemory) && kind != MessageKind::Reply && kind != MessageKind::ErrorReply)
        m_transport.setExpectsRing(!m_transport.sharesMemory());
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
        return m_transport.sendWithDescriptor(buffer, sizeof(MessageHeader) + size, attachedDescriptor);
    return m_transport.send(buffer, sizeof(MessageHeader) + size);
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
    auto ring = !sharesMemory() && isOpen() && !m_transport.hasQueuedOutput() && !m_transport.bufferedBytes()
        ? SharedRing::create()
        : nullptr;
    if (!ring) {
        sendReply(requestId, payload);
        return;
    }
    m_lastActivity = g_get_monotonic_time();
    if (writeMessage(MessageKind::Reply, SharesMemory, requestId, payload, ring->descriptor()))
        m_transport.useRing(std::move(ring));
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
    GSourcePtr alarm;
    if (mode == WaitMode::EventLoop && timeoutMicroseconds >= 0) {
        alarm.reset(g_source_new(&alarmSourceFunctions, sizeof(GSource)));
        g_source_set_can_recurse(alarm.get(), TRUE);
        g_source_attach(alarm.get(), nullptr);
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
                g_source_set_ready_time(alarm.get(), deadline());
            g_main_context_iteration(nullptr, TRUE);
            continue;
        }
        if (!readAvailable(true, deadline())) {
            while (auto message = takeMessage())
                handle(std::move(*message));
            close();
        }
    }
    return done;
}

bool BridgeConnection::waitUntilTime(const std::function<bool()>& isDone, int64_t deadline)
{
    auto protect = shared_from_this();
    // The wait's own time-out counts from the other side's last message, which a page's timers
    // keep renewing: the alarm ends this wait on the clock instead.
    GSourcePtr alarm(g_source_new(&alarmSourceFunctions, sizeof(GSource)));
    g_source_set_can_recurse(alarm.get(), TRUE);
    g_source_set_ready_time(alarm.get(), deadline);
    g_source_attach(alarm.get(), nullptr);
    waitUntil([&] { return isDone() || g_get_monotonic_time() >= deadline; }, WaitMode::EventLoop);
    alarm.reset();
    return isDone();
}

}
