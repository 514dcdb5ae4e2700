/*
 * Checks the bookkeeping that limits how many console lines may be on their way to the shell.
 * admit decides for each line whether it is sent, sent with a request for an answer, or dropped;
 * didHandle takes the number of a handled line, makes room again, and hands back how many lines
 * each page lost.
 */
#include "platform/webext/Extension.h"
#include <gtest/gtest.h>

using namespace Foyer;

namespace {

using Admission = ConsoleLineFlow::Admission;
constexpr uint64_t page = 7, otherPage = 8;

// Admits `count` lines of `forPage`; how many went and how many of those asked for an answer.
std::pair<uint64_t, uint64_t> admitLines(ConsoleLineFlow& flow, uint64_t count, uint64_t forPage = page)
{
    // Lines that ask for an answer are counted as sent too.
    uint64_t sent = 0, asking = 0;
    for (uint64_t i = 0; i < count; ++i) {
        auto admission = flow.admit(forPage);
        sent += admission != Admission::Dropped;
        asking += admission == Admission::SentAskingForAnswer;
    }
    return { sent, asking };
}

TEST(ConsoleLineFlow, LinesAtAnOrdinaryRateAllGoAndEachAsksOnceTheShellCaughtUp)
{
    ConsoleLineFlow flow;
    for (uint64_t i = 0; i < 3 * ConsoleLineFlow::maximumInFlight; ++i) {
        EXPECT_EQ(flow.admit(page), Admission::SentAskingForAnswer);
        // Each answer covers the last line sent, so nothing is in flight when the next comes and
        // it asks again.
        EXPECT_TRUE(flow.didHandle(flow.lastSent()).empty());
    }
}

TEST(ConsoleLineFlow, ABurstAsksEverySoManyLinesAndDropsBeyondTheBound)
{
    ConsoleLineFlow flow;
    auto [sent, asking] = admitLines(flow, 5 * ConsoleLineFlow::maximumInFlight);
    EXPECT_EQ(sent, ConsoleLineFlow::maximumInFlight);
    EXPECT_EQ(asking, ConsoleLineFlow::maximumInFlight / ConsoleLineFlow::answerEvery);
    // The bound is shared: a page that has sent nothing finds no room either.
    EXPECT_EQ(admitLines(flow, 3, otherPage).first, 0u);

    // The shell answered a line in the middle: room for the lines it has handled, and the counts.
    auto handled = ConsoleLineFlow::maximumInFlight / 2;
    // Of five times the maximum, one part went and four were dropped. An answer for half the
    // maximum frees that much room.
    auto dropped = flow.didHandle(handled);
    EXPECT_EQ(dropped,
        (std::unordered_map<uint64_t, uint64_t> { { page, 4 * ConsoleLineFlow::maximumInFlight }, { otherPage, 3 } }));
    EXPECT_EQ(admitLines(flow, ConsoleLineFlow::maximumInFlight).first, handled);
    // Handing the counts back clears them, so only the drops since the last answer are told here.
    EXPECT_EQ(flow.didHandle(handled - 1), (std::unordered_map<uint64_t, uint64_t> { { page, handled } }))
        << "an earlier answer arriving late takes no room back";
    EXPECT_EQ(flow.admit(page), Admission::Dropped);
}

}
