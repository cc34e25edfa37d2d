// The materialised nodes of namespace 0: the sequence, the shared rules every node follows, the
// values clients read most, the data type definitions and the clock.

#include <gtest/gtest.h>

#include <map>

#include "lumvar/log.hpp"
#include "tarnwick/core_namespace/core_namespace.hpp"
#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/structs/argument.hpp"

namespace tcn = tarnwick_core_namespace;
namespace tn = tarnwick_nodes;
namespace tt = tarnwick_types;

namespace {

// Every node once, by id (built once for the whole program).
const std::map<std::uint32_t, tcn::ImportedItem>& all_nodes() {
  // The map is allocated once and deliberately not deleted, so references and pointers into it
  // stay valid until the program ends, whatever the order of static destruction.
  static const auto* nodes = [] {
    auto* m = new std::map<std::uint32_t, tcn::ImportedItem>();
    tcn::CoreNodesIter it;
    while (auto item = it.next()) {
      // The id is read in its own statement before the item is moved. Inside the emplace call,
      // reading and moving would depend on the order in which arguments are evaluated.
      auto id = *item->node.node_id().as_ns0_numeric();
      m->emplace(id, std::move(*item));
    }
    return m;
  }();
  return *nodes;
}

// An id that is not in the set makes at() throw std::out_of_range, which fails the test instead of
// adding an empty item.
const tcn::ImportedItem& node(std::uint32_t id) { return all_nodes().at(id); }

template <class T>
const T& as(std::uint32_t id) {
  const T* p = node(id).node.get_if<T>();
  EXPECT_NE(p, nullptr) << "i=" << id;
  return *p;
}

// Only for Variables that hold a value; the optional is dereferenced without a check.
const tt::Variant& value_of(std::uint32_t id) { return *as<tn::Variable>(id).value.value; }

// Unpacks an array of extension objects into pointers to their decoded bodies. If the value is no
// array the result is empty, so callers assert the size before they index.
template <class T>
std::vector<const T*> bodies(std::uint32_t id) {
  std::vector<const T*> out;
  const auto* array = value_of(id).array();
  EXPECT_NE(array, nullptr) << "i=" << id;
  if (array == nullptr) return out;
  for (const auto& v : *array->get_if<tt::ExtensionObject>()) out.push_back(v.as<T>());
  return out;
}

tt::LocalizedText text(std::string_view locale, std::string_view s) { return {tt::UAString(locale), tt::UAString(s)}; }

}  // namespace

// Counts come from the iterator and not from all_nodes(), because the map would merge two nodes
// with the same id and hide the duplicate.
TEST(CoreNamespaceSequence, YieldsEveryNodeOnceByClassThenStops) {
  tcn::CoreNodesIter it;
  EXPECT_EQ(it.remaining(), 5118u);
  std::size_t count = 0, references = 0;
  std::vector<std::pair<tt::NodeClass, std::size_t>> runs;
  while (auto item = it.next()) {
    auto cls = item->node.record_class();
    EXPECT_EQ(cls, item->node.as_node().node_class());  // the record agrees with its NodeClass
    // A new run opens whenever the class changes. Positions 0 to 283 form the DataType run and 284
    // opens the Method run; a class split into two stretches would give an extra entry and fail
    // the comparison below.
    if (runs.empty() || runs.back().first != cls) runs.emplace_back(cls, 0);
    ++runs.back().second;
    ++count;
    references += item->references.size();
  }
  EXPECT_EQ(count, 5118u);
  EXPECT_EQ(references, 16177u);
  EXPECT_EQ(it.remaining(), 0u);
  EXPECT_FALSE(it.next().has_value());
  EXPECT_FALSE(it.next().has_value());  // and keeps saying so
  const std::vector<std::pair<tt::NodeClass, std::size_t>> expected = {
      {tt::NodeClass::DataType, 284}, {tt::NodeClass::Method, 428},        {tt::NodeClass::Object, 840},
      {tt::NodeClass::ObjectType, 269}, {tt::NodeClass::ReferenceType, 72}, {tt::NodeClass::Variable, 3163},
      {tt::NodeClass::VariableType, 62}};
  EXPECT_EQ(runs, expected);
}

