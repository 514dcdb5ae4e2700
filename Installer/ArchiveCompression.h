#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Foyer {

// The compression an archive is wrapped in as a whole (a .tar.gz, .tar.xz, ...), told by its first
// bytes: "gzip", "bzip2", "xz", "zstd", "lz4" or "lzma"; none for anything else, a zip or a plain
// tar included. Only for telling an author why such an archive was refused: libarchive decides
// what it reads.
std::optional<std::string_view> wholeArchiveCompression(std::span<const uint8_t> head);

// The same for a regular file's first bytes; none when it cannot be read or is no regular file.
std::optional<std::string_view> fileCompression(const std::string& path);

// What a failure text gains when the archive was refused for a compression the bundle did not turn
// on: the key that turns it on. Empty otherwise.
std::string compressedArchiveHint(const std::string& path);

}
