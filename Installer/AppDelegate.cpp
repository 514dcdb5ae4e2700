#include "Installer/AppDelegate.h"

#include "Installer/ArchiveManager.h"
#include "Installer/ArchiveObject.h"
#include "Installer/InstallerExtension.h"
#include "Installer/ScriptExposure.h"
#include "Installer/Startup.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/Bundle.h"
#include "platform/desktop/Log.h"
#include "platform/desktop/Window.h"
#include "platform/foundation/FileUtilities.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/URLLoader.h"
#include "platform/web/WebContext.h"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <glib.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <variant>

namespace Foyer {

namespace {

    // How long a page may stay silent while it hears "pluginUninit": its listeners may run
    // commands and dialogs for as long as they like, but a page that neither calls nor answers for
    // this long is stuck.
    constexpr int64_t uninitTimeoutMilliseconds = 5000;

    // Start-up's unpacking, which termination stops and waits for before it removes the temporary
    // directory: a quit command may arrive while start-up waits in the main loop.
    struct StartupUnpacking {
        std::atomic<bool> isStopRequested { false };
        std::mutex lock;
        std::condition_variable ended;
        unsigned running { 0 };

        void stopAndWait()
        {
            isStopRequested = true;
            std::unique_lock guard(lock);
            ended.wait(guard, [&] { return !running; });
        }
    };
    StartupUnpacking s_startupUnpacking;

    class ShellExtensionServices final : public Startup::ExtensionServices {
    public:
        // Archives unpacked side by side share the processors.
        explicit ShellExtensionServices(unsigned threadsPerArchive)
            : m_threadsPerArchive(threadsPerArchive)
        {
        }

        std::optional<std::vector<uint8_t>> download(const std::string& url, std::string& reason) override
        {
            return dataWithContentsOfURL(url, &reason);
        }
        bool saveAtomically(const std::string& path, std::span<const uint8_t> data, std::string& reason) override
        {
            return writeFileAtomically(path, data, &reason);
        }
        bool exists(const std::string& path, std::string& reason) override
        {
            struct stat status;
            if (!::stat(path.c_str(), &status))
                return true;
            reason = g_strerror(errno);
            return false;
        }
        std::optional<std::string> sha256(const std::string& path, std::string& reason) override
        {
            return Startup::fileSHA256(path, &reason);
        }
        bool extract(const std::string& archivePath, const std::string& destination, std::string& reason) override
        {
            ArchiveManager* manager = ArchiveManager::sharedInstance();
            if (!manager) {
                reason = "the archive library cannot be loaded";
                return false;
            }
            {
                std::lock_guard guard(s_startupUnpacking.lock);
                ++s_startupUnpacking.running;
            }
            bool isExtracted = manager->extractArchive(
                archivePath, destination, &s_startupUnpacking.isStopRequested, &reason, nullptr, m_threadsPerArchive);
            std::lock_guard guard(s_startupUnpacking.lock);
            --s_startupUnpacking.running;
            s_startupUnpacking.ended.notify_all();
            return isExtracted;
        }
        bool isTerminationRequested() override { return Application::terminationRequested(); }
        // The main loop runs meanwhile: the web process the first view started gets ready.
        void waitForUnpacking(const std::function<bool()>& isDone) override
        {
            while (!isDone())
                g_main_context_iteration(nullptr, TRUE);
        }
        void unpackingProgressed() override { g_main_context_wakeup(nullptr); }
        void log(const std::string& line) override { systemLog(line); }

    private:
        unsigned m_threadsPerArchive;
    };

