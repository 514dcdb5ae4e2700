// foyer-diskimage: the disk image tool of Foyer on Linux. It speaks the arguments and the
// property-list answers that installer pages know from "/usr/bin/hdiutil":
//
//   attach [-nobrowse] [-autoopen|-noautoopen] [-readonly|-readwrite] [-plist] [-quiet] IMAGE
//   detach [-force] [-quiet] DEVICE|MOUNT-POINT
//   imageinfo [-plist] IMAGE
//   info [-plist]
//
// It attaches ISO 9660, squashfs and ext2/3/4 images by the best means the machine offers, and
// keeps a per-user record of what it attached, so that "info" reports each image under the path
// "attach" was given.

#include "platform/diskimage/AttachMethod.h"
#include "platform/diskimage/AttachmentStore.h"
#include "platform/diskimage/ImageProbe.h"
#include "platform/diskimage/MountTable.h"
#include "platform/foundation/GLibPointers.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Foyer::DiskImage {

namespace {

    constexpr const char* toolName = "foyer-diskimage";

    // UsageError is for a wrong command line, Failure for a command that was understood but could
    // not be carried out.
    enum ExitStatus {
        Success = 0,
        Failure = 1,
        UsageError = 2,
    };

    // The command line after sorting by main(). Options keep their dash and a repeated one counts
    // once; operands keep their order.
    struct Command {
        std::string verb;
        std::set<std::string> options;
        std::vector<std::string> operands;
        bool has(const char* option) const { return options.count(option); }
    };

    // Decides what main() accepts after a verb. The sets are static, so the references stay valid.
    // An unknown verb gets the empty set, so an option given with it is rejected before main()
    // gets to complain about the verb.
    const std::set<std::string>& knownOptions(const std::string& verb)
    {
        static const std::set<std::string> none;
        static const std::set<std::string> attach { "-nobrowse", "-autoopen", "-noautoopen", "-readonly", "-readwrite",
            "-plist", "-quiet", "-noverify", "-verify" };
        static const std::set<std::string> detach { "-force", "-quiet" };
        static const std::set<std::string> plistOnly { "-plist" };
        if (verb == "attach")
            return attach;
        if (verb == "detach" || verb == "eject")
            return detach;
        if (verb == "imageinfo" || verb == "info")
            return plistOnly;
        return none;
    }

    // Hands the status back so that callers can print and return in one statement. Help that was
    // asked for goes to standard output, help after a mistake to standard error.
    int usage(FILE* stream, int status)
    {
        fprintf(stream,
            "Usage: %s attach [-nobrowse] [-autoopen|-noautoopen] [-readonly|-readwrite] [-plist] [-quiet] IMAGE\n"
            "       %s detach [-force] [-quiet] DEVICE|MOUNT-POINT\n"
            "       %s imageinfo [-plist] IMAGE\n"
            "       %s info [-plist]\n"
            "Attaches ISO 9660, squashfs and ext2/3/4 images with udisks2, FUSE mounters or (as root) loop devices.\n"
            "FOYER_DISKIMAGE_MEANS (e.g. \"fuse,loop\") chooses among udisks2, fuse and loop, in that order.\n",
            toolName, toolName, toolName, toolName);
        return status;
    }

    int fail(const std::string& verb, const std::string& reason)
    {
        fprintf(stderr, "%s: %s failed - %s\n", toolName, verb.c_str(), reason.c_str());
        return Failure;
    }

    bool writeOut(const std::string& text)
    {
        // The flush is part of the test: output is buffered, so a full disk or a closed pipe may
        // show only then. Callers turn false into a failing exit status.
        return fwrite(text.data(), 1, text.size(), stdout) == text.size() && !fflush(stdout);
    }

    std::string absolutePath(const std::string& path)
    {
        if (!path.empty() && path[0] == '/')
            return path;
        // Joined, not normalised: "info" reports the path as it was given.
        std::unique_ptr<char, decltype(&free)> directory(getcwd(nullptr, 0), &free);
        // From /home, "./a.iso" becomes "/home/./a.iso". getcwd() with a null buffer allocates the
        // result, hence the free() as deleter.
        return std::string(directory ? directory.get() : "") + "/" + path;
    }

