#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Foyer {

// Facts about the running system, read afresh at each call.
std::string operatingSystemName();
// VERSION_ID of the os-release file; none where there is none.
std::optional<std::string> operatingSystemVersion(const std::string& osReleasePath = "/etc/os-release");
int64_t physicalMemory();
uint64_t processorCount();
// The user's first preferred language from the locale environment, as BCP 47 ("de-DE").
std::optional<std::string> preferredLanguage();
// The same from a locale name list as GLib orders it; for tests.
std::optional<std::string> preferredLanguageFrom(const char* const* languageNames);

}
