/*
 * Turns the answer to one OPC UA Read of the standard Server nodes into a ServerInfo, and turns
 * that into the display rows and tiles of a status page. The link between request and answer is
 * position: server_nodes fixes the order of the nodes, and merge_server_read picks values out of
 * the answer by index. The row and tile builders then work from the ServerInfo, the connection
 * record and the ServerEntry, with a faint dash where a value is absent. They do no I/O and take
 * the current time as an argument, so the same input gives the same text.
 */
#include "lumvar/app/shell/server/server_info.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/value_text.hpp"

namespace lumvar::app::shell::server {

using node::Style;
using node::TextSegment;

namespace {

// The position in this list is the key that merge_server_read uses: 0 to 3 are state, current
// time, start time and service level, 6 to 10 the build texts, 11 the minimum sample rate, 12 the
// diagnostics flag, 13 to 18 the six limits and 19 to 24 the six counters. Inserting or reordering
// an id shifts the meaning of those behind it, so both places must change together.
constexpr std::uint32_t kIds[25] = {2259, 2258, 2257, 2267, 2255, 2254, 2261, 2262, 2263, 2264, 2265, 2272, 2294,
                                    11705, 11707, 11710, 11709, 11714, 12165, 2277, 2278, 2279, 2281, 2285, 2288};

// Gives null for a Bad status, for an absent value and for a value that is not a scalar, so
// callers have one test for "nothing usable". The returned pointer refers into v and must not
// outlive it.
const opc_core::EngineScalar* scalar_of(const opc_core::DataValue& v) {
  // The top two bits of a status code are its severity: 0x80340000 >> 30 is 2, which is Bad. Good
  // (0) and Uncertain (1) pass, as does a value that carries no status.
  if (v.status && (v.status->code >> 30) == 2) return nullptr;  // Bad
  return v.value ? v.value->scalar() : nullptr;
}

// Matches the exact variant alternative and converts nothing: asking for a uint32 when the server
// sent a uint16 gives nullopt. Callers that accept several types, such as u32 and text, try them
// one after another.
template <class T>
std::optional<T> get(const opc_core::DataValue& v) {
  const auto* s = scalar_of(v);
  if (!s) return std::nullopt;
  if (const T* x = std::get_if<T>(&s->base())) return *x;
  return std::nullopt;
}

std::optional<std::int64_t> unix_ms(const opc_core::DataValue& v) {
  const auto t = get<opc_core::DateTime>(v);
  // Zero ticks is the OPC UA null DateTime, so it counts as absent. Converted, it would show as a
  // date in the year 1601.
  if (!t || t->ticks == 0) return std::nullopt;
  return opc_core::ticks_to_unix_ms(t->ticks);
}

std::optional<std::string> text(const opc_core::DataValue& v) {
  // Two optionals are nested here: the outer one says the value has the string type, the inner one
  // that the string is not null. A null string falls through and ends as nullopt.
  if (auto s = get<std::optional<std::string>>(v); s && *s) return **s;
  if (auto l = get<opc_core::LocalizedText>(v); l && l->text) return *l->text;
  return std::nullopt;
}

// Accepts the integer types that widen to 32 bits without loss. A negative int32 is refused, since
// the cast would turn -1 into 4294967295.
std::optional<std::uint32_t> u32(const opc_core::DataValue& v) {
  if (auto x = get<std::uint32_t>(v)) return x;
  if (auto x = get<std::uint16_t>(v)) return *x;
  if (auto x = get<std::int32_t>(v); x && *x >= 0) return static_cast<std::uint32_t>(*x);
  return std::nullopt;
}

std::string utc_text(std::int64_t ms) {
  // Division truncates toward zero, so negative times are shifted first to round down. For ms = -1
  // this gives s = -1, days = -1 and rem = 86399, which prints as 1969-12-31 23:59:59.
  const std::int64_t s = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const std::int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  const std::int64_t rem = s - days * 86400;
  // Civil date from days since 1970-01-01.
  const std::int64_t z = days + 719468;
  // An era is 400 Gregorian years, or 146097 days, after which the calendar repeats. The day count
  // starts at 1 March of year 0, so a leap day is the last day of its year and needs no special
  // case in the month arithmetic.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For 1970-01-01, z is 719468, era 4 and doe
  // 135080, which gives yoe 369 and doy 306.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and 153 days is the length of a five-month run. With doy 306, mp
  // is 10, d is 306 - 306 + 1 = 1 and m is 1, that is 1 January.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they add one: 369 + 4 * 400 + 1
  // = 1970.
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, rem / 3600, rem % 3600 / 60, rem % 60);
}

TextSegment seg(std::string t, Style s = Style::Plain) { return TextSegment{std::move(t), s}; }
std::vector<TextSegment> missing() { return {seg("-", Style::Faint)}; }
std::vector<TextSegment> one(const std::optional<std::string>& t) { return t ? std::vector{seg(*t)} : missing(); }

}  // namespace

