#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Foyer {

// Facts about the running system, read afresh at each call.
std::string operatingSystemName();
// VERSION_ID of the os-release file; none where there is none.
std::optional<std::string> operatingSystemVersion(const std::string& osReleasePath = "/etc/os-release");
int64_t physicalMemory();
uint64_t processorCount();
// The locale variables that choose the language of messages; an empty one counts as unset.
struct LocaleEnvironment {
    std::string language; // LANGUAGE, a list separated by colons
    std::string all; // LC_ALL
    std::string messages; // LC_MESSAGES
    std::string lang; // LANG
    static LocaleEnvironment current();
};
// The user's languages, most preferred first, as BCP 47 tags ("de-DE"), read as gettext reads
// them: LANGUAGE before the locale, except in the C locale. Empty in the C and POSIX locales
// (C.UTF-8 too), which are English.
std::vector<std::string> preferredLanguagesFrom(const LocaleEnvironment&);
// The user's first language; "en" in the C locale.
std::string preferredLanguage();
// What the pages' engine is told: the user's languages; "en-US" in the C locale, since number and
// date formats need a region and a page's script cannot make anything of "C".
std::vector<std::string> pageLanguages();

}
