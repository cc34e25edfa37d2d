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

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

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
  auto pass_rest = [&] {
    output.insert(output.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pos), pending_.end());
    pending_.clear();
    return std::move(output);
  };
  while (pos < pending_.size()) {
    if (passing_ > 0) {
      const std::size_t n = std::min(passing_, pending_.size() - pos);
      output.insert(output.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pos),
                    pending_.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
      passing_ -= n;
      continue;
    }
    if (pending_.size() - pos < 8) break;
    const std::uint8_t* head = pending_.data() + pos;
    const std::string_view type(reinterpret_cast<const char*>(head), 3);
    const std::uint32_t size = le32(head + 4);
    if ((type != "ACK" && type != "CLO" && type != "ERR" && type != "MSG" && type != "OPN") || size < 8 ||
        size > kMaxChunk) {
      // Not a stream this relay understands: the rest of the connection is copied unexamined.
      mode_ = Mode::Passthrough;
      return pass_rest();
    }
    const std::size_t have = pending_.size() - pos;
    const bool opening = mode_ == Mode::Undecided && type == "OPN";
    // A Publish answer shows itself in its first 28 bytes.
    const bool may_strip = mode_ == Mode::PlainChannel && type == "MSG" && size >= 28 &&
                           faults_->is_on(Fault::LosePublishResponse);
    if (may_strip && have < 28) break;
    const bool whole = opening || (may_strip && is_candidate(std::span<const std::uint8_t>(head, 28)));
    if (!whole) {
      passing_ = size;
      continue;
    }
    if (have < size) break;
    std::span<const std::uint8_t> chunk(head, size);
    if (opening) {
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
    if (!opening && publish_carries_notifications(chunk)) {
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
    if (mode_ == Mode::Passthrough) return pass_rest();
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  return output;
}

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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
  if (!s.is_open()) return true;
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

// What a relayed connection holds for its client of the server's bytes, which the server counts
// as taken (ForwardedPeers::Holding): what the system has received from the server and the relay
// not read yet, what the relay has read and not yet written to the client, and what the system
// holds unsent or unacknowledged for the client; behind the forwarder of the other loopback
// family, what it holds too. The server asks on its own threads: the sockets are looked at under
// the lock, and the relay reads and writes its bytes under it, so that a byte on its way through
// is counted once at least; the relay lets go of the sockets under it before it closes them.
class Hold {
 public:
  explicit Hold(tarnwick_server::ForwardedPeers::Holding beyond) : beyond_(std::move(beyond)) {}

  void attach(tcp::socket& server, tcp::socket& client) {
    std::lock_guard lock(mutex_);
    server_ = server.native_handle();
    client_ = client.native_handle();
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    server_ = client_ = -1;
  }

  // What the server sent, read without waiting.
  std::size_t read(tcp::socket& server, std::span<std::uint8_t> into, std::error_code& ec) {
    std::lock_guard lock(mutex_);
    const std::size_t n = server.read_some(asio::buffer(into.data(), into.size()), ec);
    read_ += n;
    return n;
  }
  // Bytes of it for the client, written without waiting.
  std::size_t write(tcp::socket& client, std::span<const std::uint8_t> bytes, std::error_code& ec) {
    std::lock_guard lock(mutex_);
    const std::size_t n = client.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    read_ -= std::min(read_, n);
    return n;
  }
  // All written that was read, but for what waits in the filter for the rest of its chunk (which
  // it may pass on shortened).
  void passed_on(std::size_t waiting) {
    std::lock_guard lock(mutex_);
    read_ = waiting;
  }

  std::size_t held() {
    std::size_t here = 0;
    {
      std::lock_guard lock(mutex_);
      if (server_ < 0) return 0;
      // In the order the bytes go, so that one moving on meanwhile is seen twice, not missed.
      int received = 0;
      int sending = 0;
      if (::ioctl(server_, SIOCINQ, &received) != 0 || received < 0) received = 0;
      here = static_cast<std::size_t>(received) + read_;
      if (::ioctl(client_, SIOCOUTQ, &sending) != 0 || sending < 0) sending = 0;
      here += static_cast<std::size_t>(sending);
    }
    return here + (beyond_ ? beyond_() : 0);
  }

 private:
  std::mutex mutex_;
  int server_ = -1;
  int client_ = -1;
  std::size_t read_ = 0;  // of the server's bytes, not yet written to the client
  tarnwick_server::ForwardedPeers::Holding beyond_;
};

// The client's side of a relayed connection: its socket, and the bytes written to it, from which
// follows what the client has taken.
struct ClientSide {
  tcp::socket& socket;
  std::uint64_t written = 0;

  std::uint64_t taken() const {
    return written - std::min<std::uint64_t>(written, tarnwick_server::held_by_system(socket));
  }
};

// Returns once the client has taken none of the bytes that wait for it for `linger`. Whatever it
// takes starts the wait again: a client that reads, however slowly, is never let go here.
asio::awaitable<void> stops_taking(ClientSide& client, Clock::duration linger) {
  constexpr auto kLook = std::chrono::milliseconds(50);
  asio::steady_timer look(co_await asio::this_coro::executor);
  auto taken = client.taken();
  auto since = Clock::now();
  while (true) {
    look.expires_after(kLook);
    co_await look.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const auto now = Clock::now();
    if (const auto now_taken = client.taken(); now_taken != taken || now_taken == client.written) {
      taken = now_taken;
      since = now;
    } else if (now - since >= linger) {
      co_return;
    }
  }
}

// Returns once the server has ended and, after that, the client has taken nothing for `linger`.
// While the server lives, how long the client may take is the server's to judge.
asio::awaitable<void> stalls_after_the_server(tcp::socket& server, ClientSide& client, Clock::duration linger) {
  co_await server_ended(server);
  co_await stops_taking(client, linger);
}

enum class Written : std::uint8_t { All, Failed, Stalled };

// Writes all of `bytes` to the client as fast as it takes them. The client's socket is
// non-blocking: most writes are taken at once, and only one that has to wait watches the server.
asio::awaitable<Written> write_to_client(ClientSide& client, Hold& hold, tcp::socket& server,
                                         std::span<const std::uint8_t> bytes, Clock::duration linger) {
  using namespace asio::experimental::awaitable_operators;
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::error_code ec;
    const std::size_t n = hold.write(client.socket, bytes.subspan(done), ec);
    done += n;
    client.written += n;
    if (!ec) continue;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return Written::Failed;
    auto woken = co_await (client.socket.async_wait(tcp::socket::wait_write, asio::experimental::as_tuple(asio::use_awaitable)) ||
                           stalls_after_the_server(server, client, linger));
    if (woken.index() != 0) co_return Written::Stalled;
  }
  co_return Written::All;
}

// A connection made on behalf of a client: the socket, and the record through which whoever
// accepts it learns the client's address.
struct Upstream {
  tcp::socket socket;
  tarnwick_server::ForwardedPeers::Record record;
};

// One relayed connection: the two sockets, and how each is ended. The upstream socket goes off
// the record before it is closed, so that its ends are never found with another client's record.
class Link {
 public:
  Link(tcp::socket& client, Upstream& upstream, Hold& hold) : client_{client}, upstream_(upstream), hold_(hold) {
    hold_.attach(upstream_.socket, client_.socket);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // Whatever is still open when the relay is aborted (the simulator stops) is reset: both ends
  // learn of it at once.
  ~Link() {
    hold_.let_go();
    upstream_.record.release();
    tarnwick_server::reset_connection(upstream_.socket);
    tarnwick_server::reset_connection(client_.socket);
  }

  ClientSide& client() { return client_; }
  tcp::socket& server() { return upstream_.socket; }
  Hold& hold() { return hold_; }

  // The client has gone (a reset, or a write it refused): nothing more can reach it, and the
  // server's side is reset so that it ends at once, whatever it still held for the client.
  void client_gone() {
    hold_.let_go();
    upstream_.record.release();
    tarnwick_server::reset_connection(upstream_.socket);
    close(client_.socket);
  }
  // The server has ended first: its side closes in order, and leaves no TIME_WAIT here.
  void server_done() {
    hold_.let_go();
    upstream_.record.release();
    close(upstream_.socket);
  }

  static void close(tcp::socket& s) {
    std::error_code ec;
    s.close(ec);
  }

 private:
  ClientSide client_;
  Upstream& upstream_;
  Hold& hold_;
};

// What one relayed connection is given: the buffer of each direction, what the system may buffer
// on the relay's socket to the server and on its socket to the client (0: the system's own), and
// how long a connection to the server waits for a free local port.
struct RelaySettings {
  std::size_t buffer;
  std::size_t receive_buffer;
  std::size_t send_buffer;
  std::chrono::milliseconds port_wait;

  RelaySettings(std::size_t buffer, const SimOptions& options)
      : buffer(buffer),
        receive_buffer(options.relay_receive_buffer),
        send_buffer(options.relay_send_buffer),
        port_wait(options.relay_port_wait_ms) {}
};

// What the relay takes from the server at a time, and what it lets wait unsent on its socket to
// the client: what a slow reader has not taken yet stays with the server, under its bound of
// answers owed and its watch of them, rather than here. The server learns of what is held here
// from the hold, and sees the client take each byte of it.
constexpr std::size_t kReaderSlice = 4096;
constexpr int kUnsentToClient = 4096;

// What a client is given to take the last bytes of a server that has ended: it is reset only once
// it has taken nothing for this long, as long as the server gives its own.
constexpr auto kClientLinger = std::chrono::seconds(5);

// Client to server. A client that closes in order (its FIN) is passed on as one, so that the
// server reads what it was sent and answers it before it ends; a client that has gone resets the
// connection. Once the server has gone, what the client still sends is read and dropped, so that
// the client's side can still close in order.
asio::awaitable<void> client_to_server(Link& link, std::size_t buffer) {
  std::vector<std::uint8_t> buf(buffer);
  bool server_gone = false;
  while (true) {
    auto [ec, n] = co_await link.client().socket.async_read_some(asio::buffer(buf),
                                                                 asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      std::error_code ignored;
      if (!server_gone) link.server().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) {
      // Aborted: the other direction has ended the connection already.
      if (ec != asio::error::operation_aborted) link.client_gone();
      co_return;
    }
    if (server_gone) continue;
    auto [wec, w] = co_await asio::async_write(link.server(), asio::buffer(buf.data(), n),
                                               asio::experimental::as_tuple(asio::use_awaitable));
    // The server's end reaches the other direction, which ends the connection.
    if (wec) server_gone = true;
  }
}

// Server to client, through `filter` when there is one, until the server ends; then the client
// is given the rest, and its side closes in order once it has taken everything, or with a reset
// once it has taken nothing for the linger.
asio::awaitable<void> server_to_client(Link& link, std::optional<RelayFilter> filter, std::size_t buffer) {
  std::vector<std::uint8_t> buf(std::min(buffer, kReaderSlice));
  auto& client = link.client();
  auto& hold = link.hold();
  while (true) {
    std::error_code ec;
    const std::size_t n = hold.read(link.server(), buf, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await link.server().async_wait(tcp::socket::wait_read,
                                                     asio::experimental::as_tuple(asio::use_awaitable));
      if (wec == asio::error::operation_aborted) co_return;
      if (!wec) continue;
      ec = wec;
    }
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) break;
    std::span<const std::uint8_t> read(buf.data(), n);
    std::vector<std::uint8_t> out;
    if (filter) out = filter->feed(read);
    const std::span<const std::uint8_t> bytes = filter ? std::span<const std::uint8_t>(out) : read;
    const auto written = bytes.empty() ? Written::All
                                       : co_await write_to_client(client, hold, link.server(), bytes, kClientLinger);
    switch (written) {
      case Written::All:
        hold.passed_on(filter ? filter->waiting() : 0);
        continue;
      case Written::Failed:
        link.client_gone();
        co_return;
      case Written::Stalled:
        link.server_done();
        tarnwick_server::reset_connection(client.socket);
        co_return;
    }
  }
  link.server_done();
  std::error_code ignored;
  client.socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Its patience starts again with every byte the client takes.
  if (co_await tarnwick_server::taken_by_peer(client.socket, Clock::time_point::max(), kClientLinger)) {
    Link::close(client.socket);
  } else {
    tarnwick_server::reset_connection(client.socket);
  }
}

// Starts a connection to `target` on a new socket of its own; the error when it cannot.
std::error_code start_connect(tcp::socket& socket, const tcp::endpoint& target, std::size_t receive_buffer) {
  std::error_code ec;
  if (socket.is_open()) socket.close(ec);
  socket.open(target.protocol(), ec);
  // Set before the connect, so that the window the server is offered fits the buffer.
  if (!ec && receive_buffer != 0) {
    socket.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(receive_buffer)), ec);
  }
  if (!ec) socket.native_non_blocking(true, ec);
  if (ec) return ec;
  if (::connect(socket.native_handle(), target.data(), static_cast<socklen_t>(target.size())) != 0 &&
      errno != EINPROGRESS) {
    return std::error_code(errno, std::system_category());
  }
  return {};
}

