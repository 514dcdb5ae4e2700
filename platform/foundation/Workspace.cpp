/*
 * Maps desktop entries on disk to application identifiers, and processes under /proc back to those
 * identifiers, so that a caller can look up, list, signal and wait for applications. A process is
 * matched first by the systemd unit in its cgroup text, and failing that by its executable,
 * compared with the programs that desktop entries start. A running application is remembered as a
 * pid plus a start time; sending and waiting check both again, because a pid alone can pass to
 * another process. Nothing is cached: each query reads the directories anew, so two calls may see
 * different states.
 */
#include "platform/foundation/Workspace.h"

#include "platform/foundation/GLibPointers.h"
#include "platform/foundation/Task.h"
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <memory>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace Foyer {

namespace {

    struct DirectoryDeleter {
        void operator()(DIR* directory) const { closedir(directory); }
    };
    using DirectoryPtr = std::unique_ptr<DIR, DirectoryDeleter>;

    // "/usr/share/" and "/usr/share" are one directory; paths made from it must not differ.
    std::string withoutTrailingSlashes(std::string directory)
    {
        // The root "/" becomes empty here, which still gives "/applications" once the caller
        // appends to it.
        while (!directory.empty() && directory.back() == '/')
            directory.pop_back();
        return directory;
    }

    // The order is the precedence: the user's directory comes first, and collectDesktopEntries
    // keeps the first entry it meets for an ID.
    std::vector<std::string> dataDirectoriesFromEnvironment()
    {
        std::vector<std::string> directories;
        const char* home = getenv("XDG_DATA_HOME");
        // A relative XDG_DATA_HOME counts as unset and falls through to HOME. With neither usable
        // there is simply no user directory.
        if (home && *home == '/')
            directories.emplace_back(home);
        else if (const char* user = getenv("HOME"); user && *user)
            directories.emplace_back(std::string(user) + "/.local/share");
        const char* system = getenv("XDG_DATA_DIRS");
        std::string list = system && *system ? system : "/usr/local/share/:/usr/share/";
        std::stringstream stream(list);
        for (std::string directory; std::getline(stream, directory, ':');) {
            // Drops relative entries and the empty ones that "a::b" or a trailing colon produce.
            if (!directory.empty() && directory[0] == '/')
                directories.push_back(directory);
        }
        return directories;
    }

    // Desktop file IDs below `directory`: "kde/foo.desktop" is "kde-foo".
    void collectDesktopEntries(
        const std::string& directory, const std::string& prefix, int depth, std::map<std::string, std::string>& entries)
    {
        DirectoryPtr listing(opendir(directory.c_str()));
        // A directory that is missing or cannot be opened adds no entries and is no error.
        if (!listing)
            return;
        std::vector<std::pair<std::string, bool>> children;
        while (auto* entry = readdir(listing.get())) {
            std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat status;
            // stat follows links, so a linked entry or directory counts as what it points to, and
            // a dangling link is skipped.
            if (stat((directory + "/" + name).c_str(), &status) < 0)
                continue;
            children.emplace_back(name, S_ISDIR(status.st_mode));
        }
        // readdir has no fixed order. Sorting makes the outcome repeatable when two files give one
        // ID, as "kde/foo.desktop" and "kde-foo.desktop" do: "kde" sorts first, so the file in the
        // directory wins.
        std::sort(children.begin(), children.end());
        constexpr std::string_view suffix = ".desktop";
        for (auto& [name, isDirectory] : children) {
            if (isDirectory) {
                // The depth bound also ends the recursion when a linked directory leads back to
                // one of its parents.
                if (depth > 0)
                    collectDesktopEntries(directory + "/" + name, prefix + name + "-", depth - 1, entries);
                continue;
            }
            // A file named just ".desktop" is refused too, as its ID would be empty.
            if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix))
                continue;
            // emplace never overwrites, so an entry from an earlier data directory hides a later
            // one with the same ID.
            entries.emplace(prefix + name.substr(0, name.size() - suffix.size()), directory + "/" + name);
        }
    }

    // Programs that many applications run through: their processes say nothing about which.
    bool isGenericLauncher(const std::string& executable)
    {
        static const std::set<std::string> launchers = { "env", "sh", "bash", "dash", "zsh", "fish", "ksh", "csh",
            "flatpak", "snap", "node", "java", "mono", "wine", "gjs", "sudo", "pkexec", "gio", "xdg-open", "gtk-launch",
            "systemd-run", "nice", "ionice", "nohup", "exo-open", "kioclient", "kioclient5" };
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is kept whole.
        std::string name = executable.substr(executable.rfind('/') + 1);
        if (launchers.count(name))
            return true;
        // Matches an interpreter with or without a version: "python3.11" leaves only digits and
        // dots after "python" and is generic, while "python-editor" is not.
        for (std::string_view interpreter : { "python", "perl", "ruby", "lua", "php" }) {
            if (name.starts_with(interpreter)
                && name.find_first_not_of("0123456789.", interpreter.size()) == std::string::npos)
                return true;
        }
        return false;
    }

    // Resolves links, because the exe link in /proc names the final file. Empty when the path does
    // not exist or cannot be resolved.
    std::string realPath(const std::string& path)
    {
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
        return resolved ? std::string(resolved.get()) : std::string();
    }

    struct ProcessStatus {
        char state { 0 };
        pid_t parent { 0 };
        uint64_t startTime { 0 };
    };

    // A whole /proc file, with plain reads: a process that ends while it is read makes read fail
    // (ESRCH), where a stream would throw. Empty when it cannot be read to its end.
    std::string readText(const std::string& path)
    {
        FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.isValid())
            return {};
        std::string text;
        std::array<char, 4096> buffer;
        while (true) {
            ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                return {};
            if (!count)
                return text;
            text.append(buffer.data(), static_cast<size_t>(count));
        }
    }

    // Reads the state, parent and start time from the process's stat file. Nothing is returned
    // when the process is gone or the text is too short to hold the start time.
    std::optional<ProcessStatus> readProcessStatus(const std::string& processDirectory, pid_t pid)
    {
        std::string text = readText(processDirectory + "/" + std::to_string(pid) + "/stat");
        // The command name may hold spaces and parentheses: the fields start after its last ')'.
        auto end = text.rfind(')');
        if (end == std::string::npos)
            return std::nullopt;
        std::istringstream fields(text.substr(end + 1));
        std::vector<std::string> values;
        // Counting restarts after the command name, so values[0] is field 3 and field n is
        // values[n - 3]: the start time, field 22, is values[19]. Reading stops at 20 values since
        // nothing later is used.
        for (std::string value; fields >> value && values.size() < 20;)
            values.push_back(std::move(value));
        // Field 3 (state), 4 (parent) and 22 (start time) of proc(5).
        if (values.size() < 20 || values[0].empty())
            return std::nullopt;
        ProcessStatus status;
        status.state = values[0][0];
        status.parent = static_cast<pid_t>(strtol(values[1].c_str(), nullptr, 10));
        status.startTime = strtoull(values[19].c_str(), nullptr, 10);
        return status;
    }

    // A zombie keeps its /proc directory until its parent reaps it, so the state has to be checked
    // as well as the directory's presence.
    bool hasEnded(const ProcessStatus& status)
    {
        return status.state == 'Z' || status.state == 'X' || status.state == 'x';
    }

    std::string processExecutable(const std::string& processDirectory, pid_t pid)
    {
        std::array<char, PATH_MAX> buffer;
        ssize_t length
            = readlink((processDirectory + "/" + std::to_string(pid) + "/exe").c_str(), buffer.data(), buffer.size());
        // readlink neither terminates the text nor reports truncation. A result that fills the
        // buffer may have been cut, so it is treated as unreadable. Callers get an empty string,
        // which matches no key in the executables map.
        if (length <= 0 || static_cast<size_t>(length) >= buffer.size())
            return {};
        std::string path(buffer.data(), static_cast<size_t>(length));
        // A program replaced on disk while it runs (an upgrade) is still that program.
        constexpr std::string_view deleted = " (deleted)";
        if (path.ends_with(deleted))
            path.erase(path.size() - deleted.size());
        return path;
    }

    struct UnitApplication {
        std::string identifier;
        std::string unit;
    };

    // Undoes systemd's "\xNN" escapes: in "foo\x2dbar" the digits give 2 * 16 + 13 = 45, a dash,
    // so the result is "foo-bar". An incomplete escape is copied as it stands, and its backslash
    // then fails the identifier check in identifierFromUnit.
    std::optional<std::string> unescapeUnitName(std::string_view text)
    {
        std::string result;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && g_ascii_isxdigit(text[i + 2])
                && g_ascii_isxdigit(text[i + 3])) {
                result += static_cast<char>(g_ascii_xdigit_value(text[i + 2]) * 16 + g_ascii_xdigit_value(text[i + 3]));
                i += 3;
            } else
                result += text[i];
        }
        return result;
    }

    // Takes the identifier out of an application's unit name.
    // "app-gnome-org.example.Editor-1234.scope" loses its prefix and suffix, then "-1234", then
    // "gnome-", leaving "org.example.Editor". For a service, what follows "@" is dropped instead
    // of a last dashed part.
    std::optional<std::string> identifierFromUnit(std::string_view unit)
    {
        constexpr std::string_view prefix = "app-";
        if (!unit.starts_with(prefix))
            return std::nullopt;
        std::string_view rest = unit.substr(prefix.size());
        if (rest.ends_with(".scope")) {
            rest.remove_suffix(6);
            // A scope always ends in a random part of its own.
            if (auto dash = rest.rfind('-'); dash != std::string_view::npos)
                rest = rest.substr(0, dash);
        } else if (rest.ends_with(".service")) {
            rest.remove_suffix(8);
            if (auto at = rest.find('@'); at != std::string_view::npos)
                rest = rest.substr(0, at);
        } else
            return std::nullopt;
        // The ID has its own dashes escaped: an unescaped one ends the launcher's name.
        if (auto dash = rest.find('-'); dash != std::string_view::npos)
            rest = rest.substr(dash + 1);
        // Unescaping has to come after the splitting: done earlier, an escaped dash inside the ID
        // would be taken for a separator.
        auto identifier = unescapeUnitName(rest);
        if (!identifier || !Workspace::isValidApplicationIdentifier(*identifier))
            return std::nullopt;
        return identifier;
    }

    // Finds the first application unit in the text of a /proc cgroup file. The full unit name is
    // returned beside the identifier, because two instances of one application share the
    // identifier but not the unit.
    std::optional<UnitApplication> unitApplication(std::string_view cgroup)
    {
        std::optional<UnitApplication> found;
        size_t lineStart = 0;
        while (lineStart < cgroup.size() && !found) {
            size_t lineEnd = cgroup.find('\n', lineStart);
            std::string_view line = cgroup.substr(
                lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
            lineStart = lineEnd == std::string_view::npos ? cgroup.size() : lineEnd + 1;
            // "hierarchy:controllers:path"; the deepest unit of an application counts.
            auto first = line.find(':');
            auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
            if (second == std::string_view::npos)
                continue;
            std::string_view path = line.substr(second + 1);
            // Walks the path from its end towards the root, one component at a time. In
            // "/app-foo-1.scope/child" the component "child" is no application unit, so the next
            // step finds the scope.
            while (!path.empty() && !found) {
                auto slash = path.rfind('/');
                std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
                if (auto identifier = identifierFromUnit(component))
                    found = UnitApplication { *identifier, std::string(component) };
                path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
            }
        }
        return found;
    }

#if defined(SYS_pidfd_open)
    // A pidfd stays bound to the process it was opened for. When the kernel refuses the call the
    // descriptor is invalid, and callers fall back to the bare pid.
    FileDescriptor openProcess(pid_t pid) { return FileDescriptor(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))); }
