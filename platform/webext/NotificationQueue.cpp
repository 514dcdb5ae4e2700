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
    auto notification = message.kind == Messages::Notify::kind ? Messages::Notify::read(message.payload) : std::nullopt;
    return notification ? originOf(*notification) : std::nullopt;
}

std::optional<NotificationQueue::Origin> NotificationQueue::originOf(const Messages::Notify& notification)
{
    if (!g_variant_is_of_type(notification.object.get(), G_VARIANT_TYPE(WireType::shellObject)))
        return std::nullopt;
    guint64 handle;
    g_variant_get(notification.object.get(), WireType::shellObject, &handle, nullptr);
    return Origin { handle, notification.generation };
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
