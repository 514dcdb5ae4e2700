#include "Installer/InstallerExtension.h"

#include "Installer/RunObserver.h"
#include "platform/desktop/Application.h"
#include "platform/foundation/Log.h"
#include <cmath>

namespace Foyer {

// Foyer's own calls: a page that knows nobody is at the screen skips what needs a person, and
// tells whoever started the run how it went.

bool InstallerExtension::isUnattended() { return m_run.isUnattended(); }

void InstallerExtension::setExitStatus(const ScriptValue& status, const ScriptValue& reason)
{
    // A status is what a shell reads back: a whole number that fits in its 8 bits.
    auto number = status.number();
    if (!number || *number != std::floor(*number) || *number < 0 || *number > 255) {
        systemLog("setExitStatus: " + status.toDisplayString() + " is no exit status (a whole number 0 to 255)");
        return;
    }
    int code = static_cast<int>(*number);
    // A run that went well needs no reason, unless the page gives one.
    std::string text = !reason.isNull() ? reason.toDisplayString()
        : code                          ? m_extensionName + " set the exit status " + std::to_string(code)
                                        : std::string();
    systemLog("setExitStatus: " + std::to_string(code) + (text.empty() ? "" : " (" + text + ")"));
    m_run.setPageExitStatus(code, text);
    Application::shared().setQuitStatus(code);
}

}
