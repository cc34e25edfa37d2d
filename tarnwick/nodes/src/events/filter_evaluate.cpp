// Evaluation of a validated where clause against one event, and the Like patterns.

#include <bit>
#include <limits>

#include <re2/re2.h>

#include "lumvar/log.hpp"
#include "tarnwick/nodes/events/filter.hpp"

namespace tarnwick_nodes {

namespace {

// Decides whether an event passes a where clause, and turns Like patterns into RE2 expressions.
// ParsedContentFilter::matches asks for element 0; an Evaluation made for that call computes it,
// pulling in other elements through their operands and keeping each finished result in a slot.
// Comparisons and bitwise operators first bring both sides to a common type by precedence. Empty
// is the result for what cannot be computed, and only a Boolean true at element 0 counts as a
// match.
constexpr std::string_view kFilterEvaluateLog = "tarnwick_nodes::events::evaluate";

using tarnwick_types::ScalarTypeId;
using tarnwick_types::VariantKind;
using tarnwick_types::VariantTypeId;

// ---- Like ---------------------------------------------------------------------------------------

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  // 0xF0 to 0xF7 are already gone, so the 1 here is for 0xF8 and above, which start no sequence.
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  // ASCII and the continuation bytes 0x80 to 0xBF end up here.
  return 1;
}

// One pattern character (a whole UTF-8 sequence) taken literally.
void append_literal(std::string& out, std::string_view ch) {
  // Longer sequences are copied as they are, since regex operators are all single ASCII
  // characters.
  if (ch.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(ch[0]);
    if (c == 0) {
      // Written as a hex escape, so the expression never holds a raw zero byte.
      out += "\\x00";
      return;
    }
    // Letters and digits must stay bare, because a backslash would give some of them a meaning, as
    // in \d or \b. Other ASCII characters are escaped whether or not they are operators.
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
    if (!word) out += '\\';
  }
  out += ch;
}

// Needs i < s.size(), as s[i] is read. A sequence cut off by the end of the text is shortened to
// what is there: a final 0xE2 announces 3 bytes but yields 1.
std::string_view take_char(std::string_view s, std::size_t i) {
  return s.substr(i, std::min(utf8_length(static_cast<unsigned char>(s[i])), s.size() - i));
}

// A bracket set starting after "[" at `i`; returns the index after "]" or nothing when the set is
// empty or never closed, or a range runs backwards.
std::optional<std::size_t> translate_set(std::string_view p, std::size_t i, std::string& out) {
  out += '[';
  // Only a leading ^ negates; a later one is an ordinary member and gets escaped.
  if (i < p.size() && p[i] == '^') {
    out += '^';
    ++i;
  }
  std::size_t members = 0;
  // The first unescaped ] closes the set, even straight after the bracket, so "[]" and "[^]" leave
  // with no members and are refused below.
  while (i < p.size() && p[i] != ']') {
    if (p[i] == '\\' && i + 1 < p.size()) ++i;  // the next character is a member, taken literally
    std::string_view lo = take_char(p, i);
    i += lo.size();
    // A hyphen makes a range only when a member follows it. In "[a-]" the next character is ], so
    // a is added alone and the hyphen becomes a member on the next round.
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      ++i;
      if (p[i] == '\\' && i + 1 < p.size()) ++i;
      std::string_view hi = take_char(p, i);
      i += hi.size();
      // Comparing bytes is enough, because UTF-8 sorts in code point order; "[z-a]" stops here.
      // What was already appended to `out` stays, so the caller has to drop it on failure.
      if (hi < lo) return std::nullopt;
      append_literal(out, lo);
      out += '-';
      append_literal(out, hi);
    } else {
      append_literal(out, lo);
    }
    ++members;
  }
  if (i >= p.size() || members == 0) return std::nullopt;
  out += ']';
  return i + 1;
}

// ---- comparison ---------------------------------------------------------------------------------

int precedence(const Variant& v) {
  // In coerce_to_common_type the side with the lower number decides the type. 100 must stay above
  // every scalar precedence, so that an empty value or an array never becomes the side whose
  // scalar type is dereferenced.
  if (v.is_empty() || v.is_array()) return 100;
  return Variant::type_precedence(v.type_id());
}

