#pragma once
// A blocking loopback client that speaks raw UA TCP bytes, for the tests of
// what the server does with broken, hostile or slow peers, and raw channels
// over it that encode their requests by hand. Every read is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <functional>
#include <memory>
#include <span>

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "tarnwick/core/chunker.hpp"
#include "tarnwick/core/request_message.hpp"
#include "tarnwick/core/response_message.hpp"
#include "tarnwick/core/secure_channel.hpp"
#include "tarnwick/core/send_buffer.hpp"
#include "tarnwick/core/tcp_types.hpp"

namespace server_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using tarnwick_types::MessageSecurityMode;
using tarnwick_types::StatusCode;

inline Bytes hello_bytes(const std::string& url, std::uint32_t version = 0, std::uint32_t receive = 65536,
                         std::uint32_t send = 65536, std::uint32_t max_message = 0, std::uint32_t max_chunks = 0) {
  Bytes out;
  tarnwick_core::HelloMessage::make(tarnwick_types::UAString(url), version, receive, send, max_message, max_chunks)
      .encode(out);
  return out;
}

class RawClient {
 public:
  // `from`: the local address to connect from (any of 127.0.0.0/8 stands for a host of its own),
  // empty for the system's choice. `receive_buffer`: the socket's receive buffer, bytes, set
  // before connecting (0: the system's).
  explicit RawClient(std::uint16_t port, const std::string& from = {}, int receive_buffer = 0) : socket_(io_) {
    std::error_code ec;
    if (!from.empty() || receive_buffer != 0) socket_.open(asio::ip::tcp::v4(), ec);
    if (!ec && !from.empty()) socket_.bind(asio::ip::tcp::endpoint(asio::ip::make_address(from, ec), 0), ec);
    if (!ec && receive_buffer != 0) socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
    if (!ec) socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    connected_ = !ec;
  }
  // A connection the caller made itself (an IPv4 socket's descriptor, connected), taken over.
  struct Connected {
    int fd;
  };
  explicit RawClient(Connected connected) : socket_(io_) {
    std::error_code ec;
    socket_.assign(asio::ip::tcp::v4(), connected.fd, ec);
    connected_ = !ec;
  }
  bool connected() const { return connected_; }

  bool send(const Bytes& bytes) {
    std::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }

