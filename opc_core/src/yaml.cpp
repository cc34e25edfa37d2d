/*
 * Reads a small subset of YAML into a tree of YamlNode, in which values stay text except for null.
 * read_yaml_document cuts the input into lines without comments and keeps the indentation and
 * number of each. BlockParser then walks those lines by indentation and passes single-line values
 * to parse_value_text, which uses FlowParser for bracketed collections. Both parsers advance a
 * public position that the caller checks afterwards for leftover text. Tags, anchors, aliases,
 * block scalars, multi-line scalars and further documents are refused with an error that carries
 * the line number.
 */
#include "opc_core/yaml.hpp"

#include <optional>

#include <fmt/format.h>

#include "utf8.hpp"

namespace opc_core {

namespace {

using Result = std::expected<YamlNode, WatchListError>;

WatchListError message(std::size_t line, std::string text) {
  return {WatchListError::Kind::Message, line, {}, std::move(text)};
}
// `what` is a noun phrase such as "a tag"; WatchListError::message() completes the sentence around
// it.
WatchListError unsupported(std::size_t line, std::string_view what) {
  return {WatchListError::Kind::Unsupported, line, {}, std::string(what)};
}

// White space is the Unicode White_Space set; these helpers walk code points.
bool ws_at(std::string_view s, std::size_t i, std::size_t* len = nullptr) {
  // Decoding moves j past the code point, so `len` receives its size in bytes. The size is stored
  // even when the answer is false; bytes that do not decode count as no white space.
  std::size_t j = i;
  auto cp = detail::next_code_point(s, j);
  if (len) *len = j - i;
  return cp && detail::is_white_space(*cp);
}

std::string_view trim_left(std::string_view s) {
  std::size_t i = 0;
  std::size_t len = 0;
  while (i < s.size() && ws_at(s, i, &len)) i += len;
  return s.substr(i);
}

// UTF-8 can only be decoded forwards, so each round steps back over continuation bytes (10xxxxxx)
// to a lead byte and tests from there. For a trailing no-break space, C2 A0, it steps from A0 to
// C2 and removes both bytes.
std::string_view trim_right(std::string_view s) {
  while (!s.empty()) {
    // Find the start of the last code point.
    std::size_t k = s.size() - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    if (!ws_at(s, k)) break;
    s = s.substr(0, k);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_right(trim_left(s)); }

// True when the code point that ends just before byte i is white space.
bool follows_ws(std::string_view s, std::size_t i) {
  if (i == 0) return false;
  std::size_t k = i - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return ws_at(s, k);
}

// Looks at the first character of unquoted text. These characters would start YAML features that
// this reader lacks; refusing them avoids taking `*name` as plain text without notice. Inside
// quotes they are ordinary characters.
std::optional<WatchListError> refused_indicator(char c, std::size_t line) {
  switch (c) {
    case '!': return unsupported(line, "a tag");
    case '&': return unsupported(line, "an anchor");
    case '*': return unsupported(line, "an alias");
    case '>':
    case '|': return unsupported(line, "a block scalar");
    default: return std::nullopt;
  }
}

struct Quoted {
  std::string text;
  std::size_t end;  // position after the closing quote
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` begins with the quote at `at`.
std::expected<Quoted, WatchListError> parse_quoted_scalar(std::string_view s, std::size_t at, std::size_t line) {
  if (at >= s.size()) return std::unexpected(message(line, "a quoted scalar was expected"));
  char q = s[at];
  Quoted out;
  std::size_t i = at + 1;
  if (q == '\'') {
    while (true) {
      if (i >= s.size()) return std::unexpected(message(line, "a single-quoted scalar is not closed"));
      if (s[i] == '\'') {
        // In single quotes the only escape is a doubled quote: 'it''s' gives it's. A quote
        // followed by anything else ends the scalar.
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          out.text += '\'';
          i += 2;
          continue;
        }
        out.end = i + 1;
        return out;
      }
      out.text += s[i++];
    }
  }
  while (true) {
    if (i >= s.size()) return std::unexpected(message(line, "a double-quoted scalar is not closed"));
    char c = s[i];
    if (c == '"') {
      out.end = i + 1;
      return out;
    }
    if (c != '\\') {
      out.text += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::unexpected(message(line, "a double-quoted scalar is not closed"));
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case '0': out.text += '\0'; break;
      case 'a': out.text += '\a'; break;
      case 'b': out.text += '\b'; break;
      case 't':
      case '\t': out.text += '\t'; break;
      case 'n': out.text += '\n'; break;
      case 'v': out.text += '\v'; break;
      case 'f': out.text += '\f'; break;
      case 'r': out.text += '\r'; break;
      case 'e': out.text += '\x1B'; break;
      case ' ': out.text += ' '; break;
      case '"': out.text += '"'; break;
      case '/': out.text += '/'; break;
      case '\\': out.text += '\\'; break;
      // These four name characters outside ASCII, so they are appended as UTF-8 sequences instead
      // of single bytes.
      case 'N': detail::append_utf8(out.text, 0x85); break;
      case '_': detail::append_utf8(out.text, 0xA0); break;
      case 'L': detail::append_utf8(out.text, 0x2028); break;
      case 'P': detail::append_utf8(out.text, 0x2029); break;
      case 'x':
      case 'u':
      case 'U': {
        int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // Eight hex digits fill exactly 32 bits, so the longest form cannot overflow this.
        std::uint32_t cp = 0;
        for (int k = 0; k < n; ++k) {
          if (i >= s.size() || hex_value(s[i]) < 0)
            return std::unexpected(message(line, fmt::format("`\\{}` needs {} hex digits", e, n)));
          cp = cp * 16 + static_cast<std::uint32_t>(hex_value(s[i]));
          ++i;
        }
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
          return std::unexpected(message(line, fmt::format("`\\{}` is not a Unicode scalar", e)));
        detail::append_utf8(out.text, cp);
        break;
      }
      default: {
        // Steps back to the character after the backslash and decodes it whole, so the message
        // does not cut a multi-byte character apart. Bytes that do not decode are shown as U+FFFD.
        std::size_t j = i - 1;
        auto cp = detail::next_code_point(s, j);
        std::string shown;
        detail::append_utf8(shown, cp.value_or(0xFFFD));
        return std::unexpected(message(line, fmt::format("unknown escape `\\{}`", shown)));
      }
    }
  }
}

YamlNode scalar(std::string text, std::size_t line) {
  YamlNode n;
  n.kind = YamlNode::Kind::Scalar;
  n.scalar = std::move(text);
  n.line = line;
  return n;
}
// The kind stays at YamlNode's default, which stands for null here.
YamlNode null_node(std::size_t line) {
  YamlNode n;
  n.line = line;
  return n;
}

// Parses bracketed collections, which must begin and end on one line; hence one line number serves
// for all nodes and errors. After node() succeeds, pos stands behind the value, and the caller has
// to check the rest of the text.
class FlowParser {
 public:
  FlowParser(std::string_view s, std::size_t line, std::size_t depth) : s_(s), line_(line), depth_(depth) {}
  std::size_t pos = 0;

  void skip_ws() {
    std::size_t len = 0;
    while (pos < s_.size() && ws_at(s_, pos, &len)) pos += len;
  }

  // Parses the next value at pos, of whatever kind, and is called again by sequence() and
  // mapping() for their members.
  Result node() {
    skip_ws();
    if (pos >= s_.size()) return std::unexpected(message(line_, "a value was expected"));
    char c = s_[pos];
    if (c == '"' || c == '\'') {
      auto q = parse_quoted_scalar(s_, pos, line_);
      if (!q) return std::unexpected(q.error());
      pos = q->end;
      return scalar(std::move(q->text), line_);
    }
    if (c == '[' || c == '{') {
      // The depth goes on from that of the enclosing block, so block and flow nesting share one
      // limit. It is lowered again after the collection, so neighbours do not add up.
      if (++depth_ > kYamlMaxDepth) return std::unexpected(too_deep(line_));
      auto r = c == '[' ? sequence() : mapping();
      --depth_;
      return r;
    }
    std::size_t start = pos;
    while (pos < s_.size() && s_[pos] != ',' && s_[pos] != ']' && s_[pos] != '}') ++pos;
    // Only a comma or a closing bracket ends plain text here, not a colon: [a: b] holds the single
    // text `a: b`.
    auto text = trim(s_.substr(start, pos - start));
    // Catches a gap such as [a,,b] or {a: }. A null in a flow collection has to be written out as
    // null or ~.
    if (text.empty()) return std::unexpected(message(line_, "a value was expected"));
    if (auto e = refused_indicator(text[0], line_)) return std::unexpected(*e);
    if (text == "null" || text == "~") return null_node(line_);
    return scalar(std::string(text), line_);
  }

  static WatchListError too_deep(std::size_t line) {
    return message(line, fmt::format("the document nests deeper than {} levels", kYamlMaxDepth));
  }

 private:
  Result sequence() {
    YamlNode n;
    n.kind = YamlNode::Kind::Sequence;
    n.line = line_;
    ++pos;
    while (true) {
      skip_ws();
      if (pos >= s_.size()) return std::unexpected(message(line_, "a flow sequence is not closed"));
      // Tested before each item, which accepts both an empty [] and a trailing comma as in [a, ].
      if (s_[pos] == ']') {
        ++pos;
        return n;
      }
      auto item = node();
      if (!item) return item;
      n.sequence.push_back(std::move(*item));
      skip_ws();
      if (pos < s_.size() && s_[pos] == ',') {
        ++pos;
        continue;
      }
      // The bracket is not consumed here; the top of the loop does that and returns.
      if (pos < s_.size() && s_[pos] == ']') continue;
      return std::unexpected(message(line_, "`,` or `]` was expected"));
    }
  }

  Result mapping() {
    YamlNode n;
    n.kind = YamlNode::Kind::Mapping;
    n.line = line_;
    ++pos;
    while (true) {
      skip_ws();
      if (pos >= s_.size()) return std::unexpected(message(line_, "a flow mapping is not closed"));
      if (s_[pos] == '}') {
        ++pos;
        return n;
      }
      std::string key;
      if (s_[pos] == '"' || s_[pos] == '\'') {
        auto q = parse_quoted_scalar(s_, pos, line_);
        if (!q) return std::unexpected(q.error());
        pos = q->end;
        key = std::move(q->text);
      } else {
        std::size_t start = pos;
        while (pos < s_.size()) {
          char c = s_[pos];
          if (c == ',' || c == ']' || c == '}') break;
          if (c == ':') {
            std::size_t next = pos + 1;
            // A colon ends a plain key only before white space, a delimiter or the end of the
            // text. So {a:b: 1} has the key `a:b`, and {a:1} fails because no colon is left after
            // its key.
            if (next >= s_.size() || ws_at(s_, next) || s_[next] == ',' || s_[next] == ']' || s_[next] == '}') break;
          }
          ++pos;
        }
        auto text = trim(s_.substr(start, pos - start));
        if (text.empty()) return std::unexpected(message(line_, "a value was expected"));
        key = std::string(text);
      }
      // Keys are compared after unquoting, so a and "a" count as the same key.
      for (const auto& [k, v] : n.mapping)
        if (k == key) return std::unexpected(message(line_, fmt::format("the key `{}` appears twice", key)));
      skip_ws();
      if (pos >= s_.size() || s_[pos] != ':') return std::unexpected(message(line_, "`:` was expected after a key"));
      ++pos;
      auto value = node();
      if (!value) return value;
      n.mapping.emplace_back(std::move(key), std::move(*value));
      skip_ws();
      if (pos < s_.size() && s_[pos] == ',') {
        ++pos;
        continue;
      }
      if (pos < s_.size() && s_[pos] == '}') continue;
      return std::unexpected(message(line_, "`,` or `}` was expected"));
    }
  }

  std::string_view s_;
  std::size_t line_;
  std::size_t depth_;
};

// One line that has content, with its indentation and comment removed. `line` counts from 1 in the
// input; `indent` is the column where the text starts, and the sequence parser changes both text
// and indent when it takes off a dash.
struct Line {
  std::string text;
  std::size_t line;
  std::size_t indent;
};

struct KeyValue {
  std::string key;
  std::string value;
};

// A failure, "not a key line" (nullopt) or the key and the value text.
std::expected<std::optional<KeyValue>, WatchListError> split_key_value(std::string_view text, std::size_t line) {
  // Text that opens with a bracket is a flow collection, so a colon inside it must not split the
  // line.
  if (text.empty() || text[0] == '[' || text[0] == '{') return std::nullopt;
  if (text[0] == '"' || text[0] == '\'') {
    auto q = parse_quoted_scalar(text, 0, line);
    if (!q) return std::unexpected(q.error());
    // Spaces between a quoted key and its colon are allowed. Without a colon after the quote, the
    // whole line is a value.
    auto rest = trim_left(text.substr(q->end));
    if (rest == ":" || (rest.size() >= 2 && rest[0] == ':' && rest[1] == ' '))
      return KeyValue{std::move(q->text), std::string(trim_left(rest.substr(1)))};
    return std::nullopt;
  }
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The first colon followed by a space or by the end of the text splits the line: `a: b: c`
    // gives key `a` and value `b: c`, while 12:30 has no key and stays text.
    if (text[i] == ':' && (i + 1 == text.size() || text[i + 1] == ' ')) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  auto key = trim_right(text.substr(0, colon));
  if (key.empty()) return std::unexpected(message(line, "a key is empty"));
  if (auto e = refused_indicator(key[0], line)) return std::unexpected(*e);
  return KeyValue{std::string(key), std::string(trim_left(text.substr(colon + 1)))};
}

// Parses a value that sits completely on one line, and refuses anything after its end. Only
// unquoted null and ~ become null; "null" in quotes remains text.
Result parse_value_text(std::string_view raw, std::size_t line, std::size_t depth) {
  auto text = trim(raw);
  if (text.empty()) return scalar({}, line);
  char c = text[0];
  if (c == '"' || c == '\'') {
    auto q = parse_quoted_scalar(text, 0, line);
    if (!q) return std::unexpected(q.error());
    if (!trim(text.substr(q->end)).empty()) return std::unexpected(message(line, "text after a quoted scalar"));
    return scalar(std::move(q->text), line);
  }
  if (c == '[' || c == '{') {
    FlowParser p(text, line, depth);
    auto r = p.node();
    if (!r) return r;
    if (!trim(text.substr(p.pos)).empty()) return std::unexpected(message(line, "text after a flow collection"));
    return r;
  }
  if (auto e = refused_indicator(c, line)) return std::unexpected(*e);
  if (text == "null" || text == "~") return null_node(line);
  return scalar(std::string(text), line);
}

// The dash needs a space after it or nothing at all, so -5 is a plain scalar.
bool is_sequence_entry(const std::string& t) { return t == "-" || (t.size() >= 2 && t[0] == '-' && t[1] == ' '); }

// Recursive parser over the prepared lines. Each method starts at the line at pos and leaves pos
// at the first line that is not part of its node. Lines are edited in place while sequences are
// read, so parsing goes forwards only.
class BlockParser {
 public:
  explicit BlockParser(std::vector<Line> lines) : lines_(std::move(lines)) {}
  std::size_t pos = 0;
  const std::vector<Line>& lines() const { return lines_; }

  // Parses the block whose lines start at column n. The first line decides the form: sequence,
  // mapping or a lone scalar. A line must exist at pos, as the callers make sure.
  Result parse_node(std::size_t n, std::size_t depth) {
    if (depth > kYamlMaxDepth) return std::unexpected(FlowParser::too_deep(lines_[pos].line));
    const Line& first = lines_[pos];
    if (is_sequence_entry(first.text)) return parse_block_sequence(n, depth);
    auto kv = split_key_value(first.text, first.line);
    if (!kv) return std::unexpected(kv.error());
    if (!*kv) {
      std::size_t line = first.line;
      std::string text = first.text;
      ++pos;
      // A further line at this column or deeper would continue the scalar, which is refused rather
      // than joined. A shallower line belongs to an enclosing block.
      if (pos < lines_.size() && lines_[pos].indent >= n)
        return std::unexpected(unsupported(lines_[pos].line, "a scalar that continues on the next line"));
      return parse_value_text(text, line, depth);
    }
    YamlNode map;
    map.kind = YamlNode::Kind::Mapping;
    map.line = first.line;
    while (pos < lines_.size()) {
      const Line& l = lines_[pos];
      // A shallower line ends this mapping and is left for the caller. A deeper one is an error,
      // since the lines under a key are consumed with that key.
      if (l.indent < n) break;
      if (l.indent > n) return std::unexpected(message(l.line, "unexpected indentation"));
      if (is_sequence_entry(l.text)) break;
      auto entry = split_key_value(l.text, l.line);
      if (!entry) return std::unexpected(entry.error());
      if (!*entry) return std::unexpected(message(l.line, "expected `key: value`"));
      auto& [key, value_text] = **entry;
      for (const auto& [k, v] : map.mapping)
        if (k == key) return std::unexpected(message(l.line, fmt::format("the key `{}` appears twice", key)));
      // Kept because pos moves on before the value is parsed, and errors and nulls should point at
      // the line of the key.
      std::size_t key_line = l.line;
      ++pos;
      YamlNode value;
      if (!value_text.empty()) {
        // The value is complete on the key's line, so a deeper line below has nothing to belong
        // to.
        if (pos < lines_.size() && lines_[pos].indent > n)
          return std::unexpected(unsupported(lines_[pos].line, "a scalar that continues on the next line"));
        auto v = parse_value_text(value_text, key_line, depth + 1);
        if (!v) return v;
        value = std::move(*v);
      } else if (pos < lines_.size() && lines_[pos].indent > n) {
        // The nested block sets its own column by its first line, so any deeper indentation will
        // do.
        auto v = parse_node(lines_[pos].indent, depth + 1);
        if (!v) return v;
        value = std::move(*v);
      } else if (pos < lines_.size() && lines_[pos].indent == n && is_sequence_entry(lines_[pos].text)) {
        // A list may stand at the same column as its key, which is why this case comes after the
        // one for deeper lines. The next key at column n ends the list and carries on this
        // mapping.
        auto v = parse_block_sequence(n, depth + 1);
        if (!v) return v;
        value = std::move(*v);
      } else {
        // A key with nothing on its line or beneath it has the value null, not empty text.
        value = null_node(key_line);
      }
      map.mapping.emplace_back(std::move(key), std::move(value));
    }
    return map;
  }

  // Reads the entries whose dashes stand at column n. A line at that column without a dash ends
  // the sequence and is left to the caller.
  Result parse_block_sequence(std::size_t n, std::size_t depth) {
    if (depth > kYamlMaxDepth) return std::unexpected(FlowParser::too_deep(lines_[pos].line));
    YamlNode seq;
    seq.kind = YamlNode::Kind::Sequence;
    seq.line = lines_[pos].line;
    while (pos < lines_.size()) {
      Line& l = lines_[pos];
      if (l.indent < n) break;
      if (l.indent > n) return std::unexpected(message(l.line, "unexpected indentation"));
      if (!is_sequence_entry(l.text)) break;
      std::size_t k = 1;
      while (k < l.text.size() && l.text[k] == ' ') ++k;
      // A dash alone takes the deeper block beneath it as its item, or is null if there is none.
      if (k >= l.text.size()) {
        std::size_t line = l.line;
        ++pos;
        if (pos < lines_.size() && lines_[pos].indent > n) {
          auto v = parse_node(lines_[pos].indent, depth + 1);
          if (!v) return v;
          seq.sequence.push_back(std::move(*v));
        } else {
          seq.sequence.push_back(null_node(line));
        }
        continue;
      }
      // The rest of the line becomes a line of its own at the column where it starts.
      l.text = l.text.substr(k);
      // For `- a: 1` at column 0, k is 2, so `a: 1` becomes a line at column 2. A following `b: 2`
      // indented by 2 then joins the same mapping, and `- - x` works as a nested list.
      l.indent = n + k;
      auto v = parse_node(l.indent, depth + 1);
      if (!v) return v;
      seq.sequence.push_back(std::move(*v));
    }
    if (!seq.sequence.empty()) seq.line = seq.sequence.front().line;
    return seq;
  }

 private:
  std::vector<Line> lines_;
};

// Drops a comment: a '#' at the start or after white space, outside quoted scalars.
std::string_view strip_comment(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    bool at_token_start = i == 0 || follows_ws(s, i);
    // The hash must begin a token, so a#b is kept whole. Position 0 is the first character after
    // the indentation, which the caller has cut off.
    if (c == '#' && at_token_start) return s.substr(0, i);
    // A quote opens a quoted scalar only where a token can begin. The apostrophe in `it's # note`
    // opens nothing, so the comment after it is still removed.
    if ((c == '"' || c == '\'') &&
        (at_token_start || (i > 0 && (s[i - 1] == ',' || s[i - 1] == '[' || s[i - 1] == '{')))) {
      std::size_t j = i + 1;
      while (j < s.size()) {
        if (c == '"' && s[j] == '\\') {
          // Skips the escaped character so that \" does not end the scalar. This may step past the
          // end, which the loop conditions allow for.
          j += 2;
          continue;
        }
        if (s[j] == c) {
          if (c == '\'' && j + 1 < s.size() && s[j + 1] == '\'') {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // Resumes after the closing quote. If there was none, i passes the end and the text is
      // returned whole, so the scalar parser can report the open quote.
      i = j + 1;
      continue;
    }
    ++i;
  }
  return s;
}

}  // namespace

// Returns a pointer into this node's own mapping, valid until that mapping changes or the node
// goes away, or nullptr if the key is absent. It looks at direct children only.
const YamlNode* YamlNode::find(std::string_view key) const {
  for (const auto& [k, v] : mapping)
    if (k == key) return &v;
  return nullptr;
}

std::string WatchListError::message() const {
  switch (kind) {
    case Kind::Message: return fmt::format("line {}: {}", line, text);
    case Kind::Unsupported: return fmt::format("line {}: {} is not supported in a watch list", line, text);
    case Kind::Missing: return fmt::format("line {}: `{}` is missing", line, key);
    case Kind::KeyMessage: return fmt::format("line {}: `{}`: {}", line, key, text);
    case Kind::Version:
      return fmt::format("line {}: watch-list version {} is not supported (this reader reads version 1)", line, text);
  }
  return {};
}

std::expected<YamlNode, WatchListError> read_yaml_document(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  std::size_t number = 0;
  // Equality is allowed so that empty input, or the empty rest after a final newline, still counts
  // as a line. The break at the bottom ends the loop once no newline is left.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view raw = nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    // A carriage return is removed only when it belongs to a CRLF line end.
    if (nl != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    ++number;
    // A UTF-8 byte order mark would otherwise count as the first character of the first line.
    if (number == 1 && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    std::size_t indent = 0;
    while (indent < raw.size() && raw[indent] == ' ') ++indent;
    if (indent < raw.size() && raw[indent] == '\t')
      return std::unexpected(message(number, "a tab is used for indentation; use spaces"));
    auto content = trim_right(strip_comment(raw.substr(indent)));
    if (!content.empty()) {
      // Document markers count only at column 0; indented, the same characters are ordinary
      // content. `---` is accepted before any content, and comments or blank lines may come ahead
      // of it.
      if (indent == 0) {
        if (content == "---" && lines.empty()) {
          // The optional start marker of the one document.
        } else if (content == "---" || content == "..." || content.starts_with("--- ")) {
          return std::unexpected(unsupported(number, "a second document"));
        } else {
          lines.push_back({std::string(content), number, indent});
        }
      } else {
        lines.push_back({std::string(content), number, indent});
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.empty()) return null_node(1);
  BlockParser p(std::move(lines));
  // The first line sets the column of the root block, which need not be 0. The lines were moved
  // into the parser, so they are read through it from here on.
  auto root = p.parse_node(p.lines()[0].indent, 0);
  if (!root) return root;
  // The root block stops at the first line it cannot take. If the document starts at column 2 and
  // a later line stands at column 0, that line is reported here instead of being dropped.
  if (p.pos < p.lines().size())
    return std::unexpected(message(p.lines()[p.pos].line, "unexpected indentation or text after the document"));
  return root;
}

}  // namespace opc_core
