/*
 * Builds the OPC UA address space of the simulated plant and serves it through a node manager.
 * SimNodeManager::init builds the nodes under the address space lock, keeps the resulting SimNodes
 * and creates an inner in-memory manager; before that, service calls get fallback answers.
 * Requests are forwarded to the inner manager, whose PlantHooks route writes, method calls and raw
 * or processed history to the plant. Batches given to store go to SimNodes::set_value. The address
 * space, the SimNodes and the subscription cache are shared by pointer, so the manager and its
 * hooks work on the same plant.
 */
#include "opc_engine/sim/nodes.hpp"

#include "lumvar/log.hpp"
#include "text_helpers.hpp"
#include "opc_engine/sim/history.hpp"
#include "opc_engine/sim/plant_ops.hpp"
#include "tarnwick/nodes/builders.hpp"
#include "tarnwick/server/subscriptions/cache.hpp"
#include "tarnwick/server/subscriptions/monitored_item.hpp"

namespace opc_engine::sim {

using namespace tarnwick_nodes;
using tarnwick_server::AddressSpace;
using tarnwick_types::Argument;
using tarnwick_types::ExtensionObject;
using tarnwick_types::LocalizedText;
using tarnwick_types::QualifiedName;
using tarnwick_types::UAString;

namespace {

constexpr std::string_view kNodesTarget = "opc_engine::sim::nodes";

// The OPC UA standard fixes these ids in namespace 0, so they are written as numbers and need no
// lookup.
const NodeId kObjectsFolder(0, 85U);
const NodeId kFolderType(0, 61U);
const NodeId kBaseObjectType(0, 58U);
const NodeId kBaseDataVariableType(0, 63U);
const NodeId kPropertyType(0, 68U);
const NodeId kAnalogItemType(0, 2368U);
const NodeId kMultiStateValueDiscreteType(0, 11238U);
const NodeId kHasCondition(0, 9006U);

using text_helpers::text;

// The insertion of one counted node; a refusal is logged and the build goes on.
struct BuildContext {
  AddressSpace& space;
  // Counts accepted insertions that go through insert(). The alarm conditions are put straight
  // into the space and are not included.
  std::size_t node_count = 0;

