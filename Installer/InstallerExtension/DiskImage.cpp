// Still to come: each call answers with its ordinary failure value.

#include "Installer/InstallerExtension.h"

namespace Foyer {

ScriptValue InstallerExtension::attach(const std::string&, bool, bool) { return {}; }
int InstallerExtension::detach(const std::string&) { return 0; }
ScriptValue InstallerExtension::diskImageInfo(const std::string&) { return {}; }
ScriptValue InstallerExtension::diskInfo() { return {}; }

}
