/*
 * Starts real child processes through Task and compares the TaskResult of each run with what the
 * child was told to do: how it ended, what it wrote, which arguments, environment, streams,
 * signals and directory it received. Simple scripts go through the runShell helper, while tests
 * that need further settings build a Task, set it up fully and then call run. The later tests
 * depend on run serving the GLib main loop while it waits, so sources added beforehand fire in the
 * middle of a run. Tests that alter process-wide state, such as the working directory, the
 * environment or signal handling, put it back before they check results.
 */
#include "platform/foundation/Task.h"

#include "tests/unit/ScratchDirectory.h"
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Foyer;
namespace fs = std::filesystem;

namespace {

// Every child of these tests is bounded, so a fault shows as a failure, not as a hung run.
constexpr std::chrono::seconds safetyLimit { 120 };

using TaskScratch = FoyerTests::ScratchDirectory;

// Built from the byte range rather than from a C string, so a NUL in the output neither ends the
// text nor is lost.
std::string text(const TaskResult& result) { return std::string(result.output.begin(), result.output.end()); }

// Hands the script to /bin/sh as one argument after -c, so the shell and not Task interprets it.
// By default standard output is captured and error output goes to the null device, which keeps
// stray shell messages out of the text that tests compare. The time limit is set here, so callers
// need not think of it.
TaskResult runShell(const std::string& script, Task::Output output = Task::Output::Capture,
    Task::ErrorOutput error = Task::ErrorOutput::NullDevice)
{
    Task task("/bin/sh");
    task.setArguments({ "-c", script });
    task.setStandardOutput(output);
    task.setStandardError(error);
    task.setTimeLimit(safetyLimit);
    return task.run();
}

TEST(Task, GivesTheExitCodeOrTheNumberOfTheSignalThatEndedTheChild)
{
    // The status has two meanings, told apart by endedBySignal: "exit 3" gives 3 with false, while
    // "kill -9 $$", where the shell signals itself, gives 9 with true. 255 is the largest code a
    // child can hand over through its exit status.
    struct Case {
        const char* script;
        int status;
        bool endedBySignal;
    } cases[] = {
        { "exit 0", 0, false },
        { "exit 3", 3, false },
        { "exit 255", 255, false },
        { "kill -9 $$", 9, true },
        { "kill -TERM $$", 15, true },
    };
    for (auto& testCase : cases) {
        auto result = runShell(testCase.script);
        ASSERT_TRUE(result.launched) << testCase.script;
        EXPECT_EQ(result.status, testCase.status) << testCase.script;
        EXPECT_EQ(result.endedBySignal, testCase.endedBySignal) << testCase.script;
        EXPECT_FALSE(result.timedOut) << testCase.script;
    }
}

TEST(Task, TheLaunchPathIsAPathNeverLookedUpNorHandedToAShell)
{
    TaskScratch scratch;
    std::string noShebang = scratch / "script";
    {
        // The stream is a temporary and closes at the end of the statement, so the script is
        // complete on disk before it is made executable and run. It has no #! line, and would
        // leave the file "ran" behind if a shell took it up.
        std::ofstream(noShebang) << "touch " << (scratch / "ran") << "\n";
    }
    chmod(noShebang.c_str(), 0755);
    std::string notExecutable = scratch / "plain";
    std::ofstream(notExecutable) << "#!/bin/sh\n";

    struct Case {
        std::string launchPath;
        std::string errorDescription;
    } cases[] = {
        // "sh" is on PATH, but not in the working directory.
        { "sh", g_strerror(ENOENT) },
        { "", g_strerror(ENOENT) },
        { scratch / "missing", g_strerror(ENOENT) },
        { notExecutable, g_strerror(EACCES) },
        { noShebang, g_strerror(ENOEXEC) },
        { scratch.path(), g_strerror(EACCES) },
    };
    // The working directory belongs to the whole process, so it is saved here and restored after
    // the loop. Inside the empty-handed scratch directory the bare name "sh" has no match, which
    // makes a lookup through PATH show up as a successful launch.
    std::string directory = fs::current_path();
    fs::current_path(scratch.path());
    for (auto& testCase : cases) {
        Task task(testCase.launchPath);
        auto result = task.run();
        EXPECT_FALSE(result.launched) << testCase.launchPath;
        // A run that could not start has no exit code, so the status is -1, a value that no exit
        // code or signal number takes.
        EXPECT_EQ(result.status, -1) << testCase.launchPath;
        EXPECT_EQ(result.errorDescription, testCase.errorDescription) << testCase.launchPath;
    }
    fs::current_path(directory);
    EXPECT_FALSE(fs::exists(scratch / "ran")) << "a script without #! was run by a shell";
}

TEST(Task, EachArgumentArrivesWholeAndAsGiven)
{
    std::vector<std::string> arguments = { "a b  c", "", "*", "$HOME", "'quoted'", "line\nbreak", "-n", "\xc3\xa9" };
    // With -c, the operand after the script becomes $0, so "sh" fills that place and the tested
    // arguments begin at $1. "for argument do" without a list walks "$@", and the brackets make
    // empty arguments and inner spaces visible.
    std::vector<std::string> given = { "-c", "for argument do printf '[%s]' \"$argument\"; done", "sh" };
    given.insert(given.end(), arguments.begin(), arguments.end());
    Task task("/bin/sh");
    task.setArguments(given);
    task.setStandardOutput(Task::Output::Capture);
    task.setTimeLimit(safetyLimit);
    auto result = task.run();
    // For the first three arguments this gives "[a b  c][][*]": a split, dropped or expanded
    // argument would change the brackets or the text between them.
    std::string expected;
    for (auto& argument : arguments)
        expected += "[" + argument + "]";
    EXPECT_EQ(text(result), expected);
}

TEST(Task, AnArgumentOrPathHoldingANulIsRefusedNotCutShort)
{
    Task withArgument("/bin/echo");
    // The explicit length of 12 counts the NUL (4 + 1 + 7); without it the string would end at
    // "/etc" and hold no NUL to refuse. The path below does the same with 9 + 1 + 1 = 11.
    withArgument.setArguments({ std::string("/etc\0/passwd", 12) });
    auto result = withArgument.run();
    EXPECT_FALSE(result.launched);
    EXPECT_EQ(result.errorDescription, g_strerror(EINVAL));

    Task withPath(std::string("/bin/true\0x", 11));
    EXPECT_FALSE(withPath.run().launched);
}

TEST(Task, TheEnvironmentGivenIsTheWholeEnvironment)
{
    // Set in the test process itself, so a child that also received the caller's environment would
    // print one line too many and fail the exact comparison below.
    setenv("FOYER_TASK_TEST_OWN_VARIABLE", "leaked", 1);
    Task task("/usr/bin/env");
    task.setEnvironment({ "TMPDIR=/tmp/Installer.abcde", "SPACED=a b", "EMPTY=" });
    task.setStandardOutput(Task::Output::Capture);
    task.setTimeLimit(safetyLimit);
    auto result = task.run();
    unsetenv("FOYER_TASK_TEST_OWN_VARIABLE");
    EXPECT_EQ(text(result), "TMPDIR=/tmp/Installer.abcde\nSPACED=a b\nEMPTY=\n");

    // Without one, the caller's own.
    setenv("FOYER_TASK_TEST_OWN_VARIABLE", "inherited", 1);
    Task inheriting("/usr/bin/env");
    inheriting.setStandardOutput(Task::Output::Capture);
    inheriting.setTimeLimit(safetyLimit);
    std::string inherited = text(inheriting.run());
    unsetenv("FOYER_TASK_TEST_OWN_VARIABLE");
    EXPECT_NE(inherited.find("FOYER_TASK_TEST_OWN_VARIABLE=inherited\n"), std::string::npos);
}

TEST(Task, EntriesNoEnvironmentCanCarryAreLeftOut)
{
    // Four of the seven entries drop out: the empty name, the name with an equals sign, and the
    // two with a NUL in name or value. An equals sign in a value is kept, because the first one in
    // "NAME=value" ends the name. The result follows the map's key order, so EMPTY comes before
    // PATH.
    std::map<std::string, std::string> dictionary = {
        { "PATH", "/usr/bin:/bin" },
        { "EMPTY", "" },
        { "", "no name" },
        { "A=B", "would read as A" },
        { std::string("NUL\0NAME", 8), "x" },
        { "NULVALUE", std::string("cut\0short", 9) },
        { "VALUE_WITH_EQUALS", "a=b" },
    };
    EXPECT_EQ(Task::environmentFromDictionary(dictionary),
        (std::vector<std::string> { "EMPTY=", "PATH=/usr/bin:/bin", "VALUE_WITH_EQUALS=a=b" }));
}

TEST(Task, AChildWritingFarMoreThanAPipeHoldsRunsToItsEnd)
{
    // Ten megabytes, discarded and captured alike.
    auto discarded = runShell("head -c 10485760 /dev/zero; exit 7", Task::Output::Discard);
    ASSERT_TRUE(discarded.launched);
    // The shell reaches "exit 7" only after head has ended, so this status shows that the writer
    // was not left blocked on a full pipe.
    EXPECT_EQ(discarded.status, 7);
    EXPECT_FALSE(discarded.timedOut);
    EXPECT_TRUE(discarded.output.empty());

    auto captured
        = runShell("head -c 10485760 /dev/zero; echo end", Task::Output::Capture, Task::ErrorOutput::SameAsOutput);
    EXPECT_EQ(captured.status, 0);
    // The ten megabytes of zeros and the four bytes of "end\n". Checking the size first, with an
    // ASSERT, also guarantees that stepping back four bytes from the end is valid on the next
    // line.
    ASSERT_EQ(captured.output.size(), 10485760u + 4);
    EXPECT_EQ(std::string(captured.output.end() - 4, captured.output.end()), "end\n");
}

TEST(Task, CapturedOutputBeyondTheLimitIsDroppedWhileTheChildGoesOn)
{
    Task task("/bin/sh");
    task.setArguments({ "-c", "head -c 200000 /dev/zero; exit 4" });
    task.setStandardOutput(Task::Output::Capture);
    // Only the first 1000 of the 200000 bytes are kept. The rest must still be read, as it is more
    // than a Linux pipe holds by default, and head would otherwise block and keep the shell from
    // its "exit 4".
    task.setOutputLimit(1000);
    task.setTimeLimit(safetyLimit);
    auto result = task.run();
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.output.size(), 1000u);
    EXPECT_TRUE(result.outputTruncated);
}

