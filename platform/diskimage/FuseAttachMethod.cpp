// FUSE mounters, which any user may run through the setuid fusermount3: fuseiso for ISO 9660,
// squashfuse for squashfs, fuse2fs for ext2/3/4.

#include "platform/diskimage/AttachMethod.h"
#include "platform/diskimage/MountTable.h"
#include "platform/foundation/GLibPointers.h"
#include <cerrno>
#include <glib.h>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Foyer::DiskImage {

namespace {

    // The full path, or an empty string when the program is not found. GLib returns null then,
    // which must not be passed to std::string.
    std::string findProgram(const char* name)
    {
        GCharPtr path(g_find_program_in_path(name));
        return path ? std::string(path.get()) : std::string();
    }

    // A mounter that does not stop within this is taken to have failed.
    constexpr std::chrono::seconds mounterTimeLimit { 60 };

    // Prefers the FUSE 3 program and falls back to the older name. Empty when neither is
    // installed.
    std::string unmounterProgram()
    {
        for (const char* name : { "fusermount3", "fusermount" }) {
            std::string path = findProgram(name);
            if (!path.empty())
                return path;
        }
        return {};
    }

    // Picks the line of a program's output that serves as the error text. Trailing newlines and
    // spaces go first, or "a\nb\n" would give an empty string instead of "b". Blank output gives
    // an empty string, for which the callers supply a text of their own.
    std::string lastLine(const std::vector<uint8_t>& output)
    {
        std::string text(output.begin(), output.end());
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        auto start = text.rfind('\n');
        return start == std::string::npos ? text : text.substr(start + 1);
    }

    // Attaches by running a mounter program and detaches through fusermount, or directly when
    // root. It keeps no state: detach takes what it needs from the Attachment, so one run can undo
    // what another attached.
    class FuseAttachMethod final : public AttachMethod {
    public:
        const char* name() const override { return "fuse"; }

        bool isAvailable(const ImageDescription& image, std::string& reason) override
        {
            if (access("/dev/fuse", R_OK | W_OK)) {
                reason = std::string("/dev/fuse: ") + g_strerror(errno);
                return false;
            }
            std::string unmounter = unmounterProgram();
            struct stat status;
            // The order matters, since stat must have filled in the status before its mode is
            // read. Without the setuid bit an ordinary user could not mount or unmount through the
            // program; root needs no such bit.
            if (unmounter.empty() || stat(unmounter.c_str(), &status) || (geteuid() && !(status.st_mode & S_ISUID))) {
                reason = "no setuid fusermount3";
                return false;
            }
            if (findProgram(mounterName(image.fileSystem)).empty()) {
                reason = std::string("no ") + mounterName(image.fileSystem);
                return false;
            }
            return true;
        }

        std::optional<Attachment> attach(const AttachRequest& request, std::string& error) override
        {
            // Made before the mounter runs, because the mounter needs an existing directory. From
            // here on each failure has to remove it again.
            auto mountPoint = makeMountPoint(request.volumesDirectory, request.image.label, error);
            if (!mountPoint)
                return std::nullopt;

            Task mounter(findProgram(mounterName(request.image.fileSystem)));
            mounter.setArguments(mounterArguments(request, *mountPoint));
            mounter.setStandardInput(Task::Input::NullDevice);
            mounter.setStandardOutput(Task::Output::Capture);
            mounter.setStandardError(Task::ErrorOutput::SameAsOutput);
            // The daemon it leaves behind serves the mount after the caller has gone: it must not
            // share the caller's session, or a Ctrl+C in the caller's terminal ends it.
            mounter.setStartsNewSession(true);
            mounter.setTimeLimit(mounterTimeLimit);
            auto result = mounter.run();

            // Some mounters answer 0 without having mounted anything: only the mount table says.
            auto table = MountTable::current();
            auto* mounted = table.find(*mountPoint);
            // The type is checked as well as the path: "fuse.squashfuse" passes, while a mount of
            // another kind at this path does not count as the mounter's work.
            bool isMounted = mounted && mounted->fileSystemType.starts_with("fuse");
            // A mount in the table is not enough either: a mounter that mounted but then exited
            // with an error, was killed or ran out of time also counts as failed.
            if (!result.launched || result.status || result.endedBySignal || !isMounted) {
                // The order goes from the most specific cause to the least. A program that never
                // started has no output to quote, and one stopped by the time limit may have left
                // output that does not explain the failure.
                if (!result.launched)
                    error = result.errorDescription;
                else if (result.timedOut)
                    error = std::string(mounterName(request.image.fileSystem)) + " did not finish";
                else {
                    error = lastLine(result.output);
                    if (error.empty())
                        error = std::string(mounterName(request.image.fileSystem)) + " did not mount the image";
                }
                // A failed mounter may still have mounted the image, and rmdir cannot remove a
                // directory with a mount on it, so the unmount comes first. No error string is
                // passed, which keeps the mounter's own message for the caller.
                if (isMounted)
                    unmount(*mountPoint, true);
                removeMountPoint(*mountPoint);
                return std::nullopt;
            }

            // No block device stands behind a FUSE mount; its connection number names it.
            return mountedAttachment(*this, request, "fuse:" + mounted->device, *mountPoint, *mounted, true);
        }

