/*
 * Holds notifications in arrival order and remembers, per object, the highest generation that may
 * no longer be delivered. silence() raises that mark and weeds the waiting messages by way of
 * originOf() and isSilenced(). push() checks nothing, so whoever delivers a message that came
 * later has to ask isSilenced() first. clear() forgets both the messages and the marks.
 */
#include "platform/webext/NotificationQueue.h"

namespace Foyer {

void NotificationQueue::push(Message&& message) { m_waiting.push_back(std::move(message)); }

std::optional<Message> NotificationQueue::takeNext()
{
    if (m_waiting.empty())
        return std::nullopt;
    Message message = std::move(m_waiting.front());
    m_waiting.pop_front();
    return message;
}

std::optional<NotificationQueue::Origin> NotificationQueue::originOf(const Message& message)
{
    if (message.kind != MessageKind::Notify
        || !g_variant_is_of_type(message.payload.get(), G_VARIANT_TYPE("(tvutsavay)")))
        return std::nullopt;
    GVariantPtr objectMember(g_variant_get_child_value(message.payload.get(), 1));
    GVariantPtr object(g_variant_get_variant(objectMember.get()));
    GVariantPtr generation(g_variant_get_child_value(message.payload.get(), 3));
    if (!g_variant_is_of_type(object.get(), G_VARIANT_TYPE("(tu)")))
        return std::nullopt;
    guint64 handle;
    g_variant_get(object.get(), "(tu)", &handle, nullptr);
    return Origin { handle, g_variant_get_uint64(generation.get()) };
}

void NotificationQueue::silence(uint64_t object, uint64_t generation, const std::function<void(Message&)>& dropped)
{
    auto& silenced = m_silencedGenerations[object];
    // The mark only rises: after silencing up to 5, a call with 3 leaves it at 5. An object's
    // first entry starts at 0.
    silenced = std::max(silenced, generation);
    std::erase_if(m_waiting, [&](Message& message) {
        auto origin = originOf(message);
        if (!origin || !isSilenced(origin->object, origin->generation))
            return false;
        dropped(message);
        return true;
    });
}

bool NotificationQueue::isSilenced(uint64_t object, uint64_t generation) const
{
    auto it = m_silencedGenerations.find(object);
    return it != m_silencedGenerations.end() && generation <= it->second;
}

void NotificationQueue::clear()
{
    m_waiting.clear();
    m_silencedGenerations.clear();
}

}
