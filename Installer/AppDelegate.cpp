#include "Installer/AppDelegate.h"

#include "Installer/ArchiveManager.h"
#include "Installer/ArchiveObject.h"
#include "Installer/CommandObject.h"
#include "Installer/DownloadObject.h"
#include "Installer/InstallerExtension.h"
#include "Installer/ReceiptRecorder.h"
#include "Installer/ScriptExposure.h"
#include "Installer/Startup.h"
#include "platform/desktop/Alert.h"
#include "platform/desktop/Window.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileUtilities.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/PropertyList.h"
#include "platform/network/URLLoader.h"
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

    // How long an entering page may take to be drawn before it hears "pluginShow" all the same: a
    // frame takes a few milliseconds, but a window that is not on the screen draws none.
    constexpr int64_t drawnTimeoutMilliseconds = 500;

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
        bool isDirectory(const std::string& path) override
        {
            struct stat status;
            return !::stat(path.c_str(), &status) && S_ISDIR(status.st_mode);
        }
        bool copyFolder(const std::string& source, const std::string& destination, std::string& reason) override
        {
            return replaceWithCopyOfFolder(source, destination, &reason);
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
        bool hasPage(const std::string& pagePath) override
        {
            struct stat status;
            return !::stat(pagePath.c_str(), &status) && S_ISREG(status.st_mode);
        }
        std::vector<std::string> archiveEntries(const std::string& archivePath) override
        {
            // A pipe was read to its end by the unpacking; opened again it would wait for ever.
            struct stat status;
            ArchiveManager* manager = ArchiveManager::sharedInstance();
            if (!manager || ::stat(archivePath.c_str(), &status) || !S_ISREG(status.st_mode))
                return {};
            return manager->filesInArchive(archivePath).value_or(std::vector<std::string> {});
        }
        bool isTerminationRequested() override { return Application::terminationRequested(); }
        // The main loop runs meanwhile: the web process the first view started gets ready.
        void waitForUnpacking(const std::function<bool()>& isDone) override
        {
            while (!isDone())
                g_main_context_iteration(nullptr, TRUE);
        }
        void unpackingProgressed() override { g_main_context_wakeup(nullptr); }
        void log(const std::string& line) override
        {
            systemLog(line);
            // The line that says which extension failed and why: what a report's reader needs.
            m_lastLine = line;
        }
        const std::string& lastLine() const { return m_lastLine; }

    private:
        unsigned m_threadsPerArchive;
        std::string m_lastLine;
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
    m_stack.reset(0);
    m_environment.clear();

    // Before anything the shell shows, its start-up alerts too.
    if (auto language = m_run.answers().language())
        InstallerExtension::chooseLanguage(*language, "the answers file");
    createTemporaryDirectory();
    const Bundle& bundle = Bundle::mainBundle();
    ReceiptRecorder::shared().begin(bundle, m_temporaryDirectory);
    PropertyDictionary preferences = startupPreferences(bundle);
    setUpEnvironment(preferences);
    setUpWindow(bundle, preferences);
    const PropertyArray& entries = extensionEntries(preferences);
    startWebEngine(bundle, entries);
    makePages(bundle, entries);
}

void AppDelegate::createTemporaryDirectory()
{
    auto temporaryDirectory = makeTemporaryDirectory("/tmp/Installer.", 5);
    if (!temporaryDirectory)
        failStartup("Failed to create temporary directory", Startup::Failure::CouldNotInitialize);
    m_temporaryDirectory = *temporaryDirectory;
}

PropertyDictionary AppDelegate::startupPreferences(const Bundle& bundle)
{
    auto preferences = readPreferences(bundle);
    if (!preferences)
        failStartup("Could not load InstallerPreferences.plist", Startup::Failure::CouldNotInitialize);
    for (const std::string& warning : Startup::unknownKeyWarnings(bundle.infoDictionary(), *preferences))
        systemLog(warning);
    return std::move(*preferences);
}

void AppDelegate::setUpEnvironment(const PropertyDictionary& preferences)
{
    m_environment = Startup::makeEnvironment(
        [](const char* name) { return std::getenv(name); }, preferences, m_temporaryDirectory);
    // What the administrator gave this run goes over what the author gave every run.
    for (const auto& [name, value] : m_run.answers().environment()) {
        if (name != "TMPDIR")
            m_environment[name] = value;
    }
}

void AppDelegate::setUpWindow(const Bundle& bundle, const PropertyDictionary& preferences)
{
    std::string title = bundle.infoString("CFBundleName").value_or("");
    Window& window = this->window();
    window.setTitle(title);
    window.setMovableByWindowBackground(true);
    window.setMovable(true);
    Size size = Startup::windowSize(preferences);
    window.setFrame({ 0, 0, size.width, size.height });
    window.center();
    window.setLoadingText(title);
    window.setCloseRequestHandler([this] { quit(); });
    window.setQuitShortcutHandler([this] { quitWithConfirm(); });
}

