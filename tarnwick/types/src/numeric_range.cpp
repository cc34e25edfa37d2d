/*
 * Parses, prints and encodes index ranges, and applies them to variants. In binary a range travels
 * as its text form, so encoding and decoding go through the same parser and formatter. Applying a
 * range cuts strings, byte strings and arrays with one shared helper, and a multiple range joins
 * the results of its parts. The last function decides whether the change between two values
 * exceeds a deadband.
 */
#include "tarnwick/types/numeric_range.hpp"

#include <cmath>

#include <fmt/format.h>

#include "tarnwick/types/debug.hpp"
#include "tarnwick/types/variant.hpp"

namespace tarnwick_types {

namespace {
// 1 to 10 decimal digits; the value must fit in a u32.
std::optional<std::uint32_t> parse_u32_digits(std::string_view s) {
  // Ten digits are at most 9999999999, which fits easily in 64 bits, so one range check after the
  // loop is enough. "4294967296" has ten digits and is refused there.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFULL) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}
}  // namespace

// Accepts "n" or "a:b" with a strictly below b, so "3:3" is refused and has to be written "3". In
// "1:2:3" the second half is "2:3", whose colon fails the digit test.
std::optional<NumericRange> NumericRange::parse_dimension(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    auto i = parse_u32_digits(text);
    if (!i) return std::nullopt;
    return NumericRange::index(*i);
  }
  auto a = parse_u32_digits(text.substr(0, colon));
  auto b = parse_u32_digits(text.substr(colon + 1));
  if (!a || !b || *a >= *b) return std::nullopt;
  return NumericRange::range(*a, *b);
}

// Empty text means no range. Pieces between commas must not be empty, so "1," and "1,,2" fail in
// parse_dimension(). A single piece is returned unwrapped, which means a MultipleRanges made here
// has at least two parts.
std::optional<NumericRange> NumericRange::parse(std::string_view text) {
  if (text.empty()) return NumericRange::none();
  std::vector<NumericRange> parts;
  std::size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Tested before the piece is parsed, so ten parts are accepted and the presence of an eleventh
    // refuses the whole text.
    if (parts.size() == 10) return std::nullopt;
    auto p = parse_dimension(piece);
    if (!p) return std::nullopt;
    parts.push_back(std::move(*p));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() == 1) return std::move(parts[0]);
  return NumericRange(MultipleRanges{std::move(parts)});
}

// Null and empty text both mean no range; text that does not parse becomes a decoding error, so
// decode_binary() fails with it.
EncodingResult<NumericRange> NumericRange::from_text(const UAString& text) {
  if (text.is_empty()) return NumericRange::none();
  auto r = parse(text.view());
  if (!r) return fail(Error::with_kind(StatusCode::BadDecodingError, "NumericRangeError", ErrorContextKind::NumericRange));
  return std::move(*r);
}

// Produces the syntax that parse() reads: an index 5 gives "5", a range gives "1:3", and a
// multiple range joins its parts with commas, calling this method for each.
std::string NumericRange::fmt_text() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, None>) {
          return {};
        } else if constexpr (std::is_same_v<T, Index>) {
          return std::to_string(x.index);
        } else if constexpr (std::is_same_v<T, Range>) {
          return fmt::format("{}:{}", x.first, x.last);
        } else {
          std::string s;
          for (std::size_t i = 0; i < x.parts.size(); ++i) {
            if (i) s += ',';
            s += x.parts[i].fmt_text();
          }
          return s;
        }
      },
      v_);
}

// No range becomes a null string, not an empty one, which matches the -1 length that
// encode_binary() writes directly.
UAString NumericRange::to_text() const {
  if (is_none()) return UAString();
  return UAString(fmt_text());
}

void NumericRange::fmt_debug(DebugWriter& w) const {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, None>) {
          w.write("None");
        } else if constexpr (std::is_same_v<T, Index>) {
          DebugScope s(w, DebugScope::Kind::Tuple, "Index");
          s.entry(x.index);
        } else if constexpr (std::is_same_v<T, Range>) {
          DebugScope s(w, DebugScope::Kind::Tuple, "Range");
          s.entry(x.first);
          s.entry(x.last);
        } else {
          DebugScope s(w, DebugScope::Kind::Tuple, "MultipleRanges");
          s.entry(x.parts);
        }
      },
      v_);
}

EncodingResult<void> NumericRange::encode_binary(BinaryWriter& w, const EncodingContext&) const {
  // Nearly every ReadValueId and MonitoredItem carries no range: its null text
  // is written without building it.
  if (is_none()) return w.write<std::int32_t>(-1);
  return to_text().write(w);
}

EncodingResult<NumericRange> NumericRange::decode_binary(BinaryReader& r, const EncodingContext& ctx) {
  auto s = UAString::decode_binary(r, ctx);
  if (!s) return fail(std::move(s.error()));
  return from_text(*s);
}

// Four bytes hold the length prefix, which is all that a missing range needs.
std::size_t NumericRange::byte_len(const EncodingContext&) const { return 4 + (is_none() ? 0 : fmt_text().size()); }

// --- applying ranges ---------------------------------------------------------------------------------

