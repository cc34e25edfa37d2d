/*
 * Turns JSON text into a tree of Value nodes by recursive descent, and offers two helpers that
 * work on such a tree. document reads one value and refuses anything but white space after it. The
 * parsing methods share one cursor, pos_ with its line and column in here_, and pass a failure up
 * as a ParseError, so the first failure ends the parse. Values record where they end, which lets
 * later readers report positions. describe words a value for a message, and collapse_duplicates
 * settles repeated keys.
 */
#include "lumvar/app/store/json.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace lumvar::app::store::json {

std::string ParseError::text() const { return fmt::format("{} at line {} column {}", message, at.line, at.column); }

namespace {

// Good for one document call, since the cursor is never rewound. text_ is only a view, so the
// caller's buffer must outlive the parse.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Value, ParseError> document() {
    skip_ws();
    auto value = parse_value(0);
    if (!value) return value;
    skip_ws();
    // For `1 2` the first number parses and the 2 lands here. Consuming it first makes the
    // reported column that of the offending character.
    if (pos_ < text_.size()) {
      advance();
      return fail("trailing characters");
    }
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  Position here_;

  // Reports the position just after the last consumed character, which is why callers often
  // advance past a bad character before failing.
  std::unexpected<ParseError> fail(std::string message) const {
    return std::unexpected(ParseError{std::move(message), here_});
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Reads without a bounds check, so at_end() must have been ruled out first; the same holds for
  // advance.
  char peek() const { return text_[pos_]; }
  void advance() {
    if (text_[pos_] == '\n') {
      ++here_.line;
      // Zero, because the first character of the new line raises it to 1 when consumed. Columns
      // count bytes, so a two-byte UTF-8 character adds 2.
      here_.column = 0;
    } else {
      ++here_.column;
    }
    ++pos_;
  }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }

  // Expects leading white space to be skipped already. depth is the number of arrays and objects
  // open around this value.
  std::expected<Value, ParseError> parse_value(int depth) {
    if (at_end()) return fail("EOF while parsing a value");
    switch (peek()) {
      case '{':
      case '[': {
        // Bounds the recursion, and with it the stack: kMaxDepth nested containers parse, one more
        // is refused. collapse_duplicates recurses over the same nesting and gains the same bound
        // for parsed trees.
        if (depth + 1 > kMaxDepth) {
          advance();
          return fail("recursion limit exceeded");
        }
        return peek() == '{' ? parse_object(depth + 1) : parse_array(depth + 1);
      }
      case '"': {
        auto s = parse_string();
        if (!s) return std::unexpected(s.error());
        Value v;
        v.kind = Value::Kind::String;
        v.text = std::move(*s);
        v.end = here_;
        return v;
      }
      case 't':
        return literal("true", Value::Kind::Bool, true);
      case 'f':
        return literal("false", Value::Kind::Bool, false);
      case 'n':
        return literal("null", Value::Kind::Null, false);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number();
        advance();
        return fail("expected value");
    }
  }

