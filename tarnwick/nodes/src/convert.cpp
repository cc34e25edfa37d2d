/*
 * Converts a Variant that holds one value into another scalar type and answers an empty Variant
 * where no conversion is offered. convert_element returns a source that already has the target
 * type and passes the rest to convert_to_scalar, which switches on the source kind and leaves
 * Booleans, integers and strings to helpers of their own. An array of one element goes back
 * through convert_element. No state is kept between calls.
 */
#include "tarnwick/nodes/convert.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

namespace tarnwick_nodes {

namespace {

using T = ScalarTypeId;
using tarnwick_types::StatusCode;
using tarnwick_types::UAString;

// Makes no range check, so it is used only for pairs where every From value fits To. A signed
// source with an unsigned target goes through non_negative instead.
template <class To, class From>
Variant widen(From v) {
  return Variant(static_cast<To>(v));
}

// The value into an unsigned target when it is not negative.
template <class To, class From>
Variant non_negative(From v) {
  // Without this test a negative value would wrap: an Int16 of -1 would become 4294967295 as a
  // UInt32. Zero passes.
  if (v < 0) return {};
  return Variant(static_cast<To>(v));
}

// Stands in the default branch of the integer switches, so it also refuses every target those
// switches do not list. Large integers are rounded: 16777217 becomes 16777216 as a Float.
template <class From>
Variant to_float(From v, T target) {
  if (target == T::Float) return Variant(static_cast<float>(v));
  if (target == T::Double) return Variant(static_cast<double>(v));
  return {};
}

// Decimal digits with one optional "+" (and "-" for signed targets), within the target's range.
template <class I>
Variant parse_integer(std::string_view s) {
  // For an unsigned target a "-" is not taken as a sign; it stays in the text and fails the digit
  // test, so even "-0" is refused as a Byte.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || (std::is_signed_v<I> && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches a lone sign such as "+", which the loop below would otherwise leave as zero.
  if (s.empty()) return {};
  unsigned __int128 magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return {};
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    // The bound 2^65 lies above the largest UInt64, so no value that fits is lost, and stopping
    // here keeps the 128-bit magnitude from overflowing however long the text is.
    if (magnitude > (static_cast<unsigned __int128>(1) << 65)) return {};
  }
  // The sign is applied before the range test so that the lowest value of a signed type can be
  // reached: "-128" fits an SByte while "128" does not.
  const __int128 v = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
  if (v < static_cast<__int128>(std::numeric_limits<I>::min()) || v > static_cast<__int128>(std::numeric_limits<I>::max())) {
    return {};
  }
  return Variant(static_cast<I>(v));
}

// The text is checked by hand first because strtod alone would also take "inf", "nan", hexadecimal
// numbers and leading spaces.
template <class F>
Variant parse_float(std::string_view s) {
  // Plain decimal text: optional sign, digits with an optional point, optional exponent.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "+" do not.
  if (digits == 0) return {};
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    if (exp == 0) return {};
  }
  // Text left over refuses the whole input. strtod would stop at it and return the number before
  // it, turning "12 m" into 12.
  if (i != s.size()) return {};
  // The text is checked; strtod reads it (from_chars refuses a leading "+").
  const std::string copy(s);
  // strtod needs a terminated string, which a string_view does not promise, hence the copy.
  const double d = std::strtod(copy.c_str(), nullptr);
  return Variant(static_cast<F>(d));
}

Variant from_string(const UAString& s, T target) {
  if (s.is_empty()) return {};
  const std::string_view t = s.view();
  switch (target) {
    case T::Boolean:
      // The match is exact, with no trimming and no change of case: "True" and " 1" give nothing.
      if (t == "0" || t == "false") return Variant(false);
      if (t == "1" || t == "true") return Variant(true);
      return {};
    case T::SByte: return parse_integer<std::int8_t>(t);
    case T::Byte: return parse_integer<std::uint8_t>(t);
    case T::Int16: return parse_integer<std::int16_t>(t);
    case T::UInt16: return parse_integer<std::uint16_t>(t);
    case T::Int32: return parse_integer<std::int32_t>(t);
    case T::UInt32: return parse_integer<std::uint32_t>(t);
    case T::Int64: return parse_integer<std::int64_t>(t);
    case T::UInt64: return parse_integer<std::uint64_t>(t);
    case T::Float: return parse_float<float>(t);
    case T::Double: return parse_float<double>(t);
    case T::Guid: {
      auto g = tarnwick_types::Guid::from_text(t);
      return g ? Variant(*g) : Variant();
    }
    case T::NodeId: {
      auto n = tarnwick_types::NodeId::from_text(t);
      return n ? Variant(std::move(*n)) : Variant();
    }
    default: return {};
  }
}

