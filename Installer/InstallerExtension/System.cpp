#include "Installer/InstallerExtension.h"
#include "platform/foundation/SystemInfo.h"

namespace Foyer {

ScriptValue InstallerExtension::osName() { return ScriptValue(operatingSystemName()); }

ScriptValue InstallerExtension::osVersion()
{
    auto version = operatingSystemVersion();
    return version ? ScriptValue(*version) : ScriptValue();
}

ScriptValue InstallerExtension::osLanguage() { return ScriptValue(preferredLanguage()); }

ScriptValue InstallerExtension::osMemory() { return ScriptValue(physicalMemory()); }

ScriptValue InstallerExtension::osProcessors() { return ScriptValue(processorCount()); }

}
