#pragma once

#include <functional>

namespace Foyer {

class Window;

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    // Runs before the event loop, with the main window made but not shown.
    virtual void awakeFromNib() = 0;
    virtual void applicationDidFinishLaunching() = 0;
    // Called once; the process ends when it returns.
    virtual void applicationShouldTerminate() = 0;
    virtual bool applicationShouldTerminateAfterLastWindowClosed() = 0;
};

// The one application object: the GTK main loop, the main window and termination.
class Application {
public:
    static Application& shared();

    // Makes the main window, calls the delegate's awakeFromNib and applicationDidFinishLaunching,
    // then runs the event loop. Never returns: the process ends through terminate().
    [[noreturn]] void run(ApplicationDelegate&);

    // Asks the delegate and ends the process. Safe to call from any depth of the main loop,
    // also from a signal (SIGINT, SIGTERM, SIGHUP are routed here).
    [[noreturn]] void terminate();

    bool isTerminating() const;

    // True once the platform's quit command (a signal) has arrived; readable from any thread, so
    // long start-up work can stop early.
    static bool terminationRequested();

    Window& window();
    // The main window while it is shown, else none.
    Window* mainWindow();

    // Runs the main loop until `done` answers true (nested, for calls that keep it running).
    void runNestedUntil(const std::function<bool()>& done);

private:
    Application() = default;
};

}
