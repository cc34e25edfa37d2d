// The Server object's variables the core manager computes from the configuration, the status
// record and the node managers: each node id against its browse name and value, index ranges and
// timestamps on them, NamespaceArray from the managers' records, and the aggregate functions
// listed under HistoryServerCapabilities.

#include <ctime>

#include <gtest/gtest.h>

#include "svc_fixture.hpp"
#include "tarnwick/server/info.hpp"
#include "tarnwick/server/node_manager/core.hpp"
#include "lumvar/log.hpp"

namespace nm_core_values_test {

namespace {

using namespace svc_test;

// Checks the values the core manager computes for the Server object against the configuration,
// build information and start time a test supplies. CoreValues assembles a server from these,
// initialises its managers and reads single attributes through the Read service, so index ranges
// and timestamp choices are applied as for a client. Extra managers that own no nodes feed
// namespace records into NamespaceArray. Configuration is fixed once a server is built, so a test
// that varies it builds a new one for each variation.
constexpr std::uint32_t kValueAttribute = 13, kBrowseNameAttribute = 3;
const std::string kStandardUri = "http://opcfoundation.org/UA/";

// Owns no node; serves fixed namespace records.
class RecordsManager final : public NodeManager {
 public:
  explicit RecordsManager(std::vector<NamespaceRecord> records) : records_(std::move(records)) {}
  // Disowning every node leaves the core manager to answer the reads, while this one still
  // contributes its namespace records.
  bool owns_node(const NodeId&) const override { return false; }
  std::string_view name() const override { return "records"; }
  std::vector<NamespaceRecord> namespaces_for_user(const RequestContext&) const override { return records_; }
  // Nothing needs setting up, but the body must contain a co_return to be a coroutine that can be
  // awaited.
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ServerContext) override { co_return; }

