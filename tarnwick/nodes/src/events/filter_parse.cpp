// Validation of select clauses and where clauses.

#include <functional>

#include "lumvar/log.hpp"
#include "tarnwick/nodes/events/filter.hpp"

namespace tarnwick_nodes {

namespace {

constexpr std::string_view kFilterParseLog = "tarnwick_nodes::events::filter";

using tarnwick_types::ContentFilterElementResult;

// Names the operators whose operand count is not two; an operator not listed here needs exactly
// two. InList has a lower bound only, so 2 or 7 operands both pass, while Between passes with 3
// and fails with 2.
bool operand_count_fits(FilterOperator op, std::size_t n) {
  switch (op) {
    case FilterOperator::IsNull:
    case FilterOperator::Not:
    case FilterOperator::InView:
    case FilterOperator::OfType: return n == 1;
    case FilterOperator::Between: return n == 3;
    case FilterOperator::InList: return n >= 2;
    case FilterOperator::RelatedTo: return n == 6;
    default: return n == 2;
  }
}

// Holds either Good with an operand or a bad status with none, so the caller can test `operand`
// alone.
struct ParsedOperandResult {
  StatusCode status = StatusCode::Good;
  std::optional<ParsedOperand> operand;
};

// Turns one encoded operand into its parsed form. Literal values and simple attribute operands are
// moved out of `eo`, so its body must not be read again afterwards.
ParsedOperandResult parse_operand(ExtensionObject& eo, std::size_t element_count, const TypeTree& type_tree) {
  if (const auto* e = eo.as<tarnwick_types::ElementOperand>()) {
    // The bound is the size of the whole clause, so an element may name a later element or itself
    // here; reference_depth deals with cycles. With 3 elements, index 2 passes and 3 is refused.
    // That walk indexes its vectors with these numbers unchecked and depends on this test.
    if (e->index >= element_count) return {StatusCode::BadFilterOperandInvalid, std::nullopt};
    return {StatusCode::Good, ParsedOperand(ElementOperandRef{e->index})};
  }
  if (auto* l = eo.as<tarnwick_types::LiteralOperand>()) return {StatusCode::Good, ParsedOperand(std::move(l->value))};
  if (eo.as<tarnwick_types::AttributeOperand>() != nullptr) return {StatusCode::BadFilterOperandInvalid, std::nullopt};
  if (auto* s = eo.as<SimpleAttributeOperand>()) {
    auto parsed = ParsedSimpleAttributeOperand::parse(std::move(*s), type_tree);
    if (!parsed) return {parsed.error(), std::nullopt};
    return {StatusCode::Good, ParsedOperand(std::move(*parsed))};
  }
  return {StatusCode::BadFilterOperandInvalid, std::nullopt};
}

// A Like whose pattern is a literal is compiled now, so that a bad pattern fails the filter once
// instead of at every event.
StatusCode prepare_like(ParsedFilterElement& element) {
  // Indexing operand 1 is valid because the caller gets here only after the count check gave two
  // operands and both were parsed.
  const auto* literal = std::get_if<Variant>(&element.operands[1]);
  // A pattern that comes from another element or from an event field is not known yet, so `like`
  // stays unset and the element is still Good.
  if (literal == nullptr) return StatusCode::Good;
  Variant text = literal->cast(tarnwick_types::ScalarTypeId::String);
  const auto* s = text.get_if<UAString>();
  if (s == nullptr) return StatusCode::Good;  // evaluates to false, as any value that is no text
  auto compiled = LikePattern::compile(s->view());
  if (!compiled) return compiled.error();
  element.like = std::move(*compiled);
  return StatusCode::Good;
}

// The longest chain of element references from `root`, or nothing when a cycle is reachable.
// Each element is expanded once (visited set), so shared sub-elements cost nothing extra.
std::optional<std::size_t> reference_depth(const std::vector<std::vector<std::uint32_t>>& refs, std::size_t root) {
  enum class Mark : std::uint8_t { New, OnPath, Done };
  std::vector<Mark> mark(refs.size(), Mark::New);
  // An element without references counts as one level, hence the start at 1.
  std::vector<std::size_t> depth(refs.size(), 1);
  // Iterative depth-first walk: (element, next child to visit).
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  stack.emplace_back(root, 0);
  mark[root] = Mark::OnPath;
  while (!stack.empty()) {
    // These names refer into the top stack entry, and emplace_back below may move the stack's
    // storage. That is why `next` is advanced before the push and neither name is used after it.
    auto& [e, next] = stack.back();
    if (next < refs[e].size()) {
      const std::size_t child = refs[e][next++];
      // A child still on the current path is an ancestor of this element, or the element itself,
      // which closes a cycle. A child marked Done is passed over, as its depth is already final.
      if (mark[child] == Mark::OnPath) return std::nullopt;
      if (mark[child] == Mark::New) {
        mark[child] = Mark::OnPath;
        stack.emplace_back(child, 0);
      }
      continue;
    }
    // Reached once all children are Done. If 0 refers to 1 and 2, and 1 refers to 2, the depths
    // come out as 1 for element 2, 2 for element 1 and 3 for element 0.
    for (std::uint32_t child : refs[e]) depth[e] = std::max(depth[e], depth[child] + 1);
    mark[e] = Mark::Done;
    stack.pop_back();
  }
  return depth[root];
}

}  // namespace

std::expected<ParsedSimpleAttributeOperand, StatusCode> ParsedSimpleAttributeOperand::parse(
    SimpleAttributeOperand operand, const TypeTree& type_tree) {
  if (!operand.browse_path) return std::unexpected(StatusCode::BadNodeIdUnknown);
  auto attribute = tarnwick_types::attribute_id_from_u32(operand.attribute_id);
  if (!attribute) return std::unexpected(StatusCode::BadAttributeIdInvalid);
  const auto& type = operand.type_definition_id;
  // For the base event type the path is not looked up in the type tree; just the attribute is
  // checked. For other types the path must lead to a declaration whose node class suits the
  // attribute.
  if (type == NodeId(0, event_type_ids::kBaseEventType)) {
    if (*attribute != AttributeId::NodeId && *attribute != AttributeId::Value) {
      return std::unexpected(StatusCode::BadAttributeIdInvalid);
    }
  } else {
    auto declaration = type_tree.find_declaration_by_path(type, *operand.browse_path);
    if (!declaration) return std::unexpected(StatusCode::BadNodeIdUnknown);
    const bool fits = (declaration->node_class == tarnwick_types::NodeClass::Variable && *attribute == AttributeId::Value) ||
                      (declaration->node_class == tarnwick_types::NodeClass::Object && *attribute == AttributeId::NodeId);
    if (!fits) return std::unexpected(StatusCode::BadAttributeIdInvalid);
  }
  // `type` refers to the id that is moved away here, so it must not be read from this point on.
  return ParsedSimpleAttributeOperand{std::move(operand.type_definition_id), std::move(*operand.browse_path),
                                      *attribute, std::move(operand.index_range)};
}

// Consumes the clause and reports twice: a status per element in `result`, and in `filter` either
// the parsed elements or one error for the whole clause.
ParsedContentFilter::ParseResult ParsedContentFilter::parse(ContentFilter where_clause, const TypeTree& type_tree,
                                                            std::array<FilterOperator, 2> unsupported) {
  ParseResult out{ContentFilterResult{}, ParsedContentFilter{}};
  // A missing element list gives an empty filter and no element results. A list that is present
  // but empty also gives an empty filter, with an empty result list.
  if (!where_clause.elements) return out;
  auto& elements = *where_clause.elements;
  const std::size_t n = elements.size();
  out.result.element_results.emplace();
  if (n > kMaxFilterElements) {
    LUMVAR_WARN(kFilterParseLog, fmt::format("Where clause of {} elements refused, at most {} are served", n, kMaxFilterElements));
    out.filter = std::unexpected(StatusCode::BadContentFilterInvalid);
    return out;
  }
  auto& results = *out.result.element_results;
  results.reserve(n);
  std::vector<std::vector<std::uint32_t>> refs(n);
  // Sized up front so that parsed elements keep the positions that element operands refer to, and
  // so that `p` stays valid through the loop.
  std::vector<ParsedFilterElement> parsed(n);
  bool all_good = true;

  for (std::size_t i = 0; i < n; ++i) {
    auto& element = elements[i];
    ContentFilterElementResult r;
    ParsedFilterElement& p = parsed[i];
    p.op = element.filter_operator;
    if (!element.filter_operands) {
      r.status_code = StatusCode::BadFilterOperandCountMismatch;
    } else if (element.filter_operator == unsupported[0] || element.filter_operator == unsupported[1]) {
      r.status_code = StatusCode::BadFilterOperatorUnsupported;
    } else {
      auto& operands = *element.filter_operands;
      r.operand_status_codes.emplace();
      r.operand_status_codes->reserve(operands.size());
      bool operands_good = true;
      for (auto& eo : operands) {
        auto o = parse_operand(eo, n, type_tree);
        // Recorded for good and bad operands alike, so that the codes line up with the operands as
        // sent.
        r.operand_status_codes->push_back(o.status);
        if (!o.operand) {
          operands_good = false;
          continue;
        }
        if (const auto* ref = std::get_if<ElementOperandRef>(&*o.operand)) refs[i].push_back(ref->index);
        p.operands.push_back(std::move(*o.operand));
      }
      // Counts the operands as sent, not those that parsed, so one bad operand is not mistaken for
      // a missing one. A wrong count takes precedence over a bad operand.
      if (!operand_count_fits(p.op, operands.size())) {
        r.status_code = StatusCode::BadFilterOperandCountMismatch;
      } else if (!operands_good) {
        r.status_code = StatusCode::BadFilterOperandInvalid;
      } else if (p.op == FilterOperator::Like) {
        StatusCode like = prepare_like(p);
        if (like.is_bad()) {
          (*r.operand_status_codes)[1] = like;
          r.status_code = StatusCode::BadFilterOperandInvalid;
        }
      }
    }
    if (!r.status_code.is_good()) {
      all_good = false;
      p.operands.clear();
    }
    results.push_back(std::move(r));
  }

  if (!all_good) {
    out.filter = std::unexpected(StatusCode::BadContentFilterInvalid);
    return out;
  }
  if (n > 0) {
    // The walk starts at element 0, so cycles and nesting among elements it does not reach have no
    // effect on the outcome.
    auto depth = reference_depth(refs, 0);
    if (!depth) {
      LUMVAR_WARN(kFilterParseLog, "Where clause refused: its elements refer to each other in a cycle");
      out.filter = std::unexpected(StatusCode::BadContentFilterInvalid);
      return out;
    }
    if (*depth > kMaxFilterDepth) {
      LUMVAR_WARN(kFilterParseLog, fmt::format("Where clause refused: elements nested {} deep, at most {} are served", *depth,
                                    kMaxFilterDepth));
      out.filter = std::unexpected(StatusCode::BadContentFilterInvalid);
      return out;
    }
  }
  out.filter->elements_ = std::move(parsed);
  return out;
}

}  // namespace tarnwick_nodes
