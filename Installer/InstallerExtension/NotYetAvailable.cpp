// Calls whose behaviour is still to come answer with their ordinary failure value.

#include "Installer/InstallerExtension.h"

namespace Foyer {

// A page reads 0 as false, so the calls that act report that nothing was done, and the calls that
// ask report that nothing is there. The paths are not looked at.
int InstallerExtension::createDirectoryAtPath(const std::string&) { return 0; }
int InstallerExtension::itemExistsAtPath(const std::string&) { return 0; }
int InstallerExtension::itemIsFileAtPath(const std::string&) { return 0; }
int InstallerExtension::itemIsDirectoryAtPath(const std::string&) { return 0; }
int InstallerExtension::copyItemAtPath(const std::string&, const std::string&) { return 0; }
int InstallerExtension::moveItemAtPath(const std::string&, const std::string&) { return 0; }
int InstallerExtension::removeItemAtPath(const std::string&) { return 0; }
int InstallerExtension::symlinkItemAtPath(const std::string&, const std::string&) { return 0; }
// The empty ScriptValue, the same answer an environment key that is not set gives, so a page needs
// one test for "nothing to read".
ScriptValue InstallerExtension::attributesOfItemAtPath(const std::string&) { return {}; }
ScriptValue InstallerExtension::contentsAtPath(const std::string&) { return {}; }
ScriptValue InstallerExtension::plistAtPath(const std::string&) { return {}; }
int InstallerExtension::showItemAtPath(const std::string&) { return 0; }
int InstallerExtension::writeString(const std::string&, const std::string&) { return 0; }

// Not 0 as for its neighbours: 0 is the status of a command that succeeded, and a page would carry
// on as if it had run.
int InstallerExtension::runCommand(const ScriptValue&, const ScriptValue&, bool) { return -1; }
void InstallerExtension::openBrowser(const std::string&) { }
// The empty ScriptValue rather than an empty list, which would claim that no application is
// running.
ScriptValue InstallerExtension::runningApplications() { return {}; }
ScriptValue InstallerExtension::findApplicationByBundleId(const std::string&) { return {}; }
int InstallerExtension::applicationIsRunning(const std::string&) { return 0; }
int InstallerExtension::quitApplicationByBundleId(const std::string&) { return 0; }
int InstallerExtension::terminateApplicationByBundleId(const std::string&) { return 0; }

ScriptValue InstallerExtension::attach(const std::string&, bool, bool) { return {}; }
int InstallerExtension::detach(const std::string&) { return 0; }
ScriptValue InstallerExtension::diskImageInfo(const std::string&) { return {}; }
ScriptValue InstallerExtension::diskInfo() { return {}; }

ScriptValue InstallerExtension::downloadFile(const std::string&, const std::string&) { return {}; }

// Both return at once with no dialog shown, and having no result they give the page no answer to
// act on.
void InstallerExtension::alertWithTitle(const std::string&, const std::string&) { }
void InstallerExtension::confirmWithTitle(const std::string&, const std::string&) { }

}
