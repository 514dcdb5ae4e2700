#pragma once

#include "platform/web/ScriptClass.h"
#include "platform/web/WebView.h"
#include <memory>
#include <string>

namespace Foyer {

class AppDelegate;

// One extension's page: its web view, and the page's `installer` object. The script calls live in
// InstallerExtension/, one file per concern; ScriptExposure.cpp names them for scripts.
class InstallerExtension final : public ShellObject, public WebViewClient {
public:
    // `initWithName:andURL:`. None when no web view can be made.
    static std::shared_ptr<InstallerExtension> initWithName(const std::string& name, const std::string& url);

    const std::string& extensionName() const { return m_extensionName; }
    const std::string& extensionURL() const { return m_extensionURL; }
    WebView& view() { return *m_view; }
    AppDelegate* appDelegate() const { return m_appDelegate; }
    void setAppDelegate(AppDelegate* delegate) { m_appDelegate = delegate; }

    void load();
    // Sends a lifecycle event ("pluginInit", "pluginShow", ...) to the main frame's document.
    void sendLifecycleEvent(const std::string& name);

    const ScriptClass& scriptClass() const override;

    // Environment (InstallerExtension/Environment.cpp)
    void log(const ScriptValue& message);
    ScriptValue getEnvironmentKey(const std::string& key);
    void setEnvironmentKey(const std::string& key, const ScriptValue& value);
    void unsetEnvironmentKey(const std::string& key);
    ScriptValue osName();
    ScriptValue osVersion();
    ScriptValue osLanguage();
    ScriptValue osMemory();
    ScriptValue osProcessors();
    ScriptValue bundlePath();

    // Navigation (InstallerExtension/Navigation.cpp)
    void forward();
    int canGoForward();
    void back();
    int canGoBack();
    void goTo(const ScriptValue& name);
    std::string visibleExtension();
    void quit();
    void quitWithConfirm();

    // The web view's client.
    std::shared_ptr<ShellObject> webViewScriptObject(WebView&) override;
    void webViewDidFinishLoad(WebView&) override;
    void webViewDragDestinationAction(WebView&) override;
    void webViewWillPerformDragSourceAction(WebView&) override;
    void webViewSetFrame(WebView&) override;
    Rect webViewFrame(WebView&) override;
    void webViewRunJavaScriptAlert(WebView&, const std::string& message) override;

    InstallerExtension(const std::string& name, const std::string& url);

private:
    std::string m_extensionName;
    std::string m_extensionURL;
    std::unique_ptr<WebView> m_view;
    AppDelegate* m_appDelegate { nullptr };
};

}