const PropertyArray& AppDelegate::extensionEntries(const PropertyDictionary& preferences)
{
    const PropertyValue* extensions = find(preferences, "Extensions");
    if (!extensions) {
        systemLog("Could not find key: Extensions");
        m_run.setExitReason("Could not find key: Extensions");
        Application::shared().terminate(Startup::startupFailureStatus);
    }
    const PropertyArray* entries = extensions->array();
    if (!entries)
        failStartup("Extensions is not an array", Startup::Failure::CouldNotLocate);

    if (Application::terminationRequested())
        Application::shared().terminate();
    return *entries;
}

void AppDelegate::startWebEngine(const Bundle& bundle, const PropertyArray& entries)
{
    auto& webContext = WebContext::shared();
    if (bundle.infoFlag("FoyerDevelopment"))
        m_isDevelopmentMode = true;
    if (m_isDevelopmentMode) {
        systemLog("Development mode: the web inspector is on, F5 and Ctrl+R reload the shown page, and an "
                  "extension may be a folder");
        webContext.setDevelopmentMode(true);
        window().setReloadShortcutHandler([this] { reloadShownExtension(); });
    }

    m_hasWebContext = true;
    // Only the folders the extensions unpack into: a page may download anything into the
    // temporary directory beside them.
    std::vector<std::string> trustedFolders;
    for (auto& value : entries) {
        if (auto entry = Startup::extensionEntry(value))
            trustedFolders.push_back(std::string(m_environment["TMPDIR"]) + "/" + entry->name);
    }
    if (!webContext.initialize(m_temporaryDirectory, std::move(trustedFolders)))
        failStartup(nullptr, Startup::Failure::CouldNotInitialize);

    // The web process starts, and loads its extension, while the archives unpack. Its extension
    // learns the classes a page can see when it connects, so they exist first.
    registerScriptClasses();
    webContext.prewarm();
}

void AppDelegate::makePages(const Bundle& bundle, const PropertyArray& entries)
{
    auto folders = m_isDevelopmentMode ? Startup::ExtensionFolders::Copied : Startup::ExtensionFolders::Refused;
    // Before the first archive is read: start-up, the pages' jobs and their listings decode alike.
    ArchiveManager::setDecompressesArchives(bundle.infoFlag("FoyerCompressedArchives"));
    // Archives unpack side by side, one on each processor as far as there are archives (up to
    // twice one job's threads), each with its share of the processors: the first page waits for
    // the last archive, and ten archives on eight threads would take two rounds.
    unsigned processors = ArchiveManager::processors();
    unsigned threadsPerArchive = ArchiveManager::defaultExtractionThreads();
    unsigned sideBySide
        = static_cast<unsigned>(std::clamp<size_t>(entries.size(), 1, std::min(processors, 2 * threadsPerArchive)));
    ShellExtensionServices services(std::clamp(processors / sideBySide, 1u, threadsPerArchive));
    const std::string destination = m_environment["TMPDIR"];
    auto preparations
        = Startup::prepareExtensions(entries, destination, bundle.bundlePath(), services, sideBySide, folders);
    if (std::holds_alternative<Startup::TerminationRequested>(preparations))
        Application::shared().terminate();
    if (auto* failure = std::get_if<Startup::Failure>(&preparations)) {
        m_run.setExitReason(std::string(Startup::failureMessage(*failure)) + ": " + services.lastLine());
        failStartup(nullptr, *failure);
    }
    for (auto& prepared : std::get<std::vector<Startup::PreparedExtension>>(preparations)) {
        // The list holds only real pages; one that cannot be made leaves an installer that cannot run.
        auto page = InstallerExtension::initWithName(prepared.name, prepared.pageURL, m_run);
        if (!page)
            failStartup(nullptr, Startup::Failure::CouldNotInitialize);
        page->setAppDelegate(this);
        if (!prepared.sourceFolder.empty())
            m_extensionFolders[page.get()] = { prepared.sourceFolder, destination + "/" + prepared.name };
        m_extensions.push_back(std::move(page));
    }
    m_stack.reset(m_extensions.size());
}

void AppDelegate::failStartup(const char* logLine, Startup::Failure failure)
{
    if (logLine)
        systemLog(logLine);
    std::string message = localized(Startup::failureMessage(failure));
    m_run.setExitReason(
        logLine ? std::string(Startup::failureMessage(failure)) + ": " + logLine : Startup::failureMessage(failure));
    if (!m_run.answer(DialogKind::Alert, "", localized("Error"), message)) {
        Alert::alertWithMessageText(localized("Error"), localized("OK"), std::nullopt, std::nullopt, message)
            ->runModal();
        m_run.recordAnswer(DialogKind::Alert, "", localized("Error"), message, "acknowledged");
    }
    Application::shared().terminate(Startup::startupFailureStatus);
}