// The 300 positions cross the border at 284, so both DataTypes and Methods are compared. No
// Variable lies in that stretch, so the two separate clocks play no part.
TEST(CoreNamespaceSequence, NodeAtAPositionIsTheSequencesNode) {
  tcn::ValueClock clock;
  tcn::CoreNodesIter it;
  for (std::size_t k = 0; k < 300; ++k) {
    auto a = it.next();
    auto b = tcn::build_core_node(k, clock);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->node.node_id(), b->node.node_id());
    EXPECT_EQ(a->references, b->references);
  }
  // Positions are 0-based: 5117 is the last node and 5118 the first position past the end.
  EXPECT_FALSE(tcn::build_core_node(5118, clock).has_value());
  // Each class starts where the runs above put it.
  const std::pair<std::size_t, tt::NodeClass> firsts[] = {
      {0, tt::NodeClass::DataType},      {284, tt::NodeClass::Method},   {712, tt::NodeClass::Object},
      {1552, tt::NodeClass::ObjectType}, {1821, tt::NodeClass::ReferenceType}, {1893, tt::NodeClass::Variable},
      {5056, tt::NodeClass::VariableType}};
  // Each start is the sum of the counts before it: 284, then 284 + 428 = 712, then 712 + 840 =
  // 1552, and so on up to 5056, which leaves 62 VariableTypes.
  for (auto [k, cls] : firsts) EXPECT_EQ(tcn::build_core_node(k, clock)->node.record_class(), cls) << k;
}

TEST(CoreNamespaceNodes, SharedRulesHoldForEveryNode) {
  // These totals show that the conditional checks below were reached at all. They describe the
  // generated tables, so regenerating those from another node set means updating them.
  std::size_t described = 0, writable = 0, valued = 0;
  for (const auto& [id, item] : all_nodes()) {
    const auto& n = item.node.as_node();
    ASSERT_FALSE(n.display_name().locale.is_null()) << id;  // empty, never null
    EXPECT_TRUE(n.display_name().locale.is_empty()) << id;
    EXPECT_EQ(n.base.write_mask, 0u) << id;
    EXPECT_EQ(n.base.user_write_mask, 0u) << id;
    if (n.description()) ++described;
    for (const auto& r : item.references) EXPECT_NE(r.target_node_id, n.node_id()) << id;
    if (const auto* v = item.node.get_if<tn::Variable>()) {
      EXPECT_EQ(v->user_access_level, 1) << id;
      // Access level 3 is the read bit 1 plus the write bit 2. Such nodes exist in the set, yet
      // the check above still expects read-only access for the user.
      if (v->access_level == 3) ++writable;
      EXPECT_EQ(v->minimum_sampling_interval, 0.0);
      // Dimensions are present exactly when the rank is 1 or more; a scalar, with rank -1, must
      // have none.
      EXPECT_EQ(v->array_dimensions.has_value(), v->value_rank >= 1) << id;
      if (v->value.value) {
        ++valued;
        EXPECT_FALSE(v->value.status);  // Good, implied
        EXPECT_EQ(v->value.source_timestamp, v->value.server_timestamp);
        EXPECT_EQ(v->value.source_picoseconds, 0);
        EXPECT_EQ(v->value.server_picoseconds, 0);
      } else {
        EXPECT_EQ(v->value, tt::DataValue()) << id;  // no status, timestamps or picoseconds either
      }
    }
    if (const auto* vt = item.node.get_if<tn::VariableType>()) {
      EXPECT_EQ(vt->value, tt::DataValue());
    }
  }
  EXPECT_EQ(described, 85u);
  EXPECT_EQ(writable, 23u);
  EXPECT_EQ(valued, 1184u);
  // The roots of the hierarchies have no references of their own.
  for (std::uint32_t root : {24u, 31u, 58u, 62u}) EXPECT_TRUE(node(root).references.empty()) << root;
  // The pair shows that the notifier comes from each row: the Server object has the events bit set
  // and the Objects folder does not.
  EXPECT_EQ(as<tn::Object>(2253).event_notifier, 1);
  EXPECT_EQ(as<tn::Object>(85).event_notifier, 0);
  EXPECT_EQ(as<tn::ReferenceType>(45).inverse_name, text("", "SubtypeOf"));
  EXPECT_FALSE(as<tn::ReferenceType>(45).symmetric);
  EXPECT_TRUE(as<tn::Method>(11615).executable && as<tn::Method>(11615).user_executable);
}

