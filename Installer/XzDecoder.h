#pragma once

#include "Installer/DecodedStream.h"
#include "platform/foundation/FileDescriptor.h"
#include <lzma.h>
#include <memory>
#include <string>
#include <sys/types.h>

namespace Foyer {

// An xz file decoded by several threads where it was made in blocks (as `xz -T0` makes it), else
// by one, whose bytes come out in order as they are asked for. A damaged or cut file gives every
// byte before the damage first, as one thread would, and then the failure.
class XzDecoder final : public DecodedStream {
public:
    // Whether the file begins as an xz file does; leaves its offset alone.
    static bool isXz(int descriptor);

    XzDecoder(FileDescriptor, unsigned threads);
    ~XzDecoder();
    XzDecoder(const XzDecoder&) = delete;
    XzDecoder& operator=(const XzDecoder&) = delete;

    // Whether the decoder could be set up; false when liblzma has no memory for it.
    bool isReady() const { return m_isReady; }

    ssize_t read(const void** bytes) override;
    // In the words the archive library's own xz reader uses.
    const std::string& failure() const override { return m_failure; }

private:
    bool fill();
    ssize_t fail(lzma_ret);

    FileDescriptor m_file;
    lzma_stream m_stream = LZMA_STREAM_INIT;
    bool m_isReady { false };
    bool m_isInputAtEnd { false };
    bool m_isAtEnd { false };
    std::unique_ptr<uint8_t[]> m_input;
    std::unique_ptr<uint8_t[]> m_output;
    std::string m_failure;
};

}