TEST(Task, StandardStreamsAreWiredAsAsked)
{
    // Both streams share one pipe here, so the two lines arrive in the order in which they were
    // written. In the third run the error output follows standard output to the null device, which
    // leaves nothing to capture.
    auto both = runShell("echo out; echo err >&2", Task::Output::Capture, Task::ErrorOutput::SameAsOutput);
    EXPECT_EQ(text(both), "out\nerr\n");
    auto outputOnly = runShell("echo out; echo err >&2", Task::Output::Capture, Task::ErrorOutput::NullDevice);
    EXPECT_EQ(text(outputOnly), "out\n");
    auto nullOutput = runShell("echo out; echo err >&2", Task::Output::NullDevice, Task::ErrorOutput::SameAsOutput);
    EXPECT_EQ(nullOutput.status, 0);
    EXPECT_TRUE(nullOutput.output.empty());

    // The default input is the null device: a reader sees its end at once.
    auto reader = runShell("cat; echo read-to-end");
    EXPECT_EQ(text(reader), "read-to-end\n");
}

TEST(Task, InputBytesAreWrittenAndTheInputClosed)
{
    Task task("/bin/sh");
    // cat returns only at the end of its input, so the marker shows both that the bytes arrived
    // and that the writing end was closed after them.
    task.setArguments({ "-c", "cat; echo '<eof>'" });
    task.setInputBytes("Y\n");
    task.setStandardOutput(Task::Output::Capture);
    task.setTimeLimit(safetyLimit);
    EXPECT_EQ(text(task.run()), "Y\n<eof>\n");
}