// Maps a double to an integer that sorts in the same order. For a negative number the shift gives
// all ones and the XOR flips every bit but the sign, so a larger magnitude gets a smaller key. Two
// results differ from the < operator: -0.0 has key -1 and sorts below 0.0 with key 0, and NaN gets
// a definite place, equal to a NaN with the same bits.
std::int64_t total_order_key(double d) {
  auto b = std::bit_cast<std::int64_t>(d);
  return b ^ ((b >> 63) & std::numeric_limits<std::int64_t>::max());
}
std::int32_t total_order_key(float f) {
  auto b = std::bit_cast<std::int32_t>(f);
  // With -1.0f the bits 0xBF800000 become 0xC07FFFFF, and with -2.0f 0xC0000000 becomes
  // 0xBFFFFFFF, which is smaller as a signed number, as needed.
  return b ^ ((b >> 31) & std::numeric_limits<std::int32_t>::max());
}

template <class T>
Comparison order(T a, T b) {
  if (a < b) return Comparison::Less;
  if (b < a) return Comparison::Greater;
  return Comparison::Equal;
}

// Depends on the order of the enumerators: those from SByte to UInt64 must be exactly the integer
// kinds.
bool is_integer_kind(VariantKind k) { return k >= VariantKind::SByte && k <= VariantKind::UInt64; }

// Nothing is returned when the value neither is a Boolean nor casts to one, which keeps "unknown"
// apart from false.
std::optional<bool> as_bool(const Variant& v) {
  if (const bool* direct = v.get_if<bool>()) return *direct;
  Variant b = v.cast(ScalarTypeId::Boolean);
  const bool* p = b.get_if<bool>();
  if (p == nullptr) return std::nullopt;
  return *p;
}

Variant cast_to_type(const Variant& v, const VariantTypeId& target) {
  switch (target.kind) {
    case VariantTypeId::Kind::Empty: return {};
    case VariantTypeId::Kind::Scalar: {
      Variant c = v.cast(target.scalar);
      // Empty signals a failed cast; only then is the separate scalar conversion tried.
      if (!c.is_empty()) return c;
      return v.convert_scalar(target.scalar);
    }
    case VariantTypeId::Kind::Array: return v.convert(target);
  }
  return {};
}

// ---- one evaluation -----------------------------------------------------------------------------

class Evaluation {
 public:
  // Keeps references only, so the elements, the event and the type tree must outlive the object.
  // The slots are sized here once, which keeps pointers to their values valid.
  Evaluation(const std::vector<ParsedFilterElement>& elements, const Event& event, const TypeTree& tree) :
      elements_(elements), event_(event), tree_(tree), memo_(elements.size()) {}

  // Each element is computed at most once per event. Elements that element 0 cannot reach were
  // not checked for cycles, and are not bounded in depth: re-entering an element under way, or
  // going deeper than validation allows from element 0, yields Empty.
  Variant element(std::size_t index) {
    const Variant* v = element_ref(index);
    return v != nullptr ? *v : Variant();
  }

 private:
  // The result stays in its slot for the rest of the evaluation; nullptr stands for Empty.
  const Variant* element_ref(std::size_t index) {
    if (index >= elements_.size()) return nullptr;
    Slot& slot = memo_[index];
    if (slot.state == Slot::State::Done) return &slot.value;
    // Neither case marks the slot Done. An element refused for depth can still be computed later
    // when reached by a shorter route.
    if (slot.state == Slot::State::Busy || depth_ >= kMaxFilterDepth) return nullptr;
    // Set before compute(), so that an element which leads back to itself finds Busy and reads
    // Empty instead of recursing without end.
    slot.state = Slot::State::Busy;
    ++depth_;
    Variant v = compute(elements_[index]);
    --depth_;
    // compute() may have touched other slots, never this one: the vector does not grow.
    Slot& done = memo_[index];
    done.state = Slot::State::Done;
    done.value = std::move(v);
    return &done.value;
  }

  // Operand i, borrowed where it can be (literals, results of other elements), else made in
  // `scratch`.
  const Variant& operand(const ParsedFilterElement& e, std::size_t i, Variant& scratch) {
    // Static because callers keep the returned reference after this function has ended.
    static const Variant kEmpty;
    // A missing operand reads as Empty, so the operators need no count check of their own.
    if (i >= e.operands.size()) return kEmpty;
    const ParsedOperand& o = e.operands[i];
    if (const auto* literal = std::get_if<Variant>(&o)) return *literal;
    if (const auto* ref = std::get_if<ElementOperandRef>(&o)) {
      const Variant* v = element_ref(ref->index);
      return v != nullptr ? *v : kEmpty;
    }
    if (const auto* field = std::get_if<ParsedSimpleAttributeOperand>(&o)) {
      // The returned reference now points into the caller's scratch, which must stay alive and
      // unchanged while it is used. Operands held at the same time therefore need one scratch
      // each.
      scratch = field->get_field(event_);
      return scratch;
    }
    return kEmpty;
  }

