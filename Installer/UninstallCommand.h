#pragma once

#include <string>
#include <vector>

namespace Foyer {

// The command line that removes what the bundle with this identifier installed, for an
// "Uninstall" menu entry: the shell, "--uninstall", the identifier.
std::vector<std::string> uninstallCommandLine(const std::string& identifier);

}
