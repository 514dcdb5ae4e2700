#include "Installer/InstallerExtension.h"

#include "Installer/AppDelegate.h"
#include "Installer/ScriptExposure.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/Bundle.h"
#include "platform/desktop/Log.h"
#include "platform/desktop/Window.h"

namespace Foyer {

InstallerExtension::InstallerExtension(const std::string& name, const std::string& url)
    : m_extensionName(name)
    , m_extensionURL(url)
{
}

std::shared_ptr<InstallerExtension> InstallerExtension::initWithName(const std::string& name, const std::string& url)
{
    registerScriptClasses();
    auto extension = std::make_shared<InstallerExtension>(name, url);
    // The frame name is the extension's name: "visibleExtension" and window.name read it.
    extension->m_view = WebView::create(name, *extension);
    if (!extension->m_view)
        return nullptr;
    return extension;
}

void InstallerExtension::load()
{
    m_view->load(m_extensionURL);
}

void InstallerExtension::sendLifecycleEvent(const std::string& name)
{
    // Caused by the call or the load that is under way, so it runs inside it.
    bool isDelivered = m_view->dispatchEvent(name, Delivery::Nested);
    if (name == "pluginShow")
        m_owesShow = !isDelivered;
    else if (name == "pluginHide")
        m_owesShow = false;
}

const ScriptClass& InstallerExtension::scriptClass() const
{
    return installerExtensionScriptClass();
}

std::shared_ptr<ShellObject> InstallerExtension::webViewScriptObject(WebView&)
{
    return shared_from_this();
}

void InstallerExtension::webViewDidFinishLoad(WebView&)
{
    sendLifecycleEvent("pluginInit");
    if (m_appDelegate)
        m_appDelegate->extensionIsReady(*this);
}

void InstallerExtension::webViewDragDestinationAction(WebView&)
{
    systemLog("webView:dragDestinationActionMaskForDraggingInfo:");
}

void InstallerExtension::webViewWillPerformDragSourceAction(WebView&)
{
    systemLog("webView:willPerformDragSourceAction:fromPoint:withPasteboard:");
}

void InstallerExtension::webViewSetFrame(WebView&)
{
    systemLog("webView:setFrame: called");
}

Rect InstallerExtension::webViewFrame(WebView&)
{
    systemLog("webViewFrame:");
    return m_view ? m_view->frame() : Rect {};
}

void InstallerExtension::webViewWebProcessTerminated(WebView&)
{
    if (m_appDelegate)
        m_appDelegate->webProcessDidTerminate();
}

void InstallerExtension::webViewRunJavaScriptAlert(WebView&, const std::string& message)
{
    // The page's own text is shown as it is; only the shell's texts are translated.
    auto alert = Alert::alertWithMessageText(localized("Error"), std::nullopt, std::nullopt, std::nullopt, message);
    alert->runModal();
}

}
