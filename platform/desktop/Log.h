#pragma once

#include <functional>
#include <string_view>

namespace Foyer {

// The system log: one line per message on syslog and on standard error, no prefix of ours.
// Safe from any thread; lines from different threads never interleave.
void systemLog(std::string_view line);

// Tests: every logged line is also handed to the observer (null removes it). Thread-safe.
void setLogObserverForTesting(std::function<void(std::string_view)>);

}
