/*
 * Keeps a timed record of a run's pages, downloads, jobs and dialogs and writes it out as JSON.
 * Entries are appended as things begin and completed in place when they end, with the object's
 * address linking an end to its beginning. Times are offsets from the construction of the report,
 * so it has to exist before what it measures.
 */
#include "Installer/RunReport.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <glib.h>

namespace Foyer {

namespace {

    std::string seconds(double value)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", value);
        return text;
    }

    std::string optionalSeconds(const std::optional<double>& value) { return value ? seconds(*value) : "null"; }

    // UTC in whole seconds, the fraction dropped: the epoch itself gives "1970-01-01T00:00:00Z".
    std::string isoTime(std::chrono::system_clock::time_point time)
    {
        std::time_t seconds = std::chrono::system_clock::to_time_t(time);
        std::tm parts {};
        gmtime_r(&seconds, &parts);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
        return text;
    }

    // The key is written without escaping, so it must be plain text such as the "url" and "source"
    // passed below; the values go through jsonString.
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
    // Declared out here because text may come to view it, and the loop below still reads it then.
    std::string valid;
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        char* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        valid = made;
        g_free(made);
        text = valid;
    }
    std::string out = "\"";
    // Unsigned, or the bytes of a multi-byte character could be negative, pass the test for being
    // below 0x20 and be escaped one by one. As it is, they are copied unchanged.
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

// Two clocks for one moment: the steady one measures offsets and does not jump when the system
// time is set, the wall clock gives the date the report starts from.
RunReport::RunReport()
    : m_start(Clock::now())
    , m_wallStart(std::chrono::system_clock::now())
{
}

double RunReport::secondsSinceStart() const { return std::chrono::duration<double>(Clock::now() - m_start).count(); }

void RunReport::pageShown(const std::string& name)
{
    // Only the last entry counts, so going from A to B and back to A makes three entries.
    if (!m_pages.empty() && !m_pages.back().hiddenAt && m_pages.back().name == name)
        return;
    // Read once for both entries: if B appears at 4.2, A is hidden at 4.2 and no gap or overlap
    // shows between them.
    double now = secondsSinceStart();
    if (!m_pages.empty() && !m_pages.back().hiddenAt)
        m_pages.back().hiddenAt = now;
    m_pages.push_back({ name, now, std::nullopt });
}

void RunReport::downloadBegan(const void* object, const std::string& url, const std::string& destination)
{
    m_downloads.push_back({ object, url, destination, secondsSinceStart(), "running", std::nullopt });
}

void RunReport::jobBegan(const void* object, const std::string& source, const std::string& destination)
{
    m_jobs.push_back({ object, source, destination, secondsSinceStart(), "running", std::nullopt });
}

// Searches from the newest entry back, since one object can have several runs, and downloads
// before jobs. The address is only compared, not followed. The result points into a vector, so use
// it before another entry is added.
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
    // The two are set together: an end time is what marks a run as over, and a later outcome for
    // it is dropped above.
    work->outcome = outcome;
    work->endedAt = secondsSinceStart();
}

void RunReport::dialogAnswered(Dialog dialog)
{
    // Replaces whatever time the caller put in.
    dialog.at = secondsSinceStart();
    m_dialogs.push_back(std::move(dialog));
}

std::string RunReport::json(
    int exitStatus, std::string_view reason, bool isUnattended, const std::optional<std::string>& logFile) const
{
    // Can be called while work is under way: such an entry is written with the outcome "running"
    // and "ended": null, and the page still shown with "hidden": null. Text from outside goes
    // through jsonString, so a quote in a title or path cannot end its string early.
    std::string out = "{\n  \"status\": " + std::to_string(exitStatus) + ",\n  \"reason\": " + jsonString(reason)
        + ",\n  \"unattended\": " + (isUnattended ? "true" : "false")
        + ",\n  \"started\": " + jsonString(isoTime(m_wallStart))
        + ",\n  \"log\": " + (logFile ? jsonString(*logFile) : "null") + ",\n  \"pages\": [";
    for (size_t index = 0; index < m_pages.size(); ++index) {
        auto& page = m_pages[index];
        out += index ? ",\n    " : "\n    ";
        out += "{\"name\": " + jsonString(page.name) + ", \"shown\": " + seconds(page.shownAt)
            + ", \"hidden\": " + optionalSeconds(page.hiddenAt) + "}";
    }
    out += m_pages.empty() ? "]" : "\n  ]";
    out += ",\n  \"downloads\": " + workArray(m_downloads, "url");
    out += ",\n  \"jobs\": " + workArray(m_jobs, "source");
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
