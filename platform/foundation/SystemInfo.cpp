/*
 * Answers questions about the machine from uname, sysconf, an os-release file and GLib's language
 * list. The functions share no state and cache nothing. A failed lookup gives a fallback or an
 * empty optional instead of an error: "Linux" for the name, 0 for memory, 1 for processors.
 */
#include "platform/foundation/SystemInfo.h"

#include <cstring>
#include <fstream>
#include <glib.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace Foyer {

std::string operatingSystemName()
{
    utsname name {};
    if (uname(&name) < 0)
        return "Linux";
    return name.sysname;
}

std::optional<std::string> operatingSystemVersion(const std::string& osReleasePath)
{
    std::ifstream file(osReleasePath);
    std::string line;
    while (std::getline(file, line)) {
        // Searching back from position 0 can match only at the start, where the result is 0; other
        // lines give npos and are skipped.
        if (line.rfind("VERSION_ID=", 0))
            continue;
        std::string value = line.substr(strlen("VERSION_ID="));
        // Shell-style quoting, as the file's format allows.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

int64_t physicalMemory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    // Widened before multiplying, so the product does not overflow where long has 32 bits.
    return pages > 0 && pageSize > 0 ? static_cast<int64_t>(pages) * pageSize : 0;
}

uint64_t processorCount()
{
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<uint64_t>(count) : 1;
}

std::optional<std::string> preferredLanguageFrom(const char* const* languageNames)
{
    for (auto* name = languageNames; name && *name; ++name) {
        std::string locale = *name;
        if (locale.empty() || locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0)
            continue;
        // language[_territory][.codeset][@modifier] becomes language[-territory].
        locale = locale.substr(0, locale.find_first_of(".@"));
        // de_DE.UTF-8 is down to de_DE here and ends as de-DE.
        for (auto& character : locale) {
            if (character == '_')
                character = '-';
        }
        return locale;
    }
    return std::nullopt;
}

std::optional<std::string> preferredLanguage() { return preferredLanguageFrom(g_get_language_names()); }

}