// Whole vectors are compared, so the order and direction of the references count as well as their
// targets.
TEST(CoreNamespaceNodes, ReferencesAsTheNodeSetStatesThem) {
  // Node 4 states only its link to supertype 27, and states it backwards: type 45 reads from the
  // supertype to the subtype, hence is_forward is false.
  const std::vector<tcn::ImportedReference> int16 = {{tt::NodeId::ns0(27), tt::NodeId::ns0(45), false}};
  EXPECT_EQ(node(4).references, int16);
  const std::vector<tcn::ImportedReference> export_namespace = {{tt::NodeId::ns0(80), tt::NodeId::ns0(37), true},
                                                                {tt::NodeId::ns0(11595), tt::NodeId::ns0(47), false}};
  EXPECT_EQ(node(11615).references, export_namespace);
  // The Objects folder reaches the Server object, and the Server names the folder back.
  auto has = [](std::uint32_t from, std::uint32_t to, std::uint32_t type, bool forward) {
    for (const auto& r : node(from).references)
      if (r.target_node_id == tt::NodeId::ns0(to) && r.reference_type_id == tt::NodeId::ns0(type) && r.is_forward == forward)
        return true;
    return false;
  };
  // The node set may state a link at one end only, so either form passes. The import leaves it to
  // the address space to make the link browsable from the other end.
  EXPECT_TRUE(has(85, 2253, 35, true) || has(2253, 85, 35, false));
  EXPECT_TRUE(has(84, 85, 35, true) || has(85, 84, 35, false));
}

TEST(CoreNamespaceValues, NamespaceMetadata) {
  EXPECT_EQ(value_of(15958), tt::Variant(tt::UAString("http://opcfoundation.org/UA/")));
  // Compared with the constant and not a literal, so kNamespaceVersion and the table cannot drift
  // apart unnoticed.
  EXPECT_EQ(value_of(15959), tt::Variant(tt::UAString(tcn::kNamespaceVersion)));
  EXPECT_EQ(value_of(15960), tt::Variant(tt::DateTime::from_calendar({.year = 2025, .month = 1, .day = 8})));
  EXPECT_EQ(value_of(15961), tt::Variant(false));
  // The value is an array with a single 0, not the scalar 0, so both the array form and the
  // element type are checked.
  EXPECT_EQ(value_of(15962), tt::Variant::array_from_values(tt::ScalarTypeId::Int32, {tt::Variant(std::int32_t{0})}));
  EXPECT_EQ(node(15957).node.as_node().browse_name(), tt::QualifiedName(0, tt::UAString("http://opcfoundation.org/UA/")));
}

