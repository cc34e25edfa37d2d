#pragma once
// A JSON reader that keeps what the typed readers of the saved files need and common readers
// drop: members in text order with duplicates, the number's text as written, and where each
// value and key ends, so a failure can name its line and column.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace lumvar::app::store::json {

struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's content, or a number's text as written
  std::vector<Value> items;
  std::vector<Member> members;  // text order, duplicates kept
  Position end;                 // just after the value

  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
};

struct Member {
  std::string key;
  Position key_end;
  Value value;
};

struct ParseError {
  std::string message;
  Position at;
  // "<message> at line <l> column <c>"
  std::string text() const;
};

// Deepest nesting of arrays and objects accepted; one more level is refused rather than
// recursing on untrusted input.
inline constexpr int kMaxDepth = 127;

// One value, then nothing but white space.
std::expected<Value, ParseError> parse(std::string_view text);

// The found-value part of an "invalid type" message: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& value);

// Reduces every object to one member per key, the last one in the text winning, in sorted key
// order: the view of a document that was parsed whole before it is read.
Value collapse_duplicates(Value value);

}  // namespace lumvar::app::store::json
