#include "Installer/ParallelExtraction.h"

#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/Log.h"
#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <thread>

namespace Foyer {

using namespace ArchiveLibrary;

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

namespace {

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

}

std::optional<std::string> extractInParallel(const ExtractionPlan& plan, unsigned threads,
    struct archive* directoryWriter, const std::atomic<bool>* stopRequested, ExtractionProgress* progress, mode_t umask)
{
    ParallelExtraction extraction(plan, threads, stopRequested, progress, umask);
    extraction.writeDirectories(directoryWriter);
    extraction.writeFiles(threads);
    if (extraction.hasFailed()) {
        extraction.removeEntriesAfterFailure();
        if (extraction.isHeaderFailure())
            systemLog("Failed to write archive header to disk");
        return extraction.failure();
    }
    if (extraction.isStopped())
        return "stopped";
    return std::nullopt;
}

}
