// Conversion of Variant values between built-in types. Nothing here reports an error: a value
// that cannot be converted becomes Empty.

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tarnwick/types/variant.hpp"

namespace tarnwick_types {

// Converts Variant values between built-in types in two stages. The implicit stage, convert and
// convert_scalar, handles scalars and arrays through small per-type rules; the explicit stage,
// cast_explicit, adds narrowing, rounding and text formatting for scalars. Variant::cast ties them
// together: it returns a copy when the type already matches, then tries the implicit stage, and
// falls back to the explicit one only when the first gives Empty. Integers pass through a 128-bit
// intermediate, so one range check in make_int serves every source width. No state is kept between
// calls, and an Empty result is the sole sign of failure until variant_to_u32 turns it into an
// error.
std::string format_number_text(double v);
std::string format_number_text(float v);

namespace {

using i128 = __int128;
using T = ScalarTypeId;

// Relies on the ids SByte (2) to UInt64 (9) being contiguous in ScalarTypeId; Boolean (1) and
// Float (10) lie just outside.
bool is_integer_type(T t) { return t >= T::SByte && t <= T::UInt64; }

// Widens any stored integer to 128 bits, which holds the full Int64 and UInt64 ranges without
// loss. Other kinds give nullopt, so callers also use it as the test for an integer source.
std::optional<i128> int_value(const Variant& v) {
  return std::visit(
      [](const auto& x) -> std::optional<i128> {
        using X = std::decay_t<decltype(x)>;
        // bool counts as integral in C++, so it has to be excluded by name; both conversion stages
        // give Boolean its own rules.
        if constexpr (std::is_integral_v<X> && !std::is_same_v<X, bool>) {
          return static_cast<i128>(x);
        } else {
          return std::nullopt;
        }
      },
      v.storage());
}

// The integer v as kind t when it lies in t's range, else Empty.
Variant make_int(i128 v, T t) {
  // Both bounds are widened to i128 before comparing, so signed and unsigned limits can be mixed
  // without a negative v wrapping to a large unsigned number.
  auto in = [&](auto lo, auto hi) { return v >= static_cast<i128>(lo) && v <= static_cast<i128>(hi); };
  switch (t) {
    case T::SByte: return in(-128, 127) ? Variant(static_cast<std::int8_t>(v)) : Variant();
    case T::Byte: return in(0, 255) ? Variant(static_cast<std::uint8_t>(v)) : Variant();
    case T::Int16: return in(-32768, 32767) ? Variant(static_cast<std::int16_t>(v)) : Variant();
    case T::UInt16: return in(0, 65535) ? Variant(static_cast<std::uint16_t>(v)) : Variant();
    case T::Int32:
      return in(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())
                 ? Variant(static_cast<std::int32_t>(v))
                 : Variant();
    case T::UInt32: return in(0U, 0xFFFFFFFFU) ? Variant(static_cast<std::uint32_t>(v)) : Variant();
    case T::Int64:
      return in(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())
                 ? Variant(static_cast<std::int64_t>(v))
                 : Variant();
    case T::UInt64:
      return in(0ULL, std::numeric_limits<std::uint64_t>::max()) ? Variant(static_cast<std::uint64_t>(v)) : Variant();
    // The floating targets have no range check: an integer too long for the mantissa is rounded
    // instead of giving Empty, so UInt64 9007199254740993 becomes Double 9007199254740992.
    case T::Float: return Variant(static_cast<float>(static_cast<long double>(v)));
    case T::Double: return Variant(static_cast<double>(static_cast<long double>(v)));
    default: return Variant();
  }
}

bool in_set(T t, std::initializer_list<T> set) {
  for (T x : set)
    if (x == t) return true;
  return false;
}

// Integer targets of the first stage (widening; signed/unsigned only in range).
bool first_stage_int_target(T src, T dst) {
  switch (src) {
    case T::SByte: return in_set(dst, {T::Int16, T::Int32, T::Int64, T::UInt16, T::UInt32, T::UInt64});
    case T::Byte: return in_set(dst, {T::SByte, T::Int16, T::UInt16, T::Int32, T::UInt32, T::Int64, T::UInt64});
    case T::Int16: return in_set(dst, {T::Int32, T::Int64, T::UInt32, T::UInt64});
    case T::UInt16: return in_set(dst, {T::Int16, T::Int32, T::UInt32, T::Int64, T::UInt64});
    case T::Int32: return in_set(dst, {T::Int64, T::UInt64});
    case T::UInt32: return in_set(dst, {T::Int32, T::Int64, T::UInt64});
    case T::UInt64: return in_set(dst, {T::Int64});
    default: return false;
  }
}

// Integer targets of the second stage (narrowing, in range only).
bool second_stage_int_target(T src, T dst) {
  switch (src) {
    case T::SByte: return in_set(dst, {T::Byte});
    case T::Int16: return in_set(dst, {T::SByte, T::Byte, T::UInt16});
    case T::UInt16: return in_set(dst, {T::SByte, T::Byte});
    case T::Int32: return in_set(dst, {T::SByte, T::Byte, T::Int16, T::UInt16, T::UInt32});
    case T::UInt32: return in_set(dst, {T::SByte, T::Byte, T::Int16, T::UInt16});
    case T::Int64: return in_set(dst, {T::SByte, T::Byte, T::Int16, T::UInt16, T::Int32, T::UInt32, T::UInt64});
    case T::UInt64: return in_set(dst, {T::SByte, T::Byte, T::Int16, T::UInt16, T::UInt32});
    default: return false;
  }
}

// Decimal integer: optional "+" (or "-" when signed), digits only.
std::optional<i128> parse_int_text(std::string_view s, bool allow_minus) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  i128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked after every digit, so v is at most 2^70 before the next multiplication and cannot
    // overflow i128 however long the text is. The cap lies far above the UInt64 maximum, so no
    // value that fits an integer target is lost.
    if (v > (i128(1) << 70)) return std::nullopt;
  }
  return neg ? -v : v;
}