// Connects to `target` for `client` from a port the system picks at the connect, and records the
// connection's address with the client's before the server, on this same thread, can accept it.
// A connection whose client closed first in order leaves its port in TIME_WAIT here for a minute;
// picked at the connect, such a port serves a later connection once the system lets it (on the
// loopback a second on), and when every port waits so, the connection waits for one, up to
// `port_wait`. Nothing when it cannot be made.
asio::awaitable<std::optional<Upstream>> connect_for(tcp::endpoint target, tcp::endpoint client,
                                                     std::shared_ptr<tarnwick_server::ForwardedPeers> peers,
                                                     std::shared_ptr<Hold> hold, RelayState& state,
                                                     const RelaySettings& settings) {
  constexpr auto kPortLook = std::chrono::milliseconds(50);
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer pause(executor);
  const auto until = Clock::now() + settings.port_wait;
  std::error_code ec;
  while ((ec = start_connect(socket, target, settings.receive_buffer)) &&
         (ec == std::errc::address_not_available || ec == std::errc::address_in_use) && Clock::now() < until) {
    pause.expires_after(kPortLook);
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (ec) {
    state.connect_failed("connecting", ec, client);
    co_return std::nullopt;
  }
  const auto from = socket.local_endpoint(ec);
  if (ec) {
    state.connect_failed("reading the local address", ec, client);
    co_return std::nullopt;
  }
  auto record = peers->record(from, target, client, [hold = std::move(hold)] { return hold->held(); });
  auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, asio::experimental::as_tuple(asio::use_awaitable));
  int error = 0;
  socklen_t size = sizeof error;
  if (!wait_ec && ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (wait_ec || error != 0) {
    state.connect_failed("connecting", wait_ec ? wait_ec : std::error_code(error, std::system_category()), client);
    co_return std::nullopt;
  }
  state.connected();
  co_return Upstream{std::move(socket), std::move(record)};
}

// The client a connection accepted here serves, and what is held for it beyond: behind the other
// family's forwarder, the forwarder's client. Empty when the client has gone already: the
// connection has ended, or the forwarder has let it go.
std::optional<std::pair<tcp::endpoint, tarnwick_server::ForwardedPeers::Holding>> client_of(
    const tcp::socket& client, const tarnwick_server::ForwardedPeers& peers) {
  std::error_code ec;
  const auto from = client.remote_endpoint(ec);
  if (ec) return std::nullopt;
  const auto to = client.local_endpoint(ec);
  if (ec) return std::nullopt;
  auto holding = peers.holding_of(from, to);
  auto peer = peers.client_of(from, to);
  if (!peer) return std::nullopt;
  return std::pair(*peer, std::move(holding));
}

// Connects on behalf of `client` and copies both ways until both have ended.
asio::awaitable<void> relay(tcp::socket client, tcp::endpoint target, std::optional<RelayFilter> filter,
                            RelaySettings settings, std::shared_ptr<tarnwick_server::ForwardedPeers> peers,
                            std::shared_ptr<RelayState> state, [[maybe_unused]] RelayState::Slot slot) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<Upstream> upstream;
  std::shared_ptr<Hold> hold;
  if (auto peer = client_of(client, *peers)) {
    hold = std::make_shared<Hold>(std::move(peer->second));
    upstream = co_await connect_for(target, peer->first, std::move(peers), hold, *state, settings);
  }
  if (!upstream) {
    std::error_code ignored;
    client.close(ignored);
    co_return;
  }
  std::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  // What the system holds for a client waits outside the server's bound of answers owed.
  if (settings.send_buffer != 0) {
    client.set_option(asio::socket_base::send_buffer_size(static_cast<int>(settings.send_buffer)), ignored);
  }
  // Without it the socket takes bytes until its buffer is full, and is writable again only once a
  // third of it has drained.
  const int unsent = kUnsentToClient;
  ::setsockopt(client.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  client.non_blocking(true, ignored);
  upstream->socket.set_option(tcp::no_delay(true), ignored);
  // Read without waiting under the hold's lock.
  upstream->socket.non_blocking(true, ignored);
  Link link(client, *upstream, *hold);
  co_await (client_to_server(link, settings.buffer) && server_to_client(link, std::move(filter), settings.buffer));
}

}  // namespace

asio::awaitable<void> sim_front_accept(tcp::acceptor listener, std::shared_ptr<SimContext> context,
                                       std::shared_ptr<FaultCell> faults) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RelayState>(kFrontTarget, "simulator front",
                                            context->options.max_relayed_connections);
  const RelaySettings settings(65536, context->options);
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
        ex, relay(std::move(client), *addr, RelayFilter(faults), settings, context->peers, state, RelayState::Slot(state))));
  }
}

asio::awaitable<void> sim_loopback_forwarder(tcp::acceptor listener, tcp::endpoint target,
                                             std::shared_ptr<SimContext> context) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RelayState>(kSimTarget, "simulator: loopback forwarder",
                                            context->options.max_relayed_connections);
  const RelaySettings settings(8192, context->options);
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
    asio::co_spawn(ex, relay(std::move(client), target, std::nullopt, settings, context->peers, state, RelayState::Slot(state)),
                   asio::detached);
  }
}

}  // namespace opc_engine::sim
