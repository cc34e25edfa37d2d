#pragma once
// Loopback servers for the client benchmarks, on blocking sockets with
// TCP_NODELAY, each on its own thread:
// - RawPingPong: answers every request of a fixed size with a fixed response,
//   the floor a request/response exchange cannot beat;
// - FastUaServer: a minimal UA TCP server under policy None that answers
//   Hello, OpenSecureChannel, GetEndpoints, CreateSession, ActivateSession,
//   Read and CloseSession with responses encoded once up front, only their sequence
//   number and request id patched, so it costs next to nothing per request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "anonymous_endpoint.hpp"
#include "tarnwick/client/session.hpp"
#include "tarnwick/core/response_message.hpp"
#include "tarnwick/core/secure_channel.hpp"
#include "tarnwick/core/send_buffer.hpp"
#include "tarnwick/core/tcp_types.hpp"
#include "temp_dir.hpp"

namespace bench_loopback {

using Bytes = std::vector<std::uint8_t>;

// CPU time of the calling thread, so a figure leaves out what other threads and processes took.
inline double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Binds the calling thread to one CPU (no-op for a negative cpu). With both
// ends of an exchange on one CPU a wake-up is a context switch on that CPU,
// never an interrupt to another (possibly halted) virtual CPU.
inline void pin_to_cpu(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

using bench_tmp::TempDir;

inline bool read_exact(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void put_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// A listening socket on 127.0.0.1 with a free port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // -1 once shut down.
  int accept() const { return ::accept(fd_, nullptr, nullptr); }
  // Wakes a blocked accept.
  void shutdown() const { ::shutdown(fd_, SHUT_RDWR); }
  std::uint16_t port() const { return port_; }

  int connect() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    no_delay(fd);
    return fd;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class RawPingPong {
 public:
  // `cpu`: the CPU the server thread is bound to (negative: any).
  RawPingPong(std::size_t request_bytes, std::size_t response_bytes, int cpu = -1)
      : request_(request_bytes, 0xa5), response_(response_bytes) {
    server_ = std::thread([this, request_bytes, response_bytes, cpu] {
      pin_to_cpu(cpu);
      int fd = listener_.accept();
      if (fd < 0) return;
      no_delay(fd);
      Bytes request(request_bytes), response(response_bytes, 0x5a);
      while (read_exact(fd, request.data(), request.size())) {
        if (!write_all(fd, response.data(), response.size())) break;
      }
      ::close(fd);
    });
    fd_ = listener_.connect();
  }
  ~RawPingPong() {
    ::close(fd_);
    server_.join();
  }
  RawPingPong(const RawPingPong&) = delete;
  RawPingPong& operator=(const RawPingPong&) = delete;

  // The client end, for an exchange driven by an event loop instead.
  int fd() const { return fd_; }

  bool round_trip() {
    return write_all(fd_, request_.data(), request_.size()) && read_exact(fd_, response_.data(), response_.size());
  }

 private:
  Listener listener_;
  std::thread server_;
  int fd_ = -1;
  Bytes request_, response_;
};

class FastUaServer {
 public:
  static constexpr double kValue = 42.5;
  // A Read of more than one node is answered with this many Doubles, each with
  // its source and server timestamp, as a server answers a bulk Read.
  static constexpr std::size_t kBulkValues = 1000;

  // `cpu`: the CPU the server thread is bound to (negative: any).
  explicit FastUaServer(int cpu = -1)
      : channel_(std::nullopt, std::nullopt, tarnwick_core::ChannelRole::Server,
                 std::make_shared<tarnwick_core::SharedEncodingContext>()) {
    channel_.set_security_policy(tarnwick_crypto::SecurityPolicy::None);
    channel_.set_security_mode(tarnwick_core::MessageSecurityMode::None);
    channel_.set_secure_channel_id(7);
    channel_.set_token_id(1);
    channel_.set_token_lifetime(3600000);
    channel_.set_token_created_at(tarnwick_types::DateTime::now());
    encode_templates();
    thread_ = std::thread([this, cpu] {
      pin_to_cpu(cpu);
      accept_loop();
    });
  }
  ~FastUaServer() {
    stopping_ = true;
    listener_.shutdown();
    int fd = connection_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  FastUaServer(const FastUaServer&) = delete;
  FastUaServer& operator=(const FastUaServer&) = delete;

  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(listener_.port()) + "/fast"; }
  // Wire sizes of the last Read request received and of the Read response.
  std::size_t read_request_bytes() const { return read_request_bytes_.load(); }
  std::size_t read_response_bytes() const { return read_.bytes.size(); }
  // Wire sizes of the last bulk Read request received and of its response.
  std::size_t bulk_request_bytes() const { return bulk_request_bytes_.load(); }
  std::size_t bulk_response_bytes() const { return bulk_.bytes.size(); }
  // The bulk Read response's body as a client decodes it (type id excluded).
  const Bytes& bulk_response_body() const { return bulk_body_; }
  std::uint64_t reads_served() const { return reads_served_.load(); }

 private:
  // A response chunk with the places of its sequence number and request id.
  struct Template {
    Bytes bytes;
    std::size_t sequence_at = 16;
    std::size_t request_id_at = 20;
  };

  Template encode(const tarnwick_core::ResponseMessage& response) {
    tarnwick_core::SendBuffer buffer(65535, 0, 0);
    Template t;
    if (!buffer.write_message(1, response, channel_)) return t;
    while (buffer.can_encode()) {
      if (!buffer.encode_next_chunk(channel_)) return Template{};
      auto bytes = buffer.pending_bytes();
      t.bytes.insert(t.bytes.end(), bytes.begin(), bytes.end());
      buffer.consume(bytes.size());
    }
    if (t.bytes.size() >= 12 && std::memcmp(t.bytes.data(), "OPN", 3) == 0) {
      // After the channel id: policy URI, sender certificate and receiver
      // thumbprint, each a length (-1 for null) and its bytes.
      std::size_t at = 12;
      for (int field = 0; field < 3 && at + 4 <= t.bytes.size(); ++field) {
        auto len = static_cast<std::int32_t>(le32(t.bytes.data() + at));
        at += 4 + (len > 0 ? static_cast<std::size_t>(len) : 0);
      }
      t.sequence_at = at;
      t.request_id_at = at + 4;
    }
    return t;
  }

  static tarnwick_types::ByteString nonce() { return tarnwick_types::ByteString(std::vector<std::uint8_t>(32, 0x11)); }

  void encode_templates() {
    tarnwick_core::AcknowledgeMessage ack;
    ack.protocol_version = 0;
    ack.receive_buffer_size = 65535;
    ack.send_buffer_size = 65535;
    ack.encode(ack_);

    tarnwick_types::OpenSecureChannelResponse open;
    open.response_header.timestamp = tarnwick_types::DateTime::now();
    open.security_token.channel_id = 7;
    open.security_token.token_id = 1;
    open.security_token.created_at = tarnwick_types::DateTime::now();
    open.security_token.revised_lifetime = 3600000;
    open_ = encode(tarnwick_core::ResponseMessage(std::move(open)));

    tarnwick_types::CreateSessionResponse created;
    created.response_header.timestamp = tarnwick_types::DateTime::now();
    created.session_id = tarnwick_types::NodeId(1, 1u);
    created.authentication_token = tarnwick_types::NodeId(0, 123456789u);
    created.revised_session_timeout = 60000;
    created.server_nonce = nonce();
    create_ = encode(tarnwick_core::ResponseMessage(std::move(created)));

    tarnwick_types::ActivateSessionResponse activated;
    activated.response_header.timestamp = tarnwick_types::DateTime::now();
    activated.server_nonce = nonce();
    activate_ = encode(tarnwick_core::ResponseMessage(std::move(activated)));

    tarnwick_types::ReadResponse read;
    read.response_header.timestamp = tarnwick_types::DateTime::now();
    read.results = std::vector<tarnwick_types::DataValue>{tarnwick_types::DataValue(tarnwick_types::Variant(kValue))};
    read_ = encode(tarnwick_core::ResponseMessage(std::move(read)));

    tarnwick_types::ReadResponse bulk;
    bulk.response_header.timestamp = tarnwick_types::DateTime::now();
    bulk.results.emplace();
    for (std::size_t i = 0; i < kBulkValues; ++i) {
      tarnwick_types::DataValue v(tarnwick_types::Variant(kValue + static_cast<double>(i)));
      v.source_timestamp = tarnwick_types::DateTime::now();
      v.server_timestamp = v.source_timestamp;
      bulk.results->push_back(std::move(v));
    }
    const auto body = *tarnwick_types::encode_to_vec(bulk, tarnwick_types::EncodingContext{});
    bulk_body_.assign(body.begin(), body.end());
    bulk_ = encode(tarnwick_core::ResponseMessage(std::move(bulk)));

    tarnwick_types::CloseSessionResponse closed;
    closed.response_header.timestamp = tarnwick_types::DateTime::now();
    close_ = encode(tarnwick_core::ResponseMessage(std::move(closed)));

    // The one endpoint a client that asks first (as the engine does) chooses from.
    tarnwick_types::GetEndpointsResponse endpoints;
    endpoints.response_header.timestamp = tarnwick_types::DateTime::now();
    auto endpoint = anonymous_none_endpoint(url());
    endpoint.transport_profile_uri =
        tarnwick_types::UAString("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");
    endpoints.endpoints = std::vector<tarnwick_types::EndpointDescription>{endpoint};
    endpoints_ = encode(tarnwick_core::ResponseMessage(std::move(endpoints)));

    tarnwick_types::ServiceFault fault;
    fault.response_header.timestamp = tarnwick_types::DateTime::now();
    fault.response_header.service_result = tarnwick_types::StatusCode::BadServiceUnsupported;
    fault_ = encode(tarnwick_core::ResponseMessage(std::move(fault)));
  }

  void accept_loop() {
    while (!stopping_) {
      int fd = listener_.accept();
      if (fd < 0) return;
      no_delay(fd);
      connection_ = fd;
      serve(fd);
      connection_ = -1;
      ::close(fd);
    }
  }

  // The type id of a message chunk's body under policy None.
  static std::uint32_t body_type(const std::uint8_t* m, std::size_t size) {
    if (size < 27) return 0;
    const std::uint8_t* p = m + 24;
    switch (p[0]) {
      case 0x00: return p[1];
      case 0x01: return static_cast<std::uint32_t>(p[2]) | static_cast<std::uint32_t>(p[3]) << 8;
      case 0x02: return size >= 31 ? le32(p + 3) : 0;
      default: return 0;
    }
  }

  bool answer(int fd, Template& t, std::uint32_t request_id) {
    put_le32(t.bytes.data() + t.sequence_at, sequence_++);
    put_le32(t.bytes.data() + t.request_id_at, request_id);
    return write_all(fd, t.bytes.data(), t.bytes.size());
  }

  // Reads what the socket has and answers every whole message in it: one
  // receive and one send per request when requests come one at a time.
  void serve(int fd) {
    sequence_ = 1;
    Bytes buffer(1 << 17);
    std::size_t start = 0, end = 0;
    while (true) {
      if (end - start >= 8) {
        const std::uint8_t* m = buffer.data() + start;
        std::uint32_t size = le32(m + 4);
        if (size < 8 || size > buffer.size()) return;
        if (end - start >= size) {
          bool ok = true;
          if (std::memcmp(m, "HEL", 3) == 0) {
            ok = write_all(fd, ack_.data(), ack_.size());
          } else if (std::memcmp(m, "OPN", 3) == 0) {
            auto info = tarnwick_core::chunk_info(std::span<const std::uint8_t>(m, size), tarnwick_types::DecodingOptions{});
            ok = info && answer(fd, open_, info->request_id);
          } else if (std::memcmp(m, "MSG", 3) == 0 && size >= 24) {
            std::uint32_t request_id = le32(m + 20);
            switch (body_type(m, size)) {
              case 631:  // Read: one node, or the bulk answer for more (a one-node request is under 128 bytes)
                if (size > 256) {
                  bulk_request_bytes_ = size;
                  ok = answer(fd, bulk_, request_id);
                  break;
                }
                read_request_bytes_ = size;
                ++reads_served_;
                ok = answer(fd, read_, request_id);
                break;
              case 428: ok = answer(fd, endpoints_, request_id); break;
              case 461: ok = answer(fd, create_, request_id); break;
              case 467: ok = answer(fd, activate_, request_id); break;
              case 473: ok = answer(fd, close_, request_id); break;
              default: ok = answer(fd, fault_, request_id); break;
            }
          } else {
            return;  // CloseSecureChannel, or anything unexpected
          }
          if (!ok) return;
          start += size;
          if (start == end) start = end = 0;
          continue;
        }
      }
      if (start > 0) {
        std::memmove(buffer.data(), buffer.data() + start, end - start);
        end -= start;
        start = 0;
      }
      ssize_t n = ::recv(fd, buffer.data() + end, buffer.size() - end, 0);
      if (n <= 0) return;
      end += static_cast<std::size_t>(n);
    }
  }

  tarnwick_core::SecureChannel channel_;
  Bytes ack_;
  Template open_, create_, activate_, read_, bulk_, close_, endpoints_, fault_;
  Bytes bulk_body_;
  std::atomic<std::size_t> bulk_request_bytes_{0};
  std::uint32_t sequence_ = 1;
  Listener listener_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connection_{-1};
  std::atomic<std::size_t> read_request_bytes_{0};
  std::atomic<std::uint64_t> reads_served_{0};
};

// Runs `session`'s event loop on `io` with one subscription (publishing 100 ms) of `count` Value
// items ns=2;i=first_id… (sampling 100 ms, `queue_size`, client handles 1…count) reporting to `callback`,
// until the items are created or 30 s pass. Empty when every item was created, else what failed (the
// session is stopped then). The loop keeps running on `io` for the caller's measuring windows.
inline std::string subscribe_items(asio::io_context& io, tarnwick_client::Session& session,
                                   std::unique_ptr<tarnwick_client::SubscriptionCallback> callback,
                                   std::uint32_t first_id, std::uint32_t count, std::uint32_t queue_size = 1) {
  using namespace std::chrono_literals;
  namespace ua = tarnwick_types;
  struct Progress {
    std::size_t created = 0;
    bool ready = false;
    std::string failure;
  };
  auto progress = std::make_shared<Progress>();
  asio::co_spawn(io, [&session, progress, callback = std::move(callback), first_id, count, queue_size]() mutable -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto body = [&]() -> asio::awaitable<void> {
      auto link = session.watch_state();
      co_await link.wait_for([](tarnwick_client::SessionLinkState s) { return s == tarnwick_client::SessionLinkState::Connected; });
      auto id = co_await session.services().create_subscription(100ms, 1000, 10, 0, 0, true, std::move(callback));
      if (!id) {
        progress->failure = "CreateSubscription failed";
        co_return;
      }
      std::vector<ua::MonitoredItemCreateRequest> items;
      items.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        ua::MonitoredItemCreateRequest r;
        r.item_to_monitor = ua::ReadValueId::from_node_id(ua::NodeId(2, first_id + i));
        r.item_to_monitor.attribute_id = 13;
        r.monitoring_mode = ua::MonitoringMode::Reporting;
        r.requested_parameters.client_handle = i + 1;
        r.requested_parameters.sampling_interval = 100;
        r.requested_parameters.queue_size = queue_size;
        r.requested_parameters.discard_oldest = true;
        items.push_back(std::move(r));
      }
      auto outcome = co_await session.services().create_monitored_items(*id, ua::TimestampsToReturn::Both, std::move(items));
      if (outcome)
        for (const auto& o : *outcome) progress->created += o.result.status_code.is_good() ? 1 : 0;
      progress->ready = true;
      asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
      std::error_code ec;
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
    co_await (session.event_loop().run([](const tarnwick_client::SessionEvent&) {}) || body());
  }, asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!progress->ready && progress->failure.empty() && std::chrono::steady_clock::now() < deadline) io.run_for(20ms);
  if (progress->ready && progress->created == count) return {};
  session.stop();
  io.run_for(500ms);
  return progress->failure.empty() ? "items were not all created" : progress->failure;
}

}  // namespace bench_loopback
