#include "Installer/XzDecoder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <glib.h>
#include <unistd.h>

namespace Foyer {

namespace {

    constexpr size_t inputSize = 1 << 20;
    // About what the tar reader takes in a call, so each call hands over a good run of entries.
    constexpr size_t outputSize = 1 << 20;

}

bool XzDecoder::isXz(int descriptor)
{
    static constexpr std::array<uint8_t, 6> magic { 0xFD, '7', 'z', 'X', 'Z', 0x00 };
    std::array<uint8_t, 6> start {};
    return ::pread(descriptor, start.data(), start.size(), 0) == static_cast<ssize_t>(start.size()) && start == magic;
}

XzDecoder::XzDecoder(FileDescriptor file, unsigned threads)
    : m_file(std::move(file))
    , m_input(new uint8_t[inputSize])
    , m_output(new uint8_t[outputSize])
{
    lzma_mt options {};
    // As the archive library's own reader: files of several streams one after the other read as one.
    options.flags = LZMA_CONCATENATED;
    options.threads = std::max(1u, threads);
    // Past this the decoder uses one thread rather than fail; a quarter of memory, as xz itself.
    options.memlimit_threading = std::max<uint64_t>(lzma_physmem() / 4, 64 << 20);
    options.memlimit_stop = UINT64_MAX;
    m_isReady = lzma_stream_decoder_mt(&m_stream, &options) == LZMA_OK;
}

XzDecoder::~XzDecoder() { lzma_end(&m_stream); }

bool XzDecoder::fill()
{
    while (true) {
        ssize_t count = ::read(m_file.get(), m_input.get(), inputSize);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            m_failure = g_strerror(errno);
            return false;
        }
        m_stream.next_in = m_input.get();
        m_stream.avail_in = static_cast<size_t>(count);
        m_isInputAtEnd = count == 0;
        return true;
    }
}

ssize_t XzDecoder::read(const void** bytes)
{
    *bytes = m_output.get();
    if (m_isAtEnd)
        return 0;
    if (!m_failure.empty())
        return -1;
    m_stream.next_out = m_output.get();
    m_stream.avail_out = outputSize;
    while (m_stream.avail_out == outputSize) {
        if (!m_stream.avail_in && !m_isInputAtEnd && !fill())
            return -1;
        lzma_ret status = lzma_code(&m_stream, m_isInputAtEnd ? LZMA_FINISH : LZMA_RUN);
        if (status == LZMA_STREAM_END) {
            m_isAtEnd = true;
            break;
        }
        if (status != LZMA_OK) {
            // What came before the failure first; the failure with the next call.
            fail(status);
            break;
        }
    }
    ssize_t count = static_cast<ssize_t>(outputSize - m_stream.avail_out);
    return count || m_isAtEnd ? count : -1;
}

ssize_t XzDecoder::fail(lzma_ret status)
{
    switch (status) {
    case LZMA_MEM_ERROR:
        m_failure = "Lzma library error: Cannot allocate memory";
        break;
    case LZMA_MEMLIMIT_ERROR:
        m_failure = "Lzma library error: Out of memory";
        break;
    case LZMA_FORMAT_ERROR:
        m_failure = "Lzma library error: format not recognized";
        break;
    case LZMA_OPTIONS_ERROR:
        m_failure = "Lzma library error: Invalid options";
        break;
    case LZMA_DATA_ERROR:
        m_failure = "Lzma library error: Corrupted input data";
        break;
    case LZMA_BUF_ERROR:
        m_failure = "Lzma library error:  No progress is possible";
        break;
    default:
        m_failure = "Lzma decompression failed:  Unknown error";
        break;
    }
    return -1;
}

}
