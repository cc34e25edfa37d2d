/*
 * Turns typed service requests into framed chunks on a TCP socket and turns the replies back into
 * typed messages. The exchange method encodes a request, files a Pending entry under a fresh
 * request id, writes the chunks and sleeps on that entry. A single read loop collects incoming
 * chunks by request id, decodes a finished message and wakes the matching sleeper, so replies may
 * arrive in another order than the requests. The open method has to succeed first, because it
 * learns the chunk limit, channel id, token id and authentication token that later requests carry.
 * A connection failure or shutdown ends the waiting requests with an error.
 */
#pragma once
// A small security-None client channel for the service interop tests: UA TCP
// Hello, OpenSecureChannel without security, CreateSession and ActivateSession
// as anonymous, then requests and responses as (possibly chunked) MSG messages,
// several in flight at once. It implements the ServiceChannel that the client
// services run over, so the services meet an independent server without the
// full client session.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "lumvar/async/async_mutex.hpp"
#include "lumvar/async/wait_queue.hpp"
#include "tarnwick/client/request_handles.hpp"
#include "tarnwick/client/services/service_channel.hpp"
#include "tarnwick/types/generated/types.hpp"

namespace services_interop {

namespace ua = tarnwick_types;
using tarnwick_client::Duration;
using tarnwick_client::ServiceMessage;

// Only socket writes are guarded by a lock. The maps and counters are plain members shared by
// callers and the read loop, so everything must run on an executor that does not run these
// coroutines in parallel.
class WireChannel : public tarnwick_client::ServiceChannel {
 public:
  explicit WireChannel(asio::any_io_executor ex) : ex_(ex), socket_(ex) {}
  ~WireChannel() override { shutdown(); }

  // Connects to 127.0.0.1:port and opens an anonymous session on `url`.
  asio::awaitable<std::expected<void, std::string>> open(std::string url, std::uint16_t port) {
    try {
      co_await socket_.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      socket_.set_option(asio::ip::tcp::no_delay(true));
      // Hello / Acknowledge.
      std::vector<std::uint8_t> hel;
      {
        ua::BinaryWriter w(hel);
        w.write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("HELF"), 4));
        // Placeholder for the message size, which is known only once the URL has been written;
        // patch_size fills it in.
        w.write<std::uint32_t>(0);
        w.write<std::uint32_t>(0);        // protocol version
        w.write<std::uint32_t>(1 << 20);  // receive buffer
        w.write<std::uint32_t>(1 << 20);  // send buffer
        w.write<std::uint32_t>(0);        // max message size
        w.write<std::uint32_t>(0);        // max chunk count
        (void)ua::encode_binary(w, ua::UAString(url), ctx_);
        w.finish();
      }
      patch_size(hel);
      co_await asio::async_write(socket_, asio::buffer(hel), asio::use_awaitable);
      // Read directly here because the read loop is not running yet; two readers on one socket
      // would split the byte stream between them.
      auto ack = co_await read_chunk();
      // 28 bytes is the 8-byte header plus the five 32-bit fields of an Acknowledge, so the two
      // reads below stay inside the buffer.
      if (ack.size() < 28 || std::string(ack.begin(), ack.begin() + 3) != "ACK") co_return std::unexpected("no ACK");
      ua::BinaryReader ar(std::span<const std::uint8_t>(ack).subspan(8));
      (void)ar.read<std::uint32_t>();
      // The second field after the header, behind the skipped protocol version, is the largest
      // chunk the server accepts.
      std::uint32_t server_receive = *ar.read<std::uint32_t>();
      // 24 bytes is the overhead of a MSG chunk: type and flag, size, channel id, token id,
      // sequence number and request id, four bytes each.
      max_body_ = server_receive - 24;
      // Must start before the first exchange, since this loop is what delivers replies; without it
      // the OPN below would run into its timeout.
      asio::co_spawn(ex_, read_loop(), asio::detached);

