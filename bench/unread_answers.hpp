/*
 * The constructor starts a thread that loops over session, pipeline and close_socket until the
 * destructor sets the stop flag. session connects and logs in, waiting for each answer before it
 * sends the next request; pipeline then only writes. During set-up, call ties the helpers
 * together: encode turns a request into chunk bytes, send_all writes them and message reads the
 * answer. The socket, channel, send buffer and token belong to that thread while it runs and are
 * replaced for a new connection; other threads share just the atomic counters and the flag.
 */
#pragma once
// A peer that pipelines requests and reads none of the answers: raw UA TCP on a thread of its own,
// for the benchmarks that measure what such peers cost the simulator's other clients.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/core/chunker.hpp"
#include "tarnwick/core/send_buffer.hpp"

namespace bench_unread {

using namespace std::chrono_literals;
namespace ua = tarnwick_types;
using Clock = std::chrono::steady_clock;

// A peer that pipelines the requests `make` gives and reads none of the answers, through a
// receive buffer of 4 kB, as fast as its socket takes them or at most `bytes_per_s` (0: no
// bound); when the server closes it, it connects again and goes on. Raw UA TCP on its own
// thread, until destroyed.
class UnreadAnswers {
 public:
  using Make = std::function<tarnwick_core::RequestMessage()>;

  UnreadAnswers(const std::string& url, std::uint16_t port, Make make, std::size_t bytes_per_s = 0)
      : url_(url), port_(port), make_(std::move(make)), bytes_per_s_(bytes_per_s) {
    // Started in the body, not in the initialiser list: thread_ is declared before the atomics the
    // loop uses, so those must be constructed first. After a failed set-up the loop waits 100 ms,
    // so a server that refuses is not retried in a tight spin.
    thread_ = std::thread([this] {
      while (!stopping_) {
        if (!session()) {
          close_socket();
          std::this_thread::sleep_for(100ms);
          continue;
        }
        ++connections_;
        pipeline();
        close_socket();
      }
    });
  }
  UnreadAnswers(const UnreadAnswers&) = delete;
  UnreadAnswers& operator=(const UnreadAnswers&) = delete;
  ~UnreadAnswers() {
    // The thread looks at the flag between steps, so the join can wait for a set-up in progress to
    // be answered or run into its 5 s limits. fd_ is a plain int and is touched here only after
    // the join.
    stopping_ = true;
    thread_.join();
    close_socket();
  }
  std::size_t sent() const { return sent_; }
  std::size_t connections() const { return connections_; }

 private:
  using Bytes = std::vector<std::uint8_t>;

  void close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Writes `bytes` from `at` on while the socket takes them, for at most `limit`; false once the
  // connection failed.
  bool send_some(const Bytes& bytes, std::size_t& at, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (at < bytes.size() && Clock::now() < until) {
      pollfd p{fd_, POLLOUT, 0};
      // Rounded up to at least 1 ms: with 0.4 ms left the division gives 0, and poll would return
      // at once and spin until the limit.
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(1, (until - Clock::now()) / 1ms)));
      if (ready < 0 || (ready > 0 && (p.revents & (POLLERR | POLLHUP)) != 0)) return false;
      if (ready == 0) break;
      // MSG_DONTWAIT keeps a large request from blocking past the limit when there is room for
      // only part of it; MSG_NOSIGNAL turns a closed connection into an error instead of a
      // SIGPIPE.
      const auto n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send_all(const Bytes& bytes) {
    std::size_t at = 0;
    return send_some(bytes, at, 5s) && at == bytes.size();
  }
  // The next `n` bytes, within a few seconds.
  std::optional<Bytes> receive(std::size_t n) {
    Bytes out(n);
    std::size_t at = 0;
    const auto until = Clock::now() + 5s;
    while (at < n && Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const auto got = ::recv(fd_, out.data() + at, n - at, 0);
      if (got <= 0) return std::nullopt;
      at += static_cast<std::size_t>(got);
    }
    if (at < n) return std::nullopt;
    return out;
  }
  // The chunks of the next whole message.
  std::optional<std::vector<tarnwick_core::MessageChunk>> message() {
    std::vector<tarnwick_core::MessageChunk> chunks;
    while (true) {
      auto header = receive(8);
      if (!header) return std::nullopt;
      // Little-endian size that counts the 8 header bytes too: 10 27 00 00 in hex is 10,000,
      // leaving 9,992 to read. The check against 8 below keeps size - 8 from wrapping round.
      const std::uint32_t size = (*header)[4] | ((*header)[5] << 8) | ((*header)[6] << 16) |
                                 (static_cast<std::uint32_t>((*header)[7]) << 24);
      if (size < 8 || size > (1u << 24)) return std::nullopt;
      auto rest = receive(size - 8);
      if (!rest) return std::nullopt;
      header->insert(header->end(), rest->begin(), rest->end());
      const char last = static_cast<char>((*header)[3]);
      chunks.emplace_back(std::move(*header));
      if (last == 'F') return chunks;
    }
  }
  template <class Response>
  std::optional<Response> call(tarnwick_core::RequestMessage request) {
    // Takes the next message as the answer without comparing ids, which works only while a single
    // request is outstanding. Any other response type, such as a fault, gives nullopt.
    if (!send_all(encode(std::move(request)))) return std::nullopt;
    auto chunks = message();
    if (!chunks) return std::nullopt;
    auto response = tarnwick_core::Chunker::decode_response(*chunks, *channel_);
    if (!response) return std::nullopt;
    if (auto* r = response->template get_if<Response>()) return std::move(*r);
    return std::nullopt;
  }
  Bytes encode(tarnwick_core::RequestMessage request) {
    Bytes all;
    if (!out_->write_message(next_id_++, std::move(request), *channel_)) return all;
    while (out_->can_encode()) {
      if (!out_->encode_next_chunk(*channel_)) return {};
      auto bytes = out_->pending_bytes();
      all.insert(all.end(), bytes.begin(), bytes.end());
      out_->consume(bytes.size());
    }
    return all;
  }
  template <class Request>
  Request with_header(Request request) {
    request.request_header.authentication_token = token_;
    // encode takes next_id_ for the message and then increments it, so handle and request id
    // agree: the open request takes 1, and the create request carries 2 in both.
    request.request_header.request_handle = next_id_;
    request.request_header.timeout_hint = 600000;
    return request;
  }

