/*
 * Builds a complete canned workspace: connections grouped by site, with their subscriptions,
 * alarms, problems, certificates, watch lists and recordings. The alarms and plant variables are
 * made first, because the treatment plant's row takes its alarm count and items from them. The
 * rows are then assembled and sorted by site, and the problems and certificates are derived from
 * the finished rows. Row ids such as "wtp" tie the parts together, and times are offsets from one
 * fixed instant, with neither a clock nor a random source involved. Several texts repeat numbers
 * that are set elsewhere in the code, so the two must be changed together.
 */
#include "lumvar/app/store/fixture.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "opc_core/node_id_text.hpp"

namespace lumvar::app::store {

namespace {

using opc_core::EngineScalar;
using opc_core::EngineValue;
using opc_core::NodeId;
using opc_core::QualifiedName;

// The "now" of the fixture. Taking each timestamp as an offset from it keeps the result the same
// on every run.
constexpr std::int64_t T = kFixtureTimeMs;
// The units are milliseconds, so an offset such as 74 * kSecond can be subtracted from a timestamp
// directly.
constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;

// Canned names: shown, never contacted.
constexpr std::string_view kWorkstation = "eng-ws-04";
constexpr std::string_view kOtherWorkstation = "ops-ws-02";
constexpr std::string_view kScadaHost = "wtp-scada.plant.local";
constexpr std::string_view kHistorianHost = "historian.plant.local";
constexpr std::string_view kLabAddress = "10.20.4.17";
constexpr std::string_view kLabDevice = "lab-plc-s7";
constexpr std::string_view kGatewayAddress = "10.30.2.5";
constexpr std::string_view kGatewayDevice = "line2-edge-gw";
constexpr std::string_view kPalletizerAddress = "10.30.2.40";
constexpr std::string_view kUaNamespace = "http://opcfoundation.org/UA/";
constexpr std::string_view kDiNamespace = "http://opcfoundation.org/UA/DI/";
// Written as UTF-8 bytes, so the text does not depend on the encoding the compiler assumes for the
// source.
constexpr std::string_view kDot = "\xC2\xB7";

// Shared and const, so copies of a row can point at one list instead of duplicating it.
std::shared_ptr<const std::vector<std::string>> canned_namespaces(std::vector<std::string> uris) {
  return std::make_shared<const std::vector<std::string>>(std::move(uris));
}

// Fills what canned items have in common: 250 ms sampling, granted as requested, and both
// timestamps at the fixture's instant. Callers change the exceptions afterwards.
ItemSummary canned_item(std::uint32_t handle, std::uint16_t ns, opc_core::NodeIdentifier id, std::string display_name,
                        std::optional<std::string> parent, EngineScalar value, std::string unit) {
  ItemSummary i;
  i.handle = handle;
  i.node = NodeId{ns, std::move(id)};
  // Built from the stored node, not from the id parameter, which has been moved from by now.
  i.node_text = opc_core::fmt_node_id_text(i.node);
  i.display_name = std::move(display_name);
  i.parent = std::move(parent);
  i.value = EngineValue(std::move(value));
  i.unit = std::move(unit);
  i.requested_sampling_ms = 250;
  i.revised_sampling_ms = 250;
  i.source_ms = T;
  i.server_ms = T;
  return i;
}

ItemSummary canned_string_item(std::uint32_t handle, std::uint16_t ns, std::string id, std::string display_name,
                               std::optional<std::string> parent, EngineScalar value, std::string unit) {
  return canned_item(handle, ns, opc_core::NodeIdentifier(std::move(id)), std::move(display_name), std::move(parent),
                     std::move(value), std::move(unit));
}

// For servers that number their nodes: the namespace is fixed at 2 and the item has no parent.
ItemSummary canned_numeric_item(std::uint32_t handle, std::uint32_t id, std::string display_name, EngineScalar value,
                                std::string unit) {
  return canned_item(handle, 2, opc_core::NodeIdentifier(id), std::move(display_name), std::nullopt, std::move(value),
                     std::move(unit));
}

// Decides which variables get a history. Values that are not a single scalar, and scalars that are
// not numbers, give nullopt.
std::optional<double> number_of(const EngineValue& v) {
  const EngineScalar* s = v.scalar();
  if (!s) return std::nullopt;
  // bool has to be excluded by name because it counts as an arithmetic type. So Running gets no
  // history, while FaultCode, an integer 0, does.
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<X> && !std::is_same_v<X, bool>) {
          return static_cast<double>(x);
        } else {
          return std::nullopt;
        }
      },
      s->base());
}