      ua::OpenSecureChannelRequest opn;
      opn.request_header = make_request_header(std::chrono::seconds(10));
      opn.request_type = ua::SecurityTokenRequestType::Issue;
      opn.security_mode = ua::MessageSecurityMode::None;
      opn.requested_lifetime = 3600000;
      // Calls exchange directly because send frames everything as MSG.
      auto opened = co_await exchange("OPN", opn, std::chrono::seconds(10));
      if (!opened) co_return std::unexpected("OPN: " + opened.error().fmt_text());
      auto* opn_response = dynamic_cast<ua::OpenSecureChannelResponse*>(opened->get());
      if (!opn_response) co_return std::unexpected("OPN: unexpected response");
      // Later chunks carry both ids in their headers, so they are stored before CreateSession is
      // sent.
      channel_id_ = opn_response->security_token.channel_id;
      token_id_ = opn_response->security_token.token_id;

      ua::CreateSessionRequest cs;
      cs.request_header = make_request_header(std::chrono::seconds(10));
      cs.client_description.application_uri = ua::UAString("urn:lumvar:services-interop");
      cs.client_description.application_name = ua::LocalizedText("services interop");
      cs.client_description.application_type = ua::ApplicationType::Client;
      cs.endpoint_url = ua::UAString(url);
      cs.session_name = ua::UAString("services interop");
      std::vector<std::uint8_t> nonce(32);
      for (auto& b : nonce) b = static_cast<std::uint8_t>(std::rand());
      cs.client_nonce = ua::ByteString(nonce);
      cs.requested_session_timeout = 60000;
      auto created = co_await send(std::make_unique<ua::CreateSessionRequest>(std::move(cs)), std::chrono::seconds(10));
      if (!created) co_return std::unexpected("CreateSession: " + created.error().fmt_text());
      auto* session = dynamic_cast<ua::CreateSessionResponse*>(created->get());
      if (!session) co_return std::unexpected("CreateSession: unexpected response " + std::string((*created)->type_name()) + " " + ua::debug_text(**created));
      // make_request_header copies this into each header it builds, so it has to be set before the
      // ActivateSession header is made. Until then the headers carry a null token.
      token_ = session->authentication_token;
      // Used when the server lists no anonymous token policy. Otherwise the last anonymous policy
      // found across the endpoints wins, as the loop does not stop at the first.
      ua::UAString policy("anonymous");
      if (session->server_endpoints) {
        for (const auto& e : *session->server_endpoints) {
          if (!e.user_identity_tokens) continue;
          for (const auto& p : *e.user_identity_tokens) {
            if (p.token_type == ua::UserTokenType::Anonymous) policy = p.policy_id;
          }
        }
      }
      ua::ActivateSessionRequest as;
      as.request_header = make_request_header(std::chrono::seconds(10));
      ua::AnonymousIdentityToken anonymous;
      anonymous.policy_id = policy;
      as.user_identity_token = ua::ExtensionObject::from(anonymous);
      auto activated = co_await send(std::make_unique<ua::ActivateSessionRequest>(std::move(as)), std::chrono::seconds(10));
      if (!activated) co_return std::unexpected("ActivateSession: " + activated.error().fmt_text());
      if (!dynamic_cast<ua::ActivateSessionResponse*>(activated->get())) {
        co_return std::unexpected("ActivateSession: unexpected response");
      }
    } catch (const std::exception& e) {
      co_return std::unexpected(std::string("connect: ") + e.what());
    }
    co_return std::expected<void, std::string>{};
  }

  // Closes the session (its subscriptions with it) and the channel, then the socket.
  asio::awaitable<void> close() {
    if (socket_.is_open()) {
      ua::CloseSessionRequest req;
      req.request_header = make_request_header(std::chrono::seconds(5));
      req.delete_subscriptions = true;
      (void)co_await send(std::make_unique<ua::CloseSessionRequest>(std::move(req)), std::chrono::seconds(5));
    }
    shutdown();
  }

  // Can be called repeatedly, as close and then the destructor do: the error code overload does
  // not throw on a closed socket, and a second fail_all finds no entries.
  void shutdown() {
    std::error_code ec;
    socket_.close(ec);
    fail_all(ua::StatusCode::BadConnectionClosed, "Fatal error, connection closed");
  }

  ua::RequestHeader make_request_header(Duration timeout) override {
    ua::RequestHeader h;
    h.authentication_token = token_;
    h.timestamp = ua::DateTime::now();
    h.request_handle = handles_.next();
    h.timeout_hint = tarnwick_client::timeout_hint_ms(timeout);
    return h;
  }

  asio::awaitable<std::expected<ServiceMessage, ua::Error>> send(ServiceMessage request, Duration timeout) override {
    if (!socket_.is_open()) {
      co_return std::unexpected(
          ua::Error::make(ua::StatusCode::BadNotConnected, "Unable to send request, transport is not connected"));
    }
    // The request is a by-value parameter held in this coroutine's frame, so the reference given
    // to exchange stays valid until the reply or timeout.
    co_return co_await exchange("MSG", *request, timeout);
  }

  // Counts requests whose write completed, not chunks, and includes the handshake: after a
  // successful open it stands at 3 (OPN, CreateSession, ActivateSession). Hello is not counted.
  std::size_t requests_sent() const { return requests_sent_; }

 private:
  // Held by shared pointer from both the map and the waiting exchange, so the result outlives the
  // removal of the map entry.
  struct Pending {
    std::optional<std::expected<ServiceMessage, ua::Error>> result;
    lumvar::async::WaitQueue wake;
  };

  // The size field sits at byte 4, after the type and flag, and counts the whole chunk including
  // its header. Call it once the chunk is fully written.
  static void patch_size(std::vector<std::uint8_t>& bytes) {
    auto n = static_cast<std::uint32_t>(bytes.size());
    std::memcpy(bytes.data() + 4, &n, 4);
  }

  // Encodes and frames the whole request without suspending, so its chunks get consecutive
  // sequence numbers. An encoding error returns before anything is registered or sent, using up
  // only the request id.
  asio::awaitable<std::expected<ServiceMessage, ua::Error>> exchange(const char* type, const ua::DynEncodable& request,
                                                                    Duration timeout) {
    using namespace asio::experimental::awaitable_operators;
    std::uint32_t request_id = next_request_id_++;
    std::vector<std::uint8_t> body;
    {
      ua::BinaryWriter w(body);
      // The body opens with the binary encoding id of the request type, which tells the receiver
      // how to decode the rest.
      if (auto e = ua::encode_binary(w, request.binary_encoding_id().node_id, ctx_); !e) co_return std::unexpected(e.error());
      if (auto e = request.encode_binary(w, ctx_); !e) co_return std::unexpected(e.error());
      w.finish();
    }
    bool opn = std::string(type) == "OPN";
    std::vector<std::uint8_t> wire;
    std::size_t offset = 0;
    do {
      // The extra 64 bytes cover the longer OPN header, which takes 79 bytes against 24 for MSG.
      // With a server buffer of 65536, max_body_ is 65512 and a chunk carries up to 65448 body
      // bytes, so a body of 150000 goes out as 65448, 65448 and 19104, flagged C, C and F.
      std::size_t n = std::min<std::size_t>(max_body_ - 64, body.size() - offset);
      bool last = offset + n == body.size();
      std::vector<std::uint8_t> chunk;
      {
        ua::BinaryWriter w(chunk);
        std::uint8_t head[4] = {static_cast<std::uint8_t>(type[0]), static_cast<std::uint8_t>(type[1]),
                                static_cast<std::uint8_t>(type[2]), static_cast<std::uint8_t>(last ? 'F' : 'C')};
        w.write_all(std::span<const std::uint8_t>(head, 4));
        w.write<std::uint32_t>(0);
        w.write<std::uint32_t>(channel_id_);
        if (opn) {
          (void)ua::encode_binary(w, ua::UAString("http://opcfoundation.org/UA/SecurityPolicy#None"), ctx_);
          // A length of -1 is a null byte string: without security there is neither a sender
          // certificate nor a receiver thumbprint.
          w.write<std::int32_t>(-1);
          w.write<std::int32_t>(-1);
        } else {
          w.write<std::uint32_t>(token_id_);
        }
        w.write<std::uint32_t>(next_sequence_++);
        w.write<std::uint32_t>(request_id);
        w.write_all(std::span<const std::uint8_t>(body).subspan(offset, n));
        w.finish();
      }
      patch_size(chunk);
      wire.insert(wire.end(), chunk.begin(), chunk.end());
      offset += n;
    } while (offset < body.size());

    auto pending = std::make_shared<Pending>();
    // Registered before the write, because complete drops replies to unknown ids and a reply may
    // be read before this coroutine resumes.
    pending_[request_id] = pending;
    try {
      // Held over the whole write, so chunks of concurrent requests cannot mix on the stream.
      auto guard = co_await write_lock_.lock();
      co_await asio::async_write(socket_, asio::buffer(wire), asio::use_awaitable);
      ++requests_sent_;
    } catch (const std::exception&) {
      pending_.erase(request_id);
      co_return std::unexpected(ua::Error::make(ua::StatusCode::BadConnectionClosed, "Fatal error, connection closed"));
    }
    asio::steady_timer timer(ex_);
    // Set once, outside the loop, so a wake without a result does not extend the deadline. Time
    // spent waiting for the lock and writing is not counted.
    timer.expires_after(timeout);
    while (!pending->result) {
      try {
        auto which = co_await (pending->wake.async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        if (which.index() == 1) {
          // With the entry gone, a reply that arrives late is dropped by complete.
          pending_.erase(request_id);
          co_return std::unexpected(ua::Error::make(ua::StatusCode::BadTimeout, "Message timed out"));
        }
      } catch (const std::exception&) {
        pending_.erase(request_id);
        throw;
      }
    }
    co_return std::move(*pending->result);
  }

  // Reads exactly one chunk, header included. Throws on a socket error or a bad size, which ends
  // the read loop or, during the handshake, makes open fail.
  asio::awaitable<std::vector<std::uint8_t>> read_chunk() {
    std::vector<std::uint8_t> chunk(8);
    co_await asio::async_read(socket_, asio::buffer(chunk), asio::use_awaitable);
    std::uint32_t size;
    std::memcpy(&size, chunk.data() + 4, 4);
    // The size includes the 8 header bytes, so anything less would make the subtraction below
    // wrap. The upper bound of 64 MiB keeps a corrupt length from causing a huge allocation.
    if (size < 8 || size > (64u << 20)) throw std::runtime_error("bad chunk size");
    chunk.resize(size);
    co_await asio::async_read(socket_, asio::buffer(chunk.data() + 8, size - 8), asio::use_awaitable);
    co_return chunk;
  }

  void complete(std::uint32_t request_id, std::expected<ServiceMessage, ua::Error> result) {
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return;
    it->second->result = std::move(result);
    it->second->wake.notify_all();
    pending_.erase(it);
  }

  void fail_all(ua::StatusCode status, const std::string& text) {
    // Empties the member first, so requests registered from here on are not caught up in this
    // failure.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, p] : pending) {
      p->result = std::unexpected(ua::Error::make(status, text));
      p->wake.notify_all();
    }
  }

  // Wraps the message as an extension object so that the library's decoder picks the concrete type
  // from the id. For 200 bytes with a 4-byte id, rest is 196, and the rebuilt buffer holds id,
  // encoding byte, length and body: 4 + 1 + 4 + 196 = 205 bytes.
  std::expected<ServiceMessage, ua::Error> decode_message(std::span<const std::uint8_t> bytes) {
    ua::BinaryReader r(bytes);
    auto id = ua::decode_binary<ua::NodeId>(r, ctx_);
    if (!id) return std::unexpected(id.error());
    std::size_t rest = r.remaining();
    std::vector<std::uint8_t> eo;
    {
      ua::BinaryWriter w(eo);
      (void)ua::encode_binary(w, *id, ctx_);
      // Encoding byte 1 marks the body as a byte string, which is why its length follows.
      w.write<std::uint8_t>(1);
      w.write<std::int32_t>(static_cast<std::int32_t>(rest));
      w.write_all(bytes.subspan(bytes.size() - rest));
      w.finish();
    }
    auto decoded = ua::decode_from<ua::ExtensionObject>(eo, ctx_);
    if (!decoded) return std::unexpected(decoded.error());
    if (!decoded->body) return std::unexpected(ua::Error::decoding("empty message body"));
    return std::move(decoded->body);
  }

  // Runs until read_chunk throws, as it does when the socket closes; the handler then releases
  // whoever is still waiting.
  asio::awaitable<void> read_loop() {
    try {
      for (;;) {
        auto chunk = co_await read_chunk();
        std::string type(chunk.begin(), chunk.begin() + 3);
        char kind = static_cast<char>(chunk[3]);
        if (type == "ERR") {
          std::uint32_t status;
          std::memcpy(&status, chunk.data() + 8, 4);
          fail_all(ua::StatusCode(status), "ERR from server");
          continue;
        }
        // Skips type and flag, size and channel id, four bytes each. What follows depends on the
        // type: a security policy and two byte strings for OPN, a token id otherwise.
        ua::BinaryReader r(std::span<const std::uint8_t>(chunk).subspan(12));
        if (type == "OPN") {
          (void)ua::decode_binary<ua::UAString>(r, ctx_);
          (void)ua::decode_binary<ua::ByteString>(r, ctx_);
          (void)ua::decode_binary<ua::ByteString>(r, ctx_);
        } else {
          (void)r.read<std::uint32_t>();  // token id
        }
        (void)r.read<std::uint32_t>();  // sequence number
        std::uint32_t request_id = *r.read<std::uint32_t>();
        auto body = r.read_span(r.remaining());
        // Kept per request id because chunks of different replies may interleave; a chunk flagged
        // C only adds to its buffer.
        auto& partial = partial_[request_id];
        if (kind == 'A') {
          // An abort replaces the rest of the reply, so the chunks gathered so far are discarded.
          partial_.erase(request_id);
          std::uint32_t status = 0;
          if (body->size() >= 4) std::memcpy(&status, body->data(), 4);
          complete(request_id, std::unexpected(ua::Error::make(ua::StatusCode(status), "aborted by server")));
          continue;
        }
        partial.insert(partial.end(), body->begin(), body->end());
        if (kind == 'F') {
          // Decoded before the erase, since the decoder reads from the buffer that the erase
          // frees.
          auto message = decode_message(partial);
          partial_.erase(request_id);
          complete(request_id, std::move(message));
        }
      }
    } catch (const std::exception&) {
      fail_all(ua::StatusCode::BadConnectionClosed, "Fatal error, connection closed");
    }
  }

  asio::any_io_executor ex_;
  asio::ip::tcp::socket socket_;
  // Lifts the decoding limits, so large replies are not refused on this side.
  ua::EncodingContext ctx_{ua::DecodingOptions::unlimited()};
  tarnwick_client::RequestHandleCounter handles_{1};
  lumvar::async::AsyncMutex write_lock_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Pending>> pending_;
  std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> partial_;
  ua::NodeId token_;
  std::uint32_t channel_id_ = 0;
  std::uint32_t token_id_ = 0;
  // Shared by the whole channel and advanced per chunk, whereas the request id below advances per
  // request.
  std::uint32_t next_sequence_ = 1;
  std::uint32_t next_request_id_ = 1;
  // Replaced by the server's own limit in open before the first exchange uses it.
  std::size_t max_body_ = 8192;
  std::size_t requests_sent_ = 0;
};

}  // namespace services_interop