// Folds ASCII letters only and ignores the locale, which is enough for the words "inf", "infinity"
// and "nan".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Checks the whole text against its own grammar before calling std::from_chars, which by itself
// would stop at the first unsuitable character and also accept forms such as "nan(...)".
template <class F>
std::optional<F> parse_float_text(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  // std::from_chars does not accept a leading plus, so the sign is taken off here and applied to
  // the result at the end.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity"))
    return neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  if (iequals(body, "nan")) return std::numeric_limits<F>::quiet_NaN();
  // digits [. digits] | . digits, then [eE [+-] digits]
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // Digits may be missing on one side of the point but not on both: "5." and ".5" pass, "." and
  // "e5" do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are rejected.
    if (exp_digits == 0) return std::nullopt;
  }
  // Anything left over, such as a trailing space or unit, rejects the whole text.
  if (i != body.size()) return std::nullopt;
  F v{};
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow to infinity, underflow to zero, as a correctly rounded parse would.
    bool big = body.find_first_of("eE") != std::string_view::npos &&
               body[body.find_first_of("eE") + 1] != '-';
    v = big ? std::numeric_limits<F>::infinity() : F(0);
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// floor(v + 0.5) as an integer of kind t, when in range; NaN gives 0.
Variant round_to_int(double v, T t) {
  if (std::isnan(v)) return make_int(0, t);
  double r = std::floor(v + 0.5);
  // Screens out infinities and huge values before the cast to i128, which is undefined for a value
  // that does not fit. The limits are slightly wider than Int64's minimum and UInt64's maximum
  // (about 1.845e19), so the exact decision stays with make_int.
  if (!(r >= -1.8e19 && r <= 1.9e19)) return Variant();
  return make_int(static_cast<i128>(static_cast<long double>(r)), t);
}

// Narrows with explicit handling beyond the float range, because C++ leaves a floating conversion
// undefined when the value lies outside the target's range. The final cast therefore sees only
// NaN-free values whose magnitude is at most the largest float.
float double_to_float(double v) {
  constexpr double max = std::numeric_limits<float>::max();
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(v) > max) {
    // Values within half an ulp of the largest float round to it; beyond that, infinity.
    constexpr double limit = max + 0x1p103;
    // The largest float is 2^128 - 2^104 and its spacing is 2^104, so half a step is 2^103. The
    // comparison is strict: a value exactly at the limit becomes infinity, as round-half-to-even
    // requires.
    if (std::fabs(v) < limit) return v < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    return v < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(v);
}

