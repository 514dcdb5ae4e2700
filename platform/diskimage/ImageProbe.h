#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Foyer::DiskImage {

enum class FileSystem {
    ISO9660,
    Squashfs,
    Ext2,
    Ext3,
    Ext4,
};

// What an image file holds, read from its own headers.
struct ImageDescription {
    FileSystem fileSystem { FileSystem::ISO9660 };
    // The volume's own name; empty when it has none (squashfs never has one).
    std::string label;
    uint64_t fileSize { 0 };
    // Bytes the file system says it spans.
    uint64_t fileSystemSize { 0 };
    bool isCompressed { false };
};

// Reads the image's headers. None, with the reason, for a file that is none of the images
// handled here.
std::optional<ImageDescription> probeImage(int descriptor, std::string& error);

// "iso9660", "squashfs", "ext2", ...: the kernel's and the mounters' name, and the tool's
// "content-hint".
const char* contentHint(FileSystem);
// "ISO 9660 image", ...
const char* formatDescription(FileSystem);
bool isExt(FileSystem);

}
