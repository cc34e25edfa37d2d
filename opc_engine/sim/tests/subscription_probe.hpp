#pragma once
// What a client can see of the simulator's subscription faults: the sampling
// intervals it is granted and Publish responses emptied on their way.

#include "sim_fixture.hpp"

namespace sim_test {

namespace ua = tarnwick_types;
using tarnwick_client::Session;

inline asio::awaitable<std::uint32_t> create_subscription(Session& s, double publishing_interval_ms = 250) {
  ua::CreateSubscriptionRequest r;
  r.requested_publishing_interval = publishing_interval_ms;
  r.requested_lifetime_count = 240;
  r.requested_max_keep_alive_count = 20;
  r.publishing_enabled = true;
  auto response = co_await call_service<ua::CreateSubscriptionResponse>(s, std::move(r));
  co_return response ? response->subscription_id : 0;
}

// One CreateMonitoredItems of `count` items on `node`, each sampled every second into a queue of
// one, with its index as client handle.
inline ua::CreateMonitoredItemsRequest watch_request(std::uint32_t subscription, const NodeId& node,
                                                     std::size_t count) {
  ua::CreateMonitoredItemsRequest r;
  r.subscription_id = subscription;
  r.timestamps_to_return = ua::TimestampsToReturn::Both;
  std::vector<ua::MonitoredItemCreateRequest> items(count);
  for (std::uint32_t i = 0; i < items.size(); ++i) {
    items[i].item_to_monitor = ua::ReadValueId::from_node_id(node);
    items[i].monitoring_mode = ua::MonitoringMode::Reporting;
    items[i].requested_parameters.client_handle = i;
    items[i].requested_parameters.sampling_interval = 1000;
    items[i].requested_parameters.queue_size = 1;
  }
  r.items_to_create = std::move(items);
  return r;
}

inline asio::awaitable<std::vector<ua::MonitoredItemCreateResult>> monitor(Session& s, std::uint32_t subscription,
                                                                   std::vector<double> sampling_intervals) {
  ua::CreateMonitoredItemsRequest r;
  r.subscription_id = subscription;
  r.timestamps_to_return = ua::TimestampsToReturn::Both;
  std::vector<ua::MonitoredItemCreateRequest> items;
  std::uint32_t handle = 1;
  for (double interval : sampling_intervals) {
    ua::MonitoredItemCreateRequest item;
    // A value that changes on every refresh.
    item.item_to_monitor = ua::ReadValueId::from_node_id(plant("Filtration.F201.DifferentialPressure"));
    item.item_to_monitor.attribute_id = 13;
    item.monitoring_mode = ua::MonitoringMode::Reporting;
    item.requested_parameters.client_handle = handle++;
    item.requested_parameters.sampling_interval = interval;
    item.requested_parameters.queue_size = 1;
    item.requested_parameters.discard_oldest = true;
    items.push_back(std::move(item));
  }
  r.items_to_create = std::move(items);
  auto response = co_await call_service<ua::CreateMonitoredItemsResponse>(s, std::move(r));
  co_return response && response->results ? *response->results : std::vector<ua::MonitoredItemCreateResult>{};
}

struct Received {
  std::uint32_t sequence_number = 0;
  bool has_data = false;
};

// Publishes until a response arrives emptied on the way (an empty message whose sequence number
// the next message has moved past) or `limit` responses came; gives back the emptied message as
// Republish returns it.
inline asio::awaitable<std::optional<ua::NotificationMessage>> find_emptied_message(Session& s, std::uint32_t subscription,
                                                                            std::size_t limit,
                                                                            std::size_t& data_messages) {
  std::optional<Received> previous;
  for (std::size_t i = 0; i < limit; ++i) {
    ua::PublishRequest p;
    auto response = co_await call_service<ua::PublishResponse>(s, std::move(p));
    if (!response || response->subscription_id != subscription) co_return std::nullopt;
    const auto& m = response->notification_message;
    Received now{m.sequence_number, m.notification_data && !m.notification_data->empty()};
    data_messages += now.has_data ? 1 : 0;
    // A keep-alive carries the number the next message will take; an emptied data message had
    // taken its own.
    if (previous && !previous->has_data && now.sequence_number == previous->sequence_number + 1) {
      ua::RepublishRequest r;
      r.subscription_id = subscription;
      r.retransmit_sequence_number = previous->sequence_number;
      auto again = co_await call_service<ua::RepublishResponse>(s, std::move(r));
      if (!again) co_return std::nullopt;
      co_return std::move(again->notification_message);
    }
    previous = now;
  }
  co_return std::nullopt;
}

}  // namespace sim_test
