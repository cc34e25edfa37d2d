#pragma once
// The monitored item and subscription services that change the subscription cache and then tell
// the node managers which of their items changed. No subscription lock is held while a node
// manager runs.

// A standard header before asio's: asio picks its aligned allocation by what the standard
// library has declared so far, and every file must pick the same.
#include <memory>

#include <asio/awaitable.hpp>

#include "tarnwick/server/services/services.hpp"
#include "tarnwick/server/subscriptions/monitored_item.hpp"

namespace tarnwick_server {

// Items whose node no manager owns, or that a manager refuses (missing attribute, not readable by
// the user), keep their Bad status and never become live.
asio::awaitable<ServiceResponse> handle_create_monitored_items(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_set_monitoring_mode(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_delete_monitored_items(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_modify_monitored_items(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_delete_subscriptions(const NodeManagers& managers, ServiceRequest request);

// Tells each owning node manager that these items are gone: the items of subscriptions that
// expired (SubscriptionCache::periodic_tick) or of a session that ended
// (SubscriptionCache::session_ended). Call it with no subscription lock held.
asio::awaitable<void> forget_monitored_items(const NodeManagers& managers,
                                             std::shared_ptr<const RequestContextShared> context,
                                             std::vector<MonitoredItemRef> items);

}  // namespace tarnwick_server
