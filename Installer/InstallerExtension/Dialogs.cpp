// Still to come: each call answers with its ordinary failure value.

#include "Installer/InstallerExtension.h"

namespace Foyer {

void InstallerExtension::alertWithTitle(const std::string&, const std::string&) { }
void InstallerExtension::confirmWithTitle(const std::string&, const std::string&) { }

}
