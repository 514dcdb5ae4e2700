#include "Installer/ArchiveCompression.h"

#include "platform/foundation/FileDescriptor.h"
#include <array>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Foyer {

namespace {

    struct Signature {
        std::string_view name;
        std::string_view magic;
    };

    using namespace std::string_view_literals;
    // lzma's "alone" header has no magic of its own: its properties byte 5d with a dictionary size
    // whose low bytes are zero is what every encoder writes by default.
    constexpr std::array<Signature, 6> signatures { {
        { "gzip", "\x1f\x8b"sv },
        { "bzip2", "BZh"sv },
        { "xz", "\xfd\x37zXZ\x00"sv },
        { "zstd", "\x28\xb5\x2f\xfd"sv },
        { "lz4", "\x04\x22\x4d\x18"sv },
        { "lzma", "\x5d\x00\x00"sv },
    } };

    constexpr size_t longestMagic = 6;

}

std::optional<std::string_view> wholeArchiveCompression(std::span<const uint8_t> head)
{
    std::string_view bytes(reinterpret_cast<const char*>(head.data()), head.size());
    for (const auto& signature : signatures) {
        if (bytes.starts_with(signature.magic))
            return signature.name;
    }
    return std::nullopt;
}

std::optional<std::string_view> fileCompression(const std::string& path)
{
    // A pipe would block the job, or lose the bytes its reader still wants: regular files only.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat status;
    if (!file.isValid() || ::fstat(file.get(), &status) || !S_ISREG(status.st_mode))
        return std::nullopt;
    std::array<uint8_t, longestMagic> head {};
    ssize_t count = ::read(file.get(), head.data(), head.size());
    if (count <= 0)
        return std::nullopt;
    return wholeArchiveCompression(std::span(head.data(), static_cast<size_t>(count)));
}

std::string compressedArchiveHint(const std::string& path)
{
    auto compression = fileCompression(path);
    if (!compression)
        return {};
    return "; the archive is compressed as a whole (" + std::string(*compression)
        + "), which the shell decodes only when the bundle's Info.plist sets FoyerCompressedArchives";
}

}
