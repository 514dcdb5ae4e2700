#pragma once

#include "platform/foundation/PropertyList.h"
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Foyer::FileManager {

// The file manager behind the pages' file system calls. Paths are used as given. Each operation
// that can fail gives false or no value and, when asked, the platform's error text (g_strerror).

// Creates the directory and every missing parent; an existing directory (or a link to one) is success.
bool createDirectory(const std::string& path, std::string* errorDescription = nullptr);

// Existence tests follow symbolic links: a link whose target is missing is absent.
bool itemExists(const std::string& path);
bool itemIsDirectory(const std::string& path);
// Whether the entry itself is there: a link counts, wherever it points. Else the reason.
bool entryExists(const std::string& path, std::string* errorDescription = nullptr);

// Copies a file, link or whole directory tree to a destination that must not exist yet. Links
// are copied as links, never followed; modes and modification times are kept. A copy that fails
// part way leaves nothing at the destination.
bool copyItem(const std::string& source, const std::string& destination, std::string* errorDescription = nullptr);

// Renames; never replaces an existing destination. Across file systems the item is copied, then
// the source removed.
bool moveItem(const std::string& source, const std::string& destination, std::string* errorDescription = nullptr);

// Removes a file, link or whole tree; a link is removed itself, never followed, inside a tree too.
bool removeItem(const std::string& path, std::string* errorDescription = nullptr);

// Makes a link at `path` that points to `destination`, which need not exist.
bool createSymbolicLink(
    const std::string& path, const std::string& destination, std::string* errorDescription = nullptr);

// True when removing `container` would remove `path`: the same entry, or an entry inside that
// directory (links on the way to `path` resolved).
bool itemContains(const std::string& container, const std::string& path);

// The whole file as text, its encoding found from its bytes (see decodeText).
std::optional<std::string> contentsOfFile(const std::string& path, std::string* errorDescription = nullptr);

// Text from bytes of an unknown encoding, always valid UTF-8: UTF-32 and UTF-16 by their byte
// order mark, UTF-8 (a byte order mark dropped), and anything else as Windows-1252 the way web
// browsers read it, which gives every byte a character.
std::string decodeText(std::span<const uint8_t> bytes);

// Writes UTF-8 text atomically: the file holds its old content or the whole new one.
bool writeString(const std::string& text, const std::string& path, std::string* errorDescription = nullptr);

// The file system that holds the path, under the key names installer pages read:
// "NSFileSystemSize", "NSFileSystemFreeSize", "NSFileSystemNodes",
// "NSFileSystemFreeNodes", "NSFileSystemNumber".
std::optional<PropertyDictionary> attributesOfFileSystem(
    const std::string& path, std::string* errorDescription = nullptr);

enum class RevealResult {
    Shown, // the file manager took the request
    Pending, // the file manager did not answer in time; it may still show the item
    Unavailable, // no session bus, or no file manager on it
};

// Asks the desktop's file manager (org.freedesktop.FileManager1 on the session bus) to show the
// item selected in its folder. Never starts a bus of its own.
RevealResult showItemInFileManager(const std::string& path);

// Shows the item: through the file manager, else by opening the folder that contains it.
void revealItem(const std::string& path);

}