TEST(Task, InputForAChildThatNeverReadsItDoesNotHarmTheCaller)
{
    // More than a pipe holds, to a child that is gone before reading any: no SIGPIPE ends the
    // caller, and the run still returns the child's status.
    for (const char* script : { "exit 5", "exec 0<&-; sleep 0.2; exit 5" }) {
        Task task("/bin/sh");
        task.setArguments({ "-c", script });
        // Four megabytes cannot fit into the pipe, so the writer is still at work when the reading
        // end goes. The first script ends at once; the second closes its input and lives on for
        // 0.2 seconds, so the write fails while there is still a child to wait for.
        task.setInputBytes(std::string(4 * 1024 * 1024, 'Y'));
        task.setTimeLimit(safetyLimit);
        auto result = task.run();
        EXPECT_TRUE(result.launched) << script;
        EXPECT_EQ(result.status, 5) << script;
    }
}

TEST(Task, TheChildGetsNoDescriptorButItsThreeStreams)
{
    // One opened the careless way, without close-on-exec.
    int leaky[2];
    ASSERT_EQ(pipe(leaky), 0);
    int leakyFile = open("/dev/null", O_RDONLY);
    ASSERT_GE(leakyFile, 0);

    for (auto output : { Task::Output::Capture, Task::Output::Discard }) {
        Task task("/bin/sh");
        // $$ expands to the shell's own process id, so the path names the descriptors of the child
        // that Task started.
        task.setArguments({ "-c", "ls /proc/$$/fd" });
        task.setStandardOutput(output);
        task.setStandardError(Task::ErrorOutput::SameAsOutput);
        task.setTimeLimit(safetyLimit);
        auto result = task.run();
        // A discarded listing cannot be compared, so that round checks just that the child ran
        // well with its output wired the other way.
        if (output == Task::Output::Capture)
            EXPECT_EQ(text(result), "0\n1\n2\n");
        else
            EXPECT_EQ(result.status, 0);
    }
    close(leaky[0]);
    close(leaky[1]);
    close(leakyFile);
}

