#include "platform/web/BusyInputGate.h"

#include <gtest/gtest.h>
#include <string>

using namespace Foyer;

namespace {

using Event = std::unique_ptr<GdkEvent, decltype(&gdk_event_free)>;

Event key(GdkEventType type, guint keyval)
{
    Event event(gdk_event_new(type), gdk_event_free);
    event->key.keyval = keyval;
    return event;
}

Event button(GdkEventType type, guint number)
{
    Event event(gdk_event_new(type), gdk_event_free);
    event->button.button = number;
    return event;
}

// What the gate gives back, one letter per key press and "1"/"1'" for the first button's press
// and release.
std::string given(BusyInputGate& gate)
{
    std::string text;
    gate.giveHeldEvents([&](GdkEvent& event) {
        if (event.type == GDK_KEY_PRESS)
            text += static_cast<char>(event.key.keyval);
        else if (event.type == GDK_BUTTON_PRESS)
            text += std::to_string(event.button.button);
        else if (event.type == GDK_BUTTON_RELEASE)
            text += std::to_string(event.button.button) + "'";
    });
    return text;
}

int64_t now() { return g_get_monotonic_time(); }

// GDK's copy of an event asks its display, and the unit tests have none: a copy of the struct
// is enough for events that point at nothing.
BusyInputGate::EventPointer copyWithoutDisplay(const GdkEvent& event)
{
    return BusyInputGate::EventPointer(
        static_cast<GdkEvent*>(g_memdup2(&event, sizeof(GdkEvent))), [](GdkEvent* copy) { g_free(copy); });
}

class Gate : public BusyInputGate {
public:
    Gate()
        : BusyInputGate(copyWithoutDisplay)
    {
    }
};

}

TEST(BusyInputGate, KeysPassWithoutACallAndWaitForTheEndOfOne)
{
    Gate gate;
    EXPECT_TRUE(gate.admits(*key(GDK_KEY_PRESS, 'a'), std::nullopt));
    EXPECT_FALSE(gate.admits(*key(GDK_KEY_PRESS, 'p'), now()));
    EXPECT_FALSE(gate.admits(*key(GDK_KEY_RELEASE, 'p'), now()));
    EXPECT_FALSE(gate.admits(*key(GDK_KEY_PRESS, 'l'), now()));
    EXPECT_EQ(given(gate), "pl");
    EXPECT_EQ(given(gate), "");
    EXPECT_TRUE(gate.admits(*key(GDK_KEY_PRESS, 'i'), std::nullopt));
}

TEST(BusyInputGate, InputAfterTheCallQueuesBehindWhatItHeld)
{
    // The call has ended, but what it held has not been given yet: what comes now must not
    // overtake it.
    Gate gate;
    EXPECT_FALSE(gate.admits(*key(GDK_KEY_PRESS, 'p'), now()));
    EXPECT_FALSE(gate.admits(*key(GDK_KEY_PRESS, 'l'), std::nullopt));
    EXPECT_FALSE(gate.admits(*button(GDK_BUTTON_PRESS, 1), std::nullopt));
    EXPECT_FALSE(gate.admits(*button(GDK_BUTTON_RELEASE, 1), std::nullopt));
    // Given back, each passes again: nothing is held any more.
    std::string text;
    gate.giveHeldEvents([&](GdkEvent& event) {
        EXPECT_TRUE(gate.admits(event, std::nullopt));
        if (event.type == GDK_KEY_PRESS)
            text += static_cast<char>(event.key.keyval);
    });
    EXPECT_EQ(text, "pl");
    EXPECT_TRUE(gate.admits(*key(GDK_KEY_PRESS, 'i'), std::nullopt));
}

TEST(BusyInputGate, AClickWaitsOnlyWhileTheCallIsAMomentOld)
{
    struct Case {
        const char* name;
        int64_t callAge;
        const char* heldClicks;
    };
    const Case cases[] = {
        { "a call just begun holds the click and its release", 0, "11'" },
        { "a call a second old drops both", 1'000'000, "" },
    };
    for (auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Gate gate;
        int64_t start = now() - testCase.callAge;
        EXPECT_FALSE(gate.admits(*button(GDK_BUTTON_PRESS, 1), start));
        EXPECT_FALSE(gate.admits(*button(GDK_BUTTON_RELEASE, 1), start));
        EXPECT_EQ(given(gate), testCase.heldClicks);
    }
}

TEST(BusyInputGate, AReleaseWhosePressThePageHasWaitsForTheCall)
{
    Gate gate;
    EXPECT_TRUE(gate.admits(*button(GDK_BUTTON_PRESS, 1), std::nullopt));
    EXPECT_FALSE(gate.admits(*button(GDK_BUTTON_RELEASE, 1), now() - 1'000'000));
    EXPECT_EQ(given(gate), "1'");
}

TEST(BusyInputGate, MotionIsDroppedDuringACallOnly)
{
    Gate gate;
    Event motion(gdk_event_new(GDK_MOTION_NOTIFY), gdk_event_free);
    EXPECT_FALSE(gate.admits(*motion, now()));
    EXPECT_FALSE(gate.admits(*key(GDK_KEY_PRESS, 'k'), now()));
    // Motion carries no order a page could see broken.
    EXPECT_TRUE(gate.admits(*motion, std::nullopt));
    EXPECT_EQ(given(gate), "k");
}
