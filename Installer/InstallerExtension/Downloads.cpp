// Still to come: each call answers with its ordinary failure value.

#include "Installer/InstallerExtension.h"

namespace Foyer {

ScriptValue InstallerExtension::downloadFile(const std::string&, const std::string&) { return {}; }

}