TEST(Task, TheChildStartsWithNoSignalBlockedOrIgnored)
{
    // Blocked signals and ignored ones are inherited through exec, so the caller is put into both
    // states before the run. The old mask and actions are saved and restored straight after it,
    // before the checks, so that later tests do not run with them.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousPipe, previousInterrupt;
    sigaction(SIGPIPE, &ignore, &previousPipe);
    sigaction(SIGINT, &ignore, &previousInterrupt);

    Task task("/bin/cat");
    task.setArguments({ "/proc/self/status" });
    task.setStandardOutput(Task::Output::Capture);
    task.setTimeLimit(safetyLimit);
    std::string status = text(task.run());

    sigaction(SIGPIPE, &previousPipe, nullptr);
    sigaction(SIGINT, &previousInterrupt, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    // Reads the hexadecimal mask after a label of /proc/self/status. A missing label gives all
    // bits set, so it fails the comparisons with zero instead of passing as an empty mask.
    auto mask = [&](const char* name) {
        auto position = status.find(name);
        return position == std::string::npos ? ~0ull : strtoull(status.c_str() + position + strlen(name), nullptr, 16);
    };
    EXPECT_EQ(mask("SigBlk:\t"), 0u) << status;
    // glibc's posix_spawn itself leaves its two internal signals (32 and 33) ignored; every
    // signal a program can use is at its default.
    constexpr uint64_t glibcInternalSignals = 3ull << 31;
    // Signal n stands at bit n - 1 of the mask, so signals 32 and 33 are bits 31 and 32, which are
    // the two bits of 3 << 31.
    EXPECT_EQ(mask("SigIgn:\t") & ~glibcInternalSignals, 0u) << status;
}

TEST(Task, TheChildStartsInTheCallersWorkingDirectory)
{
    TaskScratch scratch;
    std::string directory = fs::current_path();
    fs::current_path(scratch.path());
    // "pwd -P" prints the path with links resolved, hence the comparison with the canonical form.
    // The touched file shows the same thing from outside: a relative name landed in the scratch
    // directory.
    auto result = runShell("pwd -P; touch relative-file");
    fs::current_path(directory);
    EXPECT_EQ(text(result), fs::canonical(scratch.path()).string() + "\n");
    EXPECT_TRUE(fs::exists(scratch / "relative-file"));
}

TEST(Task, TheMainLoopKeepsRunningWhileItWaits)
{
    TaskScratch scratch;
    std::string signal = scratch / "signal";
    // The child ends only once a source of the main loop has run.
    struct Context {
        std::string path;
        int runs { 0 };
    } context { signal };
    // The source stays installed after it has written the file, so its id is still valid when it
    // is removed after the run. It has to go before the test ends, because it points at the
    // context on this stack.
    guint source = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            auto& context = *static_cast<Context*>(data);
            if (!context.runs++)
                std::ofstream(context.path) << "go";
            return G_SOURCE_CONTINUE;
        },
        &context);
    auto result = runShell("while [ ! -e '" + signal + "' ]; do sleep 0.01; done; exit 6");
    g_source_remove(source);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 6);
    EXPECT_GE(context.runs, 1);
}

