/*
 * Keeps the list of attached images in a property list on disk, so that a later run can find and
 * detach them. AttachmentStore::open picks the directory, checks that it is private, takes an
 * exclusive lock and only then reads the records. Callers change the list in memory, and nothing
 * reaches the disk until save writes the whole list back. Attachment converts itself to and from a
 * dictionary, and both directions must use the same keys.
 */
#include "platform/diskimage/AttachmentStore.h"

#include "platform/diskimage/MountTable.h"
#include "platform/foundation/FileUtilities.h"
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Foyer::DiskImage {

namespace {

    const std::string* stringValue(const PropertyDictionary& dictionary, const std::string& key)
    {
        auto* value = find(dictionary, key);
        return value ? value->string() : nullptr;
    }

    // A value of another type counts as missing and gives the fallback too.
    bool boolValue(const PropertyDictionary& dictionary, const std::string& key, bool fallback)
    {
        auto* value = find(dictionary, key);
        auto* flag = value ? std::get_if<bool>(&value->storage()) : nullptr;
        return flag ? *flag : fallback;
    }

    // A directory of ours only: a link, or one that another user made, is refused.
    bool isPrivateDirectory(const std::string& path)
    {
        // lstat looks at a link itself, where stat would report on its target. The mask refuses a
        // directory with any group or other permission: 0750 & 0077 is 0050, so it fails.
        struct stat status;
        return !lstat(path.c_str(), &status) && S_ISDIR(status.st_mode) && status.st_uid == getuid()
            && !(status.st_mode & 0077);
    }

    // Looser than isPrivateDirectory: links are followed and the permission bits are not looked
    // at. The directory made inside it gets the strict check.
    bool isUsableRuntimeDirectory(const std::string& path)
    {
        struct stat status;
        return !path.empty() && path[0] == '/' && !stat(path.c_str(), &status) && S_ISDIR(status.st_mode)
            && status.st_uid == getuid();
    }

}

PropertyDictionary Attachment::propertyList() const
{
    // The device and inode numbers are unsigned but stored as signed integers. fromPropertyList
    // casts them back, which restores the same bits even for values above the signed range.
    return {
        { "image-path", imagePath },
        { "image-device", static_cast<int64_t>(imageDevice) },
        { "image-inode", static_cast<int64_t>(imageInode) },
        { "means", means },
        { "dev-entry", deviceEntry },
        { "mount-point", mountPoint },
        { "mounted-device", mountedDevice },
        { "content-hint", contentHint },
        { "writeable", isWriteable },
        { "browsable", isBrowsable },
        { "owns-mount-point", ownsMountPoint },
        { "udisks-object", udisksObject },
    };
}

std::optional<Attachment> Attachment::fromPropertyList(const PropertyDictionary& dictionary)
{
    Attachment attachment;
    // Each of these strings must be present, though it may be empty: an attachment without a
    // udisks2 object still stores "udisks-object" as "". One missing key rejects the record.
    for (auto [key, field] : { std::pair { "image-path", &attachment.imagePath }, { "means", &attachment.means },
             { "dev-entry", &attachment.deviceEntry }, { "mount-point", &attachment.mountPoint },
             { "mounted-device", &attachment.mountedDevice }, { "content-hint", &attachment.contentHint },
             { "udisks-object", &attachment.udisksObject } }) {
        auto* value = stringValue(dictionary, key);
        if (!value)
            return std::nullopt;
        *field = *value;
    }
    auto* device = find(dictionary, "image-device");
    auto* inode = find(dictionary, "image-inode");
    if (!device || !inode)
        return std::nullopt;
    attachment.imageDevice = static_cast<uint64_t>(device->integerValue());
    attachment.imageInode = static_cast<uint64_t>(inode->integerValue());
    // A missing flag does not reject the record. Without "owns-mount-point" the directory counts
    // as someone else's, so a detach leaves it in place.
    attachment.isWriteable = boolValue(dictionary, "writeable", false);
    attachment.isBrowsable = boolValue(dictionary, "browsable", true);
    attachment.ownsMountPoint = boolValue(dictionary, "owns-mount-point", false);
    // A relative path would depend on the working directory of whichever run reads the record.
    if (attachment.mountPoint.empty() || attachment.mountPoint[0] != '/')
        return std::nullopt;
    return attachment;
}

bool Attachment::isMounted(const MountTable& table) const
{
    auto* entry = table.find(mountPoint);
    // The path alone is not enough: if "7:0" was recorded and "7:1" is now mounted there, this is
    // a different mount and the answer is false.
    return entry && entry->device == mountedDevice;
}

std::string runtimeDirectory()
{
    if (const char* directory = getenv("XDG_RUNTIME_DIR"); directory && isUsableRuntimeDirectory(directory))
        return directory;
    std::string perUser = "/run/user/" + std::to_string(getuid());
    if (isUsableRuntimeDirectory(perUser))
        return perUser;
    return g_get_user_cache_dir();
}

std::optional<AttachmentStore> AttachmentStore::open(std::string& error)
{
    AttachmentStore store;
    store.m_directory = runtimeDirectory() + "/foyer-diskimage";
    // This succeeds for a directory that already exists, whatever its owner or mode, which is why
    // the check below has to follow.
    if (g_mkdir_with_parents(store.m_directory.c_str(), 0700) < 0) {
        error = store.m_directory + ": " + g_strerror(errno);
        return std::nullopt;
    }
    if (!isPrivateDirectory(store.m_directory)) {
        error = store.m_directory + ": not a private directory of this user";
        return std::nullopt;
    }
    // The lock belongs to the open file, which an inherited descriptor would share. O_CLOEXEC
    // keeps it from programs started while the store is open, since a mounter's daemon would
    // otherwise hold the lock for as long as the mount lasts.
    store.m_lock = FileDescriptor(
        ::open((store.m_directory + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!store.m_lock.isValid()) {
        error = g_strerror(errno);
        return std::nullopt;
    }
    // Waits without a limit for another holder to finish. A signal can interrupt the wait, and
    // then it starts over. The record must be read after this, or a save by the other run could be
    // lost.
    while (flock(store.m_lock.get(), LOCK_EX) < 0) {
        if (errno != EINTR) {
            error = g_strerror(errno);
            return std::nullopt;
        }
    }
    // A record that cannot be read is no record: what is mounted stays mounted, it is only no
    // longer listed.
    if (auto record = readPropertyListDictionary(store.m_directory + "/attached.plist")) {
        // Entries that do not parse are dropped one by one, and the rest are kept. The next save
        // then writes the list without them.
        auto* images = find(*record, "images");
        if (auto* list = images ? images->array() : nullptr) {
            for (auto& entry : *list) {
                if (auto* dictionary = entry.dictionary()) {
                    if (auto attachment = Attachment::fromPropertyList(*dictionary))
                        store.m_attachments.push_back(std::move(*attachment));
                }
            }
        }
    }
    return store;
}

// Must be called while the store is still held, after the last change. An empty list is written as
// an empty "images" array, which replaces the earlier records.
bool AttachmentStore::save(std::string& error) const
{
    PropertyArray images;
    for (auto& attachment : m_attachments)
        images.emplace_back(attachment.propertyList());
    std::string text = xmlPropertyList(PropertyDictionary { { "images", std::move(images) } });
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return writeFileAtomically(m_directory + "/attached.plist", bytes, &error);
}

}
