#include "Installer/InstallerExtension.h"

#include "Installer/AppDelegate.h"
#include "Installer/ScriptExposure.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/Window.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/GLibPointers.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"

namespace Foyer {

namespace {

    // A file URL as the path an author would look for; any other URL as it is.
    std::string displayedLocation(const std::string& url)
    {
        GCharPtr path(g_filename_from_uri(url.c_str(), nullptr, nullptr));
        if (!path)
            return url;
        // Page URLs have two slashes after the host: the temporary directory's path is absolute.
        std::string location = path.get();
        while (location.starts_with("//"))
            location.erase(0, 1);
        return location;
    }

}

InstallerExtension::InstallerExtension(const std::string& name, const std::string& url, RunObserver& run)
    : m_extensionName(name)
    , m_extensionURL(url)
    , m_run(run)
{
}

std::shared_ptr<InstallerExtension> InstallerExtension::initWithName(
    const std::string& name, const std::string& url, RunObserver& run)
{
    registerScriptClasses();
    auto extension = std::make_shared<InstallerExtension>(name, url, run);
    // The frame name is the extension's name: "visibleExtension" and window.name read it.
    extension->m_view = WebView::create(name, *extension);
    if (!extension->m_view)
        return nullptr;
    return extension;
}

void InstallerExtension::load() { m_view->load(m_extensionURL); }

EventDelivery InstallerExtension::sendLifecycleEvent(const std::string& name, int64_t timeoutMilliseconds)
{
    if (name == "pluginShow") {
        m_run.pageShown(m_extensionName);
        m_run.noteProgress();
    }
    // Caused by the call or the load that is under way, so it runs inside it.
    auto delivery = m_view->dispatchEvent(name, timeoutMilliseconds);
    if (name == "pluginShow" && delivery == EventDelivery::Delivered)
        scheduleAutomationScript();
    return delivery;
}

// After the call that showed the page has returned, as a person acts on what the page shows;
// not at all when the page's own "pluginShow" listeners already moved on.
void InstallerExtension::scheduleAutomationScript()
{
    if (!m_run.isUnattended())
        return;
    uint64_t show = ++m_showCount;
    MainThread::dispatch(
        [weakThis = std::weak_ptr(std::static_pointer_cast<InstallerExtension>(shared_from_this())), show] {
            auto self = weakThis.lock();
            if (!self || self->m_showCount != show || !self->m_appDelegate || !self->m_appDelegate->isShown(*self))
                return;
            auto source = self->m_run.automationScript(self->m_extensionName, Bundle::mainBundle().bundlePath());
            if (!source)
                return;
            systemLog("Unattended: running " + self->m_extensionName + "'s automation script");
            // In a function of its own: declarations of one run never clash with the next show's.
            std::string script = "(function () {" + *source + "\n}).call(window); void 0;";
            self->m_view->evaluateScript(script, "unattended:" + self->m_extensionName + ".js",
                [name = self->m_extensionName](std::optional<std::string> exception) {
                    if (exception)
                        systemLog("Unattended: " + name + "'s automation script failed: " + *exception);
                });
        });
}

const ScriptClass& InstallerExtension::scriptClass() const { return installerExtensionScriptClass(); }

std::shared_ptr<ShellObject> InstallerExtension::webViewScriptObject(WebView&) { return shared_from_this(); }

void InstallerExtension::webViewDidFinishLoad(WebView&)
{
    if (m_appDelegate)
        m_appDelegate->extensionDidLoad(*this);
    sendLifecycleEvent("pluginInit");
    if (m_appDelegate)
        m_appDelegate->extensionIsReady(*this);
}

void InstallerExtension::webViewDidFailLoad(WebView&, const std::string& failingURI, const std::string& reason)
{
    // Without it an author whose archive lacks its page sees an empty window and no reason.
    systemLog("Failed to load extension " + m_extensionName + " from " + displayedLocation(failingURI) + ": " + reason);
}

void InstallerExtension::webViewDragDestinationAction(WebView&)
{
    systemLog("webView:dragDestinationActionMaskForDraggingInfo:");
}

void InstallerExtension::webViewWillPerformDragSourceAction(WebView&)
{
    systemLog("webView:willPerformDragSourceAction:fromPoint:withPasteboard:");
}

void InstallerExtension::webViewSetFrame(WebView&) { systemLog("webView:setFrame: called"); }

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
    if (m_run.answer(DialogKind::PageAlert, m_extensionName, localized("Error"), message))
        return;
    // The page's own text is shown as it is; only the shell's texts are translated.
    auto alert = Alert::alertWithMessageText(localized("Error"), std::nullopt, std::nullopt, std::nullopt, message);
    alert->runModal();
    m_run.recordAnswer(DialogKind::PageAlert, m_extensionName, localized("Error"), message, "acknowledged");
}

