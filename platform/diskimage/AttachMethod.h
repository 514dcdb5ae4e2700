#pragma once

#include "platform/diskimage/AttachmentStore.h"
#include "platform/diskimage/ImageProbe.h"
#include "platform/diskimage/MountTable.h"
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Foyer::DiskImage {

struct AttachRequest {
    // As reported later ("image-path").
    std::string imagePath;
    // The file to open.
    std::string filePath;
    ImageDescription image;
    bool isReadOnly { true };
    // Where mount points of this tool's own are made.
    std::string volumesDirectory;
};

// One way of attaching images: udisks2, FUSE mounters, or loop devices as root.
class AttachMethod {
public:
    virtual ~AttachMethod() = default;
    virtual const char* name() const = 0;
    // Whether this machine offers this means for such an image; if not, why.
    virtual bool isAvailable(const ImageDescription&, std::string& reason) = 0;
    // Attaches and mounts, and has checked that the mount is there. On failure leaves nothing
    // behind.
    virtual std::optional<Attachment> attach(const AttachRequest&, std::string& error) = 0;
    virtual bool detach(const Attachment&, bool force, std::string& error) = 0;
};

// What a method records of an image it attached and found mounted at `mountPoint`; the image's
// path and identity are the caller's to fill in.
Attachment mountedAttachment(const AttachMethod&, const AttachRequest&, std::string deviceEntry,
    const std::string& mountPoint, const MountEntry& mounted, bool ownsMountPoint);

std::unique_ptr<AttachMethod> makeUDisksAttachMethod();
std::unique_ptr<AttachMethod> makeFuseAttachMethod();
std::unique_ptr<AttachMethod> makeLoopAttachMethod();

// The means to try, best first: udisks2, FUSE, loop devices. FOYER_DISKIMAGE_MEANS (names
// separated by commas) narrows and orders them, for tests and for finding out what a machine
// offers.
std::vector<std::unique_ptr<AttachMethod>> attachMethodsInOrder();
std::unique_ptr<AttachMethod> attachMethodNamed(const std::string&);

// A new, empty directory named after the volume in `volumesDirectory` ("Name", "Name 1", ...).
std::optional<std::string> makeMountPoint(
    const std::string& volumesDirectory, const std::string& volumeName, std::string& error);
// Removes a mount point this tool made, if it is empty and nothing is mounted on it.
void removeMountPoint(const std::string& path);

}
