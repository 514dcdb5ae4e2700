#include "platform/foundation/CommandRunner.h"

#include <csignal>
#include <glib-unix.h>
#include <glib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

namespace Foyer {

namespace {

    // A bounded read per turn: a child that writes without pause must not starve the loop.
    constexpr size_t readPerTurn = 256 * 1024;

}

struct CommandRunnerCallbacks {
    static gboolean readable(gint, GIOCondition, gpointer data)
    {
        auto& reader = *static_cast<CommandRunner::Reader*>(data);
        if (reader.runner->read(reader, readPerTurn))
            return G_SOURCE_CONTINUE;
        reader.source.reset();
        return G_SOURCE_REMOVE;
    }

    static void exited(GPid, gint waitStatus, gpointer data)
    {
        static_cast<CommandRunner*>(data)->childDidExit(waitStatus);
    }
};

std::unique_ptr<CommandRunner> CommandRunner::start(
    Task& task, CommandRunnerClient& client, std::string& errorDescription)
{
    task.setStandardOutput(Task::Output::Discard);
    task.setStandardError(Task::ErrorOutput::Pipe);
    // Its group is what terminate() and the destructor signal.
    task.setLeadsProcessGroup(true);
    Task::SpawnedChild spawned;
    if (int error = task.spawn(spawned)) {
        errorDescription = g_strerror(error);
        return nullptr;
    }
    return std::unique_ptr<CommandRunner>(new CommandRunner(client, std::move(spawned)));
}

CommandRunner::CommandRunner(CommandRunnerClient& client, Task::SpawnedChild&& spawned)
    : m_client(client)
    , m_pid(spawned.pid)
    , m_output { this, CommandRunnerClient::Stream::Output, std::move(spawned.outputReader), {}, false, {} }
    , m_error { this, CommandRunnerClient::Stream::Error, std::move(spawned.errorReader), {}, false, {} }
{
    m_childWatch.reset(g_child_watch_source_new(m_pid));
    g_source_set_callback(m_childWatch.get(), G_SOURCE_FUNC(CommandRunnerCallbacks::exited), this, nullptr);
    g_source_attach(m_childWatch.get(), nullptr);
    watch(m_output);
    watch(m_error);
}

CommandRunner::~CommandRunner()
{
    unwatch(m_output);
    unwatch(m_error);
    m_childWatch.reset();
    // A child still running when its runner goes is ended with its group, and GLib reaps it; so
    // is what is left of a group being ended.
    if (!m_hasExited || (m_termination && !m_termination->hasEnded()))
        kill(-m_pid, SIGKILL);
    if (!m_hasExited)
        g_child_watch_add(
            m_pid, [](GPid, gint, gpointer) {}, nullptr);
}

void CommandRunner::watch(Reader& reader)
{
    if (reader.source || !reader.descriptor.isValid() || m_isHeld)
        return;
    reader.source.reset(
        g_unix_fd_source_new(reader.descriptor.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)));
    g_source_set_callback(reader.source.get(), G_SOURCE_FUNC(CommandRunnerCallbacks::readable), &reader, nullptr);
    g_source_attach(reader.source.get(), nullptr);
}

void CommandRunner::unwatch(Reader& reader) { reader.source.reset(); }

void CommandRunner::holdReading()
{
    m_isHeld = true;
    unwatch(m_output);
    unwatch(m_error);
}

void CommandRunner::continueReading()
{
    if (!m_isHeld)
        return;
    m_isHeld = false;
    watch(m_output);
    watch(m_error);
}

bool CommandRunner::read(Reader& reader, size_t bound)
{
    char buffer[65536];
    while (reader.descriptor.isValid() && bound) {
        ssize_t count = ::read(reader.descriptor.get(), buffer, std::min(sizeof(buffer), bound));
        if (count > 0) {
            reader.pending.append(buffer, static_cast<size_t>(count));
            bound -= static_cast<size_t>(count);
            deliverLines(reader, false);
            // The client held reading: nothing more this turn, unless the child is gone and this is
            // the last of what it wrote.
            if (m_isHeld && !m_isDraining)
                return true;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        reader.descriptor.reset();
        deliverLines(reader, true);
        return false;
    }
    return reader.descriptor.isValid();
}

void CommandRunner::deliverLines(Reader& reader, bool atEnd)
{
    size_t start = 0;
    // The line feed just after a piece of the maximum length, come in a later read.
    if (reader.endsAtPieceBoundary && !reader.pending.empty()) {
        reader.endsAtPieceBoundary = false;
        if (reader.pending.front() == '\n')
            start = 1;
    }
    while (true) {
        size_t end = reader.pending.find('\n', start);
        size_t available = (end == std::string::npos ? reader.pending.size() : end) - start;
        if (available >= maximumLineLength) {
            m_client.commandRunnerDidReadLine(*this, reader.pending.substr(start, maximumLineLength), reader.stream);
            start += maximumLineLength;
            // A line of exactly the maximum length: its line feed ends no further piece.
            if (start == end)
                start = end + 1;
            else if (start == reader.pending.size())
                reader.endsAtPieceBoundary = true;
            continue;
        }
        if (end == std::string::npos)
            break;
        m_client.commandRunnerDidReadLine(*this, reader.pending.substr(start, end - start), reader.stream);
        start = end + 1;
    }
    reader.pending.erase(0, start);
    // The last line may lack its line feed.
    if (atEnd && !reader.pending.empty()) {
        m_client.commandRunnerDidReadLine(*this, std::move(reader.pending), reader.stream);
        reader.pending.clear();
    }
}

void CommandRunner::childDidExit(int waitStatus)
{
    m_hasExited = true;
    m_waitStatus = waitStatus;
    m_childWatch.reset();
    // What the child wrote before it ended is in the pipes now. Read that much and no more: a
    // process it left behind may hold them open and keep writing.
    for (Reader* reader : { &m_output, &m_error }) {
        unwatch(*reader);
        if (!reader->descriptor.isValid())
            continue;
        int buffered = 0;
        m_isDraining = true;
        if (ioctl(reader->descriptor.get(), FIONREAD, &buffered) == 0 && buffered > 0)
            read(*reader, static_cast<size_t>(buffered));
        m_isDraining = false;
        reader->descriptor.reset();
        deliverLines(*reader, true);
    }
    endIfDone();
}

void CommandRunner::endIfDone()
{
    // Being ended, the child may go before the rest of its group does.
    if (!m_hasExited || m_hasEnded || (m_termination && !m_termination->hasEnded()))
        return;
    m_hasEnded = true;
    bool endedBySignal = WIFSIGNALED(m_waitStatus);
    m_client.commandRunnerDidExit(
        *this, endedBySignal ? WTERMSIG(m_waitStatus) : WEXITSTATUS(m_waitStatus), endedBySignal);
}

void CommandRunner::terminate(std::chrono::milliseconds grace)
{
    // Only while the child is unreaped, so that its pid is still its group's.
    if (m_hasExited || m_termination)
        return;
    m_termination = std::make_unique<ProcessGroupTermination>(m_pid, grace, [this] { endIfDone(); });
}

}
