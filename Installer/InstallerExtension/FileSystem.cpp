// Still to come: each call answers with its ordinary failure value.

#include "Installer/InstallerExtension.h"

namespace Foyer {

int InstallerExtension::createDirectoryAtPath(const std::string&) { return 0; }
int InstallerExtension::itemExistsAtPath(const std::string&) { return 0; }
int InstallerExtension::itemIsFileAtPath(const std::string&) { return 0; }
int InstallerExtension::itemIsDirectoryAtPath(const std::string&) { return 0; }
int InstallerExtension::copyItemAtPath(const std::string&, const std::string&) { return 0; }
int InstallerExtension::moveItemAtPath(const std::string&, const std::string&) { return 0; }
int InstallerExtension::removeItemAtPath(const std::string&) { return 0; }
int InstallerExtension::symlinkItemAtPath(const std::string&, const std::string&) { return 0; }
ScriptValue InstallerExtension::attributesOfItemAtPath(const std::string&) { return {}; }
ScriptValue InstallerExtension::contentsAtPath(const std::string&) { return {}; }
ScriptValue InstallerExtension::plistAtPath(const std::string&) { return {}; }
int InstallerExtension::showItemAtPath(const std::string&) { return 0; }
int InstallerExtension::writeString(const std::string&, const std::string&) { return 0; }

}
