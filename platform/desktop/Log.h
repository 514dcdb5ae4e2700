#pragma once

#include <string_view>

namespace Foyer {

// The system log: one line per message on syslog and on standard error, no prefix of ours.
void systemLog(std::string_view line);

}