// 120 samples a second apart ending at the last update, swinging around the value by 4 % of it
// (0.05 for values near zero), each variable at its own pace.
std::shared_ptr<const std::vector<std::pair<std::int64_t, double>>> canned_history(double v, int k, std::int64_t last_ms) {
  auto out = std::make_shared<std::vector<std::pair<std::int64_t, double>>>();
  // Values from -1 to 1 swing by the fixed 0.05, larger ones by 4 %: 0.86 gets 0.05 and 21.1 gets
  // 0.844. Without the fixed part a value of 0 would draw a flat line.
  const double a = std::abs(v) > 1 ? std::abs(v) * 0.04 : 0.05;
  // Gives one of five paces, 9, 12, 15, 18 or 21. It is a double so that i / p below is not cut to
  // a whole number.
  const double p = (k % 5) * 3 + 9;
  out->reserve(120);
  for (int i = 0; i < 120; ++i) {
    // The last sample, i = 119, falls exactly on last_ms, though its value need not equal v.
    // Adding k shifts the phase, so variables that share a pace, such as 1 and 6, still draw
    // different curves.
    out->emplace_back(last_ms - (119 - i) * kSecond, v + a * std::sin(i / p + k));
  }
  return out;
}

// The twelve plant variables of the treatment plant's SCADA server, in table order.
std::vector<ItemSummary> plant_variables() {
  // The id does double duty: it names the node, and its dotted parts are taken apart below to
  // build the browse path.
  struct Row {
    const char* id;
    const char* name;
    const char* parent;  // may be empty
    const char* description;
    // The type of the literal in the table matters: 21.1f and std::uint16_t{0} are written that
    // way to choose the type of the scalar.
    EngineScalar value;
    const char* unit;
    std::uint8_t decimals;
  };
  // The position of a row sets its handle and the shape of its history, so inserting one in the
  // middle changes those after it. The tags and their order match the "Intake overview" list in
  // bench.cpp.
  const Row rows[] = {
      {"Intake.P101.Speed", "Speed", "Pump P-101", "Shaft speed from the drive.", 1461.2898, "r/min", 0},
      {"Intake.P101.MotorCurrent", "MotorCurrent", "Pump P-101", "", 21.1f, "A", 1},
      {"Intake.P101.Running", "Running", "Pump P-101", "", true, "", 0},
      {"Intake.P101.FaultCode", "FaultCode", "Pump P-101", "", std::uint16_t{0}, "", 0},
      {"Intake.P101.SpeedSetpoint", "SpeedSetpoint", "Pump P-101", "Speed setpoint sent to the drive.", 1460.0, "r/min", 0},
      {"Filtration.F201.DifferentialPressure", "DifferentialPressure", "Filter F-201", "", 38.3, "kPa", 1},
      {"Filtration.F201.Turbidity", "Turbidity", "Filter F-201", "", 0.13, "NTU", 2},
      {"Filtration.F202.Turbidity", "Turbidity", "Filter F-202", "", 0.0, "NTU", 2},
      {"Dosing.ChlorineResidual", "ChlorineResidual", "", "Free chlorine after the contact tank.", 0.86, "mg/L", 2},
      {"Dosing.DosingSetpoint", "DosingSetpoint", "",
       "Chlorine dosing setpoint. The controller limits it to 0.2\xE2\x80\x93" "2.0 mg/L.", 1.2, "mg/L", 2},
      {"Storage.T301.Level", "Level", "Tank T-301", "Treated water level, radar.", 7.2, "m", 2},
      {"Devices.RTU7.OutletFlow", "OutletFlow", "Remote RTU-7", "Read through the radio gateway.", 412.6,
       "m\xC2\xB3/h", 1},
  };
  std::vector<ItemSummary> out;
  // Counts from 1 and serves both as the item's handle and as the seed of its history curve.
  int k = 0;
  for (const Row& r : rows) {
    ++k;
    const std::string id = r.id;
    // An empty parent in the table becomes nullopt, so an item without equipment differs from one
    // whose equipment has an empty name.
    ItemSummary i = canned_string_item(static_cast<std::uint32_t>(k), 2, id, r.name,
                                       *r.parent ? std::optional<std::string>(r.parent) : std::nullopt, r.value, r.unit);
    i.description = r.description;
    i.decimals = r.decimals;
    // Browse path from the Objects folder: Plant, area, equipment, name; the dosing variables
    // hang straight off their area, the RTU under the device set.
    const std::string area = id.substr(0, id.find('.'));
    // The leading numbers are namespace indexes into the list given to the wtp row: 2 is the
    // plant's own namespace and 3 the DI one, home of the DeviceSet.
    if (area == "Devices") {
      i.browse_path = BrowsePathSteps{{3, "DeviceSet"}, {2, "RTU7"}, {2, "OutletFlow"}};
    } else if (area == "Dosing") {
      // These ids have a single dot and so no equipment part; they must be handled before the
      // branch below, which looks for a second dot.
      i.browse_path = BrowsePathSteps{{2, "Plant"}, {2, "Dosing"}, {2, r.name}};
    } else {
      // In "Filtration.F201.Turbidity" the first dot is at 10, so second is 11; the next dot is at
      // 15, and the four characters between are "F201".
      const auto second = id.find('.') + 1;
      const std::string equipment = id.substr(second, id.find('.', second) - second);
      i.browse_path = BrowsePathSteps{{2, "Plant"}, {2, area}, {2, equipment}, {2, r.name}};
    }
    // Only the source time moves, which makes the lag of 74 s that fixture_problems reports in
    // words.
    if (area == "Intake") *i.source_ms -= 74 * kSecond;
    // Both stamps go back three hours, as for a value that has not changed since. The 74 s taken
    // off above stay in the source time as well.
    if (id == "Intake.P101.Running") *i.source_ms -= 3 * kHour, *i.server_ms -= 3 * kHour;
    if (id == "Intake.P101.FaultCode") i.value_label = "none";
    if (id == "Intake.P101.SpeedSetpoint" || id == "Dosing.DosingSetpoint") i.writable = true;
    if (id == "Filtration.F202.Turbidity") i.status = 0x808C0000u;  // Bad_SensorFailure
    // The age, both timestamps and the communication alarm in treatment_alarms share the same 372
    // s and must be changed together.
    if (id == "Devices.RTU7.OutletFlow") {
      i.status = 0x40900000u;
      i.age_ms = 372 * kSecond;
      *i.source_ms -= 372 * kSecond;
      *i.server_ms -= 372 * kSecond;
      i.revised_sampling_ms = 1000;
    }
    // Has to come after the timestamp changes above, because the curve ends at the server time:
    // the RTU's history stops 372 s early, like its value.
    if (auto v = number_of(i.value)) i.history = canned_history(*v, k, *i.server_ms);
    out.push_back(std::move(i));
  }
  return out;
}

