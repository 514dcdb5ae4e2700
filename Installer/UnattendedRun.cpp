/*
 * Stands in for the person at the screen and keeps the account of the run. A dialog or chooser is
 * looked up in the recorded answers, then logged, added to the report and counted as progress.
 * Progress moves `m_lastProgress`, which a repeating timer compares with the time-out. Reasons for
 * the ending gather in three places, and `finish` picks one for the report. `configure` has to
 * come before the rest, because its options decide whether answers, watch, recorder and report are
 * used at all.
 */
#include "Installer/UnattendedRun.h"

#include "Installer/AnswersRecorder.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileUtilities.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/MainThread.h"
#include "platform/foundation/RepeatingTimer.h"
#include <charconv>
#include <cstdint>
#include <span>

namespace Foyer {

namespace {

    // Often enough that a short time-out ends close to its time; the check itself is cheap.
    constexpr std::chrono::milliseconds stallCheckInterval { 250 };

    std::string quoted(const std::string& text) { return "\"" + text + "\""; }

    std::string dialogLabel(DialogKind kind, const std::string& page, const std::string& title)
    {
        return "Unattended: " + (page.empty() ? std::string("the installer") : page) + "'s "
            + std::string(dialogKindName(kind)) + " " + quoted(title);
    }

}

UnattendedRun::UnattendedRun()
    : m_lastProgress(RunReport::Clock::now())
{
}

// Defaulted here and not in the header, which only forward declares `RepeatingTimer` and
// `AnswersRecorder`; `unique_ptr` needs the complete types to delete them.
UnattendedRun::~UnattendedRun() = default;

void UnattendedRun::configure(Options options)
{
    // The options are moved first, so everything below must read `m_options` and no longer
    // `options`.
    m_options = std::move(options);
    if (m_options.answers)
        m_answers = *m_options.answers;
    if (m_options.recordAnswersFile) {
        m_recorder = std::make_unique<AnswersRecorder>(*m_options.recordAnswersFile);
        systemLog("Recording the answers into " + *m_options.recordAnswersFile + "; written when the installer ends");
    }
}

std::optional<UnattendedRun::DialogAnswer> UnattendedRun::answer(DialogKind kind, const std::string& page,
    const std::string& title, const std::string& message, const std::string& defaultText)
{
    if (!isUnattended())
        return std::nullopt;
    const Answers::Entry* entry = m_answers.find(kind, page, title, message);
    // An entry that matches but holds neither button nor value counts as not recorded: the default
    // is used and the log says so.
    bool isRecorded = entry && (entry->button || entry->value);
    DialogAnswer answer { true, defaultText };
    std::string answerText;
    switch (kind) {
    case DialogKind::Alert:
    case DialogKind::PageAlert:
        // An alert has one answer: whether it was recorded makes no difference.
        isRecorded = entry != nullptr;
        answerText = "acknowledged";
        systemLog(dialogLabel(kind, page, title) + " acknowledged: " + message);
        break;
    case DialogKind::QuitWithConfirm:
        // Without an entry, or with one that names no button, the answer is Yes; a recorded button
        // other than "Yes" means No.
        answer.isOk = !entry || entry->button.value_or("Yes") == "Yes";
        answerText = answer.isOk ? "Yes" : "No";
        break;
    case DialogKind::PagePrompt:
        // The recorded text replaces the page's default whatever the button, so a cancelled prompt
        // can still carry it; `isOk` is what tells the two apart.
        if (entry && entry->value)
            answer.text = *entry->value;
        [[fallthrough]];
    default:
        answer.isOk = !entry || entry->button.value_or("Ok") == "Ok";
        answerText = answer.isOk ? "Ok" : "Cancel";
        // The page's own default text is the page's to show; a recorded one may be a licence key
        // or a password, which stays out of the log and the report.
        if (kind == DialogKind::PagePrompt && answer.isOk)
            answerText += entry && entry->value ? " with the recorded text" : ": " + answer.text;
        break;
    }
    // Alerts have logged their own line above, with the message in it.
    if (kind != DialogKind::Alert && kind != DialogKind::PageAlert) {
        systemLog(dialogLabel(kind, page, title)
            + (isRecorded ? " answered " + answerText + ", as recorded"
                          : " has no recorded answer; answered " + answerText));
    }
    m_report.dialogAnswered({ page, std::string(dialogKindName(kind)), title, message, answerText, isRecorded, 0 });
    noteProgress();
    return answer;
}

void UnattendedRun::recordAnswer(DialogKind kind, const std::string& page, const std::string& title,
    const std::string& message, const std::string& answer)
{
    // What a person typed may be a password, as a recorded text may: the report says only that
    // there was one. The recorded answers keep it, in their owner-only file.
    bool isTyped = kind == DialogKind::PagePrompt && answer != "Cancel";
    m_report.dialogAnswered({ page, std::string(dialogKindName(kind)), title, message,
        isTyped ? "Ok with the typed text" : answer, false, 0 });
    // The recorder gets the answer as typed, unlike the report, since a later run has to replay
    // it.
    if (m_recorder)
        m_recorder->recording().dialogAnswered(kind, page, title, message, answer);
}

void UnattendedRun::environmentChanged(const std::string& key, std::optional<std::string> text)
{
    if (m_recorder)
        m_recorder->recording().environmentChanged(key, std::move(text));
}

void UnattendedRun::recordLanguage(const std::string& code)
{
    if (m_recorder)
        m_recorder->recording().recordLanguage(code);
}

std::optional<std::string> UnattendedRun::chooserPath(
    DialogKind kind, const std::string& page, const std::string& title)
{
    // An attended run and a missing answer both return none; a caller tells them apart by
    // `isUnattended()`.
    if (!isUnattended())
        return std::nullopt;
    auto path = m_answers.chooserPath(kind, page, title);
    systemLog(dialogLabel(kind, page, title)
        + (path ? " answered " + *path + ", as recorded" : " has no recorded answer; answered Cancel"));
    m_report.dialogAnswered(
        { page, std::string(dialogKindName(kind)), title, "", path.value_or("Cancel"), path.has_value(), 0 });
    noteProgress();
    return path;
}

std::optional<std::string> UnattendedRun::automationScript(const std::string& page, const std::string& bundlePath)
{
    // A script named in the answers wins over the bundle's. For page "welcome" without one, the
    // path is the bundle's `/Contents/Resources/Unattended/welcome.js`, and if that file doesn't
    // exist the result is none, with nothing logged.
    auto path = m_answers.scriptPath(page);
    bool isNamed = path.has_value();
    if (!path)
        path = bundlePath + "/Contents/Resources/Unattended/" + page + ".js";
    std::string error;
    auto source = FileManager::contentsOfFile(*path, &error);
    // A bundle need not drive every page; a script the answers file names must be there.
    if (!source && (isNamed || FileManager::entryExists(*path)))
        systemLog("Unattended: cannot read the automation script " + *path + ": " + error);
    return source;
}

void UnattendedRun::noteProgress()
{
    // Every bridge call comes here: nothing to note while no watch is kept (an attended run).
    if (m_watch)
        m_lastProgress = RunReport::Clock::now();
}

// The index returned is what `commandWrote` and `commandEnded` take to find the command again.
size_t UnattendedRun::commandBegan(
    const std::string& page, const std::string& call, std::vector<std::string> commandLine)
{
    return m_report.commandBegan(page, call, std::move(commandLine));
}

void UnattendedRun::commandWrote(size_t command, std::string line)
{
    // Each line of output restarts the stall clock; `commandBegan` and `commandEnded` do not do so
    // themselves.
    m_report.commandWrote(command, std::move(line));
    noteProgress();
}

void UnattendedRun::commandEnded(size_t command, int status, std::optional<int> signal)
{
    m_report.commandEnded(command, status, signal);
    // An index the report doesn't hold has no entry to log from.
    if (command >= m_report.commands().size())
        return;
    auto& entry = m_report.commands()[command];
    // -1 is a command that never ran, or was refused: logged as such already.
    bool hasFailed = signal || (status != 0 && status != -1);
    if (!m_options.logFile || !hasFailed || entry.call == "runCommand")
        return;
    std::string ending
        = signal ? "ended by signal " + std::to_string(*signal) : "ended with status " + std::to_string(status);
    std::string lines = entry.lastLines.empty()
        ? "it wrote nothing"
        : "its last " + std::to_string(entry.lastLines.size()) + " lines of output:";
    systemLog(entry.call + ":" + entry.commandLine.front() + " " + ending + "; " + lines, entry.page);
    for (auto& line : entry.lastLines)
        systemLog("  " + line, entry.page);
}

void UnattendedRun::watchForStall(std::function<void(const std::string& page)> stalled)
{
    if (!isUnattended())
        return;
    // The clock starts here, so time spent before the watch doesn't count against the time-out.
    m_lastProgress = RunReport::Clock::now();
    m_watch = std::make_unique<RepeatingTimer>(stallCheckInterval, [this, stalled = std::move(stalled)] {
        // The timer goes on firing after a stall until `finish` drops it; the flag keeps the
        // callback to a single call.
        if (m_hasStalled || RunReport::Clock::now() - m_lastProgress < m_options.timeout)
            return;
        m_hasStalled = true;
        std::string page = m_report.shownPage();
        std::string reason = "no progress for " + std::to_string(m_options.timeout.count())
            + " seconds; the page shown is " + (page.empty() ? std::string("none") : page);
        systemLog("Unattended: " + reason);
        // Leaves a reason given earlier in place.
        setExitReason(reason);
        // Outside the timer: what it sets off ends the process, timer and all.
        MainThread::dispatch([stalled, page] { stalled(page); });
    });
}

void UnattendedRun::setPageExitStatus(int status, const std::string& reason)
{
    // Kept apart from `m_exitReason`, because it holds only if the process really ends with this
    // status.
    m_pageExitStatus = status;
    m_pageExitReason = reason;
}

void UnattendedRun::setExitReason(const std::string& reason)
{
    if (!m_exitReason)
        m_exitReason = reason;
}

void UnattendedRun::interrupted(const std::string& cause)
{
    // Assigned directly below, since `setExitReason` would keep an earlier reason.
    std::string reason = "Ended by " + cause + " " + m_report.underWay();
    systemLog(reason);
    // The status is the interruption's whatever came before, so the reason is too.
    m_exitReason = reason;
}

void UnattendedRun::finish(int exitStatus)
{
    // No stall can be noticed once the ending has begun.
    m_watch.reset();
    // Comes before the report check: answers are written even when no report was asked for.
    if (m_recorder)
        m_recorder->write();
    if (!m_options.reportFile)
        return;
    // If a page set status 3 with "disk full" and the run ends with 3, the reason is "disk full";
    // if it ends with 1, it is "the installer ended with status 1". Status 0 with no reason given
    // leaves it empty.
    std::string reason;
    if (m_exitReason)
        reason = *m_exitReason;
    else if (m_pageExitStatus && *m_pageExitStatus == exitStatus)
        reason = m_pageExitReason;
    else if (exitStatus)
        reason = "the installer ended with status " + std::to_string(exitStatus);
    std::string json = m_report.json(exitStatus, reason, isUnattended(), m_options.logFile);
    std::string error;
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    // A failed write is only logged and doesn't change the exit status.
    if (!writeFileAtomically(*m_options.reportFile, bytes, &error))
        systemLog("Cannot write the report " + *m_options.reportFile + ": " + error);
}

std::optional<std::chrono::seconds> parseTimeout(std::string_view text)
{
    int64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Text that doesn't start with a number, or one too large for 64 bits, sets `error`; "0" and
    // "-5" parse but are refused here.
    if (error != std::errc() || number <= 0)
        return std::nullopt;
    // Whatever follows the digits must be a unit as a whole: "10m" gives 600 seconds, while "1.5h"
    // leaves ".5h" and is refused.
    std::string_view unit(end, text.data() + text.size() - end);
    int64_t scale = unit.empty() || unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : 0;
    // A scale of 0 marks an unknown unit and must be tested before the division. Dividing the
    // limit avoids overflow in the product: "596523h" is accepted, "596524h" is not.
    if (!scale || number > INT32_MAX / scale)
        return std::nullopt;
    return std::chrono::seconds(number * scale);
}

}