// Holds the text conversions that count as implicit; DateTime, QualifiedName, LocalizedText and
// ExpandedNodeId targets are left to cast_explicit.
Variant from_string_first_stage(const UAString& s, T target) {
  if (s.is_empty()) return Variant();
  std::string_view t = s.view();
  switch (target) {
    case T::Boolean:
      // Exact, case-sensitive matches: "True" or "01" gives Empty.
      if (t == "true" || t == "1") return Variant(true);
      if (t == "false" || t == "0") return Variant(false);
      return Variant();
    case T::SByte:
    case T::Int16:
    case T::Int32:
    case T::Int64: {
      auto v = parse_int_text(t, true);
      return v ? make_int(*v, target) : Variant();
    }
    case T::Byte:
    case T::UInt16:
    case T::UInt32:
    case T::UInt64: {
      // With minus disallowed, even "-0" is refused for unsigned targets, while "+5" is still
      // accepted.
      auto v = parse_int_text(t, false);
      return v ? make_int(*v, target) : Variant();
    }
    case T::Float: {
      auto v = parse_float_text<float>(t);
      return v ? Variant(*v) : Variant();
    }
    case T::Double: {
      auto v = parse_float_text<double>(t);
      return v ? Variant(*v) : Variant();
    }
    case T::Guid: {
      auto g = Guid::from_text(t);
      return g ? Variant(*g) : Variant();
    }
    case T::NodeId: {
      auto n = NodeId::from_text(t);
      return n ? Variant(std::move(*n)) : Variant();
    }
    default: return Variant();
  }
}

}  // namespace

// Tests the source kind in turn, and each matching branch returns, so a kind's rules sit entirely
// in its own branch. A scalar that already has the target type is not copied: Int32 to Int32 gives
// Empty here, which is why callers that want identity go through convert_scalar_or_copy. Double,
// DateTime, Guid and ByteString sources have no branch and end as Empty.
Variant Variant::convert_scalar(ScalarTypeId target) const {
  if (static_cast<unsigned>(target) < 1 || static_cast<unsigned>(target) > 25) return Variant();
  if (const Array* a = array()) {
    // An array stands in for a scalar only when it holds exactly one element; that element is then
    // converted by the same rules.
    if (a->size() != 1) return Variant();
    return a->at(0).convert_scalar(target);
  }
  auto src = scalar_type_id();
  if (!src) return Variant();
  if (const bool* b = get_if<bool>()) {
    if (is_integer_type(target) || target == T::Float || target == T::Double) return make_int(*b ? 1 : 0, target);
    return Variant();
  }
  if (auto iv = int_value(*this)) {
    if (target == T::Float || target == T::Double) return make_int(*iv, target);
    if (is_integer_type(target) && first_stage_int_target(*src, target)) return make_int(*iv, target);
    // The 16-bit number becomes the upper half of the status code: 0x8001 gives 0x80010000.
    // cast_explicit does the reverse by shifting right, which drops the low 16 bits.
    if (*src == T::UInt16 && target == T::StatusCode) return Variant(StatusCode(static_cast<std::uint32_t>(*iv) << 16));
    return Variant();
  }
  if (const float* f = get_if<float>()) {
    if (target == T::Double) return Variant(static_cast<double>(*f));
    return Variant();
  }
  if (const StatusCode* sc = get_if<StatusCode>()) {
    switch (target) {
      // Int32 keeps the bit pattern, so codes with the top bit set turn negative: 0x80010000
      // becomes -2147418112. The 64-bit targets keep it as the positive 2147549184.
      case T::Int32: return Variant(static_cast<std::int32_t>(sc->bits()));
      case T::UInt32: return Variant(sc->bits());
      case T::Int64: return Variant(static_cast<std::int64_t>(sc->bits()));
      case T::UInt64: return Variant(static_cast<std::uint64_t>(sc->bits()));
      default: return Variant();
    }
  }
  if (const UAString* s = get_if<UAString>()) return from_string_first_stage(*s, target);
  if (const QualifiedName* q = get_if<QualifiedName>()) {
    // The namespace index is dropped for both String and LocalizedText, so converting back cannot
    // restore it.
    if (target == T::String) return Variant(q->name);
    if (target == T::LocalizedText) {
      if (q->namespace_index == 0 && q->name.is_null()) return Variant(LocalizedText::null());
      return Variant(LocalizedText(UAString(""), q->name));
    }
    return Variant();
  }
  if (const LocalizedText* l = get_if<LocalizedText>()) {
    if (target == T::String) return Variant(l->text);
    return Variant();
  }
  if (const NodeId* n = get_if<NodeId>()) {
    if (target == T::String) return Variant(UAString(n->fmt_text()));
    if (target == T::ExpandedNodeId) return Variant(ExpandedNodeId(*n));
    return Variant();
  }
  if (const ExpandedNodeId* e = get_if<ExpandedNodeId>()) {
    if (target == T::String) return Variant(UAString(e->fmt_text()));
    return Variant();
  }
  return Variant();
}

Variant Variant::convert_scalar_or_copy(ScalarTypeId target) const {
  if (auto t = scalar_type_id(); t && *t == target) return *this;
  return convert_scalar(target);
}

