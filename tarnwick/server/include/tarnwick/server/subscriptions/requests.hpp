#pragma once
// The session layer's subscription requests served from the server's one subscription cache:
// the six services answered inline on the connection's task, Publish parked in its session's
// queue until a tick or a later Publish answers it, the periodic tick of the main loop, and the
// end of a session. Items of subscriptions that end here are handed to their node managers.

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnwick/server/config.hpp"
#include "tarnwick/server/message_handler.hpp"
#include "tarnwick/server/node_manager/sync_sampler.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"

namespace tarnwick_server {

class NodeServices;

// The cache's limits from the configuration (the subscription limits, the per-call operation
// limits and the default Publish timeout).
SubscriptionServiceLimits subscription_service_limits(const ServerConfig& config);

// The owner record of a session's subscriptions: its user, the certificate its channel
// verified and the channel's security mode.
SessionKey session_key(const ServerSession& session, const UserToken& user);

class SubscriptionServices final : public SubscriptionRequests {
 public:
  // Uses `services`' cache, node managers and server context.
  explicit SubscriptionServices(std::shared_ptr<NodeServices> services);

  ResponseMessage handle_inline(ServiceCall& call) override;
  lumvar::async::oneshot::Receiver<ResponseMessage> park_publish(ServiceCall call) override;
  asio::awaitable<void> tick() override;
  asio::awaitable<void> session_closed(std::uint32_t session_id, bool delete_subscriptions) override;
  std::unordered_set<std::uint32_t> live_sessions() const override { return cache_->live_sessions(); }

  const std::shared_ptr<SubscriptionCache>& cache() const { return cache_; }

 private:
  asio::awaitable<void> forget(std::uint32_t session_id, std::vector<MonitoredItemRef> items);

  std::shared_ptr<NodeServices> services_;
  std::shared_ptr<SubscriptionCache> cache_;
};

// A sampler's batch into the cache: one data notifier per batch, opened and closed while the
// sampler holds its entries.
class CacheSampleSink final : public SampledValueSink {
 public:
  explicit CacheSampleSink(std::shared_ptr<const SubscriptionCache> cache) : cache_(std::move(cache)) {}
  void deliver(std::span<SampledValue> batch) override;

 private:
  std::shared_ptr<const SubscriptionCache> cache_;
};

}  // namespace tarnwick_server
