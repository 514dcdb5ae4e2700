#pragma once

#include "Installer/RunObserver.h"
#include "Installer/StringArgument.h"
#include "platform/web/ScriptClass.h"
#include "platform/web/WebView.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Foyer {

class AppDelegate;
class ArchiveObject;
class CommandObject;
class Task;
class DownloadObject;
struct ExtractionFigures;

// One extension's page: its web view, and the page's `installer` object. The script calls live in
// InstallerExtension/, one file per concern; ScriptExposure.cpp names them for scripts.
class InstallerExtension final : public ShellObject, public WebViewClient {
public:
    // `initWithName:andURL:`, in the run that hears what the page does. None when no web view can
    // be made.
    static std::shared_ptr<InstallerExtension> initWithName(
        const std::string& name, const std::string& url, RunObserver&);

    const std::string& extensionName() const { return m_extensionName; }
    const std::string& extensionURL() const { return m_extensionURL; }
    WebView& view() { return *m_view; }
    AppDelegate* appDelegate() const { return m_appDelegate; }
    void setAppDelegate(AppDelegate* delegate) { m_appDelegate = delegate; }
    // What the page, and the jobs, downloads and commands it makes, tell the run.
    RunObserver& runObserver() const { return m_run; }

    void load();
    // Sends a lifecycle event ("pluginInit", "pluginShow", ...) to the main frame's document; its
    // listeners have run when it returns, unless the page took longer than a time-out given.
    EventDelivery sendLifecycleEvent(const std::string& name, int64_t timeoutMilliseconds = -1);

    const ScriptClass& scriptClass() const override;

    // The script calls, by concern. ScriptExposure.cpp gives each its script name.

    // InstallerExtension/Environment.cpp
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

    // InstallerExtension/Navigation.cpp
    void forward();
    int canGoForward();
    void back();
    int canGoBack();
    void goTo(const std::string& name);
    std::string visibleExtension();
    void quit();
    void quitWithConfirm();

    // InstallerExtension/Window.cpp
    void setWidth(const ScriptValue& width, const ScriptValue& height);
    void hideWindow();
    void showWindow();
    void setTitle(const std::string& title);

    // InstallerExtension/FileSystem.cpp
    int createDirectoryAtPath(const StringArgument& path);
    int itemExistsAtPath(const std::string& path);
    int itemIsFileAtPath(const std::string& path);
    int itemIsDirectoryAtPath(const std::string& path);
    int copyItemAtPath(const StringArgument& source, const StringArgument& destination);
    int moveItemAtPath(const StringArgument& source, const StringArgument& destination);
    int removeItemAtPath(const StringArgument& path);
    int symlinkItemAtPath(const StringArgument& path, const StringArgument& destination);
    ScriptValue attributesOfItemAtPath(const StringArgument& path);
    ScriptValue contentsAtPath(const StringArgument& path);
    ScriptValue plistAtPath(const StringArgument& path);
    int showItemAtPath(const std::string& path);
    int writeString(const std::string& text, const StringArgument& path);

    // InstallerExtension/Process.cpp
    int runCommand(const ScriptValue& launchPath, const ScriptValue& arguments, bool elevated);
    void openBrowser(const StringArgument& url);
    ScriptValue runningApplications();
    ScriptValue findApplicationByBundleId(const StringArgument& identifier);
    int applicationIsRunning(const std::string& identifier);
    int quitApplicationByBundleId(const std::string& identifier);
    int terminateApplicationByBundleId(const std::string& identifier);

    // InstallerExtension/DiskImage.cpp
    ScriptValue attach(const std::string& path, bool noBrowse, bool noAutoOpen);
    int detach(const StringArgument& target);
    ScriptValue diskImageInfo(const std::string& path);
    ScriptValue diskInfo();

    // InstallerExtension/Archives.cpp
    ScriptValue filesInArchive(const std::string& path);
    ScriptValue extractFile(const std::string& path, const std::string& destination);

    // The job's notifications, on the main thread (InstallerExtension/Archives.cpp); `handled` runs
    // once the page has heard each, or at once when it cannot.
    void extractionDidStart(ArchiveObject&, std::function<void()> handled);
    void extractionDidFail(ArchiveObject&, std::function<void()> handled);
    void extractionDidSucceed(ArchiveObject&, std::function<void()> handled);
    void extractionDidComplete(ArchiveObject&, std::function<void()> handled);
    // Foyer's own: how far the job is.
    void extractionDidProgress(ArchiveObject&, const ExtractionFigures&, std::function<void()> handled);

