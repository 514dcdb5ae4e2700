/*
 * Runs small /bin/sh scripts through CommandRunner and checks what it tells its client: lines by
 * stream, the exit status, and whether a signal ended the child. Recorder starts the runner and
 * then turns GLib's default main loop, from which the callbacks arrive, until the end has been
 * told. A test that must act in the middle of a run sets onLine before calling run, since it is
 * called from inside the line callback. The later tests cover holding back the reading, and ending
 * a whole process group.
 */
#include "platform/foundation/CommandRunner.h"

#include <chrono>
#include <glib.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Foyer;

namespace {

// Records what a runner tells, and serves the main loop until the child has ended.
class Recorder final : public CommandRunnerClient {
public:
    // The stream is kept with the text because both streams land in one list, in the order they
    // were told.
    struct Line {
        std::string text;
        Stream stream;
    };

    // Runs `script` under /bin/sh; false when it did not end within the bound.
    bool run(const std::string& script, std::chrono::seconds bound = std::chrono::seconds(60))
    {
        Task task("/bin/sh");
        task.setArguments({ "-c", script });
        std::string failure;
        // A null runner means the start failed, with the reason in `failure`; there is then no
        // child to wait for.
        runner = CommandRunner::start(task, *this, failure);
        EXPECT_TRUE(runner) << failure;
        if (!runner)
            return false;
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (!hasExited && std::chrono::steady_clock::now() < deadline)
            g_main_context_iteration(nullptr, TRUE);
        return hasExited;
    }

    // Keeps the order within one stream. How lines of the two streams interleave is not checked,
    // since they come through separate pipes.
    std::vector<std::string> of(Stream stream) const
    {
        std::vector<std::string> texts;
        for (auto& line : lines)
            if (line.stream == stream)
                texts.push_back(line.text);
        return texts;
    }

    void commandRunnerDidReadLine(CommandRunner& runner, std::string line, Stream stream) override
    {
        // Stored before onLine is called, so that the callback finds the new line at lines.back().
        lines.push_back({ std::move(line), stream });
        if (onLine)
            onLine(runner);
    }
    void commandRunnerDidExit(CommandRunner&, int exitStatus, bool bySignal) override
    {
        hasExited = true;
        status = exitStatus;
        // When this is true, `status` holds a signal number, otherwise the exit code.
        endedBySignal = bySignal;
    }

    // Held here so that the runner outlives its callbacks: tests keep its address in a timer, or
    // terminate it from within onLine.
    std::unique_ptr<CommandRunner> runner;
    std::vector<Line> lines;
    std::function<void(CommandRunner&)> onLine;
    bool hasExited { false };
    // No exit code or signal number is -1, so a status that was never told stands out.
    int status { -1 };
    bool endedBySignal { false };
};

using Stream = CommandRunnerClient::Stream;

}

TEST(CommandRunner, LinesOfEachStreamInOrderAndTheLastWithoutItsLineFeed)
{
    Recorder recorder;
    ASSERT_TRUE(recorder.run("echo one; echo two >&2; echo; echo three; printf 'four'; printf 'five' >&2; exit 7"));
    // The bare `echo` must come through as an empty line, and `four` must be told although no line
    // feed ends it.
    EXPECT_EQ(recorder.of(Stream::Output), (std::vector<std::string> { "one", "", "three", "four" }));
    EXPECT_EQ(recorder.of(Stream::Error), (std::vector<std::string> { "two", "five" }));
    EXPECT_EQ(recorder.status, 7);
    EXPECT_FALSE(recorder.endedBySignal);
}

TEST(CommandRunner, LongLinesComeInPiecesOfTheMaximumLength)
{
    constexpr size_t maximum = CommandRunner::maximumLineLength;
    struct Case {
        // Length of the line the child writes, followed by the sizes of the pieces expected from
        // it.
        size_t length;
        std::vector<size_t> pieces;
    };
    // Exactly the maximum is one piece, not a piece and an empty line.
    for (auto& [length, pieces] : std::vector<Case> { { maximum - 1, { maximum - 1 } }, { maximum, { maximum } },
             { maximum + 1, { maximum, 1 } }, { 2 * maximum + 5, { maximum, maximum, 5 } } }) {
        SCOPED_TRACE(length);
        Recorder recorder;
        // Turns `length` zero bytes into as many x's; the first `echo` ends that line, the second
        // writes a short one. For 2 * maximum + 5 the pieces are maximum, maximum and 5.
        ASSERT_TRUE(recorder.run("head -c " + std::to_string(length) + " /dev/zero | tr '\\0' x; echo; echo after"));
        std::vector<size_t> lengths;
        for (auto& line : recorder.of(Stream::Output))
            lengths.push_back(line.size());
        // The line "after", five characters long, shows that nothing extra came between it and the
        // long line.
        pieces.push_back(5);
        EXPECT_EQ(lengths, pieces);
    }
}

