/*
 * Turns each tapped chunk into a TraceRecord, adds the facts it can read from the bytes, and
 * passes it on after blanking what it finds to be secret. tap() sends a chunk through build(),
 * track_publish() and then hold_or_emit(), which calls the sink. Some facts are read at fixed byte
 * offsets; session data and secret ranges come from opc_core's dissector. Publish pairing lives in
 * the shared tracker under its mutex, while held ActivateSession chunks live in pending_ under a
 * separate one. Received chunks are not held, so they can reach the sink before a request that was
 * sent earlier.
 */
#include "opc_engine/tap.hpp"

#include <algorithm>
#include <cstring>

#include "opc_core/dissect.hpp"

namespace opc_engine {

namespace {

constexpr std::uint16_t kOpenSecureChannelResponse = 449;
constexpr std::uint16_t kCreateSessionRequest = 461;
constexpr std::uint16_t kCloseSessionRequest = 473;
constexpr std::uint16_t kCreateSessionResponse = 464;
constexpr std::uint16_t kActivateSessionRequest = 467;
constexpr std::uint16_t kPublishRequest = 826;
constexpr std::uint16_t kPublishResponse = 829;
// Header in front of a MSG body: 3 bytes of type, 1 chunk type, then size, channel id, token id,
// sequence number and request id at 4 bytes each, 24 in total. An OPN header varies in length, so
// code for those chunks goes by body_start instead.
constexpr std::size_t kMsgHeader = 24;

const opc_core::DecodeLimits kLimits{1'000'000, 16'777'216, 32};

// A body opens with its type as a four-byte NodeId: encoding byte 1, namespace 0, then the id in
// little-endian order. Id 467 is 0x01D3, so the bytes are 01 00 D3 01.
bool starts_with_id(std::span<const std::uint8_t> body, std::uint16_t id) {
  return body.size() >= 4 && body[0] == 0x01 && body[1] == 0x00 && body[2] == (id & 0xFF) && body[3] == (id >> 8);
}
bool prefix(std::span<const std::uint8_t> bytes, std::string_view text) {
  return bytes.size() >= text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}
// Reads little-endian without a bounds check, so callers test the body size first.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::int64_t i64_at(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return static_cast<std::int64_t>(v);
}
// The response header of a plain response: Good, no diagnostics, no string table, no additional header.
bool plain_response_header(std::span<const std::uint8_t> body) {
  // Offsets count from the body start: type id 0-3, timestamp 4-11, request handle 12-15, service
  // result 16-19, diagnostics mask 20, string table length 21-24, additional header 25-27. Only
  // when the variable parts are empty does the response's own data begin at byte 28, which the
  // fixed offsets in fill_channel_token and track_publish rely on.
  if (body.size() < 28) return false;
  if (u32_at(body, 16) != 0 || body[20] != 0) return false;
  if (static_cast<std::int32_t>(u32_at(body, 21)) > 0) return false;
  return body[25] == 0 && body[26] == 0 && body[27] == 0;
}

const opc_core::EngineScalar* field(const opc_core::Dissection& d, std::string_view name) {
  if (!d.body) return nullptr;
  return opc_core::structure_field(d.body->fields, name);
}
const opc_core::EngineScalar* field(const opc_core::Structure& s, std::string_view name) {
  return opc_core::structure_field(s.fields, name);
}
// A missing field, a field of another type and a null byte string all give an empty vector, so
// callers cannot tell them apart.
std::vector<std::uint8_t> bytes_of(const opc_core::EngineScalar* v) {
  if (!v) return {};
  const auto* b = std::get_if<std::optional<opc_core::Bytes>>(v);
  return b && *b ? **b : std::vector<std::uint8_t>{};
}

std::uint32_t saturate(std::size_t n) {
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

void fill_channel_open(TraceRecord& r, std::span<const std::uint8_t> bytes, std::size_t body_start, WallTime wall) {
  ChannelOpenInfo info;
  info.received = r.received;
  if (r.received) {
    auto d = opc_core::dissect_message(bytes, kLimits, false);
    if (d.security_header) {
      if (const auto* a = std::get_if<opc_core::AsymmetricSecurityHeader>(&*d.security_header);
          a && a->sender_certificate) {
        info.sender_certificate = *a->sender_certificate;
      }
    }
    auto body = bytes.subspan(std::min(body_start, bytes.size()));
    if (body.size() >= 12 && starts_with_id(body, kOpenSecureChannelResponse)) {
      auto ts = i64_at(body, 4);
      auto since = wall.time_since_epoch();
      if (ts > 0 && since.count() >= 0) {
        // The timestamp counts 100 ns ticks from 1601; subtracting the ticks up to 1970 and
        // dividing by 10000 gives Unix milliseconds. A positive offset means the server clock is
        // ahead: server 5000 ms against local 3800 ms gives 1200. A zero timestamp is skipped
        // above, since it carries no time.
        auto server_ms = (ts - 116444736000000000LL) / 10000;
        auto local_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
        info.clock_offset_ms = server_ms - local_ms;
      }
    }
  }
  r.channel_open = std::move(info);
}

void fill_create_session_response(TraceRecord& r, std::span<const std::uint8_t> bytes) {
  auto d = opc_core::dissect_message(bytes, kLimits, false);
  if (!d.body) return;
  CreateSessionInfo info;
  if (const auto* eps = field(d, "ServerEndpoints")) {
    if (const auto* arr = std::get_if<opc_core::ScalarArray>(eps); arr && arr->values) {
      for (const auto& e : *arr->values) {
        const auto* s = std::get_if<opc_core::Structure>(&e);
        if (!s) continue;
        const auto* mode = field(*s, "SecurityMode");
        std::int64_t m = -1;
        if (mode) {
          if (const auto* i = std::get_if<std::int32_t>(mode)) m = *i;
          else if (const auto* u = std::get_if<std::uint32_t>(mode)) m = *u;
        }
        // The wire counts modes from 1 and EndpointSummary from 0, so 3 is stored as 2. A missing
        // or unreadable mode stays -1 and drops the endpoint here, as does 0.
        if (m < 1 || m > 3) continue;
        EndpointSummary summary;
        summary.security_mode = static_cast<std::uint8_t>(m - 1);
        if (const auto* uri = field(*s, "SecurityPolicyUri")) {
          if (const auto* t = std::get_if<std::optional<std::string>>(uri); t && *t) summary.security_policy_uri = **t;
        }
        summary.server_certificate = bytes_of(field(*s, "ServerCertificate"));
        info.server_endpoints.push_back(std::move(summary));
      }
    }
  }
  info.server_certificate = bytes_of(field(d, "ServerCertificate"));
  if (const auto* t = field(d, "RevisedSessionTimeout")) {
    if (const auto* v = std::get_if<double>(t)) r.revised_session_timeout = *v;
  }
  if (const auto* id = field(d, "SessionId")) {
    if (const auto* n = std::get_if<opc_core::NodeId>(id)) r.session_id = *n;
  }
  r.session_created = std::move(info);
}

// A sent chunk after which no earlier request is answered: a new channel (its OpenSecureChannel
// goes out before the server gave it an id; a renewal carries the channel's), the channel's
// close, or a session closed or created in place of the one before.
bool starts_over(const TraceRecord& r, std::span<const std::uint8_t> body) {
  if (r.received) return false;
  // Depends on channel_id already being set on the record: a renewal carries a nonzero id and must
  // keep the pending publish requests alive.
  if (prefix(r.bytes, "OPN")) return r.channel_id == 0;
  if (prefix(r.bytes, "CLO")) return true;
  return prefix(r.bytes, "MSGF") &&
         (starts_with_id(body, kCreateSessionRequest) || starts_with_id(body, kCloseSessionRequest));
}

void fill_channel_token(TraceRecord& r, std::span<const std::uint8_t> body) {
  // With a plain header the protocol version sits at 28, channel id at 32, token id at 36,
  // creation time at 40-47 and lifetime at 48-51, hence the minimum of 52 bytes.
  if (!starts_with_id(body, kOpenSecureChannelResponse) || !plain_response_header(body) || body.size() < 52) return;
  r.channel_token = ChannelToken{u32_at(body, 32), u32_at(body, 36), u32_at(body, 48)};
}

}  // namespace

// Leaves the channel, sequence and request ids at zero; tap() fills them in afterwards. Session
// messages are dissected only when they fit in one final chunk, so a CreateSession exchange spread
// over several chunks yields no session facts.
TraceRecord EngineTap::build(std::span<const std::uint8_t> bytes, std::size_t body_start, bool received,
                             MonoTime now, WallTime wall) {
  TraceRecord r;
  r.bytes.assign(bytes.begin(), bytes.end());
  r.tapped_at = now;
  r.tapped_wall = wall;
  r.received = received;
  auto body = bytes.subspan(std::min(body_start, bytes.size()));
  if (prefix(bytes, "OPN")) fill_channel_open(r, bytes, body_start, wall);
  if (received && prefix(bytes, "MSGF") && starts_with_id(body, kCreateSessionResponse)) {
    fill_create_session_response(r, bytes);
  }
  if (!received && prefix(bytes, "MSGF") && starts_with_id(body, kCreateSessionRequest)) {
    auto d = opc_core::dissect_message(bytes, kLimits, false);
    if (const auto* name = field(d, "SessionName")) {
      if (const auto* t = std::get_if<std::optional<std::string>>(name); t && *t) r.session_name = **t;
    }
  }
  if (received && prefix(bytes, "OPNF")) fill_channel_token(r, body);
  return r;
}

// Pairs publish requests with answers by request id. It needs request_id, channel_id and tapped_at
// set on the record, and holds the tracker's mutex throughout because the tracker is shared with
// its other owners.
void EngineTap::track_publish(TraceRecord& r, std::span<const std::uint8_t> body) {
  if (!tracker_) return;
  std::lock_guard lock(tracker_->mutex);
  auto& map = tracker_->in_flight;
  if (starts_over(r, body)) {
    map.clear();
    r.publish = publish::Forgotten{};
    return;
  }
  if (!prefix(r.bytes, "MSG")) return;
  if (!r.received) {
    if (!starts_with_id(body, kPublishRequest)) return;
    map[r.request_id] = r.tapped_at;
    // Requests unanswered for 300 seconds are dropped so the map cannot grow without end. The
    // entry just added has age zero and stays, so the count below includes it.
    std::erase_if(map, [&](const auto& e) {
      return r.tapped_at >= e.second && r.tapped_at - e.second >= std::chrono::seconds(300);
    });
    r.publish = publish::Sent{saturate(map.size())};
    return;
  }
  auto it = map.find(r.request_id);
  if (it == map.end()) return;
  auto sent = it->second;
  // Erased before counting, so in_flight reports what is still waiting after this answer. The
  // first received chunk with the id settles the request, whatever its type; later chunks of the
  // same answer find no entry.
  map.erase(it);
  if (!starts_with_id(body, kPublishResponse)) {
    r.publish = publish::OtherAnswer{saturate(map.size())};
    return;
  }
  auto latency = r.tapped_at > sent ? std::chrono::duration_cast<std::chrono::nanoseconds>(r.tapped_at - sent)
                                    : std::chrono::nanoseconds(0);
  r.publish = publish::Answered{latency, saturate(map.size())};
  if (!plain_response_header(body) || body.size() < 36) return;
  PublishSample sample{latency, u32_at(body, 28), 0};
  auto n = static_cast<std::int32_t>(u32_at(body, 32));
  // After the subscription id at 28 comes an array count at 32, n entries of 4 bytes, one flag
  // byte, and then the sequence number at 37 + 4n. With n = 2, base is 41 and the number is read
  // at 45, so 49 bytes are needed. A null array has count -1 and is laid out like an empty one.
  std::size_t base = n >= 0 ? 33 + 4 * static_cast<std::size_t>(n) : 33;
  if (base + 8 > body.size()) return;
  sample.sequence_number = u32_at(body, base + 4);
  tracker_->samples.push_back(sample);
  while (tracker_->samples.size() > PublishTracker::kSampleLimit) tracker_->samples.pop_front();
}

// The length stays the same and the header stays readable. The redacted flag is set even if the
// bytes were all '*' already, while the return value tells whether any byte changed.
bool blank_after_header(TraceRecord& r) {
  bool changed = false;
  for (std::size_t i = kMsgHeader; i < r.bytes.size(); ++i) {
    if (r.bytes[i] != '*') changed = true;
    r.bytes[i] = '*';
  }
  if (r.bytes.size() > kMsgHeader) r.redacted = true;
  return changed;
}

// Decides under the lock what may leave now, and calls the sink only after releasing it, so a slow
// sink does not keep other threads from the pending state.
void EngineTap::hold_or_emit(TraceRecord record) {
  std::vector<TraceRecord> out;
  {
    std::lock_guard lock(pending_mutex_);
    const auto& b = record.bytes;
    bool sent_msg = !record.received && prefix(b, "MSG");
    // Only 'C' announces more chunks. An abort chunk or a record too short to tell counts as
    // final, so it ends a held request instead of prolonging it. These flags are computed up front
    // because b refers to the record, which is moved away below.
    bool final_chunk = !(b.size() >= 4 && b[3] == 'C');
    bool activate_start = sent_msg && b.size() >= 28 &&
                          starts_with_id(std::span<const std::uint8_t>(b).subspan(kMsgHeader), kActivateSessionRequest);
    bool continues_held = !pending_.empty() && sent_msg && record.channel_id == pending_.front().channel_id &&
                          record.request_id == pending_.front().request_id;
    if (!pending_.empty() && !record.received && !continues_held) {
      // The chunks of one request go out back to back, so any other sent chunk means the held
      // request will never be finished (its transport broke): it leaves blanked, and what
      // follows is judged on its own.
      for (auto& held : pending_) blank_after_header(held);
      out = std::move(pending_);
      pending_.clear();
    }
    bool continues_overflow = overflow_request_ && sent_msg && record.channel_id == overflow_request_->first &&
                              record.request_id == overflow_request_->second;
    if (!record.received && !continues_overflow) overflow_request_.reset();
    if (continues_overflow) {
      // Chunks past the held limit never carry a readable secret.
      blank_after_header(record);
      if (final_chunk) overflow_request_.reset();
      out.push_back(std::move(record));
    } else if (continues_held) {
      pending_.push_back(std::move(record));
      // Reaching the limit releases the request even though it is unfinished. The 64th chunk is
      // redacted together with the 63 before it, and a 65th takes the overflow branch above.
      if (!final_chunk && pending_.size() < kHeldChunkLimit) return;
      std::vector<TraceRecord*> refs;
      for (auto& r : pending_) refs.push_back(&r);
      redact_records(refs);
      // Has to come before pending_ is moved out, since the ids are read from its first record.
      if (!final_chunk) overflow_request_.emplace(pending_.front().channel_id, pending_.front().request_id);
      out = std::move(pending_);
      pending_.clear();
    } else if (activate_start) {
      if (!final_chunk) {
        pending_.push_back(std::move(record));
      } else {
        TraceRecord* one = &record;
        redact_records(std::span<TraceRecord*>(&one, 1));
        out.push_back(std::move(record));
      }
    } else {
      out.push_back(std::move(record));
    }
  }
  for (auto& r : out) sink_(std::move(r));
}

void EngineTap::tap(std::span<const std::uint8_t> bytes, std::size_t body_start,
                    std::optional<std::uint32_t> token_id, std::uint32_t channel_id, std::uint32_t sequence_number,
                    std::uint32_t request_id, bool received, MonoTime now, WallTime wall) {
  auto record = build(bytes, body_start, received, now, wall);
  record.token_id = token_id;
  record.channel_id = channel_id;
  record.sequence_number = sequence_number;
  record.request_id = request_id;
  // The ids must be in place by now, as tracking uses them, and the record must not have been
  // handed on yet, because tracking writes its publish result into it. Tracking before holding
  // also means a held chunk is counted when it is tapped, not when it is released.
  track_publish(record, bytes.subspan(std::min(body_start, bytes.size())));
  hold_or_emit(std::move(record));
}

void EngineTap::on_chunk(const tarnwick_core::TapChunk& chunk) noexcept {
  try {
    tap(chunk.data, chunk.body_start, chunk.token_id, chunk.secure_channel_id, chunk.sequence_number,
        chunk.request_id, chunk.direction == tarnwick_core::kTapReceived, std::chrono::steady_clock::now(),
        std::chrono::system_clock::now());
  } catch (...) {
    // The transport never sees a tap failure; a record lost to memory exhaustion is only lost.
  }
}

// The three outcomes differ for the caller: nullopt makes redact_records blank the whole body, an
// empty list leaves the message as it is, and a range names the bytes to blank. Anything that
// fails to decode as expected must therefore give nullopt, not an empty list.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> find_secret_ranges(
    std::span<const std::uint8_t> message) {
  auto d = opc_core::dissect_message(message, kLimits, true);
  if (d.error || !d.body_schema || *d.body_schema != "ActivateSessionRequest" || !d.body || d.body->fields.empty()) {
    return std::nullopt;
  }
  const auto* token = field(d, "UserIdentityToken");
  if (!token) return std::nullopt;
  const auto* ext = std::get_if<opc_core::Box<opc_core::ExtensionObject>>(token);
  if (!ext || !ext->get()) return std::nullopt;
  const auto& body = (*ext)->body;
  if (std::holds_alternative<opc_core::ExtensionObjectNone>(body)) return std::vector<std::pair<std::size_t, std::size_t>>{};
  const auto* s = std::get_if<opc_core::Structure>(&body);
  if (!s) return std::nullopt;
  std::string_view secret;
  if (s->type_name == "UserNameIdentityToken") secret = "Password";
  else if (s->type_name == "IssuedIdentityToken") secret = "TokenData";
  else return std::vector<std::pair<std::size_t, std::size_t>>{};
  // A named algorithm means the client encrypted the secret before sending it, so there is no
  // plain text to blank.
  if (const auto* alg = field(*s, "EncryptionAlgorithm")) {
    if (const auto* t = std::get_if<std::optional<std::string>>(alg); t && *t && !(*t)->empty()) {
      return std::vector<std::pair<std::size_t, std::size_t>>{};
    }
  }
  const opc_core::DecodeNode* group = nullptr;
  for (const auto& n : d.nodes) {
    if (n.is_group && n.label == "UserIdentityToken") {
      group = &n;
      break;
    }
  }
  if (!group) return std::nullopt;
  // Only nodes inside the token's own group count, so a field with the same label elsewhere in the
  // request is not taken for the secret.
  for (const auto& n : d.nodes) {
    if (n.label == secret && n.start >= group->start && n.end <= group->end) {
      if (n.start > SIZE_MAX - 4) return std::nullopt;
      // Skips the 4-byte length in front of the byte string, which keeps the message decodable
      // after blanking. A node at 200-225 gives [204, 225); a null string is only its length and
      // gives an empty range.
      return std::vector<std::pair<std::size_t, std::size_t>>{{n.start + 4, std::max(n.start + 4, n.end)}};
    }
  }
  return std::nullopt;
}

