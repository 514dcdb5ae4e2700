#pragma once

#include "platform/web/bridge/BridgeMessage.h"
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace Foyer {

class BridgeConnection;

class BridgeConnectionClient {
public:
    virtual ~BridgeConnectionClient() = default;
    // A request from the other side. Runs whenever the connection reads one: while idle, and
    // inside any wait for a reply (the bridge is re-entrant both ways). A request that expects a
    // reply must get exactly one, now or later, through sendReply / sendErrorReply.
    virtual void connectionDidReceiveRequest(BridgeConnection&, Message&&) = 0;
    virtual void connectionDidClose(BridgeConnection&) = 0;
};

enum class WaitMode {
    // Reads only this connection until the reply arrives.
    Blocking,
    // Runs the thread's default main context until the reply arrives, so other sources (timers,
    // other connections, child watches) are served meanwhile.
    EventLoop,
};

// One end of the bridge socket: framing, requests with replies matched by id at any depth, and
// the dispatch of the other side's requests.
class BridgeConnection : public std::enable_shared_from_this<BridgeConnection> {
public:
    // Takes ownership of a connected stream socket.
    BridgeConnection(int fd, BridgeConnectionClient&);
    ~BridgeConnection();
    BridgeConnection(const BridgeConnection&) = delete;
    BridgeConnection& operator=(const BridgeConnection&) = delete;

    // Serves requests that arrive while nobody waits, from the default main context.
    void startWatching();
    // After answering requests from the main context, keep reading for a few microseconds before
    // going back to it, on a machine where the other side runs meanwhile: the side that answers
    // a stream of calls then needs no wake-up for each.
    void setLingers(bool lingers) { m_lingers = lingers; }

    bool isOpen() const { return m_fd >= 0; }
    // A message announced larger than this closes the connection before its payload is read.
    void setMaximumPayloadSize(uint32_t size) { m_maximumPayloadSize = size; }
    int fileDescriptor() const { return m_fd; }
    void close();

    // A request that needs no reply.
    bool send(MessageKind, uint16_t flags, GVariant* payload);
    // A request, and its reply's payload; no value when the connection closed or the other side
    // answered with an error.
    std::optional<GVariantPtr> sendRequest(MessageKind, uint16_t flags, GVariant* payload, WaitMode = WaitMode::Blocking);
    void sendReply(uint64_t requestId, GVariant* payload);
    void sendErrorReply(uint64_t requestId);

    // Streamed requests sent and not yet acknowledged.
    unsigned streamedInFlight() const { return m_streamedInFlight; }
    bool sendStreamed(MessageKind, uint16_t flags, GVariant* payload);

    // Reads whatever has arrived and dispatches it; false once the connection is closed.
    bool dispatchAvailable();

private:
    friend struct BridgeSourceFunctions;
    bool writeMessage(MessageKind, uint16_t flags, uint64_t id, GVariant* payload);
    bool readAvailable(bool block);
    std::optional<Message> takeMessage();
    void handle(Message&&);
    bool waitForReply(uint64_t id, WaitMode);
    void linger();

    int m_fd { -1 };
    BridgeConnectionClient& m_client;
    uint64_t m_nextRequestId { 1 };
    unsigned m_streamedInFlight { 0 };
    uint32_t m_maximumPayloadSize { maximumPayloadSize };
    // Bytes read and not yet taken, at [m_inputStart, m_inputLength) of a buffer that is never
    // zero-filled: one message costs no more than its own bytes.
    std::unique_ptr<uint8_t[]> m_input;
    size_t m_inputCapacity { 0 };
    size_t m_inputLength { 0 };
    size_t m_inputStart { 0 };
    size_t bufferedBytes() const { return m_inputLength - m_inputStart; }
    std::unique_ptr<uint8_t[]> m_output;
    std::unordered_map<uint64_t, std::optional<GVariantPtr>> m_replies;
    GSource* m_source { nullptr };
    bool m_closing { false };
    bool m_lingers { false };
    uint64_t m_repliesSent { 0 };
};

}
