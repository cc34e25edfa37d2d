#include "tarnwick/server/reverse_connect.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "log_targets.hpp"
#include "lumvar/log.hpp"

namespace tarnwick_server {

namespace {
constexpr std::string_view kReverseTarget = "tarnwick_server::transport::reverse_tcp";
using asio::experimental::as_tuple;
using StateKind = ReverseConnectState::Kind;

std::string address_text(const asio::ip::tcp::endpoint& e) {
  return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                             : fmt::format("{}:{}", e.address().to_string(), e.port());
}
}  // namespace

// ---- Guard ----

void ReverseConnectGuard::set(ReverseConnectState state) {
  {
    std::lock_guard lock(cell_->mutex);
    LUMVAR_LOCK_TRACE("self.state lock");
    cell_->state = state;
  }
  notifier_->notify_all();
}

void ReverseConnectGuard::release() {
  if (released_) return;
  released_ = true;
  set(ReverseConnectState{StateKind::Waiting, Clock::now()});
}

// ---- Table and upkeep ----

void ReverseConnectManager::add_target(std::string id, std::string server_uri, std::string endpoint_url,
                                       asio::ip::tcp::endpoint address) {
  {
    std::unique_lock lock(mutex_);
    LUMVAR_LOCK_TRACE("self.active_targets write lock");
    targets_.insert_or_assign(std::move(id), ReverseConnectTarget{std::move(server_uri), std::move(endpoint_url),
                                                                  address, std::make_shared<ReverseConnectCell>()});
  }
  notifier_->notify_all();
}

bool ReverseConnectManager::remove_target(const std::string& id) {
  bool removed = false;
  {
    std::unique_lock lock(mutex_);
    LUMVAR_LOCK_TRACE("self.active_targets write lock");
    removed = targets_.erase(id) > 0;
  }
  notifier_->notify_all();
  return removed;
}

std::optional<ReverseConnectState> ReverseConnectManager::state_of(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = targets_.find(id);
  if (it == targets_.end()) return std::nullopt;
  std::lock_guard state_lock(it->second.state->mutex);
  return it->second.state->state;
}

ReverseConnectManager::Pass ReverseConnectManager::pick(Clock::time_point now) {
  Pass pass;
  std::shared_lock lock(mutex_);
  LUMVAR_LOCK_TRACE("self.active_targets read lock");
  for (auto& [id, target] : targets_) {
    std::lock_guard state_lock(target.state->mutex);
    LUMVAR_LOCK_TRACE("target.state lock");
    auto& state = target.state->state;
    bool due = state.kind == StateKind::Reconnect;
    if (state.kind == StateKind::Waiting) {
      // A retry instant past the clock's range is never due.
      const auto room = Clock::time_point::max() - state.since;
      const bool reachable = retry_ <= room;
      const auto at = reachable ? state.since + retry_ : Clock::time_point::max();
      if (reachable && now >= at) {
        due = true;
      } else if (reachable) {
        pass.next_due = pass.next_due ? std::min(*pass.next_due, at) : at;
      }
    }
    if (!due) continue;
    state = ReverseConnectState{StateKind::Connecting, {}};
    pass.picked = PickedReverseTarget{target.server_uri, target.endpoint_url, target.client_address,
                                      std::make_unique<ReverseConnectGuard>(target.state, notifier_)};
    pass.next_due.reset();
    return pass;
  }
  return pass;
}

asio::awaitable<PickedReverseTarget> ReverseConnectManager::next_target() {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (true) {
    // Single-threaded: nothing can notify between this pass and the wait below.
    auto pass = pick(Clock::now());
    if (pass.picked) co_return std::move(*pass.picked);
    auto notifier = notifier_;
    if (pass.next_due) {
      timer.expires_at(*pass.next_due);
      co_await (notifier->async_wait(as_tuple(asio::use_awaitable)) || timer.async_wait(as_tuple(asio::use_awaitable)));
    } else {
      co_await notifier->async_wait(as_tuple(asio::use_awaitable));
    }
  }
}

// ---- Dialling ----

asio::awaitable<std::expected<asio::ip::tcp::socket, std::string>> connect_reverse(
    asio::ip::tcp::endpoint address, std::string_view server_uri, std::string_view endpoint_url,
    Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  asio::steady_timer timer(executor, deadline);
  const std::string where = address_text(address);
  auto steps = [&]() -> asio::awaitable<std::expected<void, std::string>> {
    auto [connect_ec] = co_await socket.async_connect(address, as_tuple(asio::use_awaitable));
    if (connect_ec) co_return std::unexpected(fmt::format("Failed to connect to {}: {}", where, connect_ec.message()));
    auto hello = tarnwick_core::ReverseHelloMessage::make(tarnwick_types::UAString(server_uri),
                                                          tarnwick_types::UAString(endpoint_url));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(hello.byte_len());
    hello.encode(bytes);
    if (bytes.size() != hello.byte_len()) co_return std::unexpected(std::string("Failed to encode reverse hello"));
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(bytes), as_tuple(asio::use_awaitable));
    if (write_ec || written == 0) {
      co_return std::unexpected(
          fmt::format("Failed to send reverse hello: {}", write_ec ? write_ec.message() : std::string("nothing written")));
    }
    co_return std::expected<void, std::string>();
  };
  auto raced = co_await (steps() || timer.async_wait(as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    LUMVAR_DEBUG(kReverseTarget, fmt::format("Timeout sending REVERSE HELLO to {}", where));
    co_return std::unexpected(fmt::format("Timeout sending REVERSE HELLO to {}", where));
  }
  auto outcome = std::get<0>(std::move(raced));
  if (!outcome) {
    LUMVAR_DEBUG(kReverseTarget, fmt::format("Error sending REVERSE HELLO to {}: {}", where, outcome.error()));
    co_return std::unexpected(outcome.error());
  }
  co_return std::move(socket);
}

asio::awaitable<void> reverse_connection_task(PickedReverseTarget target, ServerShared shared,
                                              std::shared_ptr<CloseCommand> close, TransportConfig config) {
  // Dialling and the handshake together get the handshake's time.
  const auto deadline = Clock::now() + std::chrono::seconds(config.hello_timeout);
  auto socket = co_await connect_reverse(target.client_address, target.server_uri, target.endpoint_url, deadline);
  if (!socket) {
    LUMVAR_ERROR(kServerTarget, fmt::format("Reverse connection to {} failed: {}",
                                            address_text(target.client_address), socket.error()));
    co_return;  // the guard's release records the failure
  }
  auto transport = co_await TcpTransport::wait_for_hello(std::move(*socket), config, deadline, shared.info, *close);
  if (!transport) {
    log_handshake_failure(kServerTarget, transport.error());
    co_return;
  }
  auto controller = std::make_shared<SessionController>(std::move(*transport), std::move(shared), std::move(close));
  ReverseConnectGuard* guard = target.guard.get();
  controller->on_channel_open([guard] { guard->connected(); });
  co_await controller->run();
}

asio::awaitable<void> reverse_connect_loop(ServerShared shared, std::shared_ptr<CloseCommand> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto manager = shared.reverse_connect;
  if (!manager) co_return;
  auto executor = co_await asio::this_coro::executor;
  const TransportConfig transport = TransportConfig::from(*shared.info->config);
  struct Open {
    std::map<std::uint32_t, std::shared_ptr<CloseCommand>> connections;
    lumvar::async::WaitQueue changed;
    std::uint32_t next_id = 0;
  };
  auto open = std::make_shared<Open>();
  while (!stop->raised()) {
    auto outcome = co_await (manager->next_target() || stop->wait());
    if (outcome.index() == 1) break;
    auto target = std::get<0>(std::move(outcome));
    LUMVAR_DEBUG(kServerTarget, fmt::format("Attempting reverse connection to {}", address_text(target.client_address)));
    const std::uint32_t id = open->next_id++;
    auto close = std::make_shared<CloseCommand>();
    open->connections.emplace(id, close);
    asio::co_spawn(executor, reverse_connection_task(std::move(target), shared, close, transport),
                   [open, id](std::exception_ptr failure) {
                     if (failure) LUMVAR_ERROR(kServerTarget, "Reverse connection ended by an exception");
                     open->connections.erase(id);
                     open->changed.notify_all();
                   });
  }
  for (auto& [id, close] : open->connections) close->raise();
  while (!open->connections.empty()) co_await open->changed.async_wait(as_tuple(asio::use_awaitable));
}

}  // namespace tarnwick_server