 private:
  std::vector<NamespaceRecord> records_;
};

// Entries keep their order and duplicate indexes are not merged, so a test can give one manager
// two URIs for the same index and see which one wins.
std::shared_ptr<NodeManager> records(std::vector<std::pair<std::uint16_t, std::string>> entries) {
  std::vector<NamespaceRecord> out;
  for (auto& [index, uri] : entries) {
    NamespaceRecord r;
    r.namespace_index = index;
    r.namespace_uri = std::move(uri);
    out.push_back(std::move(r));
  }
  return std::make_shared<RecordsManager>(std::move(out));
}

// Each field has a value of its own, and the build date differs from the fixture's start time, so
// a node that returns its neighbour's field is noticed.
BuildInfo test_build() {
  BuildInfo b;
  b.product_name = UAString("Lumvar test server");
  b.product_uri = UAString("urn:lumvar:test:product");
  b.manufacturer_name = UAString("OPC Lumvar");
  b.software_version = UAString("1.2.3");
  b.build_number = UAString("42");
  b.build_date = DateTime::from_ticks(132'000'000'000'000'000);
  return b;
}

// Sets the application URI alone. With no server array configured, that URI is what ServerArray is
// expected to list.
ServerConfig base_config() {
  ServerConfig c;
  c.application_uri = "urn:lumvar:test:core";
  return c;
}

// The core manager (plus `extra`) over a server information record with `config`.
struct CoreValues {
  ServerSide server;
  std::shared_ptr<ServerInfo> info;
  std::shared_ptr<InMemoryNodeManager> core;
  // The fixture's own handle on the manager list. The NamespaceArray test resets it to take the
  // list away from a running server.
  std::shared_ptr<NodeManagers> list = std::make_shared<NodeManagers>();
  const DateTime start = DateTime::from_ticks(133'000'000'000'000'000);

  // The core manager goes into the list first and the extra ones follow in the order given, which
  // decides who wins when two managers claim one namespace index.
  explicit CoreValues(ServerConfig config, NodeManagers extra = {}) {
    info = std::make_shared<ServerInfo>(std::make_shared<const ServerConfig>(std::move(config)), nullptr, nullptr,
                                        test_build());
    info->status.set_start_time(start);
    server.type_tree->tree = std::make_shared<tarnwick_nodes::DefaultTypeTree>();
    core = make_core_node_manager(server.type_tree->tree->namespaces_mut());
    list->push_back(core);
    for (auto& m : extra) list->push_back(std::move(m));
    server.managers = *list;
    // Unlike the plain core fixture, the context is completed before init_managers, because the
    // core manager needs the configuration while it initialises: the aggregate functions are
    // checked at that point.
    auto ctx = std::make_shared<ServerContext>(*server.context);
    ctx->info = info;
    ctx->node_managers = std::shared_ptr<const NodeManagers>(list);
    server.context = ctx;
    server.init_managers();
  }

  // Reads one attribute of a node in namespace 0. A null range asks for the whole value; a range
  // that is given must parse, since the result is dereferenced unchecked.
  DataValue read(std::uint32_t id, std::uint32_t attribute = kValueAttribute, const char* range = nullptr,
                 TimestampsToReturn ts = TimestampsToReturn::Both) {
    ReadRequest request;
    request.timestamps_to_return = ts;
    auto item = ReadValueId::from_node_id(NodeId(0, id));
    item.attribute_id = attribute;
    if (range) item.index_range = *NumericRange::parse(range);
    request.nodes_to_read = std::vector<ReadValueId>{item};
    auto response = server.answer<ReadResponse>(request);
    // An answer with no result, or more than one, is turned into a Bad status without a value, so
    // the caller's ordinary checks fail and no test has to guard against it.
    if (!response.results || response.results->size() != 1) {
      DataValue failed;
      failed.status = StatusCode::BadUnexpectedError;
      return failed;
    }
    return (*response.results)[0];
  }
};

// An empty list still gives an array, of length zero, and not a null value; the default
// ServerProfileArray is compared with exactly that.
Variant strings(std::vector<std::string> texts) {
  std::vector<UAString> out;
  for (auto& t : texts) out.emplace_back(std::move(t));
  return Variant(Array(std::move(out)));
}

// A data value may leave out its status, and in OPC UA that means Good.
StatusCode status_of(const DataValue& v) { return v.status.value_or(StatusCode::Good); }

// The question mark stands for a failed read or a value of another type, and matches no name in
// the tables.
std::string browse_name(CoreValues& s, std::uint32_t id) {
  auto v = s.read(id, kBrowseNameAttribute);
  const auto* name = v.value ? v.value->get_if<QualifiedName>() : nullptr;
  return name ? std::string(name->name.view()) : std::string("?");
}

// The offset is in minutes, while tm_gmtoff counts seconds east of UTC: 19800 seconds become 330.
// Daylight saving in force at the moment is already part of tm_gmtoff.
Variant local_zone() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  TimeZoneDataType zone;
  zone.offset = static_cast<std::int16_t>(local.tm_gmtoff / 60);
  return Variant(ExtensionObject::from(zone));
}

TEST(CoreServerValues, EachVariableReadsItsConfiguredOrRecordedValue) {
  auto config = base_config();
  config.server_array = {"urn:lumvar:test:core", "urn:lumvar:test:peer"};
  config.server_profile_array = {"http://opcfoundation.org/UA-Profile/Server/StandardUA2017"};
  config.history_capabilities.max_return_data_values = 10000;
  config.history_capabilities.max_return_event_values = 500;
  CoreValues s(config);
  const BuildInfo b = test_build();

  struct Case {
    std::uint32_t id;
    const char* name;
    Variant value;
  };
  const Case cases[] = {
      {2254, "ServerArray", strings({"urn:lumvar:test:core", "urn:lumvar:test:peer"})},
      {2257, "StartTime", Variant(s.start)},
      {2260, "BuildInfo", Variant(ExtensionObject::from(b))},
      {2261, "ProductName", Variant(b.product_name)},
      {2262, "ProductUri", Variant(b.product_uri)},
      {2263, "ManufacturerName", Variant(b.manufacturer_name)},
      {2264, "SoftwareVersion", Variant(b.software_version)},
      {2265, "BuildNumber", Variant(b.build_number)},
      {2266, "BuildDate", Variant(b.build_date)},
      {2269, "ServerProfileArray", strings({"http://opcfoundation.org/UA-Profile/Server/StandardUA2017"})},
      {11273, "MaxReturnDataValues", Variant(std::uint32_t{10000})},
      {11274, "MaxReturnEventValues", Variant(std::uint32_t{500})},
      {17634, "LocalTime", local_zone()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The browse name ties the numeric id to the intended node, so a mistyped id fails even where
    // two nodes happen to hold equal values.
    EXPECT_EQ(browse_name(s, c.id), c.name);
    const auto v = s.read(c.id);
    EXPECT_EQ(status_of(v), StatusCode::Good);
    EXPECT_EQ(v.value, c.value);
    // Computed values carry the server's start as their time.
    EXPECT_EQ(v.source_timestamp, s.start);
    EXPECT_EQ(v.server_timestamp, s.start);
  }
}

TEST(CoreServerValues, EachHistoryCapabilityFlagIsItsOwnNode) {
  struct Flag {
    std::uint32_t id;
    const char* name;
    // A pointer to member lets one table both set a flag in the configuration and name the node
    // that must show it.
    bool HistoryCapabilities::*field;
  };
  const Flag flags[] = {
      {11193, "AccessHistoryDataCapability", &HistoryCapabilities::access_history_data},
      {11196, "InsertDataCapability", &HistoryCapabilities::insert_data},
      {11197, "ReplaceDataCapability", &HistoryCapabilities::replace_data},
      {11198, "UpdateDataCapability", &HistoryCapabilities::update_data},
      {11199, "DeleteRawCapability", &HistoryCapabilities::delete_raw},
      {11200, "DeleteAtTimeCapability", &HistoryCapabilities::delete_at_time},
      {11242, "AccessHistoryEventsCapability", &HistoryCapabilities::access_history_events},
      {11275, "InsertAnnotationCapability", &HistoryCapabilities::insert_annotation},
      {11281, "InsertEventCapability", &HistoryCapabilities::insert_event},
      {11282, "ReplaceEventCapability", &HistoryCapabilities::replace_event},
      {11283, "UpdateEventCapability", &HistoryCapabilities::update_event},
      {11502, "DeleteEventCapability", &HistoryCapabilities::delete_event},
      {19091, "ServerTimestampSupported", &HistoryCapabilities::server_timestamp_supported},
  };
  // Nothing is claimed by default, and a server that names no others lists only itself.
  {
    CoreValues s(base_config());
    for (const auto& f : flags) {
      SCOPED_TRACE(f.name);
      EXPECT_EQ(browse_name(s, f.id), f.name);
      EXPECT_EQ(s.read(f.id).value, Variant(false));
    }
    // The numeric limit defaults to 0, and the profile list below is an empty array rather than a
    // missing value.
    EXPECT_EQ(s.read(11273).value, Variant(std::uint32_t{0}));
    EXPECT_EQ(s.read(2254).value, strings({"urn:lumvar:test:core"}));
    EXPECT_EQ(s.read(2269).value, strings({}));
  }
  // One flag set at a time shows on its own node and nowhere else.
  for (const auto& set : flags) {
    SCOPED_TRACE(set.name);
    auto config = base_config();
    // The member access in set.field binds tighter than the pointer-to-member operator, so this
    // sets the field that the row names.
    config.history_capabilities.*set.field = true;
    CoreValues s(config);
    // All 13 nodes are read for each of the 13 flags, so a node wired to the wrong flag fails
    // twice: once when its own flag is set and once when the other is.
    for (const auto& f : flags) EXPECT_EQ(s.read(f.id).value, Variant(f.id == set.id)) << f.name;
  }
}

TEST(CoreServerValues, IndexRangesAndTimestampsApplyToComputedValues) {
  auto config = base_config();
  config.server_array = {"urn:a", "urn:b", "urn:c"};
  config.history_capabilities.access_history_data = true;
  config.history_capabilities.max_return_data_values = 7;
  CoreValues s(config);

  struct Case {
    std::uint32_t id;
    const char* range;
    TimestampsToReturn ts;
    std::optional<Variant> value;  // nothing: a Bad status without a value
    bool source, server;
  };
  // Ranges count from 0 and include both ends: 1:2 of three URIs gives the second and third, and a
  // range of one element still gives an array. Position 5 lies past the end, and the flag 11193 is
  // a scalar, so a range on either must be Bad.
  const Case cases[] = {
      {2254, "1", TimestampsToReturn::Both, strings({"urn:b"}), true, true},
      {2254, "1:2", TimestampsToReturn::Source, strings({"urn:b", "urn:c"}), true, false},
      {2254, "5", TimestampsToReturn::Both, std::nullopt, false, false},
      {2255, "0", TimestampsToReturn::Server, strings({kStandardUri}), false, true},
      {11193, "0", TimestampsToReturn::Both, std::nullopt, false, false},
      {11193, nullptr, TimestampsToReturn::Neither, Variant(true), false, false},
      {11273, nullptr, TimestampsToReturn::Server, Variant(std::uint32_t{7}), false, true},
      {2261, nullptr, TimestampsToReturn::Source, Variant(UAString("Lumvar test server")), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.id << " " << (c.range ? c.range : "-") << " " << static_cast<int>(c.ts));
    const auto v = s.read(c.id, kValueAttribute, c.range, c.ts);
    // A refused range has to come without a value. Timestamps are not checked in that case, so the
    // last two fields of such a row have no effect.
    if (!c.value) {
      EXPECT_TRUE(status_of(v).is_bad());
      EXPECT_FALSE(v.value);
      continue;
    }
    EXPECT_EQ(status_of(v), StatusCode::Good);
    EXPECT_EQ(v.value, *c.value);
    EXPECT_EQ(v.source_timestamp.has_value(), c.source);
    EXPECT_EQ(v.server_timestamp.has_value(), c.server);
  }
}

TEST(CoreServerValues, NamespaceArrayComesFromTheManagersRecords) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::pair<std::uint16_t, std::string>>> managers;
    std::vector<std::string> expected;
  };
  // The position in the array is the namespace index, and the highest index sets the length:
  // records for 1 and 3 give four entries, with the core manager's URI at 0 and an empty string at
  // 2.
  const Case cases[] = {
      {"core alone", {}, {kStandardUri}},
      {"a gap stays empty", {{{1, "urn:one"}}, {{3, "urn:three"}}}, {kStandardUri, "urn:one", "", "urn:three"}},
      {"the later manager wins an index", {{{2, "urn:first"}}, {{2, "urn:later"}}}, {kStandardUri, "", "urn:later"}},
      {"within one manager too", {{{1, "urn:x"}, {1, "urn:y"}}}, {kStandardUri, "urn:y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeManagers extra;
    // Managers are added in the order of the row, which the case with two claims on index 2
    // depends on.
    for (const auto& entries : c.managers) extra.push_back(records(entries));
    CoreValues s(base_config(), std::move(extra));
    const auto v = s.read(2255);
    EXPECT_EQ(status_of(v), StatusCode::Good);
    EXPECT_EQ(v.value, strings(c.expected));
  }

  // Once the manager list is gone the stored array is read.
  CoreValues s(base_config(), {records({{1, "urn:one"}})});
  // The node is looked up directly in the address space, past the Read service, to get the stored
  // value and not the computed one.
  const auto* stored = s.core->address_space()->space.find_node(NodeId(0, 2255U));
  ASSERT_TRUE(stored);
  auto stored_value = stored->as_node().get_attribute(TimestampsToReturn::Neither, kValueAttribute, NumericRange());
  // The server keeps its own copy of the managers, so it can still answer after the reset; the
  // next line cuts that copy down to the core manager.
  s.list.reset();
  s.server.managers = {s.core};
  const auto v = s.read(2255);
  EXPECT_EQ(status_of(v), StatusCode::Good);
  ASSERT_TRUE(stored_value);
  EXPECT_EQ(v.value, stored_value->value);
  // The stored array must differ from the computed one, or the equality above would not show which
  // of them was read.
  EXPECT_NE(v.value, strings({kStandardUri, "urn:one"}));
}

TEST(CoreServerValues, AggregateFunctionsListsTheConfiguredStandardAggregates) {
  const NodeId average(0, 2342U), minimum(0, 2346U);
  auto config = base_config();
  // Two entries are standard aggregate functions. The other four each break a different condition
  // and must be skipped with a warning apiece.
  config.history_capabilities.aggregate_functions = {
      average, minimum,
      NodeId(0, 11201U),   // the folder itself
      NodeId(0, 2253U),    // an object that is no aggregate function
      NodeId(0, 999999U),  // no such node
      NodeId(1, 2342U),    // not the standard namespace
  };
  std::atomic<int> warnings{0};
  // The log filter is shared with other tests in the process, so the current one is saved here and
  // put back after the server is built.
  const auto previous = lumvar::log::current_filter();
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Warn));
  // The sink writes to a local variable by reference and so must be removed before the test
  // returns. It counts warnings of the core manager's target alone, so those of other components
  // do not disturb the total.
  const int sink = lumvar::log::add_sink([&](const lumvar::log::Event& e, std::string_view) {
    if (e.level == lumvar::log::Level::Warn && e.target == "tarnwick_server::node_manager::core") ++warnings;
  });
  CoreValues s(config);
  // Initialisation is complete once the constructor returns, so the four warnings have been
  // counted by the time the sink is removed.
  lumvar::log::remove_sink(sink);
  lumvar::log::set_filter(previous);
  EXPECT_EQ(warnings.load(), 4);

  BrowseRequest browse;
  browse.nodes_to_browse = std::vector<BrowseDescription>{
      browse_of(NodeId(0, 11201U), BrowseDirection::Forward, kOrganizes)};
  auto response = s.server.answer<BrowseResponse>(browse);
  ASSERT_TRUE(response.results && (*response.results)[0].references);
  std::vector<NodeId> listed;
  for (const auto& r : *(*response.results)[0].references) listed.push_back(r.node_id.node_id);
  // The size together with the two lookups fixes the exact set while leaving the order of the
  // references open.
  EXPECT_EQ(listed.size(), 2U);
  EXPECT_NE(std::find(listed.begin(), listed.end(), average), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), minimum), listed.end());

  // Without configured aggregates the folder is empty.
  CoreValues plain(base_config());
  auto empty = plain.server.answer<BrowseResponse>(browse);
  ASSERT_TRUE(empty.results);
  // A folder with no children may answer with no reference list or with an empty one; both count
  // as empty.
  const auto& refs = (*empty.results)[0].references;
  EXPECT_TRUE(!refs || refs->empty());
}

}  // namespace

}  // namespace nm_core_values_test
