/*
 * Lets input pass, queues a copy or drops it, by the age of the page's call and whether earlier
 * events are still queued. Presses record their button so a release can tell whether its press was
 * kept. Giving back empties the queue first, then hands out its events in order.
 */
#include "platform/web/BusyInputGate.h"

namespace Foyer {

BusyInputGate::EventPointer BusyInputGate::copyEvent(const GdkEvent& event)
{
    return EventPointer(gdk_event_copy(&event), gdk_event_free);
}

bool BusyInputGate::admits(const GdkEvent& event, std::optional<int64_t> callStartTime)
{
    switch (event.type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
        if (!mustWait(callStartTime)) {
            m_buttonsDown.insert(event.button.button);
            return true;
        }
        // With no call running, a press here waits only behind queued events. During one, 20 ms in
        // is held; 30 ms in is dropped, its button unrecorded.
        if (!callStartTime || g_get_monotonic_time() - *callStartTime < clickGraceMicroseconds) {
            m_buttonsDown.insert(event.button.button);
            hold(event);
        }
        return false;
    case GDK_BUTTON_RELEASE: {
        // Erased before the wait check, since a release that passes at once must clear its button
        // too.
        bool wasDown = m_buttonsDown.erase(event.button.button);
        if (!mustWait(callStartTime))
            return true;
        if (wasDown)
            hold(event);
        return false;
    }
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
        if (!mustWait(callStartTime))
            return true;
        hold(event);
        return false;
    case GDK_MOTION_NOTIFY:
    case GDK_SCROLL:
    case GDK_ENTER_NOTIFY:
    case GDK_LEAVE_NOTIFY:
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
    case GDK_TOUCHPAD_SWIPE:
    case GDK_TOUCHPAD_PINCH:
        // Only the call counts here, so motion can overtake queued keys.
        return !callStartTime;
    default:
        return true;
    }
}

void BusyInputGate::giveHeldEvents(const std::function<void(GdkEvent&)>& deliver)
{
    // Moved out first: given back to the view, each passes through admits() again.
    auto held = std::move(m_heldEvents);
    // A moved-from vector's content is unspecified; leftovers would make mustWait() hold replayed
    // keys again.
    m_heldEvents.clear();
    for (auto& event : held)
        deliver(*event);
}

}
