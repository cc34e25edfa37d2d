// Random event filters and where clauses through validation and evaluation. The first byte picks
// the kind (an EventFilter, or a bare ContentFilter as a query sends); the rest is its encoding.
// Validation must answer with statuses, and every filter it accepts must evaluate against a
// plain event and an alarm without hanging.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "support/target.hpp"
#include "tarnwick/nodes/events/filter.hpp"
#include "tarnwick/types/types.hpp"

namespace event_filter {

using namespace tarnwick_types;
using namespace tarnwick_nodes;

namespace {

const DefaultTypeTree& tree() {
  static const DefaultTypeTree t = [] {
    DefaultTypeTree t;
    const std::pair<std::uint32_t, std::uint32_t> chain[] = {
        {event_type_ids::kBaseEventType, 58},
        {event_type_ids::kConditionType, event_type_ids::kBaseEventType},
        {event_type_ids::kAcknowledgeableConditionType, event_type_ids::kConditionType},
        {event_type_ids::kAlarmConditionType, event_type_ids::kAcknowledgeableConditionType},
        {event_type_ids::kLimitAlarmType, event_type_ids::kAlarmConditionType},
        {event_type_ids::kExclusiveLimitAlarmType, event_type_ids::kLimitAlarmType},
        {event_type_ids::kExclusiveLevelAlarmType, event_type_ids::kExclusiveLimitAlarmType},
    };
    // Each row's parent is the child of the row before, so supertypes go in first and the chain
    // links the level alarm up to the base event.
    for (auto [child, parent] : chain) t.add_type_node(NodeId(0, child), NodeId(0, parent), NodeClass::ObjectType);
    t.add_property(NodeId(0, event_type_ids::kConditionType), NodeId(0, 9118u), {QualifiedName("Retain")},
                   NodeClass::Variable);
    return t;
  }();
  return t;
}

// One event from each end of the type chain above, built on first use and handed out const, so the
// inputs share them without rebuilding.
const std::vector<std::unique_ptr<Event>>& events() {
  static const std::vector<std::unique_ptr<Event>> all = [] {
    std::vector<std::unique_ptr<Event>> out;
    auto plain = std::make_unique<BaseEventType>();
    plain->event_type = NodeId(0, event_type_ids::kBaseEventType);
    plain->severity = 500;
    plain->message = LocalizedText("Tank T-301 level high");
    // An array field beside the scalar ones, so that a clause reading it meets an array value.
    plain->condition_sub_class_id = std::vector<NodeId>{NodeId(1, "a"), NodeId(1, "b")};
    out.push_back(std::move(plain));
    auto alarm = std::make_unique<ExclusiveLevelAlarmType>();
    alarm->event_type = NodeId(0, event_type_ids::kExclusiveLevelAlarmType);
    alarm->severity = 900;
    alarm->retain = true;
    alarm->exclusive_active_state.id = true;
    out.push_back(std::move(alarm));
    return out;
  }();
  return all;
}

// Small limits keep a single input cheap: an array of 65 entries or a string of 257 bytes is
// already over them.
const EncodingContext& ctx() {
  static const EncodingContext c = [] {
    DecodingOptions o;
    o.max_string_length = 256;
    o.max_byte_string_length = 256;
    o.max_array_length = 64;
    o.max_decoding_depth = 8;
    return EncodingContext(o);
  }();
  return c;
}

void run_where(ContentFilter where) {
  auto parsed = ParsedContentFilter::parse(std::move(where), tree());
  // Checked ahead of evaluation: an accepted filter with more than kMaxFilterElements elements is
  // itself a failure, whatever it would match.
  if (parsed.filter && parsed.filter->size() > kMaxFilterElements) std::abort();
  if (!parsed.filter) return;
  for (const auto& e : events()) {
    (void)parsed.filter->matches(*e, tree());
    // Evaluates each element on its own as well, so elements that the overall match does not reach
    // are run too.
    for (std::size_t i = 0; i < parsed.filter->size(); ++i) (void)parsed.filter->evaluate_element(*e, tree(), i);
  }
}

}  // namespace

LUMVAR_FUZZ_TARGET(event_filter) {
  if (size < 1) return 0;
  BinaryReader r(std::span<const std::uint8_t>(data + 1, size - 1));
  // Only the lowest bit counts: 1 and 3 both mean a bare ContentFilter, 0 and 2 an EventFilter.
  if (data[0] & 1) {
    auto where = decode_binary<ContentFilter>(r, ctx());
    if (where) run_where(std::move(*where));
    return 0;
  }
  auto filter = decode_binary<EventFilter>(r, ctx());
  if (!filter) return 0;
  std::vector<ParsedSimpleAttributeOperand> selects;
  if (filter->select_clauses) {
    for (auto& s : *filter->select_clauses) {
      // The clause is moved out of the filter, whose select list is not read again. One that fails
      // to parse is dropped, and the others are still read from both events.
      auto p = ParsedSimpleAttributeOperand::parse(std::move(s), tree());
      if (p) selects.push_back(std::move(*p));
    }
  }
  for (const auto& e : events()) {
    for (const auto& s : selects) (void)s.get_field(*e);
  }
  run_where(std::move(filter->where_clause));
  return 0;
}

}  // namespace event_filter