  template <class Builder>
  void insert(Builder&& b) {
    // Copied out first, so the log line does not depend on the builder after its insertion has
    // run.
    const NodeId id = b.node().base.node_id;
    if (b.insert(space)) {
      ++node_count;
    } else {
      LUMVAR_ERROR(kNodesTarget, "simulator: node was not inserted", lumvar::log::field("node", id.fmt_text()));
    }
  }
};

NodeId sid(std::uint16_t ns, std::string_view s) { return NodeId(ns, UAString(s)); }

// The full name becomes the node id, but the browse and display names use the part after the last
// dot: "A.B" would show as "B", and a name without a dot is kept whole.
void add_folder(BuildContext& b, std::uint16_t ns, std::string_view name, const NodeId& parent,
                std::string_view description, bool events) {
  const auto dot = name.rfind('.');
  const auto last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  ObjectBuilder o(sid(ns, name), QualifiedName(ns, UAString(last)), last);
  // An event notifier of 1 lets clients subscribe to events on the node; 0 does not.
  o.has_type_definition(kFolderType).organized_by(parent).event_notifier(events ? 1 : 0);
  if (!description.empty()) o.description(text(description));
  b.insert(std::move(o));
}

// Unlike add_folder, the caller supplies the id, names and type. The organizes flag picks the link
// to the parent: an Organizes reference for equipment grouped under an area, or a component
// reference for a device that is part of its parent.
void add_equipment(BuildContext& b, NodeId id, QualifiedName browse, std::string_view display, NodeId type,
                   const NodeId& parent, bool organizes, std::string_view description, bool events) {
  ObjectBuilder o(std::move(id), std::move(browse), display);
  o.has_type_definition(std::move(type)).event_notifier(events ? 1 : 0);
  if (organizes) {
    o.organized_by(parent);
  } else {
    o.component_of(parent);
  }
  if (!description.empty()) o.description(text(description));
  b.insert(std::move(o));
}

// Packs a UNECE unit code into an integer, first character highest, as OPC UA defines unit ids.
// "P1" is 0x50 and 0x31, giving 0x5031 or 20529. Four characters fill the 32 bits; a longer code
// would lose its leading ones.
std::int32_t unece_id(std::string_view code) {
  std::uint32_t v = 0;
  for (unsigned char c : code) v = (v << 8) | c;
  return static_cast<std::int32_t>(v);
}

// Has to name the same type as the Variant that plant_value builds, so a new PlantValueType needs
// a case in both switches. The numbers are built-in type ids in namespace 0.
NodeId data_type_of(PlantValueType t) {
  switch (t) {
    case PlantValueType::Double: return NodeId(0, 11U);
    case PlantValueType::Float: return NodeId(0, 10U);
    case PlantValueType::Boolean: return NodeId(0, 1U);
    case PlantValueType::UInt16: return NodeId(0, 5U);
    case PlantValueType::UInt32: return NodeId(0, 7U);
  }
  return NodeId(0, 11U);
}

// The property id extends the variable's tag, as in Intake.P101.Speed.EURange, and stays in the
// variable's namespace. The browse name is given no namespace index because these are standard
// property names. A rank of -1 means a scalar and 1 a one-dimensional array.
void add_property(BuildContext& b, const PlantVariable& row, std::string_view name, NodeId data_type, std::int32_t rank,
                  Variant value) {
  VariableBuilder p(sid(row.node_id.namespace_index, fmt::format("{}.{}", row.tag, name)), QualifiedName(name), name);
  p.data_type(std::move(data_type)).value_rank(rank).access_level(access_level::kCurrentRead)
      .user_access_level(access_level::kCurrentRead).has_type_definition(kPropertyType).property_of(row.node_id);
  p.value(std::move(value));
  b.insert(std::move(p));
}

// The name of the enum value equal to a whole-number initial value; empty otherwise.
std::string_view value_as_text(const PlantVariable& row, const DataValue& initial) {
  // Three integer types are tried, and at most one matches. A float, a boolean or a missing value
  // leaves v unset and ends in the empty text, as does a number that enum_values does not list.
  std::optional<std::int64_t> v;
  if (initial.value) {
    if (auto* u16 = initial.value->get_if<std::uint16_t>()) v = *u16;
    if (auto* i32 = initial.value->get_if<std::int32_t>()) v = *i32;
    if (auto* u32 = initial.value->get_if<std::uint32_t>()) v = *u32;
  }
  if (!v) return "";
  for (const auto& e : row.enum_values) {
    if (e.value == *v) return e.name;
  }
  return "";
}

void add_variable(BuildContext& b, const PlantVariable& row, const DataValue& initial) {
  // Reading is the baseline, and the row's flags add the other bits. Intake.P101.Speed therefore
  // offers history, and the setpoints accept writes.
  std::uint8_t access = access_level::kCurrentRead;
  if (row.writable) access |= access_level::kCurrentWrite;
  if (row.historizing) access |= access_level::kHistoryRead;
  const std::uint16_t ns = row.node_id.namespace_index;
  VariableBuilder v(row.node_id, QualifiedName(ns, UAString(row.name)), row.name);
  v.data_type(data_type_of(row.value_type)).value_rank(-1).access_level(access).user_access_level(access)
      .minimum_sampling_interval(row.minimum_sampling_interval).historizing(row.historizing);
  if (!row.description.empty()) v.description(text(row.description));
  // A unit takes precedence over enum values: a row with both would be typed as analog, though it
  // would still get both groups of properties below.
  v.has_type_definition(row.unit ? kAnalogItemType : !row.enum_values.empty() ? kMultiStateValueDiscreteType
                                                                             : kBaseDataVariableType);
  if (row.in_folder) {
    v.organized_by(row.parent_id);
  } else {
    v.component_of(row.parent_id);
  }
  // Set on the node directly so that the whole DataValue is kept, with its status and timestamps.
  // Rows such as the F202 turbidity rely on this to start out with their bad status.
  v.node().value = initial;
  b.insert(std::move(v));

  // Range and unit come from the same EngineeringUnit, so the two properties describe the same
  // scale. For Intake.P101.Speed that is 0 to 1800 in r/min.
  if (row.unit) {
    tarnwick_types::Range range;
    range.low = row.unit->low;
    range.high = row.unit->high;
    add_property(b, row, "EURange", NodeId(0, 884U), -1, Variant(ExtensionObject::from(range)));
    tarnwick_types::EUInformation eu;
    eu.namespace_uri = UAString("http://www.opcfoundation.org/UA/units/un/cefact");
    eu.unit_id = unece_id(row.unit->code);
    eu.display_name = text(row.unit->display);
    eu.description = text("");
    add_property(b, row, "EngineeringUnits", NodeId(0, 887U), -1, Variant(ExtensionObject::from(eu)));
  }
  if (!row.enum_values.empty()) {
    std::vector<ExtensionObject> values;
    for (const auto& e : row.enum_values) {
      tarnwick_types::EnumValueType ev;
      ev.value = e.value;
      ev.display_name = text(e.name);
      ev.description = text("");
      values.push_back(ExtensionObject::from(ev));
    }
    add_property(b, row, "EnumValues", NodeId(0, 7594U), 1, Variant(tarnwick_types::Array(std::move(values))));
    // Worked out from the initial sample: FaultCode starts at 0, so the text is "none".
    add_property(b, row, "ValueAsText", NodeId(0, 21U), -1, Variant(text(value_as_text(row, initial))));
  }
}

// Describes one scalar method argument. The type is a built-in type number in namespace 0: 1 is
// Boolean, 5 is UInt16 and 7 is UInt32.
Argument argument(std::string_view name, std::uint32_t type, std::string_view description) {
  Argument a;
  a.name = UAString(name);
  a.data_type = NodeId(0, type);
  a.value_rank = -1;
  a.description = text(description);
  return a;
}

// Adds a method below an object and registers its id with the action and the pump or filter
// number. SimNodes::method can then turn the id of a called method back into what to do and on
// which unit.
void add_method(BuildContext& b, SimNodes& nodes, const NodeId& object, std::string_view name,
                SimNodes::MethodAction action, std::uint8_t index) {
  const std::uint16_t ns = object.namespace_index;
  // Cuts the two-character type prefix off the identifier's text, so the object must have a string
  // id. Intake.P101 with Start gives Intake.P101.Start.
  const std::string base = fmt::format("{}.{}", object.identifier.fmt_text().substr(2), name);
  MethodBuilder m(sid(ns, base), QualifiedName(ns, UAString(name)), name);
  m.component_of(object);
  if (action == SimNodes::MethodAction::StartBackwash) {
    m.description(text("Starts a backwash cycle; refused while the other filter is backwashing."));
    const Argument in[] = {argument("DurationSeconds", 5, "Water phase, 120-900 s"),
                           argument("AirScour", 1, "Run the air-scour phase first")};
    const Argument out[] = {argument("BackwashId", 7, "Identifier of the started backwash")};
    // Both argument nodes are made from m, so they have to be inserted before m is moved away
    // below.
    b.insert(m.argument_property(sid(ns, base + ".InputArguments"), "InputArguments", in));
    b.insert(m.argument_property(sid(ns, base + ".OutputArguments"), "OutputArguments", out));
  }
  // Read while m is still whole; the next line moves it into the insertion, and registration needs
  // the id afterwards.
  const NodeId id = m.node().base.node_id;
  b.insert(std::move(m));
  nodes.register_method(id, action, index);
}

}  // namespace

// Turns P101 into P-101. The empty check is needed because substr(1) on an empty view throws
// std::out_of_range.
std::string tag_display_form(std::string_view tag) {
  if (tag.empty()) return {};
  return fmt::format("{}-{}", tag.substr(0, 1), tag.substr(1));
}

// Builds the node tree and the SimNodes that feeds it. It takes no lock on the space itself, so
// the caller has to hold the exclusive one, as SimNodeManager::init does. A null alarms pointer
// leaves out the condition nodes.
PlantBuild sim_build_address_space(tarnwick_types::NamespaceMap& namespaces, AddressSpace& space,
                                   std::shared_ptr<FaultCell> faults, const std::shared_ptr<SimAlarms>& alarms) {
  // The indexes come from the namespace map, with a fixed fallback when registration yields none.
  // Later ids are built from ns and di, so the tree stays consistent even at an unusual index.
  const std::uint16_t ns = namespaces.add_namespace(kPlantNamespaceUri).value_or(kPlantNamespace);
  const std::uint16_t di = namespaces.add_namespace(kDiNamespaceUri).value_or(3);
  // The map and the address space each take the registration, and both must hold the same index
  // for a URI.
  space.add_namespace(std::string(kPlantNamespaceUri), ns);
  space.add_namespace(std::string(kDiNamespaceUri), di);
  if (ns != kPlantNamespace) {
    LUMVAR_ERROR(kNodesTarget, "simulator: the plant namespace is not at its usual index; the alarms' ids are wrong",
                 lumvar::log::field("ns", ns));
  }
  PlantState plant;
  // This one start time dates the initial samples, the history and the hour counters, so they line
  // up.
  plant.start_ms = wall_clock_ms();
  auto nodes = std::make_shared<SimNodes>(plant_variables(ns), std::move(faults), plant);
  BuildContext b{space};

  // The pump and device types share the number 1002 without clashing, because they lie in
  // different namespaces.
  const NodeId pump_type(ns, 1002U), filter_type(ns, 1003U), tank_type(ns, 1004U), device_type(di, 1002U);
  for (auto [id, qn] : {std::pair{pump_type, QualifiedName(ns, UAString("PumpType"))},
                        std::pair{filter_type, QualifiedName(ns, UAString("FilterType"))},
                        std::pair{tank_type, QualifiedName(ns, UAString("TankType"))},
                        std::pair{device_type, QualifiedName(di, UAString("DeviceType"))}}) {
    ObjectTypeBuilder t(id, qn, qn.name.view());
    t.subtype_of(kBaseObjectType);
    b.insert(std::move(t));
  }

  add_folder(b, ns, "Plant", kObjectsFolder, "Plant model: one object per equipment, string NodeIds by tag.", true);
  for (auto area : {"Intake", "Filtration", "Dosing", "Storage"}) add_folder(b, ns, area, sid(ns, "Plant"), "", false);
  // The equipment ids made here must equal the prefixes in plant_variables, since a variable finds
  // its parent by id. A new pump therefore needs an entry in both places.
  for (auto tag : {"P101", "P102"}) {
    const auto dashed = tag_display_form(tag);
    add_equipment(b, sid(ns, fmt::format("Intake.{}", tag)), QualifiedName(ns, UAString(tag)), "Pump " + dashed,
                  pump_type, sid(ns, "Intake"), true, "Raw water pump " + dashed, true);
  }
  for (auto tag : {"F201", "F202"}) {
    add_equipment(b, sid(ns, fmt::format("Filtration.{}", tag)), QualifiedName(ns, UAString(tag)),
                  "Filter " + tag_display_form(tag), filter_type, sid(ns, "Filtration"), true, "", true);
  }
  add_equipment(b, sid(ns, "Storage.T301"), QualifiedName(ns, UAString("T301")), "Tank T-301", tank_type,
                sid(ns, "Storage"), true, "", true);
  // The device set hangs under the Objects folder, beside Plant and not inside it.
  const NodeId device_set(di, 5001U);
  add_equipment(b, device_set, QualifiedName(di, UAString("DeviceSet")), "DeviceSet", kBaseObjectType, kObjectsFolder,
                true, "The plant's field devices, laid out as the standard devices information model has them.",
                false);
  // The id stays in the plant namespace although its parent is in the device one, because the RTU
  // rows name Devices.RTU7 in the plant namespace as their parent.
  add_equipment(b, sid(ns, "Devices.RTU7"), QualifiedName(ns, UAString("RTU7")), "Remote RTU-7", device_type,
                device_set, false, "Outlet station behind a radio gateway (DI device).", false);

  for (const auto& row : nodes->variables()) {
    // Refreshing rows start on the 50 ms grid that generator_tick uses; the others are backdated
    // by their age. A start at 1000120 gives 1000100 for a refreshing row, while OutletFlow is
    // dated 372000 ms before the start.
    const std::int64_t t = row.refresh_ms > 0 ? plant.start_ms - plant.start_ms % 50 : plant.start_ms - row.initial_age_ms;
    add_variable(b, row, sim_sample_value(row, t, t, plant));
  }
  // p and f are stored as the method's index and must match the slots of running and backwash that
  // plant_variables gives the same equipment.
  for (std::uint8_t p = 0; p < 2; ++p) {
    const NodeId pump = sid(ns, p == 0 ? "Intake.P101" : "Intake.P102");
    add_method(b, *nodes, pump, "Start", SimNodes::MethodAction::Start, p);
    add_method(b, *nodes, pump, "Stop", SimNodes::MethodAction::Stop, p);
  }
  for (std::uint8_t f = 0; f < 2; ++f) {
    add_method(b, *nodes, sid(ns, f == 0 ? "Filtration.F201" : "Filtration.F202"), "StartBackwash",
               SimNodes::MethodAction::StartBackwash, f);
  }
  // Takes the same start_ms that the SimNodes constructor rounded into last_history_ms, so the
  // first appended second follows the last filled one with no gap or duplicate.
  nodes->fill_history(plant.start_ms);

  if (alarms) {
    alarms->with_alarms([&](std::vector<SimAlarm>& list) {
      for (const auto& a : list) {
        // Two kinds are told apart: whatever is not LevelHigh is presented as the RTU-7
        // communication loss.
        const bool level = a.kind == AlarmKind::LevelHigh;
        ObjectBuilder o(a.condition_id, QualifiedName(alarms->ns(), UAString(level ? "LevelHigh" : "CommLoss")),
                        level ? "Tank T-301 level high" : "Remote RTU-7 comm loss");
        o.has_type_definition(NodeId(0, level ? 9482U : 10637U));
        // The reference is inverse because HasCondition runs from the source to its condition,
        // while the node being built is the condition.
        o.reference(a.source_node, kHasCondition, ReferenceDirection::Inverse);
        o.insert(space);
      }
    });
  }
  nodes->node_count = b.node_count;
  LUMVAR_DEBUG(kNodesTarget, "simulator address space built", lumvar::log::field("nodes", b.node_count),
               lumvar::log::field("signals", nodes->variables().size()));
  return PlantBuild{std::move(nodes), ns, di};
}

// ---- the manager ----

namespace {

// The plant's answers behind the in-memory manager's checks.
class PlantHooks final : public tarnwick_server::InMemoryNodeManagerHooks {
 public:
  // Holds shared pointers, so the plant, the space and the cache live at least as long as the
  // hooks that use them.
  PlantHooks(std::shared_ptr<SimNodes> nodes, std::shared_ptr<tarnwick_server::AddressSpaceLock> space,
             std::shared_ptr<tarnwick_server::SubscriptionCache> cache, std::size_t history_values_per_turn)
      : nodes_(std::move(nodes)),
        space_(std::move(space)),
        cache_(std::move(cache)),
        history_values_per_turn_(history_values_per_turn) {}

