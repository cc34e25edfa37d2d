/*
 * Builds event where clauses from small operand helpers, parses them against a shared type tree
 * and evaluates them on sample events. Parsing yields two things: a per-element result that
 * explains what was refused, and a filter that exists only when the whole clause was accepted. The
 * validation tests look at both, the evaluation tests start from element 0, the root, and the last
 * group exercises Like patterns alone and inside a filter. Elements refer to each other by their
 * position in the list, so the order in which a test writes them matters.
 */
#include <gtest/gtest.h>

#include "print.hpp"

#include "tarnwick/nodes/events/filter.hpp"

namespace tarnwick_nodes {
namespace {

using tarnwick_types::ContentFilterElement;
using tarnwick_types::ElementOperand;
using tarnwick_types::LiteralOperand;

ExtensionObject literal(Variant v) {
  LiteralOperand l;
  l.value = std::move(v);
  return ExtensionObject::from(std::move(l));
}
// The index is the position of another element in the list later passed to parse, counted from
// zero.
ExtensionObject element(std::uint32_t i) {
  ElementOperand e;
  e.index = i;
  return ExtensionObject::from(e);
}
// The defaults select the Value attribute on the base event type, where parsing accepts names that
// no type declares; this lets tests use absent fields such as "Nope".
ExtensionObject field(std::initializer_list<const char*> names, std::uint32_t type = event_type_ids::kBaseEventType,
                      std::uint32_t attribute = 13) {
  SimpleAttributeOperand s;
  s.type_definition_id = NodeId(0, type);
  // Makes the optional path present before names are added. A path that is absent altogether is a
  // separate case, built in the select clause test.
  s.browse_path.emplace();
  for (const char* n : names) s.browse_path->emplace_back(n);
  s.attribute_id = attribute;
  return ExtensionObject::from(std::move(s));
}

// The operand list is set even when it is empty. A null list has to be built by hand, as
// ElementStatuses does.
ContentFilterElement op(FilterOperator o, std::vector<ExtensionObject> operands) {
  ContentFilterElement e;
  e.filter_operator = o;
  e.filter_operands = std::move(operands);
  return e;
}

ContentFilter where(std::vector<ContentFilterElement> elements) {
  ContentFilter f;
  f.elements = std::move(elements);
  return f;
}

// Builds one branch of alarm types down to ExclusiveLevelAlarmType and a second one through
// DiscreteAlarmType to OffNormalAlarmType. They part at AlarmConditionType, which gives the OfType
// test both a matching and a non-matching relative.
DefaultTypeTree event_tree() {
  DefaultTypeTree t;
  const std::pair<std::uint32_t, std::uint32_t> chain[] = {
      {event_type_ids::kBaseEventType, 58},
      {event_type_ids::kConditionType, event_type_ids::kBaseEventType},
      {event_type_ids::kAcknowledgeableConditionType, event_type_ids::kConditionType},
      {event_type_ids::kAlarmConditionType, event_type_ids::kAcknowledgeableConditionType},
      {event_type_ids::kLimitAlarmType, event_type_ids::kAlarmConditionType},
      {event_type_ids::kExclusiveLimitAlarmType, event_type_ids::kLimitAlarmType},
      {event_type_ids::kExclusiveLevelAlarmType, event_type_ids::kExclusiveLimitAlarmType},
      {event_type_ids::kDiscreteAlarmType, event_type_ids::kAlarmConditionType},
      {event_type_ids::kOffNormalAlarmType, event_type_ids::kDiscreteAlarmType},
  };
  // The first entry hangs below node 58, which the DefaultTypeTree constructor has already
  // registered.
  for (auto [child, parent] : chain) t.add_type_node(NodeId(0, child), NodeId(0, parent), tarnwick_types::NodeClass::ObjectType);
  // One declaration is a Variable and the other a Method, so select clauses can be checked against
  // the class of the node they name.
  t.add_property(NodeId(0, event_type_ids::kConditionType), NodeId(0, 9118u), {QualifiedName("Retain")},
                 tarnwick_types::NodeClass::Variable);
  t.add_property(NodeId(0, event_type_ids::kConditionType), NodeId(0, 9999u), {QualifiedName("Enable")},
                 tarnwick_types::NodeClass::Method);
  return t;
}

const DefaultTypeTree& tree() {
  // Built on first use and then shared; it is const, so no test can change what another one sees.
  static const DefaultTypeTree t = event_tree();
  return t;
}

ParsedContentFilter::ParseResult parse(std::vector<ContentFilterElement> elements) {
  return ParsedContentFilter::parse(where(std::move(elements)), tree());
}

Variant evaluate(std::vector<ContentFilterElement> elements, const Event& event) {
  auto parsed = parse(std::move(elements));
  // ASSERT_TRUE cannot be used here because it returns without a value, so the expectation records
  // the failure and the next line keeps a missing filter from being dereferenced.
  EXPECT_TRUE(parsed.filter.has_value());
  if (!parsed.filter) return {};
  // Element 0 is the root, so callers put the operator under test first.
  return parsed.filter->evaluate_element(event, tree(), 0);
}

BaseEventType plain_event() {
  BaseEventType e;
  e.event_type = NodeId(0, event_type_ids::kBaseEventType);
  // The comparison tests rely on this severity of 500, and the Like test on the message text.
  e.severity = 500;
  e.message = LocalizedText("Tank T-301 level high");
  return e;
}

// ---- validation ---------------------------------------------------------------------------------

TEST(FilterValidationTest, NullAndEmptyWhereClauses) {
  // A null element list and an empty one both give an empty filter, but the result mirrors the
  // difference: no list of element results for the first, an empty list for the second.
  auto null_list = ParsedContentFilter::parse(ContentFilter{}, tree());
  ASSERT_TRUE(null_list.filter);
  EXPECT_TRUE(null_list.filter->empty());
  EXPECT_FALSE(null_list.result.element_results);
  auto empty = parse({});
  ASSERT_TRUE(empty.filter);
  ASSERT_TRUE(empty.result.element_results);
  EXPECT_TRUE(empty.result.element_results->empty());
  // With no conditions at all, the filter lets every event through.
  EXPECT_TRUE(empty.filter->matches(plain_event(), tree()));
}

TEST(FilterValidationTest, ElementStatuses) {
  // No operand list is assigned, so it stays null. That is reported as a count mismatch without
  // operand statuses, unlike a list that is merely too short.
  ContentFilterElement null_operands;
  null_operands.filter_operator = FilterOperator::Not;
  struct Case {
    const char* name;
    ContentFilterElement element;
    StatusCode status;
    std::optional<std::vector<StatusCode>> operands;
  };
  const StatusCode good = StatusCode::Good;
  // Each row is parsed as a clause of its own. Operand statuses appear once the operands have been
  // looked at, so an unsupported operator has none, not even for the out-of-range element 9. A
  // faulty operand gives the element BadFilterOperandInvalid, while the operand entry may hold a
  // more precise code, as with BadNodeIdUnknown for the select path. In the one-element clause,
  // element(1) already points past the end. InList needs at least two operands.
  const std::vector<Case> cases = {
      {"equals one operand", op(FilterOperator::Equals, {literal(Variant(1))}), StatusCode::BadFilterOperandCountMismatch,
       std::vector{good}},
      {"inlist two", op(FilterOperator::InList, {literal(Variant(1)), literal(Variant(1))}), good, std::vector{good, good}},
      {"inlist one", op(FilterOperator::InList, {literal(Variant(1))}), StatusCode::BadFilterOperandCountMismatch,
       std::vector{good}},
      {"related to", op(FilterOperator::RelatedTo, {}), StatusCode::BadFilterOperatorUnsupported, std::nullopt},
      {"in view", op(FilterOperator::InView, {element(9)}), StatusCode::BadFilterOperatorUnsupported, std::nullopt},
      {"null operands", null_operands, StatusCode::BadFilterOperandCountMismatch, std::nullopt},
      {"element past the end", op(FilterOperator::Not, {element(1)}), StatusCode::BadFilterOperandInvalid,
       std::vector{StatusCode::BadFilterOperandInvalid}},
      {"attribute operand", op(FilterOperator::IsNull, {ExtensionObject::from(tarnwick_types::AttributeOperand{})}),
       StatusCode::BadFilterOperandInvalid, std::vector{StatusCode::BadFilterOperandInvalid}},
      {"no body", op(FilterOperator::IsNull, {ExtensionObject()}), StatusCode::BadFilterOperandInvalid,
       std::vector{StatusCode::BadFilterOperandInvalid}},
      {"bad select path", op(FilterOperator::IsNull, {field({"Nope"}, event_type_ids::kConditionType)}),
       StatusCode::BadFilterOperandInvalid, std::vector{StatusCode::BadNodeIdUnknown}},
      {"bad like pattern", op(FilterOperator::Like, {literal(Variant("x")), literal(Variant("[abc"))}),
       StatusCode::BadFilterOperandInvalid, std::vector{good, StatusCode::BadFilterOperandInvalid}},
  };
  for (const auto& c : cases) {
    auto r = parse({c.element});
    // The element results are filled in whether or not a filter was produced, since they tell the
    // client what was refused.
    ASSERT_TRUE(r.result.element_results) << c.name;
    ASSERT_EQ(r.result.element_results->size(), 1u) << c.name;
    const auto& er = (*r.result.element_results)[0];
    EXPECT_EQ(er.status_code, c.status) << c.name;
    EXPECT_EQ(er.operand_status_codes, c.operands) << c.name;
    EXPECT_FALSE(er.operand_diagnostic_infos) << c.name;
    if (c.status.is_good()) {
      EXPECT_TRUE(r.filter) << c.name;
    } else {
      ASSERT_FALSE(r.filter) << c.name;
      // The filter's error is the same general code for each refused row; the detail is found in
      // the element results.
      EXPECT_EQ(r.filter.error(), StatusCode::BadContentFilterInvalid) << c.name;
    }
  }
}

TEST(FilterValidationTest, CyclesReachableFromTheRootFail) {
  auto self = parse({op(FilterOperator::Not, {element(0)})});
  // The element is valid when looked at alone, so its status stays Good; the cycle shows up in the
  // filter as a whole.
  EXPECT_EQ((*self.result.element_results)[0].status_code, StatusCode::Good);
  ASSERT_FALSE(self.filter);
  EXPECT_EQ(self.filter.error(), StatusCode::BadContentFilterInvalid);

  // The root uses elements 1 and 2. Elements 3 and 4 refer to each other, but no path from element
  // 0 leads there, so the clause is accepted.
  auto unreachable_cycle = parse({op(FilterOperator::And, {element(1), element(2)}),
                                  op(FilterOperator::Equals, {literal(Variant(1)), literal(Variant(1))}),
                                  op(FilterOperator::Equals, {literal(Variant(2)), literal(Variant(2))}),
                                  op(FilterOperator::Not, {element(4)}), op(FilterOperator::Not, {element(3)})});
  ASSERT_TRUE(unreachable_cycle.filter);
  // Evaluating an element of the unchecked cycle ends instead of recursing forever.
  EXPECT_TRUE(unreachable_cycle.filter->evaluate_element(plain_event(), tree(), 3).is_empty());
  EXPECT_EQ(unreachable_cycle.filter->evaluate_element(plain_event(), tree(), 0), Variant(true));
  // References may point either way in the list, so the order of indexes is no proof against
  // cycles: here the walk goes 0, 2, 1 and back to 0.
  auto backwards = parse({op(FilterOperator::Not, {element(2)}), op(FilterOperator::Not, {element(0)}),
                          op(FilterOperator::Not, {element(1)})});
  EXPECT_FALSE(backwards.filter);
}

TEST(FilterValidationTest, SharedSubElementsAndLimits) {
  // A ladder of 60 levels where every element uses the next one twice: 2^60 paths, each element
  // visited once.
  std::vector<ContentFilterElement> ladder;
  // The last pass, i = 58, refers to element 59, which is the Equals added after the loop.
  for (std::uint32_t i = 0; i + 1 < 60; ++i) ladder.push_back(op(FilterOperator::And, {element(i + 1), element(i + 1)}));
  ladder.push_back(op(FilterOperator::Equals, {literal(Variant(1)), literal(Variant(1))}));
  auto r = parse(ladder);
  ASSERT_TRUE(r.filter);
  // Evaluation has to cope with the sharing as well; following each path separately would never
  // finish in practice.
  EXPECT_EQ(r.filter->evaluate_element(plain_event(), tree(), 0), Variant(true));

  std::vector<ContentFilterElement> deep;
  // A chain of kMaxFilterDepth Not elements plus the IsNull at its end is one level deeper than
  // the limit. It contains no cycle and each operand is valid.
  for (std::uint32_t i = 0; i < kMaxFilterDepth; ++i) deep.push_back(op(FilterOperator::Not, {element(i + 1)}));
  deep.push_back(op(FilterOperator::IsNull, {literal(Variant())}));
  EXPECT_FALSE(parse(deep).filter);

  // These elements are valid and independent of each other, so it is their number, one above the
  // limit, that gets the clause refused.
  std::vector<ContentFilterElement> wide(kMaxFilterElements + 1, op(FilterOperator::IsNull, {literal(Variant())}));
  EXPECT_FALSE(parse(wide).filter);
}

TEST(FilterValidationTest, SelectClauses) {
  // Unlike field, this takes an optional path, so a select clause with no path at all can be
  // built.
  auto sao = [](std::uint32_t type, std::optional<std::vector<QualifiedName>> p, std::uint32_t attribute) {
    SimpleAttributeOperand s;
    s.type_definition_id = NodeId(0, type);
    s.browse_path = std::move(p);
    s.attribute_id = attribute;
    return s;
  };
  const std::vector<QualifiedName> unknown = {QualifiedName("NoSuchFieldAnywhere")};
  const std::vector<QualifiedName> retain = {QualifiedName("Retain")};
  const std::vector<QualifiedName> enable = {QualifiedName("Enable")};
  struct Case {
    SimpleAttributeOperand operand;
    std::optional<StatusCode> error;
  };
  const std::uint32_t base = event_type_ids::kBaseEventType;
  const std::uint32_t condition = event_type_ids::kConditionType;
  // On the base event type an undeclared name is accepted, with attribute 13 or 1, but a missing
  // path is not. On ConditionType the path has to be declared in the tree, and the attribute has
  // to suit the declared class: Retain is a Variable and takes 13 but not 1, and Enable is a
  // Method and does not take 13.
  const std::vector<Case> cases = {
      {sao(base, unknown, 13), std::nullopt},
      {sao(base, unknown, 1), std::nullopt},
      {sao(base, unknown, 3), StatusCode::BadAttributeIdInvalid},
      {sao(base, unknown, 0), StatusCode::BadAttributeIdInvalid},
      {sao(base, unknown, 28), StatusCode::BadAttributeIdInvalid},
      {sao(base, std::nullopt, 13), StatusCode::BadNodeIdUnknown},
      {sao(condition, unknown, 13), StatusCode::BadNodeIdUnknown},
      {sao(condition, retain, 13), std::nullopt},
      {sao(condition, retain, 1), StatusCode::BadAttributeIdInvalid},
      {sao(condition, enable, 13), StatusCode::BadAttributeIdInvalid},  // a Method declaration
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = ParsedSimpleAttributeOperand::parse(cases[i].operand, tree());
    if (cases[i].error) {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error(), *cases[i].error) << i;
    } else {
      EXPECT_TRUE(r) << i;
    }
  }
}

// ---- evaluation ---------------------------------------------------------------------------------

TEST(FilterEvaluationTest, ComparisonsAndLogic) {
  const auto e = plain_event();
  // Filter logic has three outcomes. The empty Variant is the third, for operands that cannot be
  // turned into what the operator needs.
  const Variant yes(true), no(false), empty;
  auto lit = [](Variant v) { return literal(std::move(v)); };
  struct Case {
    const char* name;
    std::vector<ContentFilterElement> elements;
    Variant expected;
  };
  // Comparisons that cannot be made, such as "five" between 1 and 9, give false, whereas logic,
  // bitwise and cast operators give empty. Or with true and "maybe" is empty too, although the
  // true operand might seem to settle it. Floating-point values follow a total order instead of
  // the usual IEEE rules, so -0.0 is less than 0.0 and NaN equals itself. A cast target is a data
  // type id in namespace 0; the same number 6 in namespace 3 is unknown. BitwiseAnd widens the
  // byte: 0x0F & 0xFF gives an Int32 0x0F.
  const std::vector<Case> cases = {
      {"int equals double", {op(FilterOperator::Equals, {lit(Variant(5)), lit(Variant(5.0))})}, yes},
      {"strings never equal", {op(FilterOperator::Equals, {lit(Variant("a")), lit(Variant("a"))})}, no},
      {"bool order", {op(FilterOperator::GreaterThan, {lit(Variant(true)), lit(Variant(false))})}, yes},
      {"absent field equals", {op(FilterOperator::Equals, {field({"Nope"}), lit(Variant(1))})}, no},
      {"absent field is null", {op(FilterOperator::IsNull, {field({"Nope"})})}, yes},
      {"severity", {op(FilterOperator::GreaterThanOrEqual, {field({"Severity"}), lit(Variant(500))})}, yes},
      {"between inclusive", {op(FilterOperator::Between, {lit(Variant(5)), lit(Variant(1)), lit(Variant(5))})}, yes},
      {"between reversed", {op(FilterOperator::Between, {lit(Variant(5)), lit(Variant(6)), lit(Variant(1))})}, no},
      {"between string", {op(FilterOperator::Between, {lit(Variant("five")), lit(Variant(1)), lit(Variant(9))})}, no},
      {"numeric text casts", {op(FilterOperator::Between, {lit(Variant("5")), lit(Variant(1)), lit(Variant(9))})}, yes},
      {"not of a string", {op(FilterOperator::Not, {lit(Variant("maybe"))})}, empty},
      {"not", {op(FilterOperator::Not, {lit(Variant(false))})}, yes},
      {"and with empty", {op(FilterOperator::And, {lit(Variant(true)), lit(Variant())})}, empty},
      {"or with non-boolean", {op(FilterOperator::Or, {lit(Variant(true)), lit(Variant("maybe"))})}, empty},
      {"bitwise and", {op(FilterOperator::BitwiseAnd, {lit(Variant(std::uint8_t{0x0F})), lit(Variant(0xFF))})},
       Variant(0x0F)},
      {"bitwise or double", {op(FilterOperator::BitwiseOr, {lit(Variant(1.0)), lit(Variant(2))})}, empty},
      {"negative zero", {op(FilterOperator::LessThan, {lit(Variant(-0.0)), lit(Variant(0.0))})}, yes},
      {"nan equals nan", {op(FilterOperator::Equals, {lit(Variant(std::nan(""))), lit(Variant(std::nan("")))})}, yes},
      {"cast int32", {op(FilterOperator::Cast, {lit(Variant(7)), lit(Variant(NodeId(0, 6u)))})}, Variant(7)},
      {"cast to double", {op(FilterOperator::Cast, {lit(Variant(7)), lit(Variant(NodeId(0, 11u)))})}, Variant(7.0)},
      {"cast by boolean", {op(FilterOperator::Cast, {lit(Variant(7)), lit(Variant(true))})}, empty},
      {"cast unknown type", {op(FilterOperator::Cast, {lit(Variant(7)), lit(Variant(NodeId(3, 6u)))})}, empty},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate(c.elements, e), c.expected) << c.name;
}

TEST(FilterEvaluationTest, InListStopsAtTheFirstMatch) {
  // Element 1 would be Empty-producing garbage; the match on 3 comes first, so it is never needed.
  auto r = parse({op(FilterOperator::InList, {literal(Variant(3)), literal(Variant(1)), literal(Variant(2)),
                                              literal(Variant(3)), element(1)}),
                  op(FilterOperator::Not, {literal(Variant("x"))})});
  ASSERT_TRUE(r.filter);
  EXPECT_EQ(r.filter->evaluate_element(plain_event(), tree(), 0), Variant(true));
  // The clause has two elements, so index 7 does not exist; the call answers with empty instead of
  // reading out of bounds.
  EXPECT_TRUE(r.filter->evaluate_element(plain_event(), tree(), 7).is_empty());
}

TEST(FilterEvaluationTest, OfTypeFollowsTheTypeTree) {
  ExclusiveLevelAlarmType alarm;
  // The concrete C++ class alone is not enough for this test to rely on, so the type id is set
  // explicitly.
  alarm.event_type = NodeId(0, event_type_ids::kExclusiveLevelAlarmType);
  struct Case {
    Variant operand;
    bool expected;
  };
  // From ExclusiveLevelAlarmType the tree climbs through the two limit alarm types to
  // AlarmConditionType, hence true. The event's own type matches as well. OffNormalAlarmType is on
  // the other branch, and 3.5 is no node id, which gives false and not empty.
  const Case cases[] = {{Variant(NodeId(0, event_type_ids::kAlarmConditionType)), true},
                        {Variant(NodeId(0, event_type_ids::kExclusiveLevelAlarmType)), true},
                        {Variant(NodeId(0, event_type_ids::kOffNormalAlarmType)), false},
                        {Variant(3.5), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate({op(FilterOperator::OfType, {literal(c.operand)})}, alarm), Variant(c.expected))
        << c.operand.fmt_text();
  }
}

TEST(LikeTest, PatternsMatchWholeValuesLiterally) {
  struct Case {
    const char* pattern;
    const char* value;
    bool matches;
  };
  // The table holds pointers, so the long value must outlive it.
  const std::string thousand_x(1000, 'x');
  // In these patterns % stands for any run of characters, _ for exactly one, brackets for a set,
  // and a backslash makes the next character literal; the C++ source doubles that backslash.
  // Characters that mean something in regular expressions must match themselves: "a.c" does not
  // match "abc", "a|b" does not match "a", and "x{1000}" matches its own text and not a thousand
  // x's. The whole value has to match, so a trailing "!" defeats "Tank%high".
  const Case cases[] = {
      {"Tank%high", "Tank T-301 level high", true},
      {"Tank%high", "Tank T-301 level high!", false},
      {"Tank%high", "Tank\nhigh", true},  // any character, line ends included
      {"a_c", "abc", true},
      {"a_c", "ac", false},
      {"100\\%", "100%", true},
      {"100\\%", "1000", false},
      {"a\\_c", "a_c", true},
      {"a\\_c", "abc", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]", "d", true},
      {"[^a-c]", "a", false},
      {"a.c", "a.c", true},
      {"a.c", "abc", false},
      {"(", "(", true},
      {"a|b", "a|b", true},
      {"a|b", "a", false},
      {"x{1000}", "x{1000}", true},
      {"x{1000}", thousand_x.c_str(), false},
      {"\\[abc]", "[abc]", true},
      {"^$*+?", "^$*+?", true},
      {"caf\xC3\xA9_", "caf\xC3\xA9!", true},
      {"_", "\xC3\xA9", true},  // one character, two bytes
  };
  for (const auto& c : cases) {
    auto p = LikePattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    // On failure the message includes the translated expression, which shows whether translation
    // or matching went wrong.
    EXPECT_EQ(p->matches(c.value), c.matches) << c.pattern << " ~ " << c.value << " as " << p->expression();
  }
  // An unclosed set, an empty one and a range that runs backwards are refused at compile time, so
  // no pattern object exists for them.
  for (const char* bad : {"[abc", "[]", "[z-a]", "x["}) {
    EXPECT_FALSE(LikePattern::compile(bad)) << bad;
  }
}

TEST(LikeTest, LikeInAFilterCastsBothSides) {
  const auto e = plain_event();
  EXPECT_EQ(evaluate({op(FilterOperator::Like, {field({"Message"}), literal(Variant("Tank%high"))})}, e), Variant(true));
  // The number 1234 is cast to the text "1234" before matching, and the _ takes the place of the
  // 3. In the line above, the localized message is cast to its text in the same way.
  EXPECT_EQ(evaluate({op(FilterOperator::Like, {literal(Variant(1234)), literal(Variant("12_4"))})}, e), Variant(true));
  // A pattern that only the event supplies is compiled at evaluation; a bad one gives false.
  auto r = parse({op(FilterOperator::Like, {literal(Variant("[abc")), field({"SourceName"})})});
  ASSERT_TRUE(r.filter);
  auto with_bad_pattern = plain_event();
  // Value and pattern are now the same text, so a plain string comparison would give true; the
  // expected false comes from the unclosed set.
  with_bad_pattern.source_name = "[abc";
  EXPECT_EQ(r.filter->evaluate_element(with_bad_pattern, tree(), 0), Variant(false));
}

}  // namespace
}  // namespace tarnwick_nodes