TEST(CoreNamespaceValues, StructuredValues) {
  // A method's InputArguments: scalar arguments without dimensions and with a null description.
  auto args = bodies<tt::Argument>(11643);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0]->name, tt::UAString("FileHandle"));
  EXPECT_EQ(args[0]->data_type, tt::NodeId::ns0(7));
  EXPECT_EQ(args[1]->name, tt::UAString("Position"));
  EXPECT_EQ(args[1]->data_type, tt::NodeId::ns0(9));
  EXPECT_EQ(args[1]->value_rank, -1);
  EXPECT_FALSE(args[1]->array_dimensions.has_value());
  EXPECT_TRUE(args[1]->description.is_null());
  // The dimension belongs to the Variable, whose value is an array of two arguments. It says
  // nothing about the arguments, which are scalars themselves.
  EXPECT_EQ(as<tn::Variable>(11643).array_dimensions, std::vector<std::uint32_t>{2});

  auto enums = bodies<tt::EnumValueType>(11885);
  ASSERT_EQ(enums.size(), 4u);
  EXPECT_EQ(enums[0]->value, 1);
  EXPECT_EQ(enums[0]->display_name, text("", "Insert"));
  EXPECT_EQ(enums[0]->description, text("", "Data was inserted."));

  // This value is one extension object and not an array of them, so it is unpacked here directly
  // and not through bodies().
  const auto* eu = value_of(25252).get_if<tt::ExtensionObject>()->as<tt::EUInformation>();
  ASSERT_NE(eu, nullptr);
  EXPECT_EQ(eu->unit_id, 4337968);
  EXPECT_EQ(eu->display_name, text("en", "bit/s"));
  EXPECT_EQ(eu->description, text("en", "bit per second"));

  const auto* strings = value_of(7614).array();
  ASSERT_NE(strings, nullptr);
  ASSERT_EQ(strings->size(), 5u);
  EXPECT_EQ(strings->at(0), tt::Variant(text("", "AbsoluteValue")));
}

// The exact byte counts show that the dictionaries are stored as raw bytes; a text encoding such
// as base64 would have another length.
TEST(CoreNamespaceValues, TypeDictionariesAreHeldDecoded) {
  const struct {
    std::uint32_t id;
    std::size_t bytes;
    std::string_view starts;
  } cases[] = {{8252, 318688, "<xs:schema"}, {7617, 197852, "<opc:TypeDictionary"}};
  for (const auto& c : cases) {
    const auto* b = value_of(c.id).get_if<tt::ByteString>();
    ASSERT_NE(b, nullptr) << c.id;
    ASSERT_EQ(b->view().size(), c.bytes) << c.id;
    std::string_view text(reinterpret_cast<const char*>(b->view().data()), b->view().size());
    // The marker may stand anywhere, so an XML declaration or comment can come before the root
    // element.
    EXPECT_NE(text.find(c.starts), std::string_view::npos) << c.id;
  }
}

TEST(CoreNamespaceDefinitions, DerivedStructuresCarryTheirSupertypeAndInheritedFields) {
  // std::get throws if the node holds an enumeration definition, so the kind of definition is
  // checked along the way.
  const auto& token = std::get<tt::StructureDefinition>(*as<tn::DataType>(322).data_type_definition);
  EXPECT_EQ(token.base_data_type, tt::NodeId::ns0(316));
  EXPECT_EQ(token.default_encoding_id, tt::NodeId::ns0(324));
  ASSERT_TRUE(token.fields);
  std::vector<std::string> names;
  for (const auto& f : *token.fields) names.push_back(f.name.fmt_text());
  // The order matters as well as the names: PolicyId is inherited from type 316 and must come
  // before the fields that type 322 adds.
  EXPECT_EQ(names, (std::vector<std::string>{"PolicyId", "UserName", "Password", "EncryptionAlgorithm"}));
  EXPECT_EQ((*token.fields)[0].description, text("", ""));
  EXPECT_FALSE((*token.fields)[0].array_dimensions.has_value());

  // A direct subtype of Structure names it as its base.
  const auto& build_info = std::get<tt::StructureDefinition>(*as<tn::DataType>(338).data_type_definition);
  EXPECT_EQ(build_info.base_data_type, tt::NodeId::ns0(22));
  EXPECT_EQ(build_info.fields->size(), 6u);

  // An abstract structure keeps its default binary encoding; Enumeration holds an empty definition.
  const auto& abstract = std::get<tt::StructureDefinition>(*as<tn::DataType>(316).data_type_definition);
  EXPECT_FALSE(abstract.default_encoding_id.is_null());
  const auto& enumeration = std::get<tt::StructureDefinition>(*as<tn::DataType>(29).data_type_definition);
  EXPECT_TRUE(enumeration.default_encoding_id.is_null());
  // Compared with an empty vector because the list must be present and empty; an absent list would
  // not be equal.
  EXPECT_EQ(enumeration.fields, std::vector<tt::StructureField>{});

  // Types without a definition answer with none.
  EXPECT_FALSE(as<tn::DataType>(12).data_type_definition.has_value());
}

