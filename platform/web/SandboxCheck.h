#pragma once

#include <optional>
#include <set>
#include <string_view>
#include <sys/types.h>

namespace Foyer::SandboxCheck {

// Asking WebKit for its sandbox is no proof of one: WebKit starts its web processes without
// bubblewrap wherever it believes bubblewrap cannot work (inside a container, or when its
// environment says so), and says nothing. Only the running process shows which it got.

// Whether a process shares this process's mount namespace, and so sees every file the shell
// does; nullopt when that cannot be told (the process is gone, or /proc is not this process's).
std::optional<bool> sharesMountNamespace(pid_t pid);

// The web processes looked at so far, so that each is logged at most once.
class PeerNotes {
public:
    // For the process at the far end of a bridge socket: logs one line when it runs without its
    // sandbox, the first time that process is noted.
    void notePeer(int socket);

private:
    std::set<pid_t> m_noted;
};

}
