// Event filter evaluation per event: a where clause of five comparisons joined by And/Or,
// against the same work written out by hand (the field lookups, the comparisons and the
// compiled pattern) as the floor measured in the same run.

#include <benchmark/benchmark.h>

#include <re2/re2.h>

#include "tarnwick/nodes/events/filter.hpp"

namespace event_filter_bench {

namespace {

using namespace tarnwick_nodes;
using tarnwick_types::ContentFilterElement;
using tarnwick_types::ElementOperand;
using tarnwick_types::LiteralOperand;

// Wraps a constant as an operand. literal(), element() and field() supply the operand lists that
// op() packs into the elements of the where clause.
ExtensionObject literal(Variant v) {
  LiteralOperand l;
  l.value = std::move(v);
  return ExtensionObject::from(std::move(l));
}
// Points at another element of the same clause by its zero-based place in the vector, so inserting
// or moving an element in Fixture means renumbering these calls.
ExtensionObject element(std::uint32_t i) {
  ElementOperand e;
  e.index = i;
  return ExtensionObject::from(e);
}
// Names an event field by a one-step path from BaseEventType. The type, the attribute and the path
// are those the floor passes to get_field, so both benchmarks look up the same fields.
ExtensionObject field(const char* name) {
  SimpleAttributeOperand s;
  s.type_definition_id = NodeId(0, event_type_ids::kBaseEventType);
  s.browse_path = std::vector<QualifiedName>{QualifiedName(name)};
  s.attribute_id = 13;
  return ExtensionObject::from(std::move(s));
}
ContentFilterElement op(FilterOperator o, std::vector<ExtensionObject> operands) {
  ContentFilterElement e;
  e.filter_operator = o;
  e.filter_operands = std::move(operands);
  return e;
}

// Parses the clause once, ahead of the timed loop, so that the loop measures matching alone.
struct Fixture {
  DefaultTypeTree tree;
  BaseEventType event;
  ParsedContentFilter filter;

  Fixture() {
    // The types go in before the parse, which is given this tree too.
    tree.add_type_node(NodeId(0, event_type_ids::kBaseEventType), NodeId(0, 58u), tarnwick_types::NodeClass::ObjectType);
    tree.add_type_node(NodeId(0, event_type_ids::kSystemEventType), NodeId(0, event_type_ids::kBaseEventType),
                       tarnwick_types::NodeClass::ObjectType);
    event.event_type = NodeId(0, event_type_ids::kSystemEventType);
    // 700 passes the threshold of 500, and the message starts with Tank and ends with high, so the
    // result rests on the Or.
    event.severity = 700;
    event.source_name = "T-301";
    event.message = LocalizedText("Tank T-301 level high");
    event.source_node = NodeId(2, "T-301");
    // Five clauses: Severity >= 500, Message Like "Tank%high", SourceName = literal (not
    // comparable: strings, so false), OfType SystemEventType, Severity in a list.
    ContentFilter where;
    where.elements = std::vector<ContentFilterElement>{
        op(FilterOperator::And, {element(1), element(2)}),
        op(FilterOperator::And, {element(3), element(4)}),
        op(FilterOperator::Or, {element(5), element(6)}),
        op(FilterOperator::GreaterThanOrEqual, {field("Severity"), literal(Variant(std::uint16_t{500}))}),
        op(FilterOperator::Like, {field("Message"), literal(Variant("Tank%high"))}),
        op(FilterOperator::Equals, {field("SourceName"), literal(Variant("T-301"))}),
        op(FilterOperator::OfType, {literal(Variant(NodeId(0, event_type_ids::kSystemEventType)))}),
    };
    // Element 0 joins 1 and 2, element 1 joins the severity and message tests, and element 2 needs
    // either the name or the type. The clause must be one that parses, as the filter is moved
    // straight out of the result.
    auto parsed = ParsedContentFilter::parse(std::move(where), tree);
    filter = std::move(*parsed.filter);
  }
};

void BM_EventFilterFiveClauses(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.filter.matches(f.event, f.tree));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventFilterFiveClauses);

// The floor: the three field lookups, the compiled pattern and the subtype test, hand-wired.
void BM_EventFilterFiveClausesFloor(benchmark::State& state) {
  // Taken for its event and tree; the parsed filter goes unused here.
  Fixture f;
  RE2::Options o;
  // Lets the dot match line breaks too, so .* can span a message of several lines.
  o.set_dot_nl(true);
  const RE2 pattern("Tank.*high", o);
  const NodeId base(0, event_type_ids::kBaseEventType);
  const NodeId system(0, event_type_ids::kSystemEventType);
  // The paths are built outside the loop, so their allocations stay out of the floor.
  const std::vector<QualifiedName> severity{QualifiedName("Severity")};
  const std::vector<QualifiedName> message{QualifiedName("Message")};
  const std::vector<QualifiedName> source{QualifiedName("SourceName")};
  for (auto _ : state) {
    Variant s = f.event.get_field(base, 13, NumericRange::none(), severity);
    Variant m = f.event.get_field(base, 13, NumericRange::none(), message);
    Variant n = f.event.get_field(base, 13, NumericRange::none(), source);
    // get_if gives null for another type, so such a field makes its test false.
    const auto* sv = s.get_if<std::uint16_t>();
    const auto* mv = m.get_if<LocalizedText>();
    const bool severe = sv != nullptr && *sv >= 500;
    const bool like = mv != nullptr && RE2::FullMatch(mv->text.view(), pattern);
    // False whatever the name holds, which leaves the Or to the subtype test.
    const bool named = n.get_if<UAString>() != nullptr && false;
    const bool typed = f.tree.is_subtype_of(f.event.event_type_id(), system);
    benchmark::DoNotOptimize(severe && like && (named || typed));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventFilterFiveClausesFloor);

}  // namespace

}  // namespace event_filter_bench
