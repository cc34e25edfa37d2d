#pragma once

// Event filters: the validation of select clauses and where clauses against the type tree, and
// the evaluation of a validated where clause against one event. Validation reports every fault as
// a status once; evaluation never fails (what cannot be done yields Empty or false).

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/nodes/events/event.hpp"
#include "tarnwick/nodes/type_tree.hpp"
#include "tarnwick/types/generated/types.hpp"

namespace re2 {
class RE2;
}

namespace tarnwick_nodes {

using tarnwick_types::AttributeId;
using tarnwick_types::ContentFilter;
using tarnwick_types::ContentFilterResult;
using tarnwick_types::FilterOperator;
using tarnwick_types::SimpleAttributeOperand;
using tarnwick_types::StatusCode;

// Where clauses larger or deeper than this are refused: they bound validation and evaluation.
inline constexpr std::size_t kMaxFilterElements = 1024;
inline constexpr std::size_t kMaxFilterDepth = 64;
// Memory budget of one compiled Like pattern.
inline constexpr std::int64_t kLikeMaxMemory = 1 << 20;

struct ParsedSimpleAttributeOperand {
  NodeId type_definition_id;
  std::vector<QualifiedName> browse_path;
  AttributeId attribute_id = AttributeId::Value;
  NumericRange index_range;

  // Checks a select clause or a where-clause operand against the type tree.
  static std::expected<ParsedSimpleAttributeOperand, StatusCode> parse(SimpleAttributeOperand operand,
                                                                       const TypeTree& type_tree);
  Variant get_field(const Event& event) const {
    return event.get_field(type_definition_id, static_cast<std::uint32_t>(attribute_id), index_range, browse_path);
  }
};

struct ElementOperandRef {
  std::uint32_t index;
};

using ParsedOperand =
    std::variant<ElementOperandRef, Variant, tarnwick_types::AttributeOperand, ParsedSimpleAttributeOperand>;

// A Like pattern translated and compiled once, when the filter is validated.
class LikePattern {
 public:
  // BadFilterOperandInvalid for a pattern that is not a valid Like pattern or that does not
  // compile within the memory budget.
  static std::expected<LikePattern, StatusCode> compile(std::string_view pattern);
  bool matches(std::string_view value) const;
  const std::string& expression() const { return expression_; }

 private:
  std::string expression_;
  std::shared_ptr<const re2::RE2> regex_;
};

// The Like pattern as a regular expression: "%" any run, "_" any one character, "[...]" a set of
// literal characters, ranges and a leading "^"; a backslash makes the next character literal;
// every other character is literal. Nothing for an unterminated or empty set.
std::optional<std::string> like_to_regex(std::string_view pattern);

struct ParsedFilterElement {
  FilterOperator op = FilterOperator::Equals;
  std::vector<ParsedOperand> operands;
  // Compiled when operand 1 of a Like is a literal that casts to String.
  std::optional<LikePattern> like;
};

struct ContentFilterParseResult;

class ParsedContentFilter {
 public:
  using ParseResult = ContentFilterParseResult;

  // Validates a where clause. `unsupported` names the operators the caller refuses (InView and
  // RelatedTo for events and queries).
  static ParseResult parse(ContentFilter where_clause, const TypeTree& type_tree,
                           std::array<FilterOperator, 2> unsupported = {FilterOperator::InView,
                                                                        FilterOperator::RelatedTo});

  std::size_t size() const { return elements_.size(); }
  bool empty() const { return elements_.empty(); }
  const std::vector<ParsedFilterElement>& elements() const { return elements_; }

  // The value of element `index` for this event (Empty beyond the last element). Results of
  // shared sub-elements are computed once per call.
  Variant evaluate_element(const Event& event, const TypeTree& type_tree, std::size_t index) const;
  // Whether the event passes: no elements, or element 0 is Boolean true.
  bool matches(const Event& event, const TypeTree& type_tree) const;

 private:
  std::vector<ParsedFilterElement> elements_;
};

// The result list is returned in every case; the filter, or BadContentFilterInvalid.
struct ContentFilterParseResult {
  ContentFilterResult result;
  std::expected<ParsedContentFilter, StatusCode> filter;
};

// Comparison and coercion rules of the evaluation, exposed for the tests and the query service.
enum class Comparison : std::uint8_t { Less, Equal, Greater, NotComparable };
std::pair<Variant, Variant> coerce_to_common_type(const Variant& a, const Variant& b);
Comparison compare_variants(const Variant& a, const Variant& b);
enum class BitwiseOp : std::uint8_t { And, Or };
Variant bitwise_variants(const Variant& a, const Variant& b, BitwiseOp op);

}  // namespace tarnwick_nodes
