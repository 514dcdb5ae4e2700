#pragma once

#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/ProcessGroup.h"
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Foyer {

struct TaskResult {
    // False when no child was started; `errorDescription` then says why.
    bool launched { false };
    // The exit code, or for a child ended by a signal the number of that signal.
    int status { -1 };
    bool endedBySignal { false };
    // What the child wrote to its captured output (standard output, and standard error when it
    // shares the pipe).
    std::vector<uint8_t> output;
    bool outputTruncated { false };
    // Ended by the shell when its time limit ran out.
    bool timedOut { false };
    std::string errorDescription;
};

// A child process run to its end: a page's command, the disk image tool. The child starts in the
// caller's working directory with nothing of the caller but its three standard streams: every
// other descriptor is closed, the signal mask is empty, and the signals a shell ignores or handles
// are back at their defaults. Its output pipes are read while it runs, so it never blocks on a
// full pipe.
class Task {
public:
    enum class Input {
        NullDevice,
        Inherit,
        // A pipe that receives `inputBytes` and is then closed.
        Pipe,
    };
    enum class Output {
        NullDevice,
        Inherit,
        // A pipe drained while the child runs; its contents are thrown away.
        Discard,
        Capture,
    };
    enum class ErrorOutput {
        NullDevice,
        Inherit,
        // The same pipe (or device) as standard output.
        SameAsOutput,
        // A pipe of its own (for spawn(): the caller reads it).
        Pipe,
    };

    // Serves the main loop until `done` answers true. The default iterates the thread's default
    // main context, so sources of other callers (pages, timers, jobs) keep running.
    using WaitFunction = std::function<void(const std::function<bool()>& done)>;

    // The executable is used as a path: no look-up on PATH, no shell.
    explicit Task(std::string launchPath);

    void setArguments(std::vector<std::string> arguments) { m_arguments = std::move(arguments); }
    // The whole environment, as "NAME=value" entries. Without it the child gets the caller's own.
    void setEnvironment(std::vector<std::string> environment) { m_environment = std::move(environment); }
    void setStandardInput(Input input) { m_input = input; }
    void setInputBytes(std::string bytes)
    {
        m_input = Input::Pipe;
        m_inputBytes = std::move(bytes);
    }
    void setStandardOutput(Output output) { m_output = output; }
    void setStandardError(ErrorOutput error) { m_error = error; }
    // Captured output beyond this is dropped and the result marked truncated.
    void setOutputLimit(size_t bytes) { m_outputLimit = bytes; }
    // Ends the child with SIGKILL if it runs longer (helpers that must not hang their caller).
    void setTimeLimit(std::chrono::milliseconds limit) { m_timeLimit = limit; }
    // Detaches the child into a session of its own (mounters that stay behind as daemons).
    void setStartsNewSession(bool startsNewSession) { m_startsNewSession = startsNewSession; }
    // The child leads a process group of its own, so that ending it ends what it started: the
    // time limit and terminateGroupsUnderWay() signal the whole group. A page's commands do.
    void setLeadsProcessGroup(bool leadsProcessGroup) { m_leadsProcessGroup = leadsProcessGroup; }
    // Each line of the output pipe (Output::Discard or Capture) as run() reads it, without its
    // line feed; a longer line comes in pieces of maximumLineLength, the last line even without
    // its line feed.
    void setOutputLineHandler(std::function<void(std::string line)> handler) { m_lineHandler = std::move(handler); }
    static constexpr size_t maximumLineLength = 64 * 1024;

    // Starts the child and waits until it has exited. Returns once, whatever happens.
    TaskResult run(const WaitFunction& wait = {});

    // A started child and the shell's ends of its pipes (non-blocking), for a caller that waits
    // for it in its own way. The input pipe gets no bytes: the caller writes them.
    struct SpawnedChild {
        int pid { 0 };
        FileDescriptor inputWriter;
        FileDescriptor outputReader;
        FileDescriptor errorReader;
    };
    // Starts the child and returns at once: 0, or the errno of the failure.
    int spawn(SpawnedChild&);

    // The environment a dictionary describes, for setEnvironment. Entries that no environment can
    // carry (an empty name, a name holding "=", a NUL anywhere) are left out.
    template <typename Map> static std::vector<std::string> environmentFromDictionary(const Map& dictionary)
    {
        std::vector<std::string> environment;
        for (auto& [name, value] : dictionary) {
            if (isValidEnvironmentEntry(name, value))
                environment.push_back(name + "=" + value);
        }
        return environment;
    }
    static bool isValidEnvironmentEntry(const std::string& name, const std::string& value);

    // Quitting, while callers of run() on this thread wait further up the stack (a page's
    // runCommand): the group of each whose child leads one and is still running is ended as
    // ProcessGroupTermination ends it. Each run() returns once its caller's wait gets back to it.
    static void terminateGroupsUnderWay(std::chrono::milliseconds grace);
    // Whether a run() under way on this thread whose child leads a group still has that child
    // running, or a member of the group that terminateGroupsUnderWay() ended.
    static bool hasGroupsUnderWay();

private:
    std::string m_launchPath;
    std::vector<std::string> m_arguments;
    std::optional<std::vector<std::string>> m_environment;
    Input m_input { Input::NullDevice };
    std::string m_inputBytes;
    Output m_output { Output::Discard };
    ErrorOutput m_error { ErrorOutput::NullDevice };
    size_t m_outputLimit { 64 * 1024 * 1024 };
    std::optional<std::chrono::milliseconds> m_timeLimit;
    bool m_startsNewSession { false };
    bool m_leadsProcessGroup { false };
    std::function<void(std::string)> m_lineHandler;
};

}