namespace {

// Both bounds are inclusive. The end is clamped to the last element but the start is not, so a
// start past the end gives BadIndexRangeNoData. For "abcdef" with 2:9, end becomes 5 and four
// characters, "cdef", are returned. Testing the start first also rules out size 0, where size() -
// 1 would wrap.
std::expected<Variant, StatusCode> apply_simple(const Variant& v, std::uint32_t a, std::uint32_t b) {
  if (const auto* s = v.get_if<UAString>()) {
    if (s->is_null() || a >= s->size()) return std::unexpected(StatusCode::BadIndexRangeNoData);
    std::size_t end = std::min<std::size_t>(b, s->size() - 1);
    return Variant(UAString(s->view().substr(a, end - a + 1)));
  }
  if (const auto* bs = v.get_if<ByteString>()) {
    if (bs->is_null() || a >= bs->size()) return std::unexpected(StatusCode::BadIndexRangeNoData);
    std::size_t end = std::min<std::size_t>(b, bs->size() - 1);
    auto view = bs->view().subspan(a, end - a + 1);
    return Variant(ByteString(view));
  }
  if (const auto* arr = v.array()) {
    if (a >= arr->size()) return std::unexpected(StatusCode::BadIndexRangeNoData);
    std::size_t end = std::min<std::size_t>(b, arr->size() - 1);
    return Variant(arr->slice(a, end));
  }
  return std::unexpected(StatusCode::BadIndexRangeDataMismatch);
}

}  // namespace

// A multiple range applies each part to the whole value and joins the results in order: on [10,
// 20, 30, 40], "0,2:3" gives [10, 30, 40]. If one part fails, the whole call fails with its
// status.
std::expected<Variant, StatusCode> Variant::range_of(const NumericRange& range) const {
  const auto& st = range.storage();
  if (std::holds_alternative<NumericRange::None>(st)) return *this;
  if (const auto* i = std::get_if<NumericRange::Index>(&st)) return apply_simple(*this, i->index, i->index);
  if (const auto* r = std::get_if<NumericRange::Range>(&st)) return apply_simple(*this, r->first, r->last);
  const auto& parts = std::get<NumericRange::MultipleRanges>(st).parts;
  std::vector<Variant> collected;
  for (const auto& p : parts) {
    auto r = range_of(p);
    if (!r) return r;
    // Array slices are flattened so that the result is one array of elements; pieces of a string
    // or byte string are collected as single values.
    if (const Array* a = r->array()) {
      auto vals = a->values();
      for (auto& e : vals) collected.push_back(std::move(e));
    } else {
      collected.push_back(std::move(*r));
    }
  }
  if (collected.empty()) {
    if (is_empty()) return Variant();
    // With no elements to take a type from, the type comes from the source value, so the empty
    // array keeps it.
    auto t = array() ? std::optional<ScalarTypeId>(array()->value_type()) : scalar_type_id();
    if (!t) return Variant();
    return Variant(Array::empty(*t));
  }
  // The first element sets the array type. If it has no scalar type, no array can be built and the
  // call reports that there is no data.
  auto t = collected.front().scalar_type_id();
  if (!t) return std::unexpected(StatusCode::BadIndexRangeNoData);
  auto a = Array::make(*t, std::move(collected));
  if (!a) return std::unexpected(StatusCode::BadInvalidArgument);
  return Variant(std::move(*a));
}

// Without a range the value is moved out, leaving this object moved from. With a range the result
// is built by range_of(), which does not modify this object.
std::expected<Variant, StatusCode> Variant::apply_index_range(const std::optional<NumericRange>& range) && {
  if (!range) return std::move(*this);
  return range_of(*range);
}

// A value that is not a byte string gives an empty Variant instead of an error, so callers have to
// check the result.
Variant Variant::byte_string_to_byte_array() const {
  const auto* bs = get_if<ByteString>();
  if (!bs) return Variant();
  auto v = bs->view();
  return Variant(Array(std::vector<std::uint8_t>(v.begin(), v.end())));
}

// Arrays are compared element by element, and the first element beyond the deadband decides. A
// change of length always counts, which also keeps both at(i) calls within bounds.
bool Variant::exceeds_deadband(const Deadband& deadband, const Variant& o, const Variant& n) {
  const Array* ao = o.array();
  const Array* an = n.array();
  if (ao && an) {
    if (ao->size() != an->size()) return true;
    for (std::size_t i = 0; i < ao->size(); ++i)
      if (exceeds_deadband(deadband, ao->at(i), an->at(i))) return true;
    return false;
  }
  return std::visit(
      [&](const auto& d) -> bool {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, Deadband::None>) {
          return !(o == n);
        } else {
          auto x = o.as_f64();
          auto y = n.as_f64();
          // A value without a numeric form cannot be measured against a deadband, so it is always
          // reported as exceeding it, even if both values are equal.
          if (!x || !y) return true;
          if constexpr (std::is_same_v<T, Deadband::Absolute>) {
            // The comparison is strict: with a deadband of 2, a move from 10 to 12 does not count,
            // while 12.5 does.
            return std::fabs(*x - *y) > d.value;
          } else {
            // Both values are scaled before they are compared. With offset 0, divisor 100 and
            // threshold 0.1, a move from 50 to 65 differs by 0.15 and counts. The threshold is
            // therefore in scaled units, not in those of the value.
            return std::fabs((*x - d.offset) / d.divisor - (*y - d.offset) / d.divisor) > d.threshold;
          }
        }
      },
      deadband.kind);
}

}  // namespace tarnwick_types
