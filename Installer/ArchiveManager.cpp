#include "Installer/ArchiveManager.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include <archive.h>
#include <archive_entry.h>
#include <array>
#include <cerrno>
#include <dlfcn.h>
#include <glib.h>
#include <locale.h>
#include <memory>
#include <mutex>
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
    // Optional: the sizes an extraction's progress counts to.
    decltype(&archive_entry_size) p_archive_entry_size = nullptr;

    std::mutex sharedInstanceLock;
    // The working directory is process-wide: one extraction at a time keeps each one's relative entry
    // names beneath its own destination.
    std::mutex extractionLock;

    constexpr size_t blockSize = 4096;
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

    class DiskWriter {
    public:
        DiskWriter()
            : m_archive(p_archive_write_disk_new())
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

}

ArchiveManager::LoaderConfiguration ArchiveManager::defaultLoaderConfiguration()
{
    return {
        .versionFilePath = "/System/Library/CoreServices/SystemVersion.plist",
        .externalLibraryPath = "libarchive.so.13",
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
    resolve(p_archive_entry_size, "archive_entry_size");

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

namespace {

    // The totals a progress counts to: every entry, and the sizes its headers give. An archive
    // whose headers cannot all be read counts what was read; the extraction then fails anyway.
    ExtractionProgress progressTotals(const std::string& path)
    {
        ExtractionProgress totals;
        ArchiveReader reader;
        if (!reader.get() || !reader.open(path))
            return totals;
        struct archive_entry* entry = nullptr;
        while (isEntryRead(p_archive_read_next_header(reader.get(), &entry))) {
            ++totals.entriesTotal;
            if (p_archive_entry_size && p_archive_entry_size(entry) > 0)
                totals.bytesTotal += static_cast<uint64_t>(p_archive_entry_size(entry));
        }
        reader.close();
        return totals;
    }

}

bool ArchiveManager::extractArchive(const std::string& path, const std::string& destination,
    const std::atomic<bool>* stopRequested, std::string* failureDescription, const ExtractionProgressHandler& progress)
{
    std::lock_guard lock(extractionLock);
    UTF8LocaleScope locale;
    ExtractionProgress done = progress ? progressTotals(path) : ExtractionProgress {};

    auto fail = [&](struct archive* archive, std::string description = {}) {
        if (!failureDescription)
            return false;
        const char* reason = archive && p_archive_error_string ? p_archive_error_string(archive) : nullptr;
        if (reason && *reason)
            description += (description.empty() ? "" : ": ") + std::string(reason);
        *failureDescription = description.empty() ? "the archive cannot be read" : description;
        return false;
    };
    auto named = [&](struct archive_entry* entry) {
        auto name = entryName(entry);
        return "entry " + (name ? *name : std::string("without a name"));
    };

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

        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        if (isSpecialFile(entry)) {
            systemLog("Failed to write archive header to disk");
            return fail(nullptr, named(entry) + " refused: a device node, pipe or socket");
        }
        if (p_archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            systemLog("Failed to write archive header to disk");
            return fail(writer.get(), named(entry) + " refused");
        }

        while (true) {
            if (isStopRequested(stopRequested))
                return fail(nullptr, "stopped");
            status = p_archive_read_data_block(reader.get(), &block, &size, &offset);
            if (status == ARCHIVE_EOF)
                break;
            if (status != ARCHIVE_OK)
                return fail(reader.get());
            if (p_archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                return fail(writer.get(), named(entry) + " not written");
            if (progress) {
                done.bytesDone += size;
                progress(done);
            }
        }
        if (p_archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return fail(writer.get(), named(entry) + " not written");
        if (progress) {
            ++done.entriesDone;
            progress(done);
        }
    }
}

}
