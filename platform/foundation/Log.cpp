/*
 * Sends each log line to syslog, then to standard error and the log file where these are on, and
 * last to an observer if one is set. The write lock covers both outputs and the swapping of the
 * log file; a second lock covers the observer. The two are taken one after the other, never
 * nested.
 */
#include "platform/foundation/Log.h"

#include "platform/foundation/FileDescriptor.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <glib.h>
#include <mutex>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace Foyer {

namespace {

    // A static inside a function is built on first use, so code that logs during static
    // initialization finds it ready.
    std::mutex& observerLock()
    {
        static std::mutex lock;
        return lock;
    }

    std::function<void(std::string_view)>& observer()
    {
        static std::function<void(std::string_view)> function;
        return function;
    }

    // One write per line keeps lines whole; the lock keeps them whole too when a full pipe makes a
    // write short and the rest follows in a second one.
    void writeWhole(int descriptor, const std::string& text)
    {
        const char* remaining = text.data();
        size_t length = text.size();
        while (length) {
            ssize_t written = ::write(descriptor, remaining, length);
            if (written < 0 && errno == EINTR)
                continue;
            // The rest of the line is dropped: a failed log write is not reported to the caller.
            if (written <= 0)
                return;
            remaining += written;
            length -= static_cast<size_t>(written);
        }
    }

    std::mutex& writeLock()
    {
        static std::mutex lock;
        return lock;
    }

    FileDescriptor& logFile()
    {
        static FileDescriptor file;
        return file;
    }

    std::atomic<bool> logsToStandardError { true };

    std::string timestamp()
    {
        auto now = std::chrono::system_clock::now();
        std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        // Keeps only the part below a second: 5042 ms gives 42, which the format below pads to
        // "042".
        auto milliseconds
            = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        std::tm local {};
        ::localtime_r(&seconds, &local);
        char date[32];
        char zone[8];
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
        std::strftime(zone, sizeof zone, "%z", &local);
        char stamp[48];
        std::snprintf(stamp, sizeof stamp, "%s.%03d%s", date, static_cast<int>(milliseconds), zone);
        return stamp;
    }

    void writeLine(std::string_view line, std::string_view pageName)
    {
        std::string text;
        text.reserve(line.size() + 1);
        text.append(line);
        text.push_back('\n');
        std::lock_guard lock(writeLock());
        if (logsToStandardError.load(std::memory_order_relaxed))
            writeWhole(STDERR_FILENO, text);
        // Only the file gets the time and page name: "ready" from page "main" becomes the stamp,
        // then " [main] ready".
        if (logFile().isValid())
            writeWhole(
                logFile().get(), timestamp() + (pageName.empty() ? " " : " [" + std::string(pageName) + "] ") + text);
    }

}

bool setLogFile(const std::string& path, std::string* errorDescription)
{
    // O_APPEND puts each write at the file's current end, and 0600 applies only when the file is
    // created here.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600));
    if (!file.isValid()) {
        if (errorDescription)
            *errorDescription = g_strerror(errno);
        return false;
    }
    // Reached only after a successful open, so a failure leaves the earlier log file in use.
    std::lock_guard lock(writeLock());
    logFile() = std::move(file);
    return true;
}

void setLogsToStandardError(bool isOn) { logsToStandardError.store(isOn, std::memory_order_relaxed); }

void systemLog(std::string_view line) { systemLog(line, {}); }

void systemLog(std::string_view line, std::string_view pageName)
{
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("foyer", 0, LOG_USER); });
    // The view need not end in a null byte, hence the explicit length; passing it as an argument
    // keeps percent signs in it literal.
    syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
    writeLine(line, pageName);

    // The observer runs with this lock held, so it must not log or set an observer itself: the
    // mutex is not recursive.
    std::lock_guard lock(observerLock());
    if (observer())
        observer()(line);
}

void setLogObserverForTesting(std::function<void(std::string_view)> function)
{
    std::lock_guard lock(observerLock());
    // An empty function turns observing off.
    observer() = std::move(function);
}

}
