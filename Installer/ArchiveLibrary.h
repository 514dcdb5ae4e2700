#pragma once

// What reading and writing archives share, one thread or several: the loaded library's entry
// points, its reader and disk writer, and the writing of one entry under a temporary name.
// Inside Installer's archive code only.

#include "Installer/ArchiveManager.h"
#include <archive.h>
#include <archive_entry.h>
#include <atomic>
#include <climits>
#include <fcntl.h>
#include <glib.h>
#include <locale.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace Foyer::ArchiveLibrary {

// Written only while the library loads, under sharedInstanceLock, before any caller can get an
// instance; only read afterwards.
inline decltype(&archive_read_new) p_archive_read_new = nullptr;
inline decltype(&archive_read_support_format_all) p_archive_read_support_format_all = nullptr;
inline decltype(&archive_read_open_filename) p_archive_read_open_filename = nullptr;
inline decltype(&archive_read_next_header) p_archive_read_next_header = nullptr;
inline decltype(&archive_read_data_block) p_archive_read_data_block = nullptr;
inline decltype(&archive_read_close) p_archive_read_close = nullptr;
inline decltype(&archive_entry_pathname) p_archive_entry_pathname = nullptr;
inline decltype(&archive_write_disk_new) p_archive_write_disk_new = nullptr;
inline decltype(&archive_write_header) p_archive_write_header = nullptr;
inline decltype(&archive_write_data_block) p_archive_write_data_block = nullptr;
inline decltype(&archive_write_finish_entry) p_archive_write_finish_entry = nullptr;
inline decltype(&archive_write_close) p_archive_write_close = nullptr;
inline decltype(&archive_write_disk_set_options) p_archive_write_disk_set_options = nullptr;

// They free what the calls above only close.
inline decltype(&archive_read_free) p_archive_read_free = nullptr;
inline decltype(&archive_write_free) p_archive_write_free = nullptr;
// Optional: tells the special files that extraction refuses.
inline decltype(&archive_entry_filetype) p_archive_entry_filetype = nullptr;
// Optional: says why an extraction failed.
inline decltype(&archive_error_string) p_archive_error_string = nullptr;
// Optional, with archive_entry_filetype and archive_entry_hardlink: a file the writer writes
// goes under a temporary name first.
inline decltype(&archive_entry_set_pathname) p_archive_entry_set_pathname = nullptr;
// Optional, all of them: a zip written by several threads at once.
inline decltype(&archive_read_support_format_zip_seekable) p_archive_read_support_format_zip_seekable = nullptr;
inline decltype(&archive_entry_hardlink) p_archive_entry_hardlink = nullptr;
inline decltype(&archive_entry_size) p_archive_entry_size = nullptr;
inline decltype(&archive_entry_size_is_set) p_archive_entry_size_is_set = nullptr;
inline decltype(&archive_entry_is_encrypted) p_archive_entry_is_encrypted = nullptr;
inline decltype(&archive_entry_clone) p_archive_entry_clone = nullptr;
inline decltype(&archive_entry_free) p_archive_entry_free = nullptr;
inline decltype(&archive_entry_mode) p_archive_entry_mode = nullptr;
// Optional: the decompression filters a bundle may turn on.
inline decltype(&archive_read_support_filter_all) p_archive_read_support_filter_all = nullptr;

// Whether readers decode archives compressed as a whole (.tar.gz, .tar.xz, ...). Off unless the
// bundle asks for it: a page may rely on such an archive being refused.
inline std::atomic<bool> decompressesArchives { false };

constexpr size_t blockSize = 4096;
constexpr int extractionOptions
    = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_SECURE_SYMLINKS;

// Whether the library has what a zip written by several threads at once needs.
bool canExtractInParallel();

std::optional<std::string> entryName(struct archive_entry* entry);

// A disk writer reads the process's umask by setting it to 0 and back, when it is made and
// again for every entry's header: two at once would each read 0 or leave 0 behind.
inline std::mutex umaskLock;

struct archive* newDiskWriter();

int writeHeader(struct archive* writer, struct archive_entry* entry);

bool isStopRequested(const std::atomic<bool>* stopRequested);

// The text a failed extraction gives: what the shell knows, then the library's own reason.
std::string failureText(struct archive* archive, std::string description);

std::string entryLabel(struct archive_entry* entry);

void add(std::atomic<uint64_t> ExtractionProgress::*figure, ExtractionProgress* progress, uint64_t amount);

// A name's components without "" and "."; none for one that leaves its directory, which the
// writer refuses, or that names nothing.
std::optional<std::string> normalizedName(std::string_view name);