// The list must not be empty and its nodes must have string ids, or std::get throws. An unknown id
// gives the first entry instead of an error. The reference points into the list, so it is valid
// only as long as the list is.
const ItemSummary& find_variable(const std::vector<ItemSummary>& vars, std::string_view id) {
  for (const auto& v : vars)
    if (std::get<std::string>(v.node.identifier) == id) return v;
  return vars.front();
}

// Both intervals are passed in so that a subscription can show a server granting something slower
// than was requested.
SubscriptionSummary canned_subscription(std::string name, std::uint32_t sub, std::uint32_t requested,
                                        std::uint32_t revised, std::vector<ItemSummary> items,
                                        std::optional<std::string> watch_list = std::nullopt) {
  SubscriptionSummary s;
  s.name = std::move(name);
  s.sub = sub;
  s.requested_ms = requested;
  s.revised_ms = revised;
  s.live = false;
  s.items = std::move(items);
  s.watch_list = std::move(watch_list);
  return s;
}

// Gives a row that looks healthy: tone Good and status "Running". Callers override the tone for
// the troubled ones, and set_session replaces the policy and mode set here.
ConnectionRow canned_row(std::string id, std::string name, std::string initials, Rgba colour, std::uint64_t site,
                         std::string host, std::uint16_t port, std::string_view path) {
  ConnectionRow r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.initials = std::move(initials);
  r.colour = colour;
  r.site = site;
  // The URL reads host, so it must be built before host is moved into the row.
  r.endpoint_url = fmt::format("opc.tcp://{}:{}{}", host, port, path);
  r.host = std::move(host);
  r.port = port;
  r.tone = StatusTone::Good;
  r.status = "Running";
  r.policy = "Basic256Sha256";
  r.mode = 2;
  // An empty index, not a null pointer, so the row has a valid object to look into.
  r.paths = std::make_shared<const BrowsePathIndex>();
  return r;
}

