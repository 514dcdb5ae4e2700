#include "platform/foundation/ProcessGroup.h"

#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/GLibPointers.h"
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <memory>
#include <unistd.h>

namespace Foyer {

namespace {

    // Often enough that a page hears of a cancelled command moments after its group has gone.
    constexpr guint groupCheckInterval = 25;

    GSource* attachToThreadContext(GSource* source, GSourceFunc callback, void* data)
    {
        g_source_set_callback(source, callback, data, nullptr);
        GMainContextPtr context(g_main_context_ref_thread_default());
        g_source_attach(source, context.get());
        return source;
    }

    struct DirectoryCloser {
        void operator()(DIR* directory) const { closedir(directory); }
    };

    // The state and the process group of /proc/<pid>/stat: "pid (comm) state ppid pgrp ...", where
    // comm may hold anything, parentheses too.
    bool readStateAndGroup(const char* pid, char& state, long& group)
    {
        std::string path = std::string("/proc/") + pid + "/stat";
        FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.isValid())
            return false;
        char buffer[1024];
        ssize_t count = read(file.get(), buffer, sizeof buffer - 1);
        if (count <= 0)
            return false;
        buffer[count] = '\0';
        char* afterName = strrchr(buffer, ')');
        long parent = 0;
        return afterName && sscanf(afterName + 1, " %c %ld %ld", &state, &parent, &group) == 3;
    }

}

struct ProcessGroupTerminationCallbacks {
    static gboolean poll(gpointer data)
    {
        return static_cast<ProcessGroupTermination*>(data)->check() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }

    static gboolean graceEnded(gpointer data)
    {
        auto& termination = *static_cast<ProcessGroupTermination*>(data);
        if (!termination.m_hasEnded)
            kill(-termination.m_group, SIGKILL);
        return G_SOURCE_REMOVE;
    }
};

ProcessGroupTermination::ProcessGroupTermination(
    int group, std::chrono::milliseconds grace, std::function<void()> ended)
    : m_group(group)
    , m_ended(std::move(ended))
{
    kill(-m_group, SIGTERM);
    m_poll.reset(
        attachToThreadContext(g_timeout_source_new(groupCheckInterval), ProcessGroupTerminationCallbacks::poll, this));
    m_killTimer.reset(attachToThreadContext(
        g_timeout_source_new(static_cast<guint>(grace.count())), ProcessGroupTerminationCallbacks::graceEnded, this));
}

ProcessGroupTermination::~ProcessGroupTermination() = default;

bool ProcessGroupTermination::check()
{
    if (hasLiveMembers(m_group))
        return true;
    m_hasEnded = true;
    m_killTimer.reset();
    // Taken out first: `this` may go in it.
    auto ended = std::move(m_ended);
    if (ended)
        ended();
    return false;
}

bool ProcessGroupTermination::hasLiveMembers(int group)
{
    // A group id stays the group's while any member is left, zombies included: no later child
    // can take the number meanwhile.
    if (kill(-group, 0) < 0 && errno == ESRCH)
        return false;
    std::unique_ptr<DIR, DirectoryCloser> processes(opendir("/proc"));
    if (!processes)
        return true;
    while (dirent* entry = readdir(processes.get())) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        char state = 0;
        long memberGroup = 0;
        if (!readStateAndGroup(entry->d_name, state, memberGroup) || memberGroup != group)
            continue;
        if (state != 'Z' && state != 'X' && kill(static_cast<pid_t>(atol(entry->d_name)), 0) == 0)
            return true;
    }
    return false;
}

}