TEST(Task, ARunNestedInsideAnotherFinishesFirstAndBothGetTheirOwnResult)
{
    // What a second page's runCommand does while the first page's one waits.
    struct Context {
        bool hasRun { false };
        TaskResult inner;
    } context;
    // Fires during the outer run's wait and starts a complete second run from inside that
    // callback, so the two waits are nested in one main loop.
    guint source = g_idle_add(
        [](gpointer data) -> gboolean {
            auto& context = *static_cast<Context*>(data);
            context.inner = runShell("echo inner; exit 2");
            context.hasRun = true;
            return G_SOURCE_REMOVE;
        },
        &context);
    Task task("/bin/sh");
    task.setArguments({ "-c", "echo outer; exit 1" });
    task.setStandardOutput(Task::Output::Capture);
    task.setTimeLimit(safetyLimit);
    bool innerHadRunWhenOuterReturned = false;
    // This form of run leaves the waiting to the caller and hands it a predicate that tells when
    // the child is done. The loop also waits for the inner run, so the outer child may end first
    // without cutting the inner one off.
    auto outer = task.run([&](const std::function<bool()>& done) {
        while (!done() || !context.hasRun)
            g_main_context_iteration(nullptr, TRUE);
        innerHadRunWhenOuterReturned = context.hasRun;
    });
    // A source that has fired returned G_SOURCE_REMOVE and is already gone; removing its id again
    // would make GLib complain.
    if (!context.hasRun)
        g_source_remove(source);
    EXPECT_TRUE(innerHadRunWhenOuterReturned);
    EXPECT_EQ(text(outer), "outer\n");
    EXPECT_EQ(outer.status, 1);
    EXPECT_EQ(text(context.inner), "inner\n");
    EXPECT_EQ(context.inner.status, 2);
}

TEST(Task, AProcessLeftBehindHoldingThePipeDoesNotHoldTheCaller)
{
    // The child's own child keeps the output pipe open: the run ends with the child.
    auto result = runShell("sleep 600 & echo $!");
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.timedOut);
    pid_t left = static_cast<pid_t>(atoi(text(result).c_str()));
    // A pid of 0, which atoi gives for text without a number, would make the kill below signal the
    // test's own process group.
    ASSERT_GT(left, 0);
    kill(left, SIGKILL);
}

TEST(Task, AChildPastItsTimeLimitIsKilled)
{
    Task task("/bin/sleep");
    task.setArguments({ "600" });
    // Far shorter than the 600 seconds of sleep, so the limit is what ends the child. Being killed
    // shows in three fields at once: timedOut, endedBySignal and SIGKILL as the status.
    task.setTimeLimit(std::chrono::milliseconds(20));
    auto result = task.run();
    EXPECT_TRUE(result.timedOut);
    EXPECT_TRUE(result.endedBySignal);
    EXPECT_EQ(result.status, SIGKILL);
}

TEST(Task, OutputLinesAreHandedOverAsReadAndLongOnesInPieces)
{
    const std::string piece(Task::maximumLineLength, 'x');
    // Makes a line of x characters from zeros and lets echo add the line feed. With one character
    // over the maximum the handler gets the full piece and then "x"; with twice the maximum plus
    // five it gets two pieces and "xxxxx".
    auto longLine
        = [](size_t length) { return "head -c " + std::to_string(length) + " /dev/zero | tr '\\0' x; echo; "; };
    struct Case {
        std::string script;
        std::vector<std::string> lines;
    };
    // Exactly the maximum is one piece, not a piece and an empty line; the last needs no line feed.
    for (auto& [script, expected] : std::vector<Case> {
             { "echo one; echo; printf 'four'", { "one", "", "four" } },
             { longLine(piece.size()), { piece } },
             { longLine(piece.size() + 1), { piece, "x" } },
             { longLine(2 * piece.size() + 5) + "printf ab", { piece, piece, "xxxxx", "ab" } },
         }) {
        SCOPED_TRACE(script);
        std::vector<std::string> lines;
        Task task("/bin/sh");
        task.setArguments({ "-c", script });
        task.setStandardOutput(Task::Output::Discard);
        task.setOutputLineHandler([&](std::string line) { lines.push_back(std::move(line)); });
        task.setTimeLimit(safetyLimit);
        EXPECT_EQ(task.run().status, 0);
        EXPECT_EQ(lines.size(), expected.size());
        // Compared inside EXPECT_TRUE, so a mismatch does not print lines of maximum length.
        EXPECT_TRUE(lines == expected);
    }
}