  // Sends what the peer takes within `limit`; the bytes sent.
  std::size_t send_within(const Bytes& bytes, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{socket_.native_handle(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const auto n = ::send(socket_.native_handle(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }

  // Sets the socket's receive buffer, bytes.
  void set_receive_buffer(int bytes) {
    std::error_code ec;
    socket_.set_option(asio::socket_base::receive_buffer_size(bytes), ec);
  }

  // Bytes that arrive within `limit`, until `want` bytes or the end of the stream.
  Bytes receive(std::size_t want, std::chrono::milliseconds limit) {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buffer[4096];
      std::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(buffer, std::min(sizeof buffer, want - out.size())), ec);
      if (ec) {
        ended_ = true;
        break;
      }
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

  // The next whole message's bytes (header first), within `limit`.
  Bytes message(std::chrono::milliseconds limit) {
    auto header = receive(8, limit);
    if (header.size() < 8) return header;
    std::uint32_t size = header[4] | (header[5] << 8) | (header[6] << 16) | (static_cast<std::uint32_t>(header[7]) << 24);
    if (size < 8 || size > (1u << 24)) return header;
    auto rest = receive(size - 8, limit);
    header.insert(header.end(), rest.begin(), rest.end());
    return header;
  }

  // The ERR message that must come next, decoded.
  std::optional<tarnwick_core::ErrorMessage> error(std::chrono::milliseconds limit) {
    auto bytes = message(limit);
    if (bytes.size() < 16 || bytes[0] != 'E' || bytes[1] != 'R' || bytes[2] != 'R') return std::nullopt;
    tarnwick_types::BinaryReader r(bytes);
    auto err = tarnwick_core::ErrorMessage::decode(r, tarnwick_types::DecodingOptions{});
    if (!err) return std::nullopt;
    return *err;
  }

  // Ends the connection with a reset, whatever the peer still sends: a client that has gone.
  void reset() {
    std::error_code ec;
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
  }

  // Sends no more: the server reads the end of the stream, and the client may still read.
  void half_close() {
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  std::uint16_t local_port() const {
    std::error_code ec;
    const auto endpoint = socket_.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
  }

  // True once the server closed the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) receive(1 << 20, std::chrono::milliseconds(50));
    return ended_;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  bool connected_ = false;
  bool ended_ = false;
};

// ---------------------------------------------------------------------------
// Raw channels: requests encoded by hand under policy None, naming whatever ids a test chooses.

struct Chunks {
  tarnwick_core::SecureChannel client{std::nullopt, std::nullopt, tarnwick_core::ChannelRole::Client,
                                      std::make_shared<tarnwick_core::SharedEncodingContext>()};
  tarnwick_core::SecureChannel server{std::nullopt, std::nullopt, tarnwick_core::ChannelRole::Server,
                                      std::make_shared<tarnwick_core::SharedEncodingContext>()};
  tarnwick_core::SendBuffer out{8192, 0, 0};

  using OpenChange = std::function<void(tarnwick_types::OpenSecureChannelRequest&)>;

  // An OpenSecureChannel (policy None) asking for tokens of `lifetime_ms`; `change` alters it last.
  Bytes open(std::uint32_t request_id, std::uint32_t lifetime_ms,
             tarnwick_types::SecurityTokenRequestType type = tarnwick_types::SecurityTokenRequestType::Issue,
             const OpenChange& change = nullptr) {
    tarnwick_types::OpenSecureChannelRequest request;
    request.request_header.request_handle = request_id + 100;
    request.request_type = type;
    request.security_mode = MessageSecurityMode::None;
    request.requested_lifetime = lifetime_ms;
    if (change) change(request);
    EXPECT_TRUE(out.write_message(request_id, tarnwick_core::RequestMessage(std::move(request)), client));
    EXPECT_TRUE(out.encode_next_chunk(client));
    auto bytes = out.pending_bytes();
    Bytes chunk(bytes.begin(), bytes.end());
    out.consume(bytes.size());
    return chunk;
  }

  // A Read of `nodes` nodes, cut into 8 KiB chunks.
  std::vector<tarnwick_core::TcpMessage> read(std::uint32_t request_id, std::size_t nodes) {
    tarnwick_types::ReadRequest request;
    request.request_header.request_handle = request_id + 100;
    std::vector<tarnwick_types::ReadValueId> ids(nodes, tarnwick_types::ReadValueId::from_node_id(
                                                            tarnwick_types::NodeId(1, "a fairly long string node id")));
    request.nodes_to_read = std::move(ids);
    EXPECT_TRUE(out.write_message(request_id, tarnwick_core::RequestMessage(std::move(request)), client));
    std::vector<tarnwick_core::TcpMessage> chunks;
    while (out.can_encode()) {
      EXPECT_TRUE(out.encode_next_chunk(client));
      auto bytes = out.pending_bytes();
      chunks.emplace_back(tarnwick_core::MessageChunk(Bytes(bytes.begin(), bytes.end())));
      out.consume(bytes.size());
    }
    return chunks;
  }

  // Every chunk of one request, as the bytes that go on the wire.
  Bytes encode(std::uint32_t request_id, tarnwick_core::RequestMessage request) {
    EXPECT_TRUE(out.write_message(request_id, std::move(request), client));
    Bytes all;
    while (out.can_encode()) {
      EXPECT_TRUE(out.encode_next_chunk(client));
      auto bytes = out.pending_bytes();
      all.insert(all.end(), bytes.begin(), bytes.end());
      out.consume(bytes.size());
    }
    return all;
  }
};

inline std::uint32_t le32_at(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline std::string letters(const Bytes& b) { return b.size() < 3 ? std::string("(nothing)") : std::string(b.begin(), b.begin() + 3); }

inline StatusCode error_status(const Bytes& b) {
  return letters(b) == "ERR" && b.size() >= 12 ? StatusCode(le32_at(b, 8)) : StatusCode::Good;
}

// A raw connection past its handshake that opens its channel (policy None) and
// sends requests chunk by chunk, naming whatever ids a test chooses.
struct RawChannel {
  // What the Hello must be answered with: the Acknowledge, or anything (a hostile peer's
  // connection, which the server may refuse at once).
  enum class Hello { Acknowledged, MayBeRefused };

  // `hello_message`: the Hello to send, empty for hello_bytes(url).
  RawChannel(std::uint16_t port, const std::string& url, const std::string& from = {}, int receive_buffer = 0,
             Hello hello = Hello::Acknowledged, const Bytes& hello_message = {})
      : peer(port, from, receive_buffer), url(url) {
    const bool sent = peer.send(hello_message.empty() ? hello_bytes(url) : hello_message);
    hello_answer = peer.message(5s);
    if (hello == Hello::Acknowledged) {
      EXPECT_TRUE(sent);
      EXPECT_EQ(hello_answer.size(), 28u);
    }
  }
  // The same over a connection the caller made itself.
  RawChannel(RawClient::Connected connected, const std::string& url) : peer(connected), url(url) {
    EXPECT_TRUE(peer.send(hello_bytes(url)));
    hello_answer = peer.message(5s);
  }
  bool acknowledged() const { return letters(hello_answer) == "ACK"; }

  // An OpenSecureChannel whose header names `channel_id`; the answer. An
  // accepted one moves the client onto the new channel and token.
  Bytes open(tarnwick_types::SecurityTokenRequestType type, std::uint32_t channel_id, std::uint32_t lifetime_ms = 600000,
             const Chunks::OpenChange& change = nullptr) {
    c.client.set_secure_channel_id(channel_id);
    EXPECT_TRUE(peer.send(c.open(next_id++, lifetime_ms, type, change)));
    auto answer = peer.message(5s);
    if (letters(answer) == "OPN") {
      c.client.set_secure_channel_id(le32_at(answer, 8));
      c.client.set_token_id(++tokens);
    }
    return answer;
  }
  // A GetEndpoints under token `token`; the answer.
  Bytes get_endpoints(std::uint32_t token) {
    c.client.set_token_id(token);
    tarnwick_types::GetEndpointsRequest request;
    request.endpoint_url = tarnwick_types::UAString(url);
    EXPECT_TRUE(peer.send(c.encode(next_id++, tarnwick_core::RequestMessage(std::move(request)))));
    return peer.message(5s);
  }

  // A request under the channel's current token, naming the session CreateSession gave last;
  // the answer's bytes.
  template <class Request>
  Bytes call(Request request) {
    send(std::move(request));
    return peer.message(5s);
  }
  // The same without waiting for the answer; its request id (and handle).
  template <class Request>
  std::uint32_t send(Request request) {
    c.client.set_token_id(tokens);
    request.request_header.authentication_token = authentication_token;
    request.request_header.request_handle = next_id;
    EXPECT_TRUE(peer.send(c.encode(next_id, tarnwick_core::RequestMessage(std::move(request)))));
    return next_id++;
  }
  // The response an answer of one chunk carries.
  std::optional<tarnwick_core::ResponseMessage> decoded(const Bytes& answer) const {
    if (letters(answer) != "MSG") return std::nullopt;
    const tarnwick_core::MessageChunk chunk(answer);
    return decoded(std::span(&chunk, 1));
  }
  // The response the chunks of one answer carry.
  std::optional<tarnwick_core::ResponseMessage> decoded(std::span<const tarnwick_core::MessageChunk> chunks) const {
    auto response = tarnwick_core::Chunker::decode_response(chunks, c.client);
    if (!response) return std::nullopt;
    return std::move(*response);
  }
  // The whole answer that comes next: its chunks read until the final one, within `limit`.
  std::optional<tarnwick_core::ResponseMessage> whole_answer(std::chrono::milliseconds limit) {
    std::vector<tarnwick_core::MessageChunk> chunks;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto chunk = peer.message(limit);
      if (letters(chunk) != "MSG") return std::nullopt;
      const bool final = chunk[3] == 'F';
      chunks.emplace_back(std::move(chunk));
      if (final) return decoded(chunks);
    }
    return std::nullopt;
  }
  // The service result of an answer (a ServiceFault's included); the ERR's status for an ERR.
  StatusCode status_of(const Bytes& answer) const {
    if (letters(answer) == "ERR") return error_status(answer);
    auto response = decoded(answer);
    return response ? response->response_header().service_result : StatusCode::BadDecodingError;
  }

  // CreateSession without security; the session's token names it in later requests.
  StatusCode create_session(double timeout_ms = 60000) {
    tarnwick_types::CreateSessionRequest request;
    request.endpoint_url = tarnwick_types::UAString(url);
    request.session_name = tarnwick_types::UAString("raw");
    request.requested_session_timeout = timeout_ms;
    auto answer = call(std::move(request));
    auto response = decoded(answer);
    if (!response) return status_of(answer);
    if (const auto* created = response->get_if<tarnwick_types::CreateSessionResponse>()) {
      authentication_token = created->authentication_token;
    }
    return response->response_header().service_result;
  }
  // ActivateSession of that session, anonymous.
  StatusCode activate_session() {
    tarnwick_types::ActivateSessionRequest request;
    tarnwick_types::AnonymousIdentityToken anonymous;
    anonymous.policy_id = tarnwick_types::UAString("anonymous");
    request.user_identity_token = tarnwick_types::ExtensionObject::from(std::move(anonymous));
    return status_of(call(std::move(request)));
  }
  StatusCode close_session() {
    tarnwick_types::CloseSessionRequest request;
    request.delete_subscriptions = true;
    return status_of(call(std::move(request)));
  }

  Chunks c;
  RawClient peer;
  Bytes hello_answer;
  std::string url;
  std::uint32_t next_id = 1;
  std::uint32_t tokens = 0;
  tarnwick_types::NodeId authentication_token;
};

// A Read of the server's NamespaceArray `times` over: an answer of some 80 bytes a value.
inline tarnwick_types::ReadRequest namespace_array_read(std::size_t times) {
  tarnwick_types::ReadRequest read;
  read.nodes_to_read = std::vector<tarnwick_types::ReadValueId>(
      times, tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(0, 2255u)));
  return read;
}

// A raw channel's answers read off its stream 4 kB at a time, as slowly as a test asks.
class AnswerStream {
 public:
  explicit AnswerStream(RawChannel& raw) : raw_(raw) {}

  // The next whole answer, read at about `bytes_per_s` (0: as fast as it comes); empty when the
  // stream ended or stalled (ended() says how).
  std::optional<tarnwick_core::ResponseMessage> next(std::size_t bytes_per_s) {
    std::vector<tarnwick_core::MessageChunk> chunks;
    while (true) {
      auto chunk = take(8, bytes_per_s);
      if (chunk.size() < 8) return std::nullopt;
      const std::uint32_t size = le32_at(chunk, 4);
      if (size < 8 || size > (1u << 24)) return std::nullopt;
      auto rest = take(size - 8, bytes_per_s);
      chunk.insert(chunk.end(), rest.begin(), rest.end());
      if (chunk.size() < size) return std::nullopt;
      if (letters(chunk) == "OPN") {  // a renewal of the channel's token answered meanwhile
        ++renewals_;
        continue;
      }
      if (letters(chunk) != "MSG") {
        ended_ = error_status(chunk);
        return std::nullopt;
      }
      const bool final = chunk[3] == 'F';
      chunks.emplace_back(std::move(chunk));
      if (final) return raw_.decoded(chunks);
    }
  }
  std::size_t bytes() const { return bytes_; }
  // When the last bytes were read.
  std::chrono::steady_clock::time_point last_taken_at() const { return last_taken_at_; }
  std::size_t renewals() const { return renewals_; }
  // The ERR's status, or BadTimeout when nothing more came.
  StatusCode ended() const { return ended_; }

 private:
  Bytes take(std::size_t n, std::size_t bytes_per_s) {
    Bytes out;
    while (out.size() < n) {
      auto piece = raw_.peer.receive(std::min<std::size_t>(4096, n - out.size()), kPatience);
      if (piece.empty()) break;
      last_taken_at_ = std::chrono::steady_clock::now();
      out.insert(out.end(), piece.begin(), piece.end());
      bytes_ += piece.size();
      if (bytes_per_s != 0) std::this_thread::sleep_for(std::chrono::microseconds(piece.size() * 1'000'000 / bytes_per_s));
    }
    return out;
  }

  // How long the reader waits for the next bytes before it counts the stream as stalled. Once the
  // server has handed its answers to the system, the system alone delivers them, and to a reader
  // whose receive buffer is a few kB it does so by probing the closed window at intervals that
  // start from the retransmission timeout and double while the window stays too small for the
  // queued segment: on a busy machine, where that timeout grows, seconds pass without a byte while
  // the server owes nothing and is rightly not closing anything.
  static constexpr auto kPatience = std::chrono::seconds(15);

  RawChannel& raw_;
  std::size_t bytes_ = 0;
  std::chrono::steady_clock::time_point last_taken_at_{};
  std::size_t renewals_ = 0;
  StatusCode ended_ = StatusCode::BadTimeout;
};

// The socket address of `ip` (IPv4 or IPv6 by its form) and `port`; `size` gets its length.
inline sockaddr_storage address_of(const std::string& ip, std::uint16_t port, socklen_t& size) {
  sockaddr_storage s{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    size = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    size = sizeof(sockaddr_in);
  }
  return s;
}

// One end of a connection in the system's table of connections.
struct ConnectionRow {
  std::string state;  // 01 established, 04 FIN-WAIT-1, 05 FIN-WAIT-2, ...
  std::size_t send_queue = 0;
  std::size_t receive_queue = 0;
};

// What /proc/net/tcp and tcp6 give of the end at port `local` of a connection to port `remote`,
// in any state (an earlier connection between the same ports may be left too).
inline std::vector<ConnectionRow> connection_rows(std::uint16_t local, std::uint16_t remote) {
  std::vector<ConnectionRow> rows;
  const auto port_of = [](const std::string& address) -> unsigned long {
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? 0 : std::stoul(address.substr(colon + 1), nullptr, 16);
  };
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, from, to, state, queued;
      fields >> slot >> from >> to >> state >> queued;
      if (port_of(from) != local || port_of(to) != remote) continue;
      const auto colon = queued.find(':');
      rows.push_back({state, std::stoul(queued.substr(0, colon), nullptr, 16),
                      std::stoul(queued.substr(colon + 1), nullptr, 16)});
    }
  }
  return rows;
}

// What the system still holds of the connection between the server's port and a peer's, in any
// state. Matched on both ports: an earlier server on the same port may have left connections of
// its own.
inline std::vector<std::string> server_side_of(std::uint16_t server_port, std::uint16_t peer_port) {
  std::vector<std::string> states;
  for (const auto& row : connection_rows(server_port, peer_port)) states.push_back(row.state);
  return states;
}

// The service result of the answer to request `handle`, past the answers of requests sent before
// it (the Publish requests a subscribed client keeps waiting).
inline StatusCode status_of_request(RawChannel& raw, std::uint32_t handle) {
  for (int passed = 0; passed < 16; ++passed) {
    const auto answer = raw.whole_answer(5s);
    if (!answer) return StatusCode::BadCommunicationError;
    if (answer->response_header().request_handle == handle) return answer->response_header().service_result;
  }
  return StatusCode::BadUnexpectedError;
}

// A Read of the server's state: Good while the session is open.
inline StatusCode reads(RawChannel& raw) {
  tarnwick_types::ReadRequest read;
  read.nodes_to_read = std::vector<tarnwick_types::ReadValueId>{
      tarnwick_types::ReadValueId::from_node_id(tarnwick_types::NodeId(0, 2259U))};
  return status_of_request(raw, raw.send(std::move(read)));
}

inline StatusCode activate_as(RawChannel& raw, tarnwick_types::ExtensionObject identity) {
  tarnwick_types::ActivateSessionRequest request;
  request.user_identity_token = std::move(identity);
  return raw.status_of(raw.call(std::move(request)));
}

// OpenSecureChannel, CreateSession and an anonymous ActivateSession: false when any is refused.
inline bool open_anonymous(RawChannel& raw) {
  return letters(raw.open(tarnwick_types::SecurityTokenRequestType::Issue, 0)) == "OPN" &&
         raw.create_session() == StatusCode::Good && raw.activate_session() == StatusCode::Good;
}

// A subscription that publishes each second: its id, 0 when refused.
inline std::uint32_t subscription_of(RawChannel& raw, std::uint32_t lifetime_count = 3000,
                                     std::uint32_t keep_alive_count = 10) {
  tarnwick_types::CreateSubscriptionRequest r;
  r.requested_publishing_interval = 1000;
  r.requested_max_keep_alive_count = keep_alive_count;
  r.requested_lifetime_count = lifetime_count;
  r.publishing_enabled = true;
  raw.send(std::move(r));
  const auto answer = raw.whole_answer(5s);
  const auto* created = answer ? answer->get_if<tarnwick_types::CreateSubscriptionResponse>() : nullptr;
  return created ? created->subscription_id : 0;
}

// One CreateMonitoredItems of `count` items on the value of `node`, each sampled every second into
// a queue of one; client handles from `first_handle` on.
inline tarnwick_types::CreateMonitoredItemsRequest items_request(std::uint32_t subscription,
                                                                 const tarnwick_types::NodeId& node, std::size_t count,
                                                                 std::uint32_t first_handle = 0) {
  tarnwick_types::CreateMonitoredItemsRequest request;
  request.subscription_id = subscription;
  request.timestamps_to_return = tarnwick_types::TimestampsToReturn::Both;
  std::vector<tarnwick_types::MonitoredItemCreateRequest> items(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    items[i].item_to_monitor.node_id = node;
    items[i].item_to_monitor.attribute_id = 13;
    items[i].monitoring_mode = tarnwick_types::MonitoringMode::Reporting;
    items[i].requested_parameters.client_handle = first_handle + i;
    items[i].requested_parameters.sampling_interval = 1000;
    items[i].requested_parameters.queue_size = 1;
  }
  request.items_to_create = std::move(items);
  return request;
}

}  // namespace server_test
