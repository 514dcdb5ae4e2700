#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Foyer {

// How far an extraction is: entries written and bytes of their contents, of those the archive
// holds (counted by reading its headers first).
struct ExtractionProgress {
    uint64_t entriesDone { 0 };
    uint64_t entriesTotal { 0 };
    uint64_t bytesDone { 0 };
    uint64_t bytesTotal { 0 };
};
using ExtractionProgressHandler = std::function<void(const ExtractionProgress&)>;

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
    // cannot be read at all.
    std::optional<std::vector<std::string>> filesInArchive(const std::string& path);

    // Writes every entry beneath `destination`, which stays the process's working directory
    // afterwards. Extractions run one at a time. A set `stopRequested` ends the work between two
    // blocks with false. On false, `failureDescription` (when given) says what stopped it: the
    // entry refused and why, or the library's error text.
    // `progress`, when given, is called on the extracting thread as entries and blocks are
    // written, as often as they are: the caller decides how often to pass it on.
    bool extractArchive(const std::string& path, const std::string& destination,
        const std::atomic<bool>* stopRequested = nullptr, std::string* failureDescription = nullptr,
        const ExtractionProgressHandler& progress = {});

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
