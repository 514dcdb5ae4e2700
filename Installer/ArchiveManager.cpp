#include "Installer/ArchiveManager.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <locale.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sched.h>
#include <set>
#include <stdio.h>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Foyer {

namespace {

    std::unique_ptr<ArchiveManager> _sharedAMInstance;
    void* dl_handle = nullptr;

    // Written only while the library loads, under sharedInstanceLock, before any caller can get an
    // instance; only read afterwards.
    decltype(&archive_read_new) p_archive_read_new = nullptr;
    decltype(&archive_read_support_format_all) p_archive_read_support_format_all = nullptr;
    decltype(&archive_read_open_filename) p_archive_read_open_filename = nullptr;
    decltype(&archive_read_next_header) p_archive_read_next_header = nullptr;
    decltype(&archive_read_data_block) p_archive_read_data_block = nullptr;
    decltype(&archive_read_close) p_archive_read_close = nullptr;
    decltype(&archive_entry_pathname) p_archive_entry_pathname = nullptr;
    decltype(&archive_write_disk_new) p_archive_write_disk_new = nullptr;
    decltype(&archive_write_header) p_archive_write_header = nullptr;
    decltype(&archive_write_data_block) p_archive_write_data_block = nullptr;
    decltype(&archive_write_finish_entry) p_archive_write_finish_entry = nullptr;
    decltype(&archive_write_close) p_archive_write_close = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    decltype(&archive_write_finish) p_archive_write_finish = nullptr;
#pragma GCC diagnostic pop
    decltype(&archive_write_disk_set_options) p_archive_write_disk_set_options = nullptr;

    // Optional: they free what the calls above only close.
    decltype(&archive_read_free) p_archive_read_free = nullptr;
    decltype(&archive_write_free) p_archive_write_free = nullptr;
    // Optional: tells the special files that extraction refuses.
    decltype(&archive_entry_filetype) p_archive_entry_filetype = nullptr;
    // Optional: says why an extraction failed.
    decltype(&archive_error_string) p_archive_error_string = nullptr;
    // Optional, with archive_entry_filetype and archive_entry_hardlink: a file the writer writes
    // goes under a temporary name first.
    decltype(&archive_entry_set_pathname) p_archive_entry_set_pathname = nullptr;
    // Optional, all of them: a zip written by several threads at once.
    decltype(&archive_read_support_format_zip_seekable) p_archive_read_support_format_zip_seekable = nullptr;
    decltype(&archive_entry_hardlink) p_archive_entry_hardlink = nullptr;
    decltype(&archive_entry_size) p_archive_entry_size = nullptr;
    decltype(&archive_entry_size_is_set) p_archive_entry_size_is_set = nullptr;
    decltype(&archive_entry_is_encrypted) p_archive_entry_is_encrypted = nullptr;
    decltype(&archive_entry_clone) p_archive_entry_clone = nullptr;
    decltype(&archive_entry_free) p_archive_entry_free = nullptr;
    decltype(&archive_entry_mode) p_archive_entry_mode = nullptr;

    bool canExtractInParallel()
    {
        return p_archive_read_support_format_zip_seekable && p_archive_entry_hardlink && p_archive_entry_size
            && p_archive_entry_size_is_set && p_archive_entry_is_encrypted && p_archive_entry_clone
            && p_archive_entry_free && p_archive_entry_filetype && p_archive_entry_mode;
    }

    std::mutex sharedInstanceLock;

    // The working directory is process-wide: extractions into one destination may share it, any
    // other waits until they have ended, so each one's relative entry names land beneath its own.
    // A relative destination names another directory after each chdir and is never shared.
    class WorkingDirectoryLease {
    public:
        explicit WorkingDirectoryLease(const std::string& destination)
        {
            bool isShareable = !destination.empty() && destination.front() == '/';
            std::unique_lock lock(s_lock);
            s_changed.wait(
                lock, [&] { return !s_holders || (isShareable && s_isShareable && s_destination == destination); });
            s_destination = destination;
            s_isShareable = isShareable;
            ++s_holders;
        }
        ~WorkingDirectoryLease()
        {
            std::lock_guard lock(s_lock);
            if (!--s_holders)
                s_changed.notify_all();
        }
        WorkingDirectoryLease(const WorkingDirectoryLease&) = delete;
        WorkingDirectoryLease& operator=(const WorkingDirectoryLease&) = delete;

    private:
        static inline std::mutex s_lock;
        static inline std::condition_variable s_changed;
        static inline std::string s_destination;
        static inline bool s_isShareable { false };
        static inline unsigned s_holders { 0 };
    };

    constexpr size_t blockSize = 4096;
    constexpr unsigned maximumExtractionThreads = 8;
    constexpr int extractionOptions
        = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_SECURE_SYMLINKS;

    ArchiveManager::LoaderConfiguration& loaderConfiguration()
    {
        static ArchiveManager::LoaderConfiguration configuration = ArchiveManager::defaultLoaderConfiguration();
        return configuration;
    }

