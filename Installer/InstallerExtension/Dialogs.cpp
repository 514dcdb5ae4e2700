#include "Installer/InstallerExtension.h"
#include "Installer/RunObserver.h"
#include "platform/desktop/Alert.h"
#include "platform/foundation/Bundle.h"

namespace Foyer {

// The page's own texts are shown as given; only the shell's button titles are translated. The
// pressed button is not reported: the call gives no value either way.

void InstallerExtension::alertWithTitle(const std::string& title, const std::string& message)
{
    if (m_run.answer(DialogKind::Alert, m_extensionName, title, message))
        return;
    Alert alert;
    alert.setMessageText(title);
    alert.setInformativeText(message);
    alert.setShowsSuppressionButton(false);
    // No button added: the platform's one button.
    alert.runModal();
    m_run.recordAnswer(DialogKind::Alert, m_extensionName, title, message, "acknowledged");
}

void InstallerExtension::confirmWithTitle(const std::string& title, const std::string& message)
{
    if (m_run.answer(DialogKind::Confirm, m_extensionName, title, message))
        return;
    Alert alert;
    alert.addButtonWithTitle(localized("Ok"));
    alert.addButtonWithTitle(localized("Cancel"));
    alert.setMessageText(title);
    alert.setInformativeText(message);
    alert.setShowsSuppressionButton(false);
    long pressed = alert.runModal();
    m_run.recordAnswer(
        DialogKind::Confirm, m_extensionName, title, message, pressed == Alert::firstButtonReturn ? "Ok" : "Cancel");
}

}
