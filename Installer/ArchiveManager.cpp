/*
 * Loads libarchive at run time and uses it to list an archive's entries or write them beneath a
 * directory. The first call of sharedInstance runs init, which chooses a library, opens it and
 * fills the function pointers that the reading and writing code calls through. An extraction tries
 * three ways in turn: files of a planned archive spread over threads, a stream read by one thread
 * for others to write, and a plain loop over headers and data blocks. The library handle, the
 * umask and the working directory belong to the whole process, so separate locks order loading,
 * umask-sensitive calls and changes of directory.
 */
#include "Installer/ArchiveManager.h"

#include "Installer/ArchiveCompression.h"
#include "Installer/ArchiveLibrary.h"
#include "Installer/DecodingThread.h"
#include "Installer/ParallelExtraction.h"
#include "Installer/StreamExtraction.h"

#include "platform/foundation/Bundle.h"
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
#include <glib.h>
#include <link.h>
#include <locale.h>
#include <memory>
#include <mutex>
#include <random>
#include <sched.h>
#include <stdio.h>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Foyer {

namespace ArchiveLibrary {

    // init does not insist on these functions, so a library that lacks one still loads and serves
    // the other ways of extracting; this has to be true before the parallel way is taken.
    bool canExtractInParallel()
    {
        return p_archive_read_support_format_zip_seekable && p_archive_entry_hardlink && p_archive_entry_size
            && p_archive_entry_size_is_set && p_archive_entry_is_encrypted && p_archive_entry_clone
            && p_archive_entry_free && p_archive_entry_filetype && p_archive_entry_mode;
    }

    // An entry without a path name gives nullopt. Bytes that are not UTF-8 are replaced, so the
    // text can differ from the stored name, and two stored names can give the same text.
    std::optional<std::string> entryName(struct archive_entry* entry)
    {
        const char* name = p_archive_entry_pathname(entry);
        if (!name)
            return std::nullopt;
        std::unique_ptr<gchar, decltype(&g_free)> valid(g_utf8_make_valid(name, -1), g_free);
        return std::string(valid.get());
    }

    // libarchive reads the umask here by setting it to 0 and putting it back. Without the lock
    // another thread could read that 0 as the real mask, or create a file under it.
    struct archive* newDiskWriter()
    {
        std::lock_guard lock(umaskLock);
        return p_archive_write_disk_new();
    }

    // Writing a header also sets the umask to 0 for a moment, so it takes the same lock as
    // creating the writer and as the reading of the mask in extractArchive.
    int writeHeader(struct archive* writer, struct archive_entry* entry)
    {
        std::lock_guard lock(umaskLock);
        return p_archive_write_header(writer, entry);
    }

    // A null pointer means that the caller offers no way to stop. The relaxed load is enough
    // because the flag announces no other data.
    bool isStopRequested(const std::atomic<bool>* stopRequested)
    {
        return stopRequested && stopRequested->load(std::memory_order_relaxed);
    }

    // Joins what was being done with the library's own reason: "entry a.txt refused" and
    // "Permission denied" give "entry a.txt refused: Permission denied". With a null archive the
    // description stands alone, and when both are empty a general sentence takes their place, so
    // the result is not empty.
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

    // The member pointer picks which counter rises. A null progress or a zero amount does nothing,
    // so callers need not test either.
    void add(std::atomic<uint64_t> ExtractionProgress::*figure, ExtractionProgress* progress, uint64_t amount)
    {
        if (progress && amount)
            (progress->*figure).fetch_add(amount, std::memory_order_relaxed);
    }

