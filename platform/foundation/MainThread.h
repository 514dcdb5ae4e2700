#pragma once

#include <functional>

namespace Foyer {

// Hands work from another thread to the main loop and waits until it has run there, in any
// nesting of the loop (dialogs, child processes). Once stopped, no hand-over runs or waits again:
// a quitting shell must not wait for threads that wait for it.
class MainThread {
public:
    // False when the work did not run because hand-overs were stopped.
    static bool runAndWait(std::function<void()> work);
    // The same for work that finishes later on the main loop (a page that has heard a
    // notification): the thread waits until `work` has called the completion it is given.
    static bool runAndWaitForCompletion(std::function<void(std::function<void()> done)> work);
    // Runs the work from the main loop, after whatever runs now has returned.
    static void dispatch(std::function<void()> work);
    // Main thread only.
    static void stopHandOvers();
    static bool handOversStopped();
};

}
