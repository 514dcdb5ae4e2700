#include "Installer/StreamExtraction.h"

#include "Installer/DecodingThread.h"
#include "Installer/EntryWriting.h"
#include "Installer/ParallelExtraction.h"
#include "Installer/XzDecoder.h"
#include "platform/foundation/Log.h"
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Foyer {

using namespace ArchiveLibrary;

namespace {

    // A file larger than this is written by the reading thread, straight from the reader: a copy
    // would cost more than the other threads' writing gains.
    constexpr uint64_t largestCopied = 4 << 20;
    // What the reading thread may have read ahead of the writing ones.
    constexpr uint64_t mostBytesInFlight = 64 << 20;

    bool exists(const std::string& name)
    {
        struct stat status;
        return !::lstat(name.c_str(), &status);
    }

    // Device nodes, pipes and sockets, which extraction refuses, as the reading entry after entry does.
    bool isSpecialFile(struct archive_entry* entry)
    {
        auto type = p_archive_entry_filetype(entry);
        return type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK;
    }

    // What an extraction made, by entry: what it takes away again when an entry before it fails.
    struct Made {
        std::string name;
        bool isDirectory { false };
        bool isCreated { false }; // written by the thread that writes the entry, read once all have ended
    };

    // A file's bytes, copied by the reading thread for a writing one.
    struct Job {
        size_t index;
        EntryCopy entry;
        std::string normalName;
        uint64_t size;
        size_t start; // of its bytes in the batch's
        std::vector<std::pair<la_int64_t, size_t>> blocks; // each one's offset and length
        Made* made;
    };

    // Files handed over together, so the threads meet at a lock once for many small files. Made and
    // freed by the reading thread only: the memory allocator's locks are then never shared.
    struct Batch {
        std::vector<Job> jobs;
        std::vector<char> bytes;
    };

    class CopiedBlocks final : public BlockSource {
    public:
        CopiedBlocks(const Job& job, const std::vector<char>& bytes)
            : m_job(job)
            , m_position(job.start)
            , m_bytes(bytes)
        {
        }
        int next(const void** block, size_t* size, la_int64_t* offset) override
        {
            if (m_next == m_job.blocks.size())
                return ARCHIVE_EOF;
            auto [start, length] = m_job.blocks[m_next++];
            *block = m_bytes.data() + m_position;
            *size = length;
            *offset = start;
            m_position += length;
            return ARCHIVE_OK;
        }
        std::string failureText() override { return {}; }

    private:
        const Job& m_job;
        size_t m_next { 0 };
        size_t m_position;
        const std::vector<char>& m_bytes;
    };

    // The reading thread hands files to the writing ones in archive order and they write them in
    // any order. Once an entry has failed nothing after it is begun, and everything before it
    // still is: the failure told is the first in archive order.
    class Pipeline {
    public:
        explicit Pipeline(const StreamExtraction::Settings& settings)
            : m_settings(settings)
        {
        }
        ~Pipeline() { finish(); }
        Pipeline(const Pipeline&) = delete;
        Pipeline& operator=(const Pipeline&) = delete;

        void start(unsigned threads)
        {
            for (unsigned i = 0; i < threads; ++i)
                m_workers.emplace_back([this] { work(); });
        }

        // The batch the reading thread fills; handed over once it holds enough.
        Batch& batch() { return m_filling; }
        void handWhenFull()
        {
            constexpr size_t mostFiles = 32;
            constexpr size_t mostBytes = 1 << 20;
            if (m_filling.jobs.size() >= mostFiles || m_filling.bytes.size() >= mostBytes)
                hand();
        }

        // Until every file handed over has been written (or given up).
        void drain()
        {
            hand();
            std::unique_lock lock(m_lock);
            m_done.wait(lock, [&] { return !m_unwritten; });
        }

        void finish()
        {
            hand();
            {
                std::lock_guard lock(m_lock);
                m_isClosed = true;
            }
            m_ready.notify_all();
            for (auto& worker : m_workers)
                worker.join();
            m_workers.clear();
            m_written.clear();
        }

        bool shouldEnd(size_t index)
        {
            if (isStopRequested(m_settings.stopRequested))
                m_isStopped = true;
            return m_isStopped || m_firstFailure.isAfter(index);
        }
        void stop() { m_isStopped = true; }
        bool isStopped() const { return m_isStopped; }

        void failAt(size_t index, std::string text, bool isHeaderFailure)
        {
            m_firstFailure.failAt(index, std::move(text), isHeaderFailure);
        }
        bool hasFailed() const { return m_firstFailure.hasFailed(); }
        size_t failedEntry() const { return m_firstFailure.entry(); }
        const std::string& failure() const { return m_firstFailure.text(); }
        bool isHeaderFailure() const { return m_firstFailure.isHeaderFailure(); }

    private:
        // Waits while the writing threads are far behind.
        void hand()
        {
            if (m_filling.jobs.empty())
                return;
            std::vector<std::unique_ptr<Batch>> written;
            {
                std::unique_lock lock(m_lock);
                m_done.wait(lock, [&] { return m_bytesInFlight < mostBytesInFlight || m_workers.empty(); });
                m_bytesInFlight += m_filling.bytes.size();
                ++m_unwritten;
                m_queue.push_back(std::make_unique<Batch>(std::move(m_filling)));
                written.swap(m_written);
            }
            m_ready.notify_one();
            m_filling = {};
        }

        std::unique_ptr<Batch> take()
        {
            std::unique_lock lock(m_lock);
            m_ready.wait(lock, [&] { return !m_queue.empty() || m_isClosed; });
            if (m_queue.empty())
                return nullptr;
            auto batch = std::move(m_queue.front());
            m_queue.pop_front();
            return batch;
        }

        void written(std::unique_ptr<Batch> batch)
        {
            {
                std::lock_guard lock(m_lock);
                m_bytesInFlight -= batch->bytes.size();
                --m_unwritten;
                m_written.push_back(std::move(batch));
            }
            m_done.notify_all();
        }

        void work()
        {
            UTF8LocaleScope locale;
            DiskWriter writer;
            OpenDirectories directories;
            while (auto batch = take()) {
                for (auto& job : batch->jobs) {
                    if (!shouldEnd(job.index))
                        write(job, batch->bytes, writer.get(), directories);
                }
                written(std::move(batch));
            }
            if (writer.get())
                writer.finish();
        }

        void write(Job& job, const std::vector<char>& bytes, struct archive* writer, OpenDirectories& directories)
        {
            CopiedBlocks blocks(job, bytes);
            auto shouldEndHere = [this, index = job.index] { return shouldEnd(index); };
            auto outcome = writeFileDirectly({ job.entry.get(), job.normalName, job.size }, blocks, directories,
                m_settings.umask, shouldEndHere, m_settings.progress);
            if (outcome.kind == FileOutcome::Kind::LeftToTheLibrary) {
                if (!writer) {
                    failAt(job.index, entryLabel(job.entry.get()) + " refused", true);
                    return;
                }
                job.made->isCreated = !exists(job.normalName);
                outcome = writeThroughLibrary(writer, job.entry.get(), blocks, shouldEndHere, m_settings.progress);
            } else if (outcome.kind == FileOutcome::Kind::Written)
                job.made->isCreated = outcome.isCreated;
            if (outcome.failure)
                failAt(job.index, std::move(outcome.failure->text), outcome.failure->isHeaderFailure);
        }

        const StreamExtraction::Settings& m_settings;
        std::vector<std::thread> m_workers;
        std::mutex m_lock;
        std::condition_variable m_ready;
        std::condition_variable m_done;
        Batch m_filling;
        std::deque<std::unique_ptr<Batch>> m_queue;
        // Back from the writing threads, for the reading one to free.
        std::vector<std::unique_ptr<Batch>> m_written;
        uint64_t m_bytesInFlight { 0 };
        size_t m_unwritten { 0 };
        bool m_isClosed { false };
        std::atomic<bool> m_isStopped { false };
        FirstFailure m_firstFailure;
    };

    la_ssize_t readDecoded(struct archive* archive, void* decoder, const void** bytes)
    {
        // The number the library's own readers give a failure that is no system error.
        constexpr int miscellaneousError = -1;
        auto* decoded = static_cast<DecodedStream*>(decoder);
        auto count = decoded->read(bytes);
        if (count < 0)
            p_archive_set_error(archive, miscellaneousError, "%s", decoded->failure().c_str());
        return count;
    }

    // The reading thread's side: sorts each entry as the pipeline's, its own, or one that waits for
    // all before it.
    class StreamReader {
    public:
        StreamReader(struct archive* reader, struct archive* writer, Pipeline& pipeline,
            const StreamExtraction::Settings& settings)
            : m_reader(reader)
            , m_writer(writer)
            , m_pipeline(pipeline)
            , m_settings(settings)
        {
        }

        // Every entry from the one already read; ends at the end, a stop or the first failure.
        void readFrom(struct archive_entry* entry)
        {
            for (size_t index = 0;; ++index) {
                if (m_settings.isCounting) {
                    add(&ExtractionProgress::entriesTotal, m_settings.progress, 1);
                    add(&ExtractionProgress::bytesTotal, m_settings.progress, declaredSize(entry));
                }
                if (!take(entry, index))
                    return;
                if (m_pipeline.hasFailed())
                    return;
                if (isStopRequested(m_settings.stopRequested)) {
                    m_pipeline.stop();
                    return;
                }
                int status = p_archive_read_next_header(m_reader, &entry);
                if (status == ARCHIVE_EOF)
                    return;
                // A damaged header would otherwise report a half-unpacked archive as a success.
                if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
                    m_pipeline.failAt(index + 1, failureText(m_reader, {}), false);
                    return;
                }
            }
        }

        // What this run made for entries after the failed one, which one thread would never have
        // reached, goes again; a directory only when it is empty.
        void removeEntriesAfter(size_t failed)
        {
            for (size_t index = m_made.size(); index-- > failed + 1;) {
                auto& made = m_made[index];
                if (!made.isCreated)
                    continue;
                if (made.isDirectory)
                    ::rmdir(made.name.c_str());
                else
                    ::unlink(made.name.c_str());
            }
            // The directories made on the way to such entries, deepest first.
            std::vector<std::pair<std::string, Enclosing>> enclosing(m_enclosing.begin(), m_enclosing.end());
            std::sort(
                enclosing.begin(), enclosing.end(), [](auto& a, auto& b) { return a.first.size() > b.first.size(); });
            for (auto& [directory, found] : enclosing) {
                if (found.firstInside > failed && !found.existed)
                    ::rmdir(directory.c_str());
            }
        }

    private:
        static uint64_t declaredSize(struct archive_entry* entry)
        {
            return p_archive_entry_size_is_set(entry) && p_archive_entry_size(entry) > 0
                ? static_cast<uint64_t>(p_archive_entry_size(entry))
                : 0;
        }

        enum class Way { Pipeline, Here, InOrder };

        Way wayOf(struct archive_entry* entry, const std::optional<std::string>& normal)
        {
            auto type = p_archive_entry_filetype(entry);
            if (!normal || (type != AE_IFREG && type != AE_IFDIR) || p_archive_entry_hardlink(entry)
                || p_archive_entry_is_encrypted(entry) || m_seen.count(*normal) || m_enclosing.count(*normal))
                return Way::InOrder;
            for (auto slash = normal->find('/'); slash != std::string::npos; slash = normal->find('/', slash + 1)) {
                if (m_nonDirectories.count(normal->substr(0, slash)))
                    return Way::InOrder;
            }
            return type == AE_IFREG && declaredSize(entry) <= largestCopied ? Way::Pipeline : Way::Here;
        }

        void note(size_t index, const std::string& normal, bool isDirectory)
        {
            m_seen.insert(normal);
            if (!isDirectory)
                m_nonDirectories.insert(normal);
            for (auto slash = normal.find('/'); slash != std::string::npos; slash = normal.find('/', slash + 1)) {
                auto directory = normal.substr(0, slash);
                if (!m_enclosing.count(directory))
                    m_enclosing.emplace(directory, Enclosing { index, exists(directory) });
            }
        }

        bool take(struct archive_entry* entry, size_t index)
        {
            const char* name = p_archive_entry_pathname(entry);
            auto normal = name ? normalizedName(name) : std::nullopt;
            auto way = wayOf(entry, normal);
            auto& made = m_made.emplace_back();
            if (normal) {
                made.name = *normal;
                made.isDirectory = p_archive_entry_filetype(entry) == AE_IFDIR;
                note(index, *normal, made.isDirectory);
            }
            auto shouldEndHere = [&] { return m_pipeline.shouldEnd(index); };
            ReaderBlocks blocks(m_reader);
            FileOutcome outcome { FileOutcome::Kind::Written };
            switch (way) {
            case Way::Pipeline:
                return copy(entry, index, *normal, made);
            case Way::Here:
                if (!made.isDirectory)
                    outcome = writeFileDirectly({ entry, *normal, declaredSize(entry) }, blocks, m_directories,
                        m_settings.umask, shouldEndHere, m_settings.progress);
                if (made.isDirectory || outcome.kind == FileOutcome::Kind::LeftToTheLibrary) {
                    made.isCreated = !exists(made.name);
                    outcome = writeThroughLibrary(m_writer, entry, blocks, shouldEndHere, m_settings.progress);
                } else
                    made.isCreated = outcome.isCreated;
                break;
            case Way::InOrder:
                m_pipeline.drain();
                if (m_pipeline.hasFailed())
                    return false;
                if (isSpecialFile(entry)) {
                    m_pipeline.failAt(index, entryLabel(entry) + " refused: a device node, pipe or socket", true);
                    return false;
                }
                outcome = writeThroughLibrary(m_writer, entry, blocks, shouldEndHere, m_settings.progress);
                break;
            }
            if (outcome.failure)
                m_pipeline.failAt(index, std::move(outcome.failure->text), outcome.failure->isHeaderFailure);
            return outcome.kind == FileOutcome::Kind::Written;
        }

        bool copy(struct archive_entry* entry, size_t index, const std::string& normal, Made& made)
        {
            auto& batch = m_pipeline.batch();
            EntryCopy copied(p_archive_entry_clone(entry));
            if (!copied) {
                m_pipeline.failAt(index, entryLabel(entry) + " not written: Cannot allocate memory", false);
                return false;
            }
            Job job { index, std::move(copied), normal, declaredSize(entry), batch.bytes.size(), {}, &made };
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while (true) {
                if (m_pipeline.shouldEnd(index)) {
                    batch.bytes.resize(job.start);
                    return false;
                }
                int status = p_archive_read_data_block(m_reader, &block, &size, &offset);
                if (status == ARCHIVE_EOF)
                    break;
                if (status != ARCHIVE_OK) {
                    batch.bytes.resize(job.start);
                    m_pipeline.failAt(index, failureText(m_reader, {}), false);
                    return false;
                }
                batch.bytes.insert(
                    batch.bytes.end(), static_cast<const char*>(block), static_cast<const char*>(block) + size);
                job.blocks.emplace_back(offset, size);
            }
            batch.jobs.push_back(std::move(job));
            m_pipeline.handWhenFull();
            return true;
        }

        struct Enclosing {
            size_t firstInside;
            bool existed;
        };

        struct archive* m_reader;
        struct archive* m_writer;
        Pipeline& m_pipeline;
        const StreamExtraction::Settings& m_settings;
        // Never moved, as the pipeline's files note what they made in place.
        std::deque<Made> m_made;
        std::unordered_set<std::string> m_seen;
        std::unordered_set<std::string> m_nonDirectories;
        std::unordered_map<std::string, Enclosing> m_enclosing;
        OpenDirectories m_directories;
    };

    bool isRegularFile(const std::string& path)
    {
        struct stat status;
        return !::stat(path.c_str(), &status) && S_ISREG(status.st_mode);
    }

}