bool InstallerExtension::webViewRunJavaScriptConfirm(WebView&, const std::string& message)
{
    if (auto answer = m_run.answer(DialogKind::PageConfirm, m_extensionName, localized("Confirm"), message))
        return answer->isOk;
    auto alert = Alert::alertWithMessageText(
        localized("Confirm"), localized("OK"), localized("Cancel"), std::nullopt, message);
    bool isOk = alert->runModal() == Alert::defaultReturn;
    m_run.recordAnswer(DialogKind::PageConfirm, m_extensionName, localized("Confirm"), message, isOk ? "Ok" : "Cancel");
    return isOk;
}

std::optional<std::string> InstallerExtension::webViewRunJavaScriptPrompt(
    WebView&, const std::string& message, const std::string& defaultText)
{
    if (auto answer = m_run.answer(DialogKind::PagePrompt, m_extensionName, localized("Input"), message, defaultText))
        return answer->isOk ? std::optional(answer->text) : std::nullopt;
    auto alert
        = Alert::alertWithMessageText(localized("Input"), localized("OK"), localized("Cancel"), std::nullopt, message);
    alert->setTextField(defaultText);
    if (alert->runModal() != Alert::defaultReturn) {
        m_run.recordAnswer(DialogKind::PagePrompt, m_extensionName, localized("Input"), message, "Cancel");
        return std::nullopt;
    }
    m_run.recordAnswer(
        DialogKind::PagePrompt, m_extensionName, localized("Input"), message, "Ok: " + alert->textFieldValue());
    return alert->textFieldValue();
}

void InstallerExtension::webViewDidRefusePrint(WebView&) { systemLog("Refused print() to " + m_extensionName); }

void InstallerExtension::webViewDidIgnoreClose(WebView&) { systemLog("Ignored window.close() of " + m_extensionName); }

void InstallerExtension::webViewDidLogConsoleMessage(WebView&, const ConsoleMessage& message)
{
    // One line each, with the page's name, so an author sees what went wrong where: "Welcome
    // console.warn: ..." for the console, "Welcome error: ... (index.html:12)" for what the
    // engine reports itself.
    static constexpr const char* levelNames[] = { "log", "info", "warn", "error", "debug" };
    std::string level = levelNames[static_cast<size_t>(message.level)];
    std::string text = message.text;
    // A line of the log is one line.
    for (size_t at = 0; (at = text.find_first_of("\r\n", at)) != std::string::npos;)
        text.replace(at, 1, "\\n"), at += 2;
    std::string line = m_extensionName
        + (message.source == ConsoleMessage::Source::ConsoleAPI ? " console." + level : " " + level) + ": " + text;
    if (message.source != ConsoleMessage::Source::ConsoleAPI && !message.sourceURL.empty()) {
        auto slash = message.sourceURL.rfind('/');
        line += " (" + message.sourceURL.substr(slash == std::string::npos ? 0 : slash + 1) + ":"
            + std::to_string(message.line) + ")";
    }
    systemLog(line, m_extensionName);
}

void InstallerExtension::webViewDidDropConsoleMessages(WebView&, uint64_t count)
{
    // "Welcome: 12,345 console lines dropped": not a line of the page's, so no level.
    std::string digits = std::to_string(count);
    std::string grouped;
    for (size_t at = 0; at < digits.size(); ++at) {
        if (at && (digits.size() - at) % 3 == 0)
            grouped += ',';
        grouped += digits[at];
    }
    systemLog(m_extensionName + ": " + grouped + " console lines dropped", m_extensionName);
}

}
