#include "Installer/AppDelegate.h"
#include "Installer/InstallerExtension.h"
#include "platform/desktop/Log.h"
#include "platform/desktop/Window.h"

namespace Foyer {

void InstallerExtension::quit()
{
    m_appDelegate->quit();
}

void InstallerExtension::quitWithConfirm()
{
    m_appDelegate->quitWithConfirm();
}

}
