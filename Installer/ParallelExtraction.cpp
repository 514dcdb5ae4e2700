/*
 * Extracts a zip with several threads when its headers show that the order of writing does not
 * matter. Planning reads the headers once and records names, sizes, directories and whether the
 * entries are independent. Extraction then writes the directories through the caller's writer,
 * after which workers, each with a reader and writer of its own, claim runs of entries from a
 * shared counter. They share the first failure, the stop flag and the record of what was created,
 * from which entries past a failure are removed once the workers have been joined. Names are
 * relative, so the working directory must stay the same throughout.
 */
#include "Installer/ParallelExtraction.h"

#include "Installer/EntryWriting.h"
#include "platform/foundation/Log.h"
#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <thread>

namespace Foyer {

using namespace ArchiveLibrary;

// Each early return leaves isParallel false, so a caller must check it before using the rest,
// which may be only partly filled.
ExtractionPlan planExtraction(const std::string& path)
{
    ExtractionPlan plan;
    if (!canExtractInParallel())
        return plan;
    // An absolute path lets each worker open the archive again whatever the working directory is.
    // realpath allocates with malloc, hence free as the deleter.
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
        // A size that is unset or not positive counts as 0, so a negative one cannot turn into a
        // huge unsigned number and upset the totals.
        uint64_t size = !isDirectory && p_archive_entry_size_is_set(entry) && p_archive_entry_size(entry) > 0
            ? static_cast<uint64_t>(p_archive_entry_size(entry))
            : 0;
        plan.names.emplace_back(name ? name : "");
        plan.isDirectory.push_back(isDirectory);
        plan.sizes.push_back(size);
        plan.bytes += size;
        plan.files += isDirectory ? 0 : 1;
        // After the first entry that rules out parallel writing, only names, sizes and totals are
        // still collected. normalNames therefore matches names index by index only in a parallel
        // plan.
        if (!isSafe)
            continue;
        auto normal = name ? normalizedName(name) : std::nullopt;
        // The insertion comes last, so only names that passed the other checks are recorded. Names
        // are compared in normal form: "a/b" and "./a/b" are the same path, which two threads
        // might otherwise write at once.
        if (!normal || (type != AE_IFREG && !isDirectory) || p_archive_entry_hardlink(entry)
            || p_archive_entry_is_encrypted(entry) || !seen.insert(*normal).second) {
            isSafe = false;
            continue;
        }
        if (isDirectory) {
            // The reader reuses its entry for the next header, so a directory kept for later needs
            // its own copy.
            auto copy = EntryCopy(p_archive_entry_clone(entry));
            if (!copy) {
                isSafe = false;
                continue;
            }
            plan.directories.emplace_back(index, std::move(copy));
        } else
            files.insert(*normal);
        // For "a/b/c" this records "a" and "a/b". emplace leaves an existing value alone, so the
        // index stays that of the first entry inside.
        for (auto slash = normal->find('/'); slash != std::string::npos; slash = normal->find('/', slash + 1))
            firstInside.emplace(normal->substr(0, slash), index);
        normalNames.push_back(std::move(*normal));
    }
    // A name that other entries lie in must be a directory listed before them. With "a/b" at 0 and
    // "a" at 1, the first entry inside "a" is 0, which is below 1, so the plan is not parallel.
    for (size_t index = 0; isSafe && index < normalNames.size(); ++index) {
        auto inside = firstInside.find(normalNames[index]);
        if (inside == firstInside.end())
            continue;
        if (!plan.isDirectory[index] || inside->second < index)
            isSafe = false;
    }
    for (auto& [directory, index] : firstInside)
        plan.enclosingDirectories.emplace_back(directory, index);
    // A directory's path is longer than its parent's, so sorting by falling length puts "a/b"
    // before "a". Removal relies on this, because rmdir takes only empty directories.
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
        // Must run before anything is written, because it notes which enclosing directories are
        // already there. The plan is kept by reference and has to outlive this object; threads
        // must not be 0, since the run sizes are divided by it.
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
            // With 4 threads, 3200 entries and 640 million bytes there are 32 runs, each closed at
            // 100 entries or 20 million bytes, whichever comes first. The lower bound of 1 keeps
            // an archive of empty files from closing a run after every entry.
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
            // The end of the last run: run r goes from m_runStarts[r] up to, not including,
            // m_runStarts[r + 1]. A run number is therefore valid only while a further element
            // follows it.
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
                // Looked up before the header is written, since writing may create the directory.
                // One that was already there must not be removed after a failure.
                m_created[index] = !exists(m_plan.names[index]);
                if (writeHeader(writer, entry.get()) != ARCHIVE_OK) {
                    // Returning here does not end the extraction: the workers still start, and
                    // shouldEnd holds each entry against this failure.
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
        bool hasFailed() const { return m_firstFailure.hasFailed(); }
        const std::string& failure() const { return m_firstFailure.text(); }
        bool isHeaderFailure() const { return m_firstFailure.isHeaderFailure(); }

        // What this run made for entries after the failed one, which one thread would never have
        // reached, goes again; a directory only when it is empty.
        void removeEntriesAfterFailure()
        {
            // The test uses the index before it is lowered: with 5 names and a failure at 2, the
            // body sees 4 and then 3. Going backwards removes files before the directory they lie
            // in, which a parallel plan lists earlier.
            for (size_t index = m_plan.names.size(); index-- > m_firstFailure.entry() + 1;) {
                if (!m_created[index])
                    continue;
                if (m_plan.isDirectory[index])
                    ::rmdir(m_plan.names[index].c_str());
                else
                    ::unlink(m_plan.names[index].c_str());
            }
            // The directories the writer made on the way to such entries.
            for (size_t i = 0; i < m_plan.enclosingDirectories.size(); ++i) {
                // An enclosing directory goes only if its first entry comes after the failure and
                // it was absent at the start.
                auto& [directory, firstInside] = m_plan.enclosingDirectories[i];
                if (firstInside > m_firstFailure.entry() && !m_enclosingExisted[i])
                    ::rmdir(directory.c_str());
            }
        }

    private:
        static bool exists(const std::string& name)
        {
            struct stat status;
            // lstat does not follow links, so a dangling symbolic link counts as existing.
            return !::lstat(name.c_str(), &status);
        }

        void failAt(size_t index, std::string text, bool isHeaderFailure)
        {
            m_firstFailure.failAt(index, std::move(text), isHeaderFailure);
        }

        // Asked before each entry and also handed to the file writing as a callback. Storing the
        // stop in m_isStopped makes it final for all threads and lets the caller see it after the
        // join.
        bool shouldEnd(size_t index)
        {
            if (isStopRequested(m_stopRequested)) {
                m_isStopped = true;
                return true;
            }
            return m_isStopped || m_firstFailure.isAfter(index);
        }

        // One worker's life. It claims a run before opening the archive, so a thread that finds
        // none left opens nothing, and a failure to open can be charged to the first entry of its
        // run.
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
                    // position counts the headers this reader has consumed, including those of
                    // entries other threads write. Going from entry 9 to entry 40 reads headers 10
                    // to 40, so that entry describes index. This works because the run numbers a
                    // thread receives only grow.
                    for (; position <= index; ++position) {
                        // The failure belongs to position, which may lie before index, in a run
                        // claimed by another thread.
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

        // Tries the direct way first and leaves to the library what that declines. False ends the
        // worker, whether the entry failed or was broken off.
        bool writeFile(struct archive* reader, struct archive* writer, struct archive_entry* entry, size_t index,
            OpenDirectories& directories)
        {
            ReaderBlocks blocks(reader);
            auto shouldEndHere = [this, index] { return shouldEnd(index); };
            auto outcome = writeFileDirectly({ entry, m_plan.normalNames[index], m_plan.sizes[index] }, blocks,
                directories, m_umask, shouldEndHere, m_progress);
            // The library does not report here whether it made the file, so that is looked up
            // beforehand; the direct way reports it in isCreated. The new outcome replaces the
            // old, so the checks below judge the way that was used last.
            if (outcome.kind == FileOutcome::Kind::LeftToTheLibrary) {
                m_created[index] = !exists(m_plan.names[index]);
                outcome = writeThroughLibrary(writer, entry, blocks, shouldEndHere, m_progress);
            } else if (outcome.kind == FileOutcome::Kind::Written)
                m_created[index] = outcome.isCreated;
            if (outcome.failure)
                failAt(index, std::move(outcome.failure->text), outcome.failure->isHeaderFailure);
            return outcome.kind == FileOutcome::Kind::Written;
        }

        const ExtractionPlan& m_plan;
        const mode_t m_umask;
        const std::atomic<bool>* m_stopRequested;
        ExtractionProgress* m_progress;
        std::vector<size_t> m_runStarts;
        std::atomic<size_t> m_nextRun { 0 };
        std::atomic<bool> m_isStopped { false };
        FirstFailure m_firstFailure;
        // Each element written by the one thread that writes its entry, read once all have ended.
        std::vector<char> m_created;
        // Indexed like the plan's enclosingDirectories and filled before any thread starts.
        // m_created holds char instead, because neighbouring elements of a vector<bool> share
        // storage and could not be written by different threads.
        std::vector<bool> m_enclosingExisted;
    };

}

// A failure outranks a stop: if both happened, the failure's text is returned. A stop alone
// removes nothing, so the entries written until then stay.
std::optional<std::string> extractInParallel(const ExtractionPlan& plan, unsigned threads,
    struct archive* directoryWriter, const std::atomic<bool>* stopRequested, ExtractionProgress* progress, mode_t umask)
{
    ParallelExtraction extraction(plan, threads, stopRequested, progress, umask);
    extraction.writeDirectories(directoryWriter);
    extraction.writeFiles(threads);
    // Asked only after writeFiles has joined its threads, because until then an earlier entry
    // could still fail and m_created could still change.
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
