// What event subscriptions and condition methods send: the filter's select and
// where clauses, the fields kept after the server's answer, the method calls.
#include <gtest/gtest.h>

#include "alarms/alarms.hpp"

namespace opc_engine::detail {
namespace {

namespace tt = tarnwick_types;

// The operand is taken as an ElementOperand and dereferenced at once, so the test calls this only
// after it has seen an Or element.
std::uint32_t operand_index(const tt::ExtensionObject& o) { return o.as<tt::ElementOperand>()->index; }
// Unwraps a literal operand in three steps: the variant it holds, the NodeId in that, and the
// NodeId's numeric identifier. Each step is dereferenced unchecked, so it suits filters built from
// numeric type ids, as here.
std::uint32_t literal_type(const tt::ExtensionObject& o) {
  const auto* lit = o.as<tt::LiteralOperand>();
  const auto* id = lit->value.get_if<tt::NodeId>();
  return *id->identifier.numeric();
}

TEST(EventFilterWhere, OfTypeChainsForEveryCount) {
  struct Case {
    std::size_t types;
    std::vector<std::string> shape;  // "Or a b" or "T n"
  };
  // An Or names its operands by their index in the element list. For three types, element 0 joins
  // element 1 (type 1) with element 2, which is itself an Or joining elements 3 and 4 (types 2 and
  // 3). So n types take 2n - 1 elements, 5 for three and 7 for four, and no types take none.
  std::vector<Case> cases = {
      {0, {}},
      {1, {"T 1"}},
      {3, {"Or 1 2", "T 1", "Or 3 4", "T 2", "T 3"}},
      {4, {"Or 1 2", "T 1", "Or 3 4", "T 2", "Or 5 6", "T 3", "T 4"}},
  };
  for (const auto& c : cases) {
    std::vector<NodeId> types;
    // Ids count from 1, so the number after T in a shape also tells the type's place in the input.
    for (std::uint32_t i = 1; i <= c.types; ++i) types.push_back(NodeId{0, i});
    std::vector<tt::ContentFilterElement> out;
    build_of_type_filter(types, out);
    std::vector<std::string> shape;
    for (const auto& e : out) {
      const auto& ops = *e.filter_operands;
      if (e.filter_operator == tt::FilterOperator::Or) {
        shape.push_back(fmt::format("Or {} {}", operand_index(ops[0]), operand_index(ops[1])));
      } else {
        EXPECT_EQ(e.filter_operator, tt::FilterOperator::OfType);
        shape.push_back(fmt::format("T {}", literal_type(ops[0])));
      }
    }
    EXPECT_EQ(shape, c.shape) << c.types << " types";
  }
}

// A where clause lets the server's overflow note through, else the engine would never learn that
// events were lost; no where clause, or one that names it or every event, is left as it is.
TEST(EventFilterWhere, TheOverflowNotePassesEveryWhereClause) {
  const NodeId alarm{0, std::uint32_t{2915}}, overflow{0, std::uint32_t{3035}}, base{0, std::uint32_t{2041}};
  EXPECT_EQ(with_overflow_events({}), std::vector<NodeId>{});
  // The overflow type is added behind the caller's types; the next line shows that a list already
  // naming it is neither reordered nor given a second one.
  EXPECT_EQ(with_overflow_events({alarm}), (std::vector<NodeId>{alarm, overflow}));
  EXPECT_EQ(with_overflow_events({overflow, alarm}), (std::vector<NodeId>{overflow, alarm}));
  EXPECT_EQ(with_overflow_events({base}), std::vector<NodeId>{base});
  EventFilter f;
  f.of_types = {alarm};
  auto built = build_event_filter(f);
  // Two types, the alarm and the added overflow, make one Or and two OfType elements, so the last
  // element, index 2, must hold the overflow type.
  ASSERT_EQ(built.where_clause.elements->size(), 3u);
  EXPECT_EQ(literal_type(*(*built.where_clause.elements)[2].filter_operands->begin()), 3035u);
}

TEST(EventFilterSelect, ClausesFollowTheFieldTable) {
  EventFilter f;
  f.fields = {EventField::ConditionId, EventField::AckedState, EventField::Message, static_cast<EventField>(25)};
  auto built = build_event_filter(f);
  ASSERT_EQ(built.select_clauses->size(), 4u);
  const auto& c = *built.select_clauses;
  EXPECT_EQ(*c[0].type_definition_id.identifier.numeric(), 2782u);
  // The condition's id is the node itself, not a child of it: the path is empty and the NodeId
  // attribute is asked for, where Message below asks for the Value attribute.
  EXPECT_TRUE(!c[0].browse_path || c[0].browse_path->empty());
  EXPECT_EQ(c[0].attribute_id, 1u);
  EXPECT_EQ(*c[1].type_definition_id.identifier.numeric(), 2881u);
  // The state is selected through its Id child, hence a path of two names.
  ASSERT_EQ(c[1].browse_path->size(), 2u);
  EXPECT_EQ((*c[1].browse_path)[0].name.view(), "AckedState");
  EXPECT_EQ((*c[1].browse_path)[1].name.view(), "Id");
  EXPECT_EQ(c[2].attribute_id, 13u);
  EXPECT_EQ(*c[3].type_definition_id.identifier.numeric(), 2955u) << "codes past the table read as HighLimit";
  EXPECT_EQ((*c[3].browse_path)[0].name.view(), "HighLimit");
  // No types were given, so there must be no where clause; an absent list and an empty one both
  // count as that.
  EXPECT_TRUE(!built.where_clause.elements || built.where_clause.elements->empty());
}

TEST(EventFilterAnswer, RefusedClausesLeaveTheAcceptedFields) {
  using F = EventField;
  std::vector<F> five = {F::EventId, F::Message, F::HighLimit, F::Severity, F::Time};
  StatusCode good{0}, bad{0x806B0000};
  // Results pair with fields by position: the third is bad, so the third field, HighLimit, goes
  // and the others keep their order.
  EXPECT_EQ(accepted_fields(five, {good, good, bad, good, good}),
            (std::vector<F>{F::EventId, F::Message, F::Severity, F::Time}));
  EXPECT_EQ(accepted_fields(five, {good, good}), five) << "fields beyond the results stay";
  EXPECT_EQ(accepted_fields(five, {}), five);
}

TEST(ConditionMethods, RequestsCarryTheirInputs) {
  auto refresh = condition_method_request(NodeId{0, std::uint32_t{2782}}, ConditionCall{ConditionMethod::Refresh, 42, {}, {}});
  EXPECT_EQ(*refresh.method_id.identifier.numeric(), 3875u);
  ASSERT_EQ(refresh.input_arguments->size(), 1u);
  // Refresh passes the subscription id, 42, as its single argument; the event id and comment of
  // the call are not sent.
  EXPECT_EQ(*(*refresh.input_arguments)[0].get_if<std::uint32_t>(), 42u);

  auto ack = condition_method_request(NodeId{2, std::string("Tank.Alarm")},
                                      ConditionCall{ConditionMethod::Acknowledge, 0, {1, 2, 3}, ""});
  EXPECT_EQ(*ack.method_id.identifier.numeric(), 9111u);
  ASSERT_EQ(ack.input_arguments->size(), 2u);
  // A ByteString can be null, so its value is checked before the bytes are compared.
  const auto* id = (*ack.input_arguments)[0].get_if<tt::ByteString>();
  ASSERT_TRUE(id && id->value());
  EXPECT_EQ(*id->value(), (std::vector<std::uint8_t>{1, 2, 3}));
  const auto* comment = (*ack.input_arguments)[1].get_if<tt::LocalizedText>();
  ASSERT_TRUE(comment);
  EXPECT_EQ(comment->text.view(), "") << "an empty comment is an empty text, not a null one";
  EXPECT_FALSE(comment->text.is_null());
  EXPECT_EQ(comment->locale.view(), "");

  auto confirm = condition_method_request(NodeId{}, ConditionCall{ConditionMethod::Confirm, 0, {}, "done"});
  EXPECT_EQ(*confirm.method_id.identifier.numeric(), 9113u);
  EXPECT_EQ((*confirm.input_arguments)[1].get_if<tt::LocalizedText>()->text.view(), "done");
}

// Batches that arrive before the monitored item exists wait, and are handled
// in arrival order once the fields are known; later ones go straight through.
TEST(EventNotifier, EarlyBatchesWaitForTheFields) {
  auto shared = std::make_shared<EngineShared>();
  ConnectionRecord rec;
  rec.conn = ConnId{1};
  // The notifier is given just the ConnId, so the record must be in the shared state for its
  // events to have a place to go.
  shared->records.push_back(rec);
  EventSubscriptionNotifier n(shared, ConnId{1}, SubId{2});
  auto batch = [](const char* text) {
    return EventBatch{{EngineValue(EngineScalar(std::optional<std::string>(text)))}};
  };
  n.on_events(1, batch("first"));
  n.on_events(2, batch("second"));
  EXPECT_TRUE(shared->records[0].events.empty());
  std::vector<EventField> fields{EventField::Message};
  // Starting hands the waiting batches back instead of logging them; the caller passes them to
  // handle, in the order returned, before later batches arrive.
  auto waited = n.start(fields, fields);
  ASSERT_EQ(waited.size(), 2u);
  for (const auto& [seq, b] : waited) n.handle(b, fields, fields);
  n.on_events(3, batch("third"));
  ASSERT_EQ(shared->records[0].events.size(), 3u);
  EXPECT_EQ(shared->records[0].events[0].message, "first");
  EXPECT_EQ(shared->records[0].events[2].message, "third");
}

}  // namespace
}  // namespace opc_engine::detail
