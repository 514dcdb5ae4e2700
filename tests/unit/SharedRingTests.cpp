/*
 * Runs two SharedRing objects over one memory file and checks what each sees of the other. The
 * giver creates the file and the taker adopts a duplicate of its descriptor, so a write, a flag or
 * a damaged count on one side shows on the other. Each direction has its own ring and its own
 * counts. Reads and writes return an optional: a number, which may be 0, while the ring works, and
 * nothing once it is broken.
 */
#include "platform/web/bridge/SharedRing.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <numeric>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace Foyer;

namespace {

// The order of the members matters: the taker's initialiser reads giver, which must be built
// first. The dup gives the taker a descriptor of its own, and a failed create leaves both null for
// the tests' ASSERT to catch.
struct Rings {
    std::unique_ptr<SharedRing> giver = SharedRing::create();
    std::unique_ptr<SharedRing> taker = giver ? SharedRing::adopt(FileDescriptor(dup(giver->descriptor()))) : nullptr;
};

}

TEST(SharedRing, BytesArriveInOrderAcrossTheWrapAndWaitForRoomWhenFull)
{
    Rings rings;
    ASSERT_TRUE(rings.giver && rings.taker);
    // More than three capacities of data make the positions wrap at least three times. The bytes
    // count up from 7 and roll over after 255, so a lost or repeated piece shows unless its length
    // is a multiple of 256.
    std::vector<uint8_t> sent(SharedRing::capacity * 3 + 12345);
    std::iota(sent.begin(), sent.end(), uint8_t(7));
    std::vector<uint8_t> received;
    size_t offset = 0;
    // Odd pieces each way, so that every write and read straddles the end of the ring at some point.
    while (received.size() < sent.size()) {
        auto written = rings.giver->write(sent.data() + offset, std::min<size_t>(sent.size() - offset, 300'007));
        // This asks whether the ring still works, not whether bytes were taken. A count of 0
        // passes, both when the ring is full and at the end, when nothing is left to send and the
        // loop only drains.
        ASSERT_TRUE(written);
        offset += *written;
        EXPECT_TRUE(rings.taker->hasInput() || !*written);
        std::vector<uint8_t> piece(170'003);
        auto count = rings.taker->read(piece.data(), piece.size());
        ASSERT_TRUE(count);
        received.insert(received.end(), piece.begin(), piece.begin() + *count);
    }
    EXPECT_EQ(received, sent);
    EXPECT_FALSE(rings.taker->hasInput());

    // A full ring takes nothing more until its reader has read.
    std::vector<uint8_t> fill(SharedRing::capacity + 10, 1);
    // The filling goes from taker to giver, the direction the loop above left unused, so the ring
    // starts empty and takes exactly its capacity. Ten bytes read then make room for exactly ten.
    EXPECT_EQ(rings.taker->write(fill.data(), fill.size()), SharedRing::capacity);
    EXPECT_EQ(rings.taker->write(fill.data(), fill.size()), 0u);
    std::vector<uint8_t> room(10);
    EXPECT_EQ(rings.giver->read(room.data(), room.size()), 10u);
    EXPECT_EQ(rings.taker->write(fill.data(), fill.size()), 10u);
}

TEST(SharedRing, EachSideSaysWhetherThePeerMustBeWoken)
{
    Rings rings;
    ASSERT_TRUE(rings.giver && rings.taker);
    EXPECT_TRUE(rings.giver->peerNeedsWakeUp());
    rings.taker->setLooking(true);
    EXPECT_FALSE(rings.giver->peerNeedsWakeUp());
    // The flag answers for one side only: the taker is looking, but the giver has not said so and
    // must still be woken.
    EXPECT_TRUE(rings.taker->peerNeedsWakeUp());
    rings.taker->setLooking(false);
    EXPECT_TRUE(rings.giver->peerNeedsWakeUp());

    EXPECT_FALSE(rings.taker->peerWaitsForRoom());
    rings.giver->setWaitingForRoom(true);
    EXPECT_TRUE(rings.taker->peerWaitsForRoom());
    EXPECT_FALSE(rings.giver->peerWaitsForRoom());
}

// The peer's counts are read from memory it can write: counts that cannot be true break the ring
// instead of reading or writing outside it.
TEST(SharedRing, CountsThatCannotBeTrueBreakTheRing)
{
    struct Case {
        const char* name;
        // Which ring's control the broken peer writes, and how.
        int ring;
        void (*breakIt)(SharedRing::Control&);
        bool breaksRead;
    };
    const Case cases[] = {
        { "more written than the ring holds", 1,
            [](SharedRing::Control& control) { control.written = SharedRing::capacity + 100; }, true },
        { "written going back", 1, [](SharedRing::Control& control) { control.written = 2; }, true },
        { "more read than was written", 0, [](SharedRing::Control& control) { control.taken = 1'000'000'000; }, false },
        { "read going back", 0, [](SharedRing::Control& control) { control.taken = 1; }, false },
    };
    for (auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Rings rings;
        ASSERT_TRUE(rings.giver && rings.taker);
        // Some traffic first, so that going back is possible.
        uint8_t bytes[64] = {};
        // After these calls ring 0 has 72 bytes written and 64 taken, and ring 1 has 8 written and
        // 4 taken. So written = 2 and taken = 1 both go back, and capacity + 100 written less 4
        // taken is more than a ring holds.
        ASSERT_EQ(rings.giver->write(bytes, sizeof(bytes)), sizeof(bytes));
        ASSERT_EQ(rings.taker->read(bytes, sizeof(bytes)), sizeof(bytes));
        ASSERT_EQ(rings.giver->write(bytes, 8), 8u);
        ASSERT_EQ(rings.taker->write(bytes, 8), 8u);
        ASSERT_EQ(rings.giver->read(bytes, 4), 4u);
        // The count is changed through the taker's mapping and the giver is then tested. A bad
        // written count must stop the giver's read, a bad taken count its write.
        testCase.breakIt(rings.taker->controlForTesting(testCase.ring));
        if (testCase.breaksRead)
            EXPECT_FALSE(rings.giver->read(bytes, sizeof(bytes)));
        else
            EXPECT_FALSE(rings.giver->write(bytes, sizeof(bytes)));
    }
}

TEST(SharedRing, OnlyASealedFileOfTheRightSizeIsAdopted)
{
    Rings rings;
    ASSERT_TRUE(rings.giver && rings.taker);
    // The side given the file cannot shrink it under the giver, which would then fault.
    EXPECT_NE(ftruncate(rings.taker->descriptor(), 4096), 0);

    FileDescriptor unsealed(memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_TRUE(unsealed.isValid());
    // The size is the right one, so the missing seals are the only reason left to refuse this
    // file. The next file is the reverse: sealed, but too small. Its size is set first, because
    // the grow seal would forbid it.
    ASSERT_EQ(ftruncate(unsealed.get(), 4096 + 2 * SharedRing::capacity), 0);
    EXPECT_FALSE(SharedRing::adopt(std::move(unsealed)));

    FileDescriptor small(memfd_create("small", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_TRUE(small.isValid());
    ASSERT_EQ(ftruncate(small.get(), 4096), 0);
    ASSERT_EQ(fcntl(small.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
    EXPECT_FALSE(SharedRing::adopt(std::move(small)));

    EXPECT_FALSE(SharedRing::adopt(FileDescriptor(open("/dev/null", O_RDWR | O_CLOEXEC))));
    EXPECT_FALSE(SharedRing::adopt(FileDescriptor()));
}
