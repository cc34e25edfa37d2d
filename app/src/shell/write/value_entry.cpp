/*
 * Turns text typed for a write into OPC UA values and encoded bytes, and turns values back into
 * text for editing, display and comparison. prepare_write drives the outgoing path: it parses one
 * scalar or a comma-separated array, checks the index range, encodes the value, and returns either
 * a ready preview or a refusal with its reason. The parsers hand back a value or a message string,
 * so a failure deep in the number readers surfaces as readable text. editable_type tells which
 * data types and ranks this path covers, and value_matches compares a written value with one read,
 * allowing for a different numeric type. Nothing is kept between calls.
 */
#include "lumvar/app/shell/write/value_entry.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/value_text.hpp"
#include "opc_core/writer.hpp"
#include "tarnwick/types/utf8.hpp"
#include "tarnwick/types/variant.hpp"

namespace lumvar::app::shell::write {

using opc_core::EngineScalar;
using opc_core::EngineValue;
using opc_core::ScalarKind;

namespace {

// Indexed by the numeric value of EditType, so the order here must follow the enum. The same
// order, shifted by one, is relied on for the built-in type ids: Int32 sits at index 5 and has id
// 6.
constexpr std::array<std::string_view, kEditTypeCount> kNames{"Boolean", "SByte",  "Byte",   "Int16",
                                                              "UInt16",  "Int32",  "UInt32", "Int64",
                                                              "UInt64",  "Float",  "Double", "String"};

// 128 bits wide so that one signed type holds both the lowest Int64 and the highest UInt64, and a
// typed number can be compared before it is narrowed.
struct IntRange {
  __int128 min, max;
};
// The default branch serves UInt64. Other non-integer types would land there too, so callers test
// is_integer first.
IntRange int_range(EditType t) {
  switch (t) {
    case EditType::SByte: return {-128, 127};
    case EditType::Byte: return {0, 255};
    case EditType::Int16: return {-32768, 32767};
    case EditType::UInt16: return {0, 65535};
    case EditType::Int32: return {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    case EditType::UInt32: return {0, std::numeric_limits<std::uint32_t>::max()};
    case EditType::Int64: return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    default: return {0, static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())};
  }
}

// Relies on the integer types being contiguous in EditType, from SByte to UInt64. A new type
// placed between them would be treated as an integer.
bool is_integer(EditType t) { return t >= EditType::SByte && t <= EditType::UInt64; }

// The cast picks which alternative the scalar holds, and with it the kind that gets encoded. The
// casts do not check: v must already lie within int_range(t), or it would wrap silently.
EngineScalar make_integer(EditType t, __int128 v) {
  switch (t) {
    case EditType::SByte: return EngineScalar(static_cast<std::int8_t>(v));
    case EditType::Byte: return EngineScalar(static_cast<std::uint8_t>(v));
    case EditType::Int16: return EngineScalar(static_cast<std::int16_t>(v));
    case EditType::UInt16: return EngineScalar(static_cast<std::uint16_t>(v));
    case EditType::Int32: return EngineScalar(static_cast<std::int32_t>(v));
    case EditType::UInt32: return EngineScalar(static_cast<std::uint32_t>(v));
    case EditType::Int64: return EngineScalar(static_cast<std::int64_t>(v));
    default: return EngineScalar(static_cast<std::uint64_t>(v));
  }
}

// Decodes one UTF-8 code point at i (advancing i); U+FFFD for a broken or cut sequence.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto step = tarnwick_types::utf8_step(s, i);
  i += step.length;
  return step.code_point;
}

// Takes a decoded code point, not a byte. 0x85 and 0xA0 are spaces as code points, but as raw
// bytes they can be the tail of another character, so callers decode first.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
bool decimal_float_syntax(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point are added up, so "5." and ".5" pass while "." and "+" have a
  // count of zero and fail.
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The syntax check runs first because std::from_chars would also accept words such as "inf" and
// "nan". It also guarantees that s is not empty, which the front() calls need.
std::optional<double> read_double(std::string_view s) {
  if (!decimal_float_syntax(s)) return std::nullopt;
  // std::from_chars takes a leading minus but not a leading plus.
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small reads as zero; too large is infinite, which is refused below.
    const auto e = s.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-') return s.front() == '-' ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Accepts an optional minus and then ASCII digits only: no plus sign, grouping commas or decimal
// point. The result may exceed the target type; parse_scalar_entry checks the range afterwards, so
// an oversized number gets the range message instead of a syntax one.
std::optional<__int128> read_integer(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr __int128 kMax = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, since signed overflow would be undefined. v * 10 + d stays within
    // kMax exactly when v is at most (kMax - d) / 10, rounded down.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A numeric scalar as an exact integer, when it is an integer kind.
std::optional<__int128> integer_of(const EngineScalar& s) {
  return std::visit(
      [](const auto& v) -> std::optional<__int128> {
        using T = std::decay_t<decltype(v)>;
        // bool counts as integral in C++, so it is excluded by name. Without that, true would
        // compare equal to the integer 1 and would be held against the EURange.
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<__int128>(v);
        } else {
          return std::nullopt;
        }
      },
      s.base());
}
std::optional<double> float_of(const EngineScalar& s) {
  if (const auto* f = std::get_if<float>(&s.base())) return static_cast<double>(*f);
  if (const auto* d = std::get_if<double>(&s.base())) return *d;
  return std::nullopt;
}
// Integers beyond 2^53 may be rounded here. That is acceptable for the EURange warning, but exact
// comparisons must use integer_of.
std::optional<double> numeric_of(const EngineScalar& s) {
  if (auto i = integer_of(s)) return static_cast<double>(*i);
  return float_of(s);
}

// Returns the error text on failure and nothing on success. out is assigned only after the checks
// pass, so a failed call leaves it untouched.
std::optional<std::string> encode_and_check(const EngineValue& value, opc_core::Bytes& out) {
  opc_core::ValueWriter w;
  w.depth = 1;
  if (auto r = opc_core::encode_variant(w, value); !r) return r.error().text();
  // The bytes must read back as one whole Variant before they are offered for sending.
  const tarnwick_types::EncodingContext ctx;
  tarnwick_types::BinaryReader reader(std::span<const std::uint8_t>(w.buffer.data(), w.buffer.size()));
  auto decoded = tarnwick_types::Variant::decode_binary(reader, ctx);
  if (!decoded) return decoded.error().fmt_text();
  // A decode that stops early still reports success, so the leftover count is what proves that the
  // buffer holds one Variant and no more.
  if (reader.remaining() != 0) return fmt::format("{} bytes are left over", reader.remaining());
  out = std::move(w.buffer);
  return std::nullopt;
}

}  // namespace

std::string_view edit_type_name(EditType t) {
  const auto i = static_cast<std::size_t>(t);
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

std::optional<EditType> edit_type_of(ScalarKind k) {
  const auto i = static_cast<std::uint8_t>(k);
  if (i < kEditTypeCount) return static_cast<EditType>(i);
  return std::nullopt;
}

// Scalar kinds count from 0 and array element types from 1, hence the shift in the array branch
// only. A Boolean is kind 0 as a scalar and element type 1 in an array.
std::optional<EditType> edit_type_of(const EngineValue& v) {
  if (const auto* s = v.scalar()) return edit_type_of(s->kind());
  if (const auto* a = v.array()) {
    const auto id = static_cast<std::uint8_t>(a->element_type);
    if (id >= 1 && id <= kEditTypeCount) return static_cast<EditType>(id - 1);
  }
  return std::nullopt;
}

std::string data_type_text(const opc_core::NodeId& id) { return opc_core::fmt_node_id_text(id); }

// Returns an Editable, or a message saying why the type is not handled. Only namespace 0 with a
// numeric id from 1 to 12 qualifies, so a type derived from Int32 with its own node id is turned
// down. Rank -1 is a scalar and rank 1 a one-dimensional array. Id 6 with rank 1 gives Int32 and
// array set to true.
EditableType editable_type(const opc_core::NodeId& data_type, std::int32_t value_rank) {
  const auto* n = std::get_if<std::uint32_t>(&data_type.identifier);
  if (data_type.namespace_index != 0 || !n || *n < 1 || *n > kEditTypeCount) {
    return fmt::format("DataType {} is not edited here yet", data_type_text(data_type));
  }
  if (value_rank != -1 && value_rank != 1) return fmt::format("ValueRank {} is not edited here yet", value_rank);
  return Editable{static_cast<EditType>(*n - 1), value_rank == 1};
}

std::string argument_type_text(const EditableType& t, const opc_core::NodeId& data_type) {
  if (const auto* e = std::get_if<Editable>(&t)) {
    return std::string(edit_type_name(e->type)) + (e->array ? "[]" : "");
  }
  return data_type_text(data_type);
}

// Returns a view into s, so the caller's text must outlive the result. Text made up only of spaces
// yields an empty view.
std::string_view trim_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    if (!is_space(next_code_point(s, i))) break;
    begin = i;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    // The decoded character must end exactly at end; otherwise stray continuation bytes follow it
    // and trimming stops. For "5" plus a no-break space (C2 A0), start moves from 2 back to 1, the
    // decode ends at 3, and end becomes 1.
    if (!is_space(next_code_point(s, i)) || i != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

Parsed<EngineScalar> parse_scalar_entry(EditType t, std::string_view text) {
  // Strings are taken as typed, outer spaces included, and empty text becomes an empty string
  // rather than a null one. Wrapping it in EngineScalar matters: a bare std::string in the result
  // means an error.
  if (t == EditType::String) return EngineScalar(std::optional<std::string>(std::string(text)));
  const std::string_view s = trim_space(text);
  if (t == EditType::Float || t == EditType::Double) {
    const auto v = read_double(s);
    if (!v) return std::string("Not a number");
    if (t == EditType::Double) return EngineScalar(*v);
    // Checked while still a double, because converting a value outside the range of float is
    // undefined. 1e39 is refused here, while 1e-50 passes and becomes zero in the cast below.
    if (std::fabs(*v) > static_cast<double>(std::numeric_limits<float>::max())) {
      return std::string("Float tops out at 340282350000000000000000000000000000000");
    }
    return EngineScalar(static_cast<float>(*v));
  }
  if (t == EditType::Boolean) {
    const std::string l = ascii_lower(s);
    if (l == "1" || l == "on" || l == "true") return EngineScalar(true);
    if (l == "0" || l == "off" || l == "false") return EngineScalar(false);
    return std::string("true or false");
  }
  if (!is_integer(t)) return std::string("Not a number");
  const auto v = read_integer(s);
  if (!v) return fmt::format("{} takes a whole number", edit_type_name(t));
  const IntRange r = int_range(t);
  if (*v < r.min || *v > r.max) {
    return fmt::format("{} is {} \xE2\x80\xA6 {}", edit_type_name(t), format_grouped_integer(r.min),
                       format_grouped_integer(r.max));
  }
  return make_integer(t, *v);
}

// Splits at each comma, with no quoting or escaping, so a string element cannot contain one. The
// first bad element ends the parse, and its message carries a zero-based index. For Int32, "1,2,"
// fails at element 2, because the empty piece after the last comma is parsed as well.
Parsed<std::vector<EngineScalar>> parse_array_entry(EditType t, std::string_view text) {
  if (trim_space(text).empty()) return std::string("Enter at least one value, separated by commas");
  std::vector<EngineScalar> out;
  std::size_t start = 0;
  for (std::size_t index = 0;; ++index) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    auto parsed = parse_scalar_entry(t, piece);
    if (auto* msg = std::get_if<std::string>(&parsed)) return fmt::format("Element {}: {}", index, *msg);
    out.push_back(std::move(std::get<EngineScalar>(parsed)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Gives the first and last index, both inclusive. "5" becomes {5, 5} and "2:4" becomes {2, 4},
// while "3:3" and "4:2" are refused because the lower bound must be strictly smaller. Numbers that
// do not fit in 64 bits are refused too.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range_dimension(std::string_view text) {
  const std::string_view s = trim_space(text);
  auto number = [](std::string_view p) -> std::optional<std::uint64_t> {
    p = trim_space(p);
    if (p.empty()) return std::nullopt;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t v = 0;
    const auto r = std::from_chars(p.data(), p.data() + p.size(), v);
    if (r.ec != std::errc() || r.ptr != p.data() + p.size()) return std::nullopt;
    return v;
  };
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) {
    const auto n = number(s);
    if (!n) return std::nullopt;
    return std::pair{*n, *n};
  }
  const auto n = number(s.substr(0, colon));
  const auto m = number(s.substr(colon + 1));
  if (!n || !m || *n >= *m) return std::nullopt;
  return std::pair{*n, *m};
}

// Each refusal returns early with a label and a reason, so the bytes exist only in a ready result.
// The label gains the element count once an array has parsed, for example "Int32[3]".
WritePreview prepare_write(const WriteEntry& e) {
  const std::string name(edit_type_name(e.type));
  const std::string range(trim_space(e.index_range_text));
  EngineValue value;
  std::string label = name;
  std::optional<std::string> index_range;
  // Collected before the parsed scalars are moved into value, since the EURange test at the end
  // can no longer read them from where they were parsed. Strings and Booleans add nothing, so they
  // never cause a warning.
  std::vector<double> numbers;
  if (!e.array) {
    auto parsed = parse_scalar_entry(e.type, e.value_text);
    if (auto* msg = std::get_if<std::string>(&parsed)) return PreviewRefused{name, *msg};
    auto& s = std::get<EngineScalar>(parsed);
    if (auto n = numeric_of(s)) numbers.push_back(*n);
    value = EngineValue(std::move(s));
  } else {
    auto parsed = parse_array_entry(e.type, e.value_text);
    if (auto* msg = std::get_if<std::string>(&parsed)) return PreviewRefused{name + "[]", *msg};
    auto& elements = std::get<std::vector<EngineScalar>>(parsed);
    const std::size_t count = elements.size();
    label = fmt::format("{}[{}]", name, count);
    if (!range.empty()) {
      if (range.find(',') == std::string::npos) {
        const auto dim = parse_range_dimension(range);
        if (!dim) return PreviewRefused{name + "[]", "IndexRange is n or n:m, with n lower than m"};
        // Both ends are included, so "2:4" covers 4 - 2 + 1 = 3 elements and needs exactly three
        // values.
        const std::uint64_t covered = dim->second - dim->first + 1;
        if (covered != count) {
          return PreviewRefused{label, fmt::format("IndexRange {} covers {} element{}, {} given", range, covered,
                                                   dim->first != dim->second ? "s" : "", count)};
        }
      } else {
        // With several dimensions only the syntax of each part is checked; the element count is
        // not compared with the range.
        std::string_view rest = range;
        for (;;) {
          const std::size_t comma = rest.find(',');
          if (!parse_range_dimension(rest.substr(0, comma))) {
            return PreviewRefused{name + "[]", "IndexRange is n or n:m for each dimension"};
          }
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
      index_range = range;
    }
    for (const auto& s : elements) {
      if (auto n = numeric_of(s)) numbers.push_back(*n);
    }
    opc_core::VariantArray a;
    // Built-in type ids start at 1 and EditType at 0. This is the inverse of the shift in
    // edit_type_of.
    a.element_type = static_cast<opc_core::BuiltinType>(static_cast<std::uint8_t>(e.type) + 1);
    a.values = std::move(elements);
    value = EngineValue(std::move(a));
  }
  opc_core::Bytes bytes;
  if (auto err = encode_and_check(value, bytes)) {
    return PreviewRefused{label, "The value cannot be encoded: " + *err};
  }
  std::optional<std::string> warning;
  // This only warns; the value is still ready to send. Both limits count as inside, and the first
  // number outside is enough, so an array yields at most one warning.
  if (e.eu_range) {
    const auto [low, high] = *e.eu_range;
    for (double n : numbers) {
      if (n < low || n > high) {
        warning = fmt::format(
            "Outside EURange {} \xE2\x80\xA6 {}{}. EURange is the instrument range, not a write limit; the server decides.",
            opc_core::format_double(low), opc_core::format_double(high), e.unit.empty() ? "" : " " + e.unit);
        break;
      }
    }
  }
  return PreviewReady{std::move(bytes), std::move(label), std::move(index_range), std::move(warning), std::move(value)};
}

// Digits are produced lowest first and then written in reverse, with a comma wherever a multiple
// of three digits remains. -1234 gives "4321" in the buffer and "-1,234" as the result.
std::string format_grouped_integer(__int128 v) {
  const bool negative = v < 0;
  // Negating the lowest 128-bit value would overflow. Adding 1 before the negation and again after
  // the cast to unsigned avoids that: -1234 becomes 1233, then 1234.
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u != 0);
  std::string out;
  if (negative) out.push_back('-');
  for (std::size_t i = digits.size(); i-- > 0;) {
    out.push_back(digits[i]);
    if (i != 0 && i % 3 == 0) out.push_back(',');
  }
  return out;
}

// Compares by numeric value when the kinds differ, so Int32 5 matches Int64 5 and Double 5.0. Two
// floats are compared as doubles without tolerance, so a Float 0.1 does not match a Double 0.1.
bool values_match(const EngineScalar& a, const EngineScalar& b) {
  if (a == b) return true;
  const auto ia = integer_of(a), ib = integer_of(b);
  if (ia && ib) return *ia == *ib;
  const auto fa = float_of(a), fb = float_of(b);
  if (fa && fb) return *fa == *fb;
  // An integer against a float: equal only when the float is that whole number exactly.
  const auto i = ia ? ia : ib;
  const auto f = fa ? fa : fb;
  if (!i || !f) return false;
  // The bound of 2^64 covers the 64-bit integer types and keeps the cast below in range. Comparing
  // as integers keeps precision: 9007199254740993 does not match the double 9007199254740992,
  // though converting the integer to double would round it to that value.
  if (!std::isfinite(*f) || std::trunc(*f) != *f || std::fabs(*f) >= 0x1p64) return false;
  return static_cast<__int128>(*f) == *i;
}

// Arrays that are not equal outright are compared element by element, so an Int32 array can match
// a Double array holding the same numbers. That step needs both value lists present and of equal
// length.
bool value_matches(const EngineValue& written, const EngineValue& read) {
  if (written == read) return true;
  const auto* sa = written.scalar();
  const auto* sb = read.scalar();
  if (sa && sb) return values_match(*sa, *sb);
  const auto* aa = written.array();
  const auto* ab = read.array();
  if (!aa || !ab || !aa->values || !ab->values || aa->values->size() != ab->values->size()) return false;
  for (std::size_t i = 0; i < aa->values->size(); ++i) {
    if (!values_match((*aa->values)[i], (*ab->values)[i])) return false;
  }
  return true;
}

// Text for display, not for parsing back: strings gain quotes and integers gain grouping. An
// integer gets zeros to fill the requested decimals, so 1234 with 2 decimals reads "1,234.00". A
// null string looks the same as an empty one, and anything but a scalar falls back to the edit
// text.
std::string value_result_text(const EngineValue& v, std::uint8_t decimals) {
  const auto* s = v.scalar();
  if (!s) return value_edit_text(v);
  if (const auto* b = std::get_if<bool>(&s->base())) return *b ? "true" : "false";
  // Integers are written exactly: a 64-bit count above 2^53 keeps every digit.
  if (auto i = integer_of(*s)) {
    std::string t = format_grouped_integer(*i);
    if (decimals > 0) t += "." + std::string(decimals, '0');
    return t;
  }
  if (auto f = float_of(*s)) return format_number_grouped(*f, decimals);
  if (const auto* str = std::get_if<std::optional<std::string>>(&s->base())) {
    return "\"" + str->value_or("") + "\"";
  }
  return value_edit_text(v);
}

std::string scalar_edit_text(const EngineScalar& s) {
  if (const auto* b = std::get_if<bool>(&s.base())) return *b ? "true" : "false";
  if (auto i = integer_of(s)) {
    std::string g = format_grouped_integer(*i);
    // Grouping must go because read_integer refuses commas and parse_array_entry would split the
    // number at them: "1,234" would turn into two elements.
    std::erase(g, ',');
    return g;
  }
  if (const auto* f = std::get_if<float>(&s.base())) return opc_core::format_float(*f);
  if (const auto* d = std::get_if<double>(&s.base())) return opc_core::format_double(*d);
  if (const auto* str = std::get_if<std::optional<std::string>>(&s.base())) return str->value_or("");
  // For kinds with no text form here, the type's name stands in for the value. The kind counts
  // from 0 and the name lookup from 1.
  const auto k = static_cast<std::uint8_t>(s.kind());
  return std::string(opc_core::builtin_type_name(static_cast<std::uint8_t>(k + 1)));
}

std::string value_edit_text(const EngineValue& v) {
  if (const auto* s = v.scalar()) return scalar_edit_text(*s);
  const auto* a = v.array();
  if (!a || !a->values) return "";
  std::string out;
  for (std::size_t i = 0; i < a->values->size(); ++i) {
    if (i) out += ", ";
    out += scalar_edit_text((*a->values)[i]);
  }
  return out;
}

// Shows at most limit bytes, and adds the total size only when some were left out. Three bytes 01
// 02 03 with a limit of 2 give "01 02 … (3 bytes)".
std::string hex_preview(const opc_core::Bytes& bytes, std::size_t limit) {
  std::string out;
  const std::size_t n = std::min(limit, bytes.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out += fmt::format("{:02X}", bytes[i]);
  }
  if (bytes.size() > limit) {
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("\xE2\x80\xA6 ({} bytes)", bytes.size());
  }
  return out;
}

opc_core::Bytes call_request_bytes(const opc_core::NodeId& object, const opc_core::NodeId& method,
                                   const std::vector<EngineValue>& inputs) {
  opc_core::ValueWriter w;
  w.depth = 1;
  w.buffer = {0x01, 0x00, 0x00, 0x00};
  std::vector<EngineScalar> args;
  args.reserve(inputs.size());
  // Each argument is boxed so that a whole value, scalar or array, can sit as one element of the
  // InputArguments array and keep its own type.
  for (const auto& v : inputs) args.emplace_back(opc_core::Box<EngineValue>(v));
  opc_core::Structure request("CallMethodRequest", {{"ObjectId", EngineScalar(object)},
                                                    {"MethodId", EngineScalar(method)},
                                                    {"InputArguments", EngineScalar(opc_core::ScalarArray(std::move(args)))}});
  // A failed encode may leave a partly written buffer, so it is dropped and only the four lead
  // bytes are returned. The caller gets no error text from here, unlike with prepare_write.
  if (!opc_core::encode_structure(w, request)) return {0x01, 0x00, 0x00, 0x00};
  return std::move(w.buffer);
}

}  // namespace lumvar::app::shell::write