    // Reduces a name to its plain components, so that different spellings of one path compare
    // equal: "./a//b/" becomes "a/b". An absolute name, one with a ".." component anywhere, and
    // one with nothing left, such as "./", give nullopt; "a/../b" is refused too, not resolved.
    std::optional<std::string> normalizedName(std::string_view name)
    {
        if (name.empty() || name.front() == '/')
            return std::nullopt;
        std::string normal;
        while (!name.empty()) {
            auto slash = name.find('/');
            // Without a slash left, find gives npos and substr takes the whole rest; the next line
            // then empties the name, which ends the loop.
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

    namespace {
        // "." + the entry's name, perhaps cut short, + the mark + random letters.
        constexpr std::string_view temporaryNameMark = ".foyer-";
        // temporaryName writes this many letters and isTemporaryNameOf counts back over as many,
        // so both must use the same constant.
        constexpr size_t temporaryNameRandomLength = 6;
    }

    // "setup.exe" becomes ".setup.exe.foyer-" and six random letters or digits. Nothing here looks
    // whether the name is already taken. The name has to be a single file name, since the leading
    // dot goes before its first character.
    std::string temporaryName(std::string_view name)
    {
        static constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        // One generator per thread, seeded at the thread's first use, so threads that write at
        // once draw letters without a lock.
        thread_local std::mt19937_64 generator = [] {
            std::random_device device;
            std::seed_seq seed { device(), device(), device(), device() };
            return std::mt19937_64(seed);
        }();
        // A long name is cut, between two characters, so that the temporary one still fits.
        size_t kept = std::min(name.size(), NAME_MAX - 1 - temporaryNameMark.size() - temporaryNameRandomLength);
        // With a NAME_MAX of 255 there is room for 255 - 1 - 7 - 6 = 241 bytes of the name. If the
        // byte at 241 continues a UTF-8 character (its top bits are 10), the cut moves back to
        // that character's first byte, which is then dropped with the rest.
        while (kept && kept < name.size() && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80)
            --kept;
        std::string result;
        result.reserve(1 + kept + temporaryNameMark.size() + temporaryNameRandomLength);
        result += '.';
        result += name.substr(0, kept);
        result += temporaryNameMark;
        std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
        for (size_t i = 0; i < temporaryNameRandomLength; ++i)
            result += alphabet[pick(generator)];
        return result;
    }

    // Gives the file its final name and turns the outcome into a failure, or nullopt when it is in
    // place. isCreated is set to true for a new file but not cleared for a replaced one, so the
    // caller has to start it at false.
    std::optional<EntryFailure> placementFailure(
        PendingFile& file, const std::string& name, struct archive_entry* entry, bool* isCreated)
    {
        switch (file.placeAs(name)) {
        case PendingFile::Placement::Created:
            if (isCreated)
                *isCreated = true;
            return std::nullopt;
        case PendingFile::Placement::Replaced:
            return std::nullopt;
        case PendingFile::Placement::DirectoryInTheWay:
            // The true marks a header failure, for which extractArchive also writes a log line; a
            // failed placement below carries false and is only described to the caller.
            return EntryFailure { entryLabel(entry) + " refused: " + directoryInTheWay, true };
        case PendingFile::Placement::Failed:
            break;
        }
        return EntryFailure { entryLabel(entry) + " not written: " + g_strerror(file.error()), false };
    }

}

using namespace ArchiveLibrary;

namespace {

    std::unique_ptr<ArchiveManager> _sharedAMInstance;
    // Set by init while sharedInstanceLock is held. Retiring an instance does not close it,
    // because the resolved function pointers still lead into the library.
    void* dl_handle = nullptr;

    // Guards the instance, the loader configuration and the whole of a load.
    std::mutex sharedInstanceLock;

    // The working directory is process-wide: extractions into one destination may share it, any
    // other waits until they have ended, so each one's relative entry names land beneath its own.
    // A relative destination names another directory after each chdir and is never shared.
    class WorkingDirectoryLease {
    public:
        // Blocks until the directory may be used. While two extractions into "/srv/a" run, a third
        // into "/srv/a" joins them at once, but one into "/srv/b" waits until the count is back at
        // zero. A relative or empty destination waits for zero as well and then keeps everyone
        // else out.
        explicit WorkingDirectoryLease(const std::string& destination)
        {
            bool isShareable = !destination.empty() && destination.front() == '/';
            std::unique_lock lock(s_lock);
            s_changed.wait(
                lock, [&] { return !s_holders || (isShareable && s_isShareable && s_destination == destination); });
            // For a holder that joins others these two assignments change nothing; they matter
            // when the count was zero.
            s_destination = destination;
            s_isShareable = isShareable;
            ++s_holders;
        }
        // Waking the waiters at zero is enough: those with the current destination were not held
        // up, and the others can only go on once no holder is left. All are woken, since several
        // may want the same next destination.
        ~WorkingDirectoryLease()
        {
            std::lock_guard lock(s_lock);
            if (!--s_holders)
                s_changed.notify_all();
        }
        // A copy would give back a lease that was not counted and let the count reach zero too
        // early.
        WorkingDirectoryLease(const WorkingDirectoryLease&) = delete;
        WorkingDirectoryLease& operator=(const WorkingDirectoryLease&) = delete;

    private:
        static inline std::mutex s_lock;
        static inline std::condition_variable s_changed;
        static inline std::string s_destination;
        static inline bool s_isShareable { false };
        static inline unsigned s_holders { 0 };
    };

    // Caps the default number of threads; a number that the caller passes to extractArchive is not
    // held to it.
    constexpr unsigned maximumExtractionThreads = 8;

    // Starts as the default on first use. init reads it and the testing functions replace it, each
    // with sharedInstanceLock held.
    ArchiveManager::LoaderConfiguration& loaderConfiguration()
    {
        static ArchiveManager::LoaderConfiguration configuration = ArchiveManager::defaultLoaderConfiguration();
        return configuration;
    }

    // Compares whole strings, so "10.5.9" or "10.50" does not match.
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

    // A file that cannot be read, a missing key and a value that is no string all give nullopt,
    // which init treats like any version other than 10.5.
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

    // A symbol that the library lacks leaves the pointer null; init decides afterwards which ones
    // it cannot do without.
    template <typename Function> void resolve(Function& pointer, const char* name)
    {
        pointer = reinterpret_cast<Function>(dlsym(dl_handle, name));
    }

    // The file the loader took, links resolved: a support reader compares it with the packages.
    std::string loadedLibraryFile(const std::string& opened)
    {
        // The library may have been opened by a bare name that the loader searched for, so the
        // loader's own record of the path is preferred. If that is missing or cannot be resolved,
        // the best path known so far is returned.
        std::string path = opened;
        struct link_map* map = nullptr;
        if (!dlinfo(dl_handle, RTLD_DI_LINKMAP, &map) && map && map->l_name && *map->l_name)
            path = map->l_name;
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
        return real ? std::string(real.get()) : path;
    }

    // "Loaded libarchive 3.6.2 from FILE (zlib/1.2.13 liblzma/5.4.1 ...)": the libraries in
    // parentheses are the formats and filters that library can decode.
    std::string loadedLibraryLine(const std::string& opened)
    {
        using VersionFunction = const char* (*)();
        // The detailed text is preferred and the plain version is the fallback. Both are looked up
        // here rather than in init, and a library with neither is still named, just without a
        // version.
        std::string details;
        for (const char* name : { "archive_version_details", "archive_version_string" }) {
            auto function = reinterpret_cast<VersionFunction>(dlsym(dl_handle, name));
            if (const char* text = function ? function() : nullptr; text && *text) {
                details = text;
                break;
            }
        }
        // "libarchive 3.6.2" first, then the libraries it was built with.
        auto versionEnd = details.find(' ', details.find(' ') + 1);
        // In "libarchive 3.6.2 zlib/1.2.13" the second space is at 16, so the name is the first 16
        // characters and the rest starts at 17. Without a second space versionEnd is npos, the
        // whole text is the name and the list stays empty.
        std::string name = details.empty() ? "libarchive" : details.substr(0, versionEnd);
        std::string libraries = versionEnd == std::string::npos ? "" : details.substr(versionEnd + 1);
        return "Loaded " + name + " from " + loadedLibraryFile(opened)
            + (libraries.empty() ? "" : " (" + libraries + ")");
    }

    // What a failure text says more when the bundle left decoding off and the archive needs it.
    std::string compressionHint(const std::string& path)
    {
        return decompressesArchives.load(std::memory_order_relaxed) ? std::string() : compressedArchiveHint(path);
    }

    // A header read that libarchive only warns about (an unknown extension record, a name it cannot
    // convert) still gave a usable entry.
    bool isEntryRead(int status) { return status == ARCHIVE_OK || status == ARCHIVE_WARN; }

    // Device nodes, pipes and sockets have no place among an installer's files. libarchive makes
    // them when the process may (as root), where a later read of a pipe would block the shell and
    // a device node would open the machine's disks or memory to whoever reads the destination.
    bool isSpecialFile(struct archive_entry* entry)
    {
        // The function is optional in init; without it no entry counts as special.
        if (!p_archive_entry_filetype)
            return false;
        auto type = p_archive_entry_filetype(entry);
        return type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK;
    }

    // The affinity mask comes first, because a process may be confined to fewer processors than
    // the machine has. The fallback may report 0 for unknown, hence the lower bound of 1.
    unsigned processorsToRunOn()
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (!sched_getaffinity(0, sizeof set, &set))
            return std::max(1, CPU_COUNT(&set));
        return std::max(1u, std::thread::hardware_concurrency());
    }

}

// The internal path is a function, so the bundle is searched only when init takes that branch.
ArchiveManager::LoaderConfiguration ArchiveManager::defaultLoaderConfiguration()
{
    return {
        .versionFilePath = "/System/Library/CoreServices/SystemVersion.plist",
        .externalLibraryPath = FOYER_ARCHIVE_SONAME,
        .internalLibraryPath = [] { return Bundle::mainBundle().pathForResource("libarchive", "so"); },
    };
}

// Takes effect at the next load; an instance that exists already goes on with its library. Since
// resetForTesting puts the default configuration back, a test has to reset first and set its own
// afterwards.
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
    // Moving the pointer out leaves it null, which is what makes the next sharedInstance load
    // again.
    if (_sharedAMInstance)
        retiredInstances.push_back(std::move(_sharedAMInstance));
    loaderConfiguration() = defaultLoaderConfiguration();
}