    // The external file named by "PREFERENCES" when it gives a dictionary, else the bundle's own.
    std::optional<PropertyDictionary> readPreferences(const Bundle& bundle)
    {
        auto externalURL = bundle.infoString("PREFERENCES");
        if (externalURL && !externalURL->empty()) {
            std::optional<PropertyDictionary> external;
            if (auto data = dataWithContentsOfURL(*externalURL))
                external = parsePropertyListDictionary(*data);
            systemLog("Using external preferences file");
            if (external)
                return external;
        }
        std::optional<PropertyDictionary> internal;
        if (auto path = bundle.pathForResource("InstallerPreferences", "plist"))
            internal = readPropertyListDictionary(*path);
        systemLog("Using internal preferences file");
        return internal;
    }

}

AppDelegate& AppDelegate::shared()
{
    static AppDelegate delegate;
    return delegate;
}

Window& AppDelegate::window() { return Application::shared().window(); }

void AppDelegate::awakeFromNib()
{
    m_extensions.clear();
    m_environment.clear();

    auto temporaryDirectory = makeTemporaryDirectory("/tmp/Installer.", 5);
    if (!temporaryDirectory)
        failStartup("Failed to create temporary directory", Startup::Failure::CouldNotInitialize);
    m_temporaryDirectory = *temporaryDirectory;

    const Bundle& bundle = Bundle::mainBundle();
    auto preferences = readPreferences(bundle);
    if (!preferences)
        failStartup("Could not load InstallerPreferences.plist", Startup::Failure::CouldNotInitialize);
    for (const std::string& warning : Startup::unknownKeyWarnings(bundle.infoDictionary(), *preferences))
        systemLog(warning);

    m_environment = Startup::makeEnvironment(
        [](const char* name) { return std::getenv(name); }, *preferences, m_temporaryDirectory);

    std::string title = bundle.infoString("CFBundleName").value_or("");
    Window& window = this->window();
    window.setTitle(title);
    window.setMovableByWindowBackground(true);
    window.setMovable(true);
    Size size = Startup::windowSize(*preferences);
    window.setFrame({ 0, 0, size.width, size.height }, false);
    window.center();
    window.setLoadingText(title);
    window.setCloseRequestHandler([this] { quit(); });
    window.setQuitShortcutHandler([this] { quitWithConfirm(); });

    const PropertyValue* extensions = find(*preferences, "Extensions");
    if (!extensions) {
        systemLog("Could not find key: Extensions");
        Application::shared().terminate(Startup::startupFailureStatus);
    }
    const PropertyArray* entries = extensions->array();
    if (!entries)
        failStartup("Extensions is not an array", Startup::Failure::CouldNotLocate);

    if (Application::terminationRequested())
        Application::shared().terminate();

    m_hasWebContext = true;
    if (!WebContext::shared().initialize(m_temporaryDirectory))
        failStartup(nullptr, Startup::Failure::CouldNotInitialize);

    // The web process starts, and loads its extension, while the archives unpack. Its extension
    // learns the classes a page can see when it connects, so they exist first.
    registerScriptClasses();
    WebContext::shared().prewarm();

    unsigned processors = ArchiveManager::defaultExtractionThreads();
    unsigned sideBySide = static_cast<unsigned>(std::clamp<size_t>(entries->size(), 1, processors));
    ShellExtensionServices services(std::max(1u, processors / sideBySide));
    const std::string destination = m_environment["TMPDIR"];
    auto preparations = Startup::prepareExtensions(*entries, destination, bundle.bundlePath(), services, sideBySide);
    if (std::holds_alternative<Startup::TerminationRequested>(preparations))
        Application::shared().terminate();
    if (auto* failure = std::get_if<Startup::Failure>(&preparations))
        failStartup(nullptr, *failure);
    for (auto& prepared : std::get<std::vector<Startup::PreparedExtension>>(preparations)) {
        // The list holds only real pages; one that cannot be made leaves an installer that cannot run.
        auto page = InstallerExtension::initWithName(prepared.name, prepared.pageURL);
        if (!page)
            failStartup(nullptr, Startup::Failure::CouldNotInitialize);
        page->setAppDelegate(this);
        m_extensions.push_back(std::move(page));
    }
}

void AppDelegate::failStartup(const char* logLine, Startup::Failure failure)
{
    if (logLine)
        systemLog(logLine);
    Alert::alertWithMessageText(
        localized("Error"), localized("OK"), std::nullopt, std::nullopt, localized(Startup::failureMessage(failure)))
        ->runModal();
    Application::shared().terminate(Startup::startupFailureStatus);
}

void AppDelegate::applicationDidFinishLaunching()
{
    systemLog("applicationDidFinishLaunching");
    for (auto& page : m_extensions)
        page->load();
}

void AppDelegate::extensionIsReady(InstallerExtension& page)
{
    if (m_reloadingExtensions.erase(&page)) {
        // The shown page comes back where it was; no other page takes its place. Before any page
        // was shown, that is the first one, as at launch.
        if (&page == m_reloadingShownExtension) {
            m_reloadingShownExtension = nullptr;
            if (window().contentView() != &page.view())
                window().setContentView(&page.view());
            page.sendLifecycleEvent("pluginShow");
        }
        return;
    }
    // A page another page moved to before its document existed hears of it now.
    if (page.owesShow() && window().contentView() == &page.view()) {
        page.sendLifecycleEvent("pluginShow");
        return;
    }
    if (m_extensions.empty() || m_extensions.front().get() != &page)
        return;
    window().setContentView(&page.view());
    page.sendLifecycleEvent("pluginShow");
}

void AppDelegate::webProcessDidTerminate()
{
    // Every view hears of the one process; one reload serves them all.
    if (!m_reloadingExtensions.empty() || Application::shared().isTerminating())
        return;
    systemLog("The pages' web process ended unexpectedly; loading the pages again");
    m_reloadingShownExtension = m_extensions.empty() ? nullptr : m_extensions.front().get();
    for (auto& extension : m_extensions) {
        m_reloadingExtensions.insert(extension.get());
        if (window().contentView() == &extension->view())
            m_reloadingShownExtension = extension.get();
    }
    MainThread::dispatch([this] {
        for (auto& extension : m_extensions)
            extension->load();
    });
}

void AppDelegate::applicationShouldTerminate()
{
    // From here on no job notification reaches a page, and no job thread writes into the
    // temporary directory once it is being removed.
    ArchiveObject::stopAllAndWait();
    s_startupUnpacking.stopAndWait();
    for (auto& page : m_extensions) {
        // Termination always ends: a page that stays silent this long (an endless loop) is given
        // up on, and its web process with it, which all pages share.
        if (page->sendLifecycleEvent("pluginUninit", uninitTimeoutMilliseconds) == EventDelivery::TimedOut) {
            systemLog("Gave up waiting for " + page->extensionName() + " to answer pluginUninit");
            page->view().terminateWebProcess();
        }
    }
    if (m_hasWebContext)
        WebContext::shared().shutdown();
    // Always the directory start-up made: a page may have pointed "TMPDIR" anywhere since.
    if (!m_temporaryDirectory.empty()) {
        std::string error;
        if (!removeTree(m_temporaryDirectory, &error))
            systemLog("Failed to remove temporary directory: " + error);
    }
}

// A page may ask to quit while termination is already telling pages "pluginUninit"; that
// termination ends the process anyway, and a second one would end it before the directory is gone.
void AppDelegate::quit()
{
    if (Application::shared().isTerminating())
        return;
    Application::shared().terminate();
}

void AppDelegate::quitWithConfirm()
{
    if (Application::shared().isTerminating())
        return;
    auto alert = Alert::alertWithMessageText(
        localized("Quit?"), "Yes", "No", std::nullopt, localized("Are you sure you want to quit?"));
    if (alert->runModal() == Alert::defaultReturn)
        Application::shared().terminate();
}

}