#else
    FileDescriptor openProcess(pid_t) { return FileDescriptor(); }
#endif

}

std::optional<std::string> applicationIdentifierFromCgroup(std::string_view cgroup)
{
    auto application = unitApplication(cgroup);
    if (!application)
        return std::nullopt;
    return application->identifier;
}

Workspace::Workspace()
    : Workspace(dataDirectoriesFromEnvironment(), "/proc")
{
}

// Both places are parameters, so another directory tree laid out like /proc can stand in for it.
Workspace::Workspace(std::vector<std::string> dataDirectories, std::string processDirectory)
    : m_dataDirectories(std::move(dataDirectories))
    , m_processDirectory(std::move(processDirectory))
{
}

// Allows 1 to 255 ASCII letters, digits, dots, underscores and dashes, whatever the locale. A
// slash is never accepted, and neither is a leading dot or dash.
bool Workspace::isValidApplicationIdentifier(std::string_view identifier)
{
    if (identifier.empty() || identifier.size() > 255 || identifier[0] == '.' || identifier[0] == '-')
        return false;
    return std::all_of(identifier.begin(), identifier.end(), [](char character) {
        return g_ascii_isalnum(character) || character == '.' || character == '_' || character == '-';
    });
}

// True means that the default handler was launched without an error, not that it could show the
// URL.
bool Workspace::openURL(const std::string& url)
{
    // What a URL parser refuses opens nothing; neither does text without a scheme.
    if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_ENCODED, nullptr) || !g_uri_peek_scheme(url.c_str()))
        return false;
    GError* error = nullptr;
    bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
    GErrorPtr owned(error);
    return opened;
}