    std::string canonicalPath(const std::string& path)
    {
        // Resolves symbolic links, "." and "..". A path that does not resolve, for example because
        // it does not exist, comes back unchanged.
        std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
        return resolved ? std::string(resolved.get()) : path;
    }

    // "Tools.sqfs" for a volume without a name of its own: "Tools".
    std::string fileStem(const std::string& path)
    {
        // Without a slash rfind() gives npos, and npos + 1 is 0, so the whole path is the name.
        std::string name = path.substr(path.rfind('/') + 1);
        // Only the last suffix goes: "a.tar.gz" gives "a.tar". A dot at the very start is kept, or
        // ".image" would become empty.
        if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0)
            name.erase(dot);
        return name;
    }

    std::string imageType(const std::string& hint)
    {
        // An Attachment holds the hint and not the FileSystem, so the description is found by
        // trying each one's hint. A new file system has to be added to this list as well, or its
        // images are described as "disk image".
        for (auto fileSystem :
            { FileSystem::ISO9660, FileSystem::Squashfs, FileSystem::Ext2, FileSystem::Ext3, FileSystem::Ext4 }) {
            if (hint == contentHint(fileSystem))
                return formatDescription(fileSystem);
        }
        return "disk image";
    }

    // Shared by "attach -plist" and "info -plist", so both describe an attachment in the same way.
    PropertyDictionary systemEntity(const Attachment& attachment)
    {
        return {
            { "dev-entry", attachment.deviceEntry },
            { "content-hint", attachment.contentHint },
            { "unmapped-content-hint", attachment.contentHint },
            { "volume-kind", attachment.contentHint },
            { "mount-point", attachment.mountPoint },
            { "potentially-mountable", true },
        };
    }

    // One element of the "images" array in "info -plist". The owner is the user running the tool
    // now; the other varying values come from the record.
    PropertyDictionary imageEntry(const Attachment& attachment)
    {
        return {
            { "image-path", attachment.imagePath },
            { "image-type", imageType(attachment.contentHint) },
            { "image-encrypted", false },
            { "writeable", attachment.isWriteable },
            { "removable", true },
            { "autodiskmount", attachment.isBrowsable },
            { "owner-uid", static_cast<int64_t>(getuid()) },
            { "attached-by", attachment.means },
            { "system-entities", PropertyArray { systemEntity(attachment) } },
        };
    }

    std::string entityLine(const Attachment& attachment)
    {
        char line[4096];
        // Columns are padded to 20 characters and separated by tabs; a longer value pushes the
        // rest to the right instead of being cut. The line as a whole ends at 4095 bytes.
        snprintf(line, sizeof(line), "%-20s\t%-20s\t%s\n", attachment.deviceEntry.c_str(),
            attachment.contentHint.c_str(), attachment.mountPoint.c_str());
        return line;
    }

    // Drops records of images that are no longer mounted (unmounted by hand, or a reboot) and
    // the empty mount points this tool left for them.
    bool pruneDetached(AttachmentStore& store)
    {
        // One snapshot serves all records. The result says whether any were dropped; saving the
        // store is left to the caller, which can then write it once together with its own changes.
        auto table = MountTable::current();
        auto& attachments = store.attachments();
        size_t before = attachments.size();
        std::erase_if(attachments, [&](const Attachment& attachment) {
            if (attachment.isMounted(table))
                return false;
            // Directories made by others, such as those udisks2 mounts on, are left to them.
            if (attachment.ownsMountPoint)
                removeMountPoint(attachment.mountPoint);
            return true;
        });
        return attachments.size() != before;
    }

    // Opens the folder in the desktop's file manager, in a session of its own so that it
    // outlives the caller.
    void openFolder(const std::string& path)
    {
        // An empty argument means the program takes the path directly. The first program found is
        // used, and its outcome is not looked at: the image is attached either way.
        for (auto [program, argument] : { std::pair { "gio", "open" }, { "xdg-open", "" } }) {
            GCharPtr found(g_find_program_in_path(program));
            if (!found)
                continue;
            Task opener(found.get());
            std::vector<std::string> arguments;
            if (*argument)
                arguments.push_back(argument);
            arguments.push_back(path);
            opener.setArguments(std::move(arguments));
            // With its streams on the null device, the opener cannot mix output into the answer
            // the caller is reading.
            opener.setStandardInput(Task::Input::NullDevice);
            opener.setStandardOutput(Task::Output::NullDevice);
            opener.setStandardError(Task::ErrorOutput::NullDevice);
            opener.setStartsNewSession(true);
            opener.setTimeLimit(std::chrono::seconds(10));
            opener.run();
            return;
        }
    }

    int printAttachment(const Command& command, const Attachment& attachment)
    {
        // -plist goes before -quiet: with both, the property list is still written.
        if (command.has("-plist"))
            return writeOut(xmlPropertyList(
                       PropertyDictionary { { "system-entities", PropertyArray { systemEntity(attachment) } } }))
                ? Success
                : Failure;
        if (!command.has("-quiet"))
            return writeOut(entityLine(attachment)) ? Success : Failure;
        return Success;
    }

    // Probes the image, looks for an existing attachment, then tries the available methods in
    // order until one succeeds. The new record is saved before anything is printed, so a reported
    // attachment is also one that "info" and "detach" can find.
    int attach(const Command& command)
    {
        if (command.operands.size() != 1)
            return usage(stderr, UsageError);
        std::string imagePath = absolutePath(command.operands[0]);
        FileDescriptor file(open(imagePath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.isValid())
            return fail(command.verb, g_strerror(errno));
        // The device and inode taken here identify the image further down, also after the file has
        // been closed.
        struct stat status;
        if (fstat(file.get(), &status) < 0)
            return fail(command.verb, g_strerror(errno));
        std::string error;
        auto image = probeImage(file.get(), error);
        if (!image)
            return fail(command.verb, error);
        file.reset();

        auto store = AttachmentStore::open(error);
        if (!store)
            return fail(command.verb, error);
        // Done before the search below, so that a record whose mount is gone is not given as the
        // answer.
        bool changed = pruneDetached(*store);
        // An image attached already answers where it is.
        for (auto& attachment : store->attachments()) {
            // Compared by device and inode, not by path, so a symbolic link or a second hard link
            // to an attached image finds the same record. That attachment is reported as it
            // stands; -readwrite does not change it.
            if (attachment.imageDevice == static_cast<uint64_t>(status.st_dev)
                && attachment.imageInode == static_cast<uint64_t>(status.st_ino)) {
                if (changed)
                    store->save(error);
                return printAttachment(command, attachment);
            }
        }

        // With -readwrite alone an ext4 image is attached writeable; with -readonly added, or for
        // an ISO 9660 or squashfs image, it stays read-only.
        AttachRequest request;
        request.imagePath = imagePath;
        request.filePath = imagePath;
        request.image = *image;
        // Images are attached to be read; writing to one is asked for, and only ext has a writer.
        request.isReadOnly = !command.has("-readwrite") || command.has("-readonly") || !isExt(image->fileSystem);
        request.volumesDirectory = store->volumesDirectory();
        // The label goes into naming the mount point, so one is made up from the file name. The
        // request has its own copy of the description.
        if (request.image.label.empty())
            request.image.label = fileStem(imagePath);

        // Gathers why each method failed, for example "udisks2: no system bus; loop: loop devices
        // need root". It is shown only if none succeeds.
        std::string reasons;
        for (auto& method : attachMethodsInOrder()) {
            std::string reason;
            std::optional<Attachment> attachment;
            // attach() is tried only after isAvailable() said yes on the same object, which
            // UDisksAttachMethod relies on for its connection. Whichever of the two refuses has
            // filled in the reason.
            if (method->isAvailable(request.image, reason))
                attachment = method->attach(request, reason);
            if (!attachment) {
                reasons += (reasons.empty() ? "" : "; ") + std::string(method->name()) + ": " + reason;
                continue;
            }
            // These fields have to be set before the record is copied into the store: a later
            // "attach" compares the device and inode, and "info" reports the path.
            attachment->imagePath = imagePath;
            attachment->imageDevice = static_cast<uint64_t>(status.st_dev);
            attachment->imageInode = static_cast<uint64_t>(status.st_ino);
            attachment->isBrowsable = !command.has("-nobrowse");
            store->attachments().push_back(*attachment);
            if (!store->save(error)) {
                // Unrecorded, it could never be detached by this tool: undo it.
                attachMethodNamed(attachment->means)->detach(*attachment, true, reason);
                return fail(command.verb, error);
            }
            // The answer is written and flushed before the file manager is started, so the caller
            // does not wait for that.
            int result = printAttachment(command, *attachment);
            // -noautoopen overrides -autoopen, and -nobrowse keeps the folder closed as well.
            if (command.has("-autoopen") && !command.has("-noautoopen") && attachment->isBrowsable)
                openFolder(attachment->mountPoint);
            return result;
        }
        // A method that fails adds to the reasons, so they are empty only when there was no method
        // to try.
        return fail(command.verb, reasons.empty() ? "no means of attaching images" : reasons);
    }

    int detach(const Command& command)
    {
        if (command.operands.size() != 1)
            return usage(stderr, UsageError);
        const std::string& target = command.operands[0];
        std::string error;
        auto store = AttachmentStore::open(error);
        if (!store)
            return fail(command.verb, error);
        // Records of images no longer mounted go first, so naming one of them ends in "not found"
        // below.
        bool changed = pruneDetached(*store);
        auto& attachments = store->attachments();
        // The target is compared both as typed and resolved. A mount point typed with a slash at
        // the end, or through a symbolic link, matches in its resolved form.
        std::string canonicalTarget = canonicalPath(target);
        auto found = std::find_if(attachments.begin(), attachments.end(), [&](const Attachment& attachment) {
            return attachment.deviceEntry == target || attachment.mountPoint == target
                || attachment.mountPoint == canonicalTarget;
        });
        if (found == attachments.end()) {
            if (changed)
                store->save(error);
            return fail(command.verb, g_strerror(ENOENT));
        }
        auto method = attachMethodNamed(found->means);
        std::string reason;
        // The order of the tests counts. After the null check, isAvailable() is called for its
        // effect on udisks2, which has no connection before it. For the other means its answer is
        // ignored and detach() itself decides. The empty description will do, since neither
        // udisks2 nor loop looks at it.
        if (!method || (!method->isAvailable(ImageDescription {}, reason) && found->means == "udisks2")
            || !method->detach(*found, command.has("-force"), reason)) {
            // The image stays attached and its record stays too; only the pruning is saved, and
            // the reason for the failure is what gets reported.
            if (changed)
                store->save(error);
            return fail(command.verb, reason.empty() ? "cannot detach" : reason);
        }
        // Copied because erase() invalidates found, and the name is still needed for the message.
        std::string device = found->deviceEntry;
        attachments.erase(found);
        if (!store->save(error))
            return fail(command.verb, error);
        if (!command.has("-quiet"))
            writeOut("\"" + device + "\" ejected.\n");
        return Success;
    }

    // Works from the headers alone: nothing is mounted and the store is not opened.
    int imageInfo(const Command& command)
    {
        if (command.operands.size() != 1)
            return usage(stderr, UsageError);
        const std::string& path = command.operands[0];
        FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.isValid())
            return fail(command.verb, g_strerror(errno));
        std::string error;
        auto image = probeImage(file.get(), error);
        if (!image)
            return fail(command.verb, error);
        std::string hint = contentHint(image->fileSystem);
        GCharPtr name(g_path_get_basename(path.c_str()));
        // g_filename_to_uri() accepts absolute paths only, so the path is made absolute before
        // links are resolved. If no URI can be made, the entry is an empty string.
        GCharPtr uri(g_filename_to_uri(canonicalPath(absolutePath(path)).c_str(), nullptr, nullptr));
        // Rounded up to whole sectors: 1000 bytes give (1000 + 511) / 512 = 2.
        auto sectors = static_cast<int64_t>((image->fileSize + 511) / 512);
        // The image is described as a single partition, number 1, that starts at 0 and covers all
        // sectors. "Total Bytes" is the size of the file, while "Filesystem Bytes" is what the
        // headers claim, so the two can differ.
        PropertyDictionary description {
            { "Format", hint },
            { "Format Description", formatDescription(image->fileSystem) },
            { "Checksum Type", "none" },
            { "Volume Name", image->label },
            { "Backing Store Information",
                PropertyDictionary {
                    { "Name", name.get() }, { "URL", uri ? uri.get() : "" }, { "Class Name", "file" } } },
            { "Size Information",
                PropertyDictionary { { "Total Bytes", static_cast<int64_t>(image->fileSize) },
                    { "Sector Count", sectors },
                    { "Filesystem Bytes", static_cast<int64_t>(image->fileSystemSize) } } },
            { "Properties",
                PropertyDictionary { { "Compressed", image->isCompressed }, { "Encrypted", false },
                    { "Partitioned", false }, { "Checksummed", false }, { "Software License Agreement", false },
                    { "Kernel Compatible", true } } },
            { "partitions",
                PropertyDictionary { { "partition-scheme", "none" }, { "block-size", static_cast<int64_t>(512) },
                    { "partitions",
                        PropertyArray { PropertyDictionary { { "partition-number", static_cast<int64_t>(1) },
                            { "partition-start", static_cast<int64_t>(0) }, { "partition-length", sectors },
                            { "partition-hint", hint }, { "partition-name", image->label },
                            { "partition-filesystems", PropertyDictionary { { hint, image->label } } } } } } } },
        };
        if (command.has("-plist"))
            return writeOut(xmlPropertyList(description)) ? Success : Failure;
        std::string text = "Format: " + hint + "\nFormat Description: " + formatDescription(image->fileSystem)
            + "\nVolume Name: " + image->label + "\nTotal Bytes: " + std::to_string(image->fileSize) + "\n";
        return writeOut(text) ? Success : Failure;
    }

    // Lists the recorded attachments that are still mounted, as a property list or as text. With
    // nothing attached it still succeeds, with an empty "images" array or just the first line.
    int info(const Command& command)
    {
        if (!command.operands.empty())
            return usage(stderr, UsageError);
        std::string error;
        auto store = AttachmentStore::open(error);
        if (!store)
            return fail(command.verb, error);
        // Anything on standard error would spoil the caller's reading of the answer.
        if (pruneDetached(*store))
            store->save(error);
        if (command.has("-plist")) {
            PropertyArray images;
            for (auto& attachment : store->attachments())
                images.emplace_back(imageEntry(attachment));
            PropertyDictionary answer {
                { "framework", toolName },
                { "revision", FOYER_VERSION },
                { "vendor", "Foyer" },
                { "images", std::move(images) },
            };
            return writeOut(xmlPropertyList(answer)) ? Success : Failure;
        }
        std::string text = std::string("framework       : ") + toolName + " " + FOYER_VERSION + "\n";
        for (auto& attachment : store->attachments()) {
            text += "================================================\n";
            text += "image-path      : " + attachment.imagePath + "\n";
            text += "image-type      : " + imageType(attachment.contentHint) + "\n";
            text += entityLine(attachment);
        }
        return writeOut(text) ? Success : Failure;
    }

}

}

