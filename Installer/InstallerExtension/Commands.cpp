#include "Installer/AppDelegate.h"
#include "Installer/CommandObject.h"
#include "Installer/InstallerExtension.h"
#include "Installer/PageArray.h"
#include "Installer/PageNotifications.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Task.h"

namespace Foyer {

namespace {

    // A fixed path: a PATH of the page's environment must not choose what runs as root.
    constexpr const char* pkexecPath = "/usr/bin/pkexec";

}

std::optional<Task> InstallerExtension::commandTask(
    const std::string& path, const std::vector<std::string>& arguments, bool elevated, std::string& failure)
{
    failure.clear();
    if (elevated && !Bundle::mainBundle().infoFlag("FoyerAllowsElevation"))
        return std::nullopt;
    // Read now: pages may have changed it since start-up. A value a page stored unchanged goes
    // to the child as its text.
    std::map<std::string, std::string> variables;
    for (auto& [name, value] : m_appDelegate->environment())
        variables.emplace(name, value.text());

    std::optional<Task> task;
    if (elevated) {
        // pkexec gives the program a clean environment of its own and starts it in the root
        // directory: the environment dictionary does not reach it.
        task.emplace(pkexecPath);
        std::vector<std::string> elevatedArguments { path };
        elevatedArguments.insert(elevatedArguments.end(), arguments.begin(), arguments.end());
        task->setArguments(std::move(elevatedArguments));
    } else {
        task.emplace(path);
        task->setArguments(arguments);
    }
    task->setEnvironment(Task::environmentFromDictionary(variables));
    task->setStandardInput(Task::Input::NullDevice);
    // Ending a command ends what it started (an installer's tar or dpkg), not only the command.
    task->setLeadsProcessGroup(true);
    return task;
}

ScriptValue InstallerExtension::command(const ScriptValue& launchPath, const ScriptValue& arguments)
{
    if (launchPath.isNull())
        return ScriptValue(nullptr);
    std::string path = launchPath.isString() ? *launchPath.string() : launchPath.toDisplayString();
    std::string failure;
    auto childArguments = stringsOfPageArray(arguments, failure);
    if (!childArguments) {
        systemLog("command:" + path + " has failed: " + failure);
        return ScriptValue(nullptr);
    }
    // Not started: the page sets its callbacks and `elevated`, then calls "start".
    auto command = std::make_shared<CommandObject>(std::move(path), std::move(*childArguments));
    command->setDelegate(std::static_pointer_cast<InstallerExtension>(shared_from_this()));
    return ScriptValue(command);
}

void InstallerExtension::commandDidReadLine(
    CommandObject& command, const std::string& line, const char* stream, NotificationCompletion completion)
{
    // Streamed like a download's data: the page is not waited for, only kept from falling behind.
    sendPageNotification(*m_view, PageNotifications::commandOutput, command,
        commandOutputEventScript(command, line, stream), { ScriptValue(line), ScriptValue(stream) },
        std::move(completion));
}

void InstallerExtension::commandDidComplete(CommandObject& command, int status, std::function<void()> handled)
{
    sendPageNotification(*m_view, PageNotifications::commandCompletion, command,
        commandCompletionEventScript(command, status), { ScriptValue(status) }, whenHandled(std::move(handled)));
}

}
