#pragma once

// Inside platform/web only.

#include <cstdint>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace Foyer {

// Input for a page whose script waits in a call of the shell's. WebKit would send it on to the
// page's process, which runs its handlers inside the call as its loop turns for the reply: a
// second click on "Install" would install again, inside the first. Nothing reaches the page
// during a call. Keys wait for its end: typed text is never lost, to a check the page makes on
// each key either. A click waits as well while the call is only a moment old (a timer's quick
// call must not eat it); later it is dropped, with wheel turns, motion and touches, as a busy
// window drops them, since kept for later the second click of a double click on "Install" would
// still install twice. A release whose press the page has waits too, so that no button stays
// down in the page.
class BusyInputGate {
public:
    using EventPointer = std::unique_ptr<GdkEvent, void (*)(GdkEvent*)>;
    // How an event to hold is kept: GDK's own copy, which needs the event's display.
    using EventCopier = EventPointer (*)(const GdkEvent&);
    static EventPointer copyEvent(const GdkEvent&);

    explicit BusyInputGate(EventCopier copy = copyEvent)
        : m_copy(copy)
    {
    }

    // Whether the event goes on to the view now; one that does not may be held for later.
    // `callStartTime` is when the page's current call began, none when it makes none.
    bool admits(const GdkEvent&, std::optional<int64_t> callStartTime);
    // What was held, in the order it came; nothing is held afterwards.
    void giveHeldEvents(const std::function<void(GdkEvent&)>& deliver);

private:
    // Well short of the gap between the clicks of a double click.
    static constexpr int64_t clickGraceMicroseconds = 30'000;

    // Between a call's end and the giving of what it held, keys and clicks still queue behind
    // what is held: typed ahead, "Applications" would otherwise reach the page as "Aplpications".
    bool mustWait(std::optional<int64_t> callStartTime) const { return callStartTime || !m_heldEvents.empty(); }
    void hold(const GdkEvent& event) { m_heldEvents.push_back(m_copy(event)); }

    EventCopier m_copy;
    std::set<guint> m_buttonsDown;
    std::vector<EventPointer> m_heldEvents;
};

}
