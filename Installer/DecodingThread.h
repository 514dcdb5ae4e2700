#pragma once

#include "Installer/ArchiveLibrary.h"
#include "Installer/DecodedStream.h"
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Foyer {

namespace ArchiveLibrary {

    // Optional, both: a file's decompression read apart from its format.
    inline decltype(&archive_read_support_format_raw) p_archive_read_support_format_raw = nullptr;
    inline decltype(&archive_filter_count) p_archive_filter_count = nullptr;

}

// An archive compressed as a whole (gzip, zstd, bzip2...), decoded by the library's own filters in
// a thread of its own while the reading thread takes the entries apart: the same bytes, in the
// same runs, and the same failure after them, as the reader decoding them itself would meet.
class DecodingThread final : public DecodedStream {
public:
    // Null when the file is not compressed or cannot be read: the caller reads it as it is.
    static std::unique_ptr<DecodingThread> start(const std::string& path);

    ~DecodingThread() override;
    DecodingThread(const DecodingThread&) = delete;
    DecodingThread& operator=(const DecodingThread&) = delete;

    ssize_t read(const void** bytes) override;
    const std::string& failure() const override { return m_failure; }

private:
    DecodingThread() = default;
    void decode();
    void hand(std::vector<char>&& bytes);

    ArchiveLibrary::ArchiveReader m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::vector<char>> m_decoded;
    std::vector<std::vector<char>> m_spare;
    std::vector<char> m_given;
    bool m_isAtEnd { false };
    bool m_hasFailed { false };
    bool m_isCancelled { false };
    std::string m_failure;
    std::thread m_thread;
};

}
