#include "Installer/AppDelegate.h"
#include "Installer/InstallerExtension.h"
#include "Installer/PageArray.h"
#include "Installer/RunObserver.h"
#include "platform/desktop/Application.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Workspace.h"
#include "platform/web/ScriptObject.h"

namespace Foyer {

namespace {

    // How long "quitApplicationByBundleId" and "terminateApplicationByBundleId" wait for the
    // application to go before they answer all the same.
    constexpr std::chrono::seconds terminationBound { 10 };

    std::string argumentText(const ScriptValue& value)
    {
        return value.isString() ? *value.string() : value.toDisplayString();
    }

    // The answer says whether an instance was found, not whether it went: 0 when none is running,
    // otherwise 1, even if the request could not be sent or the wait ran out.
    int requestTermination(const std::string& identifier, Workspace::Request request)
    {
        Workspace workspace;
        auto applications = workspace.runningApplications(identifier);
        if (applications.empty())
            return 0;
        // The first instance only; others keep running.
        auto& application = applications.front();
        // Without a request sent there is nothing to wait for, so the ten seconds are not spent.
        if (workspace.send(application, request))
            workspace.waitUntilTerminated(application, terminationBound);
        return 1;
    }

}

int InstallerExtension::runCommand(const ScriptValue& launchPath, const ScriptValue& arguments, bool elevated)
{
    if (launchPath.isNull())
        return -1;
    std::string path = argumentText(launchPath);

    std::string failure;
    auto childArguments = stringsOfPageArray(arguments, failure);
    if (!childArguments) {
        systemLog("runCommand:" + path + " has failed: " + failure);
        return -1;
    }
    RunObserver& run = m_run;
    std::vector<std::string> commandLine { path };
    commandLine.insert(commandLine.end(), childArguments->begin(), childArguments->end());
    size_t entry = run.commandBegan(extensionName(), "runCommand", std::move(commandLine));
    auto ended = [&run, entry](int status, std::optional<int> signal = std::nullopt) {
        run.commandEnded(entry, status, signal);
        return status;
    };
    // Without the bundle's leave there is no way to run a command with raised privileges.
    auto task = commandTask(path, *childArguments, elevated, failure);
    if (!task)
        return ended(-1);
    // Its output is still discarded: only its last lines are kept, for the report, and as progress.
    task->setStandardOutput(Task::Output::Discard);
    task->setStandardError(Task::ErrorOutput::NullDevice);
    task->setOutputLineHandler([&run, entry](std::string line) { run.commandWrote(entry, std::move(line)); });
    auto result = task->run([](const std::function<bool()>& done) { Application::shared().runNestedUntil(done); });
    if (!result.launched) {
        systemLog("runCommand:" + path + " has failed: " + result.errorDescription);
        return ended(-1);
    }
    // pkexec's own statuses: the user refused, or could not be authorised.
    if (elevated && !result.endedBySignal && (result.status == 126 || result.status == 127)) {
        systemLog("runCommand:" + path + " has failed: authorisation was refused");
        return ended(-1);
    }
    return ended(result.status, result.endedBySignal ? std::optional(result.status) : std::nullopt);
}

void InstallerExtension::openBrowser(const StringArgument& url)
{
    systemLog("openBrowser: " + url.logged());
    Workspace::openURL(url);
}

ScriptValue InstallerExtension::runningApplications()
{
    auto applications = Workspace().runningApplications();
    // No list at all gives the empty ScriptValue; a list without entries goes on and gives the
    // page an empty list.
    if (!applications)
        return {};
    ScriptList identifiers;
    for (auto& application : *applications)
        identifiers.emplace_back(application.identifier);
    return ScriptValue(std::move(identifiers));
}

ScriptValue InstallerExtension::findApplicationByBundleId(const StringArgument& identifier)
{
    std::string path;
    // The page gets the empty ScriptValue for both NotFound and Failed; only the log tells them
    // apart, since NotFound writes no line.
    switch (Workspace().findApplication(identifier, path)) {
    case Workspace::Lookup::NotFound:
        return {};
    case Workspace::Lookup::Failed:
        // The line installer pages' authors look for when a lookup finds no location.
        systemLog("URL of bundleID: " + identifier.logged() + " is (null)");
        return {};
    case Workspace::Lookup::Found:
        break;
    }
    systemLog("URL of bundleID: " + identifier.logged() + " is " + path);
    return ScriptValue(path);
}

int InstallerExtension::applicationIsRunning(const std::string& identifier)
{
    return !Workspace().runningApplications(identifier).empty();
}

int InstallerExtension::quitApplicationByBundleId(const std::string& identifier)
{
    return requestTermination(identifier, Workspace::Request::Quit);
}

int InstallerExtension::terminateApplicationByBundleId(const std::string& identifier)
{
    return requestTermination(identifier, Workspace::Request::ForceQuit);
}

}