// Sorts the arguments into a Command, checks the options against the verb and calls its function,
// whose result becomes the exit status. The number of operands is checked by the functions
// themselves.
int main(int argc, char** argv)
{
    using namespace Foyer::DiskImage;
    if (argc < 2)
        return usage(stderr, UsageError);
    std::string verb = argv[1];
    if (verb == "--help" || verb == "-h" || verb == "help")
        return usage(stdout, Success);
    if (verb == "--version") {
        printf("%s %s\n", toolName, FOYER_VERSION);
        return Success;
    }

    Command command;
    command.verb = verb;
    auto& options = knownOptions(verb);
    bool optionsEnded = false;
    for (int index = 2; index < argc; ++index) {
        std::string argument = argv[index];
        // Lets an image name start with a dash: "attach -plist -- -a.iso" gives the option
        // "-plist" and the operand "-a.iso". A second "--" is an operand.
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" is too short for an option and is taken as an operand.
        if (!optionsEnded && argument.size() > 1 && argument[0] == '-') {
            if (!options.count(argument)) {
                fprintf(stderr, "%s: %s: unknown option %s\n", toolName, verb.c_str(), argument.c_str());
                return usage(stderr, UsageError);
            }
            command.options.insert(argument);
            continue;
        }
        command.operands.push_back(argument);
    }

    if (verb == "attach")
        return attach(command);
    if (verb == "detach" || verb == "eject")
        return detach(command);
    if (verb == "imageinfo")
        return imageInfo(command);
    if (verb == "info")
        return info(command);
    // Reached by an unknown verb without options; with one, the loop above has returned already.
    fprintf(stderr, "%s: unknown verb %s\n", toolName, verb.c_str());
    return usage(stderr, UsageError);
}
