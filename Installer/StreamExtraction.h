#pragma once

#include "Installer/ArchiveLibrary.h"
#include <string>
#include <sys/types.h>

namespace Foyer {

namespace ArchiveLibrary {

    // Optional, all of them: a tar stream told apart from other formats, and an xz file decoded by
    // several threads handed to the reader.
    inline decltype(&archive_format) p_archive_format = nullptr;
    inline decltype(&archive_read_open) p_archive_read_open = nullptr;
    inline decltype(&archive_set_error) p_archive_set_error = nullptr;

}

// A tar archive, plain or compressed as a whole, read by one thread while others make and write its
// files, with what one thread going entry after entry leaves: the same files and modes, the same
// failure and log line, progress that only rises to the same figures. Only plain files and
// directories with new, safe names go through the pipeline; any other entry (a link, a special
// file, a name given twice or that leaves the destination, a directory after its contents) waits
// until every entry before it is written, and is then written by the reading thread itself.
class StreamExtraction {
public:
    struct Settings {
        const std::atomic<bool>* stopRequested;
        ExtractionProgress* progress;
        // Whether the totals grow with the entries read (nothing counted them before).
        bool isCounting;
        unsigned threads;
        mode_t umask;
    };
    explicit StreamExtraction(Settings settings)
        : m_settings(settings)
    {
    }

    enum class Outcome {
        // Not a tar file this can take; nothing read that the caller's reading would miss, nothing
        // written, the working directory where it was.
        NotTaken,
        Succeeded,
        // `failure()` says why, as the extraction entry after entry would have said it.
        Failed,
    };
    // Writes the archive at `path` beneath `destination`, which becomes the working directory.
    Outcome extract(const std::string& path, const std::string& destination);
    const std::string& failure() const { return m_failure; }

    // How many extractions this process has written through the pipeline.
    static unsigned extractionsForTesting() { return s_extractions.load(); }

private:
    static inline std::atomic<unsigned> s_extractions { 0 };
    Settings m_settings;
    std::string m_failure;
};

}