// The lock is held through the whole load, so callers that arrive together wait for one result. An
// instance whose init failed is dropped here and not stored, which leaves the next call to try
// afresh.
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

// The caller holds sharedInstanceLock, since this writes the process-wide handle and function
// pointers. A failure can leave some of them set, so only a non-null result means that they may be
// used.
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
        // RTLD_NOW binds every symbol the library needs at once, so a missing one fails the
        // dlopen; RTLD_LAZY below puts off binding functions until they are first called.
        mode = RTLD_NOW;
    } else {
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
        // dlerror may return null, and a std::string must not be built from that.
        const char* reason = dlerror();
        systemLog(std::string("Failed to open dynamic library: ") + (reason ? reason : ""));
        return nullptr;
    }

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
    resolve(p_archive_write_disk_set_options, "archive_write_disk_set_options");
    resolve(p_archive_read_free, "archive_read_free");
    resolve(p_archive_write_free, "archive_write_free");
    // From here on the functions are optional: the check below does not ask for them, so code that
    // uses one has to test its pointer or offer another way.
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
    resolve(p_archive_read_support_filter_all, "archive_read_support_filter_all");
    resolve(p_archive_format, "archive_format");
    resolve(p_archive_read_open, "archive_read_open");
    resolve(p_archive_set_error, "archive_set_error");
    resolve(p_archive_read_support_format_raw, "archive_read_support_format_raw");
    resolve(p_archive_filter_count, "archive_filter_count");

    if (!p_archive_read_new || !p_archive_read_support_format_all || !p_archive_read_open_filename
        || !p_archive_read_next_header || !p_archive_read_data_block || !p_archive_read_close
        || !p_archive_entry_pathname || !p_archive_write_disk_new || !p_archive_write_header
        || !p_archive_write_data_block || !p_archive_write_finish_entry || !p_archive_write_close
        || !p_archive_write_disk_set_options || !p_archive_read_free || !p_archive_write_free) {
        systemLog("Could not load libarchive symbols");
        return nullptr;
    }
    systemLog(loadedLibraryLine(*libraryPath));
    return this;
}

