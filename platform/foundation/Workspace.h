#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace Foyer {

// A running instance of an application, known by its application ID (the name of its desktop
// entry without ".desktop"), the Linux form of a bundle identifier.
struct RunningApplication {
    std::string identifier;
    pid_t processIdentifier { 0 };
    // The process's start time in clock ticks since boot: with the pid, it names the process even
    // after the pid has been given to another.
    uint64_t startTime { 0 };
};

// The desktop around the shell, as installer pages ask about it: default handlers for URLs,
// installed desktop entries, running applications, and asking them to quit.
class Workspace {
public:
    // The XDG data directories as the environment names them now (XDG_DATA_HOME, then
    // XDG_DATA_DIRS), and the processes of /proc.
    Workspace();
    Workspace(std::vector<std::string> dataDirectories, std::string processDirectory);

    // Opens a URL with the desktop's default handler for its scheme. False when the text is no
    // URL or nothing could open it.
    static bool openURL(const std::string& url);

    enum class Lookup {
        Found,
        NotFound,
        // An entry by that name exists but cannot be read.
        Failed,
    };
    // The desktop entry of the installed application with that ID. An ID holding anything but
    // letters, digits, ".", "_" and "-" names no application (and never a path outside the data
    // directories).
    Lookup findApplication(const std::string& identifier, std::string& desktopEntryPath) const;

    // Every running application in the order found (by process id); none when the processes
    // cannot be listed. An application runs in a systemd unit named after it (what desktops and
    // launchers make), or as a process whose executable is that of its installed desktop entry.
    // A process started by another process of the same application is not a new instance.
    std::optional<std::vector<RunningApplication>> runningApplications() const;
    std::vector<RunningApplication> runningApplications(const std::string& identifier) const;

    enum class Request {
        Quit, // SIGTERM: the application may save, ask, or refuse.
        ForceQuit, // SIGKILL.
    };
    // False when the request could not be delivered (the process is gone or not ours).
    bool send(const RunningApplication&, Request) const;
    // Waits until the process has ended (a zombie has ended), at most `bound`. Blocks the caller.
    // True when it has ended.
    bool waitUntilTerminated(const RunningApplication&, std::chrono::milliseconds bound) const;
    bool isRunning(const RunningApplication&) const;

    static bool isValidApplicationIdentifier(std::string_view);

private:
    // Desktop file ID ("org.example.App") to its entry, the first data directory winning.
    std::map<std::string, std::string> installedDesktopEntries() const;
    // The executable of each installed application that one application alone claims, to its ID.
    std::map<std::string, std::string> applicationExecutables() const;

    std::vector<std::string> m_dataDirectories;
    std::string m_processDirectory;
};

// The application ID named by the systemd unit in a /proc/<pid>/cgroup text:
// "app[-<launcher>]-<ID>-<random>.scope" or "app[-<launcher>]-<ID>[@<random>].service", the ID
// unescaped ("\x2d" is "-"). None when the process runs in no application's unit.
std::optional<std::string> applicationIdentifierFromCgroup(std::string_view cgroup);

}
