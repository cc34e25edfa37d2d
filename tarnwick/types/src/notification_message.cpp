/*
 * Builds notification messages and lists the sequence numbers retained for a subscription. Mixed
 * notifications are sorted into data changes and events, and each kind that occurs becomes one
 * extension object in the message.
 */
#include "tarnwick/types/notification_message.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "lumvar/log.hpp"
#include "tarnwick/types/debug.hpp"

namespace tarnwick_types {

namespace {
constexpr std::string_view kTarget = "tarnwick_types::notification_message";
}

// Order is kept within a kind but not between kinds: data changes always precede events. An empty
// list aborts the process, so callers must have something to send.
NotificationMessage make_notification_message(std::uint32_t sequence_number, std::vector<Notification> notifications,
                                              DateTime publish_time) {
  std::vector<MonitoredItemNotification> changes;
  std::vector<EventFieldList> events;
  for (auto& n : notifications) {
    if (auto* change = std::get_if<MonitoredItemNotification>(&n)) {
      changes.push_back(std::move(*change));
    } else {
      events.push_back(std::move(std::get<EventFieldList>(n)));
    }
  }
  if (changes.empty() && events.empty()) {
    std::fputs("No notifications supplied to data_change()\n", stderr);
    std::abort();
  }
  std::vector<ExtensionObject> data;
  if (!changes.empty()) {
    DataChangeNotification body;
    body.monitored_items = std::move(changes);
    // The trace has to come before the move in the next statement, which gives up the contents of
    // body.
    LUMVAR_TRACE(kTarget, fmt::format("data change notification = {}", debug_text(body)));
    data.push_back(ExtensionObject::from(std::move(body)));
  }
  if (!events.empty()) {
    EventNotificationList body;
    body.events = std::move(events);
    LUMVAR_TRACE(kTarget, fmt::format("event notification = {}", debug_text(body)));
    data.push_back(ExtensionObject::from(std::move(body)));
  }
  NotificationMessage message;
  message.sequence_number = sequence_number;
  message.publish_time = publish_time;
  message.notification_data = std::move(data);
  return message;
}

// Numbers keep the order of the queue. When nothing matches, the result is nullopt rather than an
// empty vector.
std::optional<std::vector<std::uint32_t>> retained_sequence_numbers(const std::deque<RetainedMessage>& retained,
                                                                    std::uint32_t subscription_id) {
  std::vector<std::uint32_t> out;
  out.reserve(4);
  for (const auto& entry : retained) {
    if (entry.subscription_id == subscription_id) out.push_back(entry.message.sequence_number);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tarnwick_types
