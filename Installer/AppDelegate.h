#pragma once

#include "Installer/EnvironmentValue.h"
#include "Installer/ExtensionStack.h"
#include "Installer/UnattendedRun.h"
#include "platform/desktop/Application.h"
#include "platform/foundation/PropertyList.h"
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Foyer {

class Bundle;
class InstallerExtension;
class Window;
namespace Startup {
    enum class Failure;
}

// Start-up, the extension list, the environment dictionary, showing the first page and quitting.
class AppDelegate final : public ApplicationDelegate, private ExtensionStack::Client {
public:
    using Environment = Foyer::Environment;

    static AppDelegate& shared();

    // The run: what pages report of it, and how it answers for a person who is not there. It
    // outlives every page.
    UnattendedRun& run() { return m_run; }
    Window& window();
    const std::vector<std::shared_ptr<InstallerExtension>>& extensions() const { return m_extensions; }
    // Which page is shown, and the moves between them.
    ExtensionStack& stack() { return m_stack; }
    Environment& environment() { return m_environment; }
    // The directory start-up made; removed at termination whatever "TMPDIR" holds by then.
    const std::string& temporaryDirectory() const { return m_temporaryDirectory; }

    // An author's edit-reload run (foyer --dev, or "FoyerDevelopment" in Info.plist): the
    // inspector is on, F5 and Ctrl+R reload the shown page, and an extension may be a folder,
    // read again on each reload. Set before the run.
    void setDevelopmentMode(bool isOn) { m_isDevelopmentMode = isOn; }

    void awakeFromNib() override;
    void applicationDidFinishLaunching() override;
    void applicationWasInterrupted(const Interruption&) override;
    void applicationShouldTerminate() override;
    bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }
    void applicationWillExit(int exitStatus) override;

    // The page's document has loaded (its scripts have run); it is about to hear "pluginInit".
    void extensionDidLoad(InstallerExtension&);
    void extensionIsReady(InstallerExtension&);
    // The pages' web process died: every page loads again, and the one that was shown stays so.
    void webProcessDidTerminate();
    // Development mode's F5: the shown page is read again from its folder, if it has one, and
    // loaded again; it hears "pluginInit" and "pluginShow" as at launch.
    void reloadShownExtension();
    void quit();
    void quitWithConfirm();
    // The shown extension's name, or "" before the first is shown.
    std::string shownExtensionName();
    bool isShown(const InstallerExtension&) const;

private:
    AppDelegate() = default;
    // Start-up's steps, in their order; one that cannot be taken ends the run.
    void createTemporaryDirectory();
    PropertyDictionary startupPreferences(const Bundle&);
    void setUpEnvironment(const PropertyDictionary& preferences);
    void setUpWindow(const Bundle&, const PropertyDictionary& preferences);
    const PropertyArray& extensionEntries(const PropertyDictionary& preferences);
    void startWebEngine(const Bundle&, const PropertyArray& entries);
    void makePages(const Bundle&, const PropertyArray& entries);
    // Shows the alert and terminates; never returns.
    [[noreturn]] void failStartup(const char* logLine, Startup::Failure);

    bool sendLifecycleEvent(size_t page, const std::string& name) override;
    void present(size_t page) override;
    void waitUntilDrawn(size_t page) override;

    // First, so it is the last to go: pages and what they made report to it as they end.
    UnattendedRun m_run;
    std::vector<std::shared_ptr<InstallerExtension>> m_extensions;
    ExtensionStack m_stack { *this };
    Environment m_environment;
    std::string m_temporaryDirectory;
    // Set once start-up has asked for the web engine, so termination tears down what was set up.
    bool m_hasWebContext { false };
    bool m_isDevelopmentMode { false };
    // In development mode, the extensions read from a folder: the folder, and its copy that the
    // page is loaded from.
    struct ExtensionFolder {
        std::string source;
        std::string copy;
    };
    std::map<const InstallerExtension*, ExtensionFolder> m_extensionFolders;
};
}
