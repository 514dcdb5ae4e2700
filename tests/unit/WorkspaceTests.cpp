/*
 * Exercises Workspace, which finds installed applications through their desktop entries, lists and
 * ends running ones, and opens URLs. The lookup and listing tests write data directories and a
 * /proc look-alike into a scratch directory and pass both to the constructor, so the applications
 * installed on the machine do not show up. The RunningTestApplication tests read the real /proc
 * and start copies of /bin/sleep instead. There a listing yields RunningApplication values, each
 * with a pid and a start time, and these are what send, waitUntilTerminated and isRunning work on.
 */
#include "platform/foundation/Workspace.h"

#include "tests/unit/ScratchDirectory.h"
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Foyer;
namespace fs = std::filesystem;

namespace {

using WorkspaceScratch = FoyerTests::ScratchDirectory;

// Creates the parent folders first, since an ofstream does not. The stream is a temporary, so the
// file is written and closed by the end of the statement, before a Workspace reads it.
void writeFile(const std::string& path, const std::string& contents)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

// The extra text lands in the same key group, after Exec, so each line in it has to bring its own
// line end.
std::string desktopEntry(const std::string& exec, const std::string& extra = "")
{
    return "[Desktop Entry]\nType=Application\nName=Test\nExec=" + exec + "\n" + extra;
}

// A process the test starts and always ends.
class TestProcess {
public:
    // Starts program with its own path as argv[0]. If the spawn fails, m_pid is 0 and the
    // destructor does nothing.
    TestProcess(const std::string& program, std::vector<std::string> arguments, bool ignoresTermination = false)
    {
        // The pointers refer to the strings of program and of the by-value arguments, which
        // outlive the spawn call. posix_spawn does not write to them, which is why the const_cast
        // is acceptable.
        std::vector<char*> argv { const_cast<char*>(program.c_str()) };
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // An ignored signal stays ignored across exec: an application that refuses to quit.
        struct sigaction ignore {
        }, previous {};
        ignore.sa_handler = SIG_IGN;
        if (ignoresTermination)
            sigaction(SIGTERM, &ignore, &previous);
        if (posix_spawn(&m_pid, program.c_str(), nullptr, &attributes, argv.data(), environ))
            m_pid = 0;
        // The signal is ignored in the test process itself just for the span of the spawn, since a
        // child inherits that state. Without this line the test process, and the children it
        // starts later, would go on ignoring SIGTERM.
        if (ignoresTermination)
            sigaction(SIGTERM, &previous, nullptr);
        posix_spawnattr_destroy(&attributes);
    }
    // SIGKILL cannot be ignored, so waitpid returns even for a child that ignores SIGTERM. A child
    // that has already ended stays a zombie until this point, which keeps its pid from being
    // reused while the object lives.
    ~TestProcess()
    {
        // A pid of 0 would make kill signal the whole process group, the test included.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid { 0 };
};

// Keeps the order and the duplicates, because the tests compare both: two instances of one
// application give its identifier twice.
std::vector<std::string> identifiers(const std::vector<RunningApplication>& applications)
{
    std::vector<std::string> result;
    for (auto& application : applications)
        result.push_back(application.identifier);
    return result;
}

// The identifier is what is left of the unit name without app-, a launcher such as gnome, flatpak
// or kde, the unit type, and a trailing number or @ instance. So
// app-gnome-org.gnome.Terminal-4242.scope gives org.gnome.Terminal. Units without the app- prefix,
// such as dbus.service, give none, and neither does the name that unescapes to ../../etc.
TEST(Workspace, ApplicationIdentifiersComeFromTheSystemdUnitsOfDesktops)
{
    struct Case {
        const char* cgroup;
        const char* identifier;
    } cases[] = {
        { "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.gnome.Terminal-4242.scope\n",
            "org.gnome.Terminal" },
        { "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-org.gimp.GIMP-12345.scope\n",
            "org.gimp.GIMP" },
        { "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.gnome.Nautilus@a1b2.service\n",
            "org.gnome.Nautilus" },
        { "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.example.Editor-77.scope\n",
            "org.example.Editor" },
        { "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.example.Daemon.service\n",
            "org.example.Daemon" },
        // The ID's own dashes are escaped.
        { "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-kde-firefox\\x2desr-9.scope\n",
            "firefox-esr" },
        // A process in an inner cgroup of the application's unit.
        { "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.example.Tool-5.scope/worker\n",
            "org.example.Tool" },
        // cgroup v1: the systemd hierarchy among the others.
        { "12:cpu,cpuacct:/\n1:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.slice/"
          "app-gnome-org.example.Old-3.scope\n0::/\n",
            "org.example.Old" },
        { "0::/\n", nullptr },
        { "0::/init.scope\n", nullptr },
        { "0::/user.slice/user-1000.slice/user@1000.service/app.slice/dbus.service\n", nullptr },
        { "0::/user.slice/user-1000.slice/user@1000.service/app.slice\n", nullptr },
        { "0::/user.slice/user-1000.slice/session-2.scope\n", nullptr },
        { "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-..\\x2f..\\x2fetc-1.scope\n", nullptr },
        { "", nullptr },
    };
    for (auto& testCase : cases) {
        auto identifier = applicationIdentifierFromCgroup(testCase.cgroup);
        if (testCase.identifier)
            EXPECT_EQ(identifier.value_or("<none>"), testCase.identifier) << testCase.cgroup;
        else
            EXPECT_FALSE(identifier) << testCase.cgroup << " gave " << identifier.value_or("");
    }
}

// A dash or a dot is fine inside an identifier but not at its start. Slashes, blanks, line breaks
// and bytes outside ASCII are refused anywhere.
TEST(Workspace, OnlyPlainApplicationIdentifiersNameAnApplication)
{
    for (const char* valid : { "org.example.App", "firefox", "org.example.my_app", "kde-dolphin" })
        EXPECT_TRUE(Workspace::isValidApplicationIdentifier(valid)) << valid;
    for (const char* invalid :
        { "", ".hidden", "../../etc/passwd", "a/b", "with space", "-option", "new\nline", "caf\xc3\xa9" })
        EXPECT_FALSE(Workspace::isValidApplicationIdentifier(invalid)) << invalid;
}

TEST(Workspace, FindsTheInstalledDesktopEntryTheDesktopWouldUse)
{
    WorkspaceScratch scratch;
    std::string home = scratch / "home";
    std::string system = scratch / "system";
    // Present in both directories: the one in home is expected, as home comes first in the list
    // given to Workspace.
    writeFile(home + "/applications/org.foyer.Both.desktop", desktopEntry("/bin/true"));
    writeFile(system + "/applications/org.foyer.Both.desktop", desktopEntry("/bin/true"));
    writeFile(system + "/applications/org.foyer.System.desktop", desktopEntry("/bin/true"));
    // The folder below applications becomes part of the ID, joined with a dash:
    // vendor/tool.desktop is looked up as vendor-tool.
    writeFile(system + "/applications/vendor/tool.desktop", desktopEntry("/bin/true"));
    // The user's hidden entry deletes the system's.
    writeFile(home + "/applications/org.foyer.Deleted.desktop", desktopEntry("/bin/true", "Hidden=true\n"));
    writeFile(system + "/applications/org.foyer.Deleted.desktop", desktopEntry("/bin/true"));
    // TryExec names a program that does not exist, so the entry counts as not installed.
    writeFile(system + "/applications/org.foyer.NoProgram.desktop",
        desktopEntry("/bin/true", "TryExec=/nonexistent/program\n"));
    writeFile(system + "/applications/org.foyer.Link.desktop",
        "[Desktop Entry]\nType=Link\nName=Link\nURL=https://example.com/\n");
    // An entry that cannot be parsed gives Failed, not NotFound, which lets a caller tell a broken
    // entry from an absent one.
    writeFile(system + "/applications/org.foyer.Broken.desktop", "this is [not a key file\n\x01\x02");
    writeFile(scratch / "outside.desktop", desktopEntry("/bin/true"));
    Workspace workspace({ home, system }, "/proc");

    struct Case {
        const char* identifier;
        Workspace::Lookup lookup;
        std::string path;
    } cases[] = {
        { "org.foyer.Both", Workspace::Lookup::Found, home + "/applications/org.foyer.Both.desktop" },
        { "org.foyer.System", Workspace::Lookup::Found, system + "/applications/org.foyer.System.desktop" },
        { "vendor-tool", Workspace::Lookup::Found, system + "/applications/vendor/tool.desktop" },
        { "org.foyer.Deleted", Workspace::Lookup::NotFound, "" },
        { "org.foyer.NoProgram", Workspace::Lookup::NotFound, "" },
        { "org.foyer.Link", Workspace::Lookup::NotFound, "" },
        { "org.foyer.Broken", Workspace::Lookup::Failed, "" },
        { "org.foyer.Missing", Workspace::Lookup::NotFound, "" },
        { "../outside", Workspace::Lookup::NotFound, "" },
        { "", Workspace::Lookup::NotFound, "" },
    };
    for (auto& testCase : cases) {
        std::string path;
        EXPECT_EQ(workspace.findApplication(testCase.identifier, path), testCase.lookup) << testCase.identifier;
        // For every outcome but Found, the path must still be empty.
        EXPECT_EQ(path, testCase.path) << testCase.identifier;
    }
}

TEST(Workspace, PathsOfDataDirectoriesGivenWithATrailingSlashAreClean)
{
    WorkspaceScratch scratch;
    std::string home = scratch / "home";
    writeFile(home + "/applications/org.foyer.Slash.desktop", desktopEntry("/bin/true"));
    // As XDG_DATA_DIRS is when it is not set: "/usr/local/share/:/usr/share/".
    for (const std::string& given : { home + "/", home + "//" }) {
        std::string path;
        EXPECT_EQ(Workspace({ given }, "/proc").findApplication("org.foyer.Slash", path), Workspace::Lookup::Found);
        EXPECT_EQ(path, home + "/applications/org.foyer.Slash.desktop") << given;
    }
}

// A /proc of the test's own making: "pid (name) state ppid ... starttime", a cgroup and an exe.
void addProcess(const std::string& proc, pid_t pid, pid_t parent, char state, const std::string& cgroup,
    const std::string& executable = "")
{
    std::string directory = proc + "/" + std::to_string(pid);
    // The name contains a blank and a closing parenthesis, so the fields after it can be found
    // only from the last parenthesis, not from the first one or by splitting at blanks.
    std::string stat = std::to_string(pid) + " (name with ) paren) " + state + " " + std::to_string(parent);
    // Fields 5 to 21 are filler that puts the start time in field 22, its place in a real stat
    // file. It is 1000 plus the pid, so pid 300 starts at 1300.
    for (int field = 5; field < 22; ++field)
        stat += " 0";
    stat += " " + std::to_string(1000 + pid) + " 0 0\n";
    writeFile(directory + "/stat", stat);
    writeFile(directory + "/cgroup", cgroup);
    if (!executable.empty())
        fs::create_symlink(executable, directory + "/exe");
}

// Processes are grouped into instances by their unit, or by executable and parent where the cgroup
// names no application. The lowest pid of each group stands for the instance.
TEST(Workspace, RunningApplicationsAreListedOncePerInstanceInTheOrderFound)
{
    WorkspaceScratch scratch;
    std::string proc = scratch / "proc";
    std::string data = scratch / "data";
    std::string program = scratch / "bin/foyer-test-editor";
    writeFile(program, "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_all);
    writeFile(data + "/applications/org.foyer.Editor.desktop", desktopEntry(program + " %F"));
    std::string scope = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";

    addProcess(proc, 300, 1, 'S', scope + "app-gnome-org.foyer.Viewer-1.scope\n");
    // A second process of the same unit is the same instance.
    addProcess(proc, 301, 300, 'S', scope + "app-gnome-org.foyer.Viewer-1.scope\n");
    // Another unit of the same application is another instance.
    addProcess(proc, 302, 1, 'R', scope + "app-gnome-org.foyer.Viewer-2.scope\n");
    // State Z is a process that has ended but is not yet reaped. It must not be listed, although
    // its cgroup still names an application.
    addProcess(proc, 303, 1, 'Z', scope + "app-gnome-org.foyer.Ended-1.scope\n");
    // The cgroup says nothing here, so the executable decides: it is the program in the Exec line
    // of org.foyer.Editor.
    addProcess(proc, 304, 1, 'S', "0::/\n", program);
    // Started by the editor: the same instance.
    addProcess(proc, 305, 304, 'S', "0::/\n", program);
    addProcess(proc, 306, 1, 'S', "0::/\n", "/bin/true");
    // Added last but expected first: the order is by pid as a number. Sorted as text, 90 would
    // come after 300.
    addProcess(proc, 90, 1, 'S', scope + "app-org.foyer.First-9.scope\n");
    // A real /proc also has entries that are not numbers, and they must be passed over.
    writeFile(proc + "/self/stat", "not a process\n");

    Workspace workspace({ data }, proc);
    auto applications = workspace.runningApplications();
    ASSERT_TRUE(applications);
    EXPECT_EQ(identifiers(*applications),
        (std::vector<std::string> { "org.foyer.First", "org.foyer.Viewer", "org.foyer.Viewer", "org.foyer.Editor" }));
    auto viewers = workspace.runningApplications("org.foyer.Viewer");
    ASSERT_EQ(viewers.size(), 2u);
    EXPECT_EQ(viewers[0].processIdentifier, 300);
    EXPECT_EQ(viewers[0].startTime, 1300u);
    EXPECT_EQ(viewers[1].processIdentifier, 302);
    EXPECT_TRUE(workspace.runningApplications("org.foyer.Ended").empty());

    // A process directory that is missing gives no list at all, which differs from a list with
    // nothing in it.
    EXPECT_FALSE(Workspace({ data }, scratch / "no-proc").runningApplications());
}

TEST(Workspace, AProcessWhoseFilesCannotBeReadIsSkipped)
{
    WorkspaceScratch scratch;
    std::string proc = scratch / "proc";
    std::string scope = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";
    addProcess(proc, 500, 1, 'S', scope + "app-org.foyer.Kept-1.scope\n");
    // Opened, then read fails: as for a process that ends between the two.
    fs::create_directories(proc + "/501/stat");
    // A directory can be opened for reading like a file, but reading from it fails. Process 501
    // fails this way for both files; 502 has a good stat and fails at its cgroup only.
    fs::create_directories(proc + "/501/cgroup");
    addProcess(proc, 502, 1, 'S', "");
    // The file has to go first, since a directory cannot be created under a name already in use.
    fs::remove(proc + "/502/cgroup");
    fs::create_directories(proc + "/502/cgroup");

    std::optional<std::vector<RunningApplication>> applications;
    EXPECT_NO_THROW(applications = Workspace({ scratch / "data" }, proc).runningApplications());
    ASSERT_TRUE(applications);
    EXPECT_EQ(identifiers(*applications), (std::vector<std::string> { "org.foyer.Kept" }));
    // Asked about directly, a process whose stat cannot be read counts as not running. 1501 is the
    // start time addProcess would have given pid 501.
    EXPECT_FALSE(Workspace({}, proc).isRunning({ "org.foyer.Gone", 501, 1501 }));
}

// An executable identifies an application only if a single desktop entry names it and it is not a
// general interpreter. Otherwise the process is left out, not assigned to a guess.
TEST(Workspace, ExecutablesThatSayNothingAboutTheApplicationMatchNone)
{
    WorkspaceScratch scratch;
    std::string proc = scratch / "proc";
    std::string data = scratch / "data";
    std::string shared = scratch / "bin/foyer-shared";
    writeFile(shared, "#!/bin/sh\n");
    fs::permissions(shared, fs::perms::owner_all);
    // Two applications run the same program: its processes belong to neither for sure.
    writeFile(data + "/applications/org.foyer.One.desktop", desktopEntry(shared + " --one"));
    writeFile(data + "/applications/org.foyer.Two.desktop", desktopEntry(shared + " --two"));
    // A shell or an interpreter runs everything.
    writeFile(data + "/applications/org.foyer.Script.desktop", desktopEntry("/bin/sh -c 'exec something'"));
    writeFile(data + "/applications/org.foyer.Python.desktop", desktopEntry("python3 -m tool"));
    addProcess(proc, 400, 1, 'S', "0::/\n", shared);
    // The exe link of a real process leads to the resolved file, while /bin/sh is itself a link on
    // many systems, so its canonical path is used.
    addProcess(proc, 401, 1, 'S', "0::/\n", fs::canonical("/bin/sh"));

    auto applications = Workspace({ data }, proc).runningApplications();
    ASSERT_TRUE(applications);
    EXPECT_TRUE(applications->empty()) << identifiers(*applications).size();
}

class RunningTestApplication : public testing::Test {
protected:
    void SetUp() override
    {
        m_program = m_scratch / "bin/foyer-test-app";
        fs::create_directories(fs::path(m_program).parent_path());
        // A copy under a name of its own has a path that no other process runs, so other sleep
        // processes on the machine cannot be mistaken for the test's.
        fs::copy_file("/bin/sleep", m_program);
        // The 600 seconds are far longer than the 60-second waits below, so a process that ends in
        // time did so because of a signal, not by itself.
        writeFile(m_scratch / "data/applications/org.foyer.TestApp.desktop", desktopEntry(m_program + " 600"));
    }
    Workspace workspace() const { return Workspace({ m_scratch / "data" }, "/proc"); }

    WorkspaceScratch m_scratch;
    std::string m_program;
};

// Both processes are children of the test and neither started the other, so they count as two
// instances. Ending one must leave the other running and listed.
TEST_F(RunningTestApplication, IsFoundRunningThenQuitsAndIsGone)
{
    auto workspace = this->workspace();
    EXPECT_TRUE(workspace.runningApplications("org.foyer.TestApp").empty());
    TestProcess first(m_program, { "600" });
    TestProcess second(m_program, { "600" });
    ASSERT_GT(first.pid(), 0);

    auto running = workspace.runningApplications("org.foyer.TestApp");
    ASSERT_EQ(running.size(), 2u);
    // The listing is ordered by pid, and pids can wrap around, so the process started first need
    // not have the lower one.
    EXPECT_EQ(running[0].processIdentifier, std::min(first.pid(), second.pid()));
    EXPECT_EQ(running[1].processIdentifier, std::max(first.pid(), second.pid()));
    auto all = workspace.runningApplications();
    ASSERT_TRUE(all);
    auto allIdentifiers = identifiers(*all);
    EXPECT_EQ(std::count(allIdentifiers.begin(), allIdentifiers.end(), "org.foyer.TestApp"), 2);

    ASSERT_TRUE(workspace.send(running[0], Workspace::Request::Quit));
    EXPECT_TRUE(workspace.waitUntilTerminated(running[0], std::chrono::seconds(60)));
    // Ended, though its parent (this test) has not reaped it yet.
    EXPECT_FALSE(workspace.isRunning(running[0]));
    EXPECT_TRUE(workspace.isRunning(running[1]));
    ASSERT_EQ(workspace.runningApplications("org.foyer.TestApp").size(), 1u);
    EXPECT_EQ(workspace.runningApplications("org.foyer.TestApp")[0].processIdentifier, running[1].processIdentifier);
}

TEST_F(RunningTestApplication, OneThatRefusesToQuitIsForcedToQuit)
{
    auto workspace = this->workspace();
    TestProcess stubborn(m_program, { "600" }, true);
    auto running = workspace.runningApplications("org.foyer.TestApp");
    ASSERT_EQ(running.size(), 1u);

    // True means that the request was delivered, not that the application obeyed: this one ignores
    // it and keeps running.
    ASSERT_TRUE(workspace.send(running[0], Workspace::Request::Quit));
    // The bound ends the wait all the same.
    EXPECT_FALSE(workspace.waitUntilTerminated(running[0], std::chrono::milliseconds(50)));
    EXPECT_TRUE(workspace.isRunning(running[0]));

    // A forced quit cannot be ignored, so this wait ends with the process gone.
    ASSERT_TRUE(workspace.send(running[0], Workspace::Request::ForceQuit));
    EXPECT_TRUE(workspace.waitUntilTerminated(running[0], std::chrono::seconds(60)));
    EXPECT_TRUE(workspace.runningApplications("org.foyer.TestApp").empty());
}

TEST_F(RunningTestApplication, ARequestNeverReachesAProcessThatIsNotTheOneListed)
{
    auto workspace = this->workspace();
    TestProcess process(m_program, { "600" });
    auto running = workspace.runningApplications("org.foyer.TestApp");
    ASSERT_EQ(running.size(), 1u);

    // The same pid with another start time: the listed process has gone and the pid been reused.
    RunningApplication reused = running[0];
    // The start time is part of what identifies a process, so one step of difference makes this a
    // description of some other process with the same pid.
    reused.startTime += 1;
    EXPECT_FALSE(workspace.send(reused, Workspace::Request::ForceQuit));
    // The process described no longer exists, so the wait counts it as terminated, while the real
    // holder of the pid has survived the forced quit.
    EXPECT_TRUE(workspace.waitUntilTerminated(reused, std::chrono::seconds(60)));
    EXPECT_TRUE(workspace.isRunning(running[0]));

    kill(process.pid(), SIGKILL);
    ASSERT_TRUE(workspace.waitUntilTerminated(running[0], std::chrono::seconds(60)));
    // The killed child is not reaped until its TestProcess is destroyed, so its pid still exists
    // here. send must report failure all the same.
    EXPECT_FALSE(workspace.send(running[0], Workspace::Request::Quit));
}

// Only malformed text belongs in this list, since a valid URL could really be opened on the
// machine that runs the test.
TEST(Workspace, TextThatIsNoURLOpensNothing)
{
    for (const char* text : { "", "no scheme here", "http://exa mple.com/", "://missing-scheme", "http://[broken" })
        EXPECT_FALSE(Workspace::openURL(text)) << text;
}

}