const std::vector<opc_core::NodeId>& server_nodes() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<opc_core::NodeId> nodes = [] {
    std::vector<opc_core::NodeId> out;
    for (const auto id : kIds) out.push_back(opc_core::NodeId{0, id});
    return out;
  }();
  return nodes;
}

// Overwrites the fields that come from the nodes, so a value that has become unreadable does not
// linger from an earlier read. The state becomes Read even if single values are Bad; those fields
// just end up empty. last_read and application_uri are left to the caller. wall_ms must be the
// local Unix time at which the answer arrived, matching answered.
void merge_server_read(ServerInfo& info, const std::vector<opc_engine::ValueItem>& values, Clock::time_point sent,
                       Clock::time_point answered, std::int64_t wall_ms) {
  info.state = ServerInfo::ReadState::Read;
  info.failure.clear();
  info.round_trip_ms = std::chrono::duration<double, std::milli>(answered - sent).count();
  // An index past the end yields an empty DataValue, so a short answer leaves fields blank instead
  // of reading out of bounds. The empty value is static because a reference to it is returned.
  auto at = [&](std::size_t i) -> const opc_core::DataValue& {
    static const opc_core::DataValue none;
    return i < values.size() ? values[i].value : none;
  };
  static constexpr const char* kStates[] = {"Running", "Failed", "NoConfiguration", "Suspended",
                                            "Shutdown", "Test", "CommunicationFault"};
  const auto state = get<std::int32_t>(at(0));
  info.state_name = state && *state >= 0 && *state <= 6 ? kStates[*state] : "Unknown";
  info.running = state && *state == 0;
  info.clock_offset_ms.reset();
  if (const auto now = unix_ms(at(1))) {
    // The server's clock was read half a round trip before the answer came back.
    const auto half = static_cast<std::int64_t>(std::llround(info.round_trip_ms / 2));
    // Positive means the server is ahead. With a round trip of 40 ms, wall_ms 10000 and a server
    // time of 10230, the offset is 10230 - (10000 - 20) = 250 ms.
    info.clock_offset_ms = *now - (wall_ms - half);
  }
  info.start_ms = unix_ms(at(2));
  info.service_level = get<std::uint8_t>(at(3));
  info.product_name = text(at(6));
  info.product_uri = text(at(7));
  info.manufacturer_name = text(at(8));
  info.software_version = text(at(9));
  info.build_number = text(at(10));
  info.min_sample_rate_ms = get<double>(at(11));
  info.diagnostics_enabled = get<bool>(at(12));
  for (std::size_t i = 0; i < 6; ++i) info.limits[i] = u32(at(13 + i));
  // An unreadable counter becomes 0, whereas an unreadable limit stays empty. diagnostics_enabled
  // tells whether the counters mean anything.
  for (std::size_t i = 0; i < 6; ++i) info.counters[i] = u32(at(19 + i)).value_or(0);
}

std::string round_trip_text(double ms) {
  if (ms < 10) {
    const std::string t = fmt::format("{:.1f} ms", ms);
    return t;
  }
  return fmt::format("{:.0f} ms", ms);
}

std::string clock_offset_text(std::optional<std::int64_t> offset_ms) {
  if (!offset_ms) return "-";
  // The sign is written separately from the magnitude, so 240 gives "+0.24 s" and -1500 gives
  // "-1.50 s".
  return fmt::format("{}{:.2f} s", *offset_ms >= 0 ? "+" : "-", static_cast<double>(std::llabs(*offset_ms)) / 1000.0);
}

