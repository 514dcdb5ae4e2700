// Loop devices and the kernel's own file systems, for a tool run as root.

#include "platform/diskimage/AttachMethod.h"
#include "platform/diskimage/MountTable.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Foyer::DiskImage {

namespace {

    // The major number of loop block devices on Linux; the loop number serves as the minor.
    constexpr unsigned loopMajor = 7;

    std::string loopDevicePath(long number) { return "/dev/loop" + std::to_string(number); }

    // Containers often have /dev/loop-control but not every node it hands out.
    FileDescriptor openLoopDevice(long number, int flags)
    {
        std::string path = loopDevicePath(number);
        FileDescriptor device(open(path.c_str(), flags | O_CLOEXEC));
        // The node is made only when it is missing. If mknod() fails, the result is invalid and
        // errno tells why mknod() failed, which attach() puts in its message.
        if (!device.isValid() && errno == ENOENT
            && !mknod(path.c_str(), S_IFBLK | 0660, makedev(loopMajor, static_cast<unsigned>(number))))
            device = FileDescriptor(open(path.c_str(), flags | O_CLOEXEC));
        return device;
    }

    // Binds the image to the loop device. On false, errno holds the reason, and attach() depends
    // on it: EBUSY makes it try another device, anything else ends the attempt.
    bool configure(int device, int image, const std::string& filePath, bool isReadOnly)
    {
        loop_config configuration {};
        configuration.fd = static_cast<uint32_t>(image);
        // The device goes by itself once the file system on it is unmounted.
        configuration.info.lo_flags = LO_FLAGS_AUTOCLEAR | (isReadOnly ? LO_FLAGS_READ_ONLY : 0);
        // The structure starts zeroed and one byte is held back, so a longer path is cut but still
        // ends in NUL.
        strncpy(reinterpret_cast<char*>(configuration.info.lo_file_name), filePath.c_str(), LO_NAME_SIZE - 1);
        if (!ioctl(device, LOOP_CONFIGURE, &configuration))
            return true;
        // These two codes can mean that the kernel does not know LOOP_CONFIGURE, so the older pair
        // of calls is tried. Others, EBUSY among them, go straight back to the caller.
        if (errno != EINVAL && errno != ENOTTY)
            return false;
        // Kernels before 5.8.
        if (ioctl(device, LOOP_SET_FD, image) < 0)
            return false;
        if (ioctl(device, LOOP_SET_STATUS64, &configuration.info) < 0) {
            // The clean-up call may overwrite errno, which the caller still needs.
            int error = errno;
            ioctl(device, LOOP_CLR_FD, 0);
            errno = error;
            return false;
        }
        return true;
    }

    // Attaches in steps: open the image, bind it to a free loop device, make a mount point, mount.
    // A step that fails undoes the earlier ones that would outlast the process. The class has no
    // fields, so detach() works from the Attachment alone, also in a later run of the tool.
    class LoopAttachMethod final : public AttachMethod {
    public:
        const char* name() const override { return "loop"; }

        bool isAvailable(const ImageDescription&, std::string& reason) override
        {
            if (geteuid()) {
                reason = "loop devices need root";
                return false;
            }
            if (access("/dev/loop-control", R_OK | W_OK)) {
                reason = std::string("/dev/loop-control: ") + g_strerror(errno);
                return false;
            }
            return true;
        }

        std::optional<Attachment> attach(const AttachRequest& request, std::string& error) override
        {
            // Used for both the image and the loop device, so the two are opened with the same
            // access.
            int openFlags = request.isReadOnly ? O_RDONLY : O_RDWR;
            FileDescriptor image(open(request.filePath.c_str(), openFlags | O_CLOEXEC));
            if (!image.isValid()) {
                error = g_strerror(errno);
                return std::nullopt;
            }
            FileDescriptor control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
            if (!control.isValid()) {
                error = g_strerror(errno);
                return std::nullopt;
            }
            // Has to stay open until the mount holds the device: with autoclear set, closing the
            // last descriptor on an unmounted loop device releases the image.
            FileDescriptor device;
            long number = -1;
            // Another process may take the free device first.
            for (int attempt = 0; attempt < 16 && !device.isValid(); ++attempt) {
                number = ioctl(control.get(), LOOP_CTL_GET_FREE);
                if (number < 0) {
                    error = g_strerror(errno);
                    return std::nullopt;
                }
                FileDescriptor candidate = openLoopDevice(number, openFlags);
                if (!candidate.isValid()) {
                    error = loopDevicePath(number) + ": " + g_strerror(errno);
                    return std::nullopt;
                }
                // On EBUSY the candidate is closed at the end of the pass and the kernel is asked
                // for a free number again, up to 16 times in all.
                if (configure(candidate.get(), image.get(), request.filePath, request.isReadOnly))
                    device = std::move(candidate);
                else if (errno != EBUSY) {
                    error = g_strerror(errno);
                    return std::nullopt;
                }
            }
            if (!device.isValid()) {
                error = g_strerror(EBUSY);
                return std::nullopt;
            }
            std::string devicePath = loopDevicePath(number);

            auto mountPoint = makeMountPoint(request.volumesDirectory, request.image.label, error);
            if (!mountPoint) {
                ioctl(device.get(), LOOP_CLR_FD, 0);
                return std::nullopt;
            }
            // Set-user-ID bits and device nodes inside the image have no effect under these flags,
            // which matters because the mount is made by root.
            unsigned long flags = MS_NOSUID | MS_NODEV | (request.isReadOnly ? MS_RDONLY : 0);
            std::string type = contentHint(request.image.fileSystem);
            int result = mount(devicePath.c_str(), mountPoint->c_str(), type.c_str(), flags, nullptr);
            // Kernels often serve ext2 and ext3 with the ext4 driver alone.
            if (result < 0 && errno == ENODEV && isExt(request.image.fileSystem))
                result = mount(devicePath.c_str(), mountPoint->c_str(), "ext4", flags, nullptr);
            // Covers both attempts. The message is taken first, before the clean-up calls can
            // change errno.
            if (result < 0) {
                error = g_strerror(errno);
                removeMountPoint(*mountPoint);
                ioctl(device.get(), LOOP_CLR_FD, 0);
                return std::nullopt;
            }
            auto* mounted = MountTable::current().find(*mountPoint);
            if (!mounted) {
                error = "the image was not mounted";
                ioctl(device.get(), LOOP_CLR_FD, 0);
                removeMountPoint(*mountPoint);
                return std::nullopt;
            }

            return mountedAttachment(*this, request, devicePath, *mountPoint, *mounted, true);
        }

        bool detach(const Attachment& attachment, bool force, std::string& error) override
        {
            // With force, the mount leaves the tree at once and ends when its last user is gone;
            // without it, a mount in use fails with EBUSY. EINVAL is what a path that is not a
            // mount point gives, so an image unmounted already counts as detached.
            if (umount2(attachment.mountPoint.c_str(), force ? MNT_DETACH : 0) < 0 && errno != EINVAL) {
                error = g_strerror(errno);
                return false;
            }
            // The device frees itself (autoclear). Clearing it here could clear another's: the
            // number is free again from the moment of the unmount.
            if (attachment.ownsMountPoint)
                removeMountPoint(attachment.mountPoint);
            return true;
        }
    };

}

std::unique_ptr<AttachMethod> makeLoopAttachMethod() { return std::make_unique<LoopAttachMethod>(); }

}