  Variant operand(const ParsedFilterElement& e, std::size_t i) {
    Variant scratch;
    // The return type is a value, so the result is copied before the local scratch goes away.
    return operand(e, i, scratch);
  }

  Variant compare(const ParsedFilterElement& e, std::initializer_list<Comparison> accepted) {
    Variant s0, s1;
    const Comparison c = compare_variants(operand(e, 0, s0), operand(e, 1, s1));
    for (Comparison a : accepted) {
      // NotComparable is in none of the accepted lists, so such a pair gives false and not Empty;
      // a Not around it then gives true.
      if (c == a) return Variant(true);
    }
    return Variant(false);
  }

  Variant logical(const ParsedFilterElement& e, bool conjunction) {
    Variant s0, s1;
    const auto a = as_bool(operand(e, 0, s0));
    const auto b = as_bool(operand(e, 1, s1));
    if (!a || !b) return {};
    return Variant(conjunction ? (*a && *b) : (*a || *b));
  }

  Variant like(const ParsedFilterElement& e) {
    Variant s0;
    const Variant& raw = operand(e, 0, s0);
    // Declared outside the branch because `text` may point into it until the match is done.
    Variant converted;
    const UAString* text = raw.get_if<UAString>();
    if (text == nullptr) {
      converted = raw.cast(ScalarTypeId::String);
      text = converted.get_if<UAString>();
    }
    if (text == nullptr) return Variant(false);
    // A pattern compiled beforehand is used when the element carries one; otherwise the pattern
    // operand is compiled anew for this evaluation, and one that fails to compile matches nothing.
    if (e.like) return Variant(e.like->matches(text->view()));
    Variant pattern = operand(e, 1).cast(ScalarTypeId::String);
    const auto* p = pattern.get_if<UAString>();
    if (p == nullptr) return Variant(false);
    auto compiled = LikePattern::compile(p->view());
    if (!compiled) return Variant(false);
    return Variant(compiled->matches(text->view()));
  }

  Variant cast(const ParsedFilterElement& e) {
    Variant target = operand(e, 1);
    const NodeId* id = target.get_if<NodeId>();
    // Of an expanded id only the inner NodeId is used. Either way `id` points into `target`, which
    // has to stay in scope.
    if (const auto* x = target.get_if<tarnwick_types::ExpandedNodeId>()) id = &x->node_id;
    if (id == nullptr) return {};
    auto type = tarnwick_types::data_type_class_of_node_id(*id);
    if (!type) return {};
    Variant value = operand(e, 0);
    // A value already of the wanted type skips the conversion and is returned unchanged.
    if (value.type_id() == *type) return value;
    return cast_to_type(value, *type);
  }

  Variant of_type(const ParsedFilterElement& e) {
    Variant s0;
    const Variant& raw = operand(e, 0, s0);
    Variant converted;
    const NodeId* type = raw.get_if<NodeId>();
    if (type == nullptr) {
      converted = raw.cast(ScalarTypeId::NodeId);
      type = converted.get_if<NodeId>();
    }
    // Something that is no NodeId and cannot be cast to one gives false, not Empty.
    if (type == nullptr) return Variant(false);
    return Variant(tree_.is_subtype_of(event_.event_type_id(), *type));
  }

