/*
 * Records the pages, downloads, jobs, commands and dialogs of a run as they happen and turns them
 * into one JSON text. Begin calls append an entry with its start time, and end calls fill in the
 * same entry, so an entry without an end time is still under way. Downloads and jobs are found
 * again by object address, commands by the index they were given. Both underWay and json only read
 * these lists, so they can be called while work is still running.
 */
#include "Installer/RunReport.h"

#include "platform/foundation/GLibPointers.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <glib.h>

namespace Foyer {

namespace {

    // Milliseconds are kept: 1.23456 becomes "1.235".
    std::string seconds(double value)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", value);
        return text;
    }

    std::string optionalSeconds(const std::optional<double>& value) { return value ? seconds(*value) : "null"; }

    // UTC in whole seconds, such as "2001-02-03T04:05:06Z"; gmtime_r fills the caller's struct and
    // shares no static buffer.
    std::string isoTime(std::chrono::system_clock::time_point time)
    {
        std::time_t seconds = std::chrono::system_clock::to_time_t(time);
        std::tm parts {};
        gmtime_r(&seconds, &parts);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
        return text;
    }

    template <typename Strings> std::string stringArray(const Strings& strings)
    {
        std::string out = "[";
        // Only the bracket is there before the first element, so a size above 1 means a comma is
        // due: "a" and "b" give ["a", "b"].
        for (auto& text : strings)
            out += (out.size() > 1 ? ", " : "") + jsonString(text);
        return out + "]";
    }

    // Downloads and jobs share this layout and differ in the key of their source, "url" or
    // "source". The key is written unescaped, so it must be a plain literal.
    std::string workArray(const std::vector<RunReport::Work>& list, const char* sourceKey)
    {
        std::string out = "[";
        for (size_t index = 0; index < list.size(); ++index) {
            auto& work = list[index];
            out += index ? ",\n    " : "\n    ";
            out += "{\"" + std::string(sourceKey) + "\": " + jsonString(work.source)
                + ", \"destination\": " + jsonString(work.destination) + ", \"outcome\": " + jsonString(work.outcome)
                + ", \"started\": " + seconds(work.startedAt) + ", \"ended\": " + optionalSeconds(work.endedAt) + "}";
        }
        return out + (list.empty() ? "]" : "\n  ]");
    }

}

std::string jsonString(std::string_view text)
{
    // Declared outside the branch because text may come to view it until the loop ends.
    std::string valid;
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        valid = GCharPtr(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()))).get();
        text = valid;
    }
    std::string out = "\"";
    // Unsigned matters: as a signed char, a byte of a multibyte character such as 0xC3 would be
    // negative, fall below 0x20 and be escaped as a control character.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else
                out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The steady clock measures the offsets, so a change of the system time doesn't shift them; the
// wall clock is read once, for the report's "started".
RunReport::RunReport()
    : m_start(Clock::now())
    , m_wallStart(std::chrono::system_clock::now())
{
}

double RunReport::secondsSinceStart() const { return std::chrono::duration<double>(Clock::now() - m_start).count(); }

void RunReport::pageShown(const std::string& name)
{
    // Only the last page is compared: going from A to B and back to A gives three entries.
    if (!m_pages.empty() && !m_pages.back().hiddenAt && m_pages.back().name == name)
        return;
    // One reading serves both pages, so B shown at 2.5 means A hidden at 2.5, with no gap or
    // overlap.
    double now = secondsSinceStart();
    if (!m_pages.empty() && !m_pages.back().hiddenAt)
        m_pages.back().hiddenAt = now;
    m_pages.push_back({ name, now, std::nullopt });
}

void RunReport::downloadBegan(const void* object, const std::string& url, const std::string& destination)
{
    // The address is only a key and is never dereferenced here. Starting the same object again
    // appends a second entry.
    m_downloads.push_back({ object, url, destination, secondsSinceStart(), "running", std::nullopt });
}

void RunReport::jobBegan(const void* object, const std::string& source, const std::string& destination)
{
    m_jobs.push_back({ object, source, destination, secondsSinceStart(), "running", std::nullopt });
}

// Searches from the newest entry back, because an object that ran twice has two entries and the
// end belongs to the later one. The pointer is into a vector, so use it before anything else is
// appended.
RunReport::Work* RunReport::latest(const void* object)
{
    for (auto* list : { &m_downloads, &m_jobs }) {
        for (auto work = list->rbegin(); work != list->rend(); ++work) {
            if (work->object == object)
                return &*work;
        }
    }
    return nullptr;
}

void RunReport::workEnded(const void* object, const std::string& outcome)
{
    Work* work = latest(object);
    // A job's failure is followed by its completion: the first word stays.
    if (!work || work->endedAt)
        return;
    work->outcome = outcome;
    work->endedAt = secondsSinceStart();
}