// Rows without a session pass nullopt for the last two values, which keeps "no session" apart from
// a duration or round trip of 0.
void set_session(ConnectionRow& r, std::uint8_t login_kind, std::string login_text, std::string policy,
                 std::uint8_t mode, std::uint8_t guard, bool connected, std::optional<std::uint64_t> connected_for,
                 std::optional<std::uint32_t> round_trip) {
  r.login_kind = login_kind;
  r.login_text = std::move(login_text);
  r.policy = std::move(policy);
  r.mode = mode;
  r.guard = guard;
  r.connected = connected;
  r.connected_for_ms = connected_for;
  r.round_trip_ms = round_trip;
}

// source_node is the bare id; the namespace prefix is added here, so callers must not include it.
CannedCondition make_canned_condition(std::string condition, std::string source_name, std::string_view source_node,
                                      std::string type_name, std::uint16_t severity, bool active, bool acked,
                                      std::int64_t time_ms, std::string message, std::string event_id_hex) {
  CannedCondition c;
  c.condition = std::move(condition);
  c.source_name = std::move(source_name);
  c.source_node = fmt::format("ns=2;s={}", source_node);
  c.type_name = std::move(type_name);
  c.severity = severity;
  c.active = active;
  c.acked = acked;
  c.time_ms = time_ms;
  c.message = std::move(message);
  c.event_id_hex = std::move(event_id_hex);
  return c;
}

// The conditions describe the present state and the events the log that led to it. Times,
// severities and messages appear in both, so a change to one usually needs the same change in the
// other.
CannedAlarms treatment_alarms() {
  CannedAlarms a;
  // Must equal the id of the treatment plant's row, which is how the alarms are matched to their
  // connection.
  a.row = "wtp";
  a.conditions.push_back(make_canned_condition("Storage.T301.LevelHigh", "Tank T-301", "Storage.T301",
                                               "ExclusiveLevelAlarmType", 700, true, false, T - 441 * kSecond,
                                               "Tank T-301 level high: 7.21 m (limit 7.00 m)", "7f3c19a2e84b0d51"));
  // Optional details are set through back(), so each such line has to stay directly behind the
  // push_back of its own condition.
  a.conditions.back().limit = 7.0;
  a.conditions.push_back(make_canned_condition("Intake.P101.CurrentHigh", "Pump P-101", "Intake.P101",
                                               "ExclusiveLevelAlarmType", 500, false, false, T - 26 * kMinute,
                                               "Pump P-101 motor current high returned to normal (24.1 A)",
                                               "c41e07b9925af380"));
  a.conditions.push_back(make_canned_condition("Filtration.F202.TurbiditySensor", "Filter F-202", "Filtration.F202",
                                               "OffNormalAlarmType", 800, true, true, T - (2 * kHour + 14 * kMinute),
                                               "Filter F-202 turbidity sensor failure", "0a9d5b6e2f17c834"));
  a.conditions.back().acked_by = "operator.k";
  a.conditions.back().comment = "Instrument tech called";
  a.conditions.push_back(make_canned_condition("Devices.RTU7.CommLoss", "Remote RTU-7", "Devices.RTU7",
                                               "OffNormalAlarmType", 600, true, true, T - 372 * kSecond,
                                               "Remote RTU-7 communication lost (radio)", "51e8a04c7bd23f96"));
  a.conditions.back().acked_by = "operator.k";

  using K = CannedEventKind;
  // Made once because several events below use the same state text.
  const std::string active_unacked = fmt::format("Active {} Unacked", kDot);
  // Written from oldest to newest so that the story reads in order; the sort below turns it round.
  // New entries can therefore go anywhere in the list.
  a.events = {
      {"Filter F-202", "OffNormalAlarmType", "Filter F-202 turbidity sensor failure", active_unacked,
       T - (2 * kHour + 14 * kMinute), 800, K::Condition},
      {"Dosing", "AuditWriteUpdateEventType",
       fmt::format("DosingSetpoint written 1.10 \xE2\x86\x92 1.20 mg/L by CN={}", kOtherWorkstation), "",
       T - 52 * kMinute, 300, K::Audit},
      {"Server", "RefreshStartEventType", "ConditionRefresh started for subscription 3", "", T - 2'459'500, 1,
       K::RefreshStart},
      {"Server", "RefreshEndEventType", "ConditionRefresh finished: 4 retained conditions", "", T - 2'459'100, 1,
       K::RefreshEnd},
      {"Pump P-101", "ExclusiveLevelAlarmType", "Pump P-101 motor current high: 26.8 A (limit 26.0 A)", active_unacked,
       T - 31 * kMinute, 500, K::Condition},
      {"Pump P-101", "ExclusiveLevelAlarmType", "Pump P-101 motor current high returned to normal (24.1 A)",
       fmt::format("Inactive {} Unacked", kDot), T - 26 * kMinute, 500, K::Condition},
      {"Tank T-301", "ExclusiveLevelAlarmType", "Tank T-301 level high: 7.21 m (limit 7.00 m)", active_unacked,
       T - 441 * kSecond, 700, K::Condition},
      {"Remote RTU-7", "OffNormalAlarmType", "Remote RTU-7 communication lost (radio)", active_unacked,
       T - 372 * kSecond, 600, K::Condition},
      {"Remote RTU-7", "OffNormalAlarmType", "Remote RTU-7 communication lost (radio)",
       fmt::format("Active {} Acked by operator.k", kDot), T - 340 * kSecond, 600, K::Condition},
  };
  // The event log lists the newest first.
  std::stable_sort(a.events.begin(), a.events.end(),
                   [](const CannedEvent& x, const CannedEvent& y) { return x.time_ms > y.time_ms; });
  // The number and the interval repeat those of the "Alarms" subscription that fixture_workspace
  // gives the wtp row.
  a.sub = 3;
  a.requested_ms = 1000;
  a.revised_ms = 1000;
  a.notifier_name = "Server";
  a.notifier_node = "i=2253";
  a.of_types = {"AlarmConditionType", "RefreshStartEventType", "RefreshEndEventType"};
  // Typed in, not counted: it has to agree with the four conditions above and with the text of the
  // refresh event.
  a.retained = 4;
  a.received = a.events.size();
  a.kept_limit = 2000;
  return a;
}