  Variant compute(const ParsedFilterElement& e) {
    switch (e.op) {
      case FilterOperator::Equals: return compare(e, {Comparison::Equal});
      case FilterOperator::IsNull: {
        Variant s0;
        // Also true for a field the event does not resolve and for an element whose own result is
        // Empty.
        return Variant(operand(e, 0, s0).is_empty());
      }
      case FilterOperator::GreaterThan: return compare(e, {Comparison::Greater});
      case FilterOperator::LessThan: return compare(e, {Comparison::Less});
      case FilterOperator::GreaterThanOrEqual: return compare(e, {Comparison::Greater, Comparison::Equal});
      case FilterOperator::LessThanOrEqual: return compare(e, {Comparison::Less, Comparison::Equal});
      case FilterOperator::Like: return like(e);
      case FilterOperator::Not: {
        Variant s0;
        auto b = as_bool(operand(e, 0, s0));
        // Unknown stays unknown: an operand with no Boolean reading gives Empty, not true.
        return b ? Variant(!*b) : Variant();
      }
      case FilterOperator::Between: {
        // All three references are alive together, hence three scratches.
        Variant s0, s1, s2;
        const Variant& v = operand(e, 0, s0);
        const Variant& lo = operand(e, 1, s1);
        const Variant& hi = operand(e, 2, s2);
        const Comparison a = compare_variants(v, lo);
        const Comparison b = compare_variants(v, hi);
        // Both bounds are inclusive: 5 between 5 and 10 gives Equal and Less, so true. Each bound
        // is coerced against the value separately, and if either pair is not comparable the result
        // is false.
        return Variant((a == Comparison::Greater || a == Comparison::Equal) &&
                       (b == Comparison::Less || b == Comparison::Equal));
      }
      case FilterOperator::InList: {
        Variant s0, si;
        const Variant& v = operand(e, 0, s0);
        // Operand 0 is the value sought and the list starts at 1. `si` can be reused because each
        // candidate is finished with before the next is fetched, while `s0` must last through the
        // loop.
        for (std::size_t i = 1; i < e.operands.size(); ++i) {
          if (compare_variants(v, operand(e, i, si)) == Comparison::Equal) return Variant(true);
        }
        return Variant(false);
      }
      case FilterOperator::And: return logical(e, true);
      case FilterOperator::Or: return logical(e, false);
      case FilterOperator::Cast: return cast(e);
      case FilterOperator::OfType: return of_type(e);
      case FilterOperator::BitwiseAnd: return bitwise_variants(operand(e, 0), operand(e, 1), BitwiseOp::And);
      case FilterOperator::BitwiseOr: return bitwise_variants(operand(e, 0), operand(e, 1), BitwiseOp::Or);
      case FilterOperator::InView:
      case FilterOperator::RelatedTo:
      default: return {};
    }
  }

  const std::vector<ParsedFilterElement>& elements_;
  const Event& event_;
  const TypeTree& tree_;
  // New has not been asked for, Busy is being computed further up the call stack, and only in Done
  // may the value be read.
  struct Slot {
    enum class State : std::uint8_t { New, Busy, Done };
    State state = State::New;
    Variant value;
  };
  std::vector<Slot> memo_;
  // Counts the elements under way at the moment, not those computed so far.
  std::size_t depth_ = 0;
};

}  // namespace

// Builds an expression without anchors, so it must be used with a full match. For example
// 10\%_[a-c]% becomes 10\%.[a-c].* here: the escaped percent sign stays literal, the underscore
// turns into a dot and the last percent sign into .* at the end.
std::optional<std::string> like_to_regex(std::string_view p) {
  std::string out;
  out.reserve(p.size() * 2);
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) {
        // A backslash with nothing after it stands for itself.
        append_literal(out, "\\");
        ++i;
        continue;
      }
      // Takes the whole UTF-8 character after the backslash, so the wildcards and brackets lose
      // their meaning and no sequence is split.
      std::string_view next = take_char(p, i + 1);
      append_literal(out, next);
      i += 1 + next.size();
    } else if (c == '%') {
      out += ".*";
      ++i;
    } else if (c == '_') {
      out += '.';
      ++i;
    } else if (c == '[') {
      auto after = translate_set(p, i + 1, out);
      if (!after) return std::nullopt;
      i = *after;
    } else {
      std::string_view ch = take_char(p, i);
      append_literal(out, ch);
      i += ch.size();
    }
  }
  return out;
}