    bool isMacOSX105(const std::string& version)
    {
        static constexpr std::array<const char*, 10> versions { "10.5", "10.5.0", "10.5.1", "10.5.2", "10.5.3",
            "10.5.4", "10.5.5", "10.5.6", "10.5.7", "10.5.8" };
        for (auto candidate : versions) {
            if (version == candidate)
                return true;
        }
        return false;
    }

    std::optional<std::string> productVersion(const std::string& versionFilePath)
    {
        auto dictionary = readPropertyListDictionary(versionFilePath);
        if (!dictionary)
            return std::nullopt;
        auto value = find(*dictionary, "ProductVersion");
        if (!value || !value->string())
            return std::nullopt;
        return *value->string();
    }

    template <typename Function> void resolve(Function& pointer, const char* name)
    {
        pointer = reinterpret_cast<Function>(dlsym(dl_handle, name));
    }

    // A header read that libarchive only warns about (an unknown extension record, a name it cannot
    // convert) still gave a usable entry.
    bool isEntryRead(int status) { return status == ARCHIVE_OK || status == ARCHIVE_WARN; }

    std::optional<std::string> entryName(struct archive_entry* entry)
    {
        const char* name = p_archive_entry_pathname(entry);
        if (!name)
            return std::nullopt;
        std::unique_ptr<gchar, decltype(&g_free)> valid(g_utf8_make_valid(name, -1), g_free);
        return std::string(valid.get());
    }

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
            return p_archive_read_support_format_all(m_archive) == ARCHIVE_OK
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
            if (p_archive_read_free)
                p_archive_read_free(m_archive);
            m_archive = nullptr;
        }

    private:
        struct archive* m_archive;
    };

    // A disk writer reads the process's umask by setting it to 0 and back, when it is made and
    // again for every entry's header: two at once would each read 0 or leave 0 behind.
    std::mutex umaskLock;

    struct archive* newDiskWriter()
    {
        std::lock_guard lock(umaskLock);
        return p_archive_write_disk_new();
    }

    int writeHeader(struct archive* writer, struct archive_entry* entry)
    {
        std::lock_guard lock(umaskLock);
        return p_archive_write_header(writer, entry);
    }

    class DiskWriter {
    public:
        DiskWriter()
            : m_archive(newDiskWriter())
        {
            if (m_archive)
                p_archive_write_disk_set_options(m_archive, extractionOptions);
        }
        // Abandoned writers are closed, and freed where the library lets us.
        ~DiskWriter()
        {
            if (!m_archive)
                return;
            p_archive_write_close(m_archive);
            if (p_archive_write_free)
                p_archive_write_free(m_archive);
        }
        DiskWriter(const DiskWriter&) = delete;
        DiskWriter& operator=(const DiskWriter&) = delete;

        struct archive* get() const { return m_archive; }

        void finish()
        {
            p_archive_write_close(m_archive);
            p_archive_write_finish(m_archive);
            m_archive = nullptr;
        }

    private:
        struct archive* m_archive;
    };

    // Device nodes, pipes and sockets have no place among an installer's files. libarchive makes
    // them when the process may (as root), where a later read of a pipe would block the shell and
    // a device node would open the machine's disks or memory to whoever reads the destination.
    bool isSpecialFile(struct archive_entry* entry)
    {
        if (!p_archive_entry_filetype)
            return false;
        auto type = p_archive_entry_filetype(entry);
        return type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK;
    }

    bool isStopRequested(const std::atomic<bool>* stopRequested)
    {
        return stopRequested && stopRequested->load(std::memory_order_relaxed);
    }

    // The text a failed extraction gives: what the shell knows, then the library's own reason.
    std::string failureText(struct archive* archive, std::string description)
    {
        const char* reason = archive && p_archive_error_string ? p_archive_error_string(archive) : nullptr;
        if (reason && *reason)
            description += (description.empty() ? "" : ": ") + std::string(reason);
        return description.empty() ? "the archive cannot be read" : description;
    }

    std::string entryLabel(struct archive_entry* entry)
    {
        auto name = entryName(entry);
        return "entry " + (name ? *name : std::string("without a name"));
    }

    void add(std::atomic<uint64_t> ExtractionProgress::*figure, ExtractionProgress* progress, uint64_t amount)
    {
        if (progress && amount)
            (progress->*figure).fetch_add(amount, std::memory_order_relaxed);
    }

    struct EntryDeleter {
        void operator()(struct archive_entry* entry) const { p_archive_entry_free(entry); }
    };
    using EntryCopy = std::unique_ptr<struct archive_entry, EntryDeleter>;

    // What a reading of a zip's headers found: whether its entries can be written in any order with
    // the result that archive order gives, and what each one is.
    struct ExtractionPlan {
        bool isParallel { false };
        std::string absolutePath;
        std::vector<std::string> names; // as the archive gives them; relative to the destination
        std::vector<std::string> normalNames; // without "" and "." components
        std::vector<bool> isDirectory;
        std::vector<uint64_t> sizes;
        // The directories, copied, in archive order: written first, by one writer.
        std::vector<std::pair<size_t, EntryCopy>> directories;
        // Every directory some entry lies in, deepest first, with the first entry inside it.
        std::vector<std::pair<std::string, size_t>> enclosingDirectories;
        size_t files { 0 };
        uint64_t bytes { 0 };
    };

    // A name's components without "" and "."; none for one that leaves its directory, which the
    // writer refuses, or that names nothing.
    std::optional<std::string> normalizedName(std::string_view name)
    {
        if (name.empty() || name.front() == '/')
            return std::nullopt;
        std::string normal;
        while (!name.empty()) {
            auto slash = name.find('/');
            std::string_view component = name.substr(0, slash);
            name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
            if (component.empty() || component == ".")
                continue;
            if (component == "..")
                return std::nullopt;
            if (!normal.empty())
                normal += '/';
            normal += component;
        }
        if (normal.empty())
            return std::nullopt;
        return normal;
    }

    // A regular file is written under a temporary name beside its own and takes its own name only
    // once it is whole. A stop, a failure or the shell's end then never leaves a file under an
    // entry's name that has the entry's size and not its contents (an installer that skips files
    // already there would keep it), and a file already there keeps its old contents until the new
    // ones replace it in one step. The name is hidden, and its random part keeps it apart from the
    // archive's own names and from those of another extraction into the same folder.
    std::string temporaryName(std::string_view name)
    {
        constexpr std::string_view mark = ".foyer-";
        constexpr size_t randomLength = 6;
        static constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        thread_local std::mt19937_64 generator = [] {
            std::random_device device;
            std::seed_seq seed { device(), device(), device(), device() };
            return std::mt19937_64(seed);
        }();
        // A long name is cut, between two characters, so that the temporary one still fits.
        size_t kept = std::min(name.size(), NAME_MAX - 1 - mark.size() - randomLength);
        while (kept && kept < name.size() && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80)
            --kept;
        std::string result;
        result.reserve(1 + kept + mark.size() + randomLength);
        result += '.';
        result += name.substr(0, kept);
        result += mark;
        std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
        for (size_t i = 0; i < randomLength; ++i)
            result += alphabet[pick(generator)];
        return result;
    }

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
        PendingFile& file, const std::string& name, struct archive_entry* entry, bool* isCreated = nullptr)
    {
        switch (file.placeAs(name)) {
        case PendingFile::Placement::Created:
            if (isCreated)
                *isCreated = true;
            return std::nullopt;
        case PendingFile::Placement::Replaced:
            return std::nullopt;
        case PendingFile::Placement::DirectoryInTheWay:
            return EntryFailure { entryLabel(entry) + " refused: " + directoryInTheWay, true };
        case PendingFile::Placement::Failed:
            break;
        }
        return EntryFailure { entryLabel(entry) + " not written: " + g_strerror(file.error()), false };
    }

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
                return Foyer::writeHeader(writer, m_entry);
            p_archive_entry_set_pathname(m_entry, m_file->name().c_str());
            int status = Foyer::writeHeader(writer, m_entry);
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
            std::string text = Foyer::failureText(writer, std::move(description));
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

    // Reads every header of a zip through its central directory. The entries may be written in any
    // order when each one is a plain file or directory that stays beneath the destination, no two
    // name the same path, no file stands where another entry needs a directory, and no directory
    // comes after an entry inside it (the writer would have made it, without its mode, before).
    ExtractionPlan planExtraction(const std::string& path)
    {
        ExtractionPlan plan;
        if (!canExtractInParallel())
            return plan;
        std::unique_ptr<char, decltype(&free)> absolute(realpath(path.c_str(), nullptr), free);
        // A pipe or a device gives its bytes once: to the one reader that writes them.
        struct stat status;
        if (!absolute || ::stat(absolute.get(), &status) || !S_ISREG(status.st_mode))
            return plan;
        ArchiveReader reader;
        if (!reader.get() || !reader.openSeekableZip(absolute.get()))
            return plan;

        bool isSafe = true;
        std::set<std::string> seen;
        std::set<std::string> files;
        // For each directory some entry lies in: the first such entry.
        std::map<std::string, size_t> firstInside;
        auto& normalNames = plan.normalNames;
        struct archive_entry* entry = nullptr;
        while (true) {
            int status = p_archive_read_next_header(reader.get(), &entry);
            if (status == ARCHIVE_EOF)
                break;
            // A warning may come from one reader and not another; damage is the sequential path's to tell.
            if (status != ARCHIVE_OK)
                return plan;
            size_t index = plan.names.size();
            const char* name = p_archive_entry_pathname(entry);
            auto type = p_archive_entry_filetype(entry);
            bool isDirectory = type == AE_IFDIR;
            uint64_t size = !isDirectory && p_archive_entry_size_is_set(entry) && p_archive_entry_size(entry) > 0
                ? static_cast<uint64_t>(p_archive_entry_size(entry))
                : 0;
            plan.names.emplace_back(name ? name : "");
            plan.isDirectory.push_back(isDirectory);
            plan.sizes.push_back(size);
            plan.bytes += size;
            plan.files += isDirectory ? 0 : 1;
            if (!isSafe)
                continue;
            auto normal = name ? normalizedName(name) : std::nullopt;
            if (!normal || (type != AE_IFREG && !isDirectory) || p_archive_entry_hardlink(entry)
                || p_archive_entry_is_encrypted(entry) || !seen.insert(*normal).second) {
                isSafe = false;
                continue;
            }
            if (isDirectory) {
                auto copy = EntryCopy(p_archive_entry_clone(entry));
                if (!copy) {
                    isSafe = false;
                    continue;
                }
                plan.directories.emplace_back(index, std::move(copy));
            } else
                files.insert(*normal);
            for (auto slash = normal->find('/'); slash != std::string::npos; slash = normal->find('/', slash + 1))
                firstInside.emplace(normal->substr(0, slash), index);
            normalNames.push_back(std::move(*normal));
        }
        for (size_t index = 0; isSafe && index < normalNames.size(); ++index) {
            auto inside = firstInside.find(normalNames[index]);
            if (inside == firstInside.end())
                continue;
            if (!plan.isDirectory[index] || inside->second < index)
                isSafe = false;
        }
        for (auto& [directory, index] : firstInside)
            plan.enclosingDirectories.emplace_back(directory, index);
        std::sort(plan.enclosingDirectories.begin(), plan.enclosingDirectories.end(),
            [](auto& a, auto& b) { return a.first.size() > b.first.size(); });
        plan.isParallel = isSafe;
        plan.absolutePath = absolute.get();
        return plan;
    }

    // What the threads of one parallel extraction share. Entries are taken in runs, in archive
    // order, so each thread's reader only moves forward. Once an entry has failed, nothing after it
    // is begun, and everything before it still is: the failure told is the first in archive order,
    // as one thread going entry after entry would have met it.
    class ParallelExtraction {
    public:
        ParallelExtraction(const ExtractionPlan& plan, unsigned threads, const std::atomic<bool>* stopRequested,
            ExtractionProgress* progress, mode_t umask)
            : m_plan(plan)
            , m_umask(umask)
            , m_stopRequested(stopRequested)
            , m_progress(progress)
            , m_created(plan.names.size(), false)
        {
            for (auto& [directory, index] : m_plan.enclosingDirectories)
                m_enclosingExisted.push_back(exists(directory));
            // Runs of about an eighth of each thread's share, so a thread slowed by others' work
            // on the machine leaves the rest to the others.
            size_t runs = static_cast<size_t>(threads) * 8;
            uint64_t bytesPerRun = std::max<uint64_t>(1, m_plan.bytes / runs);
            size_t entriesPerRun = std::max<size_t>(1, m_plan.names.size() / runs);
            uint64_t bytes = 0;
            size_t entries = 0;
            for (size_t index = 0; index < m_plan.names.size(); ++index) {
                if (entries == 0)
                    m_runStarts.push_back(index);
                bytes += m_plan.sizes[index];
                if (++entries >= entriesPerRun || bytes >= bytesPerRun)
                    bytes = entries = 0;
            }
            m_runStarts.push_back(m_plan.names.size());
        }

        // The directories, in archive order, through a writer the caller finishes after the files.
        void writeDirectories(struct archive* writer)
        {
            for (auto& [index, entry] : m_plan.directories) {
                if (isStopRequested(m_stopRequested)) {
                    m_isStopped = true;
                    return;
                }
                m_created[index] = !exists(m_plan.names[index]);
                if (writeHeader(writer, entry.get()) != ARCHIVE_OK) {
                    failAt(index, failureText(writer, entryLabel(entry.get()) + " refused"), true);
                    return;
                }
                if (p_archive_write_finish_entry(writer) != ARCHIVE_OK) {
                    failAt(index, failureText(writer, entryLabel(entry.get()) + " not written"), false);
                    return;
                }
                add(&ExtractionProgress::entriesDone, m_progress, 1);
            }
        }

        void writeFiles(unsigned threads)
        {
            std::vector<std::thread> workers;
            for (unsigned i = 0; i < threads; ++i)
                workers.emplace_back([this] { work(); });
            for (auto& worker : workers)
                worker.join();
        }

        bool isStopped() const { return m_isStopped; }
        bool hasFailed() const { return m_failedEntry != SIZE_MAX; }
        const std::string& failure() const { return m_failure; }
        bool isHeaderFailure() const { return m_isHeaderFailure; }

        // What this run made for entries after the failed one, which one thread would never have
        // reached, goes again; a directory only when it is empty.
        void removeEntriesAfterFailure()
        {
            for (size_t index = m_plan.names.size(); index-- > m_failedEntry + 1;) {
                if (!m_created[index])
                    continue;
                if (m_plan.isDirectory[index])
                    ::rmdir(m_plan.names[index].c_str());
                else
                    ::unlink(m_plan.names[index].c_str());
            }
            // The directories the writer made on the way to such entries.
            for (size_t i = 0; i < m_plan.enclosingDirectories.size(); ++i) {
                auto& [directory, firstInside] = m_plan.enclosingDirectories[i];
                if (firstInside > m_failedEntry && !m_enclosingExisted[i])
                    ::rmdir(directory.c_str());
            }
        }

    private:
        static bool exists(const std::string& name)
        {
            struct stat status;
            return !::lstat(name.c_str(), &status);
        }

        void failAt(size_t index, std::string text, bool isHeaderFailure)
        {
            std::lock_guard lock(m_failureLock);
            if (index >= m_failedEntry)
                return;
            m_failedEntry = index;
            m_failure = std::move(text);
            m_isHeaderFailure = isHeaderFailure;
        }

        bool shouldEnd(size_t index)
        {
            if (isStopRequested(m_stopRequested)) {
                m_isStopped = true;
                return true;
            }
            return m_isStopped || index > m_failedEntry.load(std::memory_order_relaxed);
        }

        void work()
        {
            UTF8LocaleScope locale;
            ArchiveReader reader;
            DiskWriter writer;
            size_t runStart = m_nextRun.fetch_add(1);
            if (runStart + 1 >= m_runStarts.size())
                return;
            if (!reader.get() || !writer.get() || !reader.openSeekableZip(m_plan.absolutePath)) {
                failAt(m_runStarts[runStart], failureText(reader.get(), {}), false);
                return;
            }
            size_t position = 0;
            struct archive_entry* entry = nullptr;
            OpenDirectories directories;
            for (size_t run = runStart; run + 1 < m_runStarts.size(); run = m_nextRun.fetch_add(1)) {
                for (size_t index = m_runStarts[run]; index < m_runStarts[run + 1]; ++index) {
                    if (shouldEnd(index))
                        return;
                    for (; position <= index; ++position) {
                        if (p_archive_read_next_header(reader.get(), &entry) != ARCHIVE_OK) {
                            failAt(position, failureText(reader.get(), {}), false);
                            return;
                        }
                    }
                    if (m_plan.isDirectory[index])
                        continue;
                    if (!writeFile(reader.get(), writer.get(), entry, index, directories))
                        return;
                }
            }
            writer.finish();
        }

        enum class DirectWrite { Written, Failed, LeftToTheLibrary };

        // The disk writer reads and sets the umask for every header, so its headers are written one
        // at a time; making a file there is most of a small file's cost. Here a plain file beneath
        // plain directories is made as the writer would make it: directories it lacks with the
        // writer's mode, the file with the entry's permission bits less the umask, under a temporary
        // name until it is whole. What already has the file's name is then replaced or refuses the
        // file as the writer would replace or refuse it; anything else in the way (a link or a file
        // where a directory goes) is left to the writer.
        // A thread's directories, open, by their names: the next file in one needs no walk to it.
        using OpenDirectories = std::map<std::string, FileDescriptor, std::less<>>;

        DirectWrite writeFileDirectly(
            struct archive* reader, struct archive_entry* entry, size_t index, OpenDirectories& directories)
        {
            std::string_view name = m_plan.normalNames[index];
            auto lastSlash = name.rfind('/');
            std::string_view parent
                = lastSlash == std::string_view::npos ? std::string_view() : name.substr(0, lastSlash);
            FileDescriptor directory;
            int directoryDescriptor = AT_FDCWD;
            auto known = parent.empty() ? directories.end() : directories.find(parent);
            if (known != directories.end()) {
                directoryDescriptor = known->second.get();
                name.remove_prefix(lastSlash + 1);
            }
            for (auto slash = name.find('/'); known == directories.end() && slash != std::string_view::npos;
                 slash = name.find('/')) {
                std::string component(name.substr(0, slash));
                name.remove_prefix(slash + 1);
                constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
                int descriptor = ::openat(directoryDescriptor, component.c_str(), flags);
                if (descriptor < 0 && errno == ENOENT) {
                    // The umask applied here, not only the process's: another thread's header
                    // write may have set that to 0 for the while.
                    if (::mkdirat(directoryDescriptor, component.c_str(), 0777 & ~m_umask) && errno != EEXIST)
                        return DirectWrite::LeftToTheLibrary;
                    descriptor = ::openat(directoryDescriptor, component.c_str(), flags);
                }
                if (descriptor < 0)
                    return DirectWrite::LeftToTheLibrary;
                directory = FileDescriptor(descriptor);
                directoryDescriptor = descriptor;
            }
            if (!parent.empty() && known == directories.end()) {
                constexpr size_t mostKept = 256;
                if (directories.size() >= mostKept)
                    directories.clear();
                directories.emplace(std::string(parent), std::move(directory));
            }
            mode_t mode = p_archive_entry_mode(entry) & 0777 & ~m_umask;
            FileDescriptor file;
            std::string temporary;
            while (!file.isValid()) {
                temporary = temporaryName(name);
                file = FileDescriptor(::openat(directoryDescriptor, temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
                if (!file.isValid() && errno != EEXIST)
                    return DirectWrite::LeftToTheLibrary;
            }
            PendingFile pending(directoryDescriptor, std::move(temporary));

            la_int64_t end = 0;
            auto fail = [&](std::string text, bool isHeaderFailure = false) {
                failAt(index, std::move(text), isHeaderFailure);
                return DirectWrite::Failed;
            };
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while (true) {
                if (shouldEnd(index))
                    return DirectWrite::Failed;
                int status = p_archive_read_data_block(reader, &block, &size, &offset);
                if (status == ARCHIVE_EOF)
                    break;
                if (status != ARCHIVE_OK)
                    return fail(failureText(reader, {}));
                for (size_t written = 0; written < size;) {
                    ssize_t count = ::pwrite(file.get(), static_cast<const char*>(block) + written, size - written,
                        offset + static_cast<la_int64_t>(written));
                    if (count < 0 && errno == EINTR)
                        continue;
                    if (count <= 0)
                        return fail(entryLabel(entry) + " not written: Write failed");
                    written += static_cast<size_t>(count);
                }
                end = std::max<la_int64_t>(end, offset + static_cast<la_int64_t>(size));
                add(&ExtractionProgress::bytesDone, m_progress, size);
            }
            // As long as its entry says, as the writer leaves a finished entry (the rest a hole).
            if (static_cast<uint64_t>(end) < m_plan.sizes[index]
                && ::ftruncate(file.get(), static_cast<off_t>(m_plan.sizes[index])))
                return fail(entryLabel(entry) + " not written: Write failed");
            bool isCreated = false;
            if (auto failure = placementFailure(pending, std::string(name), entry, &isCreated))
                return fail(std::move(failure->text), failure->isHeaderFailure);
            m_created[index] = isCreated;
            add(&ExtractionProgress::entriesDone, m_progress, 1);
            return DirectWrite::Written;
        }

        bool writeFile(struct archive* reader, struct archive* writer, struct archive_entry* entry, size_t index,
            OpenDirectories& directories)
        {
            switch (writeFileDirectly(reader, entry, index, directories)) {
            case DirectWrite::Written:
                return true;
            case DirectWrite::Failed:
                return false;
            case DirectWrite::LeftToTheLibrary:
                break;
            }
            m_created[index] = !exists(m_plan.names[index]);
            WriterEntry written(entry);
            if (written.writeHeader(writer) != ARCHIVE_OK) {
                failAt(index, written.failureText(writer, entryLabel(entry) + " refused"), true);
                return false;
            }
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while (true) {
                if (shouldEnd(index))
                    return false;
                int status = p_archive_read_data_block(reader, &block, &size, &offset);
                if (status == ARCHIVE_EOF)
                    break;
                if (status != ARCHIVE_OK) {
                    failAt(index, failureText(reader, {}), false);
                    return false;
                }
                if (p_archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
                    failAt(index, written.failureText(writer, entryLabel(entry) + " not written"), false);
                    return false;
                }
                add(&ExtractionProgress::bytesDone, m_progress, size);
            }
            if (p_archive_write_finish_entry(writer) != ARCHIVE_OK) {
                failAt(index, written.failureText(writer, entryLabel(entry) + " not written"), false);
                return false;
            }
            if (auto failure = written.place()) {
                failAt(index, std::move(failure->text), failure->isHeaderFailure);
                return false;
            }
            add(&ExtractionProgress::entriesDone, m_progress, 1);
            return true;
        }

        const ExtractionPlan& m_plan;
        const mode_t m_umask;
        const std::atomic<bool>* m_stopRequested;
        ExtractionProgress* m_progress;
        std::vector<size_t> m_runStarts;
        std::atomic<size_t> m_nextRun { 0 };
        std::atomic<bool> m_isStopped { false };
        std::mutex m_failureLock;
        std::atomic<size_t> m_failedEntry { SIZE_MAX };
        std::string m_failure;
        bool m_isHeaderFailure { false };
        // Each element written by the one thread that writes its entry, read once all have ended.
        std::vector<char> m_created;
        std::vector<bool> m_enclosingExisted;
    };

    unsigned processorsToRunOn()
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (!sched_getaffinity(0, sizeof set, &set))
            return std::max(1, CPU_COUNT(&set));
        return std::max(1u, std::thread::hardware_concurrency());
    }

}

