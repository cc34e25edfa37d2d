#pragma once
// What a Publish or Republish response carries: the notifications of one
// message packed into a NotificationMessage, and the sequence numbers a
// subscription still keeps for republishing.

#include <cstdint>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "tarnwick/types/generated/types.hpp"

namespace tarnwick_types {

using Notification = std::variant<MonitoredItemNotification, EventFieldList>;

// The data changes (first, in their order) and the events as at most two
// extension-object bodies. Never called without a notification: that is a
// caller fault and stops the program.
NotificationMessage make_notification_message(std::uint32_t sequence_number, std::vector<Notification> notifications,
                                              DateTime publish_time);

// A message a subscription has sent and keeps for Republish.
struct RetainedMessage {
  NotificationMessage message;
  std::uint32_t subscription_id = 0;
};

// The sequence numbers of one subscription's retained messages, oldest first;
// none when it has none.
std::optional<std::vector<std::uint32_t>> retained_sequence_numbers(const std::deque<RetainedMessage>& retained,
                                                                    std::uint32_t subscription_id);

}  // namespace tarnwick_types
