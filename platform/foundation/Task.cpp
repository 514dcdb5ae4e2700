#include "platform/foundation/Task.h"

#include "platform/foundation/GLibPointers.h"
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <memory>
#include <pthread.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Foyer {

// The first '=' in an entry separates name from value, so a name may not hold one while a value
// may: A with x=y passes, A=B with x does not. A NUL in either would end the C string early.
bool Task::isValidEnvironmentEntry(const std::string& name, const std::string& value)
{
    return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos
        && value.find('\0') == std::string::npos;
}

namespace {

    // A descriptor below 3 would be one of the child's own streams already; posix_spawn's dup2 onto
    // itself would leave it close-on-exec. Keep ours above them.
    FileDescriptor aboveStandardStreams(FileDescriptor descriptor)
    {
        // An invalid descriptor passes through unchanged, so callers test the result once for both
        // a failed open and a failed duplicate.
        if (!descriptor.isValid() || descriptor.get() > STDERR_FILENO)
            return descriptor;
        // F_DUPFD_CLOEXEC takes the lowest free number from 3 up: descriptor 1 may become 3, or 7
        // if 3 to 6 are taken.
        return FileDescriptor(fcntl(descriptor.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    }

    FileDescriptor openNullDevice()
    {
        // Open for reading and writing, because one descriptor serves as the child's input as well
        // as its output and error.
        return aboveStandardStreams(FileDescriptor(open("/dev/null", O_RDWR | O_CLOEXEC)));
    }

    struct Pipe {
        FileDescriptor readEnd;
        FileDescriptor writeEnd;
    };

    // Both ends close-on-exec; the shell's end does not block, the child's end does as usual.
    std::optional<Pipe> makePipe(bool readEndIsOurs)
    {
        int descriptors[2];
        if (pipe2(descriptors, O_CLOEXEC) < 0)
            return std::nullopt;
        Pipe pipe { aboveStandardStreams(FileDescriptor(descriptors[0])),
            aboveStandardStreams(FileDescriptor(descriptors[1])) };
        if (!pipe.readEnd.isValid() || !pipe.writeEnd.isValid())
            return std::nullopt;
        int ours = readEndIsOurs ? pipe.readEnd.get() : pipe.writeEnd.get();
        // O_NONBLOCK belongs to the open file description, and a pipe's two ends have separate
        // ones, so the child's end keeps blocking.
        fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK);
        return pipe;
    }

    // Ties the C object's lifetime to a scope. Destroy runs only after a successful init, and
    // copying is off because two owners would destroy the same actions.
    class SpawnFileActions {
    public:
        SpawnFileActions() { m_isValid = !posix_spawn_file_actions_init(&m_actions); }
        ~SpawnFileActions()
        {
            if (m_isValid)
                posix_spawn_file_actions_destroy(&m_actions);
        }
        SpawnFileActions(const SpawnFileActions&) = delete;
        SpawnFileActions& operator=(const SpawnFileActions&) = delete;
        bool isValid() const { return m_isValid; }
        posix_spawn_file_actions_t* get() { return &m_actions; }

    private:
        posix_spawn_file_actions_t m_actions;
        bool m_isValid { false };
    };

    class SpawnAttributes {
    public:
        SpawnAttributes() { m_isValid = !posix_spawnattr_init(&m_attributes); }
        ~SpawnAttributes()
        {
            if (m_isValid)
                posix_spawnattr_destroy(&m_attributes);
        }
        SpawnAttributes(const SpawnAttributes&) = delete;
        SpawnAttributes& operator=(const SpawnAttributes&) = delete;
        bool isValid() const { return m_isValid; }
        posix_spawnattr_t* get() { return &m_attributes; }

    private:
        posix_spawnattr_t m_attributes;
        bool m_isValid { false };
    };

    // Writes to a pipe whose reader may have gone without raising SIGPIPE in the shell.
    ssize_t writeWithoutPipeSignal(int descriptor, const char* data, size_t length)
    {
        // A write to a pipe without a reader raises SIGPIPE in the calling thread. Blocking it
        // first leaves it pending, so it can be taken away below before the old mask returns.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        sigset_t previous;
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was pending before the write came from elsewhere and must stay pending.
        bool wasPending = sigismember(&pending, SIGPIPE);

        ssize_t written;
        do
            written = write(descriptor, data, length);
        while (written < 0 && errno == EINTR);
        int savedError = errno;

        if (written < 0 && savedError == EPIPE && !wasPending) {
            // The zero timeout makes this a poll: it takes the pending signal, or returns at once
            // when there is none.
            timespec noWait {};
            while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) { }
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        // The signal calls above may change errno, and writeInput() reads it to tell a full pipe
        // from a dead one.
        errno = savedError;
        return written;
    }

    // What the sources of one run share. Lives on the stack of run(), which outlives them.
    struct RunState {
        pid_t child { 0 };
        bool hasExited { false };
        bool timedOut { false };
        // Raw status from the child watch; run() decodes it with the W macros at the end.
        int waitStatus { 0 };

        FileDescriptor outputReader;
        bool keepsOutput { false };
        size_t outputLimit { 0 };
        std::vector<uint8_t> output;
        bool isOutputTruncated { false };

        FileDescriptor inputWriter;
        std::string input;
        size_t inputOffset { 0 };

        bool leadsGroup { false };
        std::unique_ptr<ProcessGroupTermination> termination;

        std::function<void(std::string)> lineHandler;
        std::string pendingLine;

        void deliverLines(const uint8_t* data, size_t length, bool atEnd)
        {
            if (!lineHandler)
                return;
            pendingLine.append(reinterpret_cast<const char*>(data), length);
            size_t start = 0;
            while (true) {
                size_t end = pendingLine.find('\n', start);
                if (end == std::string::npos || end - start > Task::maximumLineLength) {
                    if (pendingLine.size() - start <= Task::maximumLineLength)
                        break;
                    end = start + Task::maximumLineLength;
                }
                lineHandler(pendingLine.substr(start, end - start));
                start = pendingLine[end] == '\n' ? end + 1 : end;
            }
            pendingLine.erase(0, start);
            if (atEnd && !pendingLine.empty()) {
                lineHandler(std::move(pendingLine));
                pendingLine.clear();
            }
        }

        void keep(const uint8_t* data, size_t length)
        {
            deliverLines(data, length, false);
            if (!keepsOutput)
                return;
            size_t room = outputLimit - std::min(outputLimit, output.size());
            if (length > room)
                isOutputTruncated = true;
            output.insert(output.end(), data, data + std::min(length, room));
        }

        // Reads what the pipe holds now, at most `bound` bytes. False once the pipe is at its end.
        bool drainOutput(size_t bound = SIZE_MAX)
        {
            uint8_t buffer[65536];
            while (outputReader.isValid() && bound) {
                ssize_t count = read(outputReader.get(), buffer, std::min(sizeof(buffer), bound));
                if (count > 0) {
                    keep(buffer, static_cast<size_t>(count));
                    bound -= static_cast<size_t>(count);
                    continue;
                }
                if (count < 0 && errno == EINTR)
                    continue;
                if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return true;
                // End of file and hard read errors both end here. With the reader closed, later
                // calls return false without reading.
                outputReader.reset();
                return false;
            }
            // Reached with the bound used up, when more may be waiting, or with the reader already
            // closed.
            return outputReader.isValid();
        }

        // Writes what the pipe takes now. False once everything is written or the reader is gone.
        bool writeInput()
        {
            // inputOffset survives between calls, so a partial write resumes where it stopped: of
            // 100000 bytes with 65536 taken, the next write starts at 65536. Empty input skips the
            // loop and closes the pipe at once.
            while (inputWriter.isValid() && inputOffset < input.size()) {
                ssize_t count
                    = writeWithoutPipeSignal(inputWriter.get(), input.data() + inputOffset, input.size() - inputOffset);
                if (count > 0) {
                    inputOffset += static_cast<size_t>(count);
                    continue;
                }
                if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return true;
                // A child that closed its input early gives EPIPE; the rest of the input is
                // dropped and the run goes on.
                break;
            }
            // Closing the input tells the child there is no more.
            inputWriter.reset();
            return false;
        }
    };

    void childExited(GPid, gint waitStatus, gpointer data)
    {
        auto& state = *static_cast<RunState*>(data);
        state.hasExited = true;
        state.waitStatus = waitStatus;
    }

    gboolean timeLimitReached(gpointer data)
    {
        auto& state = *static_cast<RunState*>(data);
        // Only while the child is still running and unreaped, so the pid is still its own.
        siginfo_t information {};
        if (!state.hasExited
            && !waitid(P_PID, static_cast<id_t>(state.child), &information, WEXITED | WNOHANG | WNOWAIT)
            && !information.si_pid) {
            state.timedOut = true;
            kill(state.leadsGroup ? -state.child : state.child, SIGKILL);
        }
        return G_SOURCE_REMOVE;
    }

    gboolean outputReady(gint, GIOCondition, gpointer data)
    {
        // A bounded read per turn: a child that writes without pause must not starve the loop.
        constexpr size_t readPerTurn = 1024 * 1024;
        return static_cast<RunState*>(data)->drainOutput(readPerTurn) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }

    gboolean inputReady(gint, GIOCondition, gpointer data)
    {
        return static_cast<RunState*>(data)->writeInput() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }

    GSourcePtr attach(GSource* source, GMainContext* context, GSourceFunc callback, RunState& state)
    {
        // The source carries a bare pointer to state. The returned pointer takes over the creation
        // reference, beside the one the context holds from attaching.
        g_source_set_callback(source, callback, &state, nullptr);
        g_source_attach(source, context);
        return GSourcePtr(source);
    }

    TaskResult launchFailure(int error)
    {
        TaskResult result;
        result.errorDescription = g_strerror(error);
        return result;
    }

    bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

    // The runs under way whose child leads a process group, for quitting. Each lives on the stack
    // of its run(), which registers it for as long as it waits.
    thread_local std::vector<RunState*> s_groupRuns;

    struct GroupRunRegistration {
        explicit GroupRunRegistration(RunState& state)
            : state(state)
        {
            if (state.leadsGroup)
                s_groupRuns.push_back(&state);
        }
        ~GroupRunRegistration() { std::erase(s_groupRuns, &state); }
        GroupRunRegistration(const GroupRunRegistration&) = delete;
        GroupRunRegistration& operator=(const GroupRunRegistration&) = delete;
        RunState& state;
    };

}

Task::Task(std::string launchPath)
    : m_launchPath(std::move(launchPath))
{
}

int Task::spawn(SpawnedChild& spawned)
{
    // exec takes C strings: a NUL would silently cut a path or an argument short.
    if (holdsNul(m_launchPath))
        return EINVAL;
    for (auto& argument : m_arguments) {
        if (holdsNul(argument))
            return EINVAL;
    }

    SpawnFileActions actions;
    SpawnAttributes attributes;
    if (!actions.isValid() || !attributes.isValid())
        return ENOMEM;

    // The child's ends; closed in the shell once the child has them.
    FileDescriptor nullDevice;
    FileDescriptor childInput;
    FileDescriptor childOutput;
    FileDescriptor childError;
    bool needsNullDevice
        = m_input == Input::NullDevice || m_output == Output::NullDevice || m_error == ErrorOutput::NullDevice;
    if (needsNullDevice) {
        nullDevice = openNullDevice();
        if (!nullDevice.isValid())
            return errno;
    }
    if (m_input == Input::Pipe) {
        auto pipe = makePipe(false);
        if (!pipe)
            return errno;
        childInput = std::move(pipe->readEnd);
        spawned.inputWriter = std::move(pipe->writeEnd);
    }
    if (m_output == Output::Discard || m_output == Output::Capture) {
        auto pipe = makePipe(true);
        if (!pipe)
            return errno;
        spawned.outputReader = std::move(pipe->readEnd);
        childOutput = std::move(pipe->writeEnd);
    }
    if (m_error == ErrorOutput::Pipe) {
        auto pipe = makePipe(true);
        if (!pipe)
            return errno;
        spawned.errorReader = std::move(pipe->readEnd);
        childError = std::move(pipe->writeEnd);
    }

    auto* fileActions = actions.get();
    switch (m_input) {
    case Input::NullDevice:
        posix_spawn_file_actions_adddup2(fileActions, nullDevice.get(), STDIN_FILENO);
        break;
    case Input::Pipe:
        posix_spawn_file_actions_adddup2(fileActions, childInput.get(), STDIN_FILENO);
        break;
    case Input::Inherit:
        break;
    }
    int outputDescriptor = -1;
    switch (m_output) {
    case Output::NullDevice:
        outputDescriptor = nullDevice.get();
        break;
    case Output::Discard:
    case Output::Capture:
        outputDescriptor = childOutput.get();
        break;
    case Output::Inherit:
        break;
    }
    if (outputDescriptor >= 0)
        posix_spawn_file_actions_adddup2(fileActions, outputDescriptor, STDOUT_FILENO);
    switch (m_error) {
    case ErrorOutput::NullDevice:
        posix_spawn_file_actions_adddup2(fileActions, nullDevice.get(), STDERR_FILENO);
        break;
    case ErrorOutput::SameAsOutput:
        // Standard output is in place by now, whatever it is.
        posix_spawn_file_actions_adddup2(fileActions, STDOUT_FILENO, STDERR_FILENO);
        break;
    case ErrorOutput::Pipe:
        posix_spawn_file_actions_adddup2(fileActions, childError.get(), STDERR_FILENO);
        break;
    case ErrorOutput::Inherit:
        break;
    }
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // Every descriptor of the shell is close-on-exec already; this holds even for one that
    // someone opened without it.
    posix_spawn_file_actions_addclosefrom_np(fileActions, STDERR_FILENO + 1);
#endif

    sigset_t noSignals;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigmask(attributes.get(), &noSignals);
    // The shell handles or ignores some signals (quit on SIGINT/SIGTERM/SIGHUP, no SIGPIPE):
    // the child starts with every disposition at its default.
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A session leader leads its process group already, and may not be moved into another.
    if (m_startsNewSession)
        flags |= POSIX_SPAWN_SETSID;
    else if (m_leadsProcessGroup) {
        posix_spawnattr_setpgroup(attributes.get(), 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(attributes.get(), flags);

    std::vector<char*> argumentVector;
    argumentVector.push_back(m_launchPath.data());
    for (auto& argument : m_arguments)
        argumentVector.push_back(argument.data());
    argumentVector.push_back(nullptr);

    std::vector<char*> environmentVector;
    char** environment = environ;
    if (m_environment) {
        for (auto& entry : *m_environment)
            environmentVector.push_back(entry.data());
        environmentVector.push_back(nullptr);
        environment = environmentVector.data();
    }

    pid_t child = 0;
    int error
        = posix_spawn(&child, m_launchPath.c_str(), fileActions, attributes.get(), argumentVector.data(), environment);
    if (error) {
        spawned = {};
        return error;
    }
    spawned.pid = child;
    return 0;
}

TaskResult Task::run(const WaitFunction& wait)
{
    RunState state;
    state.keepsOutput = m_output == Output::Capture;
    state.outputLimit = m_outputLimit;
    SpawnedChild spawned;
    if (int error = spawn(spawned))
        return launchFailure(error);
    state.outputReader = std::move(spawned.outputReader);
    state.inputWriter = std::move(spawned.inputWriter);
    state.input = m_inputBytes;
    pid_t child = spawned.pid;

    state.child = child;
    state.leadsGroup = m_leadsProcessGroup;
    state.lineHandler = m_lineHandler;
    GroupRunRegistration registration(state);
    GMainContextPtr context(g_main_context_ref_thread_default());
    GSourcePtr timeLimit;
    if (m_timeLimit)
        timeLimit = attach(
            g_timeout_source_new(static_cast<guint>(m_timeLimit->count())), context.get(), timeLimitReached, state);
    GSourcePtr childWatch = attach(g_child_watch_source_new(child), context.get(), G_SOURCE_FUNC(childExited), state);
    GSourcePtr outputWatch;
    if (state.outputReader.isValid())
        outputWatch = attach(
            g_unix_fd_source_new(state.outputReader.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)),
            context.get(), G_SOURCE_FUNC(outputReady), state);
    GSourcePtr inputWatch;
    if (state.inputWriter.isValid() && state.writeInput())
        inputWatch = attach(
            g_unix_fd_source_new(state.inputWriter.get(), static_cast<GIOCondition>(G_IO_OUT | G_IO_HUP | G_IO_ERR)),
            context.get(), G_SOURCE_FUNC(inputReady), state);

    auto hasExited = [&state] { return state.hasExited; };
    if (wait)
        wait(hasExited);
    while (!state.hasExited)
        g_main_context_iteration(context.get(), TRUE);

    timeLimit.reset();
    inputWatch.reset();
    outputWatch.reset();
    childWatch.reset();
    state.inputWriter.reset();

    // What the child wrote before it ended is in the pipe now. Read that much and no more: a
    // process it left behind may hold the pipe open and keep writing.
    if (state.outputReader.isValid()) {
        int buffered = 0;
        if (ioctl(state.outputReader.get(), FIONREAD, &buffered) == 0 && buffered > 0)
            state.drainOutput(static_cast<size_t>(buffered));
        state.outputReader.reset();
    }
    state.deliverLines(nullptr, 0, true);

    TaskResult result;
    result.launched = true;
    if (WIFSIGNALED(state.waitStatus)) {
        result.status = WTERMSIG(state.waitStatus);
        result.endedBySignal = true;
    } else
        result.status = WEXITSTATUS(state.waitStatus);
    result.output = std::move(state.output);
    result.outputTruncated = state.isOutputTruncated;
    result.timedOut = state.timedOut;
    return result;
}

void Task::terminateGroupsUnderWay(std::chrono::milliseconds grace)
{
    for (auto* state : s_groupRuns) {
        // Its pid is the group's only while it is unreaped; one that has ended is left as it ended.
        if (!state->hasExited && !state->termination)
            state->termination = std::make_unique<ProcessGroupTermination>(state->child, grace);
    }
}

bool Task::hasGroupsUnderWay()
{
    for (auto* state : s_groupRuns) {
        if (state->termination ? !state->termination->hasEnded() : !state->hasExited)
            return true;
    }
    return false;
}

}
