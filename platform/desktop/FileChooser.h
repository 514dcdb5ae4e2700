#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Foyer {

// The desktop's own chooser of a folder or a file, modal to the main window: the file chooser
// portal where one runs, GTK's dialog elsewhere. The main loop keeps running while it is open.
class FileChooser {
public:
    enum class Kind { Folder, File };

    FileChooser(Kind, std::string title);

    // Where it opens: a folder shows its contents, a file is selected in its folder. An empty or
    // relative path leaves it to the desktop.
    void setStartPath(std::string path) { m_startPath = std::move(path); }
    // Glob patterns ("*.txt") for the files shown; none shows every file.
    void setPatterns(std::vector<std::string> patterns) { m_patterns = std::move(patterns); }

    // The chosen item's absolute path, or none when the user cancelled or chose an item that is
    // not on a local file system.
    std::optional<std::string> runModal();

private:
    Kind m_kind;
    std::string m_title;
    std::string m_startPath;
    std::vector<std::string> m_patterns;
};

}
