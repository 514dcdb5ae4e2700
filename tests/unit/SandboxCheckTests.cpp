#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/Log.h"
#include "platform/web/SandboxCheck.h"
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Foyer;

namespace {

// A child that waits, in a mount namespace of its own when asked, until the end of the test.
class Child {
public:
    explicit Child(bool ownMountNamespace)
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) < 0)
            return;
        FileDescriptor reader(ends[0]), writer(ends[1]);
        m_pid = fork();
        if (!m_pid) {
            // A user namespace too, where a mount namespace alone needs privilege.
            char made = !ownMountNamespace || !unshare(CLONE_NEWNS) || !unshare(CLONE_NEWUSER | CLONE_NEWNS);
            (void)!write(writer.get(), &made, 1);
            pause();
            _exit(0);
        }
        writer.reset();
        char made = 0;
        m_isReady = m_pid > 0 && read(reader.get(), &made, 1) == 1 && made;
    }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    bool isReady() const { return m_isReady; }
    // Gives the pid it had, which, reaped, names no process now.
    pid_t end()
    {
        pid_t pid = m_pid;
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        m_pid = -1;
        return pid;
    }

private:
    pid_t m_pid { -1 };
    bool m_isReady { false };
};

}

TEST(SandboxCheckTests, TellsWhetherAProcessSharesTheMountNamespace)
{
    EXPECT_EQ(SandboxCheck::sharesMountNamespace(getpid()), true);

    Child sharing(false);
    ASSERT_TRUE(sharing.isReady());
    EXPECT_EQ(SandboxCheck::sharesMountNamespace(sharing.pid()), true);

    Child apart(true);
    if (!apart.isReady())
        GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(SandboxCheck::sharesMountNamespace(apart.pid()), false);

    EXPECT_EQ(SandboxCheck::sharesMountNamespace(apart.end()), std::nullopt);
    EXPECT_EQ(SandboxCheck::sharesMountNamespace(0), std::nullopt);
}

TEST(SandboxCheckTests, ReportsAPeerInTheShellsNamespaceOnce)
{
    std::vector<std::string> lines;
    setLogObserverForTesting([&](std::string_view line) { lines.emplace_back(line); });
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    FileDescriptor one(ends[0]), other(ends[1]);
    // A socket pair's peer is the process that made it: this one, unsandboxed.
    SandboxCheck::PeerNotes notes;
    notes.notePeer(one.get());
    notes.notePeer(other.get());
    setLogObserverForTesting(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("The pages' web process runs without its sandbox: ", 0), 0u);
}
