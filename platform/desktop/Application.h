#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace Foyer {

class Window;

// A run ended from outside the installer: the platform's quit command (a signal), or the loss of
// the display it shows on.
struct Interruption {
    // What ended it, as a reason reads it after "Ended by ": "SIGTERM", "the loss of the display :1".
    std::string cause;
    // Wins over a quit status: whoever started the run must not read it as a success.
    int exitStatus;
};

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    // Runs before the event loop, with the main window made but not shown.
    virtual void awakeFromNib() = 0;
    virtual void applicationDidFinishLaunching() = 0;
    // The run is being ended from outside; once, just before applicationShouldTerminate, while
    // everything still stands as the interruption found it.
    virtual void applicationWasInterrupted(const Interruption&) { }
    // Called once; the process ends when it returns.
    virtual void applicationShouldTerminate() = 0;
    virtual bool applicationShouldTerminateAfterLastWindowClosed() = 0;
    // Last of all, with the status the process is about to exit with.
    virtual void applicationWillExit(int /* exitStatus */) { }
};

// The one application object: the GTK main loop, the main window and termination.
class Application {
public:
    static Application& shared();

    // Makes the main window, calls the delegate's awakeFromNib, shows the window, calls
    // applicationDidFinishLaunching, then runs the event loop. Never returns: the process ends
    // through terminate().
    [[noreturn]] void run(ApplicationDelegate&);

    // Asks the delegate and ends the process. Safe to call from any depth of the main loop,
    // also from a signal (SIGINT, SIGTERM, SIGHUP are routed here).
    //
    // A terminate() made while the delegate is still answering (a page's "pluginUninit" listener
    // quits) can neither return nor wait for that answer, which sits below it on the stack and
    // cannot go on until it returns: it ends the process at once. So whatever can be reached
    // during termination checks isTerminating() first: the signals, the window's close request
    // and its quit shortcut already do.
    //
    // The process exits with `exitStatus` (without one: the quit status), or with that of the
    // first terminate() when it is already terminating. Once a quit signal has arrived, or the
    // display is lost, the interruption's status wins over both (128 + the signal's number).
    [[noreturn]] void terminate(std::optional<int> exitStatus = std::nullopt);
    // The status of a quit that names none (the page's, the user's): 0 unless a page reported
    // another outcome.
    void setQuitStatus(int status) { m_quitStatus = status; }

    // Terminates as terminate() does, then runs the shell again, with the same arguments and
    // with `name` set to `value` in its environment (for settings read only at start-up).
    [[noreturn]] void restart(const std::string& name, const std::string& value);

    bool isTerminating() const { return m_isTerminating; }
    // Terminating to run again (restart()): the run goes on in the next process.
    bool isRestarting() const { return m_restartEnvironment.has_value(); }

    // From now on SIGINT, SIGTERM and SIGHUP end the run the orderly way, also one that arrives
    // before run() (it then ends the run as soon as there is one). run() calls it itself; calling
    // it earlier keeps a signal during work before run() from ending the process on the spot.
    void catchQuitSignals();

    // True once the platform's quit command (a signal) has arrived, or the display is lost;
    // readable from any thread, so long start-up work can stop early.
    static bool terminationRequested();

    // The main window; made by run(), so only valid from the delegate's awakeFromNib on.
    Window& window();
    // The main window while it is shown, else none.
    Window* mainWindow();

    // Runs the main loop until `done` answers true (nested, for calls that keep it running).
    void runNestedUntil(const std::function<bool()>& done);

private:
    Application();
    ~Application();
    [[noreturn]] void exitProcess();
    void watchForDisplayLoss();
    std::optional<Interruption> interruption() const;
    void showIcon(Window&);

    ApplicationDelegate* m_delegate { nullptr };
    std::unique_ptr<Window> m_window;
    bool m_isTerminating { false };
    int m_exitStatus { 0 };
    int m_quitStatus { 0 };
    std::optional<std::pair<std::string, std::string>> m_restartEnvironment;
    // The display watched for loss, by name (":1").
    std::string m_displayName;
};

}