// True becomes 1 and false 0 in every numeric target. A Boolean target is not listed, since
// convert_element returns such a source before it gets here.
Variant from_bool(bool b, T target) {
  switch (target) {
    case T::SByte: return Variant(static_cast<std::int8_t>(b));
    case T::Byte: return Variant(static_cast<std::uint8_t>(b));
    case T::Int16: return Variant(static_cast<std::int16_t>(b));
    case T::UInt16: return Variant(static_cast<std::uint16_t>(b));
    case T::Int32: return Variant(static_cast<std::int32_t>(b));
    case T::UInt32: return Variant(static_cast<std::uint32_t>(b));
    case T::Int64: return Variant(static_cast<std::int64_t>(b));
    case T::UInt64: return Variant(static_cast<std::uint64_t>(b));
    case T::Float: return Variant(b ? 1.0f : 0.0f);
    case T::Double: return Variant(b ? 1.0 : 0.0);
    default: return {};
  }
}

// The branch for the held integer type decides which targets are open to it. Integer targets a
// branch does not list end in to_float and come out empty: an Int32 is not offered as an Int16,
// even when its value would fit.
Variant from_integer(const Variant& v, T target) {
  if (const auto* x = v.get_if<std::int8_t>()) {
    switch (target) {
      case T::Int16: return widen<std::int16_t>(*x);
      case T::Int32: return widen<std::int32_t>(*x);
      case T::Int64: return widen<std::int64_t>(*x);
      case T::UInt16: return non_negative<std::uint16_t>(*x);
      case T::UInt32: return non_negative<std::uint32_t>(*x);
      case T::UInt64: return non_negative<std::uint64_t>(*x);
      default: return to_float(*x, target);
    }
  }
  if (const auto* x = v.get_if<std::uint8_t>()) {
    switch (target) {
      case T::SByte: return Variant(static_cast<std::int8_t>(*x));
      case T::Int16: return widen<std::int16_t>(*x);
      case T::UInt16: return widen<std::uint16_t>(*x);
      case T::Int32: return widen<std::int32_t>(*x);
      case T::UInt32: return widen<std::uint32_t>(*x);
      case T::Int64: return widen<std::int64_t>(*x);
      case T::UInt64: return widen<std::uint64_t>(*x);
      default: return to_float(*x, target);
    }
  }
  if (const auto* x = v.get_if<std::int16_t>()) {
    switch (target) {
      case T::Int32: return widen<std::int32_t>(*x);
      case T::Int64: return widen<std::int64_t>(*x);
      case T::UInt32: return non_negative<std::uint32_t>(*x);
      case T::UInt64: return non_negative<std::uint64_t>(*x);
      default: return to_float(*x, target);
    }
  }
  if (const auto* x = v.get_if<std::uint16_t>()) {
    switch (target) {
      case T::Int16: return Variant(static_cast<std::int16_t>(*x));
      case T::Int32: return widen<std::int32_t>(*x);
      case T::UInt32: return widen<std::uint32_t>(*x);
      case T::Int64: return widen<std::int64_t>(*x);
      case T::UInt64: return widen<std::uint64_t>(*x);
      // The 16 bits become the upper half of the status code and the lower half is zero: 0x8001
      // gives 0x80010000.
      case T::StatusCode: return Variant(StatusCode(static_cast<std::uint32_t>(*x) << 16));
      default: return to_float(*x, target);
    }
  }
  if (const auto* x = v.get_if<std::int32_t>()) {
    switch (target) {
      case T::Int64: return widen<std::int64_t>(*x);
      case T::UInt64: return non_negative<std::uint64_t>(*x);
      default: return to_float(*x, target);
    }
  }
  if (const auto* x = v.get_if<std::uint32_t>()) {
    switch (target) {
      case T::Int32: return Variant(static_cast<std::int32_t>(*x));
      case T::Int64: return widen<std::int64_t>(*x);
      case T::UInt64: return widen<std::uint64_t>(*x);
      default: return to_float(*x, target);
    }
  }
  if (const auto* x = v.get_if<std::int64_t>()) return to_float(*x, target);
  if (const auto* x = v.get_if<std::uint64_t>()) {
    if (target == T::Int64) return Variant(static_cast<std::int64_t>(*x));
    return to_float(*x, target);
  }
  return {};
}

}  // namespace

