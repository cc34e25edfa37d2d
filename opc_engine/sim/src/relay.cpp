// The front relay between clients and the current server instance, where the lost-publish fault
// acts, and the plain forwarder from the other loopback family.

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <poll.h>

#include <cstring>

#include "lumvar/async/wait_queue.hpp"
#include "lumvar/log.hpp"
#include "opc_engine/sim/sim.hpp"
#include "tarnwick/server/transport.hpp"
#include "tarnwick/types/generated/types.hpp"

namespace opc_engine::sim {

namespace {

constexpr std::string_view kFrontTarget = "opc_engine::sim::front";
constexpr std::string_view kSimTarget = "opc_engine::sim";
constexpr std::size_t kMaxChunk = 16777216;
constexpr std::uint8_t kPublishResponseId[] = {0x01, 0x00, 0x3D, 0x03};

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

bool is_candidate(std::span<const std::uint8_t> chunk) {
  return chunk.size() >= 28 && std::memcmp(chunk.data(), "MSGF", 4) == 0 &&
         std::memcmp(chunk.data() + 24, kPublishResponseId, 4) == 0;
}

std::optional<tarnwick_types::PublishResponse> decode_publish(std::span<const std::uint8_t> chunk) {
  if (!is_candidate(chunk)) return std::nullopt;
  tarnwick_types::DecodingOptions options;
  options.max_array_length = 1000000;
  options.max_string_length = 16777216;
  options.max_byte_string_length = 16777216;
  options.max_decoding_depth = 32;
  tarnwick_types::EncodingContext ctx(options);
  tarnwick_types::BinaryReader reader(chunk.subspan(28));
  auto decoded = tarnwick_types::PublishResponse::decode_binary(reader, ctx);
  if (!decoded || reader.remaining() != 0) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

bool publish_carries_notifications(std::span<const std::uint8_t> chunk) {
  auto r = decode_publish(chunk);
  return r && r->notification_message.notification_data && !r->notification_message.notification_data->empty();
}

std::optional<std::vector<std::uint8_t>> sim_strip_notifications(std::span<const std::uint8_t> chunk) {
  auto r = decode_publish(chunk);
  if (!r) return std::nullopt;
  r->notification_message.notification_data = std::vector<tarnwick_types::ExtensionObject>{};
  std::vector<std::uint8_t> out(chunk.begin(), chunk.begin() + 28);
  {
    tarnwick_types::EncodingContext ctx;
    tarnwick_types::BinaryWriter writer(out);
    if (!r->encode_binary(writer, ctx)) return std::nullopt;
  }
  if (out.size() >= (std::uint64_t{1} << 32)) return std::nullopt;
  const auto size = static_cast<std::uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  return out;
}

std::vector<std::uint8_t> RelayFilter::feed(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> output;
  if (mode_ == Mode::Passthrough) {
    output.assign(bytes.begin(), bytes.end());
    return output;
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  std::size_t pos = 0;
  while (pending_.size() - pos >= 8) {
    const std::uint8_t* head = pending_.data() + pos;
    const std::string_view type(reinterpret_cast<const char*>(head), 3);
    const std::uint32_t size = le32(head + 4);
    if ((type != "ACK" && type != "CLO" && type != "ERR" && type != "MSG" && type != "OPN") || size < 8 ||
        size > kMaxChunk) {
      // Not a stream this relay understands: the rest of the connection is copied unexamined.
      mode_ = Mode::Passthrough;
      output.insert(output.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pos), pending_.end());
      pending_.clear();
      return output;
    }
    if (pending_.size() - pos < size) break;
    std::span<const std::uint8_t> chunk(head, size);
    if (mode_ == Mode::Undecided && type == "OPN") {
      mode_ = Mode::Passthrough;
      if (size >= 16) {
        const auto len = static_cast<std::int32_t>(le32(head + 12));
        if (len >= 19 && static_cast<std::uint64_t>(len) + 16 <= size &&
            std::string_view(reinterpret_cast<const char*>(head) + 16 + len - 19, 19) == "SecurityPolicy#None") {
          mode_ = Mode::PlainChannel;
        }
      }
    }
    bool replaced = false;
    if (mode_ == Mode::PlainChannel && is_candidate(chunk) && faults_->is_on(Fault::LosePublishResponse) &&
        publish_carries_notifications(chunk)) {
      const std::uint64_t before = faults_->publish_count.fetch_add(1);
      if (before % 5 == 4) {
        if (auto stripped = sim_strip_notifications(chunk)) {
          output.insert(output.end(), stripped->begin(), stripped->end());
          replaced = true;
        }
      }
    }
    if (!replaced) output.insert(output.end(), chunk.begin(), chunk.end());
    pos += size;
    if (mode_ == Mode::Passthrough) {
      output.insert(output.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pos), pending_.end());
      pending_.clear();
      return output;
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  return output;
}

namespace {

using asio::ip::tcp;

// What one accept loop keeps across the connections it relays: how many are open, with the
// bound past which it accepts no more until one ends, and the run of connections to the server
// that could not be made, so that a run of them is logged once with its reason.
class RelayState {
 public:
  RelayState(std::string_view target, std::string_view what, std::size_t bound)
      : target_(target), what_(what), bound_(bound) {}

  // One open connection, counted from its accept for as long as its task lives (also when the
  // task is aborted before it ran).
  class Slot {
   public:
    explicit Slot(std::shared_ptr<RelayState> state) : state_(std::move(state)) { ++state_->open_; }
    Slot(Slot&& other) noexcept = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (!state_) return;
      --state_->open_;
      state_->freed_.notify_one();
    }

   private:
    std::shared_ptr<RelayState> state_;
  };

  // Returns once fewer than the bound are open. Logged once for a run of waits.
  asio::awaitable<void> room() {
    if (bound_ == 0 || open_ < bound_) {
      full_logged_ = false;
      co_return;
    }
    if (!full_logged_) {
      LUMVAR_WARN(target_, fmt::format("{}: {} connections open, the most it holds; each next one waits until "
                                       "one ends",
                                       what_, open_));
      full_logged_ = true;
    }
    while (open_ >= bound_) co_await freed_.async_wait(asio::use_awaitable);
  }

  void connect_failed(std::string_view step, const std::error_code& ec, const tcp::endpoint& client) {
    if (failures_++ > 0) return;
    LUMVAR_WARN(target_, fmt::format("{}: no connection to the server for a client, {} failed", what_, step),
                lumvar::log::field("error", ec.message()),
                lumvar::log::field("client", fmt::format("{}:{}", client.address().to_string(), client.port())));
  }
  void connected() {
    if (failures_ > 1) {
      LUMVAR_WARN(target_, fmt::format("{}: connections to the server are made again after {} failed", what_,
                                       failures_));
    }
    failures_ = 0;
  }

 private:
  std::string_view target_;
  std::string_view what_;
  std::size_t bound_;
  std::size_t open_ = 0;
  std::size_t failures_ = 0;
  bool full_logged_ = false;
  lumvar::async::WaitQueue freed_;
};

// Whether the far end's close (its FIN, or a reset) has reached `s`, even behind bytes not yet
// read from it.
bool far_end_closed(tcp::socket& s) {
  pollfd p{s.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0;
}

// Returns once the server has ended its side of the connection. A reset (the server closed with
// requests unread) is seen at once; a FIN behind bytes the relay has not read yet at the next look.
asio::awaitable<void> server_ended(tcp::socket& server) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kLook = std::chrono::milliseconds(200);
  asio::steady_timer look(co_await asio::this_coro::executor);
  bool watch_errors = true;
  while (!far_end_closed(server)) {
    look.expires_after(kLook);
    if (!watch_errors) {
      co_await look.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    auto woken = co_await (server.async_wait(tcp::socket::wait_error, asio::experimental::as_tuple(asio::use_awaitable)) ||
                           look.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    // Woken by anything but the end (urgent data, say), the wait would wake again at once.
    if (woken.index() == 0 && !far_end_closed(server)) watch_errors = false;
  }
}

// Writes all of `bytes` to the client unless the server ends first: a client that takes nothing
// must not hold the connection, nor what the system buffers for it, once the server has let it
// go. False when not all was written.
asio::awaitable<bool> write_to_client(tcp::socket& client, tcp::socket& server, std::span<const std::uint8_t> bytes) {
  using namespace asio::experimental::awaitable_operators;
  // Most writes are taken at once: only one that has to wait watches the server.
  std::error_code ec;
  const std::size_t now = client.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  if (now == bytes.size()) co_return true;
  auto rest = asio::buffer(bytes.data() + now, bytes.size() - now);
  auto outcome = co_await (asio::async_write(client, rest, asio::experimental::as_tuple(asio::use_awaitable)) ||
                           server_ended(server));
  if (outcome.index() != 0) co_return false;
  co_return !std::get<0>(std::get<0>(outcome));
}

asio::awaitable<void> copy_plain(tcp::socket& from, tcp::socket& to, std::size_t buffer) {
  std::vector<std::uint8_t> buf(buffer);
  while (true) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::experimental::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Server to client, through `filter` when there is one. `owed` is left true when bytes for the
// client were not all written.
asio::awaitable<void> copy_to_client(tcp::socket& server, tcp::socket& client, std::optional<RelayFilter> filter,
                                     std::size_t buffer, bool& owed) {
  std::vector<std::uint8_t> buf(buffer);
  while (true) {
    auto [ec, n] = co_await server.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return;
    std::span<const std::uint8_t> read(buf.data(), n);
    std::vector<std::uint8_t> out;
    if (filter) out = filter->feed(read);
    const std::span<const std::uint8_t> bytes = filter ? std::span<const std::uint8_t>(out) : read;
    if (bytes.empty()) continue;
    owed = true;
    if (!co_await write_to_client(client, server, bytes)) co_return;
    owed = false;
  }
}

// A connection made on behalf of a client: the socket, and the record through which whoever
// accepts it learns the client's address.
struct Upstream {
  tcp::socket socket;
  tarnwick_server::ForwardedPeers::Record record;
};

// Connects to `target` for `client`, from a port of its own that is recorded with the client's
// address before the connection can be accepted. Nothing when it cannot be made.
asio::awaitable<std::optional<Upstream>> connect_for(tcp::endpoint target, tcp::endpoint client,
                                                     std::shared_ptr<tarnwick_server::ForwardedPeers> peers,
                                                     RelayState& state) {
  tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  socket.open(target.protocol(), ec);
  if (!ec) socket.bind(tcp::endpoint(target.address(), 0), ec);
  const auto from = ec ? tcp::endpoint() : socket.local_endpoint(ec);
  if (ec) {
    state.connect_failed("binding a local port", ec, client);
    co_return std::nullopt;
  }
  auto record = peers->record(from, client);
  auto [connect_ec] = co_await socket.async_connect(target, asio::experimental::as_tuple(asio::use_awaitable));
  if (connect_ec) {
    state.connect_failed("connecting", connect_ec, client);
    co_return std::nullopt;
  }
  state.connected();
  co_return Upstream{std::move(socket), std::move(record)};
}

// The client a connection accepted here serves: behind the other family's forwarder, the
// forwarder's client.
std::optional<tcp::endpoint> client_of(const tcp::socket& client, const tarnwick_server::ForwardedPeers& peers) {
  std::error_code ec;
  const auto from = client.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return peers.client_of(from);
}

// Closed with a reset: whatever is still queued on it is dropped, and no TIME_WAIT is left.
void abort_socket(tcp::socket& s) {
  std::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

// What a client is given to take the last bytes the system holds for it: as long as the server
// gives its own.
constexpr auto kClientLinger = std::chrono::seconds(5);

// Ends both sides. The upstream socket is reset, never closed first: a socket that sends the first
// FIN stays in TIME_WAIT for a minute on the port it was bound to, and a port held so for each
// ended connection soon uses up the ephemeral range, for every later client. What the client sent
// before it went is with the server already, or of no use to anyone; when the server ended first,
// its side is closed and nothing is lost. The client's side closes in order once it has taken
// everything, and with a reset when bytes for it still wait, here or in the system after the
// linger: a client that takes nothing learns of the end instead of waiting behind bytes it never
// takes for a FIN it would never reach, and the system drops what it held for it.
asio::awaitable<void> end_both(tcp::socket& client, Upstream& upstream, bool client_owed) {
  // Off the record before its port can be taken again.
  upstream.record.release();
  abort_socket(upstream.socket);
  if (client_owed) {
    abort_socket(client);
    co_return;
  }
  std::error_code ec;
  client.shutdown(tcp::socket::shutdown_send, ec);
  if (!co_await tarnwick_server::taken_by_peer(client, std::chrono::steady_clock::now() + kClientLinger)) {
    abort_socket(client);
    co_return;
  }
  client.close(ec);
}

// Connects on behalf of `client` and copies both ways until either side ends.
asio::awaitable<void> relay(tcp::socket client, tcp::endpoint target, std::optional<RelayFilter> filter,
                            std::size_t buffer, std::shared_ptr<tarnwick_server::ForwardedPeers> peers,
                            std::shared_ptr<RelayState> state, [[maybe_unused]] RelayState::Slot slot) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<Upstream> upstream;
  if (const auto peer = client_of(client, *peers)) upstream = co_await connect_for(target, *peer, std::move(peers), *state);
  if (!upstream) {
    std::error_code ignored;
    client.close(ignored);
    co_return;
  }
  std::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  client.non_blocking(true, ignored);
  upstream->socket.set_option(tcp::no_delay(true), ignored);
  bool owed = false;
  co_await (copy_plain(client, upstream->socket, buffer) ||
            copy_to_client(upstream->socket, client, std::move(filter), buffer, owed));
  co_await end_both(client, *upstream, owed);
}

}  // namespace

asio::awaitable<void> sim_front_accept(tcp::acceptor listener, std::shared_ptr<SimContext> context,
                                       std::shared_ptr<FaultCell> faults) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RelayState>(kFrontTarget, "simulator front",
                                            context->options.max_relayed_connections);
  // Dropping this set (when the accept task is aborted) aborts every relayed connection.
  std::vector<lumvar::async::Task<void>> relays;
  asio::steady_timer pause(ex);
  while (true) {
    std::erase_if(relays, [](const lumvar::async::Task<void>& t) { return t.done(); });
    co_await state->room();
    auto [ec, client] = co_await listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      LUMVAR_DEBUG(kFrontTarget, "simulator front: accept failed", lumvar::log::field("error", ec.message()));
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    auto addr = context->server_addr();
    if (!addr) {
      std::error_code ignored;
      client.close(ignored);
      continue;
    }
    relays.push_back(lumvar::async::spawn_task(
        ex, relay(std::move(client), *addr, RelayFilter(faults), 65536, context->peers, state, RelayState::Slot(state))));
  }
}

asio::awaitable<void> sim_loopback_forwarder(tcp::acceptor listener, tcp::endpoint target,
                                             std::shared_ptr<tarnwick_server::ForwardedPeers> peers,
                                             std::size_t max_connections) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RelayState>(kSimTarget, "simulator: loopback forwarder", max_connections);
  asio::steady_timer pause(ex);
  while (true) {
    co_await state->room();
    auto [ec, client] = co_await listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      LUMVAR_DEBUG(kSimTarget, "simulator: loopback forwarder accept failed", lumvar::log::field("error", ec.message()));
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    asio::co_spawn(ex, relay(std::move(client), target, std::nullopt, 8192, peers, state, RelayState::Slot(state)),
                   asio::detached);
  }
}

}  // namespace opc_engine::sim
