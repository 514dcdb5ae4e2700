#pragma once

#include "platform/foundation/GLibPointers.h"
#include <chrono>
#include <functional>
#include <memory>

namespace Foyer {

// Ends a process group that a child of the shell leads: SIGTERM to all of it at once, SIGKILL to
// what is left of it after the grace, and `ended` once nothing of it is left that the shell may
// signal (a member running as another user, pkexec's program, is not waited for; neither is one
// that has ended and waits for its new parent to reap it). Its sources are on the thread's default
// main context: `ended` comes from one of them, never from the constructor, and may destroy this.
class ProcessGroupTermination {
public:
    ProcessGroupTermination(int group, std::chrono::milliseconds grace, std::function<void()> ended = {});
    ~ProcessGroupTermination();
    ProcessGroupTermination(const ProcessGroupTermination&) = delete;
    ProcessGroupTermination& operator=(const ProcessGroupTermination&) = delete;

    bool hasEnded() const { return m_hasEnded; }
    // Whether the group has a live member that the shell may signal.
    static bool hasLiveMembers(int group);

private:
    // False once the group has ended.
    bool check();

    int m_group;
    bool m_hasEnded { false };
    std::function<void()> m_ended;
    GSourcePtr m_poll;
    GSourcePtr m_killTimer;

    friend struct ProcessGroupTerminationCallbacks;
};

}
