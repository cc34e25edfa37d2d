/*
 * Checks how a mixed list of data changes and events is packed into one message, and which
 * sequence numbers are found for a subscription in a queue of retained messages. The two small
 * builders give every notification a client handle that serves as a marker, so the tests can tell
 * where each input ended up.
 */
#include <gtest/gtest.h>

#include "tarnwick/types/notification_message.hpp"

namespace tarnwick_types::notification_message_test {
namespace {

MonitoredItemNotification change(std::uint32_t handle) {
  MonitoredItemNotification n;
  n.client_handle = handle;
  n.value.value = Variant(static_cast<double>(handle));
  return n;
}

EventFieldList event(std::uint32_t handle) {
  EventFieldList e;
  e.client_handle = handle;
  return e;
}

TEST(NotificationMessage, DataChangesFirstThenEventsEachInTheirOrder) {
  // The event stands between the two changes, so handles 1 and 2 in the first entry show that
  // grouping by kind keeps the input order.
  auto m = make_notification_message(7, {change(1), event(9), change(2)}, DateTime::now());
  EXPECT_EQ(m.sequence_number, 7u);
  ASSERT_TRUE(m.notification_data);
  ASSERT_EQ(m.notification_data->size(), 2u);
  const auto* changes = (*m.notification_data)[0].as<DataChangeNotification>();
  ASSERT_TRUE(changes && changes->monitored_items);
  ASSERT_EQ(changes->monitored_items->size(), 2u);
  EXPECT_EQ((*changes->monitored_items)[0].client_handle, 1u);
  EXPECT_EQ((*changes->monitored_items)[1].client_handle, 2u);
  EXPECT_FALSE(changes->diagnostic_infos);
  const auto* events = (*m.notification_data)[1].as<EventNotificationList>();
  ASSERT_TRUE(events && events->events);
  EXPECT_EQ(events->events->size(), 1u);

  // Without data changes no empty change list is put in front: the event list moves up to index 0.
  auto only_events = make_notification_message(8, {event(3)}, DateTime::now());
  ASSERT_EQ(only_events.notification_data->size(), 1u);
  EXPECT_TRUE((*only_events.notification_data)[0].as<EventNotificationList>());
}

TEST(NotificationMessage, RetainedSequenceNumbersOfOneSubscription) {
  std::deque<RetainedMessage> queue;
  // No match gives no list rather than an empty one, here and for subscription 3 below.
  EXPECT_FALSE(retained_sequence_numbers(queue, 1));
  for (auto [seq, sub] : {std::pair{5u, 1u}, std::pair{6u, 1u}, std::pair{7u, 2u}}) {
    RetainedMessage r;
    r.message.sequence_number = seq;
    r.subscription_id = sub;
    queue.push_back(r);
  }
  EXPECT_EQ(retained_sequence_numbers(queue, 1), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(retained_sequence_numbers(queue, 2), (std::vector<std::uint32_t>{7}));
  EXPECT_FALSE(retained_sequence_numbers(queue, 3));
}

}  // namespace
}  // namespace tarnwick_types::notification_message_test
