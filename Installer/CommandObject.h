#pragma once

#include "platform/foundation/CommandRunner.h"
#include "platform/web/ScriptClass.h"
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Foyer {

class InstallerExtension;
class RunObserver;

// One command made for a page: started by the page, run without blocking it, each line of its
// output told to the page as it comes, then its exit status.
class CommandObject final : public ShellObject, private CommandRunnerClient {
public:
    CommandObject(std::string path, std::vector<std::string> arguments);
    ~CommandObject() override;

    // A second "start" while it runs does nothing; after it ended, it runs again.
    void start();
    // SIGTERM to the program and every process it started, then SIGKILL to what is left five
    // seconds on. The page still hears the lines written so far, then the completion, once none
    // of them is left.
    void cancel();

    std::shared_ptr<InstallerExtension> delegate() const { return m_delegate.lock(); }
    // The page it reports to, and the run that hears of it, even after the page is gone.
    void setDelegate(const std::shared_ptr<InstallerExtension>&);

    const std::string& path() const { return m_path; }
    ScriptValue arguments() const;
    // Null until the run ended: the exit code, or the number of the signal that ended it, or -1.
    ScriptValue exitStatus() const { return m_exitStatus; }
    // The number of the signal that ended the run; null otherwise, and while it runs.
    ScriptValue signal() const { return m_signal; }
    bool elevated() const { return m_elevated; }
    // Read when it starts.
    void setElevated(const ScriptValue& value) { m_elevated = value.toBoolean(); }

    ScriptValue onOutput() const { return m_onOutput; }
    ScriptValue onComplete() const { return m_onComplete; }
    void setOnOutput(const ScriptValue& value) { m_onOutput = value; }
    void setOnComplete(const ScriptValue& value) { m_onComplete = value; }

    const ScriptClass& scriptClass() const override;
    uint64_t noticeGeneration() const override { return m_generation; }

    // Quitting: every running command is cancelled, and runCommand's children too, and this
    // returns once all have ended (the last of them killed five seconds on). Pages hear nothing
    // more of them.
    static void cancelAllAndWait();
    void documentDidEnd(const std::string& pageName) override;

private:
    void commandRunnerDidReadLine(CommandRunner&, std::string line, Stream) override;
    void commandRunnerDidExit(CommandRunner&, int status, bool endedBySignal) override;
    void complete(int status, std::optional<int> signal = std::nullopt);
    void outputNoticeDidEnd(uint64_t generation);
    void updateReading();

    std::string m_path;
    std::vector<std::string> m_arguments;
    ScriptValue m_exitStatus { nullptr };
    ScriptValue m_signal { nullptr };
    bool m_elevated { false };
    bool m_isElevatedRun { false };
    ScriptValue m_onOutput;
    ScriptValue m_onComplete;
    std::weak_ptr<InstallerExtension> m_delegate;
    RunObserver* m_run;
    uint64_t m_generation { 0 };
    unsigned m_outputNoticesInFlight { 0 };
    std::unique_ptr<CommandRunner> m_runner;
    // This run's entry in the run's report.
    size_t m_reportEntry { 0 };
    // A running command always has a live object to report to, whoever else lets it go.
    std::shared_ptr<CommandObject> m_keepAlive;
};

// The event scripts of the notifications that find no callback: strings go in as data.
std::string commandOutputEventScript(const CommandObject&, const std::string& line, const char* stream);
std::string commandCompletionEventScript(const CommandObject&, int status);

}
