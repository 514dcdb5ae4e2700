#pragma once

#include "platform/web/bridge/Messages.h"
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>

namespace Foyer {

// The shell's notifications that wait for the page's script to be back in its event loop, in the
// order they came, and the object runs a page has stopped: once a download's "pause" or "cancel"
// has returned, nothing more of the runs it stopped reaches the page.
class NotificationQueue {
public:
    bool isEmpty() const { return m_waiting.empty(); }
    void push(Message&&);
    std::optional<Message> takeNext();

    // Notifications of `object` from runs up to `generation` are dropped: those waiting now (each
    // handed to `dropped`, which owes the shell an answer) and those that come later.
    void silence(uint64_t object, uint64_t generation, const std::function<void(Message&)>& dropped);
    bool isSilenced(uint64_t object, uint64_t generation) const;

    void clear();

    // What a notification names: its object's handle and the run that made it. None for a
    // message of another kind.
    struct Origin {
        uint64_t object;
        uint64_t generation;
    };
    static std::optional<Origin> originOf(const Message&);
    static std::optional<Origin> originOf(const Messages::Notify&);

private:
    std::deque<Message> m_waiting;
    std::unordered_map<uint64_t, uint64_t> m_silencedGenerations; // by object handle
};

}
