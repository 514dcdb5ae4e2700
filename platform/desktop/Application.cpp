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
#include <dlfcn.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <new>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Foyer {

namespace {

    std::atomic<bool> s_terminationRequested { false };
    // What ends the run from outside: the number of the first quit signal, or displayLost. The
    // first stays: a second Ctrl+C, or the display going after a signal, changes nothing.
    std::atomic<int> s_interruption { 0 };
    constexpr int displayLost = -1;
    // Written by the signal handler, read by a source on the main loop.
    int s_signalPipe[2] { -1, -1 };

    // Async-signal-safe: called from the signal handler.
    void noteInterruption(int cause)
    {
        int none = 0;
        s_interruption.compare_exchange_strong(none, cause);
        s_terminationRequested.store(true);
        char byte = 1;
        // A full pipe already holds a wake-up; nothing is lost by dropping this one.
        [[maybe_unused]] ssize_t written = ::write(s_signalPipe[1], &byte, 1);
    }

    void handleQuitSignal(int signal)
    {
        int savedErrno = errno;
        noteInterruption(signal);
        errno = savedErrno;
    }

    const char* signalName(int signal)
    {
        switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "SIGTERM";
        }
    }

    // GDK's own handler ends the process on the spot (status 1: no report, the temporary
    // directories left behind). Instead the loss is noted and Xlib is let return: it marks the
    // connection broken, every later call on it does nothing, and termination goes on without it.
    Display* s_watchedDisplay { nullptr };
    XIOErrorHandler s_otherDisplaysHandler { nullptr };

    int displayConnectionLost(Display* display)
    {
        if (display != s_watchedDisplay)
            return s_otherDisplaysHandler ? s_otherDisplaysHandler(display) : 0;
        noteInterruption(displayLost);
        return 0;
    }

    void carryOnWithoutDisplay(Display*, void*) { }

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

void Application::catchQuitSignals()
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

void Application::watchForDisplayLoss()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return;
    // libX11 is GDK's, loaded with it: reached by name, so the shell links no X library itself.
    auto setHandler = reinterpret_cast<XIOErrorHandler (*)(XIOErrorHandler)>(dlsym(RTLD_DEFAULT, "XSetIOErrorHandler"));
    auto setExitHandler = reinterpret_cast<void (*)(Display*, XIOErrorExitHandler, void*)>(
        dlsym(RTLD_DEFAULT, "XSetIOErrorExitHandler"));
    // Before libX11 1.7 nothing keeps Xlib from ending the process after any handler: GDK's stays.
    if (!setHandler || !setExitHandler)
        return;
    m_displayName = gdk_display_get_name(display);
    s_watchedDisplay = gdk_x11_display_get_xdisplay(GDK_X11_DISPLAY(display));
    s_otherDisplaysHandler = setHandler(displayConnectionLost);
    setExitHandler(s_watchedDisplay, carryOnWithoutDisplay, nullptr);
}

std::optional<Interruption> Application::interruption() const
{
    int cause = s_interruption.load();
    // A lost display is the desktop's hang-up: the session the installer was shown in is gone,
    // as a terminal's hang-up ends one, so it ends as SIGHUP would. The reason tells them apart.
    if (cause == displayLost)
        return Interruption { "the loss of the display " + m_displayName, 128 + SIGHUP };
    if (cause > 0)
        return Interruption { signalName(cause), 128 + cause };
    return std::nullopt;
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
    catchQuitSignals();
    watchForDisplayLoss();
    // A signal that came before there was a run (while the private display started) ends it now.
    if (s_terminationRequested)
        terminate();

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
    auto interruption = this->interruption();
    if (interruption) {
        m_exitStatus = interruption->exitStatus;
        // A run ended from outside is not started again.
        m_restartEnvironment.reset();
    }
    if (m_delegate) {
        if (interruption)
            m_delegate->applicationWasInterrupted(*interruption);
        m_delegate->applicationShouldTerminate();
    }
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
