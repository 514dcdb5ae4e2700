#include "platform/foundation/SystemInfo.h"

#include <algorithm>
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

LocaleEnvironment LocaleEnvironment::current()
{
    auto value = [](const char* name) {
        const char* text = g_getenv(name);
        return std::string(text ? text : "");
    };
    return { value("LANGUAGE"), value("LC_ALL"), value("LC_MESSAGES"), value("LANG") };
}

static bool isCLocale(std::string_view name)
{
    return name.empty() || name == "C" || name == "POSIX" || name.starts_with("C.") || name.starts_with("C@");
}

// language[_territory][.codeset][@modifier] as language[-territory].
static std::string languageTag(std::string_view name)
{
    std::string tag(name.substr(0, name.find_first_of(".@")));
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

std::vector<std::string> preferredLanguagesFrom(const LocaleEnvironment& environment)
{
    const std::string& locale = !environment.all.empty() ? environment.all
        : !environment.messages.empty()                  ? environment.messages
                                                         : environment.lang;
    std::vector<std::string> names;
    // glibc gives LANGUAGE no say in the plain C locale (its name for POSIX too), but does in
    // C.UTF-8: the shell's own texts follow that, and the pages with them.
    if (!environment.language.empty() && !locale.empty() && locale != "C" && locale != "POSIX") {
        std::string_view list = environment.language;
        for (size_t start = 0, end; start <= list.size(); start = end + 1) {
            end = std::min(list.find(':', start), list.size());
            names.emplace_back(list.substr(start, end - start));
        }
    } else
        names.push_back(locale);
    std::vector<std::string> languages;
    for (auto& name : names) {
        if (isCLocale(name))
            continue;
        auto tag = languageTag(name);
        if (!tag.empty() && std::find(languages.begin(), languages.end(), tag) == languages.end())
            languages.push_back(std::move(tag));
    }
    return languages;
}

std::string preferredLanguage()
{
    auto languages = preferredLanguagesFrom(LocaleEnvironment::current());
    return languages.empty() ? "en" : languages.front();
}

std::vector<std::string> pageLanguages()
{
    auto languages = preferredLanguagesFrom(LocaleEnvironment::current());
    return languages.empty() ? std::vector<std::string> { "en-US" } : languages;
}

}
