#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace Foyer {

// The system log: one line per message on syslog and on standard error, no prefix of ours.
// Safe from any thread; lines from different threads never interleave.
void systemLog(std::string_view line);
// A line from a page (its installer.log, its console): the same line, and in the log file the
// page's name beside its time.
void systemLog(std::string_view line, std::string_view pageName);

// From now on every line also goes to the file at `path` (appended, made for its owner only),
// each after its local time ("2024-05-01T14:03:07.250+0200 ") and, for a page's own lines, the
// page's name in brackets, so that a user can send support the whole story of a run. False, with the system's reason,
// when the file cannot be opened for writing. Call before the first line is logged.
bool setLogFile(const std::string& path, std::string* errorDescription = nullptr);

// With false, lines go to syslog and the log file only, and standard error keeps what the shell
// tells a person directly (a wrong command line, a display it cannot open): the terminal of a
// single-file installer shows no internal line. True unless told.
void setLogsToStandardError(bool);

// Tests: every logged line is also handed to the observer (null removes it). Thread-safe.
void setLogObserverForTesting(std::function<void(std::string_view)>);

}