// A regular file is written under a temporary name beside its own and takes its own name only
// once it is whole. A stop, a failure or the shell's end then never leaves a file under an
// entry's name that has the entry's size and not its contents (an installer that skips files
// already there would keep it), and a file already there keeps its old contents until the new
// ones replace it in one step. The name is hidden, and its random part keeps it apart from the
// archive's own names and from those of another extraction into the same folder.
std::string temporaryName(std::string_view name);

// libarchive converts entry names to the character set of the current locale; under "C" it drops
// every name stored as UTF-8 that is not plain ASCII, so the listing loses it and its extraction
// fails. Names on this system are UTF-8 bytes whatever the user's locale, so the engine's thread
// reads archives under a UTF-8 character type for the length of each call.
class UTF8LocaleScope {
public:
    UTF8LocaleScope()
        : m_locale(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0)))
    {
        if (m_locale)
            m_previous = uselocale(m_locale);
    }
    ~UTF8LocaleScope()
    {
        if (!m_locale)
            return;
        uselocale(m_previous);
        freelocale(m_locale);
    }
    UTF8LocaleScope(const UTF8LocaleScope&) = delete;
    UTF8LocaleScope& operator=(const UTF8LocaleScope&) = delete;

private:
    locale_t m_locale;
    locale_t m_previous { static_cast<locale_t>(0) };
};

class ArchiveReader {
public:
    ArchiveReader()
        : m_archive(p_archive_read_new())
    {
    }
    ~ArchiveReader() { close(); }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    struct archive* get() const { return m_archive; }

    bool open(const std::string& path)
    {
        return p_archive_read_support_format_all(m_archive) == ARCHIVE_OK && enableFilters()
            && p_archive_read_open_filename(m_archive, path.c_str(), blockSize) == ARCHIVE_OK;
    }

    // Only a zip read through its central directory, whose entries each thread can reach.
    bool openSeekableZip(const std::string& path)
    {
        return p_archive_read_support_format_zip_seekable(m_archive) == ARCHIVE_OK
            && p_archive_read_open_filename(m_archive, path.c_str(), blockSize) == ARCHIVE_OK;
    }

    void close()
    {
        if (!m_archive)
            return;
        p_archive_read_close(m_archive);
        p_archive_read_free(m_archive);
        m_archive = nullptr;
    }

private:
    bool enableFilters()
    {
        if (!decompressesArchives.load(std::memory_order_relaxed) || !p_archive_read_support_filter_all)
            return true;
        // ARCHIVE_WARN: a filter that runs an outside program instead; still a working filter.
        return p_archive_read_support_filter_all(m_archive) != ARCHIVE_FATAL;
    }

    struct archive* m_archive;
};

class DiskWriter {
public:
    DiskWriter()
        : m_archive(newDiskWriter())
    {
        if (m_archive)
            p_archive_write_disk_set_options(m_archive, extractionOptions);
    }
    // Abandoned writers are closed and freed.
    ~DiskWriter()
    {
        if (!m_archive)
            return;
        p_archive_write_close(m_archive);
        p_archive_write_free(m_archive);
    }
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;

    struct archive* get() const { return m_archive; }

    void finish()
    {
        p_archive_write_close(m_archive);
        p_archive_write_free(m_archive);
        m_archive = nullptr;
    }

private:
    struct archive* m_archive;
};

// What the disk writer says when a directory that is not empty stands where a file goes.
constexpr const char* directoryInTheWay = "Can't replace existing directory with non-directory";

