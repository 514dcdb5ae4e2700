#pragma once

#include "Installer/Answers.h"
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Foyer {

// What pages, jobs, downloads and commands tell the run they are part of: signs of progress for
// the stall watch, what the report records, and the answers that stand in for a person.
class RunObserver {
public:
    virtual ~RunObserver() = default;

    // Something happened: a page shown, a call, a job's or a download's notification, a line of a
    // command's output.
    virtual void noteProgress() = 0;

    virtual void pageShown(const std::string& page) = 0;
    virtual void downloadBegan(const void* download, const std::string& url, const std::string& destination) = 0;
    virtual void jobBegan(const void* job, const std::string& source, const std::string& destination) = 0;
    // The latest run of a download or a job.
    virtual void workEnded(const void* work, const std::string& outcome) = 0;

    // A command object's run or a runCommand call ("command", "runCommand"); the entry it gives
    // names it in the two calls after.
    virtual size_t commandBegan(const std::string& page, const std::string& call, std::vector<std::string> commandLine)
        = 0;
    virtual void commandWrote(size_t command, std::string line) = 0;
    virtual void commandEnded(size_t command, int status, std::optional<int> signal) = 0;

    virtual bool isUnattended() const = 0;
    // A dialog's answer when nobody is at the screen; none when the dialog is to be shown.
    struct DialogAnswer {
        bool isOk;
        // What a prompt answers with.
        std::string text;
    };
    virtual std::optional<DialogAnswer> answer(DialogKind, const std::string& page, const std::string& title,
        const std::string& message, const std::string& defaultText = {})
        = 0;
    // A dialog a person answered. `answer`: "acknowledged" (alerts), "Ok" or "Cancel", "Yes" or
    // "No" (quitWithConfirm), "Ok: " and the text or "Cancel" (the page's prompt()), the path or
    // "Cancel" (choosers).
    virtual void recordAnswer(DialogKind, const std::string& page, const std::string& title, const std::string& message,
        const std::string& answer)
        = 0;
    // A page set an environment key (its text), or removed it (none).
    virtual void environmentChanged(const std::string& key, std::optional<std::string> text) = 0;
    // The language a page chose, for a recorded answers file.
    virtual void recordLanguage(const std::string& code) = 0;
    // A chooser's path when nobody is at the screen; none when it is shown, or cancelled.
    virtual std::optional<std::string> chooserPath(DialogKind, const std::string& page, const std::string& title) = 0;
    // What drives a page when nobody is at the screen.
    virtual std::optional<std::string> automationScript(const std::string& page, const std::string& bundlePath) = 0;

    // The outcome a page reports, and why.
    virtual void setPageExitStatus(int status, const std::string& reason) = 0;

    // For pages made outside a run (tests of their calls): hears nothing, answers nothing.
    static RunObserver& none();
};

}
