#include "platform/web/bridge/Messages.h"
#include "platform/webext/NotificationQueue.h"
#include <gtest/gtest.h>

using namespace Foyer;

namespace {

Message notification(uint64_t id, uint64_t object, uint64_t generation)
{
    Messages::Notify notice { 1, adoptVariant(g_variant_new("(tu)", static_cast<guint64>(object), 3u)), 2, generation,
        "_onDownloadData", nullptr, "" };
    return Message { Messages::Notify::kind, DeliverWhenIdle, id, MessagePayload(adoptVariant(notice.write())) };
}

std::vector<uint64_t> drain(NotificationQueue& queue)
{
    std::vector<uint64_t> ids;
    while (auto message = queue.takeNext())
        ids.push_back(message->id);
    return ids;
}

}

TEST(NotificationQueue, AStoppedRunIsDroppedWaitingOrLateAndALaterRunIsNot)
{
    NotificationQueue queue;
    queue.push(notification(1, 7, 1));
    queue.push(notification(2, 8, 1));
    queue.push(notification(3, 7, 1));
    queue.push(notification(4, 7, 2));
    std::vector<uint64_t> dropped;
    // Messages 1 and 3 match object 7, generation 1. Message 2 has another object and 4 a later
    // generation, so both stay.
    queue.silence(7, 1, [&](Message& message) { dropped.push_back(message.id); });
    EXPECT_EQ(dropped, (std::vector<uint64_t> { 1, 3 }));
    EXPECT_TRUE(queue.isSilenced(7, 1));
    // A stop covers earlier generations too: stopping 1 silences 0 but not 2.
    EXPECT_TRUE(queue.isSilenced(7, 0));
    EXPECT_FALSE(queue.isSilenced(7, 2));
    EXPECT_FALSE(queue.isSilenced(8, 1));
    // An older stop never brings a stopped run back.
    queue.silence(7, 0, [&](Message& message) { dropped.push_back(message.id); });
    EXPECT_TRUE(queue.isSilenced(7, 1));
    EXPECT_EQ(drain(queue), (std::vector<uint64_t> { 2, 4 }));
}

TEST(NotificationQueue, OnlyNotificationsHaveAnOrigin)
{
    auto origin = NotificationQueue::originOf(notification(1, 9, 4));
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->object, 9u);
    EXPECT_EQ(origin->generation, 4u);
    Message event { Messages::DispatchEvent::kind, 0, 2,
        MessagePayload(adoptVariant(Messages::DispatchEvent { 1, "pluginShow" }.write())) };
    EXPECT_FALSE(NotificationQueue::originOf(event));
    Message malformed { MessageKind::Notify, DeliverWhenIdle, 3,
        MessagePayload(adoptVariant(g_variant_new_string("no"))) };
    EXPECT_FALSE(NotificationQueue::originOf(malformed));
}
