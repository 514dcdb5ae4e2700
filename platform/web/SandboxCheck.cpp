#include "platform/web/SandboxCheck.h"

#include "platform/foundation/Log.h"
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Foyer::SandboxCheck {

// A /proc of another pid namespace would name other processes by the same numbers.
static bool procIsOurs()
{
    char target[32] {};
    auto length = readlink("/proc/self", target, sizeof(target) - 1);
    return length > 0 && std::string_view(target, length) == std::to_string(getpid());
}

std::optional<bool> sharesMountNamespace(pid_t pid)
{
    if (pid <= 0 || !procIsOurs())
        return std::nullopt;
    struct stat own {
    }, theirs {};
    auto path = "/proc/" + std::to_string(pid) + "/ns/mnt";
    if (stat("/proc/self/ns/mnt", &own) < 0 || stat(path.c_str(), &theirs) < 0)
        return std::nullopt;
    return own.st_dev == theirs.st_dev && own.st_ino == theirs.st_ino;
}

void PeerNotes::notePeer(int socket)
{
    // The kernel gives the peer's pid as this process's pid namespace numbers it, also for a
    // peer inside bubblewrap's own pid namespace.
    ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0)
        return;
    if (!m_noted.insert(credentials.pid).second || sharesMountNamespace(credentials.pid) != true)
        return;
    systemLog("The pages' web process runs without its sandbox: it shares the shell's mount namespace, so it "
              "can reach every file the shell can");
}

}
