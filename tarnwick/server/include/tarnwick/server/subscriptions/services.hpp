#pragma once
// The monitored item and subscription services that change the subscription cache and then tell
// the node managers which of their items changed. No subscription lock is held while a node
// manager runs.

#include <asio/awaitable.hpp>

#include "tarnwick/server/services/services.hpp"

namespace tarnwick_server {

// Items whose node no manager owns, or that a manager refuses (missing attribute, not readable by
// the user), keep their Bad status and never become live.
asio::awaitable<ServiceResponse> handle_create_monitored_items(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_set_monitoring_mode(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_delete_monitored_items(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_modify_monitored_items(const NodeManagers& managers, ServiceRequest request);
asio::awaitable<ServiceResponse> handle_delete_subscriptions(const NodeManagers& managers, ServiceRequest request);

}  // namespace tarnwick_server