StreamExtraction::Outcome StreamExtraction::extract(const std::string& path, const std::string& destination)
{
    // A umask that takes the owner's own rights makes the writer set every directory's mode last.
    if (m_settings.threads < 2 || (m_settings.umask & 0700) || !p_archive_format || !canExtractInParallel()
        || !p_archive_entry_set_pathname)
        return Outcome::NotTaken;
    // A pipe or a device gives its bytes once: to the reading that writes them.
    if (!isRegularFile(path))
        return Outcome::NotTaken;
    // Decoded in threads of their own while this one takes the entries apart: an xz file by
    // liblzma's decoder, which decodes its blocks side by side, any other by the library's filters.
    std::unique_ptr<DecodedStream> decoder;
    if (decompressesArchives.load(std::memory_order_relaxed) && p_archive_read_open && p_archive_set_error
        && p_archive_read_support_filter_all) {
        FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.isValid() && XzDecoder::isXz(file.get())) {
            auto xz = std::make_unique<XzDecoder>(std::move(file), ArchiveManager::processors());
            if (xz->isReady())
                decoder = std::move(xz);
        } else
            decoder = DecodingThread::start(path);
    }
    ArchiveReader reader;
    // Stopped before it began: nothing is read, as entry after entry.
    if (!reader.get() || isStopRequested(m_settings.stopRequested))
        return Outcome::NotTaken;
    bool isOpen = decoder ? p_archive_read_support_format_all(reader.get()) == ARCHIVE_OK
            && p_archive_read_support_filter_all(reader.get()) != ARCHIVE_FATAL
            && p_archive_read_open(reader.get(), decoder.get(), nullptr, readDecoded, nullptr) == ARCHIVE_OK
                          : reader.open(path);
    struct archive_entry* entry = nullptr;
    if (!isOpen || p_archive_read_next_header(reader.get(), &entry) != ARCHIVE_OK
        || (p_archive_format(reader.get()) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR)
        return Outcome::NotTaken;
    // The one writer of directories and of the entries that wait their turn; finished last, so that
    // a directory whose mode forbids writing took its files first.
    DiskWriter writer;
    if (!writer.get() || chdir(destination.c_str()))
        return Outcome::NotTaken;

    s_extractions.fetch_add(1, std::memory_order_relaxed);
    Pipeline pipeline(m_settings);
    StreamReader streamReader(reader.get(), writer.get(), pipeline, m_settings);
    pipeline.start(m_settings.threads);
    streamReader.readFrom(entry);
    pipeline.finish();
    if (pipeline.hasFailed()) {
        streamReader.removeEntriesAfter(pipeline.failedEntry());
        if (pipeline.isHeaderFailure())
            systemLog("Failed to write archive header to disk");
        m_failure = pipeline.failure();
        return Outcome::Failed;
    }
    if (pipeline.isStopped()) {
        m_failure = "stopped";
        return Outcome::Failed;
    }
    reader.close();
    writer.finish();
    return Outcome::Succeeded;
}

}