// Meant as the second step of cast: many pairs already handled by convert_scalar, such as Float to
// Double or Int16 to Int32, give Empty when this is called directly. Arrays have no scalar type id
// and give Empty too, so a one-element array gets only the implicit conversions.
Variant Variant::cast_explicit(ScalarTypeId target) const {
  if (const bool* b = get_if<bool>()) {
    if (target == T::String) return Variant(UAString(*b ? "true" : "false"));
    if (is_integer_type(target) || target == T::Float || target == T::Double) return make_int(*b ? 1 : 0, target);
    return Variant();
  }
  auto src = scalar_type_id();
  if (!src) return Variant();
  if (auto iv = int_value(*this)) {
    if (target == T::Boolean) {
      // Only 0 and 1 have a Boolean meaning; 2 or -1 gives Empty instead of true.
      if (*iv == 0) return Variant(false);
      if (*iv == 1) return Variant(true);
      return Variant();
    }
    if (target == T::String) {
      // Visits the stored value again instead of using iv, so that fmt formats a standard integer
      // type; the 8-bit types print as numbers, not characters.
      return std::visit(
          [](const auto& x) -> Variant {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_integral_v<X>) {
              return Variant(UAString(fmt::format("{}", x)));
            } else {
              return Variant();
            }
          },
          storage());
    }
    if (target == T::StatusCode) {
      // Keeps the low 32 bits, so Int32 -1 becomes 0xFFFFFFFF. Of the narrower types, UInt16 has
      // its own rule in convert_scalar, where the number fills the upper half instead.
      if (*src == T::Int32 || *src == T::UInt32 || *src == T::Int64 || *src == T::UInt64)
        return Variant(StatusCode(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*iv))));
      return Variant();
    }
    if (is_integer_type(target) && second_stage_int_target(*src, target)) return make_int(*iv, target);
    return Variant();
  }
  if (*src == T::Float || *src == T::Double) {
    double v = *src == T::Float ? static_cast<double>(*get_if<float>()) : *get_if<double>();
    if (target == T::Boolean) {
      if (std::isnan(v)) return Variant();
      // Truncates towards zero, unlike the rounding used for integer targets: 0.9 and -0.5 give
      // false, 1.9 gives true, and 2.0 gives Empty.
      double tr = std::trunc(v);
      if (tr == 0) return Variant(false);
      if (tr == 1) return Variant(true);
      return Variant();
    }
    if (is_integer_type(target)) return round_to_int(v, target);
    if (target == T::String) {
      // A Float is formatted from its own stored value, not from the widened v, so that the float
      // overload chooses the text.
      if (*src == T::Float) return Variant(UAString(format_number_text(*get_if<float>())));
      return Variant(UAString(format_number_text(v)));
    }
    if (target == T::Float && *src == T::Double) return Variant(double_to_float(v));
    return Variant();
  }
  if (const StatusCode* sc = get_if<StatusCode>()) {
    if (target == T::UInt16) return Variant(static_cast<std::uint16_t>(sc->bits() >> 16));
    return Variant();
  }
  if (const UAString* s = get_if<UAString>()) {
    switch (target) {
      case T::DateTime: {
        if (s->is_null()) return Variant();
        auto d = DateTime::parse_text(s->view());
        return d ? Variant(*d) : Variant();
      }
      case T::QualifiedName: return Variant(QualifiedName(0, *s));
      case T::LocalizedText:
        if (s->is_null()) return Variant(LocalizedText::null());
        return Variant(LocalizedText(UAString(""), *s));
      case T::NodeId: {
        auto n = NodeId::from_text(s->view());
        return n ? Variant(std::move(*n)) : Variant();
      }
      case T::ExpandedNodeId: {
        auto n = ExpandedNodeId::from_text(s->view());
        return n ? Variant(std::move(*n)) : Variant();
      }
      default: return Variant();
    }
  }
  if (const DateTime* d = get_if<DateTime>()) {
    if (target == T::String) return Variant(UAString(d->fmt_text()));
    return Variant();
  }
  if (const Guid* g = get_if<Guid>()) {
    if (target == T::String) return Variant(UAString(g->fmt_text()));
    if (target == T::ByteString) return Variant(g->to_byte_string());
    return Variant();
  }
  if (const ByteString* b = get_if<ByteString>()) {
    // The length check must come first, since the fixed-extent span requires exactly 16 bytes.
    if (target == T::Guid && b->size() == 16)
      return Variant(Guid::from_wire_bytes(std::span<const std::uint8_t, 16>(b->view().data(), 16)));
    return Variant();
  }
  if (const ExpandedNodeId* e = get_if<ExpandedNodeId>()) {
    // Only the inner node id is kept; whatever else the expanded id carries is lost.
    if (target == T::NodeId) return Variant(e->node_id);
    return Variant();
  }
  return Variant();
}

