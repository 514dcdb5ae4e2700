#pragma once

#include "platform/foundation/FileDescriptor.h"
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace Foyer {

// Two byte rings in one shared memory file, one each way, that the bridge's messages go through
// once both sides have mapped it. Writing and reading are plain copies: a message costs no system
// call while the other side is looking, where a socket costs one to send and one to read, each
// dearer than a short call's whole work. The socket stays for what only it does: it proves the
// peer, tells each side when the other is gone, and wakes a side that is not looking.
//
// The side that creates the file writes ring 0 and reads ring 1. Nothing one side finds in the
// file is trusted by the other: each keeps its own count of what it wrote and read, and a count of
// the peer's that cannot be true (more than the ring holds, or going back) breaks the ring.
class SharedRing {
public:
    // Bytes each way. Large enough that a download's data notice passes in one piece.
    static constexpr size_t capacity = size_t(1) << 20;

    // The giving side's: a new memory file, sealed against resizing so that the peer cannot
    // make this process fault on it. None when the system gives no such file.
    static std::unique_ptr<SharedRing> create();
    // The other side's, from the descriptor it was given; none when it is not such a file.
    static std::unique_ptr<SharedRing> adopt(FileDescriptor);
    ~SharedRing();
    SharedRing(const SharedRing&) = delete;
    SharedRing& operator=(const SharedRing&) = delete;

    int descriptor() const { return m_file.get(); }

    // What fits of `data`, copied in and published; none when the peer's count broke the ring.
    std::optional<size_t> write(const uint8_t* data, size_t length);
    // Up to `room` bytes of what has arrived; none when the peer's count broke the ring.
    std::optional<size_t> read(uint8_t* destination, size_t room);
    // Whether anything has arrived: one load, for a side that spins on it.
    bool hasInput() const;

    // This side is reading its ring in a loop: the peer need not wake it.
    void setLooking(bool);
    // After a write: whether the peer has to be woken for it.
    bool peerNeedsWakeUp() const;
    // This side has bytes that did not fit: the peer should wake it once it has read some.
    void setWaitingForRoom(bool);
    // After a read: whether the peer waits for the room just made.
    bool peerWaitsForRoom() const;

    // The counts as the peer sees them, for tests that play a broken peer.
    struct Control;
    Control& controlForTesting(int ring) { return *control(ring); }

private:
    SharedRing(FileDescriptor, uint8_t* mapping, int side);
    Control* control(int ring) const;
    uint8_t* data(int ring) const;

    FileDescriptor m_file;
    uint8_t* m_mapping;
    int m_side;
    // This side's own counts; the copies in the file are for the peer.
    uint64_t m_written { 0 };
    uint64_t m_taken { 0 };
    // The least the peer may claim to have read of this side's ring.
    uint64_t m_peerTaken { 0 };
};

struct SharedRing::Control {
    // Bytes ever written to the ring, by its writer.
    alignas(64) std::atomic<uint64_t> written;
    // Bytes ever read from it, by its reader.
    alignas(64) std::atomic<uint64_t> taken;
    alignas(64) std::atomic<uint32_t> readerLooks;
    std::atomic<uint32_t> writerWaits;
};

}
