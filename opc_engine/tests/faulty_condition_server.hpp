#pragma once
// A condition server whose subscription requests a test can fault (SubscriptionFaults): let go of
// every subscription, refuse CreateSubscription, hold every Publish. The server owns its requests,
// which hold its parked Publish requests: those are answered on its thread, and the test's
// reference to the faults goes before the server does.

#include <filesystem>
#include <memory>
#include <optional>

#include "condition_server.hpp"
#include "subscription_faults.hpp"

namespace condition_server {

struct FaultyConditionServer {
  FaultyConditionServer(const std::filesystem::path& dir, Options options) {
    options.subscriptions = subscription_faults::faults_into(faults);
    server.emplace(dir, options);
  }
  ~FaultyConditionServer() {
    if (faults && server) {
      faults->hold(false);
      server->on_server([f = faults.get()] { f->release(); });
    }
    faults.reset();
  }
  FaultyConditionServer(const FaultyConditionServer&) = delete;
  FaultyConditionServer& operator=(const FaultyConditionServer&) = delete;

  std::shared_ptr<subscription_faults::SubscriptionFaults> faults;
  std::optional<ConditionServer> server;
};

}  // namespace condition_server
