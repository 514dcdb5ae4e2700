/*
 * Recognises an image by signatures at fixed offsets and puts the formats it knows into words.
 * probeImage() turns directories away, then hands the descriptor to the ISO 9660, squashfs and ext
 * probes in that order, and the first match wins. The probes share readAt(), which leaves the
 * descriptor's own offset alone, so they do not disturb one another. A matching probe reports what
 * the headers say, and probeImage() adds the file's size. Numbers are put together byte by byte,
 * so the host's byte order does not matter.
 */
#include "platform/diskimage/ImageProbe.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Foyer::DiskImage {

namespace {

    // True means the whole length was read, so a caller may use its full buffer. The loop joins
    // short reads and repeats interrupted ones; end of file or another error gives false, which a
    // probe treats as no match. An image too short for one probe can still match the next.
    bool readAt(int descriptor, uint64_t offset, void* buffer, size_t length)
    {
        auto* bytes = static_cast<uint8_t*>(buffer);
        size_t done = 0;
        while (done < length) {
            ssize_t count = pread(descriptor, bytes + done, length - done, static_cast<off_t>(offset + done));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return false;
            done += static_cast<size_t>(count);
        }
        return true;
    }

    // Bytes 0x53 0xEF give 0x53 | 0xEF00 = 0xEF53.
    uint16_t little16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }
    uint32_t little32(const uint8_t* bytes)
    {
        // The casts come before the shifts: a byte promotes to signed int, and 0x80 or more
        // shifted by 24 would not fit in it.
        return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8
            | static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    }
    uint64_t little64(const uint8_t* bytes)
    {
        return little32(bytes) | static_cast<uint64_t>(little32(bytes + 4)) << 32;
    }

    // A label as a volume keeps it: padded with spaces or NULs, in whatever encoding. Kept only
    // when it is UTF-8.
    std::string labelText(const uint8_t* bytes, size_t length)
    {
        std::string text(reinterpret_cast<const char*>(bytes), length);
        if (auto end = text.find('\0'); end != std::string::npos)
            text.erase(end);
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ? text : std::string();
    }

    std::optional<ImageDescription> probeISO9660(int descriptor)
    {
        // The primary volume descriptor, sector 16 of 2048 bytes.
        std::array<uint8_t, 2048> sector;
        if (!readAt(descriptor, 16 * 2048, sector.data(), sector.size()))
            return std::nullopt;
        if (sector[0] != 1 || memcmp(sector.data() + 1, "CD001", 5))
            return std::nullopt;
        ImageDescription image;
        image.fileSystem = FileSystem::ISO9660;
        image.label = labelText(sector.data() + 40, 32);
        // Blocks times block size, for example 1000 * 2048 = 2048000 bytes. ISO 9660 stores both
        // numbers little-endian first and big-endian after, so the first half is enough. The cast
        // keeps the product from wrapping at 4 GiB.
        image.fileSystemSize = static_cast<uint64_t>(little32(sector.data() + 80)) * little16(sector.data() + 128);
        return image;
    }

    std::optional<ImageDescription> probeSquashfs(int descriptor)
    {
        std::array<uint8_t, 96> superblock;
        if (!readAt(descriptor, 0, superblock.data(), superblock.size()))
            return std::nullopt;
        if (memcmp(superblock.data(), "hsqs", 4))
            return std::nullopt;
        ImageDescription image;
        image.fileSystem = FileSystem::Squashfs;
        image.fileSystemSize = little64(superblock.data() + 40);
        image.isCompressed = true;
        return image;
    }

    std::optional<ImageDescription> probeExt(int descriptor)
    {
        std::array<uint8_t, 1024> superblock;
        if (!readAt(descriptor, 1024, superblock.data(), superblock.size()))
            return std::nullopt;
        if (little16(superblock.data() + 56) != 0xEF53)
            return std::nullopt;
        uint32_t compatible = little32(superblock.data() + 92);
        uint32_t incompatible = little32(superblock.data() + 96);
        uint32_t readOnlyCompatible = little32(superblock.data() + 100);
        uint32_t logBlockSize = little32(superblock.data() + 24);
        // Bounds the shift further down: 1024 << 6 makes 65536 the largest block size accepted.
        if (logBlockSize > 6)
            return std::nullopt;

        constexpr uint32_t hasJournal = 0x4;
        // What ext2 and ext3 know: filetype, recover and meta_bg; sparse_super, large_file and
        // btree_dir. Anything else is ext4's.
        constexpr uint32_t ext3Incompatible = 0x2 | 0x4 | 0x10;
        constexpr uint32_t ext3ReadOnlyCompatible = 0x1 | 0x2 | 0x4;
        ImageDescription image;
        // The ext4 test has to come first, since ext4 volumes usually carry a journal too and
        // would pass for ext3. Incompatible flags of 0x42 leave 0x40 after the mask, hence ext4;
        // 0x2 alone with the journal bit gives ext3.
        if ((incompatible & ~ext3Incompatible) || (readOnlyCompatible & ~ext3ReadOnlyCompatible))
            image.fileSystem = FileSystem::Ext4;
        else if (compatible & hasJournal)
            image.fileSystem = FileSystem::Ext3;
        else
            image.fileSystem = FileSystem::Ext2;
        image.label = labelText(superblock.data() + 120, 16);
        uint64_t blocks = little32(superblock.data() + 4);
        constexpr uint32_t sixtyFourBit = 0x80;
        // Bytes 0x150 to 0x153 are the upper half of the block count only under this feature, so
        // they are ignored without it.
        if (incompatible & sixtyFourBit)
            blocks |= static_cast<uint64_t>(little32(superblock.data() + 0x150)) << 32;
        image.fileSystemSize = blocks * (1024ull << logBlockSize);
        return image;
    }

}

std::optional<ImageDescription> probeImage(int descriptor, std::string& error)
{
    struct stat status;
    if (fstat(descriptor, &status) < 0) {
        error = g_strerror(errno);
        return std::nullopt;
    }
    // A directory can be opened for reading, but reads from it fail; without this test it would be
    // reported as an unrecognised image.
    if (S_ISDIR(status.st_mode)) {
        error = g_strerror(EISDIR);
        return std::nullopt;
    }
    for (auto probe : { probeISO9660, probeSquashfs, probeExt }) {
        if (auto image = probe(descriptor)) {
            image->fileSize = static_cast<uint64_t>(status.st_size);
            return image;
        }
    }
    error = "image not recognized";
    return std::nullopt;
}

const char* contentHint(FileSystem fileSystem)
{
    // LoopAttachMethod passes these strings to mount() as the type, and imageType() in main.cpp
    // searches by them, so they must stay distinct and be names the kernel knows.
    switch (fileSystem) {
    case FileSystem::ISO9660:
        return "iso9660";
    case FileSystem::Squashfs:
        return "squashfs";
    case FileSystem::Ext2:
        return "ext2";
    case FileSystem::Ext3:
        return "ext3";
    case FileSystem::Ext4:
        return "ext4";
    }
    return "";
}

const char* formatDescription(FileSystem fileSystem)
{
    switch (fileSystem) {
    case FileSystem::ISO9660:
        return "ISO 9660 image";
    case FileSystem::Squashfs:
        return "squashfs image";
    case FileSystem::Ext2:
        return "ext2 image";
    case FileSystem::Ext3:
        return "ext3 image";
    case FileSystem::Ext4:
        return "ext4 image";
    }
    return "";
}

bool isExt(FileSystem fileSystem)
{
    return fileSystem == FileSystem::Ext2 || fileSystem == FileSystem::Ext3 || fileSystem == FileSystem::Ext4;
}

}