std::optional<std::string> clock_skew_sentence(std::optional<std::int64_t> offset_ms) {
  // An offset of exactly 1000 ms still counts as in step. stat_tiles uses the same bound for its
  // warning accent, so the tile and the sentence appear together; change both or neither.
  if (!offset_ms || std::llabs(*offset_ms) <= 1000) return std::nullopt;
  return fmt::format("The server clock is {} s {} this computer.", format_seconds(*offset_ms),
                     *offset_ms > 0 ? "ahead of" : "behind");
}

ServerInfo fixture_server_info(std::int64_t now_ms) {
  ServerInfo info;
  info.state = ServerInfo::ReadState::Read;
  info.last_read = Clock::now();
  info.round_trip_ms = 5;
  info.clock_offset_ms = 240;
  // Works out to 4572 minutes, so the server appears to have been up for 3 days, 4 hours and 12
  // minutes at now_ms.
  info.start_ms = now_ms - ((3 * 24 + 4) * 60 + 12) * 60'000LL;
  info.state_name = "Running";
  info.running = true;
  info.service_level = 255;
  info.product_name = "Treatment SCADA OPC UA Server";
  info.manufacturer_name = "Plant Systems";
  info.product_uri = "urn:plant-systems:scada";
  info.software_version = "4.2.1";
  info.build_number = "4.2.1.1187";
  info.application_uri = "urn:wtp-scada:scada";
  info.limits = {1000, 1000, 500, 100, 1000, 500};
  info.min_sample_rate_ms = 50;
  info.diagnostics_enabled = true;
  info.counters = {3, 148, 2, 0, 7, 11};
  return info;
}

opc_engine::ConnectionRecord fixture_session(Clock::time_point since, std::vector<std::string> namespaces) {
  opc_engine::ConnectionRecord r;
  r.session_id = opc_core::NodeId{1, std::uint32_t{3942017}};
  r.session_name = "OPC Lumvar";
  r.revised_session_timeout = 1'200'000;
  r.channel_token = opc_engine::ChannelToken{48, 6, 3'600'000};
  r.namespaces = std::move(namespaces);
  r.since = since;
  return r;
}

// The accent is a small code that server_page maps to a colour: 0 keeps the default, 1 is success,
// 2 danger and 3 warning. An unreadable state counts as not running and so gets 2.
std::array<Tile, 6> stat_tiles(const ServerInfo& info, const ServerEntry& row, std::int64_t now_ms) {
  std::array<Tile, 6> t;
  t[0] = {"State", info.state_name, "ServerStatus/State \xC2\xB7 i=2259", 0xE1BF,
          static_cast<std::uint8_t>(info.running ? 1 : 2)};
  t[1] = {"Up", info.start_ms ? format_duration_ms(now_ms - *info.start_ms) : "-",
          info.start_ms ? "since " + utc_text(*info.start_ms) : "-", 0xE087, 0};
  t[2] = {"ServiceLevel", info.service_level ? fmt::format("{}", *info.service_level) : "-",
          !info.service_level ? "i=2267"
          : *info.service_level == 255 ? "healthy, full data \xC2\xB7 i=2267"
                                       : "degraded \xC2\xB7 i=2267",
          0xE038, 0};
  t[3] = {"Clock", clock_offset_text(info.clock_offset_ms), "server vs this computer", 0xE1E0,
          static_cast<std::uint8_t>(info.clock_offset_ms && std::llabs(*info.clock_offset_ms) > 1000 ? 3 : 0)};
  t[4] = {"Round trip", round_trip_text(info.round_trip_ms), "last Read \xC2\xB7 refreshed every 5 s", 0xE24A, 0};
  static constexpr const char* kModes[] = {"None", "Sign", "Encrypted"};
  t[5] = {"Channel", row.mode <= 2 ? kModes[row.mode] : "None", row.policy, 0xE10B, 0};
  return t;
}

