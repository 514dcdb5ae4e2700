#include "Installer/AppDelegate.h"
#include "Installer/InstallerExtension.h"
#include "Installer/RunObserver.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"

namespace Foyer {

void InstallerExtension::log(const ScriptValue& message)
{
    // Written as it is: a % in the message means nothing.
    systemLog(message.isString() ? *message.string() : message.toDisplayString(), m_extensionName);
}

ScriptValue InstallerExtension::getEnvironmentKey(const std::string& key)
{
    auto& environment = m_appDelegate->environment();
    auto it = environment.find(key);
    return it == environment.end() ? ScriptValue() : it->second.scriptValue();
}

void InstallerExtension::setEnvironmentKey(const std::string& key, const ScriptValue& value)
{
    if (value.isNull()) {
        unsetEnvironmentKey(key);
        return;
    }
    // Kept as the page gave it; commands receive its text when they start.
    EnvironmentValue& stored = m_appDelegate->environment()[key] = EnvironmentValue(value);
    m_run.environmentChanged(key, stored.text());
}

void InstallerExtension::unsetEnvironmentKey(const std::string& key)
{
    m_appDelegate->environment().erase(key);
    m_run.environmentChanged(key, std::nullopt);
}

ScriptValue InstallerExtension::bundlePath() { return ScriptValue(Bundle::mainBundle().bundlePath()); }

}
