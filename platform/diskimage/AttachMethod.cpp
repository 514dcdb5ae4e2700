/*
 * Chooses which means of attaching an image to try and in what order, and gives those means two
 * shared helpers: a filled-in record of a finished mount, and directories to mount on.
 * attachMethodsInOrder() turns a comma-separated list of names into method objects through
 * attachMethodNamed(). Nothing here mounts anything, and a mount point from makeMountPoint() stays
 * on disk until removeMountPoint() is called for it.
 */
#include "platform/diskimage/AttachMethod.h"

#include "platform/foundation/CompilerWarnings.h"
#include <cerrno>
#include <cstdlib>
#include <glib.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Foyer::DiskImage {

std::unique_ptr<AttachMethod> attachMethodNamed(const std::string& name)
{
    if (name == "udisks2")
        return makeUDisksAttachMethod();
    if (name == "fuse")
        return makeFuseAttachMethod();
    if (name == "loop")
        return makeLoopAttachMethod();
    return nullptr;
}

std::vector<std::unique_ptr<AttachMethod>> attachMethodsInOrder()
{
    std::string names = "udisks2,fuse,loop";
    if (const char* chosen = getenv("FOYER_DISKIMAGE_MEANS"); chosen && *chosen)
        names = chosen;
    std::vector<std::unique_ptr<AttachMethod>> methods;
    std::stringstream list(names);
    // Names must match exactly: unknown or empty pieces are dropped without a message, and spaces
    // are not trimmed, so "fuse, loop" yields only fuse.
    for (std::string name; std::getline(list, name, ',');) {
        if (auto found = attachMethodNamed(name))
            methods.push_back(std::move(found));
    }
    return methods;
}

Attachment mountedAttachment(const AttachMethod& method, const AttachRequest& request, std::string deviceEntry,
    const std::string& mountPoint, const MountEntry& mounted, bool ownsMountPoint)
{
    Attachment attachment;
    attachment.means = method.name();
    attachment.deviceEntry = std::move(deviceEntry);
    attachment.mountPoint = mountPoint;
    attachment.mountedDevice = mounted.device;
    attachment.contentHint = contentHint(request.image.fileSystem);
    attachment.isWriteable = !request.isReadOnly;
    attachment.ownsMountPoint = ownsMountPoint;
    return attachment;
}

std::optional<std::string> makeMountPoint(
    const std::string& volumesDirectory, const std::string& volumeName, std::string& error)
{
    std::string name;
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative there and
    // count as control characters. "A/B" becomes "A_B".
    for (char character : volumeName)
        name += character == '/' || static_cast<unsigned char>(character) < 0x20 ? '_' : character;
    if (name.empty() || name == "." || name == "..")
        name = "Untitled";
    if (g_mkdir_with_parents(volumesDirectory.c_str(), 0700) < 0) {
        error = volumesDirectory + ": " + g_strerror(errno);
        return std::nullopt;
    }
    // mkdir() itself is the test for a free name, so two processes cannot both get the same
    // directory. Taken names lead on from "Name" to "Name 999"; errors other than EEXIST end the
    // search at once.
    for (int suffix = 0; suffix < 1000; ++suffix) {
        FOYER_IGNORE_FALSE_RESTRICT_BEGIN
        std::string path = volumesDirectory + "/" + name + (suffix ? " " + std::to_string(suffix) : "");
        FOYER_IGNORE_FALSE_RESTRICT_END
        if (!mkdir(path.c_str(), 0700))
            return path;
        if (errno != EEXIST) {
            error = path + ": " + g_strerror(errno);
            return std::nullopt;
        }
    }
    error = g_strerror(EEXIST);
    return std::nullopt;
}

void removeMountPoint(const std::string& path)
{
    // rmdir leaves a directory that still holds something or has a mount on it.
    rmdir(path.c_str());
}

}
