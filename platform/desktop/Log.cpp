/*
 * Sends a log line to three places in turn: syslog, standard error and, when one is set, a test
 * observer. Standard error and the observer each have a mutex of their own, so a slow write to
 * standard error does not hold up a change of observer.
 */
#include "platform/desktop/Log.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace Foyer {

namespace {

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

    void writeToStandardError(std::string_view line)
    {
        std::string text;
        text.reserve(line.size() + 1);
        text.append(line);
        text.push_back('\n');
        // One write per line keeps lines whole; the lock keeps them whole too when a full pipe
        // makes a write short and the rest follows in a second one.
        static std::mutex writeLock;
        std::lock_guard lock(writeLock);
        const char* remaining = text.data();
        size_t length = text.size();
        while (length) {
            ssize_t written = ::write(STDERR_FILENO, remaining, length);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return;
            remaining += written;
            length -= static_cast<size_t>(written);
        }
    }

}

void systemLog(std::string_view line)
{
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("foyer", 0, LOG_USER); });
    // The view need not end in a null byte, so its length goes along as the precision. The fixed
    // format keeps percent signs in a message literal.
    syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
    writeToStandardError(line);

    // The observer runs with this lock held, so it must not log or replace the observer itself:
    // std::mutex is not recursive.
    std::lock_guard lock(observerLock());
    if (observer())
        observer()(line);
}

void setLogObserverForTesting(std::function<void(std::string_view)> function)
{
    std::lock_guard lock(observerLock());
    observer() = std::move(function);
}

}
