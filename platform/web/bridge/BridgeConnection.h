#pragma once

#include "platform/foundation/GLibPointers.h"
#include "platform/web/bridge/BridgeMessage.h"
#include "platform/web/bridge/BridgeTransport.h"
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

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

// How a wait for the other side lets the rest of the process run meanwhile.
enum class WaitMode {
    // Reads only this connection: nothing else of the thread runs until the wait ends. For a page
    // script's short call, inside which no timer or event of the page may run.
    Blocking,
    // Runs the thread's default main context, so every other source (the engine's own messages,
    // timers, signals, other connections, child watches) is served meanwhile. The shell always
    // waits this way: whatever a page does, its window repaints and it answers a signal.
    EventLoop,
};

// A reply's payload; none when the other side answered with an error or the connection closed.
using Reply = std::optional<MessagePayload>;
using ReplyHandler = std::function<void(Reply&&)>;

// One end of the bridge socket: framing, requests with replies matched by id at any depth, and
// the dispatch of the other side's requests.
//
// Every message goes through one pump: what arrives is read into a buffer and dispatched from
// there, whether the connection is idle (its main-context source), waits for a reply, or has more
// to write than the socket takes. Writes never block: what the socket does not take waits in an
// output queue and leaves as the peer reads, so two sides writing at once cannot dead-lock.
//
// A request sent with the SharesMemory flag asks for shared rings; the other side gives them with
// its reply (sendReplySharingMemory). From then on messages go through the rings, the same pump
// reading and writing them, and the socket carries only wake-ups for a side that is not looking
// (and, as before, the end of the peer).
class BridgeConnection : public std::enable_shared_from_this<BridgeConnection>, private BridgeTransportClient {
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

    bool isOpen() const { return m_transport.isOpen(); }
    int descriptor() const { return m_transport.descriptor(); }
    // A message announced larger than this closes the connection before its payload is read.
    void setMaximumPayloadSize(uint32_t size) { m_maximumPayloadSize = size; }
    // A peer that has not shown who it is has asked nothing to answer: with this set, a reply
    // from it closes the connection.
    void setRefusesReplies(bool refuses) { m_refusesReplies = refuses; }
    // While more than `bytes` of output wait for the peer to take them, nothing more of its is
    // read, so a peer that asks and never reads cannot make this side hold its answers without
    // end; after `graceMicroseconds` of that the connection closes. One message may be larger:
    // the bound is on the backlog before it. None unless set.
    void setOutputBacklogLimit(size_t bytes, int64_t graceMicroseconds);
    size_t queuedOutputBytes() const { return m_transport.queuedBytes(); }
    size_t inputCapacity() const { return m_transport.inputCapacity(); }
    // Every pending request fails, and the client hears of it once.
    void close();

    // A message that needs no reply.
    bool send(MessageKind, uint16_t flags, GVariant* payload);
    // A request whose reply is handed to `handler` whenever it arrives (at once, with none, when
    // the connection is closed or closes before then). Returns the request's id, 0 when closed.
    uint64_t sendRequest(MessageKind, uint16_t flags, GVariant* payload, ReplyHandler);
    // A request, and its reply; waits as `mode` says, and gives up once the other side has been
    // silent for `timeoutMicroseconds` (negative: never): it neither sent anything nor got an
    // answer for that long. A request given up on gets its late reply dropped.
    Reply sendRequest(MessageKind, uint16_t flags, GVariant* payload, WaitMode, int64_t timeoutMicroseconds = -1);
    // The same with a payload serialised already (by a WireWriter, say), of GVariant type `type`.
    Reply sendRequest(MessageKind, uint16_t flags, std::string_view type, WireBytes payload, WaitMode,
        int64_t timeoutMicroseconds = -1);
    // The reply of a request nobody waits for any more is dropped when it comes.
    void abandonRequest(uint64_t requestId) { m_pendingReplies.erase(requestId); }
    void sendReply(uint64_t requestId, GVariant* payload);
    void sendReply(uint64_t requestId, std::string_view type, WireBytes payload);
    void sendErrorReply(uint64_t requestId);
    // A reply to a request that asked for shared rings, with the rings; a plain reply when they
    // cannot be made, and the asking side stays on the socket.
    void sendReplySharingMemory(uint64_t requestId, GVariant* payload);
    bool sharesMemory() const { return m_transport.sharesMemory(); }

    // Waits until `isDone` answers true, the connection closes, or the other side has been silent
    // for the time-out; true when `isDone` did.
    bool waitUntil(const std::function<bool()>& isDone, WaitMode, int64_t timeoutMicroseconds = -1);
    // Serves the main context until `isDone` answers true, the connection closes, or the monotonic
    // clock reaches `deadline`, however busy the other side is meanwhile; true when `isDone` did.
    bool waitUntilTime(const std::function<bool()>& isDone, int64_t deadline);

    // Reads whatever has arrived and dispatches it; false once the connection is closed.
    bool dispatchAvailable();

private:
    friend struct BridgeSourceFunctions;
    bool writeMessage(MessageKind, uint16_t flags, uint64_t id, GVariant* payload, int attachedDescriptor = -1);
    // A message whose payload is `content`, the serialised form of a value of type `type`.
    bool writeSerialised(MessageKind, uint16_t flags, uint64_t id, std::string_view type, WireBytes content);
    template <typename WriteContent>
    bool writeVariant(MessageKind, uint16_t flags, uint64_t id, std::string_view type, size_t contentSize,
        const WriteContent&, int attachedDescriptor = -1);
    uint8_t* outputBuffer(size_t length, std::unique_ptr<uint8_t[]>& large);
    bool dispatchBuffered();
    uint64_t sendRequest(MessageKind, uint16_t flags, std::string_view type, WireBytes content, ReplyHandler);
    template <typename Write> uint64_t registerRequest(ReplyHandler, const Write&);
    Reply waitForReply(uint64_t id, std::optional<Reply>& reply, WaitMode, int64_t timeoutMicroseconds);
    void transportDidFail() override { close(); }
    void transportShouldWatchOutput(bool) override;
    // Reads what has arrived; with `block`, and no whole message buffered yet, waits for more
    // until `deadline` (monotonic microseconds, negative: none).
    bool readAvailable(bool block, int64_t deadline = -1);
    std::optional<Message> takeMessage();
    bool hasWholeMessage() const;
    void handle(Message&&);
    void linger();
    // Whether the output backlog is past its bound, reading held back meanwhile.
    bool holdsBackInput();

    BridgeTransport m_transport;
    BridgeConnectionClient& m_client;
    uint64_t m_nextRequestId { 1 };
    uint32_t m_maximumPayloadSize { maximumPayloadSize };
    // One reused buffer for the messages that leave whole at once, nearly all of them.
    std::unique_ptr<uint8_t[]> m_output;
    std::unordered_map<uint64_t, ReplyHandler> m_pendingReplies;
    GSourcePtr m_source;
    gpointer m_sourceTag { nullptr };
    bool m_closing { false };
    bool m_lingers { false };
    uint64_t m_repliesSent { 0 };
    bool m_refusesReplies { false };
    size_t m_backlogLimit { std::numeric_limits<size_t>::max() };
    int64_t m_backlogGraceMicroseconds { 0 };
    // Set while the backlog is past its bound: it closes the connection when the grace is over.
    GSourcePtr m_backlogAlarm;
    // When the other side last sent something or got an answer, for the waits that give up on silence.
    int64_t m_lastActivity { 0 };
};

}