// Counts by acknowledgement alone, whether or not the condition is still active. Here that gives
// 2: the tank level, and the motor current that has already returned to normal.
std::uint32_t unacked(const CannedAlarms& a) {
  return static_cast<std::uint32_t>(
      std::count_if(a.conditions.begin(), a.conditions.end(), [](const CannedCondition& c) { return !c.acked; }));
}

void add_problem(std::vector<Problem>& out, std::string title, std::string subtitle, std::string detail,
                 std::string_view row, ProblemTarget target, ProblemSeverity severity) {
  out.push_back(Problem{std::move(title), std::move(subtitle), std::move(detail), std::string(row), std::move(target),
                        severity});
}

// Problems come from three sources: the row's tone, its items, and fixed texts tied to a row id.
// The fixed texts quote values set elsewhere, so they go stale if only the data is changed.
std::vector<Problem> fixture_problems(const std::vector<ConnectionRow>& rows) {
  std::vector<Problem> out;
  for (const auto& row : rows) {
    const auto server = ProblemTarget::server(row.id);
    // The tones handled here stand for connections that did not come up, and each adds one error
    // that leads to the server itself. Good rows pass through the default case.
    switch (row.tone) {
      case StatusTone::Review:
        add_problem(out, "Server certificate not trusted", fmt::format("CN={}", canned_certificate_name(row)),
                    "Review the thumbprint before trusting it", row.id, server, ProblemSeverity::Error);
        break;
      case StatusTone::Rejected:
        add_problem(out, "Server rejected this client's certificate", fmt::format("{}:{}", row.host, row.port),
                    "ERR Bad_SecurityChecksFailed on OpenSecureChannel", row.id, server, ProblemSeverity::Error);
        break;
      case StatusTone::Credentials:
        add_problem(out, "User token rejected", login_label(row.login_kind, row.login_text),
                    "ActivateSession: Bad_IdentityTokenRejected", row.id, server, ProblemSeverity::Error);
        break;
      default:
        break;
    }
    // Items are examined only on a running connection.
    if (row.tone == StatusTone::Good) append_item_problems(out, row.id, row.subscriptions, true);
    if (row.id == "wtp") {
      // 2 is the number of "Fast trend" among the wtp row's subscriptions, so the link breaks if
      // that subscription is renumbered.
      const auto fast = ProblemTarget::subscription_of("wtp", 2);
      // The figures belong together: publishing every 250 ms and sampling every 50 ms makes five
      // samples per cycle, and a queue of 4 loses one of them.
      add_problem(out, "Queue overflow", fmt::format("Fast trend {} MotorCurrent", kDot),
                  "Sampled every 50 ms, published every 250 ms, queue 4: one sample in five dropped", row.id, fast,
                  ProblemSeverity::Warning);
      // The count comes from the row, but the severity is fixed text. 700 is the highest among the
      // unacknowledged alarms; the sensor failure with 800 has been acknowledged.
      add_problem(out, fmt::format("{} unacknowledged alarms", row.unacked_alarms), "Alarms & events",
                  "Highest severity 700: Tank T-301 level high", row.id,
                  ProblemTarget{"wtp", std::nullopt, ProblemPage::Alarms}, ProblemSeverity::Warning);
      // Repeats the 100 and 250 given to the "Fast trend" subscription in fixture_workspace.
      add_problem(out, "Publishing interval revised", "Fast trend", "Requested 100 ms, the server granted 250 ms",
                  row.id, fast, ProblemSeverity::Info);
      add_problem(out, "Source clock 74 s behind the server", "Pump P-101, P-102",
                  "SourceTimestamp lags ServerTimestamp by 74.0 s", row.id, ProblemTarget::subscription_of("wtp", 1),
                  ProblemSeverity::Info);
      // The 23 days and the date also appear in the table of fixture_certificates; keep the two
      // alike.
      add_problem(out, "Server certificate expires in 23 days", fmt::format("CN={}", canned_certificate_name(row)),
                  "Valid to 2026-11-05", row.id, ProblemTarget{"wtp", std::nullopt, ProblemPage::Certificates},
                  ProblemSeverity::Info);
    } else if (row.id == "lab") {
      add_problem(out, "Session timeout revised to 5 min", "Lab PLC", "Requested 60 min; reconnect after 5 min idle",
                  row.id, server, ProblemSeverity::Info);
    }
  }
  // Runs last, since the loop appends row by row without regard to severity.
  sort_problems(out);
  return out;
}