  // Connects, opens a channel and activates an anonymous session.
  bool session() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Set before connect, because TCP settles its window scaling in the handshake. With so little
    // room here, unread answers soon back up into the server's own send queue.
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
    channel_.emplace(std::nullopt, std::nullopt, tarnwick_core::ChannelRole::Client,
                     std::make_shared<tarnwick_core::SharedEncodingContext>());
    out_.emplace(65535, 0, 0);
    next_id_ = 1;
    token_ = ua::NodeId();
    Bytes hello;
    tarnwick_core::HelloMessage::make(ua::UAString(url_), 0, 65536, 65536, 0, 0).encode(hello);
    // The acknowledge is 8 header bytes and five 32-bit fields, 28 in all. Its values are dropped,
    // but it must be read off so that message starts at a chunk header.
    if (!send_all(hello) || !receive(28)) return false;
    ua::OpenSecureChannelRequest open;
    open.request_type = ua::SecurityTokenRequestType::Issue;
    open.security_mode = ua::MessageSecurityMode::None;
    open.requested_lifetime = 600000;
    auto opened = call<ua::OpenSecureChannelResponse>(tarnwick_core::RequestMessage(std::move(open)));
    if (!opened) return false;
    channel_->set_secure_channel_id(opened->security_token.channel_id);
    channel_->set_token_id(opened->security_token.token_id);
    ua::CreateSessionRequest create;
    create.endpoint_url = ua::UAString(url_);
    create.session_name = ua::UAString("unread answers");
    create.requested_session_timeout = 60000;
    auto created = call<ua::CreateSessionResponse>(tarnwick_core::RequestMessage(with_header(std::move(create))));
    if (!created) return false;
    token_ = created->authentication_token;
    ua::ActivateSessionRequest activate;
    ua::AnonymousIdentityToken anonymous;
    anonymous.policy_id = ua::UAString("anonymous");
    activate.user_identity_token = ua::ExtensionObject::from(std::move(anonymous));
    auto activated = call<ua::ActivateSessionResponse>(tarnwick_core::RequestMessage(with_header(std::move(activate))));
    return activated && activated->response_header.service_result.is_good();
  }

  // Sends requests as long as the socket takes them (at the rate, if one is set), reading
  // nothing, until the connection ends.
  void pipeline() {
    Bytes request;
    std::size_t at = 0;
    std::size_t paced = 0;  // bytes sent since `since`
    const auto since = Clock::now();
    while (!stopping_) {
      // Also true on the first turn, as 0 == 0. A request sent in part stays in place over several
      // turns, since other bytes in the middle of a chunk would break the stream.
      if (at == request.size()) {
        auto next = make_();
        auto& header = next.request_header();
        header.authentication_token = token_;
        header.request_handle = next_id_;
        header.timeout_hint = 600000;
        request = encode(std::move(next));
        at = 0;
        if (request.empty()) return;
      }
      const std::size_t from = at;
      if (!send_some(request, at, 100ms)) return;
      if (at == request.size()) ++sent_;
      paced += at - from;
      if (bytes_per_s_ != 0) {
        // Paced on the average since the connection began: 100,000 bytes at 50,000 per second are
        // due 2 s after the start. Time lost on a full socket can be made up later.
        const auto due = since + std::chrono::microseconds(paced * 1'000'000 / bytes_per_s_);
        if (due > Clock::now()) std::this_thread::sleep_for(due - Clock::now());
      }
    }
  }

  std::string url_;
  std::uint16_t port_;
  Make make_;
  std::size_t bytes_per_s_;
  int fd_ = -1;
  std::optional<tarnwick_core::SecureChannel> channel_;
  std::optional<tarnwick_core::SendBuffer> out_;
  std::uint32_t next_id_ = 1;
  ua::NodeId token_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> sent_{0};
  std::atomic<std::size_t> connections_{0};
};

}  // namespace bench_unread
