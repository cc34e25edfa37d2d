#pragma once

// The standard's index range ("2", "1:3", "0:1,2:3") and the deadband setting.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/string.hpp"

namespace tarnwick_types {

class NumericRange {
 public:
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Index {
    std::uint32_t index;
    friend bool operator==(const Index&, const Index&) = default;
  };
  struct Range {
    std::uint32_t first;
    std::uint32_t last;  // inclusive; first < last
    friend bool operator==(const Range&, const Range&) = default;
  };
  struct MultipleRanges {
    std::vector<NumericRange> parts;
    friend bool operator==(const MultipleRanges&, const MultipleRanges&) = default;
  };
  using Storage = std::variant<None, Index, Range, MultipleRanges>;

  NumericRange() = default;
  NumericRange(Storage s) : v_(std::move(s)) {}
  static NumericRange none() { return NumericRange(); }
  static NumericRange index(std::uint32_t i) { return NumericRange(Index{i}); }
  static NumericRange range(std::uint32_t a, std::uint32_t b) { return NumericRange(Range{a, b}); }

  const Storage& storage() const { return v_; }
  bool is_none() const { return std::holds_alternative<None>(v_); }

  // Empty text gives None; at most 10 comma-separated parts.
  static std::optional<NumericRange> parse(std::string_view text);
  // One part: "N" or "N:M" with N < M.
  static std::optional<NumericRange> parse_dimension(std::string_view text);
  // Null or empty gives None; a bad text gives BadDecodingError with a NumericRangeError context.
  static EncodingResult<NumericRange> from_text(const UAString& text);
  // Null for None, else the text form.
  UAString to_text() const;
  std::string fmt_text() const;
  void fmt_debug(DebugWriter& w) const;

  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext& ctx) const;
  static EncodingResult<NumericRange> decode_binary(BinaryReader& r, const EncodingContext& ctx);
  std::size_t byte_len(const EncodingContext&) const;

  friend bool operator==(const NumericRange&, const NumericRange&) = default;

 private:
  Storage v_;
};

struct Deadband {
  struct None {};
  struct Absolute {
    double value;
  };
  struct Percent {
    double offset;
    double divisor;
    double threshold;
  };
  std::variant<None, Absolute, Percent> kind;
};

}  // namespace tarnwick_types