TEST(Task, ATimeLimitKillsTheWholeGroupOfAChildThatLeadsOne)
{
    Task task("/bin/sh");
    // The shell leads its group, so the pid it prints is also the group's id. "wait" keeps it
    // alive until the limit, with the background sleep as a second member that must be killed too.
    task.setArguments({ "-c", "sleep 600 & echo $$; wait" });
    task.setStandardOutput(Task::Output::Capture);
    task.setLeadsProcessGroup(true);
    task.setTimeLimit(std::chrono::seconds(1));
    auto result = task.run();
    EXPECT_TRUE(result.timedOut);
    int group = atoi(text(result).c_str());
    ASSERT_GT(group, 0);
    // SIGKILL needs a moment to land on the background sleep.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ProcessGroupTermination::hasLiveMembers(group) && std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    EXPECT_FALSE(ProcessGroupTermination::hasLiveMembers(group));
}

TEST(Task, QuittingEndsTheGroupsOfRunsUnderWayEvenWhatIgnoresSigterm)
{
    TaskScratch scratch;
    // What quitting does while a page waits in runCommand: from a source its wait serves.
    struct Context {
        std::string groupFile;
        bool hasFired { false };
        bool wereUnderWay { false };
        bool hadEnded { false };
        bool wasGroupLeft { true };
    } context { scratch / "group" };
    // Polls until the child has written its group id and then plays the part of quitting, with the
    // outer run still waiting further up the stack. The inner loop keeps serving the main loop
    // until no group is under way, with its own deadline.
    guint source = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            auto& context = *static_cast<Context*>(data);
            std::ifstream file(context.groupFile);
            int group = 0;
            if (!(file >> group))
                return G_SOURCE_CONTINUE;
            context.hasFired = true;
            context.wereUnderWay = Task::hasGroupsUnderWay();
            Task::terminateGroupsUnderWay(std::chrono::milliseconds(200));
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (Task::hasGroupsUnderWay() && std::chrono::steady_clock::now() < deadline)
                g_main_context_iteration(nullptr, TRUE);
            context.hadEnded = !Task::hasGroupsUnderWay();
            context.wasGroupLeft = ProcessGroupTermination::hasLiveMembers(group);
            return G_SOURCE_REMOVE;
        },
        &context);
    Task task("/bin/sh");
    // $0 is the group file, passed after the script. In the subshell $$ is still the main shell's
    // pid, so the group's id is written. Moving the finished file into place keeps the poller from
    // reading half of it, and the trap is set by then. Ignoring SIGTERM survives exec, so the
    // sleep needs more than a SIGTERM, while the waiting shell ends by it.
    task.setArguments({ "-c", "(trap '' TERM; echo $$ > \"$0.new\"; mv \"$0.new\" \"$0\"; exec sleep 30) & wait",
        context.groupFile });
    task.setLeadsProcessGroup(true);
    task.setTimeLimit(safetyLimit);
    auto result = task.run();
    if (!context.hasFired)
        g_source_remove(source);
    EXPECT_TRUE(context.wereUnderWay);
    EXPECT_TRUE(context.hadEnded);
    EXPECT_FALSE(context.wasGroupLeft);
    EXPECT_TRUE(result.endedBySignal);
    EXPECT_EQ(result.status, SIGTERM);
    EXPECT_FALSE(Task::hasGroupsUnderWay());
}

TEST(Task, ANewSessionDetachesTheChildFromTheCallers)
{
    for (bool startsNewSession : { false, true }) {
        Task task("/bin/cat");
        task.setArguments({ "/proc/self/stat" });
        task.setStandardOutput(Task::Output::Capture);
        task.setStartsNewSession(startsNewSession);
        task.setTimeLimit(safetyLimit);
        std::string status = text(task.run());
        // "pid (comm) state ppid pgrp session ..."
        std::istringstream fields(status.substr(status.rfind(')') + 2));
        std::string state;
        pid_t parent, group, session;
        fields >> state >> parent >> group >> session;
        pid_t pid = static_cast<pid_t>(atoi(status.c_str()));
        // A process that starts a session gets its own pid as the session id. Without the setting,
        // the child stays in the caller's session.
        EXPECT_EQ(session == pid, startsNewSession);
        if (!startsNewSession) {
            EXPECT_EQ(session, getsid(0));
        }
    }
}

}