std::string RunReport::underWay() const
{
    // Gives the newest entry with no end time, or null when none is running.
    auto running = [](const std::vector<Work>& list) -> const Work* {
        auto work = std::find_if(list.rbegin(), list.rend(), [](const Work& work) { return !work.endedAt; });
        return work == list.rend() ? nullptr : &*work;
    };
    // An unpacking says the most: it leaves half a folder behind.
    if (const Work* job = running(m_jobs))
        return "while " + std::filesystem::path(job->source).filename().string() + " was being unpacked into "
            + job->destination;
    if (const Work* download = running(m_downloads))
        return "while " + download->source + " was being downloaded";
    // The program alone: its arguments may hold what the answers file gave, a licence key.
    auto command
        = std::find_if(m_commands.rbegin(), m_commands.rend(), [](const Command& command) { return !command.endedAt; });
    // A running command with an empty command line has no program to name, so the page is reported
    // instead.
    if (command != m_commands.rend() && !command->commandLine.empty())
        return "while " + command->commandLine.front() + " was running";
    std::string page = shownPage();
    return page.empty() ? "before any page was shown" : "on the page " + page;
}

void RunReport::dialogAnswered(Dialog dialog)
{
    // Replaces whatever time the caller put in the dialog.
    dialog.at = secondsSinceStart();
    m_dialogs.push_back(std::move(dialog));
}

size_t RunReport::commandBegan(std::string page, std::string call, std::vector<std::string> commandLine)
{
    m_commands.push_back({ std::move(page), std::move(call), std::move(commandLine), secondsSinceStart(), std::nullopt,
        std::nullopt, std::nullopt, {} });
    // An index stays good while the vector grows, where a pointer might not; entries are never
    // erased.
    return m_commands.size() - 1;
}

void RunReport::commandWrote(size_t command, std::string line)
{
    if (command >= m_commands.size())
        return;
    auto& lines = m_commands[command].lastLines;
    lines.push_back(std::move(line));
    // One line comes in per call, so dropping one is enough: the 101st line pushes out the first.
    if (lines.size() > keptCommandLines)
        lines.pop_front();
}

void RunReport::commandEnded(size_t command, int status, std::optional<int> signal)
{
    if (command >= m_commands.size())
        return;
    auto& entry = m_commands[command];
    entry.status = status;
    entry.signal = signal;
    // The end time is what makes underWay pass this command over; status and signal play no part
    // there.
    entry.endedAt = secondsSinceStart();
}

// Composes the text by hand in a fixed key order, passing strings through jsonString. Values not
// known yet, such as the end of a running command, are written as null, so the keys are the same
// in each entry.
std::string RunReport::json(
    int exitStatus, std::string_view reason, bool isUnattended, const std::optional<std::string>& logFile) const
{
    std::string out = "{\n  \"status\": " + std::to_string(exitStatus) + ",\n  \"reason\": " + jsonString(reason)
        + ",\n  \"unattended\": " + (isUnattended ? "true" : "false")
        + ",\n  \"started\": " + jsonString(isoTime(m_wallStart))
        + ",\n  \"log\": " + (logFile ? jsonString(*logFile) : "null") + ",\n  \"pages\": [";
    // The separator goes before an entry and the closing bracket depends on emptiness, so no
    // trailing comma arises and an empty list reads [].
    for (size_t index = 0; index < m_pages.size(); ++index) {
        auto& page = m_pages[index];
        out += index ? ",\n    " : "\n    ";
        out += "{\"name\": " + jsonString(page.name) + ", \"shown\": " + seconds(page.shownAt)
            + ", \"hidden\": " + optionalSeconds(page.hiddenAt) + "}";
    }
    out += m_pages.empty() ? "]" : "\n  ]";
    out += ",\n  \"downloads\": " + workArray(m_downloads, "url");
    out += ",\n  \"jobs\": " + workArray(m_jobs, "source");
    out += ",\n  \"commands\": [";
    for (size_t index = 0; index < m_commands.size(); ++index) {
        auto& command = m_commands[index];
        out += index ? ",\n    " : "\n    ";
        out += "{\"page\": " + jsonString(command.page) + ", \"call\": " + jsonString(command.call)
            + ", \"command\": " + stringArray(command.commandLine)
            + ", \"status\": " + (command.status ? std::to_string(*command.status) : "null")
            + ", \"signal\": " + (command.signal ? std::to_string(*command.signal) : "null")
            + ", \"started\": " + seconds(command.startedAt) + ", \"ended\": " + optionalSeconds(command.endedAt)
            + ", \"output\": " + stringArray(command.lastLines) + "}";
    }
    out += m_commands.empty() ? "]" : "\n  ]";
    out += ",\n  \"dialogs\": [";
    for (size_t index = 0; index < m_dialogs.size(); ++index) {
        auto& dialog = m_dialogs[index];
        out += index ? ",\n    " : "\n    ";
        out += "{\"page\": " + jsonString(dialog.page) + ", \"dialog\": " + jsonString(dialog.kind)
            + ", \"title\": " + jsonString(dialog.title) + ", \"message\": " + jsonString(dialog.message)
            + ", \"answer\": " + jsonString(dialog.answer) + ", \"recorded\": " + (dialog.isRecorded ? "true" : "false")
            + ", \"at\": " + seconds(dialog.at) + "}";
    }
    out += m_dialogs.empty() ? "]" : "\n  ]";
    return out + "\n}\n";
}

}
