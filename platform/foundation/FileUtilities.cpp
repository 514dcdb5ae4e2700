#include "platform/foundation/FileUtilities.h"

#include "platform/foundation/FileDescriptor.h"
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <glib.h>
#include <memory>
#include <optional>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Foyer {

namespace {

    void setError(std::string* errorDescription, int error)
    {
        if (errorDescription)
            *errorDescription = g_strerror(error);
    }

    // `count` characters from [A-Za-z0-9], evenly distributed.
    bool randomCharacters(std::string& characters, size_t count)
    {
        static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        // 248 is the largest multiple of 62 a byte holds; larger bytes are drawn again.
        constexpr unsigned limit = 256 - 256 % alphabet.size();
        // Retries reuse the same string, so it starts empty each time. A count of zero succeeds
        // without asking for random bytes.
        characters.clear();
        std::array<unsigned char, 64> bytes;
        while (characters.size() < count) {
            ssize_t length = ::getrandom(bytes.data(), bytes.size(), 0);
            if (length < 0) {
                if (errno == EINTR)
                    continue;
                // errno is left as getrandom set it, because writeFileAtomically reports it.
                return false;
            }
            // Byte 247 maps to the last character (247 % 62 = 61). Bytes 248 to 255 would map to A
            // to H once more and make those eight letters likelier than the others.
            for (ssize_t i = 0; i < length && characters.size() < count; ++i) {
                if (bytes[i] < limit)
                    characters.push_back(alphabet[bytes[i] % alphabet.size()]);
            }
        }
        return true;
    }

    // Only a name that is already taken uses up another attempt; other errors end the search at
    // once.
    constexpr int maximumAttempts = 100;

    // write may accept only part of the data, so the span shrinks by what was taken until nothing
    // is left. Empty data succeeds without a write, and a failure leaves errno for the caller.
    bool writeAll(int descriptor, std::span<const uint8_t> data)
    {
        while (!data.empty()) {
            ssize_t written = ::write(descriptor, data.data(), data.size());
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            data = data.subspan(static_cast<size_t>(written));
        }
        return true;
    }

    struct DirectoryStreamCloser {
        void operator()(DIR* stream) const { ::closedir(stream); }
    };

    // Removal carries on after an error so that as much as possible goes. Only the first error is
    // kept, since later ones, such as a parent that is not empty, tend to follow from it. Zero
    // means that nothing failed.
    struct TreeRemoval {
        int firstError { 0 };
        void fail(int error)
        {
            if (!firstError)
                firstError = error;
        }
    };

    // Declared ahead because the two functions call each other. With isTop set, parentDevice is
    // not consulted and a missing entry counts as an error.
    void removeEntry(int parent, const char* name, dev_t parentDevice, bool isTop, TreeRemoval&);