        // The directory is removed only once the mount is gone, and only if it was made for this
        // attachment. When unmounting fails, both are left as they were.
        bool detach(const Attachment& attachment, bool force, std::string& error) override
        {
            if (!unmount(attachment.mountPoint, force, &error))
                return false;
            if (attachment.ownsMountPoint)
                removeMountPoint(attachment.mountPoint);
            return true;
        }

    private:
        // A file system without a mounter gives an empty name, which findProgram does not find, so
        // isAvailable turns the image down.
        static const char* mounterName(FileSystem fileSystem)
        {
            switch (fileSystem) {
            case FileSystem::ISO9660:
                return "fuseiso";
            case FileSystem::Squashfs:
                return "squashfuse";
            case FileSystem::Ext2:
            case FileSystem::Ext3:
            case FileSystem::Ext4:
                return "fuse2fs";
            }
            return "";
        }

        // The image comes before the mount point for all three programs. Only fuse2fs is told
        // whether to mount for reading or writing.
        static std::vector<std::string> mounterArguments(const AttachRequest& request, const std::string& mountPoint)
        {
            switch (request.image.fileSystem) {
            case FileSystem::ISO9660:
                // -n: no record of its own in ~/.mtab.fuseiso.
                return { "-n", request.filePath, mountPoint };
            case FileSystem::Squashfs:
                return { request.filePath, mountPoint };
            case FileSystem::Ext2:
            case FileSystem::Ext3:
            case FileSystem::Ext4:
                return { request.filePath, mountPoint, "-o", request.isReadOnly ? "ro" : "rw" };
            }
            return {};
        }

        // `force` asks for a lazy unmount: the mount leaves the directory tree at once, even while
        // files on it are open, and is cleaned up when the last use ends. Without it a busy mount
        // makes the call fail.
        static bool unmount(const std::string& mountPoint, bool force, std::string* error = nullptr)
        {
            if (!geteuid()) {
                // EINVAL is the answer for a path that is not a mount point. It counts as success,
                // so an image that was already unmounted can still be detached.
                if (!umount2(mountPoint.c_str(), force ? MNT_DETACH : 0) || errno == EINVAL)
                    return true;
                if (error)
                    *error = g_strerror(errno);
                return false;
            }
            Task unmounter(unmounterProgram());
            std::vector<std::string> arguments { "-u" };
            if (force)
                arguments.push_back("-z");
            arguments.push_back(mountPoint);
            unmounter.setArguments(std::move(arguments));
            unmounter.setStandardInput(Task::Input::NullDevice);
            unmounter.setStandardOutput(Task::Output::Capture);
            unmounter.setStandardError(Task::ErrorOutput::SameAsOutput);
            unmounter.setTimeLimit(mounterTimeLimit);
            auto result = unmounter.run();
            // The mount table decides, not the exit status: fusermount fails when the mount is
            // already gone, yet that is the state wanted here.
            if (!MountTable::current().find(mountPoint))
                return true;
            // Reached only while something is still mounted there. If the unmounter ran but
            // printed nothing, the text for EBUSY stands in, so a failure never comes with an
            // empty message.
            if (error) {
                *error = result.launched ? lastLine(result.output) : result.errorDescription;
                if (error->empty())
                    *error = g_strerror(EBUSY);
            }
            return false;
        }
    };

}

std::unique_ptr<AttachMethod> makeFuseAttachMethod() { return std::make_unique<FuseAttachMethod>(); }

}
