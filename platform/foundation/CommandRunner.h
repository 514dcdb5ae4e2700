#pragma once

#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/GLibPointers.h"
#include "platform/foundation/Task.h"
#include <chrono>
#include <memory>
#include <string>

namespace Foyer {

class CommandRunner;

class CommandRunnerClient {
public:
    enum class Stream { Output, Error };
    virtual ~CommandRunnerClient() = default;
    // One line of one stream, without its line feed; a longer line comes in pieces of
    // CommandRunner::maximumLineLength. Lines of each stream come in order.
    virtual void commandRunnerDidReadLine(CommandRunner&, std::string line, Stream) = 0;
    // After the last line: the exit code, or for a child ended by a signal that signal's number.
    // The runner's last call: the client may let it go in it.
    virtual void commandRunnerDidExit(CommandRunner&, int status, bool endedBySignal) = 0;
};

// A child whose standard output and standard error are read line by line on the main loop while
// it runs, without waiting for it. The child leads a process group of its own: ending it ends what
// it started.
class CommandRunner {
public:
    static constexpr size_t maximumLineLength = 64 * 1024;

    // The task's output and error output are made pipes of their own, and its child a process
    // group. None, with the reason, when no child was started.
    static std::unique_ptr<CommandRunner> start(Task&, CommandRunnerClient&, std::string& errorDescription);
    ~CommandRunner();
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // While held, the pipes are not read, so a child writing more waits on its full pipe.
    void holdReading();
    void continueReading();
    // SIGTERM to the child's whole group now, SIGKILL to what is left of it after `grace`. The
    // client hears of the end once nothing of the group is left, not only the child.
    void terminate(std::chrono::milliseconds grace);
    // The client has heard of the end.
    bool hasEnded() const { return m_hasEnded; }

    struct Reader {
        CommandRunner* runner;
        CommandRunnerClient::Stream stream;
        FileDescriptor descriptor;
        std::string pending;
        bool endsAtPieceBoundary { false };
        GSourcePtr source;
    };

private:
    CommandRunner(CommandRunnerClient&, Task::SpawnedChild&&);
    void watch(Reader&);
    void unwatch(Reader&);
    // False once the pipe is at its end.
    bool read(Reader&, size_t bound);
    void deliverLines(Reader&, bool atEnd);
    void childDidExit(int waitStatus);
    void endIfDone();

    CommandRunnerClient& m_client;
    int m_pid;
    bool m_hasExited { false };
    bool m_hasEnded { false };
    int m_waitStatus { 0 };
    bool m_isHeld { false };
    bool m_isDraining { false };
    Reader m_output;
    Reader m_error;
    GSourcePtr m_childWatch;
    std::unique_ptr<ProcessGroupTermination> m_termination;

    friend struct CommandRunnerCallbacks;
};

}