ArchiveManager::LoaderConfiguration ArchiveManager::defaultLoaderConfiguration()
{
    return {
        .versionFilePath = "/System/Library/CoreServices/SystemVersion.plist",
        .externalLibraryPath = FOYER_ARCHIVE_SONAME,
        .internalLibraryPath = [] { return Bundle::mainBundle().pathForResource("libarchive", "so"); },
    };
}

void ArchiveManager::setLoaderConfigurationForTesting(LoaderConfiguration configuration)
{
    std::lock_guard lock(sharedInstanceLock);
    loaderConfiguration() = std::move(configuration);
}

void ArchiveManager::resetForTesting()
{
    std::lock_guard lock(sharedInstanceLock);
    // Kept alive: a caller may still hold the pointer it was given.
    static std::vector<std::unique_ptr<ArchiveManager>> retiredInstances;
    if (_sharedAMInstance)
        retiredInstances.push_back(std::move(_sharedAMInstance));
    loaderConfiguration() = defaultLoaderConfiguration();
}

ArchiveManager* ArchiveManager::sharedInstance()
{
    std::lock_guard lock(sharedInstanceLock);
    if (!_sharedAMInstance) {
        auto instance = std::make_unique<ArchiveManager>(ConstructionKey {});
        if (instance->init())
            _sharedAMInstance = std::move(instance);
    }
    return _sharedAMInstance.get();
}