  std::string_view name() const override { return "opc-lumvar-sim"; }
  // Nothing is listed here; SimNodeManager::namespaces_for_user reports the plant's two
  // namespaces.
  std::vector<tarnwick_server::NamespaceRecord> namespaces(const tarnwick_server::RequestContext&) const override {
    return {};
  }
  // The result covers the operation as a whole and is success here, so a refusal of a single write
  // has to be recorded in its item. The same holds for call below.
  asio::awaitable<tarnwick_server::OpResult> write(const tarnwick_server::RequestContext& ctx,
                                                   tarnwick_server::AddressSpaceLock& space,
                                                   tarnwick_server::Items<tarnwick_server::WriteOperation> items) override {
    plant_write(*nodes_, ctx, space, cache_.get(), items);
    co_return tarnwick_server::OpResult{};
  }
  asio::awaitable<tarnwick_server::OpResult> call(const tarnwick_server::RequestContext&,
                                                  tarnwick_server::Items<tarnwick_server::CallOperation> items) override {
    // No address space is passed to this hook, hence the space_ member. It must be the one the
    // inner manager serves; init gives both the same pointer.
    plant_call(*nodes_, *space_, cache_.get(), items);
    co_return tarnwick_server::OpResult{};
  }
  // The details and items are borrowed from the caller and used across the co_await, so they have
  // to stay alive until the read finishes. The per-turn limit set at construction goes along with
  // the request.
  asio::awaitable<tarnwick_server::OpResult> history_read_raw_modified(
      const tarnwick_server::RequestContext&, const tarnwick_types::ReadRawModifiedDetails& d,
      tarnwick_server::Items<tarnwick_server::HistoryReadOperation> items, tarnwick_types::TimestampsToReturn ts) override {
    co_await history_read_raw_nodes(*nodes_, d, items, ts, history_values_per_turn_);
    co_return tarnwick_server::OpResult{};
  }
  asio::awaitable<tarnwick_server::OpResult> history_read_processed(
      const tarnwick_server::RequestContext&, const tarnwick_types::ReadProcessedDetails& d,
      tarnwick_server::Items<tarnwick_server::HistoryReadOperation> items, tarnwick_types::TimestampsToReturn ts) override {
    co_await history_read_processed_nodes(*nodes_, d, items, ts, history_values_per_turn_);
    co_return tarnwick_server::OpResult{};
  }