  // Stops at the first differing character. Input such as `trueish` passes here, and the caller
  // then refuses the `i` as something it did not expect.
  std::expected<Value, ParseError> literal(std::string_view word, Value::Kind kind, bool flag) {
    for (char c : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() != c) {
        advance();
        return fail("expected ident");
      }
      advance();
    }
    Value v;
    v.kind = kind;
    v.boolean = flag;
    v.end = here_;
    return v;
  }

  bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  // Checks the grammar but converts nothing: the source text is kept, so `1e999` parses and range
  // is left to whoever reads the value.
  std::expected<Value, ParseError> parse_number() {
    const std::size_t start = pos_;
    if (peek() == '-') advance();
    if (!digit()) return at_end() ? fail("EOF while parsing a value") : (advance(), fail("invalid number"));
    // A leading zero must stand alone before any fraction or exponent: `0` and `-0.5` pass, `01`
    // fails.
    if (peek() == '0') {
      advance();
      if (digit()) return fail("invalid number");
    } else {
      while (digit()) advance();
    }
    if (!at_end() && peek() == '.') {
      advance();
      if (!digit()) return fail("invalid number");
      while (digit()) advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (!digit()) return fail("invalid number");
      while (digit()) advance();
    }
    Value v;
    v.kind = Value::Kind::Number;
    v.text = std::string(text_.substr(start, pos_ - start));
    v.end = here_;
    return v;
  }

  // Consumes exactly four hex digits on success, so the result lies between 0 and 0xFFFF.
  std::expected<unsigned, ParseError> hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else {
        advance();
        return fail("invalid escape");
      }
      advance();
      value = value * 16 + d;
    }
    return value;
  }

  // Encodes one code point in one to four bytes. U+20AC takes the three-byte branch and gives E2
  // 82 AC. parse_string never passes a lone surrogate.
  static void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::expected<std::string, ParseError> parse_string() {
    advance();  // opening quote
    std::string out;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      if (c == '"') {
        advance();
        return out;
      }
      // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be
      // negative, compare below 0x20 and be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        advance();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out += c;
        advance();
        continue;
      }
      advance();
      if (at_end()) return fail("EOF while parsing a string");
      const char e = peek();
      advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto first = hex4();
          if (!first) return std::unexpected(first.error());
          char32_t cp = *first;
          // This range may only be the second half of a pair, so it cannot come first.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Near the end of the text substr returns a shorter view, which simply compares
            // unequal, so nothing is read past the end.
            if (text_.substr(pos_, 2) != "\\u") return fail("unexpected end of hex escape");
            advance();
            advance();
            auto second = hex4();
            if (!second) return std::unexpected(second.error());
            if (*second < 0xDC00 || *second > 0xDFFF) return fail("lone leading surrogate in hex escape");
            // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  std::expected<Value, ParseError> parse_array(int depth) {
    advance();
    Value v;
    v.kind = Value::Kind::Array;
    skip_ws();
    if (!at_end() && peek() == ']') {
      advance();
      v.end = here_;
      return v;
    }
    while (true) {
      skip_ws();
      auto item = parse_value(depth);
      if (!item) return item;
      v.items.push_back(std::move(*item));
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        advance();
        skip_ws();
        // Caught here for a precise message; parse_value would only report `expected value` for
        // the bracket.
        if (!at_end() && peek() == ']') {
          advance();
          return fail("trailing comma");
        }
        continue;
      }
      if (peek() == ']') {
        advance();
        v.end = here_;
        return v;
      }
      advance();
      return fail("expected `,` or `]`");
    }
  }

  std::expected<Value, ParseError> parse_object(int depth) {
    advance();
    Value v;
    v.kind = Value::Kind::Object;
    skip_ws();
    if (!at_end() && peek() == '}') {
      advance();
      v.end = here_;
      return v;
    }
    while (true) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') {
        advance();
        return fail("key must be a string");
      }
      auto key = parse_string();
      if (!key) return std::unexpected(key.error());
      Member member;
      member.key = std::move(*key);
      // Taken right after the closing quote, so an error about the key itself can point at it
      // rather than at its value.
      member.key_end = here_;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') {
        advance();
        return fail("expected `:`");
      }
      advance();
      skip_ws();
      auto value = parse_value(depth);
      if (!value) return value;
      member.value = std::move(*value);
      // Repeated keys are kept, in source order. Readers can refuse them, or call
      // collapse_duplicates to keep the last.
      v.members.push_back(std::move(member));
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        advance();
        skip_ws();
        if (!at_end() && peek() == '}') {
          advance();
          return fail("trailing comma");
        }
        continue;
      }
      if (peek() == '}') {
        advance();
        v.end = here_;
        return v;
      }
      advance();
      return fail("expected `,` or `}`");
    }
  }
};

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text) { return Parser(text).document(); }

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return fmt::format("boolean `{}`", value.boolean);
    case Value::Kind::Number: {
      // Goes by spelling, not by value: `1e3` and `2.0` are both called floating point.
      const bool integer = value.text.find_first_of(".eE") == std::string::npos;
      return fmt::format("{} `{}`", integer ? "integer" : "floating point", value.text);
    }
    case Value::Kind::String:
      return fmt::format("string \"{}\"", value.text);
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

// Works from the inside out on a tree it takes over. `{"b":1,"a":2,"b":3}` becomes a:2, b:3: the
// last value wins, and members end up sorted by key instead of in source order.
Value collapse_duplicates(Value value) {
  for (auto& item : value.items) item = collapse_duplicates(std::move(item));
  if (value.is_object()) {
    std::map<std::string, Member> last;
    for (auto& member : value.members) {
      member.value = collapse_duplicates(std::move(member.value));
      last.insert_or_assign(member.key, std::move(member));
    }
    value.members.clear();
    for (auto& [key, member] : last) value.members.push_back(std::move(member));
  }
  return value;
}

}  // namespace lumvar::app::store::json
