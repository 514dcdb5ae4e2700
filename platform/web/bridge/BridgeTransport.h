#pragma once

#include "platform/foundation/FileDescriptor.h"
#include "platform/web/bridge/SharedRing.h"
#include <cstdint>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace Foyer {

class BridgeTransportClient {
public:
    virtual ~BridgeTransportClient() = default;
    // The socket or the rings failed: the connection ends now, with whatever is still buffered.
    virtual void transportDidFail() = 0;
    // Output waits for the socket to take it, or no longer does: whoever serves the main context
    // should, or need not, hear when the socket has room.
    virtual void transportShouldWatchOutput(bool) = 0;
};

// The bytes of one bridge socket, and of the shared rings once the two sides have them: what has
// arrived waits in an input buffer for the connection to frame it, and what the peer has not
// taken yet waits in an output queue, so no write ever blocks. A blocking read spins for a moment
// before it sleeps in poll, since most answers come within microseconds.
class BridgeTransport {
public:
    // Takes ownership of a connected stream socket.
    BridgeTransport(int fd, BridgeTransportClient&);
    BridgeTransport(const BridgeTransport&) = delete;
    BridgeTransport& operator=(const BridgeTransport&) = delete;

    bool isOpen() const { return m_fd.isValid(); }
    int descriptor() const { return m_fd.get(); }
    // Closes the socket and drops whatever is buffered either way, and the rings.
    void close();

    // Whether a wait may spin: on one processor the other side can only answer once this one stops.
    static bool canSpin();
    // Between two looks at the socket.
    static void relax();

    // Bytes read and not yet taken.
    const uint8_t* bufferedData() const { return m_input.get() + m_inputStart; }
    size_t bufferedBytes() const { return m_inputLength - m_inputStart; }
    void consume(size_t length);
    // The input buffer's size, which grows with what has arrived and never with what a header
    // announces; for tests.
    size_t inputCapacity() const { return m_inputCapacity; }

    // Reads what the socket (or the ring) holds; with `block`, waits for something first
    // (flushing the output queue meanwhile) until `deadline` (monotonic microseconds, negative:
    // none). False once the peer is gone or the transport failed.
    bool read(bool block, int64_t deadline = -1);
    // Moves what the ring holds into the input buffer; false when the connection is closed.
    bool pullShared();
    // Looks at the ring, and nothing else, until something comes or `deadline` passes.
    void spinForInput(int64_t deadline);

    // Sends what the peer takes now and queues the rest; false when the transport failed.
    bool send(const uint8_t*, size_t length);
    // The whole message at once, with a descriptor; false (and failed) when the socket does not take it.
    bool sendWithDescriptor(const uint8_t*, size_t length, int descriptor);
    bool hasQueuedOutput() const { return m_queuedStart < m_queued.size(); }
    size_t queuedBytes() const { return m_queued.size() - m_queuedStart; }
    // Reads nothing but the peer's wake-ups and its end, when the rings carry the messages; false
    // when the connection is closed.
    bool takeWakeUps() { return !m_ring || drainWakeUps(); }
    bool flushOutput();

    bool sharesMemory() const { return m_ring != nullptr; }
    // The rings this side made and gave the peer.
    void useRing(std::unique_ptr<SharedRing> ring) { m_ring = std::move(ring); }
    // Between asking for the rings and the reply, a read also takes the descriptor the reply brings.
    void setExpectsRing(bool expects) { m_expectsSharedMemory = expects; }
    // The rings the reply brought; false when none came or they are no such file.
    bool adoptReceivedRing();
    // The reply came without rings: a descriptor that came with it is dropped.
    void stopExpectingRing();

private:
    // One read of the socket; while a reply may bring the rings, it also takes the descriptor.
    ssize_t receive(uint8_t*, size_t room);
    // Room at the end of the input buffer for one more read, growing it when it is short.
    uint8_t* inputRoom(size_t& room);
    bool readShared(bool block, int64_t deadline);
    // Reads the socket's wake-ups, and its end; false when the connection is closed.
    bool drainWakeUps();
    void wakePeer();
    // Fails the transport; false, for the caller to return.
    bool peerBrokeRings();
    bool writeShared(const uint8_t*, size_t length);
    // What the ring takes of `data`, the peer woken for it if need be; none once the connection closed.
    std::optional<size_t> writeToRing(const uint8_t* data, size_t length);
    // What the socket takes now, without blocking; none when the connection failed (and closed).
    std::optional<size_t> sendWhatFits(const uint8_t*, size_t);

    FileDescriptor m_fd;
    BridgeTransportClient& m_client;
    // Bytes read and not yet taken, at [m_inputStart, m_inputLength) of a buffer that is never
    // zero-filled: one message costs no more than its own bytes.
    std::unique_ptr<uint8_t[]> m_input;
    size_t m_inputCapacity { 0 };
    size_t m_inputLength { 0 };
    size_t m_inputStart { 0 };
    // What the socket has not taken yet, at [m_queuedStart, end).
    std::vector<uint8_t> m_queued;
    size_t m_queuedStart { 0 };
    std::unique_ptr<SharedRing> m_ring;
    // Between asking for the rings and the reply: the file the reply brings.
    bool m_expectsSharedMemory { false };
    FileDescriptor m_receivedDescriptor;
};

}
