#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Foyer {

// One compiled gettext catalogue (a .mo file), read by the shell itself rather than through the C
// library, whose choice of language is the process's locale and environment: a language chosen
// while the installer runs cannot be put there safely with other threads reading both.
class MessageCatalogue {
public:
    // None when the file cannot be read or is not a catalogue whose tables lie inside it.
    static std::shared_ptr<const MessageCatalogue> read(const std::string& path);
    static std::shared_ptr<const MessageCatalogue> fromBytes(std::string bytes);

    // The translation of `original`; none where the catalogue has none (or an empty one).
    std::optional<std::string_view> find(std::string_view original) const;

    // Through read() and fromBytes() only: the index points into the bytes, which never move.
    struct Made {
        explicit Made() = default;
    };
    MessageCatalogue(Made, std::string bytes);
    MessageCatalogue(const MessageCatalogue&) = delete;
    MessageCatalogue& operator=(const MessageCatalogue&) = delete;

private:
    struct Entry {
        std::string_view original;
        std::string_view translation;
    };
    bool index();

    std::string m_bytes;
    // By original, for a binary search whatever order the file keeps.
    std::vector<Entry> m_entries;
};

}
