/*
 * Runs one command for a page and reports each line of its output, then its end. `start()` gets a
 * task from the delegate and gives it to a CommandRunner, whose callbacks come back here and go on
 * to both the run observer and the page. Notices the page has not finished with are counted, and
 * reading pauses while there are too many. A process exit and a failed start both end in
 * `complete()`, which takes the command out of `s_running`, the set that quitting waits on.
 */
#include "Installer/CommandObject.h"

#include "Installer/EventScript.h"
#include "Installer/InstallerExtension.h"
#include "Installer/PageNotifications.h"
#include "Installer/RunObserver.h"
#include "Installer/ScriptExposure.h"
#include "platform/desktop/Application.h"
#include "platform/foundation/Log.h"
#include <set>

namespace Foyer {

namespace {

    // Output notices a page may have in hand at once before the pipes stop being read: the child
    // then waits on its full pipe rather than the shell holding its output.
    constexpr unsigned outputNoticeBound = 8;

    constexpr std::chrono::seconds terminationGrace { 5 };

    // The commands under way, for quitting.
    std::set<CommandObject*> s_running;

}

CommandObject::CommandObject(std::string path, std::vector<std::string> arguments)
    : m_path(std::move(path))
    , m_arguments(std::move(arguments))
    , m_run(&RunObserver::none())
{
}

// The delegate must not be null. Its observer is kept as a plain pointer, so it has to outlive
// this object.
void CommandObject::setDelegate(const std::shared_ptr<InstallerExtension>& delegate)
{
    m_delegate = delegate;
    m_run = &delegate->runObserver();
}

// The set holds plain pointers, so none may stay behind its object.
CommandObject::~CommandObject() { s_running.erase(this); }

void CommandObject::cancelAllAndWait()
{
    // A page waiting in runCommand is further up the stack, and quitting does not go back to it.
    Task::terminateGroupsUnderWay(terminationGrace);
    for (auto* command : s_running)
        command->cancel();
    // Commands leave the set through their runners' exit callbacks, so events must go on being
    // handled during the wait.
    Application::shared().runNestedUntil([] { return s_running.empty() && !Task::hasGroupsUnderWay(); });
}

const ScriptClass& CommandObject::scriptClass() const { return commandObjectScriptClass(); }

ScriptValue CommandObject::arguments() const
{
    ScriptList list;
    for (auto& argument : m_arguments)
        list.emplace_back(argument);
    return ScriptValue(std::move(list));
}

void CommandObject::start()
{
    auto delegate = m_delegate.lock();
    if ((m_runner && !m_runner->hasEnded()) || !delegate)
        return;
    m_runner.reset();
    // Notices of the previous run may still come back; the new number tells them from this run's.
    ++m_generation;
    m_exitStatus = ScriptValue(nullptr);
    m_signal = ScriptValue(nullptr);
    m_outputNoticesInFlight = 0;
    // The object must already be owned by a shared_ptr. `complete()` drops this self-reference,
    // after a failed start too.
    m_keepAlive = std::static_pointer_cast<CommandObject>(shared_from_this());
    std::vector<std::string> commandLine { m_path };
    commandLine.insert(commandLine.end(), m_arguments.begin(), m_arguments.end());
    m_reportEntry = m_run->commandBegan(delegate->extensionName(), "command", std::move(commandLine));
    std::string failure;
    auto task = delegate->commandTask(m_path, m_arguments, m_elevated, failure);
    if (task) {
        // Kept apart from `m_elevated`, which the page may change while the command runs.
        m_isElevatedRun = m_elevated;
        m_runner = CommandRunner::start(*task, *this, failure);
    }
    if (m_runner)
        s_running.insert(this);
    if (!m_runner) {
        if (!failure.empty())
            systemLog("command:" + m_path + " has failed: " + failure);
        // The page gets a completion here as for any other end: exit status -1, signal null.
        complete(-1);
    }
}

void CommandObject::cancel()
{
    if (m_runner && !m_runner->hasEnded())
        m_runner->terminate(terminationGrace);
}

void CommandObject::documentDidEnd(const std::string& pageName)
{
    if (!m_runner || m_runner->hasEnded())
        return;
    systemLog(pageName + ": the document that made command " + m_path + " is gone; it is cancelled");
    cancel();
}

void CommandObject::updateReading()
{
    if (!m_runner || m_runner->hasEnded())
        return;
    // The eighth unfinished notice pauses the reading; when one ends, seven are left and it goes
    // on.
    if (m_outputNoticesInFlight >= outputNoticeBound)
        m_runner->holdReading();
    else
        m_runner->continueReading();
}

void CommandObject::commandRunnerDidReadLine(CommandRunner&, std::string line, Stream stream)
{
    // Told before the page is looked up, so that the report has the line even when the page is
    // gone.
    m_run->commandWrote(m_reportEntry, line);
    auto delegate = m_delegate.lock();
    if (!delegate)
        return;
    ++m_outputNoticesInFlight;
    delegate->commandDidReadLine(*this, line, stream == Stream::Output ? "stdout" : "stderr",
        [weak = weak_from_this(), generation = m_generation](bool) {
            if (auto self = std::static_pointer_cast<CommandObject>(weak.lock()))
                self->outputNoticeDidEnd(generation);
        });
    updateReading();
}

void CommandObject::outputNoticeDidEnd(uint64_t generation)
{
    // With 3 notices of run 1 still out, a restart sets the count to 0 and the generation to 2;
    // those 3 come back with 1 and must not lower the new count.
    if (generation != m_generation)
        return;
    if (m_outputNoticesInFlight)
        --m_outputNoticesInFlight;
    updateReading();
}

void CommandObject::commandRunnerDidExit(CommandRunner&, int status, bool endedBySignal)
{
    // pkexec's own statuses: the user refused, or could not be authorised.
    if (m_isElevatedRun && !endedBySignal && (status == 126 || status == 127)) {
        systemLog("command:" + m_path + " has failed: authorisation was refused");
        status = -1;
    }
    // A signal's number serves as the status too: signal 15 gives exit status 15 and signal 15,
    // while an exit with code 15 leaves the signal null.
    complete(status, endedBySignal ? std::optional(status) : std::nullopt);
}

void CommandObject::complete(int status, std::optional<int> signal)
{
    s_running.erase(this);
    // Moving it out breaks the self-reference, and the local keeps the object alive to the end of
    // this method. The empty callback below holds a copy for as long as the delegate keeps it.
    auto protect = std::move(m_keepAlive);
    m_exitStatus = ScriptValue(status);
    if (signal)
        m_signal = ScriptValue(*signal);
    m_run->commandEnded(m_reportEntry, status, signal);
    if (auto delegate = m_delegate.lock())
        delegate->commandDidComplete(*this, status, [protect] {});
}

std::string commandOutputEventScript(const CommandObject& command, const std::string& line, const char* stream)
{
    return EventScript(PageNotifications::commandOutput.eventName)
        .string("path", command.path())
        .string("line", line)
        .string("stream", stream)
        .script();
}

std::string commandCompletionEventScript(const CommandObject& command, int status)
{
    return EventScript(PageNotifications::commandCompletion.eventName)
        .string("path", command.path())
        .number("status", status)
        .script();
}

}
