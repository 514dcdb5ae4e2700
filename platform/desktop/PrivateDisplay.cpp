/*
 * Brings up an Xvfb server as a child process, points this process's environment at it, and takes
 * it down again. start() writes a random cookie to an authority file in a fresh temporary folder,
 * forks the server with that file, and blocks until the server reports its display number over a
 * pipe. Each thing made is recorded in the object, so an early return lets the destructor undo
 * just the steps taken. The environment changes only once the number has arrived, so a failed
 * start leaves it as it was.
 */
#include "platform/desktop/PrivateDisplay.h"

#include "platform/foundation/FileDescriptor.h"
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Foyer {

namespace {

    // Long enough for a loaded machine; Xvfb is usually up in a fraction of a second.
    constexpr int startTimeoutMilliseconds = 30000;
    // How long stopServer() waits after SIGTERM before it turns to SIGKILL.
    constexpr auto stopTimeout = std::chrono::seconds(5);

    // One authority entry for any display ("FamilyWild"): the display number is the server's
    // to pick, after the cookie has to exist.
    std::string authorityEntry(const std::array<unsigned char, 16>& cookie)
    {
        // A field is its length in two bytes, high byte first, then the bytes themselves: the 18
        // characters of the cookie's name are preceded by 0x00 0x12.
        auto field = [](std::string_view bytes) {
            std::string out;
            out += static_cast<char>((bytes.size() >> 8) & 0xff);
            out += static_cast<char>(bytes.size() & 0xff);
            out += bytes;
            return out;
        };
        std::string entry = "\xff\xff";
        entry += field("");
        entry += field("");
        entry += field("MIT-MAGIC-COOKIE-1");
        // The size is passed along because a random cookie may hold a zero byte, which would
        // otherwise end the string early.
        entry += field(std::string_view(reinterpret_cast<const char*>(cookie.data()), cookie.size()));
        return entry;
    }

    // write() may take only part of the data, so this goes on with the rest. On failure errno is
    // left for the caller's message.
    bool writeAll(int descriptor, std::string_view data)
    {
        while (!data.empty()) {
            ssize_t written = ::write(descriptor, data.data(), data.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            data.remove_prefix(static_cast<size_t>(written));
        }
        return true;
    }

}

std::unique_ptr<PrivateDisplay> PrivateDisplay::start(std::string& reason)
{
    std::unique_ptr<PrivateDisplay> display(new PrivateDisplay);
    char directoryTemplate[] = "/tmp/foyer-display.XXXXXX";
    if (!::mkdtemp(directoryTemplate)) {
        reason = std::string("cannot make a folder for the display's cookie: ") + std::strerror(errno);
        return nullptr;
    }
    // Recorded as soon as the folder exists, so that every later return removes it.
    display->m_directory = directoryTemplate;
    display->m_authorityFile = display->m_directory + "/Xauthority";

    std::array<unsigned char, 16> cookie;
    if (::getrandom(cookie.data(), cookie.size(), 0) != static_cast<ssize_t>(cookie.size())) {
        reason = std::string("cannot make the display's cookie: ") + std::strerror(errno);
        return nullptr;
    }
    {
        FileDescriptor file(::open(display->m_authorityFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file.isValid() || !writeAll(file.get(), authorityEntry(cookie))) {
            reason = std::string("cannot write the display's cookie: ") + std::strerror(errno);
            return nullptr;
        }
    }

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC)) {
        reason = std::string("cannot make a pipe: ") + std::strerror(errno);
        return nullptr;
    }
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);
    // The server's own descriptor, not closed on exec: it writes the display number there.
    constexpr int serverDescriptor = 3;
    // Built before the fork: the child must not allocate memory, and the argument list points into
    // this string.
    std::string descriptorArgument = std::to_string(serverDescriptor);
    std::vector<const char*> arguments { "Xvfb", "-displayfd", descriptorArgument.c_str(), "-auth",
        display->m_authorityFile.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x1024x24", nullptr };
    pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child < 0) {
        reason = std::string("cannot start Xvfb: ") + std::strerror(errno);
        return nullptr;
    }
    if (!child) {
        // Only what is safe between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no death signal would ever come; a
        // changed parent shows that.
        if (::getppid() != parent)
            ::_exit(127);
        // Out of the shell's process group: a Ctrl+C in the terminal, or a signal to the whole
        // group, is the shell's to answer, and it still needs its display to end in order.
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        // dup2() onto the same number does nothing and would leave close-on-exec set, so the flag
        // is cleared by hand; a real duplicate starts without it.
        if (writeEnd.get() == serverDescriptor)
            ::fcntl(serverDescriptor, F_SETFD, 0);
        else
            ::dup2(writeEnd.get(), serverDescriptor);
        ::execvp("Xvfb", const_cast<char* const*>(arguments.data()));
        ::_exit(127);
    }
    display->m_server = child;
    // With the parent's copy closed, a server that exits early ends the read below at once instead
    // of at the timeout.
    writeEnd = FileDescriptor();

    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startTimeoutMilliseconds);
    // The number may come in pieces; the newline marks it as complete.
    while (number.empty() || number.back() != '\n') {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait { readEnd.get(), POLLIN, 0 };
        int ready = left.count() > 0 ? ::poll(&wait, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        char buffer[16];
        ssize_t count = ready > 0 ? ::read(readEnd.get(), buffer, sizeof buffer) : 0;
        if (count < 0 && errno == EINTR)
            continue;
        // A timeout, a failed poll or read, and a closed pipe all end here.
        if (count <= 0) {
            int status = 0;
            bool hasEnded = ::waitpid(child, &status, WNOHANG) == child;
            // Already reaped, so stopServer() must not signal a process number that may be in use
            // again.
            if (hasEnded)
                display->m_server = -1;
            reason = hasEnded && WIFEXITED(status) && WEXITSTATUS(status) == 127
                ? "Xvfb cannot be run; unattended use needs it (Debian's xvfb package)"
                : "Xvfb did not start";
            return nullptr;
        }
        number.append(buffer, static_cast<size_t>(count));
    }
    // "99\n" becomes ":99".
    number.pop_back();
    display->m_name = ":" + number;
    ::setenv("DISPLAY", display->m_name.c_str(), 1);
    ::setenv("XAUTHORITY", display->m_authorityFile.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    return display;
}

void PrivateDisplay::stopServer()
{
    // kill() takes 0 and -1 as whole sets of processes, so neither may reach it.
    if (m_server <= 0)
        return;
    ::kill(m_server, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + stopTimeout;
    while (::waitpid(m_server, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_server, SIGKILL);
            ::waitpid(m_server, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_server = -1;
}

PrivateDisplay::~PrivateDisplay()
{
    // The server goes before its cookie file, and the file before the folder, since rmdir() only
    // removes an empty one.
    stopServer();
    if (!m_authorityFile.empty())
        ::unlink(m_authorityFile.c_str());
    if (!m_directory.empty())
        ::rmdir(m_directory.c_str());
}

}
