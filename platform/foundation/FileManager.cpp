/*
 * Works on files and folders by path, turns text files of several encodings into UTF-8, reports
 * the room on a file system and shows an item in the desktop's file manager. The functions keep no
 * state between calls; one that takes an error string puts the errno's text there when it fails.
 * moveItem tries a rename first and, between file systems, goes through copyItem and then
 * removeTree; copyItem leaves the recursion to a TreeCopy and takes back what that made if it
 * fails. contentsOfFile gathers bytes and hands them to decodeText. revealItem asks over D-Bus and
 * opens the parent folder only when that way is unavailable.
 */
#include "platform/foundation/FileManager.h"

#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/FileUtilities.h"
#include "platform/foundation/GLibPointers.h"
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <initializer_list>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Foyer::FileManager {

namespace {

    // Lets a unique_ptr own a directory stream, so that an early return closes it together with
    // the descriptor it took over.
    struct DirectoryStreamCloser {
        void operator()(DIR* stream) const { ::closedir(stream); }
    };

    // Always gives false, so a caller can report and return in one statement. The error is passed
    // as a number because errno may change before it is read here; a null errorDescription means
    // the caller wants no reason.
    bool fail(std::string* errorDescription, int error)
    {
        if (errorDescription)
            *errorDescription = g_strerror(error);
        return false;
    }

    // "dir/" and "dir" name the same entry; a trailing slash would make lstat follow a link.
    std::string withoutTrailingSlashes(const std::string& path)
    {
        std::string trimmed = path;
        // The size test keeps the root: "//" becomes "/", not an empty string. An empty path stays
        // empty, and callers test for that themselves.
        while (trimmed.size() > 1 && trimmed.back() == '/')
            trimmed.pop_back();
        return trimmed;
    }

    // Works on the text alone: "/a/b" gives "/a", "a" gives "." and "/" gives "/" again. That last
    // fixed point is what ends the climb in createDirectory and itemContains.
    std::string parentOf(const std::string& path)
    {
        GCharPtr parent(g_path_get_dirname(path.c_str()));
        return parent.get();
    }

    std::string lastComponentOf(const std::string& path)
    {
        GCharPtr name(g_path_get_basename(path.c_str()));
        return name.get();
    }

    // The absolute path with every link followed, or none when some part of it does not exist or
    // cannot be reached. realpath allocates the result with malloc, hence free as the deleter.
    std::optional<std::string> resolvedPath(const std::string& path)
    {
        std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
        if (!resolved)
            return std::nullopt;
        return std::string(resolved.get());
    }

    // Device and inode together name a file; the inode number alone repeats on other file systems.
    // Two hard links to one file also match, so itemContains compares names as well for anything
    // but a directory.
    bool isSameItem(const struct stat& one, const struct stat& other)
    {
        return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
    }

    // ---- Copying a tree ------------------------------------------------------------------

    // The mode a copy may keep: set-user and set-group bits only on what was ours already.
    mode_t copiedMode(const struct stat& status)
    {
        // The mask keeps the permission bits with set-user, set-group and sticky. A file of mode
        // 04755 that belongs to someone else gives 0755; our own keeps 04755.
        mode_t mode = status.st_mode & 07777;
        if (status.st_uid != ::geteuid())
            mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        return mode;
    }

    // write may take less than it is given: of 10 bytes it may accept 4, and the loop goes on with
    // the remaining 6. On false, errno is still the one write set, which copyFile returns.
    bool writeAll(int descriptor, const char* data, size_t length)
    {
        while (length) {
            ssize_t written = ::write(descriptor, data, length);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            data += written;
            length -= static_cast<size_t>(written);
        }
        return true;
    }

    // Copies from the current offsets to the end of the source. On false, errno holds the reason,
    // so nothing that could change it may come between a failing call here and the caller's
    // reading of it.
    bool copyData(int source, int destination)
    {
        // The kernel copies without the data passing through here where the file systems allow.
        bool isKernelCopyAvailable = true;
        while (isKernelCopyAvailable) {
            // The null offsets make the kernel advance both descriptors' own positions. If a later
            // round is refused, the read loop below therefore continues where the kernel stopped
            // and no byte is copied twice.
            ssize_t copied = ::copy_file_range(source, nullptr, destination, nullptr, 1 << 30, 0);
            if (copied == 0)
                return true;
            if (copied > 0)
                continue;
            if (errno == EINTR)
                continue;
            // These errors mean that the kernel cannot copy between this pair of files, not that
            // the data is bad, so plain reads and writes take over. Others, such as ENOSPC, would
            // fail there as well and end the copy.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM)
                return false;
            isKernelCopyAvailable = false;
        }
        std::vector<char> buffer(256 * 1024);
        while (true) {
            ssize_t length = ::read(source, buffer.data(), buffer.size());
            if (length == 0)
                return true;
            if (length < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (!writeAll(destination, buffer.data(), static_cast<size_t>(length)))
                return false;
        }
    }

    // Copies one entry with all below it, calling itself through copyEntry and copyDirectory.
    // Below the top, names are looked up relative to open directory descriptors, so a directory
    // renamed during the copy does not send the rest elsewhere. Use one object for one copy:
    // hasMadeDestination() speaks for the whole run.
    class TreeCopy {
    public:
        // Copies the entry `sourceName` of `sourceParent` to `destinationName` of
        // `destinationParent` (AT_FDCWD with whole paths for the top). Gives 0 or an errno.
        int copyEntry(int sourceParent, const char* sourceName, int destinationParent, const char* destinationName)
        {
            struct stat status;
            // The link itself is examined, not its target, so a link to a directory is copied as a
            // link and the recursion cannot leave the tree through it.
            if (::fstatat(sourceParent, sourceName, &status, AT_SYMLINK_NOFOLLOW) < 0)
                return errno;
            if (S_ISDIR(status.st_mode))
                return copyDirectory(sourceParent, sourceName, status, destinationParent, destinationName);
            if (S_ISREG(status.st_mode))
                return copyFile(sourceParent, sourceName, status, destinationParent, destinationName);

            int error = copySpecial(sourceParent, sourceName, status, destinationParent, destinationName);
            if (error)
                return error;
            // Set only after success: with EEXIST the entry at the destination is somebody else's,
            // and copyItem must not remove it.
            m_hasMadeDestination = true;
            const timespec times[2] = { status.st_atim, status.st_mtim };
            ::utimensat(destinationParent, destinationName, times, AT_SYMLINK_NOFOLLOW);
            return 0;
        }

        // Tells copyItem whether it may remove the destination. The top entry is made before
        // anything below it, so false means that nothing at the destination came from this copy.
        bool hasMadeDestination() const { return m_hasMadeDestination; }

    private:
        int copySpecial(int sourceParent, const char* sourceName, const struct stat& status, int destinationParent,
            const char* destinationName)
        {
            if (S_ISLNK(status.st_mode)) {
                // The link itself, its target text unchanged: never what it points to.
                std::vector<char> target(static_cast<size_t>(status.st_size) + 2);
                // readlinkat cuts a long target silently and adds no terminator. A result that
                // fills the buffer may be cut, so the buffer doubles and the link is read again.
                // With st_size 5 the buffer has 7 bytes, 5 come back and the terminator goes to
                // index 5; a link whose size is given as 0 starts with 2 bytes and grows.
                while (true) {
                    ssize_t length = ::readlinkat(sourceParent, sourceName, target.data(), target.size());
                    if (length < 0)
                        return errno;
                    if (static_cast<size_t>(length) < target.size()) {
                        target[static_cast<size_t>(length)] = '\0';
                        break;
                    }
                    target.resize(target.size() * 2);
                }
                return ::symlinkat(target.data(), destinationParent, destinationName) < 0 ? errno : 0;
            }
            if (S_ISFIFO(status.st_mode))
                return ::mkfifoat(destinationParent, destinationName, copiedMode(status)) < 0 ? errno : 0;
            if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
                // The type bits must go along with the permissions, as they tell mknodat which
                // kind of device to make; st_rdev says which device it stands for.
                return ::mknodat(destinationParent, destinationName, status.st_mode & (S_IFMT | 0777), status.st_rdev)
                        < 0
                    ? errno
                    : 0;
            }
            // A socket is a live endpoint, not content: there is nothing to copy.
            return ENOTSUP;
        }

        int copyFile(int sourceParent, const char* sourceName, const struct stat& status, int destinationParent,
            const char* destinationName)
        {
            // O_NOFOLLOW covers the time since fstatat: if the entry has become a link meanwhile,
            // the open fails rather than reading what the link points to.
            FileDescriptor source(::openat(sourceParent, sourceName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!source.isValid())
                return errno;
            // O_EXCL refuses a name already taken, so a copy never writes into an existing file.
            // Mode 0600 keeps others out while the data is incomplete; the source's mode follows
            // after the last write, which also keeps set-user and set-group bits from being
            // cleared by writing.
            FileDescriptor destination(::openat(
                destinationParent, destinationName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!destination.isValid())
                return errno;
            m_hasMadeDestination = true;
            if (!copyData(source.get(), destination.get()))
                return errno;
            ::fchmod(destination.get(), copiedMode(status));
            // Access time first, then modification time, the order futimens expects. It has to
            // follow the data, since each write would set the modification time anew.
            const timespec times[2] = { status.st_atim, status.st_mtim };
            ::futimens(destination.get(), times);
            // Closing counts as part of the copy, because some file systems report a failed write
            // only then.
            return destination.close() ? 0 : errno;
        }

        int copyDirectory(int sourceParent, const char* sourceName, const struct stat& status, int destinationParent,
            const char* destinationName)
        {
            // This descriptor serves both to list the directory and to reach its entries, so both
            // see the same directory even if its path changes.
            FileDescriptor source(::openat(sourceParent, sourceName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!source.isValid())
                return errno;
            // Ours alone while it fills; it gets the source's mode once it is complete.
            if (::mkdirat(destinationParent, destinationName, 0700) < 0)
                return errno;
            // Set before the directory is opened and filled: from here on any failure leaves
            // something behind that copyItem has to take back.
            m_hasMadeDestination = true;
            FileDescriptor destination(
                ::openat(destinationParent, destinationName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!destination.isValid())
                return errno;

            // All names are gathered before the first entry is copied, so the listing is closed by
            // the time the recursion goes deeper. Each level then holds two descriptors open,
            // source and destination.
            std::vector<std::string> names;
            if (int error = listDirectory(source.get(), names))
                return error;
            for (const auto& name : names) {
                int error = copyEntry(source.get(), name.c_str(), destination.get(), name.c_str());
                // An entry removed from the source meanwhile is no longer part of it.
                if (error && error != ENOENT)
                    return error;
            }
            ::fchmod(destination.get(), copiedMode(status));
            // Mode and times come after the entries: a source of mode 0555 would refuse new
            // entries in its copy, and every entry made would change the directory's modification
            // time.
            const timespec times[2] = { status.st_atim, status.st_mtim };
            ::futimens(destination.get(), times);
            return 0;
        }

        // Adds the names in the order the file system gives them, without "." and "..", which
        // would lead the recursion back to the same directory or above it. Gives 0 or an errno.
        static int listDirectory(int directory, std::vector<std::string>& names)
        {
            // fdopendir takes the descriptor it is given; the original stays for the *at calls.
            int listing = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
            if (listing < 0)
                return errno;
            std::unique_ptr<DIR, DirectoryStreamCloser> stream(::fdopendir(listing));
            if (!stream) {
                // fdopendir takes the descriptor over only on success, so here it is still ours to
                // close. The error is kept first because close may change errno.
                int error = errno;
                ::close(listing);
                return error;
            }
            // readdir gives null both at the end and on failure; only errno tells them apart, and
            // only if it was zero beforehand.
            errno = 0;
            while (dirent* entry = ::readdir(stream.get())) {
                std::string_view name = entry->d_name;
                if (name != "." && name != "..")
                    names.emplace_back(name);
            }
            return errno;
        }

        // Shared by the whole recursion and never set back to false.
        bool m_hasMadeDestination { false };
    };

    // ---- Text ----------------------------------------------------------------------------

    constexpr char32_t replacementCharacter = 0xFFFD;

    // The one place where the decoders turn a number into UTF-8. Surrogates and values above
    // 0x10FFFF are no characters and become U+FFFD, so callers may pass on whatever they read.
    void appendCodePoint(std::string& text, char32_t codePoint)
    {
        if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF)
            codePoint = replacementCharacter;
        // Six bytes is the room g_unichar_to_utf8 asks for, though a value that passed the test
        // above needs at most four.
        std::array<char, 6> bytes;
        int length = g_unichar_to_utf8(static_cast<gunichar>(codePoint), bytes.data());
        text.append(bytes.data(), static_cast<size_t>(length));
    }

    // Takes the bytes after the byte order mark. Damaged input does not fail: each bad unit
    // becomes U+FFFD and decoding goes on with the next.
    std::string decodeUTF16(std::span<const uint8_t> bytes, bool isBigEndian)
    {
        std::string text;
        text.reserve(bytes.size());
        auto unitAt = [&](size_t index) -> char16_t {
            return isBigEndian ? static_cast<char16_t>(bytes[index] << 8 | bytes[index + 1])
                               : static_cast<char16_t>(bytes[index + 1] << 8 | bytes[index]);
        };
        size_t index = 0;
        for (; index + 1 < bytes.size(); index += 2) {
            char16_t unit = unitAt(index);
            // A pair needs four bytes from index on, hence index + 3. For D83D DE00 the sum below
            // is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Both units are used then, so index
            // moves 2 here and 2 more in the loop header. If the second is no low surrogate, only
            // the first is replaced and the second is read again by itself.
            if (unit >= 0xD800 && unit <= 0xDBFF && index + 3 < bytes.size()) {
                char16_t next = unitAt(index + 2);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    appendCodePoint(text, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                    index += 2;
                    continue;
                }
            }
            // An unpaired surrogate becomes U+FFFD in appendCodePoint.
            appendCodePoint(text, unit);
        }
        // An odd number of bytes leaves one over, half a unit; it shows as a single U+FFFD instead
        // of vanishing.
        if (index < bytes.size())
            appendCodePoint(text, replacementCharacter);
        return text;
    }

    // Each four bytes are one code point, with no pairs to join; appendCodePoint sorts out values
    // that are not characters. One to three bytes left at the end give one U+FFFD together.
    std::string decodeUTF32(std::span<const uint8_t> bytes, bool isBigEndian)
    {
        std::string text;
        text.reserve(bytes.size());
        size_t index = 0;
        for (; index + 3 < bytes.size(); index += 4) {
            // The bytes are widened before shifting: a byte of 0x80 or more shifted by 24 would
            // not fit a signed int.
            char32_t value = isBigEndian ? (char32_t(bytes[index]) << 24 | char32_t(bytes[index + 1]) << 16
                                 | char32_t(bytes[index + 2]) << 8 | bytes[index + 3])
                                         : (char32_t(bytes[index + 3]) << 24 | char32_t(bytes[index + 2]) << 16
                                             | char32_t(bytes[index + 1]) << 8 | bytes[index]);
            appendCodePoint(text, value);
        }
        if (index < bytes.size())
            appendCodePoint(text, replacementCharacter);
        return text;
    }

    // GLib's validation refuses NUL bytes, which UTF-8 allows: validate between them.
    bool isValidUTF8(std::span<const uint8_t> bytes)
    {
        const char* data = reinterpret_cast<const char*>(bytes.data());
        size_t start = 0;
        // Each turn checks one run without NUL and steps over the NUL after it. For 61 00 62 the
        // runs are 0 to 1 and 2 to 3. Empty runs are skipped, so empty input and input of NULs
        // alone are valid.
        while (start < bytes.size()) {
            size_t end = start;
            while (end < bytes.size() && bytes[end])
                ++end;
            if (end > start && !g_utf8_validate_len(data + start, end - start, nullptr))
                return false;
            start = end + 1;
        }
        return true;
    }

    // g_utf8_make_valid turns NUL bytes into U+FFFD too; keep them, they are valid UTF-8.
    std::string madeValidUTF8(std::span<const uint8_t> bytes)
    {
        std::string text;
        size_t start = 0;
        // The bound includes the size itself, so a text that ends in NUL gets one more, empty
        // part. For 41 00 42 the parts are "A" and "B", with the NUL put back between them; after
        // the last part start is past the size and the loop ends.
        while (start <= bytes.size()) {
            size_t end = start;
            while (end < bytes.size() && bytes[end])
                ++end;
            GCharPtr part(g_utf8_make_valid(
                reinterpret_cast<const char*>(bytes.data() + start), static_cast<gssize>(end - start)));
            text += part.get();
            if (end < bytes.size())
                text.push_back('\0');
            start = end + 1;
        }
        return text;
    }

    // Windows-1252 as web browsers decode it: 0x80-0x9F as below, the five bytes that code page
    // leaves undefined as the C1 controls of the same value, everything else as Latin-1.
    constexpr char16_t windows1252High[32] = { 0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6,
        0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013,
        0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178 };

    // Every byte value has a result here, so this cannot fail and suits as decodeText's last
    // resort. 0x80 is looked up at index 0 and gives U+20AC; 0xE9 lies above the table and is its
    // own code point, U+00E9.
    std::string decodeWindows1252(std::span<const uint8_t> bytes)
    {
        std::string text;
        // A first guess only: bytes from 0x80 up take two or three bytes in UTF-8, and the string
        // still grows if there are many.
        text.reserve(bytes.size() + bytes.size() / 2);
        for (uint8_t byte : bytes) {
            if (byte < 0x80)
                text.push_back(static_cast<char>(byte));
            else
                appendCodePoint(text, byte < 0xA0 ? windows1252High[byte - 0x80] : byte);
        }
        return text;
    }

    // The size is compared first, so equal never reads past the end of input shorter than the
    // mark.
    bool startsWith(std::span<const uint8_t> bytes, std::initializer_list<uint8_t> prefix)
    {
        return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
    }

    // Above this a page could not receive the text in one answer anyway.
    constexpr size_t maximumTextFileSize = 64u * 1024 * 1024;

    // ---- Revealing -----------------------------------------------------------------------

    // The session bus only where one runs: GLib's own lookup would launch a bus daemon that
    // outlives the shell.
    std::optional<std::string> sessionBusAddress()
    {
        // An address in the environment is taken as it stands, without trying it; a bus that does
        // not answer shows up later as a failed connection. A variable that is set but empty
        // counts as not set.
        if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
            return std::string(address);
        std::string socket = std::string(g_get_user_runtime_dir()) + "/bus";
        struct stat status;
        if (::stat(socket.c_str(), &status) < 0 || !S_ISSOCK(status.st_mode))
            return std::nullopt;
        // In a D-Bus address characters such as commas and semicolons separate parts, so the path
        // has to be escaped before it is put into one.
        GCharPtr escaped(g_dbus_address_escape_value(socket.c_str()));
        return "unix:path=" + std::string(escaped.get());
    }

    // Long enough for a running file manager, short enough that a hung one does not hold the window.
    constexpr unsigned revealTimeoutMilliseconds = 2000;

    // A main context of its own for the length of one exchange, so the asynchronous D-Bus calls
    // complete here without running the application's loop (and its pages) meanwhile.
    class PrivateContext {
    public:
        // GIO delivers an asynchronous result to the context that is the thread's default when the
        // call starts. The object must therefore exist before the first call and stay until the
        // last result is in, and must be destroyed on the thread that made it, where the pushes
        // and pops pair up.
        PrivateContext()
            : m_context(g_main_context_new())
        {
            g_main_context_push_thread_default(m_context.get());
        }
        ~PrivateContext()
        {
            // The timer goes first and the context is popped while m_context still holds it.
            m_timeout.reset();
            g_main_context_pop_thread_default(m_context.get());
        }
        PrivateContext(const PrivateContext&) = delete;
        PrivateContext& operator=(const PrivateContext&) = delete;

        // Cancels `cancellable` once the time is up; every operation then ends, cancelled.
        void cancelAfter(GCancellable* cancellable, unsigned milliseconds)
        {
            // The source holds its own reference to the cancellable and drops it through
            // g_object_unref when it is destroyed, so the timer never fires on a freed object. It
            // is attached to the private context and so runs only inside runUntil.
            GSource* source = g_timeout_source_new(milliseconds);
            g_source_set_callback(
                source,
                [](gpointer cancellable) {
                    g_cancellable_cancel(G_CANCELLABLE(cancellable));
                    return G_SOURCE_REMOVE;
                },
                g_object_ref(cancellable), g_object_unref);
            g_source_attach(source, m_context.get());
            m_timeout.reset(source);
        }

        // Blocks the calling thread. isDone is a reference because AsyncResult::store changes it
        // from within an iteration; a copy would never turn true. The loop has no time limit of
        // its own and relies on the operation ending, by itself or by being cancelled.
        void runUntil(const bool& isDone)
        {
            while (!isDone)
                g_main_context_iteration(m_context.get(), TRUE);
        }

    private:
        GMainContextPtr m_context;
        GSourcePtr m_timeout;
    };

    // Turns a callback into something to wait for: its address goes along as the call's user data,
    // and runUntil watches isDone. It must outlive the call, which holds as long as runUntil is
    // called before it leaves scope.
    struct AsyncResult {
        bool isDone { false };
        GObjectPtr<GAsyncResult> result;

        static void store(GObject*, GAsyncResult* result, gpointer pointer)
        {
            auto& self = *static_cast<AsyncResult*>(pointer);
            // The result is only lent to the callback, while the matching finish call comes after
            // runUntil has returned, so a reference is kept until then.
            self.result.reset(G_ASYNC_RESULT(g_object_ref(result)));
            self.isDone = true;
        }
    };

}

// Tries the whole path first and climbs only on ENOENT, so the usual case costs one call. For
// "/a/b/c" with only "/a" there, it fails, calls itself for "/a/b", then makes "c". An existing
// directory counts as success, an existing file does not.
bool createDirectory(const std::string& path, std::string* errorDescription)
{
    if (path.empty())
        return fail(errorDescription, ENOENT);
    if (::mkdir(path.c_str(), 0777) == 0)
        return true;
    int error = errno;
    if (error == ENOENT) {
        // Make the missing parents, then try again.
        std::string trimmed = withoutTrailingSlashes(path);
        std::string parent = parentOf(trimmed);
        // The climb has reached "/" or ".", which has no parent left to make; without this test
        // the function would call itself forever.
        if (parent == trimmed)
            return fail(errorDescription, error);
        if (!createDirectory(parent, errorDescription))
            return false;
        if (::mkdir(path.c_str(), 0777) == 0)
            return true;
        error = errno;
    }
    // Made meanwhile, or there already: success when it is a directory.
    if (error == EEXIST && itemIsDirectory(path))
        return true;
    return fail(errorDescription, error);
}

// Follows links: one whose target is gone does not exist here, while entryExists finds it.
bool itemExists(const std::string& path)
{
    struct stat status;
    return !path.empty() && ::stat(path.c_str(), &status) == 0;
}

bool itemIsDirectory(const std::string& path)
{
    struct stat status;
    return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Asks for the name itself, whatever it is, so a link counts even when its target is missing.
// Trailing slashes go first, since "link/" would make lstat look at the target.
bool entryExists(const std::string& path, std::string* errorDescription)
{
    struct stat status;
    if (path.empty())
        return fail(errorDescription, ENOENT);
    if (::lstat(withoutTrailingSlashes(path).c_str(), &status) < 0)
        return fail(errorDescription, errno);
    return true;
}

// Tells whether acting on container would also take path with it. Items are compared by device and
// inode rather than by text, so links and other spellings of a path do not mislead it. The path
// need not exist, but its parent must for the climb to have a start.
bool itemContains(const std::string& container, const std::string& path)
{
    std::string trimmedContainer = withoutTrailingSlashes(container);
    std::string trimmedPath = withoutTrailingSlashes(path);
    struct stat containerStatus;
    struct stat pathStatus;
    if (trimmedContainer.empty() || trimmedPath.empty() || ::lstat(trimmedContainer.c_str(), &containerStatus) < 0)
        return false;
    // The parent is resolved rather than the path itself: the last component may be missing, or be
    // a link, which lies where its name is and not where it points.
    bool isPresent = ::lstat(trimmedPath.c_str(), &pathStatus) == 0;
    auto parent = resolvedPath(parentOf(trimmedPath));

    if (!S_ISDIR(containerStatus.st_mode)) {
        // A file or a link takes only itself (a hard link elsewhere is another name that stays).
        auto containerParent = resolvedPath(parentOf(trimmedContainer));
        return isPresent && isSameItem(containerStatus, pathStatus) && parent && containerParent
            && *parent == *containerParent && lastComponentOf(trimmedPath) == lastComponentOf(trimmedContainer);
    }
    if (isPresent && isSameItem(containerStatus, pathStatus))
        return true;
    // The directories that hold the path, each up to the root.
    for (std::string directory = parent.value_or(std::string()); !directory.empty();) {
        struct stat status;
        if (::stat(directory.c_str(), &status) == 0 && isSameItem(status, containerStatus))
            return true;
        // For container /data/a and path /data/a/b/new the climb looks at /data/a/b, then at
        // /data/a, which matches. Without a match it ends here, after the root has been compared
        // too.
        if (directory == "/")
            break;
        directory = parentOf(directory);
    }
    return false;
}

// The destination is the new entry's own name, not a folder to put it in, and must not exist yet.
// Its parent must be there; no directories are made on the way.
bool copyItem(const std::string& source, const std::string& destination, std::string* errorDescription)
{
    std::string from = withoutTrailingSlashes(source);
    std::string to = withoutTrailingSlashes(destination);
    if (from.empty() || to.empty())
        return fail(errorDescription, ENOENT);
    // A directory copied into itself would copy its own copy, without end.
    if (itemIsDirectory(from) && itemContains(from, parentOf(to)))
        return fail(errorDescription, EINVAL);

    TreeCopy copy;
    int error = copy.copyEntry(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
    if (!error)
        return true;
    // Half a copy would pass for the whole: take back what this copy made.
    if (copy.hasMadeDestination())
        removeTree(to);
    return fail(errorDescription, error);
}

// Never replaces what is at the destination: a name already taken gives EEXIST. The rename is
// tried first because it moves a tree in one step however large it is.
bool moveItem(const std::string& source, const std::string& destination, std::string* errorDescription)
{
    if (source.empty() || destination.empty())
        return fail(errorDescription, ENOENT);
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    int error = errno;
    if (error == EINVAL) {
        // File systems without the no-replace flag: check first, then a plain rename. (EINVAL
        // also means a directory moved into itself; the plain rename says so again.)
        struct stat status;
        if (::lstat(destination.c_str(), &status) == 0)
            return fail(errorDescription, EEXIST);
        if (::rename(source.c_str(), destination.c_str()) == 0)
            return true;
        error = errno;
    }
    // Only a move between file systems can still be done by copying; any other error would stand
    // in the way of a copy as well or, like EEXIST, is the answer itself.
    if (error != EXDEV)
        return fail(errorDescription, error);

    // Another file system: copy, then remove the source. The copy is all or nothing.
    if (!copyItem(source, destination, errorDescription))
        return false;
    // Reached only after a complete copy. If the source cannot be removed the result is false,
    // although the copy stays at the destination.
    return removeTree(source, errorDescription);
}

bool removeItem(const std::string& path, std::string* errorDescription) { return removeTree(path, errorDescription); }

// The link is made at path and destination becomes its text, the reverse of symlink's own order.
// The text is stored unchecked: the target may be missing, and a relative one counts from the
// link's folder.
bool createSymbolicLink(const std::string& path, const std::string& destination, std::string* errorDescription)
{
    if (path.empty())
        return fail(errorDescription, ENOENT);
    if (::symlink(destination.c_str(), path.c_str()) < 0)
        return fail(errorDescription, errno);
    return true;
}

// A byte order mark decides the encoding and is dropped from the result. Without one, text that is
// valid UTF-8 is taken as such, empty input included, and the rest is read as Windows-1252. The
// order matters: that last step accepts any bytes, so it would garble UTF-8 if it came earlier.
std::string decodeText(std::span<const uint8_t> bytes)
{
    // UTF-32's marks first: FF FE 00 00 also starts with UTF-16's FF FE.
    if (startsWith(bytes, { 0xFF, 0xFE, 0x00, 0x00 }))
        return decodeUTF32(bytes.subspan(4), false);
    if (startsWith(bytes, { 0x00, 0x00, 0xFE, 0xFF }))
        return decodeUTF32(bytes.subspan(4), true);
    if (startsWith(bytes, { 0xFF, 0xFE }))
        return decodeUTF16(bytes.subspan(2), false);
    if (startsWith(bytes, { 0xFE, 0xFF }))
        return decodeUTF16(bytes.subspan(2), true);
    if (startsWith(bytes, { 0xEF, 0xBB, 0xBF })) {
        auto text = bytes.subspan(3);
        if (isValidUTF8(text))
            return std::string(text.begin(), text.end());
        // Marked as UTF-8 but damaged: the good parts stay, each bad sequence becomes U+FFFD.
        return madeValidUTF8(text);
    }
    if (isValidUTF8(bytes))
        return std::string(bytes.begin(), bytes.end());
    // A lone E9 between ASCII letters is not valid UTF-8 and comes out as U+00E9 here; the bytes
    // C3 A9 were already accepted as UTF-8 for the same character above.
    return decodeWindows1252(bytes);
}

// Gives the whole file as UTF-8, or none with the reason. An empty file is a success with an empty
// string, so callers must test the optional and not the text.
std::optional<std::string> contentsOfFile(const std::string& path, std::string* errorDescription)
{
    if (path.empty()) {
        fail(errorDescription, ENOENT);
        return std::nullopt;
    }
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (!file.isValid() || ::fstat(file.get(), &status) < 0) {
        fail(errorDescription, errno);
        return std::nullopt;
    }
    // Opening a directory for reading succeeds; without this test the failure would come only from
    // the first read.
    if (S_ISDIR(status.st_mode)) {
        fail(errorDescription, EISDIR);
        return std::nullopt;
    }
    // Read to the end rather than to the size stat gives: files under /proc say 0.
    std::vector<uint8_t> bytes;
    // Only saves the vector from growing step by step. A size above the limit is not reserved, and
    // the loop below refuses such a file by what it really reads.
    if (S_ISREG(status.st_mode) && static_cast<uint64_t>(status.st_size) <= maximumTextFileSize)
        bytes.reserve(static_cast<size_t>(status.st_size));
    std::array<uint8_t, 64 * 1024> buffer;
    while (true) {
        ssize_t length = ::read(file.get(), buffer.data(), buffer.size());
        if (length == 0)
            break;
        if (length < 0) {
            if (errno == EINTR)
                continue;
            fail(errorDescription, errno);
            return std::nullopt;
        }
        // Tested before the bytes are added, so the vector never goes past the limit, even for a
        // device or pipe without an end. A file of exactly the limit still passes.
        if (bytes.size() + static_cast<size_t>(length) > maximumTextFileSize) {
            fail(errorDescription, EFBIG);
            return std::nullopt;
        }
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + length);
    }
    return decodeText(bytes);
}

// Writes the string's bytes as they are, with NULs and without adding a byte order mark. Text that
// contentsOfFile decoded from UTF-16 therefore goes back as UTF-8.
bool writeString(const std::string& text, const std::string& path, std::string* errorDescription)
{
    if (path.empty())
        return fail(errorDescription, ENOENT);
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return writeFileAtomically(path, bytes, errorDescription);
}

std::optional<PropertyDictionary> attributesOfFileSystem(const std::string& path, std::string* errorDescription)
{
    struct statvfs volume;
    struct stat status;
    if (path.empty()) {
        fail(errorDescription, ENOENT);
        return std::nullopt;
    }
    // Two calls are needed: statvfs gives the counts, stat the device number reported as the file
    // system's number.
    if (::statvfs(path.c_str(), &volume) < 0 || ::stat(path.c_str(), &status) < 0) {
        fail(errorDescription, errno);
        return std::nullopt;
    }
    // Block counts are in units of f_frsize, which can be smaller than f_bsize; the latter only
    // stands in when the former is 0. With 1000 blocks free and a unit of 4096 the free size is
    // 4096000 bytes.
    uint64_t blockSize = volume.f_frsize ? volume.f_frsize : volume.f_bsize;
    // Each key made once, in place: pages that watch the free space ask many times a second.
    PropertyDictionary attributes;
    // The hint says that each key belongs at the end, so the calls below go in ascending order of
    // their keys. Put a new key in its sorted place among them.
    auto add = [&](const char* key, uint64_t value) {
        attributes.emplace_hint(attributes.end(), key, PropertyValue(static_cast<int64_t>(value)));
    };
    add("NSFileSystemFreeNodes", volume.f_ffree);
    // What an ordinary user may still use: the room a page means when it asks whether the
    // install fits.
    add("NSFileSystemFreeSize", uint64_t(volume.f_bavail) * blockSize);
    add("NSFileSystemNodes", volume.f_files);
    add("NSFileSystemNumber", status.st_dev);
    add("NSFileSystemSize", uint64_t(volume.f_blocks) * blockSize);
    return attributes;
}

// Blocks the caller while it connects to the bus, sends one request and closes again. The result
// tells revealItem whether opening the folder instead is right: Unavailable means yes, Shown and
// Pending mean no.
RevealResult showItemInFileManager(const std::string& path)
{
    auto address = sessionBusAddress();
    if (!address || path.empty())
        return RevealResult::Unavailable;
    // A file URI needs an absolute path, so a relative one is completed from the current directory
    // first.
    GCharPtr absolute(g_canonicalize_filename(path.c_str(), nullptr));
    GCharPtr uri(g_filename_to_uri(absolute.get(), nullptr, nullptr));
    if (!uri)
        return RevealResult::Unavailable;

    PrivateContext context;
    GObjectPtr<GCancellable> cancellable(g_cancellable_new());
    // One timer covers both connecting and calling, so together they get 2000 ms, not 2000 ms
    // each.
    context.cancelAfter(cancellable.get(), revealTimeoutMilliseconds);

    AsyncResult connecting;
    g_dbus_connection_new_for_address(address->c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable.get(), AsyncResult::store, &connecting);
    context.runUntil(connecting.isDone);
    GError* rawError = nullptr;
    GObjectPtr<GDBusConnection> connection(
        g_dbus_connection_new_for_address_finish(connecting.result.get(), &rawError));
    GErrorPtr error(rawError);
    // Running out of time while connecting ends here too. It counts as Unavailable and not as
    // Pending, because no request has gone out that could still open a window.
    if (!connection)
        return RevealResult::Unavailable;

    const char* uris[] = { uri.get(), nullptr };
    AsyncResult calling;
    // The -1 asks for GDBus's own default timeout, which is longer than the timer above; in
    // practice the cancellable ends a call that gets no answer.
    g_dbus_connection_call(connection.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), G_VARIANT_TYPE("()"),
        G_DBUS_CALL_FLAGS_NONE, -1, cancellable.get(), AsyncResult::store, &calling);
    context.runUntil(calling.isDone);
    // The earlier error belongs to the GErrorPtr by now. The finish call needs a pointer that is
    // null, and a success leaves it so.
    rawError = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(connection.get(), calling.result.get(), &rawError));
    error.reset(rawError);
    // Closing flushes nothing we still need; it only must not outlive the private context.
    AsyncResult closing;
    g_dbus_connection_close(connection.get(), nullptr, AsyncResult::store, &closing);
    context.runUntil(closing.isDone);

    if (reply)
        return RevealResult::Shown;
    // A file manager being started for the request may still show the item: opening the folder
    // too would give the user two windows.
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)
        || g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        return RevealResult::Pending;
    return RevealResult::Unavailable;
}

// Gives no result: when neither way works, nothing is shown and the caller does not learn of it.
void revealItem(const std::string& path)
{
    if (path.empty() || showItemInFileManager(path) != RevealResult::Unavailable)
        return;
    GCharPtr absolute(g_canonicalize_filename(path.c_str(), nullptr));
    // The folder is taken from the absolute path: for a bare "notes.txt" the text alone would give
    // ".", which cannot become a URI.
    GCharPtr folder(g_path_get_dirname(absolute.get()));
    GCharPtr uri(g_filename_to_uri(folder.get(), nullptr, nullptr));
    if (uri)
        g_app_info_launch_default_for_uri(uri.get(), nullptr, nullptr);
}

}