void AppDelegate::applicationDidFinishLaunching()
{
    systemLog("applicationDidFinishLaunching");
    m_run.watchForStall([](const std::string&) {
        if (!Application::shared().isTerminating())
            Application::shared().terminate(Startup::timedOutStatus);
    });
    for (auto& page : m_extensions)
        page->load();
}

void AppDelegate::applicationWillExit(int exitStatus)
{
    // A restart is no end: the next process runs on, and until it ends the receipt stays incomplete.
    if (Application::shared().isRestarting())
        ReceiptRecorder::shared().suspend();
    else
        ReceiptRecorder::shared().finish(exitStatus);
    m_run.finish(exitStatus);
}

void AppDelegate::extensionDidLoad(InstallerExtension& page)
{
    for (size_t index = 0; index < m_extensions.size(); ++index) {
        if (m_extensions[index].get() == &page)
            return m_stack.pageHasLoaded(index);
    }
}

void AppDelegate::extensionIsReady(InstallerExtension& page)
{
    for (size_t index = 0; index < m_extensions.size(); ++index) {
        if (m_extensions[index].get() == &page)
            return m_stack.pageIsReady(index);
    }
}

void AppDelegate::webProcessDidTerminate()
{
    // Every view hears of the one process; one reload serves them all.
    if (m_stack.isReloading() || Application::shared().isTerminating())
        return;
    systemLog("The pages' web process ended unexpectedly; loading the pages again");
    m_stack.beginReload();
    MainThread::dispatch([this] {
        for (auto& extension : m_extensions)
            extension->load();
    });
}

void AppDelegate::reloadShownExtension()
{
    auto shownIndex = m_stack.shown();
    // Before the first page shows, and while all pages load again, there is no page to reload.
    if (!shownIndex || m_stack.isReloading())
        return;
    auto& shown = *m_extensions[*shownIndex];
    if (auto folder = m_extensionFolders.find(&shown); folder != m_extensionFolders.end()) {
        std::string error;
        // The page loads again all the same: the author sees what the folder gave, or its failure.
        if (!replaceWithCopyOfFolder(folder->second.source, folder->second.copy, &error))
            systemLog("Extension " + shown.extensionName() + ": cannot copy the folder " + folder->second.source + ": "
                + error);
    }
    systemLog("Reloading " + shown.extensionName());
    m_stack.beginShownReload();
    shown.view().reload();
}

bool AppDelegate::sendLifecycleEvent(size_t page, const std::string& name)
{
    // Held while its listeners run: they may do anything.
    auto extension = m_extensions[page];
    return extension->sendLifecycleEvent(name) != EventDelivery::NoDocument;
}

void AppDelegate::present(size_t page) { window().setContentView(&m_extensions[page]->view()); }

void AppDelegate::waitUntilDrawn(size_t page)
{
    // Held while the main loop runs: a page may do anything meanwhile.
    auto extension = m_extensions[page];
    extension->view().waitUntilDrawn(drawnTimeoutMilliseconds);
}

void AppDelegate::applicationWasInterrupted(const Interruption& interruption) { m_run.interrupted(interruption.cause); }

void AppDelegate::applicationShouldTerminate()
{
    // From here on no job notification reaches a page, and no job thread writes into the
    // temporary directory once it is being removed.
    ArchiveObject::stopAllAndWait();
    s_startupUnpacking.stopAndWait();
    DownloadObject::cancelAll();
    for (auto& page : m_extensions) {
        // Termination always ends: a page that stays silent this long (an endless loop) is given
        // up on, and its web process with it, which all pages share.
        if (page->sendLifecycleEvent("pluginUninit", uninitTimeoutMilliseconds) == EventDelivery::TimedOut) {
            systemLog("Gave up waiting for " + page->extensionName() + " to answer pluginUninit");
            page->view().terminateWebProcess();
        }
    }
    // Commands still running end with the installer, not after it in a folder it removes.
    CommandObject::cancelAllAndWait();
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

std::string AppDelegate::shownExtensionName()
{
    auto shown = m_stack.shown();
    return shown ? m_extensions[*shown]->extensionName() : std::string();
}

bool AppDelegate::isShown(const InstallerExtension& page) const
{
    auto shown = m_stack.shown();
    return shown && m_extensions[*shown].get() == &page;
}

void AppDelegate::quitWithConfirm()
{
    if (Application::shared().isTerminating())
        return;
    std::string title = localized("Quit?");
    std::string message = localized("Are you sure you want to quit?");
    std::string page = shownExtensionName();
    bool isConfirmed = false;
    if (auto answer = m_run.answer(DialogKind::QuitWithConfirm, page, title, message))
        isConfirmed = answer->isOk;
    else {
        auto alert = Alert::alertWithMessageText(title, localized("Yes"), localized("No"), std::nullopt, message);
        isConfirmed = alert->runModal() == Alert::defaultReturn;
        m_run.recordAnswer(DialogKind::QuitWithConfirm, page, title, message, isConfirmed ? "Yes" : "No");
    }
    if (isConfirmed)
        Application::shared().terminate();
}
}
