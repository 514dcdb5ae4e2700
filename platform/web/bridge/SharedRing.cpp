#include "platform/web/bridge/SharedRing.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Foyer {

namespace {

    static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
        "the counts are shared between processes: their atomics must not hide a lock");
    static_assert((SharedRing::capacity & (SharedRing::capacity - 1)) == 0, "positions are counts modulo capacity");

    constexpr size_t controlStride = 256;
    constexpr size_t dataOffset = 4096;
    constexpr size_t fileSize = dataOffset + 2 * SharedRing::capacity;
    static_assert(2 * controlStride <= dataOffset && sizeof(SharedRing::Control) <= controlStride);

    constexpr unsigned requiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

    uint8_t* map(int fd)
    {
        void* mapping = mmap(nullptr, fileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        return mapping == MAP_FAILED ? nullptr : static_cast<uint8_t*>(mapping);
    }

}

std::unique_ptr<SharedRing> SharedRing::create()
{
    FileDescriptor file(memfd_create("foyer-bridge", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file.isValid() || ftruncate(file.get(), fileSize) < 0 || fcntl(file.get(), F_ADD_SEALS, requiredSeals) < 0)
        return nullptr;
    uint8_t* mapping = map(file.get());
    if (!mapping)
        return nullptr;
    // A new file reads as zeros: every count starts at nothing, nobody looks, nobody waits.
    return std::unique_ptr<SharedRing>(new SharedRing(std::move(file), mapping, 0));
}

std::unique_ptr<SharedRing> SharedRing::adopt(FileDescriptor file)
{
    struct stat status;
    int seals = file.isValid() ? fcntl(file.get(), F_GET_SEALS) : -1;
    if (seals < 0 || (static_cast<unsigned>(seals) & requiredSeals) != requiredSeals || fstat(file.get(), &status) < 0
        || static_cast<size_t>(status.st_size) != fileSize)
        return nullptr;
    uint8_t* mapping = map(file.get());
    if (!mapping)
        return nullptr;
    return std::unique_ptr<SharedRing>(new SharedRing(std::move(file), mapping, 1));
}

SharedRing::SharedRing(FileDescriptor file, uint8_t* mapping, int side)
    : m_file(std::move(file))
    , m_mapping(mapping)
    , m_side(side)
{
}

SharedRing::~SharedRing() { munmap(m_mapping, fileSize); }

SharedRing::Control* SharedRing::control(int ring) const
{
    return reinterpret_cast<Control*>(m_mapping + ring * controlStride);
}

uint8_t* SharedRing::data(int ring) const { return m_mapping + dataOffset + ring * capacity; }

std::optional<size_t> SharedRing::write(const uint8_t* bytes, size_t length)
{
    int ring = m_side;
    auto& shared = *control(ring);
    uint64_t taken = shared.taken.load(std::memory_order_acquire);
    // The reader cannot have read what was never written, nor unread what it had.
    if (taken > m_written || taken < m_peerTaken)
        return std::nullopt;
    m_peerTaken = taken;
    size_t count = std::min<size_t>(length, capacity - (m_written - taken));
    size_t position = m_written & (capacity - 1);
    size_t first = std::min(count, capacity - position);
    memcpy(data(ring) + position, bytes, first);
    memcpy(data(ring), bytes + first, count - first);
    m_written += count;
    shared.written.store(m_written, std::memory_order_release);
    return count;
}

std::optional<size_t> SharedRing::read(uint8_t* destination, size_t room)
{
    int ring = 1 - m_side;
    auto& shared = *control(ring);
    uint64_t written = shared.written.load(std::memory_order_acquire);
    if (written < m_taken || written - m_taken > capacity)
        return std::nullopt;
    size_t count = std::min<size_t>(room, written - m_taken);
    size_t position = m_taken & (capacity - 1);
    size_t first = std::min(count, capacity - position);
    // Copied out before anything reads it: the peer may change the ring's bytes at any time.
    memcpy(destination, data(ring) + position, first);
    memcpy(destination + first, data(ring), count - first);
    m_taken += count;
    shared.taken.store(m_taken, std::memory_order_release);
    return count;
}

bool SharedRing::hasInput() const { return control(1 - m_side)->written.load(std::memory_order_acquire) != m_taken; }

// Each flag and the count it guards are read the other way round by the peer: a full fence
// between the store of one and the load of the other on both sides means that either the writer
// sees the reader stopped looking, or the reader sees what was written. No wake-up is lost.
void SharedRing::setLooking(bool looks)
{
    control(1 - m_side)->readerLooks.store(looks, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool SharedRing::peerNeedsWakeUp() const
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return !control(m_side)->readerLooks.load(std::memory_order_relaxed);
}

void SharedRing::setWaitingForRoom(bool waits)
{
    control(m_side)->writerWaits.store(waits, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool SharedRing::peerWaitsForRoom() const
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return control(1 - m_side)->writerWaits.load(std::memory_order_relaxed);
}

}