TEST(CoreNamespaceDefinitions, EnumerationsAndOptionSets) {
  const auto& node_class = std::get<tt::EnumDefinition>(*as<tn::DataType>(257).data_type_definition);
  ASSERT_EQ(node_class.fields->size(), 9u);
  const auto& object = (*node_class.fields)[1];
  EXPECT_EQ(object.value, 1);
  EXPECT_EQ(object.name, tt::UAString("Object"));
  EXPECT_EQ(object.display_name, text("", ""));  // never a display name, even beside a description
  EXPECT_EQ(object.description, text("", "The Node is an Object."));

  // Option sets number bits, leaving out the unnamed ones.
  const auto& notifier = std::get<tt::EnumDefinition>(*as<tn::DataType>(15033).data_type_definition);
  std::vector<std::int64_t> values;
  for (const auto& f : *notifier.fields) values.push_back(f.value);
  // The entries are bit numbers, not masks: 2 stands for the bit with mask 4 and 3 for the one
  // with mask 8. Bit 1 has no name, hence the gap after 0.
  EXPECT_EQ(values, (std::vector<std::int64_t>{0, 2, 3}));
  EXPECT_EQ((*notifier.fields)[0].description, text("", ""));
}

namespace {
// ClockReading is a plain function pointer, so the substitute clocks are free functions. Both
// years fit the 100-ns ticks, while a 64-bit count of nanoseconds since 1970 covers only about
// 1677 to 2262.
std::chrono::sys_time<tcn::ClockTicks> year_1500() { return std::chrono::sys_days(std::chrono::year(1500) / 1 / 1); }
std::chrono::sys_time<tcn::ClockTicks> year_12000() { return std::chrono::sys_days(std::chrono::year(12000) / 1 / 1); }
}  // namespace

TEST(CoreNamespaceClock, UnrepresentableClockIsClampedAndLoggedOnce) {
  // The last instant a DateTime can hold is one tick, 100 ns, before the start of the year 10000.
  const tt::DateTime last = tt::DateTime::from_ticks(tt::DateTime::from_calendar({.year = 10000}).ticks() - 1);
  const struct {
    tcn::ClockReading clock;
    tt::DateTime clamped_to;
  } cases[] = {{&year_1500, tt::DateTime::from_ticks(0)}, {&year_12000, last}};
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Warn));
  for (const auto& c : cases) {
    int warnings = 0;
    // The sink holds a reference to `warnings`, a local of this loop pass, so it must be removed
    // before the pass ends.
    const int sink = lumvar::log::add_sink([&](const lumvar::log::Event& e, std::string_view) {
      if (e.target == "tarnwick_core_namespace" && e.level == lumvar::log::Level::Warn) ++warnings;
    });
    // Each pass makes a new iterator and with it a new ValueClock whose flag is unset. That is why
    // each case expects a warning of its own.
    tcn::CoreNodesIter it(nullptr, c.clock);
    std::size_t valued = 0;
    while (auto item = it.next()) {
      if (const auto* v = item->node.get_if<tn::Variable>(); v && v->value.value) {
        ++valued;
        // Checked at each value and not only at the first, because clamping must go on after the
        // warning has been given: 1184 clamped readings, one log entry.
        EXPECT_EQ(v->value.source_timestamp, c.clamped_to);
      }
    }
    lumvar::log::remove_sink(sink);
    EXPECT_EQ(valued, 1184u);  // the import went on
    EXPECT_TRUE(it.clock().clamped());
    EXPECT_EQ(warnings, 1);
  }

  // The default clock is the real one, so this part expects the machine running the test to be set
  // later than the start of 2020.
  tcn::ValueClock normal;
  const auto now = normal.now();
  EXPECT_FALSE(normal.clamped());
  EXPECT_GT(now.ticks(), tt::DateTime::from_calendar({.year = 2020}).ticks());
}
