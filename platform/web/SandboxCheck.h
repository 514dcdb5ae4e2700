#pragma once

#include <optional>
#include <string_view>
#include <sys/types.h>

namespace Foyer::SandboxCheck {

// Asking WebKit for its sandbox is no proof of one: WebKit starts its web processes without
// bubblewrap wherever it believes bubblewrap cannot work (inside a container, or when its
// environment says so), and says nothing. Only the running process shows which it got.

// Whether a process shares this process's mount namespace, and so sees every file the shell
// does; nullopt when that cannot be told (the process is gone, or /proc is not this process's).
std::optional<bool> sharesMountNamespace(pid_t pid);

// For the process at the far end of a bridge socket: logs one line, once per process, when it
// runs without its sandbox.
void notePeer(int socket);

}