// The result either has the target type or is Empty. For example, Double 2.5 to Int32 finds no
// implicit rule, then cast_explicit rounds it to 3.
Variant Variant::cast(ScalarTypeId target) const {
  if (auto t = scalar_type_id(); t && *t == target) return *this;
  Variant c = convert(VariantTypeId::of_scalar(target));
  if (!c.is_empty()) return c;
  return cast_explicit(target);
}

// Applies implicit rules only, so Double to Int32 gives Empty here although cast allows it. Unlike
// cast, it also accepts array targets, with or without required dimensions.
Variant Variant::convert(const VariantTypeId& target) const {
  if (target.kind == VariantTypeId::Kind::Empty || is_empty()) return Variant();
  const Array* src = array();
  if (target.kind == VariantTypeId::Kind::Scalar) {
    if (!src) {
      if (scalar_type_id() == target.scalar) return *this;
      return convert_scalar(target.scalar);
    }
    if (src->size() != 1) return Variant();
    return src->at(0).convert_scalar_or_copy(target.scalar);
  }
  // Target: an array of target.scalar with optional dimensions.
  if (!src) {
    // A scalar becomes a one-element array, so the only dimensions it can satisfy are {1}; {1, 1}
    // is refused even though it also describes one element.
    if (target.dimensions && *target.dimensions != std::vector<std::uint32_t>{1}) return Variant();
    Variant c = convert_scalar_or_copy(target.scalar);
    if (c.is_empty()) return Variant();
    std::vector<Variant> one;
    one.push_back(std::move(c));
    auto a = Array::make(target.scalar, std::move(one));
    if (!a) return Variant();
    a->dimensions = target.dimensions;
    return Variant(std::move(*a));
  }
  if (src->value_type() == target.scalar && src->dimensions == target.dimensions) return *this;
  // Arrays are never reshaped: dimensions asked for must equal the source's. A target without
  // dimensions accepts any source, and the result then keeps the source's own.
  if (target.dimensions && src->dimensions != target.dimensions) return Variant();
  std::vector<Variant> out;
  out.reserve(src->size());
  for (std::size_t i = 0; i < src->size(); ++i) {
    Variant c = src->at(i).convert_scalar_or_copy(target.scalar);
    // All or nothing: one element that cannot be converted makes the whole result Empty, so an
    // Int32 array holding 1 and -1 does not become a UInt64 array.
    if (c.is_empty()) return Variant();
    out.push_back(std::move(c));
  }
  if (out.empty()) return Variant(Array::empty(target.scalar, src->dimensions));
  auto a = Array::make(target.scalar, std::move(out));
  if (!a) return Variant();
  a->dimensions = src->dimensions;
  return Variant(std::move(*a));
}

// Looks at the element type only, so an array ranks the same as a scalar of that type. Between
// Int32 (5) and Double (1), Double is the common type; StatusCode (7) ranks ahead of the 8- and
// 16-bit integers.
int Variant::type_precedence(const VariantTypeId& t) {
  if (t.kind == VariantTypeId::Kind::Empty) return 100;
  switch (t.scalar) {
    case T::Double: return 1;
    case T::Float: return 2;
    case T::Int64: return 3;
    case T::UInt64: return 4;
    case T::Int32: return 5;
    case T::UInt32: return 6;
    case T::StatusCode: return 7;
    case T::Int16: return 8;
    case T::UInt16: return 9;
    case T::SByte: return 10;
    case T::Byte: return 11;
    case T::Boolean: return 12;
    case T::Guid: return 13;
    case T::String: return 14;
    case T::ExpandedNodeId: return 15;
    case T::NodeId: return 16;
    case T::LocalizedText: return 17;
    case T::QualifiedName: return 18;
    default: return 100;
  }
}

EncodingResult<std::uint32_t> variant_to_u32(const Variant& v) {
  Variant c = v.cast(T::UInt32);
  // Because cast yields either UInt32 or Empty, this one test covers every failure. The full cast
  // rules apply: text "42" gives 42 and Boolean true gives 1, while Int32 -1 ends in the error.
  if (const std::uint32_t* u = c.get_if<std::uint32_t>()) return *u;
  return fail(Error::make(StatusCode::BadTypeMismatch, "Unable to convert variant to UInt32"));
}

}  // namespace tarnwick_types