// Lists the client's own certificate first, then the trusted servers, then the issuer. gw2 and pal
// have no entry.
std::vector<CannedCertificate> fixture_certificates(const std::vector<ConnectionRow>& rows) {
  std::vector<CannedCertificate> out;
  out.push_back({"CN=OPC Lumvar", fmt::format("urn:{}:opc-lumvar", kWorkstation), std::nullopt, false,
                 CannedCertificateKind::Own});
  struct Server {
    const char* row;
    int days_left;
    const char* valid_to;
  };
  // The days left are fixed numbers, not worked out from the dates beside them, so they do not
  // change with time.
  for (const Server s : {Server{"wtp", 23, "2026-11-05"}, Server{"hist", 475, "2027-01-31"},
                         Server{"lab", 6999, "2045-06-05"}, Server{"sim", 353, "2027-10-01"}}) {
    // The row supplies the display name and the certificate name; an entry whose row is absent is
    // left out.
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const ConnectionRow& r) { return r.id == s.row; });
    if (it == rows.end()) continue;
    // Below 60 days the entry is flagged and shows the days left, otherwise the end date: wtp with
    // 23 shows days, sim with 353 shows its date.
    const bool expiring = s.days_left < 60;
    out.push_back({fmt::format("CN={}", canned_certificate_name(*it)),
                   expiring ? fmt::format("{} {} {} days left", it->name, kDot, s.days_left)
                            : fmt::format("{} {} to {}", it->name, kDot, s.valid_to),
                   std::string(s.row), expiring, CannedCertificateKind::TrustedServer});
  }
  out.push_back({"CN=Water Plant CA", fmt::format("CA {} CRL updated 2 days ago", kDot), std::nullopt, false,
                 CannedCertificateKind::Issuer});
  return out;
}

}  // namespace

// Lists the rows whose certificate bears a name other than the host, such as lab, which is reached
// by a bare address. Any other row uses its host.
std::string canned_certificate_name(const ConnectionRow& row) {
  if (row.id == "gw2") return std::string(kGatewayDevice);
  if (row.id == "lab") return std::string(kLabDevice);
  if (row.id == "sim") return "OPC Lumvar simulator";
  return row.host;
}