std::map<std::string, std::string> Workspace::installedDesktopEntries() const
{
    std::map<std::string, std::string> entries;
    for (auto& directory : m_dataDirectories)
        collectDesktopEntries(withoutTrailingSlashes(directory) + "/applications", "", 4, entries);
    return entries;
}

// Failed is kept for an entry that exists but cannot be read or parsed; NotFound covers the rest.
// `desktopEntryPath` is written only when the answer is Found.
Workspace::Lookup Workspace::findApplication(const std::string& identifier, std::string& desktopEntryPath) const
{
    if (!isValidApplicationIdentifier(identifier))
        return Lookup::NotFound;
    // Goes through the merged map, not straight to a file, so that a hidden entry in the user's
    // directory also masks the system's entry of the same ID.
    auto entries = installedDesktopEntries();
    auto entry = entries.find(identifier);
    if (entry == entries.end())
        return Lookup::NotFound;

    GKeyFilePtr keyFile(g_key_file_new());
    if (!g_key_file_load_from_file(keyFile.get(), entry->second.c_str(), G_KEY_FILE_NONE, nullptr))
        return Lookup::Failed;
    // Not an application, its TryExec program missing, or hidden (the user's "deleted"): not
    // installed, as the desktop sees it.
    GObjectPtr<GDesktopAppInfo> application(g_desktop_app_info_new_from_keyfile(keyFile.get()));
    if (!application || g_desktop_app_info_get_is_hidden(application.get()))
        return Lookup::NotFound;
    desktopEntryPath = entry->second;
    return Lookup::Found;
}

