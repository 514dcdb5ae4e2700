#pragma once

#include "Installer/ArchiveLibrary.h"
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace Foyer {

struct EntryDeleter {
    void operator()(struct archive_entry* entry) const { ArchiveLibrary::p_archive_entry_free(entry); }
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

// Reads every header of a zip through its central directory. The entries may be written in any
// order when each one is a plain file or directory that stays beneath the destination, no two
// name the same path, no file stands where another entry needs a directory, and no directory
// comes after an entry inside it (the writer would have made it, without its mode, before).
ExtractionPlan planExtraction(const std::string& path);

// Writes a parallel plan's entries beneath the working directory with `threads` threads, the
// directories first through `directoryWriter`, which the caller finishes after the files. The
// failure's text when an entry failed (what came after it removed again) or the extraction was
// stopped; none when every entry was written.
std::optional<std::string> extractInParallel(const ExtractionPlan&, unsigned threads, struct archive* directoryWriter,
    const std::atomic<bool>* stopRequested, ExtractionProgress*, mode_t umask);

}
