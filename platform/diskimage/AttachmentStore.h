#pragma once

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Foyer::DiskImage {

class MountTable;

// One image this tool attached, as it keeps it between runs.
struct Attachment {
    // The path as "attach" was given it, made absolute without resolving anything: what "info"
    // reports as "image-path".
    std::string imagePath;
    // The image file itself, whatever path names it.
    uint64_t imageDevice { 0 };
    uint64_t imageInode { 0 };
    // "udisks2", "fuse" or "loop".
    std::string means;
    std::string deviceEntry;
    std::string mountPoint;
    // "major:minor" of the mounted file system, to tell it from a later mount at the same place.
    std::string mountedDevice;
    std::string contentHint;
    bool isWriteable { false };
    bool isBrowsable { true };
    // Whether this tool made the mount point (and so removes it).
    bool ownsMountPoint { false };
    // The udisks2 block object, for udisks2 attachments.
    std::string udisksObject;

    PropertyDictionary propertyList() const;
    static std::optional<Attachment> fromPropertyList(const PropertyDictionary&);
    // Still mounted where it was, as it was.
    bool isMounted(const MountTable&) const;
};

// The per-user record of attached images, in the user's runtime directory, held under a lock for
// the life of the object so that two runs of the tool never interleave.
class AttachmentStore {
public:
    static std::optional<AttachmentStore> open(std::string& error);

    std::vector<Attachment>& attachments() { return m_attachments; }
    // Where this tool makes mount points of its own.
    std::string volumesDirectory() const { return m_directory + "/Volumes"; }
    bool save(std::string& error) const;

private:
    AttachmentStore() = default;

    std::string m_directory;
    FileDescriptor m_lock;
    std::vector<Attachment> m_attachments;
};

// The user's runtime directory: XDG_RUNTIME_DIR, else /run/user/<uid>, else the cache directory.
std::string runtimeDirectory();

}
