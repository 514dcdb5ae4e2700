#pragma once

// How one file of an archive is written beneath the working directory, by whichever thread of an
// extraction writes it: straight onto the disk where nothing is in its way, else through the
// library's disk writer, with the same result and the same texts either way.

#include "Installer/ArchiveLibrary.h"
#include "platform/foundation/FileDescriptor.h"
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Foyer {

// Where an entry's bytes come from: the archive's reader, or a copy the reading thread made.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    // ARCHIVE_OK with the next block, ARCHIVE_EOF after the last, else the reader's failure.
    virtual int next(const void** block, size_t* size, la_int64_t* offset) = 0;
    // What the reader says about its failure.
    virtual std::string failureText() = 0;
};

class ReaderBlocks final : public BlockSource {
public:
    explicit ReaderBlocks(struct archive* reader)
        : m_reader(reader)
    {
    }
    int next(const void** block, size_t* size, la_int64_t* offset) override
    {
        return ArchiveLibrary::p_archive_read_data_block(m_reader, block, size, offset);
    }
    std::string failureText() override { return ArchiveLibrary::failureText(m_reader, {}); }

private:
    struct archive* m_reader;
};

// The first failure in archive order among entries written in any order: once an entry has failed,
// nothing after it is begun, and everything before it still is, as one thread going entry after
// entry would have met it.
class FirstFailure {
public:
    void failAt(size_t index, std::string text, bool isHeaderFailure)
    {
        std::lock_guard lock(m_lock);
        if (index >= m_entry)
            return;
        m_entry = index;
        m_text = std::move(text);
        m_isHeaderFailure = isHeaderFailure;
    }
    void failAt(size_t index, ArchiveLibrary::EntryFailure failure)
    {
        failAt(index, std::move(failure.text), failure.isHeaderFailure);
    }
    // Whether an entry comes after the one that failed.
    bool isAfter(size_t index) const { return index > m_entry.load(std::memory_order_relaxed); }
    bool hasFailed() const { return m_entry != SIZE_MAX; }
    // Read once every thread has ended.
    size_t entry() const { return m_entry; }
    const std::string& text() const { return m_text; }
    bool isHeaderFailure() const { return m_isHeaderFailure; }

private:
    std::mutex m_lock;
    std::atomic<size_t> m_entry { SIZE_MAX };
    std::string m_text;
    bool m_isHeaderFailure { false };
};

// A thread's directories, open, by their names: the next file in one needs no walk to it.
using OpenDirectories = std::map<std::string, FileDescriptor, std::less<>>;

struct FileOutcome {
    enum class Kind {
        Written,
        // The extraction was stopped, or an earlier entry failed, while the file was written.
        Ended,
        Failed,
        // Something stands in the way that only the disk writer knows how to treat; nothing read.
        LeftToTheLibrary,
    };
    Kind kind;
    std::optional<ArchiveLibrary::EntryFailure> failure {};
    // Whether nothing had the file's name before (a file the extraction must take away again when
    // an entry before it fails).
    bool isCreated { false };
};

struct FileToWrite {
    struct archive_entry* entry; // its mode, and its name for the texts
    std::string_view normalName;
    uint64_t size;
};

// The disk writer reads and sets the umask for every header, so its headers are written one at a
// time; making a file there is most of a small file's cost. Here a plain file beneath plain
// directories is made as the writer would make it: directories it lacks with the writer's mode, the
// file with the entry's permission bits less the umask, under a temporary name until it is whole.
// What already has the file's name is then replaced or refuses the file as the writer would replace
// or refuse it; anything else in the way (a link or a file where a directory goes) is left to the
// writer.
FileOutcome writeFileDirectly(const FileToWrite&, BlockSource&, OpenDirectories&, mode_t umask,
    const std::function<bool()>& shouldEnd, ExtractionProgress*);

// Any entry through the disk writer, a regular file under a temporary name first.
FileOutcome writeThroughLibrary(struct archive* writer, struct archive_entry* entry, BlockSource&,
    const std::function<bool()>& shouldEnd, ExtractionProgress*);

}
