#include "Installer/AppDelegate.h"
#include "Installer/InstallerExtension.h"
#include "platform/desktop/Application.h"
#include "platform/desktop/Window.h"

namespace Foyer {

void InstallerExtension::setWidth(uint64_t width, uint64_t height)
{
    // The window clamps what the screen cannot hold; the call always returns.
    auto& window = m_appDelegate->window();
    window.setFrame({ 0, 0, static_cast<double>(width), static_cast<double>(height) }, false);
    window.center();
}

void InstallerExtension::hideWindow()
{
    if (auto* window = Application::shared().mainWindow())
        window->orderOut();
}

void InstallerExtension::showWindow()
{
    auto& window = m_appDelegate->window();
    window.makeKeyAndOrderFront();
    window.center();
}

void InstallerExtension::setTitle(const std::string& title)
{
    m_appDelegate->window().setTitle(title);
}

}