std::vector<ValueRow> session_rows(const opc_engine::ConnectionRecord* record, const ServerEntry& row,
                                   std::optional<std::int64_t> connected_for_ms) {
  std::vector<ValueRow> out;
  out.push_back({"SessionId", record && record->session_id
                                  ? std::vector{seg(opc_core::fmt_node_id_text(*record->session_id))}
                                  : missing()});
  out.push_back({"SessionName", one(record ? record->session_name : std::nullopt)});
  if (record && record->revised_session_timeout) {
    // The timeout is a double in milliseconds. Negative values are raised to 0 first, because the
    // result is cast to an unsigned type.
    const auto ms = static_cast<std::uint32_t>(std::llround(std::max(0.0, *record->revised_session_timeout)));
    out.push_back({"Timeout", {seg(format_interval_ms(ms)), seg(" as the server granted it", Style::Faint)}});
  } else {
    out.push_back({"Timeout", missing()});
  }
  std::string identity = "AnonymousIdentityToken";
  // The token type is inferred from the prefix of login_text, so these prefixes must match the
  // text that fills that field. Without a match the identity stays anonymous.
  if (row.login_text.starts_with("User ")) identity = "UserNameIdentityToken \xC2\xB7 " + row.login_text;
  if (row.login_text.starts_with("X.509 ")) identity = "X509IdentityToken \xC2\xB7 " + row.login_text;
  out.push_back({"Identity", {seg(identity)}});
  out.push_back({"Active for", connected_for_ms ? std::vector{seg(format_duration_ms(*connected_for_ms))} : missing()});
  return out;
}

// Ids and lifetime come from the token and turn into dashes without a record, while policy and
// mode come from the ServerEntry and are shown either way.
std::vector<ValueRow> channel_rows(const opc_engine::ConnectionRecord* record, const ServerEntry& row) {
  std::vector<ValueRow> out;
  const auto token = record ? record->channel_token : std::nullopt;
  out.push_back({"SecureChannelId", token ? std::vector{seg(fmt::format("{}", token->channel_id))} : missing()});
  out.push_back({"TokenId", token ? std::vector{seg(fmt::format("{}", token->token_id)),
                                                seg(" renewed at 75 % of its lifetime", Style::Faint)}
                                  : missing()});
  out.push_back({"Token lifetime", token ? std::vector{seg(format_interval_ms(token->revised_lifetime_ms))} : missing()});
  out.push_back({"Policy", {seg("SecurityPolicy#" + row.policy)}});
  static constexpr const char* kModes[] = {"None", "Sign", "SignAndEncrypt"};
  out.push_back({"Mode", {seg(row.mode <= 2 ? kModes[row.mode] : "None")}});
  return out;
}

std::vector<ValueRow> build_rows(const ServerInfo& info) {
  std::vector<ValueRow> out;
  out.push_back({"ProductName", one(info.product_name)});
  out.push_back({"ManufacturerName", one(info.manufacturer_name)});
  out.push_back({"ProductUri", one(info.product_uri)});
  auto version = one(info.software_version);
  if (info.software_version && info.build_number) version.push_back(seg(" build " + *info.build_number, Style::Faint));
  out.push_back({"SoftwareVersion", std::move(version)});
  out.push_back({"ApplicationUri", one(info.application_uri)});
  return out;
}

std::vector<ValueRow> limit_rows(const ServerInfo& info) {
  std::vector<ValueRow> out;
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& v = info.limits[i];
    // An absent limit and a limit of 0 share one row text, "0 no limit / not supported". The names
    // come from kLimitNames by the same index, so its order must follow info.limits.
    if (v && *v != 0) {
      out.push_back({kLimitNames[i], {seg(format_number_grouped(static_cast<double>(*v), 0))}});
    } else {
      out.push_back({kLimitNames[i], {seg("0 "), seg("no limit / not supported", Style::Faint)}});
    }
  }
  out.push_back({"MinSupportedSampleRate", info.min_sample_rate_ms
                                               ? std::vector{seg(opc_core::format_double(*info.min_sample_rate_ms) + " ms")}
                                               : missing()});
  return out;
}

std::string namespace_used_by(std::size_t index, std::string_view uri, const ServerEntry& row) {
  if (index == 0) return "OPC UA base model";
  if (index == 1) return "server-local nodes";
  std::string out;
  // The semicolon ends the index, so "ns=2;" matches "ns=2;s=Pump" but not a node in namespace 20.
  const std::string prefix = fmt::format("ns={};", index);
  for (const auto& sub : row.subscriptions) {
    const bool uses = std::any_of(sub.items.begin(), sub.items.end(),
                                  [&](const ItemEntry& it) { return it.node_text.starts_with(prefix); });
    if (!uses) continue;
    if (!out.empty()) out += ", ";
    out += sub.name;
  }
  if (!out.empty()) return out;
  return uri.find("/DI/") != std::string_view::npos ? "Devices integration" : "\xE2\x80\x94";
}

}  // namespace lumvar::app::shell::server