    void removeDirectoryContents(int directory, TreeRemoval& removal)
    {
        struct stat status;
        if (::fstat(directory, &status) < 0) {
            removal.fail(errno);
            return;
        }
        // fdopendir owns the descriptor it is given; the original stays for unlinkat.
        int listing = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
        if (listing < 0) {
            removal.fail(errno);
            return;
        }
        std::unique_ptr<DIR, DirectoryStreamCloser> stream(::fdopendir(listing));
        // When fdopendir fails it has not taken the descriptor, so it is closed here, after errno
        // has been recorded.
        if (!stream) {
            removal.fail(errno);
            ::close(listing);
            return;
        }
        // The names are gathered first, so that entries are not deleted from a directory while it
        // is still being read.
        std::vector<std::string> names;
        // readdir returns null both at the end and on an error; clearing errno beforehand is what
        // tells the two apart after the loop.
        errno = 0;
        while (dirent* entry = ::readdir(stream.get())) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name);
        }
        if (errno)
            removal.fail(errno);
        // Closing the listing before descending leaves one open descriptor per level of the tree
        // instead of two.
        stream.reset();
        for (const auto& name : names)
            removeEntry(directory, name.c_str(), status.st_dev, false, removal);
    }

    void removeEntry(int parent, const char* name, dev_t parentDevice, bool isTop, TreeRemoval& removal)
    {
        struct stat status;
        if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) < 0) {
            // An entry that went away meanwhile is removed as far as we are concerned.
            if (isTop || errno != ENOENT)
                removal.fail(errno);
            return;
        }
        // The status was taken without following links, so a symbolic link lands here and is
        // itself unlinked, whatever it points to.
        if (!S_ISDIR(status.st_mode)) {
            if (::unlinkat(parent, name, 0) < 0 && (isTop || errno != ENOENT))
                removal.fail(errno);
            return;
        }
        // A directory its owner cannot list or change (an archive's read-only folder) cannot be
        // emptied; give the owner access first. AT_SYMLINK_NOFOLLOW refuses a link swapped in.
        if ((status.st_mode & S_IRWXU) != S_IRWXU && status.st_uid == ::geteuid())
            ::fchmodat(parent, name, (status.st_mode | S_IRWXU) & 07777, AT_SYMLINK_NOFOLLOW);

        // The result of the chmod is not looked at: if access is still lacking, this open or the
        // later unlink reports it.
        FileDescriptor directory(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!directory.isValid()) {
            // Replaced by a link or a file since the check: remove that instead, never follow it.
            if (errno == ENOTDIR || errno == ELOOP) {
                if (::unlinkat(parent, name, 0) < 0)
                    removal.fail(errno);
            } else
                removal.fail(errno);
            return;
        }
        // Another file system mounted inside the tree is not ours to empty; rmdir reports it busy.
        struct stat opened;
        // The device is read from the opened descriptor, so the directory that is checked is the
        // very one that is emptied. The top of the tree is exempt, as its caller passes no real
        // parent device.
        if (::fstat(directory.get(), &opened) == 0 && (isTop || opened.st_dev == parentDevice))
            removeDirectoryContents(directory.get(), removal);
        directory.reset();
        if (::unlinkat(parent, name, AT_REMOVEDIR) < 0 && (isTop || errno != ENOENT))
            removal.fail(errno);
    }

}

// `privateMode`: the file is made with that mode, never more, and keeps it over the replaced one's.
static bool writeAtomically(const std::string& path, std::span<const uint8_t> data, std::string* errorDescription,
    std::optional<mode_t> privateMode)
{
    std::filesystem::path target(path);
    if (target.filename().empty()) {
        setError(errorDescription, EISDIR);
        return false;
    }
    std::string directory = target.parent_path().empty() ? std::string(".") : target.parent_path().string();

    // A name of our own rather than mkstemp: mkstemp's 0600 would outlast the rename, where the
    // file should get the mode any new file gets under the umask.
    std::string temporaryPath;
    FileDescriptor file;
    std::string suffix;
    for (int attempt = 0; attempt < maximumAttempts && !file.isValid(); ++attempt) {
        if (!randomCharacters(suffix, 6)) {
            setError(errorDescription, errno);
            return false;
        }
        temporaryPath = directory + "/." + target.filename().string() + "." + suffix;
        file.reset(::open(
            temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, privateMode.value_or(0666)));
        if (!file.isValid() && errno != EEXIST) {
            setError(errorDescription, errno);
            return false;
        }
    }
    if (!file.isValid()) {
        setError(errorDescription, EEXIST);
        return false;
    }

    auto fail = [&](int error) {
        file.reset();
        ::unlink(temporaryPath.c_str());
        setError(errorDescription, error);
        return false;
    };
    if (!writeAll(file.get(), data))
        return fail(errno);
    // A file that is replaced keeps its mode: a private file stays private.
    struct stat existing;
    if (!privateMode && ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
        && ::fchmod(file.get(), existing.st_mode & 07777) < 0)
        return fail(errno);
    // The umask may have taken bits the owner needs; it never adds any.
    if (privateMode && ::fchmod(file.get(), *privateMode) < 0)
        return fail(errno);
    if (::fsync(file.get()) < 0)
        return fail(errno);
    if (!file.close())
        return fail(errno);
    if (::rename(temporaryPath.c_str(), path.c_str()) < 0)
        return fail(errno);

    // The rename itself lasts only once the directory is on disk too; a failure here loses nothing.
    FileDescriptor parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.isValid())
        ::fsync(parent.get());
    return true;
}