// A file under a temporary name in a directory: given its own name once whole, removed on every
// other way out. The directory descriptor is the caller's and outlives this.
class PendingFile {
public:
    PendingFile(int directory, std::string name)
        : m_directory(directory)
        , m_name(std::move(name))
    {
    }
    ~PendingFile()
    {
        if (!m_name.empty())
            ::unlinkat(m_directory, m_name.c_str(), 0);
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const std::string& name() const { return m_name; }

    enum class Placement { Created, Replaced, DirectoryInTheWay, Failed };
    // What stands under the name goes as the disk writer would remove it: a file or a link is
    // replaced (here in one step), an empty directory removed; any other directory refuses the
    // file. On Failed, `error()` is the system's reason.
    Placement placeAs(const std::string& name)
    {
        if (!::renameat2(m_directory, m_name.c_str(), m_directory, name.c_str(), RENAME_NOREPLACE)) {
            m_name.clear();
            return Placement::Created;
        }
        // Some file systems cannot rename without replacing: they say EINVAL.
        if (errno != EEXIST && errno != EINVAL && errno != ENOSYS)
            return failed();
        struct stat status;
        bool isThere = !::fstatat(m_directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
        if (isThere && S_ISDIR(status.st_mode) && ::unlinkat(m_directory, name.c_str(), AT_REMOVEDIR))
            return Placement::DirectoryInTheWay;
        if (::renameat(m_directory, m_name.c_str(), m_directory, name.c_str()))
            return failed();
        m_name.clear();
        return isThere ? Placement::Replaced : Placement::Created;
    }
    int error() const { return m_error; }

private:
    Placement failed()
    {
        m_error = errno;
        return Placement::Failed;
    }

    int m_directory { AT_FDCWD };
    std::string m_name;
    int m_error { 0 };
};

struct EntryFailure {
    std::string text;
    bool isHeaderFailure;
};

// Why a finished file did not get its name, in the words the writer would have used.
std::optional<EntryFailure> placementFailure(
    PendingFile& file, const std::string& name, struct archive_entry* entry, bool* isCreated = nullptr);

// An entry that the disk writer writes. A regular file's header goes under a temporary name,
// and `place` gives the file its own name once the writer has finished it; any other entry
// (directories, links, and names the writer refuses) is written as it is.
class WriterEntry {
public:
    explicit WriterEntry(struct archive_entry* entry)
        : m_entry(entry)
    {
        if (!p_archive_entry_set_pathname || !p_archive_entry_filetype || !p_archive_entry_hardlink
            || p_archive_entry_filetype(entry) != AE_IFREG || p_archive_entry_hardlink(entry))
            return;
        const char* name = p_archive_entry_pathname(entry);
        auto normal = name ? normalizedName(name) : std::nullopt;
        if (!normal)
            return;
        auto slash = normal->rfind('/');
        std::string_view parent
            = slash == std::string::npos ? std::string_view() : std::string_view(*normal).substr(0, slash + 1);
        std::string_view base = std::string_view(*normal).substr(parent.size());
        // Names the writer would fail to make fail as they are.
        if (base.size() > NAME_MAX || normal->size() + 1 + NAME_MAX >= PATH_MAX)
            return;
        // The writer replaces whatever has the name it is given; here that must be nothing.
        std::string temporary;
        struct stat status;
        do
            temporary = std::string(parent) + temporaryName(base);
        while (!::lstat(temporary.c_str(), &status));
        m_name = std::move(*normal);
        m_ownName = name;
        m_file.emplace(AT_FDCWD, std::move(temporary));
    }
    WriterEntry(const WriterEntry&) = delete;
    WriterEntry& operator=(const WriterEntry&) = delete;

    // The library's status, or ARCHIVE_FAILED with `failureText` saying why.
    int writeHeader(struct archive* writer)
    {
        if (!m_file)
            return ArchiveLibrary::writeHeader(writer, m_entry);
        p_archive_entry_set_pathname(m_entry, m_file->name().c_str());
        int status = ArchiveLibrary::writeHeader(writer, m_entry);
        // The writer keeps a copy; the reader's entry gets its own name back, for every text
        // that names it.
        p_archive_entry_set_pathname(m_entry, m_ownName.c_str());
        if (status != ARCHIVE_OK)
            return status;
        // Where the writer would have removed a directory in the file's way, or refused the
        // file, before writing anything.
        struct stat existing;
        if (!::lstat(m_name.c_str(), &existing) && S_ISDIR(existing.st_mode) && ::rmdir(m_name.c_str())) {
            m_refusal = directoryInTheWay;
            return ARCHIVE_FAILED;
        }
        return status;
    }

    // Once the writer has finished the entry.
    std::optional<EntryFailure> place(bool* isCreated = nullptr)
    {
        return m_file ? placementFailure(*m_file, m_name, m_entry, isCreated) : std::nullopt;
    }

    // The writer's reason, with the entry's own name where the writer named the temporary one.
    std::string failureText(struct archive* writer, std::string description) const
    {
        if (!m_refusal.empty())
            return description + ": " + m_refusal;
        std::string text = ArchiveLibrary::failureText(writer, std::move(description));
        if (!m_file)
            return text;
        const std::string& temporary = m_file->name();
        for (auto found = text.find(temporary); found != std::string::npos;
             found = text.find(temporary, found + m_name.size()))
            text.replace(found, temporary.size(), m_name);
        return text;
    }

private:
    struct archive_entry* m_entry;
    std::string m_name; // as the writer cleans it up
    std::string m_ownName; // as the archive gives it
    std::optional<PendingFile> m_file;
    std::string m_refusal;
};

}