std::expected<LikePattern, StatusCode> LikePattern::compile(std::string_view pattern) {
  auto expression = like_to_regex(pattern);
  if (!expression) {
    LUMVAR_ERROR(kFilterEvaluateLog, fmt::format("Problem parsing, error = bracket set empty, reversed or not closed in \"{}\"",
                                   pattern));
    return std::unexpected(StatusCode::BadFilterOperandInvalid);
  }
  RE2::Options options;
  // Lets the dot match a newline too; without it neither % nor _ could cover a line break in the
  // value.
  options.set_dot_nl(true);
  // Caps what RE2 may spend on one pattern; an expression too large for it fails the ok() check
  // below.
  options.set_max_mem(kLikeMaxMemory);
  options.set_log_errors(false);
  // Shared and const, so copies of a LikePattern use one compiled expression.
  auto regex = std::make_shared<const re2::RE2>(*expression, options);
  // Reached, for instance, by a stray non-UTF-8 byte, which the translation copies through and RE2
  // refuses.
  if (!regex->ok()) {
    LUMVAR_ERROR(kFilterEvaluateLog, fmt::format("Problem parsing, error = {}", regex->error()));
    return std::unexpected(StatusCode::BadFilterOperandInvalid);
  }
  LikePattern out;
  // Can be moved only now, after the regex was built from it; RE2 keeps its own copy of the text.
  out.expression_ = std::move(*expression);
  out.regex_ = std::move(regex);
  return out;
}

bool LikePattern::matches(std::string_view value) const {
  // A default-constructed pattern has no regex and matches nothing. FullMatch ties both ends, so
  // "abc" does not match "xabc" unless the pattern starts with a percent sign.
  return regex_ && RE2::FullMatch(value, *regex_);
}

// The lower precedence number wins: with 3 against 7, the second value is cast to the type of the
// first. A failed cast leaves Empty on that side, which the callers notice as a difference in
// kind. Equal numbers return both values unchanged, also when both are empty or arrays, so a
// scalar type is dereferenced only on the lower side.
std::pair<Variant, Variant> coerce_to_common_type(const Variant& a, const Variant& b) {
  const int pa = precedence(a);
  const int pb = precedence(b);
  if (pa == pb) return {a, b};
  if (pa > pb) return {a.cast(*b.scalar_type_id()), b};
  return {a, b.cast(*a.scalar_type_id())};
}

namespace {

Comparison compare_same_kind(const Variant& a, const Variant& b) {
  // Equal precedence does not prove equal kind. This check is also what makes the unchecked get_if
  // dereference below valid.
  if (a.kind() != b.kind()) return Comparison::NotComparable;
  return std::visit(
      [&](const auto& x) -> Comparison {
        using X = std::decay_t<decltype(x)>;
        const X& y = *std::get_if<X>(&b.storage());
        if constexpr (std::is_same_v<X, double> || std::is_same_v<X, float>) {
          return order(total_order_key(x), total_order_key(y));
        } else if constexpr (std::is_arithmetic_v<X>) {
          return order(x, y);
        } else {
          return Comparison::NotComparable;
        }
      },
      a.storage());
}

}  // namespace

Comparison compare_variants(const Variant& a, const Variant& b) {
  // Values of one precedence stay as they are: compare them without copies.
  if (precedence(a) == precedence(b)) return compare_same_kind(a, b);
  auto [ca, cb] = coerce_to_common_type(a, b);
  return compare_same_kind(ca, cb);
}

Variant bitwise_variants(const Variant& a0, const Variant& b0, BitwiseOp op) {
  auto [a, b] = coerce_to_common_type(a0, b0);
  if (a.kind() != b.kind() || !is_integer_kind(a.kind())) return {};
  return std::visit(
      [&](const auto& x) -> Variant {
        using X = std::decay_t<decltype(x)>;
        // The lambda is instantiated for every alternative of the storage, so the operators must
        // be hidden at compile time from types that lack them.
        if constexpr (std::is_integral_v<X> && !std::is_same_v<X, bool>) {
          const X& y = *std::get_if<X>(&b.storage());
          // Types narrower than int are promoted by & and |; the cast restores X, so two bytes
          // 0x0F and 0x3C give the byte 0x0C and not an int.
          return Variant(static_cast<X>(op == BitwiseOp::And ? (x & y) : (x | y)));
        } else {
          return Variant();
        }
      },
      a.storage());
}

Variant ParsedContentFilter::evaluate_element(const Event& event, const TypeTree& type_tree, std::size_t index) const {
  // A new Evaluation for each call, because the stored results hold for this one event only.
  Evaluation run(elements_, event, type_tree);
  return run.element(index);
}

bool ParsedContentFilter::matches(const Event& event, const TypeTree& type_tree) const {
  // A filter without elements lets each event through; it has no element 0 to ask.
  if (elements_.empty()) return true;
  Variant r = evaluate_element(event, type_tree, 0);
  // No cast is tried here: an Empty result or a number such as 1 does not count as a match.
  const bool* b = r.get_if<bool>();
  return b != nullptr && *b;
}

}  // namespace tarnwick_nodes
