#pragma once

#include <string>

namespace Foyer {

// The real, symlink-resolved path of the running executable.
std::string executablePath();
// Where the shell's own support files live (web extension, disk image tool, translations):
// <exe dir>/lib/foyer in a build tree, <prefix>/lib/foyer when installed.
std::string supportDirectory();

}