ArchiveManager* ArchiveManager::init()
{
    auto& configuration = loaderConfiguration();
    auto version = productVersion(configuration.versionFilePath);

    std::optional<std::string> libraryPath;
    int mode;
    if (version && isMacOSX105(*version)) {
        systemLog("Mac OS X 10.5 detected, using internal libarchive");
        if (configuration.internalLibraryPath)
            libraryPath = configuration.internalLibraryPath();
        mode = RTLD_NOW;
    } else {
        systemLog("Mac OS X >= 10.6 detected, using external libarchive");
        libraryPath = configuration.externalLibraryPath;
        mode = RTLD_LAZY;
    }

    // Without a path dlopen would hand back the program itself, whose symbol scope is no library
    // of ours.
    if (!libraryPath) {
        dl_handle = nullptr;
        systemLog("Failed to open dynamic library: libarchive resource not found in the application bundle");
        return nullptr;
    }
    dl_handle = dlopen(libraryPath->c_str(), mode);
    if (!dl_handle) {
        const char* reason = dlerror();
        systemLog(std::string("Failed to open dynamic library: ") + (reason ? reason : ""));
        return nullptr;
    }

    systemLog("Dynamic library loaded!");
    resolve(p_archive_read_new, "archive_read_new");
    resolve(p_archive_read_support_format_all, "archive_read_support_format_all");
    resolve(p_archive_read_open_filename, "archive_read_open_filename");
    resolve(p_archive_read_next_header, "archive_read_next_header");
    resolve(p_archive_read_data_block, "archive_read_data_block");
    resolve(p_archive_read_close, "archive_read_close");
    resolve(p_archive_entry_pathname, "archive_entry_pathname");
    resolve(p_archive_write_disk_new, "archive_write_disk_new");
    resolve(p_archive_write_header, "archive_write_header");
    resolve(p_archive_write_data_block, "archive_write_data_block");
    resolve(p_archive_write_finish_entry, "archive_write_finish_entry");
    resolve(p_archive_write_close, "archive_write_close");
    resolve(p_archive_write_finish, "archive_write_finish");
    resolve(p_archive_write_disk_set_options, "archive_write_disk_set_options");
    resolve(p_archive_read_free, "archive_read_free");
    resolve(p_archive_write_free, "archive_write_free");
    resolve(p_archive_entry_filetype, "archive_entry_filetype");
    resolve(p_archive_error_string, "archive_error_string");
    resolve(p_archive_entry_set_pathname, "archive_entry_set_pathname");
    resolve(p_archive_read_support_format_zip_seekable, "archive_read_support_format_zip_seekable");
    resolve(p_archive_entry_hardlink, "archive_entry_hardlink");
    resolve(p_archive_entry_size, "archive_entry_size");
    resolve(p_archive_entry_size_is_set, "archive_entry_size_is_set");
    resolve(p_archive_entry_is_encrypted, "archive_entry_is_encrypted");
    resolve(p_archive_entry_clone, "archive_entry_clone");
    resolve(p_archive_entry_free, "archive_entry_free");
    resolve(p_archive_entry_mode, "archive_entry_mode");

    if (!p_archive_read_new || !p_archive_read_support_format_all || !p_archive_read_open_filename
        || !p_archive_read_next_header || !p_archive_read_data_block || !p_archive_read_close
        || !p_archive_entry_pathname || !p_archive_write_disk_new || !p_archive_write_header
        || !p_archive_write_data_block || !p_archive_write_finish_entry || !p_archive_write_close
        || !p_archive_write_finish || !p_archive_write_disk_set_options) {
        systemLog("Could not load libarchive symbols");
        return nullptr;
    }
    return this;
}

