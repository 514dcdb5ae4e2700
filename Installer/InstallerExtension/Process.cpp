// Still to come: each call answers with its ordinary failure value.

#include "Installer/InstallerExtension.h"

namespace Foyer {

int InstallerExtension::runCommand(const ScriptValue&, const ScriptValue&, bool) { return -1; }
void InstallerExtension::openBrowser(const std::string&) { }
ScriptValue InstallerExtension::runningApplications() { return {}; }
ScriptValue InstallerExtension::findApplicationByBundleId(const std::string&) { return {}; }
int InstallerExtension::applicationIsRunning(const std::string&) { return 0; }
int InstallerExtension::quitApplicationByBundleId(const std::string&) { return 0; }
int InstallerExtension::terminateApplicationByBundleId(const std::string&) { return 0; }

}
