#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace Foyer {

// The system log: one line per message on syslog and on standard error, no prefix of ours.
// Safe from any thread; lines from different threads never interleave.
void systemLog(std::string_view line);

// From now on every line also goes to the file at `path` (appended, made for its owner only),
// each after its local time ("2024-05-01T14:03:07.250+0200 "), so that a user can send support the
// whole story of a run. False, with the system's reason, when the file cannot be opened for
// writing. Call before the first line is logged.
bool setLogFile(const std::string& path, std::string* errorDescription = nullptr);

// Tests: every logged line is also handed to the observer (null removes it). Thread-safe.
void setLogObserverForTesting(std::function<void(std::string_view)>);

}
