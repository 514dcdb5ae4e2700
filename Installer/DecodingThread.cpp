/*
 * Decompresses a file on a second thread and hands the bytes over in large runs through a bounded
 * queue. `start()` opens the library's reader and launches `decode()`, which fills runs and queues
 * them with `hand()`; the consumer takes them with `read()`. One lock and one condition variable
 * cover the queue, the spare buffers and the end, failure and cancel flags. Emptied buffers go
 * back to the decoder for reuse.
 */
#include "Installer/DecodingThread.h"

namespace Foyer {

using namespace ArchiveLibrary;

namespace {

    constexpr size_t runSize = 1 << 20;
    // Runs decoded ahead of the reading thread.
    constexpr size_t mostAhead = 8;
    constexpr size_t fileBlockSize = 64 << 10;

}

std::unique_ptr<DecodingThread> DecodingThread::start(const std::string& path)
{
    if (!p_archive_read_support_format_raw || !p_archive_filter_count || !p_archive_read_support_filter_all)
        return nullptr;
    std::unique_ptr<DecodingThread> decoder(new DecodingThread);
    struct archive* reader = decoder->m_reader.get();
    struct archive_entry* entry = nullptr;
    // The filter "none" alone: a file read as it is.
    if (!reader || p_archive_read_support_format_raw(reader) != ARCHIVE_OK
        || p_archive_read_support_filter_all(reader) == ARCHIVE_FATAL
        || p_archive_read_open_filename(reader, path.c_str(), fileBlockSize) != ARCHIVE_OK
        || p_archive_read_next_header(reader, &entry) != ARCHIVE_OK || p_archive_filter_count(reader) < 2)
        return nullptr;
    // The thread uses a plain pointer, valid because the destructor joins it. From here on the
    // reader belongs to `decode()`.
    decoder->m_thread = std::thread([decoder = decoder.get()] { decoder->decode(); });
    return decoder;
}

DecodingThread::~DecodingThread()
{
    {
        // Set under the lock, so that a `hand()` about to wait cannot miss it.
        std::lock_guard lock(m_lock);
        m_isCancelled = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void DecodingThread::hand(std::vector<char>&& bytes)
{
    std::unique_lock lock(m_lock);
    // Cancelling ends the wait as well; the run is then queued beyond the bound, and `decode()`
    // returns at its next check.
    m_changed.wait(lock, [&] { return m_decoded.size() < mostAhead || m_isCancelled; });
    m_decoded.push_back(std::move(bytes));
    bytes.clear();
    if (!m_spare.empty()) {
        bytes = std::move(m_spare.back());
        m_spare.pop_back();
    }
    m_changed.notify_all();
}

void DecodingThread::decode()
{
    std::vector<char> run;
    run.reserve(runSize);
    while (true) {
        {
            std::lock_guard lock(m_lock);
            if (m_isCancelled)
                return;
        }
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int status = p_archive_read_data_block(m_reader.get(), &block, &size, &offset);
        if (status == ARCHIVE_OK) {
            // Copied, since the library's block lasts only until the next read.
            run.insert(run.end(), static_cast<const char*>(block), static_cast<const char*>(block) + size);
            if (run.size() >= runSize) {
                hand(std::move(run));
                run.reserve(runSize);
            }
            continue;
        }
        // The bytes decoded before the end or a failure are queued first, so the consumer gets
        // them before it hears of either.
        if (!run.empty())
            hand(std::move(run));
        const char* reason
            = status == ARCHIVE_EOF || !p_archive_error_string ? nullptr : p_archive_error_string(m_reader.get());
        std::lock_guard lock(m_lock);
        m_isAtEnd = status == ARCHIVE_EOF;
        m_hasFailed = !m_isAtEnd;
        m_failure = reason ? reason : "";
        m_changed.notify_all();
        return;
    }
}

ssize_t DecodingThread::read(const void** bytes)
{
    std::unique_lock lock(m_lock);
    // Zero capacity means no run is out, as on the first call. Otherwise this call ends the
    // validity of the previous bytes.
    if (m_given.capacity()) {
        m_given.clear();
        m_spare.push_back(std::move(m_given));
        m_given = {};
    }
    m_changed.wait(lock, [&] { return !m_decoded.empty() || m_isAtEnd || m_hasFailed; });
    // The queue is drained before the end or the failure is told, and later calls tell the same
    // again.
    if (m_decoded.empty()) {
        *bytes = nullptr;
        return m_hasFailed ? -1 : 0;
    }
    m_given = std::move(m_decoded.front());
    m_decoded.pop_front();
    m_changed.notify_all();
    *bytes = m_given.data();
    return static_cast<ssize_t>(m_given.size());
}

}