// nullopt means that the archive could not be opened; an archive that opens but whose first header
// fails gives an empty list instead.
std::optional<std::vector<std::string>> ArchiveManager::filesInArchive(const std::string& path)
{
    // libarchive converts entry names by the current locale, so the scope must be in place before
    // the first header is read.
    UTF8LocaleScope locale;
    std::vector<std::string> names;
    ArchiveReader reader;
    if (!reader.get())
        return std::nullopt;
    if (!reader.open(path)) {
        // A page only sees null; the author reads why in the log when the bundle can change it.
        if (auto hint = compressionHint(path); !hint.empty())
            systemLog("Listing of " + path + " failed: " + failureText(reader.get(), {}) + hint);
        return std::nullopt;
    }

    struct archive_entry* entry = nullptr;
    // An error while reading a header ends the listing with the names read before it.
    while (isEntryRead(p_archive_read_next_header(reader.get(), &entry))) {
        // Entries without a name are left out, so the list can be shorter than the archive.
        if (auto name = entryName(entry))
            names.push_back(std::move(*name));
    }
    reader.close();
    return names;
}

// With 4 processors this gives 4, with 16 it gives 8.
unsigned ArchiveManager::defaultExtractionThreads() { return std::min(processorsToRunOn(), maximumExtractionThreads); }

