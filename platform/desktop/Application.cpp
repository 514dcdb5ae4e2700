#include "platform/desktop/Application.h"

#include "platform/desktop/Window.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <new>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Foyer {

namespace {

    std::atomic<bool> s_terminationRequested { false };
    // Written by the signal handler, read by a source on the main loop.
    int s_signalPipe[2] { -1, -1 };

    void handleQuitSignal(int)
    {
        int savedErrno = errno;
        s_terminationRequested.store(true);
        char byte = 1;
        // A full pipe already holds a wake-up; nothing is lost by dropping this one.
        [[maybe_unused]] ssize_t written = ::write(s_signalPipe[1], &byte, 1);
        errno = savedErrno;
    }

    gboolean signalPipeReadable(gint descriptor, GIOCondition, gpointer)
    {
        char buffer[64];
        while (::read(descriptor, buffer, sizeof buffer) > 0) { }
        // A second Ctrl+C while the pages hear "pluginUninit" must not cut their termination short.
        if (!Application::shared().isTerminating())
            Application::shared().terminate();
        return G_SOURCE_CONTINUE;
    }

}

Application& Application::shared()
{
    // Never destroyed: exit() runs while pages and their views may still be live, and tearing the
    // window down behind them then helps nobody.
    alignas(Application) static unsigned char storage[sizeof(Application)];
    static Application* application = ::new (storage) Application();
    return *application;
}

Application::Application() = default;
Application::~Application() = default;

bool Application::terminationRequested() { return s_terminationRequested.load(); }

void Application::installSignalHandlers()
{
    if (s_signalPipe[0] >= 0)
        return;
    if (::pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        std::perror("foyer: pipe2");
        return;
    }
    g_unix_fd_add_full(G_PRIORITY_HIGH, s_signalPipe[0], G_IO_IN, signalPipeReadable, nullptr, nullptr);

    struct sigaction action { };
    action.sa_handler = handleQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        ::sigaction(signal, &action, nullptr);
}

void Application::run(ApplicationDelegate& delegate)
{
    m_delegate = &delegate;
    std::setlocale(LC_ALL, "");
    // X11 first, also under XWayland: window placement and frame extents depend on it.
    gdk_set_allowed_backends("x11,*");
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("foyer: cannot open the display\n", stderr);
        std::exit(EXIT_FAILURE);
    }
    installSignalHandlers();

    Window& window = this->window();
    showIcon(window);
    // A window without a handler of its own still quits when closed, where the delegate wants that.
    window.setCloseRequestHandler([this] {
        if (m_delegate->applicationShouldTerminateAfterLastWindowClosed())
            terminate();
    });

    delegate.awakeFromNib();
    if (s_terminationRequested)
        terminate();
    window.makeKeyAndOrderFront();
    delegate.applicationDidFinishLaunching();
    gtk_main();
    // Nothing quits the main loop but termination, which never returns here.
    terminate();
}

// The bundle's own icon when it names one, else the shell's, from the icon theme.
void Application::showIcon(Window& window)
{
    auto icon = Bundle::mainBundle().iconPath();
    if (!icon) {
        window.setIconName("foyer");
        return;
    }
    std::string error;
    if (!window.setIconFromFile(*icon, &error)) {
        systemLog("Could not load the bundle's icon " + *icon + ": " + error);
        window.setIconName("foyer");
    }
}

void Application::terminate(std::optional<int> exitStatus)
{
    if (m_isTerminating)
        exitProcess();
    m_isTerminating = true;
    m_exitStatus = exitStatus.value_or(m_quitStatus);
    if (m_delegate)
        m_delegate->applicationShouldTerminate();
    exitProcess();
}

void Application::restart(const std::string& name, const std::string& value)
{
    if (!m_isTerminating)
        m_restartEnvironment = std::make_pair(name, value);
    terminate(0);
}

namespace {
    // The arguments this process was started with, as the kernel keeps them.
    std::vector<std::string> ownArguments()
    {
        std::vector<std::string> arguments;
        std::string all;
        if (FILE* file = std::fopen("/proc/self/cmdline", "rb")) {
            char buffer[4096];
            size_t count;
            while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
                all.append(buffer, count);
            std::fclose(file);
        }
        for (size_t start = 0; start < all.size();) {
            size_t end = all.find('\0', start);
            if (end == std::string::npos)
                end = all.size();
            arguments.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return arguments;
    }
}

void Application::exitProcess()
{
    if (m_delegate) {
        // A second terminate() from inside it ends here, not in a second call.
        auto* delegate = std::exchange(m_delegate, nullptr);
        delegate->applicationWillExit(m_exitStatus);
    }
    std::fflush(nullptr);
    if (m_restartEnvironment) {
        auto arguments = ownArguments();
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        setenv(m_restartEnvironment->first.c_str(), m_restartEnvironment->second.c_str(), 1);
        // By its own path rather than /proc/self/exe, so the process keeps its name.
        char path[4096];
        ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
        path[length > 0 ? length : 0] = '\0';
        if (!arguments.empty())
            execv(length > 0 ? path : "/proc/self/exe", argv.data());
        systemLog(std::string("Could not start again: ") + std::strerror(errno));
        std::fflush(nullptr);
        std::exit(EXIT_FAILURE);
    }
    std::exit(m_exitStatus);
}

Window& Application::window()
{
    if (!m_window)
        m_window = std::make_unique<Window>();
    return *m_window;
}

Window* Application::mainWindow() { return m_window && m_window->isVisible() ? m_window.get() : nullptr; }

void Application::runNestedUntil(const std::function<bool()>& done)
{
    while (!done())
        g_main_context_iteration(nullptr, TRUE);
}

}