// Maps a resolved program path to the one application that starts it, for processes whose cgroup
// names no application. Entries that are unreadable, hidden or run through a generic launcher are
// left out.
std::map<std::string, std::string> Workspace::applicationExecutables() const
{
    std::map<std::string, std::set<std::string>> claims;
    for (auto& [identifier, path] : installedDesktopEntries()) {
        if (!isValidApplicationIdentifier(identifier))
            continue;
        GKeyFilePtr keyFile(g_key_file_new());
        if (!g_key_file_load_from_file(keyFile.get(), path.c_str(), G_KEY_FILE_NONE, nullptr))
            continue;
        GObjectPtr<GDesktopAppInfo> application(g_desktop_app_info_new_from_keyfile(keyFile.get()));
        if (!application || g_desktop_app_info_get_is_hidden(application.get()))
            continue;
        const char* executable = g_app_info_get_executable(G_APP_INFO(application.get()));
        if (!executable || !*executable || isGenericLauncher(executable))
            continue;
        std::string program = executable;
        // A bare command name is looked up on this process's own PATH.
        if (program[0] != '/') {
            GCharPtr found(g_find_program_in_path(executable));
            if (!found)
                continue;
            program = found.get();
        }
        std::string resolved = realPath(program);
        // Checked again after resolving: a program called "foo" may be a link to "python3", and
        // then every Python script would pass for this application.
        if (!resolved.empty() && !isGenericLauncher(resolved))
            claims[resolved].insert(identifier);
    }
    std::map<std::string, std::string> executables;
    for (auto& [executable, identifiers] : claims) {
        // A program claimed by two applications cannot tell which of them is running, so it is
        // dropped and its processes stay unidentified.
        if (identifiers.size() == 1)
            executables.emplace(executable, *identifiers.begin());
    }
    return executables;
}