unsigned ArchiveManager::processors() { return processorsToRunOn(); }

// For ".a.txt.foyer-Xy12Zq" the stem is the 19 - 1 - 7 - 6 = 5 characters "a.txt", followed by the
// mark. The entry's name need only start with the stem, because temporaryName may have cut it; so
// the same file also matches an entry "a.txt.bak". The last six characters are not looked at, and
// an empty stem is refused by the length test.
bool ArchiveManager::isTemporaryNameOf(std::string_view fileName, std::string_view entryName)
{
    if (fileName.size() <= 1 + temporaryNameMark.size() + temporaryNameRandomLength || fileName.front() != '.')
        return false;
    std::string_view stem
        = fileName.substr(1, fileName.size() - 1 - temporaryNameMark.size() - temporaryNameRandomLength);
    return fileName.substr(1 + stem.size(), temporaryNameMark.size()) == temporaryNameMark
        && entryName.starts_with(stem);
}

void ArchiveManager::setDecompressesArchives(bool decompresses)
{
    decompressesArchives.store(decompresses, std::memory_order_relaxed);
}

// A failure ends the extraction at once and leaves the entries written before it in place. The
// lease and the locale are released on every return.
bool ArchiveManager::extractArchive(const std::string& path, const std::string& destination,
    const std::atomic<bool>* stopRequested, std::string* failureDescription, ExtractionProgress* progress,
    unsigned threads)
{
    // Taken before anything else and held to the end, because relative entry names depend on the
    // directory staying put until the last file is written.
    WorkingDirectoryLease lease(destination);
    UTF8LocaleScope locale;

    // Passing the archive adds the library's error text and the compression hint; passing null
    // gives the description alone.
    auto fail = [&](struct archive* archive, std::string description = {}) {
        // Only a refusal of the library's own can be the format's fault; a stop or a disk failure is not.
        if (failureDescription)
            *failureDescription = failureText(archive, std::move(description)) + (archive ? compressionHint(path) : "");
        return false;
    };

    if (!threads)
        threads = defaultExtractionThreads();
    // Kept apart because the next steps lower the count by the plan's number of files, while the
    // stream extraction wants what was asked for.
    const unsigned requestedThreads = threads;
    // A second thread starts to pay once it has a few files of its own to write.
    constexpr size_t filesPerThread = 4;
    ExtractionPlan plan;
    if (threads > 1)
        plan = planExtraction(path);
    // 8 threads and 10 files give min(8, 10 / 4) = 2; with 7 files one thread is left and the
    // parallel branch below is not taken.
    threads = static_cast<unsigned>(std::min<size_t>(threads, plan.files / filesPerThread));
    if (progress && !plan.absolutePath.empty()) {
        progress->entriesTotal.fetch_add(plan.names.size(), std::memory_order_relaxed);
        progress->bytesTotal.fetch_add(plan.bytes, std::memory_order_relaxed);
    }
    mode_t mask = 0;
    {
        std::lock_guard lock(umaskLock);
        // The umask can only be read by setting it, so it is 0 for a moment; the lock keeps that
        // moment from the other umask-sensitive calls.
        mask = umask(0);
        umask(mask);
    }
    // A umask that takes the owner's own rights makes the writer set every directory's mode last.
    if (plan.isParallel && threads > 1 && !(mask & 0700)) {
        DiskWriter directoryWriter;
        if (!directoryWriter.get())
            return fail(nullptr, "the archive library cannot write");
        // Comes after the planning, which read the archive by the caller's path: a relative one
        // would name another file from here on.
        if (chdir(destination.c_str()))
            return fail(nullptr, destination + ": " + g_strerror(errno));
        if (auto failure = extractInParallel(plan, threads, directoryWriter.get(), stopRequested, progress, mask))
            return fail(nullptr, std::move(*failure));
        // Last, so that a directory whose mode forbids writing took its files first.
        directoryWriter.finish();
        return true;
    }
    // If the plan has already added the totals, counting them again entry by entry would double
    // them.
    bool isCounting = progress && plan.absolutePath.empty();
    // A tar stream is read by one thread and written by the others.
    StreamExtraction stream({ stopRequested, progress, isCounting, requestedThreads, mask });
    // Only NotTaken goes on to the loop below; the other two outcomes are final.
    switch (stream.extract(path, destination)) {
    case StreamExtraction::Outcome::Succeeded:
        return true;
    case StreamExtraction::Outcome::Failed:
        return fail(nullptr, stream.failure());
    case StreamExtraction::Outcome::NotTaken:
        break;
    }

    ArchiveReader reader;
    if (!reader.get())
        return fail(nullptr, "the archive library cannot read");
    if (!reader.open(path))
        return fail(reader.get());

    DiskWriter writer;
    if (!writer.get())
        return fail(nullptr, "the archive library cannot write");

    // The archive is opened before this, so a relative archive path is still resolved against the
    // old directory.
    if (chdir(destination.c_str()))
        return fail(nullptr, destination + ": " + g_strerror(errno));

    while (true) {
        // Asked here and again before each block, so a stop takes effect within a large file as
        // well as between small ones.
        if (isStopRequested(stopRequested))
            return fail(nullptr, "stopped");

        struct archive_entry* entry = nullptr;
        int status = p_archive_read_next_header(reader.get(), &entry);
        // The end of the archive is the one way out of this loop with success. Finishing the
        // writer applies what libarchive puts off until then, such as the modes of directories.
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
            // An entry may have no recorded size, and a negative one would turn into a huge number
            // in the cast; neither is added to the total.
            if (p_archive_entry_size && p_archive_entry_size_is_set && p_archive_entry_size_is_set(entry)
                && p_archive_entry_size(entry) > 0)
                add(&ExtractionProgress::bytesTotal, progress, static_cast<uint64_t>(p_archive_entry_size(entry)));
        }

        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        // Checked before the header is written, so nothing of such an entry reaches the disk.
        if (isSpecialFile(entry)) {
            systemLog("Failed to write archive header to disk");
            return fail(nullptr, entryLabel(entry) + " refused: a device node, pipe or socket");
        }
        // Declared after the writer: a file left unfinished goes before the writer closes it.
        WriterEntry written(entry);
        // Unlike fail, this takes a text that is already complete, so no library reason or
        // compression hint is added to it.
        auto failWith = [&](EntryFailure failure) {
            if (failure.isHeaderFailure)
                systemLog("Failed to write archive header to disk");
            if (failureDescription)
                *failureDescription = std::move(failure.text);
            return false;
        };
        // Stricter than reading: a mere warning from the writer also ends the extraction.
        if (written.writeHeader(writer.get()) != ARCHIVE_OK)
            return failWith({ written.failureText(writer.get(), entryLabel(entry) + " refused"), true });

        while (true) {
            if (isStopRequested(stopRequested))
                return fail(nullptr, "stopped");
            // A warning is not accepted here either, though it is for a header: the contents could
            // be incomplete.
            status = p_archive_read_data_block(reader.get(), &block, &size, &offset);
            if (status == ARCHIVE_EOF)
                break;
            if (status != ARCHIVE_OK)
                return fail(reader.get());
            // The offset is passed on as read, so gaps between the blocks of a sparse file stay
            // where they belong.
            if (p_archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                return failWith({ written.failureText(writer.get(), entryLabel(entry) + " not written"), false });
            add(&ExtractionProgress::bytesDone, progress, size);
        }
        // The entry has to be finished before place gives the file its final name, so that an
        // incomplete file does not appear under it.
        if (p_archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return failWith({ written.failureText(writer.get(), entryLabel(entry) + " not written"), false });
        if (auto failure = written.place())
            return failWith(std::move(*failure));
        // Counted only once the file is in place, so a refused or failed entry does not show as
        // done.
        add(&ExtractionProgress::entriesDone, progress, 1);
    }
}

}