TEST(CommandRunner, AProcessLeftBehindHoldingThePipeDoesNotHoldUpTheEnd)
{
    // The bound of 20 seconds is shorter than the 30 seconds of the sleep, so waiting for the
    // pipes to close would fail the test.
    Recorder recorder;
    // The background sleep keeps both pipes open long after its parent has ended.
    ASSERT_TRUE(recorder.run("echo before; sleep 30 & echo last; exit 2", std::chrono::seconds(20)));
    EXPECT_EQ(recorder.of(Stream::Output), (std::vector<std::string> { "before", "last" }));
    EXPECT_EQ(recorder.status, 2);
}

TEST(CommandRunner, HeldReadingMakesTheChildWaitAndLosesNothing)
{
    Recorder recorder;
    bool wasHeld = false;
    recorder.onLine = [&](CommandRunner& runner) {
        // Reading is held at the first line only; otherwise each line would set a new timer.
        if (wasHeld)
            return;
        wasHeld = true;
        runner.holdReading();
        // Long enough for the child to fill its pipe and wait on it.
        g_timeout_add(
            300,
            [](gpointer data) {
                // Runs from the same main loop that run() is turning, so the loop has to keep
                // going while reading is held.
                static_cast<CommandRunner*>(data)->continueReading();
                return G_SOURCE_REMOVE;
            },
            &runner);
    };
    // The lines add up to 188,890 bytes (10 of 6 bytes, 90 of 7, 900 of 8, 9,000 of 9, 10,000 of
    // 10), well over the 64 KiB a Linux pipe holds by default.
    ASSERT_TRUE(recorder.run("i=0; while [ $i -lt 20000 ]; do echo line$i; i=$((i+1)); done"));
    auto lines = recorder.of(Stream::Output);
    ASSERT_EQ(lines.size(), 20000u);
    EXPECT_EQ(lines.front(), "line0");
    EXPECT_EQ(lines.back(), "line19999");
}

TEST(CommandRunner, TerminateSendsSigtermThenSigkillAfterTheGrace)
{
    // `exec` puts sleep in the shell's place, so the signal meets the child itself. An ignored
    // signal stays ignored across exec, which is why the second script goes only at SIGKILL, 200
    // ms later.
    for (auto& [script, expected] : std::vector<std::pair<std::string, int>> {
             { "echo ready; exec sleep 60", SIGTERM }, { "trap '' TERM; echo ready; exec sleep 60", SIGKILL } }) {
        SCOPED_TRACE(script);
        Recorder recorder;
        // Waiting for "ready" makes sure the trap is in place before the first signal is sent.
        recorder.onLine = [](CommandRunner& runner) { runner.terminate(std::chrono::milliseconds(200)); };
        ASSERT_TRUE(recorder.run(script, std::chrono::seconds(20)));
        EXPECT_TRUE(recorder.endedBySignal);
        EXPECT_EQ(recorder.status, expected);
    }
}

TEST(CommandRunner, TerminateEndsTheChildsWholeGroupAndTellsOnceNoneOfItIsLeft)
{
    // The shell, in `wait`, goes at SIGTERM; the second's background child stays until it is killed.
    for (auto& script : { "echo $$; (echo ready; exec sleep 30) & wait",
             "echo $$; (trap '' TERM; echo ready; exec sleep 30) & wait" }) {
        SCOPED_TRACE(script);
        Recorder recorder;
        int group = 0;
        // The first line is the shell's process id, the second "ready" from its background child.
        // The id must also be the group's id, since the group is asked about by that number below.
        recorder.onLine = [&](CommandRunner& runner) {
            auto& line = recorder.lines.back().text;
            if (line != "ready") {
                group = std::stoi(line);
                EXPECT_EQ(getpgid(group), group);
                return;
            }
            EXPECT_TRUE(ProcessGroupTermination::hasLiveMembers(group));
            runner.terminate(std::chrono::milliseconds(200));
        };
        ASSERT_TRUE(recorder.run(script, std::chrono::seconds(20)));
        // Checked as the runner told of the end, before anything else ran.
        EXPECT_FALSE(ProcessGroupTermination::hasLiveMembers(group));
        EXPECT_TRUE(recorder.endedBySignal);
        // The status is that of the shell, which SIGTERM ends in both scripts, even where its
        // background child has to be killed.
        EXPECT_EQ(recorder.status, SIGTERM);
    }
}

TEST(CommandRunner, AProgramThatCannotStartGivesNoRunnerAndTheReason)
{
    Task task("/nonexistent/program");
    Recorder recorder;
    std::string failure;
    // No child exists, so the reason comes back from start itself and the client is not needed.
    EXPECT_FALSE(CommandRunner::start(task, recorder, failure));
    EXPECT_EQ(failure, g_strerror(ENOENT));
}
