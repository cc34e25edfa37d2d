#pragma once
// The engine's wire tap: every chunk a client sends or receives becomes a
// TraceRecord with the few session facts only the wire shows, and the secret
// of an ActivateSession request (password, issued token) is blanked with '*'
// before any record leaves the tap, whatever the chunking.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "opc_core/value.hpp"
#include "tarnwick/core/tap.hpp"

namespace opc_engine {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

struct ChannelToken {
  std::uint32_t channel_id = 0;
  std::uint32_t token_id = 0;
  std::uint32_t revised_lifetime_ms = 0;
  friend bool operator==(const ChannelToken&, const ChannelToken&) = default;
};

struct ChannelOpenInfo {
  std::optional<std::int64_t> clock_offset_ms;
  std::vector<std::uint8_t> sender_certificate;
  bool received = false;
};

struct EndpointSummary {
  std::string security_policy_uri;
  std::vector<std::uint8_t> server_certificate;
  std::uint8_t security_mode = 0;  // None 0, Sign 1, SignAndEncrypt 2
};

struct CreateSessionInfo {
  std::vector<std::uint8_t> server_certificate;
  std::vector<EndpointSummary> server_endpoints;
};

namespace publish {
struct None {};
struct Sent {
  std::uint32_t in_flight = 0;
};
struct Answered {
  std::chrono::nanoseconds latency{0};
  std::uint32_t in_flight = 0;
};
struct OtherAnswer {
  std::uint32_t in_flight = 0;
};
// The client started a new channel or session, or closed one: no request sent before is
// answered any more, so none is in flight.
struct Forgotten {};
}  // namespace publish
using PublishInfo =
    std::variant<publish::None, publish::Sent, publish::Answered, publish::OtherAnswer, publish::Forgotten>;

struct TraceRecord {
  std::optional<std::uint64_t> wire_size;
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint32_t> token_id;
  MonoTime tapped_at{};
  WallTime tapped_wall{};
  std::uint32_t channel_id = 0;
  std::uint32_t sequence_number = 0;
  std::uint32_t request_id = 0;
  bool received = false;
  bool redacted = false;
  std::optional<double> revised_session_timeout;
  std::optional<std::string> session_name;
  std::optional<ChannelToken> channel_token;
  std::optional<opc_core::NodeId> session_id;
  std::optional<ChannelOpenInfo> channel_open;
  std::optional<CreateSessionInfo> session_created;
  PublishInfo publish;
};

struct PublishSample {
  std::chrono::nanoseconds latency{0};
  std::uint32_t subscription_id = 0;
  std::uint32_t sequence_number = 0;
};

class PublishTracker {
 public:
  static constexpr std::size_t kSampleLimit = 256;
  std::mutex mutex;
  std::deque<PublishSample> samples;
  std::unordered_map<std::uint32_t, MonoTime> in_flight;
};

// Where the tap delivers records; never waits.
using TapSink = std::function<void(TraceRecord)>;

// An ActivateSession request held back while its chunks arrive holds at most this many.
inline constexpr std::size_t kHeldChunkLimit = 64;

class EngineTap final : public tarnwick_core::WireTap {
 public:
  EngineTap(std::shared_ptr<PublishTracker> tracker, TapSink sink)
      : tracker_(std::move(tracker)), sink_(std::move(sink)) {}
  void on_chunk(const tarnwick_core::TapChunk& chunk) noexcept override;

  // The same path from plain fields (tests, fuzzing): bytes, body start, ids, direction.
  void tap(std::span<const std::uint8_t> bytes, std::size_t body_start, std::optional<std::uint32_t> token_id,
           std::uint32_t channel_id, std::uint32_t sequence_number, std::uint32_t request_id, bool received,
           MonoTime now, WallTime wall);

 private:
  TraceRecord build(std::span<const std::uint8_t> bytes, std::size_t body_start, bool received, MonoTime now,
                    WallTime wall);
  void track_publish(TraceRecord& record, std::span<const std::uint8_t> body);
  void hold_or_emit(TraceRecord record);

  std::shared_ptr<PublishTracker> tracker_;
  TapSink sink_;
  std::mutex pending_mutex_;
  std::vector<TraceRecord> pending_;
  // A request (channel id, request id) whose held chunks went out at the limit: every later
  // chunk of it is blanked after its header until its final chunk or another sent chunk.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> overflow_request_;
};

// Secret byte ranges [start, end) of a whole ActivateSession request message;
// nullopt when it cannot be analysed.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> find_secret_ranges(
    std::span<const std::uint8_t> message);
// Redacts the one ActivateSession request carried by `records` (in chunk order).
void redact_records(std::span<TraceRecord*> records);
// Whether a recorded chunk is a sent single-chunk ActivateSession request whose secret is all '*'.
bool has_redacted_password(bool received, std::span<const std::uint8_t> chunk);
// Blanks everything after the 24-byte header of a chunk; whether anything changed.
bool blank_after_header(TraceRecord& record);

}  // namespace opc_engine
