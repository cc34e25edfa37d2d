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

#include <cstring>

#include "lumvar/log.hpp"
#include "opc_engine/sim/sim.hpp"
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

asio::awaitable<void> copy_plain(tcp::socket& from, tcp::socket& to, std::size_t buffer) {
  std::vector<std::uint8_t> buf(buffer);
  while (true) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::experimental::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

asio::awaitable<void> copy_filtered(tcp::socket& server, tcp::socket& client, std::shared_ptr<FaultCell> faults) {
  RelayFilter filter(std::move(faults));
  std::vector<std::uint8_t> buf(65536);
  while (true) {
    auto [ec, n] = co_await server.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return;
    std::vector<std::uint8_t> out = filter.feed(std::span<const std::uint8_t>(buf.data(), n));
    if (out.empty()) continue;
    auto [wec, w] = co_await asio::async_write(client, asio::buffer(out), asio::experimental::as_tuple(asio::use_awaitable));
    if (wec) co_return;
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
                                                     std::shared_ptr<tarnwick_server::ForwardedPeers> peers) {
  tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  socket.open(target.protocol(), ec);
  if (!ec) socket.bind(tcp::endpoint(target.address(), 0), ec);
  const auto from = ec ? tcp::endpoint() : socket.local_endpoint(ec);
  if (ec) co_return std::nullopt;
  auto record = peers->record(from, client);
  auto [connect_ec] = co_await socket.async_connect(target, asio::experimental::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return std::nullopt;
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

void close_both(tcp::socket& a, Upstream& b) {
  // Off the record before its port can be taken again.
  b.record.release();
  std::error_code ec;
  a.shutdown(tcp::socket::shutdown_send, ec);
  b.socket.shutdown(tcp::socket::shutdown_send, ec);
  a.close(ec);
  b.socket.close(ec);
}

asio::awaitable<void> sim_front_relay(tcp::socket client, tcp::endpoint server_addr, std::shared_ptr<FaultCell> faults,
                                      std::shared_ptr<tarnwick_server::ForwardedPeers> peers) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<Upstream> server;
  if (const auto peer = client_of(client, *peers)) server = co_await connect_for(server_addr, *peer, std::move(peers));
  if (!server) {
    std::error_code ignored;
    client.close(ignored);
    co_return;
  }
  std::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  server->socket.set_option(tcp::no_delay(true), ignored);
  co_await (copy_plain(client, server->socket, 65536) || copy_filtered(server->socket, client, std::move(faults)));
  close_both(client, *server);
}

asio::awaitable<void> sim_forward_connection(tcp::socket client, tcp::endpoint target,
                                             std::shared_ptr<tarnwick_server::ForwardedPeers> peers) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<Upstream> upstream;
  if (const auto peer = client_of(client, *peers)) upstream = co_await connect_for(target, *peer, std::move(peers));
  if (!upstream) {
    std::error_code ignored;
    client.close(ignored);
    co_return;
  }
  auto half = [](tcp::socket& from, tcp::socket& to) -> asio::awaitable<void> {
    co_await copy_plain(from, to, 8192);
    std::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  };
  co_await (half(client, upstream->socket) && half(upstream->socket, client));
  close_both(client, *upstream);
}

}  // namespace

asio::awaitable<void> sim_front_accept(tcp::acceptor listener, std::shared_ptr<SimContext> context,
                                       std::shared_ptr<FaultCell> faults) {
  auto ex = co_await asio::this_coro::executor;
  // Dropping this set (when the accept task is aborted) aborts every relayed connection.
  std::vector<lumvar::async::Task<void>> relays;
  asio::steady_timer pause(ex);
  while (true) {
    std::erase_if(relays, [](const lumvar::async::Task<void>& t) { return t.done(); });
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
    relays.push_back(lumvar::async::spawn_task(ex, sim_front_relay(std::move(client), *addr, faults, context->peers)));
  }
}

asio::awaitable<void> sim_loopback_forwarder(tcp::acceptor listener, tcp::endpoint target,
                                             std::shared_ptr<tarnwick_server::ForwardedPeers> peers) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  while (true) {
    auto [ec, client] = co_await listener.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      LUMVAR_DEBUG(kSimTarget, "simulator: loopback forwarder accept failed", lumvar::log::field("error", ec.message()));
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    asio::co_spawn(ex, sim_forward_connection(std::move(client), target, peers), asio::detached);
  }
}

}  // namespace opc_engine::sim