// A source that already has the target type is not recognised here: an Int32 asked for as an Int32
// gives an empty Variant. Call convert_element when the two may be equal.
Variant convert_to_scalar(const Variant& source, ScalarTypeId target) {
  using tarnwick_types::VariantKind;
  switch (source.kind()) {
    case VariantKind::Boolean: return from_bool(*source.get_if<bool>(), target);
    case VariantKind::SByte:
    case VariantKind::Byte:
    case VariantKind::Int16:
    case VariantKind::UInt16:
    case VariantKind::Int32:
    case VariantKind::UInt32:
    case VariantKind::Int64:
    case VariantKind::UInt64: return from_integer(source, target);
    // Only the widening direction is offered, which is exact. A Double source has no case of its
    // own and ends in the default.
    case VariantKind::Float:
      return target == T::Double ? Variant(static_cast<double>(*source.get_if<float>())) : Variant();
    case VariantKind::StatusCode: {
      // Int32 keeps the bit pattern while Int64 takes the code as an unsigned number: 0x80010000
      // gives -2147418112 and 2147549184.
      const std::uint32_t bits = source.get_if<StatusCode>()->bits();
      switch (target) {
        case T::Int32: return Variant(static_cast<std::int32_t>(bits));
        case T::UInt32: return Variant(bits);
        case T::Int64: return Variant(static_cast<std::int64_t>(bits));
        case T::UInt64: return Variant(static_cast<std::uint64_t>(bits));
        default: return {};
      }
    }
    case VariantKind::String: return from_string(*source.get_if<UAString>(), target);
    case VariantKind::QualifiedName: {
      const auto& q = *source.get_if<tarnwick_types::QualifiedName>();
      if (target == T::String) return Variant(q.name);
      if (target == T::LocalizedText) {
        // Only a null name in namespace 0 becomes the null text; under another index a null name
        // is replaced first. The namespace index itself is not carried over.
        if (q.namespace_index == 0 && q.name.is_null()) return Variant(tarnwick_types::LocalizedText::null());
        return Variant(tarnwick_types::LocalizedText(UAString(""), q.name.is_null() ? UAString("") : q.name));
      }
      return {};
    }
    case VariantKind::LocalizedText:
      return target == T::String ? Variant(source.get_if<tarnwick_types::LocalizedText>()->text) : Variant();
    case VariantKind::NodeId: {
      const auto& n = *source.get_if<tarnwick_types::NodeId>();
      if (target == T::String) return Variant(UAString(n.fmt_text()));
      if (target == T::ExpandedNodeId) return Variant(tarnwick_types::ExpandedNodeId(n));
      return {};
    }
    case VariantKind::ExpandedNodeId:
      return target == T::String ? Variant(UAString(source.get_if<tarnwick_types::ExpandedNodeId>()->fmt_text()))
                                 : Variant();
    case VariantKind::Array: {
      const auto* a = source.array();
      // An empty array or one with several elements gives nothing. The single element goes through
      // convert_element so that an array holding one Int32 can still be read as an Int32.
      if (a->size() != 1) return {};
      return convert_element(a->at(0), target);
    }
    default: return {};
  }
}

Variant convert_element(const Variant& source, ScalarTypeId target) {
  // Returning an equal type unchanged here is what lets convert_to_scalar leave such pairs out. A
  // source without a scalar type goes on to the conversion.
  if (auto t = source.scalar_type_id(); t && *t == target) return source;
  return convert_to_scalar(source, target);
}

}  // namespace tarnwick_nodes
