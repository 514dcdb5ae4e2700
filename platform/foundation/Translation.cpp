/*
 * Turns a language code into catalogue names and answers texts from the first catalogue that holds
 * the key. The names parsed from a code, such as de_AT and de, are tested for files on disk when a
 * language is chosen or detected; a choice keeps them, and they are walked again for each text.
 * The chosen code, its names and the catalogues read so far are shared between threads behind one
 * mutex. Until a choice is made, chosenText() gives nothing and domainText() goes on to gettext.
 */
#include "platform/foundation/Translation.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <glib.h>
#include <libintl.h>

namespace Foyer {

namespace {

    bool isLetters(std::string_view text)
    {
        // The character functions are undefined for negative values, hence unsigned char; the
        // bound of 0x80 keeps out what a single-byte locale counts as letters. An empty text
        // passes, so callers test the size themselves.
        return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalpha(c) && c < 0x80; });
    }

    bool isAlphanumeric(std::string_view text)
    {
        return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) && c < 0x80; });
    }

    bool isDigits(std::string_view text)
    {
        return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
    }

    std::string changedCase(std::string_view text, int (*change)(int))
    {
        // Working byte by byte is enough because catalogueNames() passes only subtags already
        // checked to be ASCII.
        std::string result(text);
        for (char& c : result)
            c = static_cast<char>(change(static_cast<unsigned char>(c)));
        return result;
    }

    std::string cataloguePath(const std::string& directory, const std::string& name, std::string_view domain)
    {
        return directory + "/" + name + "/LC_MESSAGES/" + std::string(domain) + ".mo";
    }

    bool exists(const std::string& path)
    {
        // With an error_code nothing is thrown: a folder that cannot be read counts as one without
        // the catalogue.
        std::error_code error;
        return std::filesystem::is_regular_file(path, error);
    }

    // The first name that has a catalogue in one of the folders.
    std::optional<std::string> nameHad(
        std::span<const std::string> names, std::span<const std::string> directories, std::string_view domain)
    {
        // Names go in the outer loop so that a specific name in the last folder beats a general
        // one in the first: A/de_AT, B/de_AT, A/de, B/de.
        for (const auto& name : names) {
            for (const auto& directory : directories) {
                if (exists(cataloguePath(directory, name, domain)))
                    return name;
            }
        }
        return std::nullopt;
    }

}