// Lists instances, not processes: one entry per unit, or per topmost process where an executable
// was matched. No value means that the process directory could not be opened, as opposed to an
// empty list when nothing was recognised.
std::optional<std::vector<RunningApplication>> Workspace::runningApplications() const
{
    DirectoryPtr listing(opendir(m_processDirectory.c_str()));
    if (!listing)
        return std::nullopt;
    std::vector<pid_t> processes;
    while (auto* entry = readdir(listing.get())) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        // Keeps names that are entirely a positive number. "self" stops strtol at its first
        // letter, and the check for an empty name is needed because there the end pointer would
        // also be at the terminator.
        if (*entry->d_name && !*end && pid > 0)
            processes.push_back(static_cast<pid_t>(pid));
    }
    listing.reset();
    // The parent check below finds only processes already visited, so lower pids go first. It also
    // makes the lowest pid of a unit the one that is reported.
    std::sort(processes.begin(), processes.end());

    auto executables = applicationExecutables();
    std::vector<RunningApplication> applications;
    std::set<std::string> unitsSeen;
    std::map<pid_t, std::string> identifierOfProcess;
    for (pid_t pid : processes) {
        auto status = readProcessStatus(m_processDirectory, pid);
        // A process may end between the listing and this read; it is then skipped without failing
        // the whole query.
        if (!status || hasEnded(*status))
            continue;
        std::string identifier;
        bool isNewInstance = true;
        if (auto unit = unitApplication(readText(m_processDirectory + "/" + std::to_string(pid) + "/cgroup"))) {
            identifier = unit->identifier;
            // insert reports false for a unit seen before, so the helper processes of one instance
            // add no further entries.
            isNewInstance = unitsSeen.insert(unit->unit).second;
        } else {
            auto executable = executables.find(processExecutable(m_processDirectory, pid));
            if (executable == executables.end())
                continue;
            identifier = executable->second;
            auto parent = identifierOfProcess.find(status->parent);
            // A child of a process with the same identifier is part of that instance. The same
            // program started from elsewhere, such as a terminal, counts as a new one.
            isNewInstance = parent == identifierOfProcess.end() || parent->second != identifier;
        }
        // Recorded for helpers too, so that the chain holds: if 100 starts 101 and 101 starts 102,
        // then 102 finds its parent 101 although 101 was not listed.
        identifierOfProcess.emplace(pid, identifier);
        if (isNewInstance)
            applications.push_back({ identifier, pid, status->startTime });
    }
    return applications;
}

// Here a process directory that cannot be opened gives an empty list, the same as no match.
std::vector<RunningApplication> Workspace::runningApplications(const std::string& identifier) const
{
    std::vector<RunningApplication> matching;
    if (auto applications = runningApplications()) {
        for (auto& application : *applications) {
            if (application.identifier == identifier)
                matching.push_back(application);
        }
    }
    return matching;
}

// The start time tells the recorded process from a later one that was given the same pid.
bool Workspace::isRunning(const RunningApplication& application) const
{
    auto status = readProcessStatus(m_processDirectory, application.processIdentifier);
    return status && status->startTime == application.startTime && !hasEnded(*status);
}

// Signals the one recorded process, not the rest of its unit. True means that the signal was sent,
// not that the process has ended; waitUntilTerminated tells that.
bool Workspace::send(const RunningApplication& application, Request request) const
{
    int signal = request == Request::Quit ? SIGTERM : SIGKILL;
    // Opened first, then checked: the descriptor cannot come to name another process, a pid can.
    FileDescriptor process = openProcess(application.processIdentifier);
    // If the pid was reused before the descriptor was opened, the start time differs and no signal
    // goes out.
    if (!isRunning(application))
        return false;
#if defined(SYS_pidfd_send_signal)
    if (process.isValid())
        return !syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0);
#endif
    return !kill(application.processIdentifier, signal);
}

// True once the process has ended or its pid belongs to another; false when the bound runs out
// first. With a bound of zero this is a single check.
bool Workspace::waitUntilTerminated(const RunningApplication& application, std::chrono::milliseconds bound) const
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    // Opened before the first check in the loop, for the same reason as in send().
    FileDescriptor process = openProcess(application.processIdentifier);
    while (isRunning(application)) {
        auto remaining
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The conversion cuts fractions, so less than a millisecond left counts as expired.
        if (remaining.count() <= 0)
            return false;
        if (process.isValid()) {
            // Readable once the process has ended.
            pollfd watch { process.get(), POLLIN, 0 };
            // Waits in slices of at most a second, so isRunning() is asked again even without an
            // event; the cap also keeps a long bound within poll's int.
            int ready = poll(&watch, 1, static_cast<int>(std::min<int64_t>(remaining.count(), 1000)));
            // An interrupted poll just goes round again. After any other failure the descriptor is
            // given up, and the loop continues with the short sleeps below.
            if (ready < 0 && errno != EINTR)
                process.reset();
            continue;
        }
        std::this_thread::sleep_for(std::min(remaining, std::chrono::milliseconds(10)));
    }
    return true;
}

}
