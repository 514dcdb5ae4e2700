#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Foyer {

// How far an extraction has come at one moment, as a page is told it.
struct ExtractionFigures {
    uint64_t entriesDone { 0 };
    uint64_t entriesTotal { 0 };
    uint64_t bytesDone { 0 };
    uint64_t bytesTotal { 0 };
    bool operator==(const ExtractionFigures&) const = default;
};

// How far an extraction has come, for whoever shows it: the engine only adds to the figures, from
// whichever of its threads wrote an entry, so each one only rises. The totals are known once the
// archive's directory has been read (a zip), else they grow with the entries read.
struct ExtractionProgress {
    std::atomic<uint64_t> entriesDone { 0 };
    std::atomic<uint64_t> entriesTotal { 0 };
    std::atomic<uint64_t> bytesDone { 0 };
    std::atomic<uint64_t> bytesTotal { 0 };

    ExtractionFigures figures() const
    {
        // What is done first: a total that grows as entries are read is never behind it.
        ExtractionFigures figures;
        figures.entriesDone = entriesDone.load(std::memory_order_relaxed);
        figures.bytesDone = bytesDone.load(std::memory_order_relaxed);
        figures.entriesTotal = entriesTotal.load(std::memory_order_relaxed);
        figures.bytesTotal = bytesTotal.load(std::memory_order_relaxed);
        return figures;
    }
};

// The only code that reads archives: lists entry names and writes entries beneath a directory,
// over a libarchive that is loaded at run time. The instance carries no state; the library
// handle and its entry points are process-wide.
class ArchiveManager {
    struct ConstructionKey {
        explicit ConstructionKey() = default;
    };

public:
    explicit ArchiveManager(ConstructionKey) { }

    // The shared engine, loading the library on first use. Null when loading failed; the next
    // call then tries the whole load again.
    static ArchiveManager* sharedInstance();

    // Every entry's path name in archive order, directories included; nullopt when the archive
    // cannot be read at all, with a line that names the key when decoding it was left off.
    std::optional<std::vector<std::string>> filesInArchive(const std::string& path);

    // Writes every entry beneath `destination`, which stays the process's working directory
    // afterwards. Extractions into the same destination may run together; others wait their turn.
    // A set `stopRequested` ends the work between two blocks with false. On false,
    // `failureDescription` (when given) says what stopped it: the entry refused and why, or the
    // library's error text, and the key that decodes an archive compressed as a whole.
    //
    // A zip is written by several threads at once, up to `threads` (0: as many as the processors
    // this process may run on, capped), with the same result as one thread gives: the same files
    // and modes, the same failure and log line. A tar is read by one thread while the others write
    // its files, with the same result too. Archives where that sameness would cost more than it
    // gains (a zip with an unsafe entry, links, a name given twice; any other format) are written
    // by one thread, entry after entry; in a tar such entries wait for the ones before them.
    bool extractArchive(const std::string& path, const std::string& destination,
        const std::atomic<bool>* stopRequested = nullptr, std::string* failureDescription = nullptr,
        ExtractionProgress* progress = nullptr, unsigned threads = 0);

    // Whether archives compressed as a whole are decoded, for every reading that follows; off
    // unless the bundle asks for it.
    static void setDecompressesArchives(bool);

    // Whether `fileName` is the hidden name an extraction writes the file of an entry named
    // `entryName` under until it is whole: what a run killed midway leaves beside the entry.
    static bool isTemporaryNameOf(std::string_view fileName, std::string_view entryName);

    // The threads a zip's extraction uses when told 0.
    static unsigned defaultExtractionThreads();
    // The processors this process may run on.
    static unsigned processors();

    struct LoaderConfiguration {
        std::string versionFilePath;
        std::string externalLibraryPath;
        // The library that ships in the application's own files; nullopt when there is none.
        std::function<std::optional<std::string>()> internalLibraryPath;
    };
    static LoaderConfiguration defaultLoaderConfiguration();
    // Both only while no other thread uses the engine.
    static void setLoaderConfigurationForTesting(LoaderConfiguration);
    // The next use loads again, with the default configuration; the library stays loaded.
    static void resetForTesting();

private:
    // Loads the library and resolves its entry points; this on success, null on any failure.
    ArchiveManager* init();
};

}
