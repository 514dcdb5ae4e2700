#pragma once

#include "platform/foundation/MessageCatalogue.h"
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Foyer {

// The catalogue names to try for a language code, most specific first: "de-AT" and "de_AT.UTF-8"
// give de_AT then de, "sr@latin" gives sr@latin then sr. None for a code that names no language
// ("C", "POSIX") or is malformed, so that what a page passes never becomes more than one folder
// name of a catalogue's path.
std::optional<std::vector<std::string>> catalogueNames(std::string_view code);

// The user's languages as the C library's gettext takes them: none in the C locale, else the
// LANGUAGE variable's list, else the locale of messages.
std::vector<std::string> messageLanguages(const char* languageVariable, const char* messagesLocale);

// The language of the shell's own texts. The system's, through the C library's gettext as the
// environment asks, until a page or the answers file chooses one; from then on that language's
// catalogues, read by the shell itself, for every text shown. Nothing of the process's locale or
// environment changes: other threads read both, and commands inherit the environment.
class Translation {
public:
    static Translation& shared();

    // Chooses `code` when one of its catalogue names has a catalogue of `domain` in one of
    // `localeDirectories` (<directory>/<name>/LC_MESSAGES/<domain>.mo); English, the language the
    // texts are written in, is always had. False, with nothing changed, otherwise.
    bool choose(std::string_view code, std::span<const std::string> localeDirectories, std::string_view domain);
    // The code as chosen; none while the system's language is used.
    std::optional<std::string> chosenLanguage() const;

    // The first of `languages` that has a catalogue there, as a language tag ("de", "pt-BR");
    // "en" when none has.
    static std::string languageHad(std::span<const std::string> languages,
        std::span<const std::string> localeDirectories, std::string_view domain);
    // What the user's environment maps to among those catalogues.
    static std::string systemLanguage(std::span<const std::string> localeDirectories, std::string_view domain);

    // `key` in the chosen language from `localeDirectory`'s catalogue of `domain`, or the key itself
    // where it has none. None while no language is chosen: the system's gettext answers then.
    std::optional<std::string> chosenText(
        const std::string& localeDirectory, std::string_view domain, const std::string& key);
    // A text of another program's domain (GTK's own button labels), from the folder that domain is
    // bound to: in the chosen language, else the system's.
    std::string domainText(const char* domain, const char* key);

private:
    std::shared_ptr<const MessageCatalogue> catalogue(const std::string& path);

    mutable std::mutex m_lock;
    std::optional<std::string> m_code;
    std::vector<std::string> m_names;
    // By path, a missing one too: the catalogues do not change while the installer runs.
    std::map<std::string, std::shared_ptr<const MessageCatalogue>> m_catalogues;
};

}
