#include "platform/web/bridge/BridgeTransport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

namespace Foyer {

namespace {

    constexpr size_t readChunkSize = 64 * 1024;
    // The most one read of the socket takes in before its messages are looked at.
    constexpr size_t maximumReadAtOnce = 1024 * 1024;

    // How long a blocking read keeps trying before it sleeps. Most answers take a few tens of
    // microseconds; a process that went to sleep for one would pay a wake-up as dear as the answer.
    constexpr int64_t spinMicroseconds = 50;

    // Between two looks at the shared ring: a look costs a load, so a pause of the processor keeps
    // the loop from flooding the memory bus; every few looks the processor is offered, as between looks at the socket.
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

}

// Between two looks at the socket. Should the other side be waiting for this very processor,
// it gets it now.
void BridgeTransport::relax() { sched_yield(); }

bool BridgeTransport::canSpin()
{
    // On one processor the other side can only answer once this one stops.
    static const bool hasOtherProcessors = [] {
        cpu_set_t set;
        return !sched_getaffinity(0, sizeof(set), &set) && CPU_COUNT(&set) > 1;
    }();
    return hasOtherProcessors;
}

BridgeTransport::BridgeTransport(int fd, BridgeTransportClient& client)
    : m_fd(fd)
    , m_client(client)
{
    // The socket itself blocks, so a wait for an answer is one read; reads and writes that must
    // not block say so with MSG_DONTWAIT.
    int flags = fcntl(m_fd.get(), F_GETFL);
    fcntl(m_fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    fcntl(m_fd.get(), F_SETFD, FD_CLOEXEC);
}

void BridgeTransport::close()
{
    m_fd.reset();
    m_inputLength = m_inputStart = 0;
    m_queued.clear();
    m_queuedStart = 0;
    m_ring.reset();
    m_receivedDescriptor.reset();
    m_expectsSharedMemory = false;
}

void BridgeTransport::consume(size_t length)
{
    m_inputStart += length;
    if (m_inputStart == m_inputLength)
        m_inputStart = m_inputLength = 0;
}

void BridgeTransport::stopExpectingRing()
{
    if (!m_expectsSharedMemory)
        return;
    m_expectsSharedMemory = false;
    m_receivedDescriptor.reset();
}

uint8_t* BridgeTransport::inputRoom(size_t& room)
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

ssize_t BridgeTransport::receive(uint8_t* destination, size_t room)
{
    if (!m_expectsSharedMemory)
        return ::recv(m_fd.get(), destination, room, MSG_DONTWAIT);
    iovec vector { destination, room };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr header {};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    ssize_t count = recvmsg(m_fd.get(), &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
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

bool BridgeTransport::read(bool block, int64_t deadline)
{
    if (!isOpen())
        return false;
    if (m_ring)
        return readShared(block, deadline);
    size_t readNow = 0;
    bool readSomething = false;
    int64_t spinDeadline = 0;
    while (true) {
        size_t room;
        uint8_t* destination = inputRoom(room);
        ssize_t count = receive(destination, room);
        if (count > 0) {
            m_inputLength += static_cast<size_t>(count);
            readNow += static_cast<size_t>(count);
            readSomething = true;
            // A peer that writes as fast as it is read would keep this loop, and the buffer's
            // growth, going for as long as it likes, before a message of it is looked at: what
            // came so far is handed on, and the rest is read on the next turn.
            if (static_cast<size_t>(count) < room || readNow >= maximumReadAtOnce)
                return true;
            continue;
        }
        if (!count)
            return false;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return false;
        if (!block || readSomething)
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
        pollfd descriptor { m_fd.get(), static_cast<short>(POLLIN | (hasQueuedOutput() ? POLLOUT : 0)), 0 };
        int timeout = deadline < 0 ? -1 : static_cast<int>(std::max<int64_t>((deadline - now + 999) / 1000, 1));
        if (poll(&descriptor, 1, timeout) < 0 && errno != EINTR)
            return false;
        if ((descriptor.revents & POLLOUT) && !flushOutput())
            return false;
        if (!(descriptor.revents & (POLLIN | POLLHUP | POLLERR)) && deadline >= 0 && g_get_monotonic_time() >= deadline)
            return true;
    }
}

bool BridgeTransport::readShared(bool block, int64_t deadline)
{
    // A read without waiting comes from the main context's source or a dispatch: the socket is
    // read too, for the wake-ups that woke it and for the peer's end.
    if (!block)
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
        pollfd descriptor { m_fd.get(), POLLIN, 0 };
        int timeout = deadline < 0 ? -1 : static_cast<int>(std::max<int64_t>((deadline - now + 999) / 1000, 1));
        if (poll(&descriptor, 1, timeout) < 0 && errno != EINTR)
            return false;
        if ((descriptor.revents & (POLLIN | POLLHUP | POLLERR)) && !drainWakeUps())
            return false;
    }
}

void BridgeTransport::spinForInput(int64_t deadline)
{
    m_ring->setLooking(true);
    Spin spin(deadline);
    // Output that waits for room is left to the caller, which flushes it before it sleeps.
    while (!m_ring->hasInput() && spin.next()) { }
    // Not looking once anything runs: a request may wait in a nested main loop, which only the
    // socket wakes.
    m_ring->setLooking(false);
}

bool BridgeTransport::pullShared()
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

bool BridgeTransport::peerBrokeRings()
{
    g_warning("Foyer bridge: the peer broke the shared rings, closing the connection");
    m_client.transportDidFail();
    return false;
}

bool BridgeTransport::drainWakeUps()
{
    // Their number means nothing: one wake-up or many, the rings say what there is. A peer that
    // sends nothing else but wake-ups gets a bounded share of each read.
    uint8_t scratch[256];
    for (int reads = 0; reads < 64; ++reads) {
        ssize_t count = ::recv(m_fd.get(), scratch, sizeof(scratch), MSG_DONTWAIT);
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

void BridgeTransport::wakePeer()
{
    // A full socket holds enough wake-ups already.
    uint8_t wakeUp = 0;
    if (::send(m_fd.get(), &wakeUp, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EINTR)
        m_client.transportDidFail();
}

bool BridgeTransport::adoptReceivedRing()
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
    m_client.transportShouldWatchOutput(false);
    return pullShared();
}

bool BridgeTransport::sendWithDescriptor(const uint8_t* buffer, size_t length, int descriptor)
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
        count = sendmsg(m_fd.get(), &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (count < 0 && errno == EINTR);
    // Only sent on a fresh connection, whose socket is empty: a message that does not leave whole
    // at once cannot be told apart from the wake-ups that follow it.
    if (count != static_cast<ssize_t>(length)) {
        m_client.transportDidFail();
        return false;
    }
    return true;
}

std::optional<size_t> BridgeTransport::writeToRing(const uint8_t* data, size_t length)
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

bool BridgeTransport::writeShared(const uint8_t* buffer, size_t length)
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

bool BridgeTransport::send(const uint8_t* buffer, size_t length)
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
            m_client.transportShouldWatchOutput(true);
        }
        m_queued.insert(m_queued.end(), buffer + written, buffer + length);
    }
    return true;
}

std::optional<size_t> BridgeTransport::sendWhatFits(const uint8_t* data, size_t length)
{
    size_t written = 0;
    while (written < length) {
        ssize_t count = ::send(m_fd.get(), data + written, length - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            written += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno == EAGAIN)
            break;
        m_client.transportDidFail();
        return std::nullopt;
    }
    return written;
}

bool BridgeTransport::flushOutput()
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
    m_client.transportShouldWatchOutput(false);
    return true;
}

}