std::optional<std::vector<std::string>> catalogueNames(std::string_view code)
{
    constexpr size_t longestCode = 64;
    if (code.empty() || code.size() > longestCode)
        return std::nullopt;
    std::string_view modifier;
    // The modifier comes last in a locale name, so it is cut first: "sr_RS.UTF-8@latin" gives
    // "latin", then "UTF-8", and leaves "sr_RS".
    if (auto at = code.find('@'); at != std::string_view::npos) {
        modifier = code.substr(at + 1);
        code = code.substr(0, at);
        if (modifier.empty() || !isAlphanumeric(modifier))
            return std::nullopt;
    }
    // A locale's codeset says how its texts are encoded; catalogues are read as UTF-8 whatever it is.
    if (auto dot = code.find('.'); dot != std::string_view::npos) {
        std::string_view codeset = code.substr(dot + 1);
        code = code.substr(0, dot);
        if (codeset.empty() || !std::all_of(codeset.begin(), codeset.end(), [](unsigned char c) {
                return std::isalnum(c) || c == '-';
            }))
            return std::nullopt;
    }
    std::vector<std::string_view> subtags;
    size_t start = 0;
    // A doubled or trailing separator yields an empty subtag, "de-" giving "de" and "", which the
    // checks below refuse.
    while (true) {
        size_t end = code.find_first_of("-_", start);
        subtags.push_back(code.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    std::string_view primary = subtags.front();
    // This is where "C" (one letter) and "POSIX" (five) drop out.
    if (primary.size() < 2 || primary.size() > 3 || !isLetters(primary))
        return std::nullopt;
    std::string language = changedCase(primary, std::tolower);
    std::string region;
    // In "zh-Hant-TW" the script passes without effect and TW becomes the region. Later subtags
    // are still checked after a region is found, but only the first region counts.
    for (size_t index = 1; index < subtags.size(); ++index) {
        std::string_view subtag = subtags[index];
        if (subtag.empty() || subtag.size() > 8 || !isAlphanumeric(subtag))
            return std::nullopt;
        // A script ("Hant") or a variant says nothing a catalogue's name does; the region does.
        bool isRegion = (subtag.size() == 2 && isLetters(subtag)) || (subtag.size() == 3 && isDigits(subtag));
        if (isRegion && region.empty())
            region = changedCase(subtag, std::toupper);
    }
    std::vector<std::string> names;
    // With region RS and modifier latin the two calls give sr_RS@latin, sr@latin, sr_RS, sr. The
    // bare language is therefore last, which choose() relies on.
    auto add = [&](const std::string& ending) {
        if (!region.empty())
            names.push_back(language + "_" + region + ending);
        names.push_back(language + ending);
    };
    if (!modifier.empty())
        add("@" + std::string(modifier));
    add("");
    return names;
}

std::vector<std::string> messageLanguages(const char* languageVariable, const char* messagesLocale)
{
    std::string_view locale = messagesLocale ? messagesLocale : "C";
    if (locale == "C" || locale == "POSIX")
        return {};
    if (!languageVariable || !*languageVariable)
        return { std::string(locale) };
    std::vector<std::string> languages;
    std::string_view list(languageVariable);
    size_t start = 0;
    // Empty entries are skipped, so "de::en" gives de and en. At the last entry `end` is the
    // list's size, and the step past it ends the loop.
    while (start <= list.size()) {
        size_t end = std::min(list.find(':', start), list.size());
        if (end > start)
            languages.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return languages;
}

Translation& Translation::shared()
{
    static Translation translation;
    return translation;
}

bool Translation::choose(std::string_view code, std::span<const std::string> localeDirectories, std::string_view domain)
{
    auto names = catalogueNames(code);
    if (!names)
        return false;
    // The last name is the bare language, so "en-GB" is accepted without a file. The disk is
    // searched before the lock is taken, so lookups do not wait for it.
    if (names->back() != "en" && !nameHad(*names, localeDirectories, domain))
        return false;
    // Code and names change under one lock, so a lookup never pairs one language's code with
    // another's names.
    std::lock_guard guard(m_lock);
    m_code = std::string(code);
    m_names = std::move(*names);
    return true;
}

std::optional<std::string> Translation::chosenLanguage() const
{
    std::lock_guard guard(m_lock);
    return m_code;
}

std::string Translation::languageHad(
    std::span<const std::string> languages, std::span<const std::string> localeDirectories, std::string_view domain)
{
    for (const auto& language : languages) {
        // The C library stops at "C": the texts as written.
        if (language == "C" || language == "POSIX")
            return "en";
        auto names = catalogueNames(language);
        if (!names)
            continue;
        // The tag comes from the catalogue found, not from what was asked: "pt_BR.UTF-8" with only
        // a pt catalogue gives "pt".
        if (auto had = nameHad(*names, localeDirectories, domain)) {
            std::replace(had->begin(), had->end(), '_', '-');
            return *had;
        }
    }
    return "en";
}

std::string Translation::systemLanguage(std::span<const std::string> localeDirectories, std::string_view domain)
{
    auto languages = messageLanguages(std::getenv("LANGUAGE"), std::setlocale(LC_MESSAGES, nullptr));
    return languageHad(languages, localeDirectories, domain);
}

std::shared_ptr<const MessageCatalogue> Translation::catalogue(const std::string& path)
{
    // Runs with m_lock held by chosenText(), since it reads and fills the shared map.
    auto found = m_catalogues.find(path);
    if (found != m_catalogues.end())
        return found->second;
    auto read = MessageCatalogue::read(path);
    m_catalogues.emplace(path, read);
    return read;
}

std::optional<std::string> Translation::chosenText(
    const std::string& localeDirectory, std::string_view domain, const std::string& key)
{
    std::lock_guard guard(m_lock);
    if (!m_code)
        return std::nullopt;
    // A key missing from de_AT is still looked for in de. The text is copied out before the lock
    // is released.
    for (const auto& name : m_names) {
        if (auto found = catalogue(cataloguePath(localeDirectory, name, domain))) {
            if (auto text = found->find(key))
                return std::string(*text);
        }
    }
    // The key itself, not nullopt, keeps the caller from mixing in the system's language.
    return key;
}

std::string Translation::domainText(const char* domain, const char* key)
{
    // A null directory only asks for the present binding and changes nothing.
    if (const char* directory = bindtextdomain(domain, nullptr)) {
        if (auto text = chosenText(directory, domain, key))
            return *text;
    }
    return g_dgettext(domain, key);
}

}
