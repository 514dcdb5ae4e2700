#include "platform/foundation/MessageCatalogue.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace Foyer {

namespace {

    constexpr uint32_t magic = 0x950412de;
    constexpr uint32_t swappedMagic = 0xde120495;
    // Catalogues bigger than any translation of a toolkit are not catalogues.
    constexpr std::streamoff largestCatalogue = 64 * 1024 * 1024;

    uint32_t swapped(uint32_t value)
    {
        return (value >> 24) | ((value >> 8) & 0xff00) | ((value << 8) & 0xff0000) | (value << 24);
    }

}

MessageCatalogue::MessageCatalogue(Made, std::string bytes)
    : m_bytes(std::move(bytes))
{
}

std::shared_ptr<const MessageCatalogue> MessageCatalogue::read(const std::string& path)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        return nullptr;
    std::streamoff size = file.tellg();
    if (size < 0 || size > largestCatalogue)
        return nullptr;
    std::string bytes(static_cast<size_t>(size), '\0');
    file.seekg(0);
    if (!file.read(bytes.data(), size))
        return nullptr;
    return fromBytes(std::move(bytes));
}

std::shared_ptr<const MessageCatalogue> MessageCatalogue::fromBytes(std::string bytes)
{
    auto catalogue = std::make_shared<MessageCatalogue>(Made {}, std::move(bytes));
    if (!catalogue->index())
        return nullptr;
    return catalogue;
}

bool MessageCatalogue::index()
{
    const std::string& bytes = m_bytes;
    auto word = [&](size_t offset, bool isSwapped) -> std::optional<uint32_t> {
        if (offset > bytes.size() || bytes.size() - offset < 4)
            return std::nullopt;
        uint32_t value;
        std::memcpy(&value, bytes.data() + offset, 4);
        return isSwapped ? swapped(value) : value;
    };
    auto first = word(0, false);
    if (!first || (*first != magic && *first != swappedMagic))
        return false;
    bool isSwapped = *first == swappedMagic;
    auto revision = word(4, isSwapped);
    auto count = word(8, isSwapped);
    auto originals = word(12, isSwapped);
    auto translations = word(16, isSwapped);
    // Major revisions 0 and 1 share the tables read here.
    if (!revision || (*revision >> 16) > 1 || !count || !originals || !translations)
        return false;
    // A string is a length and an offset; it ends with a NUL the length does not count.
    auto text = [&](size_t table, uint32_t number) -> std::optional<std::string_view> {
        auto length = word(table + size_t(number) * 8, isSwapped);
        auto offset = word(table + size_t(number) * 8 + 4, isSwapped);
        if (!length || !offset || *offset >= bytes.size() || bytes.size() - *offset <= *length
            || bytes[*offset + *length] != '\0')
            return std::nullopt;
        return std::string_view(bytes.data() + *offset, *length);
    };
    if (*count > bytes.size() / 16)
        return false;
    m_entries.reserve(*count);
    for (uint32_t number = 0; number < *count; ++number) {
        auto original = text(*originals, number);
        auto translation = text(*translations, number);
        if (!original || !translation)
            return false;
        // Plural forms follow the first after a NUL: the first is the one a plain lookup gives.
        m_entries.push_back({ *original, translation->substr(0, translation->find('\0')) });
    }
    std::sort(
        m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) { return a.original < b.original; });
    return true;
}

std::optional<std::string_view> MessageCatalogue::find(std::string_view original) const
{
    auto found = std::lower_bound(m_entries.begin(), m_entries.end(), original,
        [](const Entry& entry, std::string_view key) { return entry.original < key; });
    if (found == m_entries.end() || found->original != original || found->translation.empty())
        return std::nullopt;
    return found->translation;
}

}