void redact_records(std::span<TraceRecord*> records) {
  if (records.empty()) return;
  // Joins the first chunk whole with the bodies of the rest, so that a secret cut by a chunk
  // boundary is found in one piece. Each segment records which part of the joined bytes came from
  // which record; a chunk without a body gets an empty segment.
  std::vector<std::uint8_t> joined = records[0]->bytes;
  std::vector<std::pair<std::size_t, std::size_t>> segments;
  segments.emplace_back(kMsgHeader, joined.size());
  for (std::size_t i = 1; i < records.size(); ++i) {
    const auto& b = records[i]->bytes;
    auto before = joined.size();
    if (b.size() > kMsgHeader) joined.insert(joined.end(), b.begin() + kMsgHeader, b.end());
    segments.emplace_back(before, joined.size());
  }
  // The joined bytes now stand for a complete message, so the copy is marked final; the records
  // keep their own chunk types.
  if (records.size() > 1 && joined.size() > 3) joined[3] = 'F';
  auto ranges = find_secret_ranges(joined);
  // Without a usable analysis everything after the header and the 4-byte type id is blanked, which
  // still leaves the record recognisable as an ActivateSession request.
  if (!ranges) ranges = std::vector<std::pair<std::size_t, std::size_t>>{{28, joined.size()}};
  for (auto [a, b] : *ranges) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      auto [s, e] = segments[i];
      auto from = std::max(a, s);
      auto to = std::min(b, e);
      if (from >= to) continue;
      auto& bytes = records[i]->bytes;
      // Maps a joined position back into the record. If the first record has 124 bytes, the second
      // segment starts at 124, the offset is 24 - 124 in wrapping unsigned arithmetic, and joined
      // position 130 becomes byte 30. For the first record the offset is 0.
      std::size_t offset = kMsgHeader - s;  // bytes index = x + offset (wraps back for the first record)
      if (to + offset > bytes.size()) continue;
      for (auto x = from; x < to; ++x) bytes[x + offset] = '*';
      records[i]->redacted = true;
    }
  }
}

bool has_redacted_password(bool received, std::span<const std::uint8_t> chunk) {
  if (received || chunk.size() < 28 || !prefix(chunk, "MSGF")) return false;
  if (!starts_with_id(chunk.subspan(kMsgHeader), kActivateSessionRequest)) return false;
  auto ranges = find_secret_ranges(chunk);
  if (!ranges) return false;
  for (auto [a, b] : *ranges) {
    // An empty range proves nothing, so a request with an empty password or without a plain secret
    // gives false.
    if (a < b && b <= chunk.size() &&
        std::all_of(chunk.begin() + static_cast<std::ptrdiff_t>(a), chunk.begin() + static_cast<std::ptrdiff_t>(b),
                    [](std::uint8_t c) { return c == '*'; })) {
      return true;
    }
  }
  return false;
}

}  // namespace opc_engine