 private:
  std::shared_ptr<SimNodes> nodes_;
  std::shared_ptr<tarnwick_server::AddressSpaceLock> space_;
  std::shared_ptr<tarnwick_server::SubscriptionCache> cache_;
  std::size_t history_values_per_turn_;
};

}  // namespace

// Until init has created the plant and its space there is nowhere to put values, so a batch
// arriving earlier is dropped without an error.
void SimNodeManager::store(ValueBatch batch) const {
  if (!nodes_ || !space_) return;
  nodes_->set_value(*space_, cache_.get(), std::move(batch));
}

// Ignores the request context, so users get the same two records. The indexes are those init
// stored from the build.
std::vector<tarnwick_server::NamespaceRecord> SimNodeManager::namespaces_for_user(const tarnwick_server::RequestContext&) const {
  // Reported at the indexes the namespaces were registered at, so that the records agree with
  // the NamespaceArray.
  std::vector<tarnwick_server::NamespaceRecord> out;
  for (auto [uri, index] : {std::pair{kPlantNamespaceUri, plant_ns_}, std::pair{kDiNamespaceUri, di_ns_}}) {
    tarnwick_server::NamespaceRecord r;
    r.namespace_uri = std::string(uri);
    r.namespace_index = index;
    out.push_back(std::move(r));
  }
  return out;
}

// Sets up the manager in dependency order: the space, the nodes built into it, the cache, then the
// inner manager that uses them.
asio::awaitable<void> SimNodeManager::init(tarnwick_nodes::DefaultTypeTree& type_tree,
                                           tarnwick_server::ServerContext context) {
  space_ = std::make_shared<tarnwick_server::AddressSpaceLock>();
  PlantBuild built;
  {
    // The exclusive lock covers the build and is released with this block, so it is not held
    // across the co_await below.
    std::unique_lock lock(space_->mutex);
    built = sim_build_address_space(type_tree.namespaces_mut(), space_->space, faults_, alarms_);
  }
  nodes_ = built.nodes;
  plant_ns_ = built.plant_ns;
  di_ns_ = built.di_ns;
  owned_ = {built.plant_ns, built.di_ns};
  // Read from context before the last line moves it away. cache_ must also be set before
  // PlantHooks is created, as the hooks take their copy of the pointer at that point.
  cache_ = context.subscriptions;
  type_tree_ = context.type_tree;
  // The forwarding methods test inner_ for null, so it is assigned after the members its hooks
  // depend on.
  inner_ = std::make_unique<tarnwick_server::InMemoryNodeManager>(space_, std::make_unique<PlantHooks>(nodes_, space_, cache_, history_values_per_turn_));
  co_await inner_->init(type_tree, std::move(context));
}

// Expands to statements that end the coroutine, so it must be the last thing in a body. The
// fallback is used before init has created inner_. Commas in an argument have to sit inside
// parentheses, as they do in the calls below, or the preprocessor would split it.
#define SIM_FORWARD(call, fallback)   \
  if (!inner_) co_return fallback;    \
  co_return co_await inner_->call;

// Without a result to return, a call before init simply leaves the requests as they are.
asio::awaitable<void> SimNodeManager::resolve_external_references(const Ctx& c, Items<tarnwick_server::ExternalReferenceRequest> i) {
  if (inner_) co_await inner_->resolve_external_references(c, i);
}
asio::awaitable<tarnwick_server::OpResult> SimNodeManager::read(const Ctx& c, double max_age, TTR t,
                                                                Items<tarnwick_server::ReadOperation> i) {
  SIM_FORWARD(read(c, max_age, t, i), std::unexpected(StatusCode::BadServiceUnsupported))
}
// Reaches PlantHooks through the inner manager. The history methods fall back to a
// history-specific status, unlike read and write.
asio::awaitable<tarnwick_server::OpResult> SimNodeManager::history_read_raw_modified(
    const Ctx& c, const tarnwick_types::ReadRawModifiedDetails& d, Items<tarnwick_server::HistoryReadOperation> i, TTR t) {
  SIM_FORWARD(history_read_raw_modified(c, d, i, t), std::unexpected(StatusCode::BadHistoryOperationUnsupported))
}
asio::awaitable<tarnwick_server::OpResult> SimNodeManager::history_read_processed(
    const Ctx& c, const tarnwick_types::ReadProcessedDetails& d, Items<tarnwick_server::HistoryReadOperation> i, TTR t) {
  SIM_FORWARD(history_read_processed(c, d, i, t), std::unexpected(StatusCode::BadHistoryOperationUnsupported))
}
// PlantHooks has no handler for at-time reads, nor for events, annotations or history updates, so
// those four are answered without any plant code.
asio::awaitable<tarnwick_server::OpResult> SimNodeManager::history_read_at_time(
    const Ctx& c, const tarnwick_types::ReadAtTimeDetails& d, Items<tarnwick_server::HistoryReadOperation> i, TTR t) {
  SIM_FORWARD(history_read_at_time(c, d, i, t), std::unexpected(StatusCode::BadHistoryOperationUnsupported))
}
asio::awaitable<tarnwick_server::OpResult> SimNodeManager::history_read_events(
    const Ctx& c, const tarnwick_types::ReadEventDetails& d, Items<tarnwick_server::HistoryReadOperation> i, TTR t) {
  SIM_FORWARD(history_read_events(c, d, i, t), std::unexpected(StatusCode::BadHistoryOperationUnsupported))
}
asio::awaitable<tarnwick_server::OpResult> SimNodeManager::history_read_annotations(
    const Ctx& c, const tarnwick_types::ReadAnnotationDataDetails& d, Items<tarnwick_server::HistoryReadOperation> i,
    TTR t) {
  SIM_FORWARD(history_read_annotations(c, d, i, t), std::unexpected(StatusCode::BadHistoryOperationUnsupported))
}
asio::awaitable<tarnwick_server::OpResult> SimNodeManager::history_update(const Ctx& c,
                                                                          Items<tarnwick_server::HistoryUpdateOperation> i) {
  SIM_FORWARD(history_update(c, i), std::unexpected(StatusCode::BadHistoryOperationUnsupported))
}
// A client write travels from here through the inner manager to PlantHooks::write and plant_write,
// whereas store bypasses that path.
asio::awaitable<tarnwick_server::OpResult> SimNodeManager::write(const Ctx& c, Items<tarnwick_server::WriteOperation> i) {
  SIM_FORWARD(write(c, i), std::unexpected(StatusCode::BadServiceUnsupported))
}
asio::awaitable<tarnwick_server::OpResult> SimNodeManager::browse(const Ctx& c, Items<tarnwick_server::BrowseNode> i) {
  SIM_FORWARD(browse(c, i), std::unexpected(StatusCode::BadServiceUnsupported))
}
asio::awaitable<tarnwick_server::OpResult> SimNodeManager::translate_browse_paths_to_node_ids(
    const Ctx& c, Items<tarnwick_server::BrowsePathItem> i) {
  SIM_FORWARD(translate_browse_paths_to_node_ids(c, i), std::unexpected(StatusCode::BadServiceUnsupported))
}
// The one forwarder whose fallback is success: before init the items are left alone and no error
// is raised.
asio::awaitable<tarnwick_server::OpResult> SimNodeManager::register_nodes(const Ctx& c,
                                                                          Items<tarnwick_server::RegisterNodeItem> i) {
  SIM_FORWARD(register_nodes(c, i), tarnwick_server::OpResult{})
}
asio::awaitable<tarnwick_server::OpResult> SimNodeManager::create_monitored_items(
    const Ctx& c, Items<tarnwick_server::CreateMonitoredItem> i) {
  SIM_FORWARD(create_monitored_items(c, i), std::unexpected(StatusCode::BadServiceUnsupported))
}
// Like the next two methods, it returns nothing, so a call before init has no effect and reports
// no failure.
asio::awaitable<void> SimNodeManager::modify_monitored_items(const Ctx& c,
                                                             std::span<const tarnwick_server::MonitoredItemUpdate* const> i) {
  if (inner_) co_await inner_->modify_monitored_items(c, i);
}
asio::awaitable<void> SimNodeManager::set_monitoring_mode(const Ctx& c, tarnwick_types::MonitoringMode m,
                                                          std::span<const tarnwick_server::MonitoredItemRef* const> i) {
  if (inner_) co_await inner_->set_monitoring_mode(c, m, i);
}
asio::awaitable<void> SimNodeManager::delete_monitored_items(const Ctx& c,
                                                             std::span<const tarnwick_server::MonitoredItemRef* const> i) {
  if (inner_) co_await inner_->delete_monitored_items(c, i);
}
// Method calls end in plant_call, by way of PlantHooks::call.
asio::awaitable<tarnwick_server::OpResult> SimNodeManager::call(const Ctx& c, Items<tarnwick_server::CallOperation> i) {
  SIM_FORWARD(call(c, i), std::unexpected(StatusCode::BadServiceUnsupported))
}

#undef SIM_FORWARD

}  // namespace opc_engine::sim
