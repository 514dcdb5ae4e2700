#pragma once

#include "Installer/Answers.h"
#include "Installer/RunObserver.h"
#include "Installer/RunReport.h"
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Foyer {

class AnswersRecorder;
class RepeatingTimer;

// A run with nobody at the screen (--unattended): the answers that take a person's place, the
// watch on a run that makes no progress, and the report (--report) of what the run did. Attended
// runs keep a report too, when one is asked for. Main thread only.
class UnattendedRun final : public RunObserver {
public:
    static constexpr std::chrono::seconds defaultTimeout { 600 };

    struct Options {
        bool isUnattended { false };
        std::optional<Answers> answers;
        std::chrono::seconds timeout { defaultTimeout };
        std::optional<std::string> reportFile;
        std::optional<std::string> logFile;
        // --record-answers: an attended run's answers go to this file as the run ends.
        std::optional<std::string> recordAnswersFile;
    };

    UnattendedRun();
    ~UnattendedRun() override;
    UnattendedRun(const UnattendedRun&) = delete;
    UnattendedRun& operator=(const UnattendedRun&) = delete;

    void configure(Options);

    bool isUnattended() const override { return m_options.isUnattended; }
    const Answers& answers() const { return m_answers; }

    void pageShown(const std::string& page) override { m_report.pageShown(page); }
    void downloadBegan(const void* download, const std::string& url, const std::string& destination) override
    {
        m_report.downloadBegan(download, url, destination);
    }
    void jobBegan(const void* job, const std::string& source, const std::string& destination) override
    {
        m_report.jobBegan(job, source, destination);
    }
    void workEnded(const void* work, const std::string& outcome) override { m_report.workEnded(work, outcome); }

    // A dialog's answer in an unattended run: the recorded one, else the dialog's default (Ok,
    // Yes, a prompt's own text), logged and reported either way. None in an attended run: the
    // dialog is shown.
    std::optional<DialogAnswer> answer(DialogKind, const std::string& page, const std::string& title,
        const std::string& message, const std::string& defaultText = {}) override;
    // A dialog a person answered, for the report and the recorded answers.
    void recordAnswer(DialogKind, const std::string& page, const std::string& title, const std::string& message,
        const std::string& answer) override;
    void environmentChanged(const std::string& key, std::optional<std::string> text) override;
    void recordLanguage(const std::string& code) override;

    // A chooser's recorded path in an unattended run; logged and reported. None otherwise, or
    // when none is recorded (the chooser then answers as cancelled).
    std::optional<std::string> chooserPath(DialogKind, const std::string& page, const std::string& title) override;

    // The source of the page's automation script: the answers file's, else the bundle's
    // Contents/Resources/Unattended/<page>.js. None when there is none (or it cannot be read,
    // which is logged).
    std::optional<std::string> automationScript(const std::string& page, const std::string& bundlePath) override;

    void noteProgress() override;
    // A command object's run or a runCommand call ("command", "runCommand"), for the report. Its
    // output is progress; with --log the last lines of a command object's run that failed go to
    // the log under its page's name (runCommand's output is never logged).
    size_t commandBegan(
        const std::string& page, const std::string& call, std::vector<std::string> commandLine) override;
    void commandWrote(size_t command, std::string line) override;
    void commandEnded(size_t command, int status, std::optional<int> signal) override;
    // From now on, an unattended run that makes no progress for the time-out calls `stalled`
    // with the page shown, once.
    void watchForStall(std::function<void(const std::string& page)> stalled);

    // The outcome a page reports (installer.setExitStatus), and why, for the report.
    void setPageExitStatus(int status, const std::string& reason) override;
    // Why the run ends as it does, for the report; the first reason given stays.
    void setExitReason(const std::string& reason);
    // The run is ended from outside (`cause`: "SIGTERM", "the loss of the display :1"): logged,
    // and the report's reason from now on, over any given before, naming what was under way.
    void interrupted(const std::string& cause);
    // Writes the report and the recorded answers, when they were asked for, as the process ends.
    void finish(int exitStatus);

private:
    Options m_options;
    Answers m_answers;
    RunReport m_report;
    std::optional<std::string> m_exitReason;
    std::optional<int> m_pageExitStatus;
    std::string m_pageExitReason;
    RunReport::Clock::time_point m_lastProgress;
    std::unique_ptr<RepeatingTimer> m_watch;
    std::unique_ptr<AnswersRecorder> m_recorder;
    bool m_hasStalled { false };
};

// A --timeout value: seconds, or a number followed by "s", "m" or "h". None for anything else,
// zero included.
std::optional<std::chrono::seconds> parseTimeout(std::string_view);

}
