/*
 * Turns a connection's recorded chunks into numbered message rows, and those into the texts,
 * column widths and byte colours the trace pages draw. feed_trace_model takes what is new in the
 * engine's ring, chunk_record_of converts each entry, and TraceModel::insert hands it to the
 * reassembly, which numbers completed messages. A row is decoded when it is first asked for, and
 * the result is cached. The list of visible rows and the group counts are cached against a
 * generation number, so a change to rows or subscriptions must raise it. The free functions keep
 * no state of their own.
 */
#include "lumvar/app/shell/trace/model.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "opc_core/status.hpp"

namespace lumvar::app::shell::trace {

TraceModel::TraceModel() {
  log.max_messages = kMaxRows;
  log.max_bytes = kMaxBytes;
}

// Adds one chunk. The row counter tells whether it completed a message: if next_row did not move,
// no row was added and the caches stay valid.
void TraceModel::insert(const opc_core::ChunkRecord& record) {
  const std::uint64_t before = log.next_row;
  // Counted before the insert, which may change the pending entry. With two chunks already waiting
  // for the same direction and request, this one makes three.
  std::uint64_t chunks = 1;
  if (auto it = log.pending.find(opc_core::PendingKey{record.direction, record.request_id}); it != log.pending.end())
    chunks += it->second.chunks.size();
  opc_core::ChunkReassembly::insert(log, record);
  if (log.next_row == before) return;
  // The log's per-row data holds the chunk count, and goes with the row.
  if (!log.messages.empty() && log.messages.back().row == before) log.row_data[before] = chunks;
  ++generation;
  // Evicted rows take their decodes with them.
  const std::uint64_t oldest = log.messages.empty() ? log.next_row : log.messages.front().row;
  // Row numbers rise, so the decodes below the oldest kept row belong to evicted rows. With no
  // rows left the bound is next_row, and the whole cache goes.
  decoded_.erase(decoded_.begin(), decoded_.lower_bound(oldest));
}

// Empties the model but leaves next_row alone, so later rows get numbers not used before. A
// selection or pause point from before the reset therefore cannot name a new message by accident.
// Raising the generation makes the cached row list and counts stale.
void TraceModel::reset() {
  log.messages.clear();
  log.pending.clear();
  log.open_requests.clear();
  log.row_data.clear();
  log.total_bytes = 0;
  decoded_.clear();
  dissection_.reset();
  ++generation;
  last_seen_total = 0;
}

// Finds a row by its offset from the oldest kept one: with rows 40 to 44 kept, number 42 is at
// index 2. Returns null for evicted and future numbers. The pointer goes into the log, so do not
// keep it across an insert or reset.
const MessageRow* TraceModel::row(std::uint64_t number) const {
  if (log.messages.empty()) return nullptr;
  const std::uint64_t first = log.messages.front().row;
  if (number < first || number >= log.next_row) return nullptr;
  const auto& r = log.messages[static_cast<std::size_t>(number - first)];
  // The offset is right only while the kept numbers have no gaps; the comparison turns a mismatch
  // into null.
  return r.row == number ? &r : nullptr;
}

// Returns the cached summary, or decodes the row and stores it; decode_count counts the misses.
// Null means the row is no longer kept. The pointer is good until insert evicts the row or reset
// empties the cache.
const TracedSummary* TraceModel::decoded(std::uint64_t number) {
  if (auto it = decoded_.find(number); it != decoded_.end()) return &it->second;
  const MessageRow* r = row(number);
  if (!r) return nullptr;
  ++decode_count;
  auto [it, _] = decoded_.insert_or_assign(number, decode_traced_message(r->bytes, r->direction == 0));
  return &it->second;
}

void TraceModel::set_subscriptions(std::vector<TraceSubscription> subs) {
  // feed_trace_model calls this each time it runs, mostly with an unchanged list. Without the
  // comparison, each call would raise the generation and force the row list and counts to be
  // rebuilt.
  if (subs == subscriptions) return;
  subscriptions = std::move(subs);
  ++generation;
}

// Counts the rows of each service group up to the pause point, ignoring the filter and Problems
// only. One result is cached, so two scopes with different pause points replace each other's, and
// the returned reference shows the newest one.
const GroupCounts& TraceModel::group_counts(const TraceScopeState& scope) {
  if (group_counts_ && group_counts_->paused_at == scope.paused_at && group_counts_->generation == generation)
    return *group_counts_;
  GroupCounts c;
  c.paused_at = scope.paused_at;
  c.generation = generation;
  for (const auto& r : log.messages) {
    // paused_at is the first number left out: paused at 120, rows up to 119 count. visible_rows
    // uses the same limit.
    if (scope.paused_at && r.row >= *scope.paused_at) continue;
    switch (service_group(r.service)) {
      case 0: ++c.publish; break;
      case 1: ++c.read_write; break;
      case 2: ++c.browse_call; break;
      default: break;
    }
  }
  group_counts_ = c;
  return *group_counts_;
}

// Lists the row numbers that pass the pause point, filter, Problems only and subscription, newest
// first. One list is cached, with all of these and the generation as its key. The shared pointer
// lets a caller go on reading a list after the cache has moved to another.
std::shared_ptr<const std::vector<std::uint64_t>> TraceModel::visible_rows(const TraceScopeState& scope,
                                                                          std::optional<std::uint32_t> sub) {
  // A subscription's trace shows its Publish traffic, whatever the filter says.
  const std::uint8_t filter = sub ? 0 : scope.filter;
  if (visible_ && visible_->paused_at == scope.paused_at && visible_->scope == sub &&
      visible_->problems_only == scope.problems_only && visible_->filter == filter && visible_->generation == generation)
    return visible_->rows;
  ++visible_rebuilds;
  auto list = std::make_shared<std::vector<std::uint64_t>>();
  std::optional<std::uint32_t> server_id;
  bool none = false;
  if (sub) {
    auto it = std::find_if(subscriptions.begin(), subscriptions.end(),
                           [&](const TraceSubscription& s) { return s.sub.value == *sub; });
    // A subscription that is not known, or has no server id yet, gets an empty list, because
    // messages carry the server's id and there is nothing to match.
    if (it == subscriptions.end() || !it->server_id) none = true;
    else server_id = it->server_id;
  }
  if (!none) {
    for (auto it = log.messages.rbegin(); it != log.messages.rend(); ++it) {
      const MessageRow& r = *it;
      if (scope.paused_at && r.row >= *scope.paused_at) continue;
      // The group test needs no decoding, so it comes first and spares the decoder the rows it
      // drops.
      if (filter != kFilterAll && service_group(r.service) != filter) continue;
      if (sub || scope.problems_only) {
        // decoded() writes to its own cache and leaves log.messages alone, so the loop's iterator
        // stays valid.
        const TracedSummary* s = decoded(r.row);
        if (!s) continue;
        if (scope.problems_only && !s->problem) continue;
        if (sub && std::find(s->subscription_ids.begin(), s->subscription_ids.end(), *server_id) ==
                       s->subscription_ids.end())
          continue;
      }
      list->push_back(r.row);
    }
  }
  visible_ = VisibleRows{scope.paused_at, sub, scope.problems_only, filter, generation, list};
  return list;
}

// Builds the full field tree of one message and keeps the last one only, so drawing the same
// selection again costs nothing. Null means the row is no longer kept and was not the one cached.
const SelectedDissection* TraceModel::dissect(std::uint64_t number) {
  if (dissection_ && dissection_->row == number) return &*dissection_;
  const MessageRow* r = row(number);
  if (!r) return nullptr;
  opc_core::DecodeLimits limits;
  limits.max_byte_length = kTraceMaxString;
  limits.max_array_length = kTraceMaxArray;
  limits.max_depth = kTraceMaxDepth;
  const auto d = opc_core::dissect_message(r->bytes, limits, true);
  SelectedDissection s;
  s.row = number;
  s.rows = dissect_rows(d);
  // In a flagged message the password fields show words in place of their decoded value. Their
  // start and end stay, so a click still finds the bytes.
  if (r->flag) {
    for (auto& row : s.rows) {
      if (!row.group && (row.name == "TokenData" || row.name == "Password")) row.value = "password redacted";
    }
  }
  s.length = r->bytes.size();
  s.classes = byte_class_map(s.length, s.rows);
  if (d.error) s.error = d.error->text();
  dissection_ = std::move(s);
  return &*dissection_;
}

// Makes one row for each node, in the same order, so a row index also names its node.
std::vector<DissectRow> dissect_rows(const opc_core::Dissection& d) {
  std::vector<DissectRow> out;
  out.reserve(d.nodes.size());
  for (const auto& n : d.nodes) {
    DissectRow r;
    r.value = n.value.str();
    r.name = n.label;
    r.type = std::string(n.type_name);
    r.depth = n.level;
    r.start = n.start;
    r.end = n.end;
    r.group = n.is_group;
    r.kind = static_cast<std::uint8_t>(n.section);
    out.push_back(std::move(r));
  }
  return out;
}

// Gives each byte the colour class of the field that covers it; 0 means no class. Group rows are
// skipped because their range spans their children. Where two fields overlap, the later row wins.
std::vector<std::uint8_t> byte_class_map(std::size_t length, const std::vector<DissectRow>& rows) {
  std::vector<std::uint8_t> classes(length, 0);
  for (const auto& r : rows) {
    if (r.group) continue;
    std::uint8_t c = 0;
    if (r.kind <= 1) c = 1;
    else if (r.kind <= 3) c = r.kind;
    else if (r.type == "StatusCode") c = 5;
    else if (r.type == "DateTime") c = 4;
    // A field may claim more bytes than there are. With length 6, a field from 0 to 8 colours
    // bytes 0 to 5, and one starting at 6 or later colours none.
    const std::size_t end = std::min(r.end, length);
    for (std::size_t i = r.start; i < end; ++i) classes[i] = c;
  }
  return classes;
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  if (bytes.empty()) return out;
  // Two digits and a separator for each byte; the first has no separator, so one character of the
  // reserve is left over.
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

opc_core::ChunkRecord chunk_record_of(const opc_engine::TraceEntry& entry) {
  const auto& t = entry.record;
  opc_core::ChunkRecord c;
  c.bytes = t.bytes;
  c.direction = t.received ? 1 : 0;
  c.request_id = t.request_id;
  c.sequence_number = t.sequence_number;
  const auto since = t.tapped_wall.time_since_epoch();
  // floor rounds down, where duration_cast would round towards zero. For a time 0.25 s before the
  // epoch this gives -1 s and 750,000,000 ns, so the remainder is not negative and fits the
  // unsigned field.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  c.time_seconds = secs.count();
  c.time_nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  c.token_id = t.token_id;
  c.secure_channel_id = t.channel_id;
  c.count = entry.extra_id ? entry.extra_id : t.wire_size;
  c.flag = t.redacted;
  return c;
}

// Brings the model up to date with the record. trace_total counts the entries ever added and the
// ring holds the last of them, so the entries after last_seen_total are the new ones. The caller
// must keep the record from changing meanwhile.
void feed_trace_model(TraceModel& model, const opc_engine::ConnectionRecord& record) {
  model.security_mode = static_cast<std::uint8_t>(record.mode);
  model.security_policy = static_cast<std::uint8_t>(record.policy);
  std::vector<TraceSubscription> subs;
  subs.reserve(record.subscriptions.size());
  // The values are given by position, so their order must match the fields of TraceSubscription.
  for (const auto& s : record.subscriptions) subs.push_back({s.server_subscription_id, s.revised_keep_alive_count, s.sub});
  model.set_subscriptions(std::move(subs));

  const std::uint64_t total = record.trace_total;
  const auto& ring = record.trace.items();
  const std::uint64_t held = ring.size();
  // A total below the one already seen means the record started counting again, so the old rows go
  // and reading starts from zero.
  if (total < model.last_seen_total) model.reset();
  // With 100 held of 1000 and 850 seen, entries 850 to 899 are lost, so reading goes on from 900.
  if (model.last_seen_total + held < total) {
    // The ring dropped records before they were seen: their messages can never complete.
    model.last_seen_total = total - held;
    model.clear_pending();
  }
  // The total index of ring entry 0. With 100 held of 1000 it is 900, so entry 990 is read from
  // ring[90].
  const std::uint64_t first_index = total - held;
  for (std::uint64_t i = model.last_seen_total; i < total; ++i) {
    model.insert(chunk_record_of(ring[static_cast<std::size_t>(i - first_index)]));
  }
  model.last_seen_total = total;
}

// security_note picks its ciphers by the same numbers, so a change here has to be made there too.
// An unlisted number reads as "None".
std::string_view policy_name(std::uint8_t policy) {
  switch (policy) {
    case 1: return "Basic256Sha256";
    case 2: return "Basic128Rsa15";
    case 3: return "Basic256";
    case 4: return "Aes128_Sha256_RsaOaep";
    case 5: return "Aes256_Sha256_RsaPss";
    default: return "None";
  }
}

// One decimal below 10 ms, none from there on: 3.42 gives "3.4" and 12.4 gives "12". The test is
// on the unrounded value, so 9.96 gives "10.0".
std::string latency_cell(double ms) { return ms < 10.0 ? fmt::format("{:.1f}", ms) : fmt::format("{:.0f}", ms); }
std::string latency_text(double ms) { return latency_cell(ms) + " ms"; }

// 12 s and 345,678,901 ns give 12345. The seconds are checked before they are multiplied, because
// signed overflow is undefined behaviour.
std::int64_t row_unix_ms(const MessageRow& row) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  if (row.time_seconds > max / 1000) return max;
  if (row.time_seconds < -(max / 1000)) return -max;
  return row.time_seconds * 1000 + row.time_nanos / 1'000'000;
}

// Explains how the bytes shown differ from those sent. Policy 0, and modes other than 1 and 2,
// have no note. Mode 2 with policy 2 names AES-128-CBC and a 20-byte signature; with policy 5,
// AES-256-CBC and a 32-byte one.
std::optional<std::string> security_note(std::uint8_t mode, std::uint8_t policy, bool opn) {
  if (policy == 0) return std::nullopt;
  // The two oldest policies sign with HMAC-SHA1; the 128-bit ones encrypt with AES-128.
  const bool sha1 = policy == 2 || policy == 3;
  const std::string signature = sha1 ? "a 20-byte HMAC-SHA1 signature" : "a 32-byte HMAC-SHA256 signature";
  const std::string_view cipher = (policy == 2 || policy == 4) ? "AES-128-CBC" : "AES-256-CBC";
  if (mode == 1) {
    // An OpenSecureChannel is protected with the certificates' RSA keys, so the HMAC sentence
    // would not be true of it.
    if (opn) return std::nullopt;
    return fmt::format("This channel is signed, not encrypted: the wire carries these bytes followed by {}.", signature);
  }
  if (mode == 2) {
    if (opn)
      return std::string(
          "This channel is encrypted. The OpenSecureChannel is signed and encrypted with the certificates' RSA keys: "
          "its size on the wire depends on their lengths and is not shown, and the codec does not decode its body.");
    return fmt::format(
        "This channel is encrypted. The bytes below are the plaintext: the message as the client encoded it before "
        "sending, or decoded after receiving. On the wire, from byte 16, they are {} ciphertext followed by {}; bytes "
        "0 to 15 are sent in clear.",
        cipher, signature);
  }
  return std::nullopt;
}

// Gathers the inspector's texts for one row. An optional text stays unset when there is nothing to
// say, and the view then leaves its line out. The summary may be null; that drops just the
// keep-alive text.
InspectorTexts inspector_texts(const TraceModel& model, const MessageRow& row, const TracedSummary* summary) {
  InspectorTexts t;
  t.title = row.service ? std::string(*row.service) : std::string("Unknown") + (row.direction == 0 ? "Request" : "Response");
  if (row.direction == 0 && row.response_row) {
    t.partner_label = "Response";
    t.partner_row = row.response_row;
    // The round trip is read from the response row. If that row has been evicted, the partner
    // button stays and just the time is missing.
    if (const auto* partner = model.row(*row.response_row); partner && partner->round_trip_ms)
      t.pairing = "answered in " + latency_text(*partner->round_trip_ms);
  } else if (row.direction == 1 && row.request_row) {
    t.partner_label = "Request";
    t.partner_row = row.request_row;
    if (row.round_trip_ms) t.pairing = latency_text(*row.round_trip_ms) + " after the request";
  }
  const std::string_view policy = policy_name(model.security_policy);
  t.channel = row.token_id ? fmt::format("SecureChannelId {} · TokenId {} · {}", row.secure_channel_id, *row.token_id, policy)
                           : fmt::format("SecureChannelId {} · {}", row.secure_channel_id, policy);
  auto bytes_text = [](std::uint64_t n) { return format_number_grouped(static_cast<double>(n), 0) + " B"; };
  t.size = bytes_text(row.bytes.size()) + " decoded";
  // The wire size is added just when it differs from the decoded size.
  if (row.count) {
    if (*row.count != row.bytes.size()) t.size += " · " + bytes_text(*row.count) + " on the wire";
  } else if (model.security_mode == 2) {
    t.size += " · wire size unknown (RSA)";
  }
  if (auto it = model.log.row_data.find(row.row); it != model.log.row_data.end()) {
    // any_cast on a pointer gives null for another type, so this must name the exact type that
    // insert stores.
    if (const auto* chunks = std::any_cast<std::uint64_t>(&it->second); chunks && *chunks >= 2)
      t.size += fmt::format(" · {} chunks", *chunks);
  }
  if (summary && summary->keep_alive) {
    std::string first = "Nothing to report.";
    if (!summary->subscription_ids.empty()) {
      for (const auto& s : model.subscriptions) {
        if (s.server_id == summary->subscription_ids.front() && s.max_keep_alive) {
          first = fmt::format("Nothing to report for {} publishing intervals (MaxKeepAliveCount).", *s.max_keep_alive);
          break;
        }
      }
    }
    const std::string seq = summary->sequence_number ? fmt::format(", {},", *summary->sequence_number) : std::string();
    t.keep_alive =
        fmt::format("{} Carries the next sequence number{} without using it; nothing to acknowledge.", first, seq);
  }
  // The length test must come first, since a shorter body has no third byte to read.
  const bool opn = row.bytes.size() >= 3 && row.bytes[0] == 'O' && row.bytes[1] == 'P' && row.bytes[2] == 'N';
  t.security = security_note(model.security_mode, model.security_policy, opn);
  t.request_line = fmt::format("req {} · seq {}", row.request_id, row.sequence_number);
  t.time = format_clock_time_ms(row_unix_ms(row));
  return t;
}

// The first case that fits wins. A subscription's trace ignores the group filter, so it gets the
// advice about filters just when Problems only is on.
EmptyTexts trace_empty_texts(const TraceModel& model, const TraceScopeState& scope, bool subscription_scope) {
  if (model.rows().empty())
    return {"No messages yet", "The service calls of this session appear here as the engine sends and receives them."};
  if (!subscription_scope || scope.problems_only)
    return {"No messages match", "Clear the filters or turn off Problems only."};
  return {"No Publish traffic for this subscription",
          "Its PublishResponses and the acknowledgements in PublishRequests are listed here."};
}

// Fits the columns to the grid. The widths add up to 736: at 900 Summary gets the spare 164 and
// becomes 304. At 600, 136 is missing: Summary gives 80, Status 52 and Service the last 4. Below
// 564 the floors hold and the columns run past the width.
std::array<float, 8> trace_column_widths(float width) {
  // time, direction, service, handle, summary, bytes, ms, status
  std::array<float, 8> w{114, 22, 140, 62, 140, 58, 44, 156};
  float total = 0;
  for (float c : w) total += c;
  // The array is indexed by the enum's value, so its order must follow TraceColumn.
  auto at = [&](TraceColumn c) -> float& { return w[static_cast<std::size_t>(c)]; };
  if (width >= total) {
    at(TraceColumn::Summary) += width - total;
    return w;
  }
  // Each step gives up width down to its floor: a few words of summary, a status name such as
  // "BadTimeout", a service name such as "Publish".
  const std::pair<TraceColumn, float> yield[] = {
      {TraceColumn::Summary, 60}, {TraceColumn::Status, 104}, {TraceColumn::Service, 100}};
  float missing = total - width;
  for (const auto& [column, floor] : yield) {
    const float give = std::min(missing, std::max(0.0f, at(column) - floor));
    at(column) -= give;
    missing -= give;
  }
  return w;
}

// Gives the text, tones and icon of one cell. A value the message lacks leaves the text empty.
CellText trace_cell(const MessageRow& row, const TracedSummary& summary, TraceColumn column) {
  CellText c;
  switch (column) {
    case TraceColumn::Time:
      c.main = format_clock_time_ms(row_unix_ms(row));
      c.tone = Tone::Faint;
      break;
    case TraceColumn::Direction:
      c.main = row.direction == 1 ? "\xE2\x86\x90" : "\xE2\x86\x92";
      c.tone = row.direction == 1 ? Tone::Success : Tone::Link;
      break;
    case TraceColumn::Service: {
      std::string_view name = row.service ? *row.service : std::string_view("Unknown");
      if (row.service) {
        // "ReadRequest" becomes "Read", with " Request" as the secondary text, which the grid can
        // drop when space is short.
        if (name.ends_with("Request")) name.remove_suffix(7);
        else if (name.ends_with("Response")) name.remove_suffix(8);
      }
      c.main = std::string(name);
      c.secondary = row.direction == 0 ? " Request" : " Response";
      c.tone = summary.keep_alive ? Tone::Muted : Tone::Text;
      break;
    }
    case TraceColumn::Handle:
      if (summary.request_handle) c.main = std::to_string(*summary.request_handle);
      c.tone = Tone::Faint;
      break;
    case TraceColumn::Summary:
      c.main = summary.summary;
      c.tone = summary.keep_alive ? Tone::Faint : Tone::Muted;
      break;
    case TraceColumn::Size:
      // The size on the wire where it is known, else the decoded size.
      c.main = format_number_grouped(static_cast<double>(row.count.value_or(row.bytes.size())), 0);
      c.tone = Tone::Muted;
      break;
    case TraceColumn::Latency:
      if (row.round_trip_ms) c.main = latency_cell(*row.round_trip_ms);
      c.tone = Tone::Muted;
      break;
    case TraceColumn::Status:
      if (!summary.status) break;
      // The top two bits of a status code give its severity, so two comparisons sort it.
      // 0x800A0000 is not below 0x80000000 and counts as bad.
      if (*summary.status < 0x40000000u) {
        c.main = "Good";
        c.tone = Tone::Faint;
        c.icon = "\xEE\x88\xA6";  // U+E226
        c.icon_tone = Tone::Success;
      } else if (*summary.status < 0x80000000u) {
        c.main = opc_core::status_code_label(*summary.status);
        c.tone = Tone::Warning;
        c.icon = "\xEE\x86\x93";  // U+E193
        c.icon_tone = Tone::Warning;
      } else {
        c.main = opc_core::status_code_label(*summary.status);
        c.tone = Tone::Danger;
        c.icon = "\xEE\x82\x84";  // U+E084
        c.icon_tone = Tone::Danger;
      }
      break;
  }
  return c;
}

// Steps through a newest-first list, so up leads to a newer row. In 9, 7, 4 with 7 selected, up
// gives 9 and down gives 4. At either end, or when the selected row is filtered out, there is no
// result and the selection stays.
std::optional<std::uint64_t> navigate_rows(const std::vector<std::uint64_t>& visible, std::uint64_t selected, bool up) {
  auto it = std::find(visible.begin(), visible.end(), selected);
  if (it == visible.end()) return std::nullopt;
  if (up) {
    if (it == visible.begin()) return std::nullopt;
    return *(it - 1);
  }
  if (it + 1 == visible.end()) return std::nullopt;
  return *(it + 1);
}

}  // namespace lumvar::app::shell::trace
