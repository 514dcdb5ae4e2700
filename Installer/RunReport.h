#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Foyer {

// What a run did, for whoever started it: written as JSON by --report when the process ends.
// Times are seconds since the run began. Main thread only.
class RunReport {
public:
    using Clock = std::chrono::steady_clock;

    struct Page {
        std::string name;
        double shownAt;
        // None while it is still shown.
        std::optional<double> hiddenAt;
    };
    // A download or an extraction job; one entry per run of it.
    struct Work {
        const void* object;
        std::string source;
        std::string destination;
        double startedAt;
        // "running" until it ends: "finished", "failed: <reason>", "cancelled", "succeeded".
        std::string outcome { "running" };
        std::optional<double> endedAt;
    };
    struct Dialog {
        std::string page;
        std::string kind;
        std::string title;
        std::string message;
        std::string answer;
        // False when the answer was a default taken for want of a recorded one.
        bool isRecorded;
        double at;
    };

    // A command object's run or a runCommand call.
    struct Command {
        std::string page;
        // "command" or "runCommand".
        std::string call;
        // The program's path, then its arguments.
        std::vector<std::string> commandLine;
        double startedAt;
        // None while it runs. The status is the page's: the exit code, the signal's number, or -1.
        std::optional<int> status;
        std::optional<int> signal;
        std::optional<double> endedAt;
        // Its last lines of output, the oldest first.
        std::deque<std::string> lastLines;
    };
    static constexpr size_t keptCommandLines = 100;

    RunReport();

    // The page now shown; the one before it is hidden from now on. Showing the shown page again
    // (it loaded again) is no new entry.
    void pageShown(const std::string& name);
    void downloadBegan(const void* object, const std::string& url, const std::string& destination);
    void jobBegan(const void* object, const std::string& source, const std::string& destination);
    // The latest run of the download or job; ignored for one never begun.
    void workEnded(const void* object, const std::string& outcome);
    void dialogAnswered(Dialog);
    // Gives the command's entry, for the calls below.
    size_t commandBegan(std::string page, std::string call, std::vector<std::string> commandLine);
    void commandWrote(size_t command, std::string line);
    void commandEnded(size_t command, int status, std::optional<int> signal);

    const std::vector<Page>& pages() const { return m_pages; }
    const std::vector<Work>& downloads() const { return m_downloads; }
    const std::vector<Work>& jobs() const { return m_jobs; }
    const std::vector<Dialog>& dialogs() const { return m_dialogs; }
    const std::vector<Command>& commands() const { return m_commands; }
    // The page shown last, or "" before the first.
    std::string shownPage() const { return m_pages.empty() ? std::string() : m_pages.back().name; }
    // What was under way, for a run ended from outside, the latest begun first: "while A.zip was
    // being unpacked into DIR", else "while URL was being downloaded", else "while PROGRAM was
    // running", else "on the page NAME", else "before any page was shown".
    std::string underWay() const;
    double secondsSinceStart() const;

    // The whole report: {"status", "reason", "unattended", "started", "log", "pages",
    // "downloads", "jobs", "commands", "dialogs"}.
    std::string json(
        int exitStatus, std::string_view reason, bool isUnattended, const std::optional<std::string>& logFile) const;

private:
    Work* latest(const void* object);

    Clock::time_point m_start;
    std::chrono::system_clock::time_point m_wallStart;
    std::vector<Page> m_pages;
    std::vector<Work> m_downloads;
    std::vector<Work> m_jobs;
    std::vector<Dialog> m_dialogs;
    std::vector<Command> m_commands;
};

// Text as a JSON string, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string jsonString(std::string_view);

}