bool writeFileAtomically(const std::string& path, std::span<const uint8_t> data, std::string* errorDescription)
{
    return writeAtomically(path, data, errorDescription, std::nullopt);
}

bool writePrivateFileAtomically(const std::string& path, std::span<const uint8_t> data, std::string* errorDescription)
{
    return writeAtomically(path, data, errorDescription, S_IRUSR | S_IWUSR);
}

// mkdir both tests and claims the name in one step, so two processes cannot end up with the same
// directory. The prefix is used as given and may include a path.
std::optional<std::string> makeTemporaryDirectory(const std::string& prefix, int randomCharacterCount)
{
    if (randomCharacterCount < 0)
        return std::nullopt;
    std::string characters;
    for (int attempt = 0; attempt < maximumAttempts; ++attempt) {
        if (!randomCharacters(characters, static_cast<size_t>(randomCharacterCount)))
            return std::nullopt;
        std::string path = prefix + characters;
        if (::mkdir(path.c_str(), 0700) == 0)
            return path;
        // With zero random characters each attempt would try the same name, so an existing
        // directory ends the loop at once.
        if (errno != EEXIST || !randomCharacterCount)
            return std::nullopt;
    }
    return std::nullopt;
}

bool removeTree(const std::string& path, std::string* errorDescription)
{
    // The last component names the tree; "dir/." and "dir/.." name no entry of their own.
    std::string trimmed = path;
    // "a/b//" becomes "a/b", so that filename() is not empty. A link written as "link/" is thereby
    // removed as a link. The size test keeps "/" intact for the check below to refuse.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    std::filesystem::path tree(trimmed);
    std::string name = tree.filename().string();
    if (path.empty() || name.empty() || name == "." || name == ".." || name == "/") {
        setError(errorDescription, path.empty() ? ENOENT : EINVAL);
        return false;
    }
    std::string parentPath = tree.has_parent_path() ? tree.parent_path().string() : std::string(".");
    // Links in the parent path are followed here; only the last component and what lies beneath it
    // are handled without following.
    FileDescriptor parent(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.isValid()) {
        setError(errorDescription, errno);
        return false;
    }
    TreeRemoval removal;
    removeEntry(parent.get(), name.c_str(), 0, true, removal);
    if (removal.firstError) {
        setError(errorDescription, removal.firstError);
        return false;
    }
    return true;
}

bool replaceWithCopyOfFolder(const std::string& source, const std::string& destination, std::string* errorDescription)
{
    std::error_code error;
    // The source is checked before the destination is touched, so a mistyped source does not cost
    // the caller the existing folder.
    if (!std::filesystem::is_directory(source, error)) {
        setError(errorDescription, error ? error.value() : ENOTDIR);
        return false;
    }
    struct stat existing;
    // lstat also sees a dangling link. An absent destination skips the removal, because removeTree
    // reports a missing tree as an error.
    if (::lstat(destination.c_str(), &existing) == 0 && !removeTree(destination, errorDescription))
        return false;
    std::filesystem::copy(source, destination, std::filesystem::copy_options::recursive, error);
    if (error) {
        if (errorDescription)
            *errorDescription = error.message();
        return false;
    }
    return true;
}

std::string installationDataDirectory(const std::string& forRoot)
{
    const char* configured = g_getenv("XDG_DATA_HOME");
    if (configured && g_path_is_absolute(configured))
        return configured;
    if (::geteuid() == 0)
        return forRoot;
    return std::string(g_get_home_dir()) + "/.local/share";
}

}
