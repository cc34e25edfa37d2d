#pragma once
// The simulator on its own thread, as the application runs it, a temporary folder for its
// certificates and the configuration of a client of it: shared by the benchmarks that measure the
// simulator.

#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "opc_engine/sim/model.hpp"
#include "opc_engine/sim/sim.hpp"
#include "tarnwick/client/config.hpp"
#include "temp_dir.hpp"

namespace bench_sim {

using bench_tmp::TempDir;

// Its defaults on a port of its own, with its certificates in `pki`.
inline opc_engine::sim::SimOptions options(const std::filesystem::path& pki) {
  opc_engine::sim::SimOptions o;
  o.port = 0;
  o.pki_dir = pki;
  return o;
}

// Stopped (bounded) by the destructor.
class SimThread {
 public:
  explicit SimThread(opc_engine::sim::SimOptions options) {
    namespace sim = opc_engine::sim;
    using namespace std::chrono_literals;
    std::promise<std::expected<sim::SimRunning, sim::SimError>> started;
    auto result = started.get_future();
    asio::co_spawn(io_, sim::sim_start(std::move(options)),
                   [&started](std::exception_ptr e, std::expected<sim::SimRunning, sim::SimError> r) {
                     if (e) r = std::unexpected(sim::SimError::start("start threw"));
                     started.set_value(std::move(r));
                   });
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
    if (result.wait_for(60s) != std::future_status::ready) return;
    auto r = result.get();
    if (r) running_.emplace(std::move(*r));
  }
  SimThread(const SimThread&) = delete;
  SimThread& operator=(const SimThread&) = delete;
  ~SimThread() {
    using namespace std::chrono_literals;
    if (running_) {
      std::promise<void> done;
      auto f = done.get_future();
      asio::co_spawn(io_, running_->shutdown(), [&done](std::exception_ptr) { done.set_value(); });
      f.wait_for(20s);
      std::promise<void> reset;
      asio::post(io_, [this, &reset] {
        running_.reset();
        reset.set_value();
      });
      reset.get_future().wait_for(20s);
    }
    io_.stop();
    thread_.join();
  }

  bool ok() const { return running_.has_value(); }
  std::uint16_t port() const { return running_->port; }
  std::string url() const { return running_->url; }
  std::string hello_url() const { return url(); }
  // CPU time of the simulator's thread; the simulator runs nothing elsewhere.
  double cpu_ms() {
    clockid_t id{};
    timespec t{};
    if (pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || clock_gettime(id, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }

 private:
  asio::io_context io_{1};
  std::thread thread_;
  std::optional<opc_engine::sim::SimRunning> running_;
};

// A client named `name` with its certificates in `dir`/`name`: it trusts the simulator, gives up
// on a request after 10 s and never retries a session.
inline tarnwick_client::ClientConfig client_config(const std::filesystem::path& dir, const std::string& name) {
  using namespace std::chrono_literals;
  tarnwick_client::ClientConfig c;
  c.application_name = name;
  c.application_uri = "urn:lumvar:bench:" + name;
  c.product_uri = "urn:lumvar";
  c.pki_dir = dir / name;
  c.create_sample_certificate = true;
  c.trust_server_certificates = true;
  c.request_timeout = 10s;
  c.session_retry_limit = 0;
  return c;
}

// Items on the plant's variables, repeated as often as it takes: `count` of them from the
// `first`, whose index is also its client handle, each sampled every `sampling_ms` with a queue of
// one.
inline std::vector<tarnwick_types::MonitoredItemCreateRequest> plant_items(std::uint32_t first, std::uint32_t count,
                                                                           double sampling_ms) {
  namespace ua = tarnwick_types;
  static const auto variables = opc_engine::sim::plant_variables(opc_engine::sim::kPlantNamespace);
  std::vector<ua::MonitoredItemCreateRequest> items;
  for (std::uint32_t i = first; i < first + count && !variables.empty(); ++i) {
    ua::MonitoredItemCreateRequest r;
    r.item_to_monitor = ua::ReadValueId::from_node_id(variables[i % variables.size()].node_id);
    r.item_to_monitor.attribute_id = 13;
    r.monitoring_mode = ua::MonitoringMode::Reporting;
    r.requested_parameters.client_handle = i;
    r.requested_parameters.sampling_interval = sampling_ms;
    r.requested_parameters.queue_size = 1;
    r.requested_parameters.discard_oldest = true;
    items.push_back(std::move(r));
  }
  return items;
}

}  // namespace bench_sim