std::optional<std::vector<std::string>> ArchiveManager::filesInArchive(const std::string& path)
{
    UTF8LocaleScope locale;
    std::vector<std::string> names;
    ArchiveReader reader;
    if (!reader.get() || !reader.open(path))
        return std::nullopt;

    struct archive_entry* entry = nullptr;
    // An error while reading a header ends the listing with the names read before it.
    while (isEntryRead(p_archive_read_next_header(reader.get(), &entry))) {
        if (auto name = entryName(entry))
            names.push_back(std::move(*name));
    }
    reader.close();
    return names;
}

unsigned ArchiveManager::defaultExtractionThreads() { return std::min(processorsToRunOn(), maximumExtractionThreads); }

unsigned ArchiveManager::processors() { return processorsToRunOn(); }

bool ArchiveManager::extractArchive(const std::string& path, const std::string& destination,
    const std::atomic<bool>* stopRequested, std::string* failureDescription, ExtractionProgress* progress,
    unsigned threads)
{
    WorkingDirectoryLease lease(destination);
    UTF8LocaleScope locale;

    auto fail = [&](struct archive* archive, std::string description = {}) {
        if (failureDescription)
            *failureDescription = failureText(archive, std::move(description));
        return false;
    };

    if (!threads)
        threads = defaultExtractionThreads();
    // A second thread starts to pay once it has a few files of its own to write.
    constexpr size_t filesPerThread = 4;
    ExtractionPlan plan;
    if (threads > 1)
        plan = planExtraction(path);
    threads = static_cast<unsigned>(std::min<size_t>(threads, plan.files / filesPerThread));
    if (progress && !plan.absolutePath.empty()) {
        progress->entriesTotal.fetch_add(plan.names.size(), std::memory_order_relaxed);
        progress->bytesTotal.fetch_add(plan.bytes, std::memory_order_relaxed);
    }
    mode_t mask = 0;
    {
        std::lock_guard lock(umaskLock);
        mask = umask(0);
        umask(mask);
    }
    // A umask that takes the owner's own rights makes the writer set every directory's mode last.
    if (plan.isParallel && threads > 1 && !(mask & 0700)) {
        DiskWriter directoryWriter;
        if (!directoryWriter.get())
            return fail(nullptr, "the archive library cannot write");
        if (chdir(destination.c_str()))
            return fail(nullptr, destination + ": " + g_strerror(errno));
        ParallelExtraction extraction(plan, threads, stopRequested, progress, mask);
        extraction.writeDirectories(directoryWriter.get());
        extraction.writeFiles(threads);
        if (extraction.hasFailed()) {
            extraction.removeEntriesAfterFailure();
            if (extraction.isHeaderFailure())
                systemLog("Failed to write archive header to disk");
            return fail(nullptr, extraction.failure());
        }
        if (extraction.isStopped())
            return fail(nullptr, "stopped");
        // Last, so that a directory whose mode forbids writing took its files first.
        directoryWriter.finish();
        return true;
    }
    bool isCounting = progress && plan.absolutePath.empty();

    ArchiveReader reader;
    if (!reader.get())
        return fail(nullptr, "the archive library cannot read");
    if (!reader.open(path))
        return fail(reader.get());

    DiskWriter writer;
    if (!writer.get())
        return fail(nullptr, "the archive library cannot write");

    if (chdir(destination.c_str()))
        return fail(nullptr, destination + ": " + g_strerror(errno));

    while (true) {
        if (isStopRequested(stopRequested))
            return fail(nullptr, "stopped");

        struct archive_entry* entry = nullptr;
        int status = p_archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) {
            reader.close();
            writer.finish();
            return true;
        }
        // A damaged header would otherwise report a half-unpacked archive as a success.
        if (!isEntryRead(status))
            return fail(reader.get());
        if (isCounting) {
            add(&ExtractionProgress::entriesTotal, progress, 1);
            if (p_archive_entry_size && p_archive_entry_size_is_set && p_archive_entry_size_is_set(entry)
                && p_archive_entry_size(entry) > 0)
                add(&ExtractionProgress::bytesTotal, progress, static_cast<uint64_t>(p_archive_entry_size(entry)));
        }

        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        if (isSpecialFile(entry)) {
            systemLog("Failed to write archive header to disk");
            return fail(nullptr, entryLabel(entry) + " refused: a device node, pipe or socket");
        }
        // Declared after the writer: a file left unfinished goes before the writer closes it.
        WriterEntry written(entry);
        auto failWith = [&](EntryFailure failure) {
            if (failure.isHeaderFailure)
                systemLog("Failed to write archive header to disk");
            if (failureDescription)
                *failureDescription = std::move(failure.text);
            return false;
        };
        if (written.writeHeader(writer.get()) != ARCHIVE_OK)
            return failWith({ written.failureText(writer.get(), entryLabel(entry) + " refused"), true });

        while (true) {
            if (isStopRequested(stopRequested))
                return fail(nullptr, "stopped");
            status = p_archive_read_data_block(reader.get(), &block, &size, &offset);
            if (status == ARCHIVE_EOF)
                break;
            if (status != ARCHIVE_OK)
                return fail(reader.get());
            if (p_archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                return failWith({ written.failureText(writer.get(), entryLabel(entry) + " not written"), false });
            add(&ExtractionProgress::bytesDone, progress, size);
        }
        if (p_archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return failWith({ written.failureText(writer.get(), entryLabel(entry) + " not written"), false });
        if (auto failure = written.place())
            return failWith(std::move(*failure));
        add(&ExtractionProgress::entriesDone, progress, 1);
    }
}

}