    // InstallerExtension/Downloads.cpp
    ScriptValue downloadFile(const std::string& url, const std::string& destination);
    // The download's notices, on the main thread. None waits for the page: `handled` runs once
    // the page has heard the last notification a notice makes (a data notice: once it began to).
    void downloadDidBegin(DownloadObject&, std::function<void()> handled);
    void downloadDidReceiveDataOfLength(DownloadObject&, uint64_t length, NotificationCompletion);
    void downloadDidFailWithError(DownloadObject&, const std::string& errorDescription, std::function<void()> handled);
    void downloadDidFinish(DownloadObject&, std::function<void()> handled);

    // InstallerExtension/Dialogs.cpp
    void alertWithTitle(const std::string& title, const std::string& message);
    void confirmWithTitle(const std::string& title, const std::string& message);

    // Foyer's own calls, beside the ones above.

    // InstallerExtension/Unattended.cpp: for unattended runs.
    bool isUnattended();
    void setExitStatus(const ScriptValue& status, const ScriptValue& reason);

    // InstallerExtension/Choosers.cpp: the chosen absolute path, or null when cancelled.
    ScriptValue chooseFolder(const std::string& title, const std::string& startPath);
    ScriptValue chooseFile(const std::string& title, const std::string& startPath, const ScriptValue& patterns);

    // InstallerExtension/Commands.cpp: an unstarted command object, or null.
    ScriptValue command(const ScriptValue& launchPath, const ScriptValue& arguments);
    // The task "runCommand" and command objects run: the environment dictionary whole and alone,
    // no input, the shell's working directory; elevated through pkexec when the bundle allows it.
    // None when it must not run; `failure` then holds what to log, or nothing.
    std::optional<Task> commandTask(
        const std::string& path, const std::vector<std::string>& arguments, bool elevated, std::string& failure);
    // The command's notifications, on the main thread; none waits for the page.
    void commandDidReadLine(CommandObject&, const std::string& line, const char* stream, NotificationCompletion);
    void commandDidComplete(CommandObject&, int status, std::function<void()> handled);

    // InstallerExtension/Language.cpp: the language of the shell's own texts; true when the shell
    // has it, false (nothing changed) for a code it has no translation for or a malformed one.
    bool setLanguage(const ScriptValue& code);
    // The code as set, else what the system's language maps to.
    std::string language();
    // The same for the whole run, from `chooser` (a page's name, "the answers file"): every page
    // hears "languageChanged" when it changed.
    static bool chooseLanguage(const std::string& code, const std::string& chooser);
    static std::string currentLanguage();
    // InstallerExtension/Desktop.cpp: a menu entry, or the bundle's uninstall entry; its path, or
    // null with the reason logged.
    ScriptValue addDesktopEntry(const ScriptValue& entry);
    // InstallerExtension/Receipts.cpp: what the install made, kept after the run.
    // An item a command made, which the shell cannot see; true when it is in the receipt.
    bool recordInstalledItem(const StringArgument& path);
    // The receipt as it was when this run started ("version", "date", "complete", "items"), or null.
    ScriptValue installedVersion();
    // Removes the installed version as an uninstall does, without alerts; true when all went.
    bool uninstallInstalled();

    // The web view's client.
    std::shared_ptr<ShellObject> webViewScriptObject(WebView&) override;
    void webViewDidFinishLoad(WebView&) override;
    void webViewDidFailLoad(WebView&, const std::string& failingURI, const std::string& reason) override;
    void webViewDragDestinationAction(WebView&) override;
    void webViewWillPerformDragSourceAction(WebView&) override;
    void webViewSetFrame(WebView&) override;
    Rect webViewFrame(WebView&) override;
    void webViewRunJavaScriptAlert(WebView&, const std::string& message) override;
    bool webViewRunJavaScriptConfirm(WebView&, const std::string& message) override;
    std::optional<std::string> webViewRunJavaScriptPrompt(
        WebView&, const std::string& message, const std::string& defaultText) override;
    void webViewDidRefusePrint(WebView&) override;
    void webViewDidIgnoreClose(WebView&) override;
    void webViewDidLogConsoleMessage(WebView&, const ConsoleMessage&) override;
    void webViewDidDropConsoleMessages(WebView&, uint64_t count) override;
    void webViewWebProcessTerminated(WebView&) override;

    // A page made outside a run tells nobody what it does.
    InstallerExtension(const std::string& name, const std::string& url, RunObserver& = RunObserver::none());

private:
    void scheduleAutomationScript();

    std::string m_extensionName;
    std::string m_extensionURL;
    std::unique_ptr<WebView> m_view;
    AppDelegate* m_appDelegate { nullptr };
    RunObserver& m_run;
    // Each "pluginShow" the page heard; an automation script runs for the latest only.
    uint64_t m_showCount { 0 };
};

}