// The flag changes only the gateway's tone, and through it which error that row contributes to the
// problems; the rest is the same either way.
FixtureWorkspace fixture_workspace(bool login_refused) {
  FixtureWorkspace f;
  WorkspaceModel& m = f.model;
  // Rows refer to a site by its position in this list, 0 for the bench, so reordering it moves
  // connections to other sites.
  m.sites = {{"bench", "Bench"}, {"wtp", "Water treatment plant"}, {"pkg", "Packaging line 2"}};
  const std::string ua(kUaNamespace);

  // Built before the rows: the wtp row needs the alarm count, and both of its data subscriptions
  // take their items from the plant variables.
  const CannedAlarms alarms = treatment_alarms();
  const std::vector<ItemSummary> plant = plant_variables();

  ConnectionRow wtp = canned_row("wtp", "Treatment SCADA", "TS", {214, 69, 61, 255}, 1, std::string(kScadaHost), 4840, "/ua");
  set_session(wtp, 2, fmt::format("CN={}", kWorkstation), "Aes256_Sha256_RsaPss", 2, 1, true, 41 * kMinute, 5);
  // Must be set before fixture_problems runs, which prints this number in a title.
  wtp.unacked_alarms = unacked(alarms);
  // The position of each URI is its namespace index. The plant's nodes use index 2 and the device
  // set index 3, so the order matters.
  wtp.namespaces = canned_namespaces(
      {ua, "urn:wtp-scada:wtp:ua-server", "urn:example:water-plant", std::string(kDiNamespace)});
  {
    std::vector<ItemSummary> fast;
    for (auto [id, handle] : {std::pair{"Intake.P101.MotorCurrent", 21u}, std::pair{"Intake.P101.Speed", 22u},
                              std::pair{"Storage.T301.Level", 23u}}) {
      // A copy, not a reference, because the same variable appears in two subscriptions under
      // different handles: Speed is 1 in the overview and 22 here.
      ItemSummary i = find_variable(plant, id);
      i.handle = handle;
      fast.push_back(std::move(i));
    }
    // The Server object, the same node that the alarms name as their notifier. It is watched for
    // events and not for a value.
    ItemSummary server = canned_item(31, 0, opc_core::NodeIdentifier(std::uint32_t{2253}), "Server", std::nullopt,
                                     EngineScalar(false), "");
    // canned_item requires a scalar, so false was only a filler; this empties the value again.
    server.value = EngineValue();
    // Events are not sampled, so the 250 ms default is cleared on both sides.
    server.requested_sampling_ms = server.revised_sampling_ms = 0;
    wtp.subscriptions.push_back(canned_subscription("Intake overview", 1, 500, 500, plant, "intake-overview.uawatch.yaml"));
    wtp.subscriptions.push_back(canned_subscription("Fast trend", 2, 100, 250, std::move(fast)));
    wtp.subscriptions.push_back(canned_subscription("Alarms", 3, 1000, 1000, {std::move(server)}));
    // back() must still be the alarms subscription, so this line has to follow its push_back
    // directly.
    wtp.subscriptions.back().events = true;
  }

  ConnectionRow hist = canned_row("hist", "Plant historian", "PH", {201, 145, 44, 255}, 1, std::string(kHistorianHost), 62541, "");
  set_session(hist, 1, "viewer", "Basic256Sha256", 1, 2, true, 39 * kMinute, 9);
  hist.namespaces = canned_namespaces({ua, "urn:historian:wtp:historian", "urn:example:water-plant"});
  {
    ItemSummary level = canned_string_item(1, 2, "Tags.WTP.T301.Level", "WTP.T301.Level", std::nullopt, 7.1, "");
    ItemSummary flow =
        canned_string_item(2, 2, "Tags.WTP.TreatedFlow", "WTP.TreatedFlow", std::nullopt, 640.0, "m\xC2\xB3/h");
    flow.decimals = 1;
    hist.subscriptions.push_back(canned_subscription("Historian check", 1, 5000, 5000, {level, flow}));
  }

  ConnectionRow lab = canned_row("lab", "Lab PLC", "LP", {53, 116, 240, 255}, 0, std::string(kLabAddress), 4840, "");
  set_session(lab, 1, "engineer", "Basic256Sha256", 2, 0, false, 12 * kMinute, 3);
  lab.namespaces = canned_namespaces({ua, fmt::format("urn:{}:ua", kLabDevice), "urn:example:lab-plc"});
  {
    // The unit is split into two literals because C is a hex digit: joined, it would be read as
    // part of the \xB0 escape.
    ItemSummary barrel = canned_numeric_item(1, 20, "BarrelTemp", 218.4f, "\xC2\xB0" "C");
    ItemSummary melt = canned_numeric_item(2, 21, "MeltPressure", 142.0f, "bar");
    ItemSummary cycles = canned_numeric_item(3, 22, "CycleCount", std::uint32_t{488120}, "");
    // Wrapped in an optional because a string scalar can also be null, which differs from an empty
    // string.
    ItemSummary name = canned_numeric_item(4, 11, "Name", std::optional<std::string>("PET-500-std"), "");
    ItemSummary temps = canned_numeric_item(5, 12, "Temperatures", 212.5f, "\xC2\xB0" "C");
    barrel.decimals = temps.decimals = melt.decimals = 1;
    cycles.decimals = 0;
    lab.subscriptions.push_back(canned_subscription("Extruder", 1, 1000, 1000, {barrel, melt, cycles, name, temps},
                                                    "extruder.uawatch.yaml"));
  }

  ConnectionRow sim = canned_row("sim", "Bench simulator", "SM", {123, 97, 209, 255}, 0, "127.0.0.1", 4841, "/opc-lumvar");
  set_session(sim, 0, "", "None", 0, 0, false, 55 * kMinute, 1);
  sim.bench = true;
  sim.namespaces = canned_namespaces({ua, "urn:opc-lumvar:simulator", "urn:opc-lumvar:sim:plant"});
  {
    std::vector<ItemSummary> signals = {
        canned_string_item(1, 2, "Sim.Sine", "Sine", std::nullopt, 0.0, ""),
        canned_string_item(2, 2, "Sim.Ramp", "Ramp", std::nullopt, 0.0, ""),
        canned_string_item(3, 2, "Sim.Random", "Random", std::nullopt, 50.0, ""),
        canned_string_item(4, 2, "Sim.Counter", "Counter", std::nullopt, std::uint32_t{0}, ""),
        canned_string_item(5, 2, "Sim.Setpoint", "Setpoint", std::nullopt, 25.0, ""),
    };
    // Index 3 is Counter, a whole number that needs no decimals; reordering the list above would
    // give the setting to another signal.
    signals[3].decimals = 0;
    sim.subscriptions.push_back(canned_subscription("Signals", 1, 250, 250, std::move(signals)));
  }

  ConnectionRow gw2 = canned_row("gw2", "Line 2 edge gateway", "L2", {30, 154, 166, 255}, 2, std::string(kGatewayAddress), 4840, "");
  // No session has come up here, so the connected time and the round trip are both nullopt.
  set_session(gw2, 1, "line2", "Basic256Sha256", 2, 0, false, std::nullopt, std::nullopt);
  // Overrides the Good tone from canned_row. The tone selects the error shown: a refused login or
  // a certificate waiting to be trusted.
  gw2.tone = login_refused ? StatusTone::Credentials : StatusTone::Review;

  ConnectionRow pal = canned_row("pal", "Palletizer", "PZ", {180, 68, 143, 255}, 2, std::string(kPalletizerAddress), 4840, "");
  set_session(pal, 0, "", "Basic256Sha256", 2, 0, false, std::nullopt, std::nullopt);
  pal.tone = StatusTone::Rejected;

  // The named rows are moved from here on, so later steps must read m.rows.
  m.rows = {std::move(wtp), std::move(hist), std::move(lab), std::move(sim), std::move(gw2), std::move(pal)};
  // The stable sort keeps the order above within a site, giving lab, sim, wtp, hist, gw2, pal.
  std::stable_sort(m.rows.begin(), m.rows.end(), [](const ConnectionRow& a, const ConnectionRow& b) { return a.site < b.site; });
  // Needs the finished rows, with their tones, alarm counts and subscriptions already set.
  m.problems = fixture_problems(m.rows);
  // Name and URI repeat the Own entry of fixture_certificates and should stay equal to it.
  m.client_certificate = ClientCertificateEntry{"CN=OPC Lumvar", fmt::format("urn:{}:opc-lumvar", kWorkstation)};
  m.revision = 1;

  f.alarms = {alarms};
  // The counts 12 and 5 match the items of the subscriptions that name these files. The third list
  // is not used by any subscription.
  f.watch_lists = {{"intake-overview.uawatch.yaml", "wtp", 12},
                   {"extruder.uawatch.yaml", "lab", 5},
                   {"shift-report.uawatch.yaml", "hist", 9}};
  f.recordings = {{"wtp-backwash-2610091402", "wtp", "Water treatment plant", "Fri, 14:02", "18 min", "4.1 MB", 129600, 6480},
                  {"lab-recipe-2610081120", "lab", "Lab PLC", "Thu, 11:20", "6 min", "0.6 MB", 8640, 720}};
  f.certificates = fixture_certificates(m.rows);
  return f;
}

}  // namespace lumvar::app::store
