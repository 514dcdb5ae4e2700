#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Foyer {

// Writes beside the target and renames into place: the old content or the whole new one.
bool writeFileAtomically(
    const std::string& path, std::span<const uint8_t> data, std::string* errorDescription = nullptr);
// The same for a file only its owner may read (what a person typed): mode 0600 from the moment it
// is made, whatever mode the file it replaces had.
bool writePrivateFileAtomically(
    const std::string& path, std::span<const uint8_t> data, std::string* errorDescription = nullptr);

// A new directory `prefix` + `randomCharacters` letters and digits, mode 0700; never an existing one.
std::optional<std::string> makeTemporaryDirectory(const std::string& prefix, int randomCharacters);

// Removes a tree without following symbolic links out of it.
bool removeTree(const std::string& path, std::string* errorDescription = nullptr);

// Replaces `destination` (removed as removeTree does) with a copy of the folder `source`. Links
// inside are followed: a folder of links to an author's files is copied as those files.
bool replaceWithCopyOfFolder(
    const std::string& source, const std::string& destination, std::string* errorDescription = nullptr);

// Where what an install leaves behind goes for the user the shell runs as: $XDG_DATA_HOME when it
// is absolute (freedesktop.org's base directory rules ignore a relative one), else ~/.local/share;
// for root without it, `forRoot`, the machine's own place.
std::string installationDataDirectory(const std::string& forRoot);

}
