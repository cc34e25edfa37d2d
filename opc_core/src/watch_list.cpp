/*
 * Reads and writes a watch list, a YAML document that names a server, a subscription and the nodes
 * to monitor. parse_watch_list_yaml loads the file and passes its text to parse_watch_list_text,
 * which walks the node tree through small typed readers and stops at the first error.
 * write_watch_list_yaml goes the other way and checks the whole list before it builds any text.
 * Node references carry an alias or a namespace URI in place of a namespace index;
 * node_id_to_node_ref makes them from indexed ids and may add an alias to the list it is given.
 */
#include "opc_core/watch_list.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "float_text.hpp"
#include "utf8.hpp"

namespace opc_core {

namespace {

using Error = WatchListError;

Error key_message(std::size_t line, std::string_view key, std::string text) {
  return {Error::Kind::KeyMessage, line, std::string(key), std::move(text)};
}
Error missing(std::size_t line, std::string_view key) { return {Error::Kind::Missing, line, std::string(key), {}}; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A strict decimal floating-point text: sign, digits, optional fraction and exponent.
std::optional<double> parse_decimal_double(std::string_view s) {
  // This scan fixes the grammar before from_chars runs, because from_chars would also accept words
  // such as `inf` and `nan`.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so `.5` and `5.` pass while `.` and a
  // lone sign fail.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string_view body = s;
  // from_chars takes a leading minus but no plus. The scan has already seen a digit, so body is
  // not empty after this.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) return std::copysign(HUGE_VAL, body[0] == '-' ? -1.0 : 1.0);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return v;
}

// isfinite rules out NaN and also the infinity that parse_decimal_double returns for `1e999`.
// Negative zero passes, since it is not less than zero.
bool non_negative(double v) { return std::isfinite(v) && !(v < 0); }

std::string positional(double v) { return detail::positional(detail::shortest_digits(v), false); }

// A Null node is not a Scalar and is an error here. Callers that want null to mean absent go
// through present first.
std::expected<std::string, Error> as_text(const YamlNode& n, std::string_view key) {
  if (n.kind != YamlNode::Kind::Scalar) return std::unexpected(key_message(n.line, key, "expected text"));
  return n.scalar;
}

// The returned pointer is the argument itself, so it is valid only as long as the caller's tree.
std::expected<const YamlNode*, Error> as_mapping(const YamlNode& n, std::string_view key) {
  if (n.kind != YamlNode::Kind::Mapping) return std::unexpected(key_message(n.line, key, "expected a mapping"));
  return &n;
}

std::expected<std::uint32_t, Error> as_whole(const YamlNode& n, std::string_view key) {
  auto t = as_text(n, key);
  if (!t) return std::unexpected(t.error());
  std::string_view s = *t;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::uint64_t v = 0;
  // Empty text and a lone `+` both leave nothing to read and are refused.
  bool ok = !s.empty();
  for (char c : s) {
    if (!is_ascii_digit(c)) {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v stays far below the 64-bit limit however long the text is.
    // 4294967295 passes; 4294967296 ends the loop.
    if (v > 0xFFFFFFFFull) {
      ok = false;
      break;
    }
  }
  if (!ok) return std::unexpected(key_message(n.line, key, fmt::format("`{}` is not a whole number", *t)));
  return static_cast<std::uint32_t>(v);
}

std::expected<double, Error> as_duration(const YamlNode& n, std::string_view key) {
  auto t = as_text(n, key);
  if (!t) return std::unexpected(t.error());
  std::string_view s = *t;
  double scale;
  // `ms` has to be tried before `s`, because `500ms` ends with both.
  if (s.ends_with("ms")) {
    s.remove_suffix(2);
    scale = 1;
  } else if (s.ends_with("s")) {
    s.remove_suffix(1);
    scale = 1000;
  } else {
    return std::unexpected(key_message(n.line, key, fmt::format("`{}` needs a unit: `ms` or `s` (for example `500ms`)", *t)));
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  auto v = parse_decimal_double(s);
  if (!v || !non_negative(*v))
    return std::unexpected(key_message(n.line, key, fmt::format("`{}` is not a duration such as `500ms` or `2s`", *t)));
  // The result is in milliseconds: `2s` gives 2 * 1000 = 2000 and `500 ms`, with its blank
  // trimmed, gives 500.
  return *v * scale;
}

std::expected<double, Error> as_non_negative(const YamlNode& n, std::string_view key) {
  auto t = as_text(n, key);
  if (!t) return std::unexpected(t.error());
  auto v = parse_decimal_double(*t);
  if (!v || !non_negative(*v))
    return std::unexpected(key_message(n.line, key, fmt::format("`{}` is not a number that is zero or more", *t)));
  return *v;
}

// A key whose value is null counts as absent.
const YamlNode* present(const YamlNode& map, std::string_view key) {
  const YamlNode* n = map.find(key);
  return (n && n->kind != YamlNode::Kind::Null) ? n : nullptr;
}

// Letters and digits of any script, approximated: ASCII ones and the non-ASCII code points
// outside the punctuation, symbol and private ranges. Quoting a text needlessly is harmless.
bool letter_or_digit(std::uint32_t c) {
  if (c < 0x80) return is_ascii_letter(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c));
  // Between U+0080 and U+00BF only the two ordinal indicators and the micro sign pass; from there
  // on the multiplication and division signs are left out.
  if (c < 0xC0 || c == 0xD7 || c == 0xF7) return c == 0xAA || c == 0xB5 || c == 0xBA;
  if (c >= 0x2000 && c <= 0x2BFF) return false;
  if (c >= 0x3000 && c <= 0x303F) return false;
  // The surrogates and the private use area lie next to each other, so one range covers both.
  if (c >= 0xD800 && c <= 0xF8FF) return false;
  if (c >= 0xFE00 && c <= 0xFE6F) return false;
  if (c >= 0xFF00 && c <= 0xFF0F) return false;
  if (c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFF)) return false;
  // This cuts off emoji, and with them the ideographs of the higher planes, which are therefore
  // written in quotes.
  if (c >= 0x1F000) return false;
  return true;
}

// Errs towards true, as a wrong yes only costs a pair of quotes. It has to catch what some YAML
// reader may take for a number, date or time, not just what parse_decimal_double accepts.
bool looks_like_number(std::string_view s) {
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::string_view l = lower;
  if (!l.empty() && (l[0] == '+' || l[0] == '-')) l.remove_prefix(1);
  if (l == "inf" || l == "infinity" || l == "nan") return true;
  if (parse_decimal_double(s)) return true;
  // From here a text that starts with a digit counts as a number if it holds nothing but hex
  // digits, base prefixes, signs and separators: `0x1F`, `1_000`, `12:30` and `2024-01-01` do,
  // `3rd` does not.
  if (s.empty() || !is_ascii_digit(s[0])) return false;
  for (char c : s) {
    bool ok = is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' || c == 'X' ||
              c == 'o' || c == 'O' || c == '+' || c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Tells whether a text can stand in YAML without quotes and still be read back as the same text.
// Each test can only refuse, so a doubtful case ends up quoted by write_yaml_scalar.
bool plain_ok(std::string_view s) {
  if (s.empty()) return false;
  std::vector<std::uint32_t> cps;
  std::size_t i = 0;
  while (i < s.size()) {
    auto cp = detail::next_code_point(s, i);
    if (!cp) return false;
    cps.push_back(*cp);
  }
  auto first = cps.front();
  // Many characters allowed further on, such as `-`, `!`, `&`, `*` and `?`, have a YAML meaning at
  // the start, so the first one is held to a shorter list.
  if (!(letter_or_digit(first) || first == '_' || first == '/')) return false;
  // A colon at the end, or one followed by a space, would turn the text into a mapping key. An
  // outer space would be trimmed by a reader.
  if (cps.back() == ' ' || cps.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find("  ") != std::string_view::npos) return false;
  // `#`, quotes, brackets and braces are absent, so a text holding one of them is quoted. The
  // comma is harmless because texts are written outside flow collections.
  constexpr std::string_view kAllowed = "@._-/()+=;%:,!&*~$^? ";
  for (auto c : cps)
    if (!letter_or_digit(c) && !(c < 0x80 && kAllowed.find(static_cast<char>(c)) != std::string_view::npos)) return false;
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  // Compared in lower case, so `No` and `NULL` are quoted too; otherwise a reader could return a
  // boolean or null in place of the text.
  for (std::string_view w : {"null", "true", "false", "yes", "no", "on", "off", "y", "n", "nan", "inf"})
    if (lower == w) return false;
  return !looks_like_number(s);
}

// Reads one entry of `items`. Only `node` is required; an optional key that is absent or null
// leaves the field of WatchItem at its default.
std::expected<WatchItem, Error> read_item(const YamlNode& n) {
  if (n.kind != YamlNode::Kind::Mapping)
    return std::unexpected(key_message(n.line, "items", "each item is a mapping with at least `node`"));
  WatchItem item;
  const YamlNode* node = present(n, "node");
  if (!node) return std::unexpected(missing(n.line, "node"));
  auto text = as_text(*node, "node");
  if (!text) return std::unexpected(text.error());
  auto ref = parse_node_ref(*text);
  if (!ref) return std::unexpected(key_message(node->line, "node", ref.error()));
  item.node = std::move(*ref);
  if (const YamlNode* d = present(n, "deadband")) {
    if (d->kind != YamlNode::Kind::Mapping)
      return std::unexpected(key_message(d->line, "deadband", "expected `{ absolute: <number> }` or `{ percent: <number> }`"));
    // present skips null values, so `{ absolute: null, percent: 5 }` counts as a percent deadband
    // and not as both.
    const YamlNode* abs = present(*d, "absolute");
    const YamlNode* pct = present(*d, "percent");
    if (!abs && !pct) return std::unexpected(key_message(d->line, "deadband", "expected `absolute` or `percent`"));
    if (abs && pct) return std::unexpected(key_message(d->line, "deadband", "`absolute` and `percent` cannot both be set"));
    auto v = as_non_negative(abs ? *abs : *pct, "deadband");
    if (!v) return std::unexpected(v.error());
    // as_non_negative has already secured the lower bound, so only the upper one is left to test.
    // 100 itself is allowed.
    if (pct && *v > 100) return std::unexpected(key_message(pct->line, "deadband", "percent is between 0 and 100"));
    item.deadband = Deadband{abs ? Deadband::Kind::Absolute : Deadband::Kind::Percent, *v};
  }
  if (const YamlNode* l = present(n, "label")) {
    auto v = as_text(*l, "label");
    if (!v) return std::unexpected(v.error());
    item.label = std::move(*v);
  }
  if (const YamlNode* s = present(n, "sampling")) {
    auto v = as_duration(*s, "sampling");
    if (!v) return std::unexpected(v.error());
    item.sampling = *v;
  }
  if (const YamlNode* q = present(n, "queue")) {
    auto v = as_whole(*q, "queue");
    if (!v) return std::unexpected(v.error());
    item.queue = *v;
  }
  return item;
}

}  // namespace

// Neither `:` nor `=` can occur in an alias, which lets parse_node_ref split a reference at its
// first colon without doubt. The reader, the writer and the reference parser share this rule.
bool is_watch_alias(std::string_view s) {
  if (s.empty() || !(is_ascii_letter(s[0]) || s[0] == '_')) return false;
  for (char c : s)
    if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-')) return false;
  return true;
}

// Sections are checked in a fixed order, not in the order of the text, and the first error is
// returned. A document with several mistakes therefore reports one at a time.
std::expected<WatchList, WatchListError> parse_watch_list_text(std::string_view text) {
  auto doc = read_yaml_document(text);
  if (!doc) return std::unexpected(doc.error());
  const YamlNode& root = *doc;
  if (root.kind != YamlNode::Kind::Mapping)
    return std::unexpected(Error{Error::Kind::Message, root.line, {},
                                 "the document must be a mapping with `version`, `server`, `subscription` and `items`"});
  WatchList list;
  const YamlNode* version = present(root, "version");
  if (!version) return std::unexpected(missing(root.line, "version"));
  auto v = as_whole(*version, "version");
  if (!v) return std::unexpected(v.error());
  // Tested before the other sections, so a document of another version gets the Version error and
  // not a complaint about some key.
  if (*v != 1) return std::unexpected(Error{Error::Kind::Version, version->line, {}, std::to_string(*v)});

  const YamlNode* server = present(root, "server");
  if (!server) return std::unexpected(missing(root.line, "server"));
  if (auto m = as_mapping(*server, "server"); !m) return std::unexpected(m.error());
  const YamlNode* app = present(*server, "applicationUri");
  if (!app) return std::unexpected(missing(server->line, "applicationUri"));
  auto app_text = as_text(*app, "applicationUri");
  if (!app_text) return std::unexpected(app_text.error());
  list.applicationUri = std::move(*app_text);

  if (const YamlNode* ns = present(root, "namespaces")) {
    if (ns->kind != YamlNode::Kind::Mapping)
      return std::unexpected(key_message(ns->line, "namespaces", "expected a mapping of alias to URI"));
    for (const auto& [alias, uri] : ns->mapping) {
      if (!is_watch_alias(alias))
        return std::unexpected(key_message(
            uri.line, "namespaces", fmt::format("`{}` is not a valid alias (letters, digits, `_`, `-`; not first a digit)", alias)));
      // present is not used here, so an alias with a null URI is an error and is not skipped.
      auto u = as_text(uri, "namespaces");
      if (!u) return std::unexpected(u.error());
      if (u->empty()) return std::unexpected(key_message(uri.line, "namespaces", fmt::format("the alias `{}` has an empty URI", alias)));
      list.namespaces.emplace_back(alias, std::move(*u));
    }
  }

  const YamlNode* sub = present(root, "subscription");
  if (!sub) return std::unexpected(missing(root.line, "subscription"));
  if (auto m = as_mapping(*sub, "subscription"); !m) return std::unexpected(m.error());
  const YamlNode* name = present(*sub, "name");
  if (!name) return std::unexpected(missing(sub->line, "name"));
  auto name_text = as_text(*name, "name");
  if (!name_text) return std::unexpected(name_text.error());
  list.name = std::move(*name_text);
  const YamlNode* interval = present(*sub, "publishingInterval");
  if (!interval) return std::unexpected(missing(sub->line, "publishingInterval"));
  auto iv = as_duration(*interval, "publishingInterval");
  if (!iv) return std::unexpected(iv.error());
  list.publishingInterval = *iv;
  if (const YamlNode* k = present(*sub, "keepAliveCount")) {
    auto w = as_whole(*k, "keepAliveCount");
    if (!w) return std::unexpected(w.error());
    list.keepAliveCount = *w;
  }
  if (const YamlNode* l = present(*sub, "lifetimeCount")) {
    auto w = as_whole(*l, "lifetimeCount");
    if (!w) return std::unexpected(w.error());
    list.lifetimeCount = *w;
  }

  // find is used in place of present because a missing key and a null one differ here: without
  // `items` the document is refused, while a bare `items:` means an empty list.
  const YamlNode* items = root.find("items");
  if (!items) return std::unexpected(missing(root.line, "items"));
  if (items->kind == YamlNode::Kind::Null) return list;
  if (items->kind != YamlNode::Kind::Sequence) return std::unexpected(key_message(items->line, "items", "expected a list"));
  for (const auto& n : items->sequence) {
    auto item = read_item(n);
    if (!item) return std::unexpected(item.error());
    list.items.push_back(std::move(*item));
  }
  return list;
}

std::expected<WatchList, std::string> parse_watch_list_yaml(const std::filesystem::path& path) {
  // Binary mode hands the bytes on without newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: {}", path.string(), std::error_code(errno, std::generic_category()).message()));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(fmt::format("{}: the file could not be read", path.string()));
  // Checked on the whole file before parsing, so bad bytes are reported against the file and not
  // against a key.
  if (!detail::valid_utf8(text)) return std::unexpected(fmt::format("{}: the file is not valid UTF-8 text", path.string()));
  auto list = parse_watch_list_text(text);
  if (!list) return std::unexpected(fmt::format("{}: {}", path.string(), list.error().message()));
  return std::move(*list);
}

// Appends the text as it stands if plain_ok allows it, or else in double quotes with escapes.
// `i=85` stays plain, while `true`, `12:30` and the empty text are quoted.
void write_yaml_scalar(std::string& out, std::string_view text) {
  if (plain_ok(text)) {
    out += text;
    return;
  }
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    // Moves i past what it read; the loop relies on that to end, for malformed bytes as well.
    auto cp = detail::next_code_point(text, i);
    // Malformed input takes the replacement character, which matches no escape below and reaches
    // the last branch. A genuine U+FFFD in the text has cp set and is copied like other
    // characters.
    std::uint32_t c = cp.value_or(0xFFFD);
    switch (c) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF)
      out += fmt::format("\\u{:04X}", c);
    else if (cp)
      out.append(text.substr(start, i - start));
    else
      detail::append_utf8(out, 0xFFFD);
  }
  out += '"';
}

// Makes all its checks before the first output, so the caller gets either the full text or an
// error naming the key, never a partial document.
std::expected<std::string, WatchWriteError> write_watch_list_yaml(const WatchList& list) {
  for (std::size_t i = 0; i < list.namespaces.size(); ++i) {
    const auto& [alias, uri] = list.namespaces[i];
    if (!is_watch_alias(alias)) return std::unexpected(WatchWriteError{"namespaces", fmt::format("`{}` is not a valid alias", alias)});
    // Only earlier entries are compared, so the second of two equal aliases is the one that fails.
    for (std::size_t k = 0; k < i; ++k)
      if (list.namespaces[k].first == alias)
        return std::unexpected(WatchWriteError{"namespaces", fmt::format("the alias `{}` is declared twice", alias)});
    if (uri.empty()) return std::unexpected(WatchWriteError{"namespaces", fmt::format("the alias `{}` has an empty URI", alias)});
  }
  if (!non_negative(list.publishingInterval))
    return std::unexpected(WatchWriteError{"publishingInterval", "must be a finite, non-negative number of milliseconds"});
  for (const auto& item : list.items) {
    if (item.node.kind == NodeRef::Kind::Uri && item.node.namespace_text.empty())
      return std::unexpected(WatchWriteError{"node", "an empty namespace URI"});
    if (item.node.kind == NodeRef::Kind::Alias) {
      bool declared = false;
      // An alias means nothing without its URI, so a reference to one that the list does not
      // declare would lose its namespace in the file.
      for (const auto& ns : list.namespaces) declared = declared || ns.first == item.node.namespace_text;
      if (!declared)
        return std::unexpected(WatchWriteError{"node", fmt::format("the alias `{}` is not declared", item.node.namespace_text)});
    }
    if (item.sampling && !non_negative(*item.sampling))
      return std::unexpected(WatchWriteError{"sampling", "must be a finite, non-negative number of milliseconds"});
    // A deadband of another kind is not tested, and it is not written below either.
    if (item.deadband.kind == Deadband::Kind::Absolute && !non_negative(item.deadband.value))
      return std::unexpected(WatchWriteError{"deadband", "absolute must be finite and not negative"});
    if (item.deadband.kind == Deadband::Kind::Percent && (!non_negative(item.deadband.value) || item.deadband.value > 100))
      return std::unexpected(WatchWriteError{"deadband", "percent must be between 0 and 100"});
  }
  std::string out = "# OPC Lumvar watch list. NodeIds are stored by namespace URI, never by index.\n";
  out += "version: 1\nserver:\n  applicationUri: ";
  write_yaml_scalar(out, list.applicationUri);
  out += '\n';
  if (!list.namespaces.empty()) {
    out += "namespaces:\n";
    for (const auto& [alias, uri] : list.namespaces) {
      out += "  " + alias + ": ";
      write_yaml_scalar(out, uri);
      out += '\n';
    }
  }
  out += "subscription:\n  name: ";
  write_yaml_scalar(out, list.name);
  // Durations are written in milliseconds whatever unit was read: `2s` is held as 2000 and goes
  // back out with `ms`.
  out += fmt::format("\n  publishingInterval: {}ms\n", positional(list.publishingInterval));
  if (list.keepAliveCount) out += fmt::format("  keepAliveCount: {}\n", *list.keepAliveCount);
  if (list.lifetimeCount) out += fmt::format("  lifetimeCount: {}\n", *list.lifetimeCount);
  // Written as an explicit empty list, since the reader requires the `items` key.
  if (list.items.empty()) {
    out += "items: []\n";
    return out;
  }
  out += "items:\n";
  for (const auto& item : list.items) {
    out += "  - node: ";
    write_yaml_scalar(out, node_ref_text(item.node));
    out += '\n';
    if (item.label) {
      out += "    label: ";
      write_yaml_scalar(out, *item.label);
      out += '\n';
    }
    if (item.sampling) out += fmt::format("    sampling: {}ms\n", positional(*item.sampling));
    if (item.queue) out += fmt::format("    queue: {}\n", *item.queue);
    // Doubled braces are the fmt escape for single ones, so the line reads `{ absolute: 0.5 }`,
    // the form read_item expects.
    if (item.deadband.kind == Deadband::Kind::Absolute)
      out += fmt::format("    deadband: {{ absolute: {} }}\n", positional(item.deadband.value));
    else if (item.deadband.kind == Deadband::Kind::Percent)
      out += fmt::format("    deadband: {{ percent: {} }}\n", positional(item.deadband.value));
  }
  return out;
}

// Parses an identifier without a namespace, such as `i=85`. Index and server prefixes get their
// own message, because the index of a namespace can change between servers and sessions while its
// URI does not.
std::expected<NodeIdentifier, std::string> parse_plain_identifier(std::string_view text) {
  if (text.starts_with("ns=") || text.starts_with("svr="))
    return std::unexpected(std::string("a namespace index is not stored: write `alias:<identifier>` or `nsu=<uri>;<identifier>`"));
  auto id = parse_identifier_text(text, 0);
  if (!id) return std::unexpected(id.error().message());
  return std::move(*id);
}

// Tells the three written forms apart: `nsu=<uri>;<identifier>`, `alias:<identifier>` and a bare
// identifier. An alias is checked for its spelling only, as no list is at hand to look it up in.
std::expected<NodeRef, std::string> parse_node_ref(std::string_view text) {
  // Has to come first: a URI normally contains colons, and the text must not reach the alias split
  // below.
  if (text.starts_with("nsu=")) {
    auto e = parse_expanded_node_id_text(text);
    if (!e) return std::unexpected(e.error().message());
    return NodeRef{NodeRef::Kind::Uri, e->namespace_uri.value_or(""), std::move(e->node_id.identifier)};
  }
  auto colon = text.find(':');
  auto eq = text.find('=');
  // A colon marks an alias only if it stands before the first `=`. In `Boiler:i=5` it is at 6 and
  // the `=` at 8, giving alias `Boiler` and `i=5`; in `s=a:b` the `=` comes first, so the colon
  // belongs to the identifier.
  if (colon != std::string_view::npos && (eq == std::string_view::npos || eq > colon)) {
    auto alias = text.substr(0, colon);
    if (!is_watch_alias(alias)) return std::unexpected(fmt::format("`{}` is not a valid namespace alias", alias));
    auto id = parse_plain_identifier(text.substr(colon + 1));
    if (!id) return std::unexpected(id.error());
    return NodeRef{NodeRef::Kind::Alias, std::string(alias), std::move(*id)};
  }
  auto id = parse_plain_identifier(text);
  if (!id) return std::unexpected(id.error());
  return NodeRef{NodeRef::Kind::Plain, {}, std::move(*id)};
}

// The reverse of parse_node_ref: each kind is written in the form from which that function
// restores it.
std::string node_ref_text(const NodeRef& ref) {
  switch (ref.kind) {
    case NodeRef::Kind::Plain: return write_identifier_text(ref.identifier);
    case NodeRef::Kind::Alias: return ref.namespace_text + ":" + write_identifier_text(ref.identifier);
    // Covers the Uri kind. The URI names the namespace, so the index inside the NodeId is left at
    // 0.
    default: return fmt_expanded_node_id_text(ExpandedNodeId{NodeId{0, ref.identifier}, ref.namespace_text, 0});
  }
}

// Converts an id whose namespace index refers to table into a reference that holds without the
// table. May append to list.namespaces, so the list has to be written together with the references
// made from it.
std::expected<NodeRef, NodeIdTextError> node_id_to_node_ref(WatchList& list, NamespaceTable table, const NodeId& id) {
  // Namespace 0 needs no alias and is not looked up in the table, so this works with an empty
  // table too.
  if (id.namespace_index == 0) return NodeRef{NodeRef::Kind::Plain, {}, id.identifier};
  if (id.namespace_index >= table.size())
    return std::unexpected(NodeIdTextError{NodeIdTextError::Kind::NamespaceIndexNotInTable, 0, {}, {}, id.namespace_index});
  const std::string& uri = table[id.namespace_index];
  // The first alias with the same URI is reused, so repeated calls for one namespace add a single
  // entry.
  for (const auto& [alias, u] : list.namespaces)
    if (u == uri) return NodeRef{NodeRef::Kind::Alias, alias, id.identifier};
  // Derives a new alias from the last run of alias characters in the URI. `urn:plant:Boiler/` has
  // the runs `urn`, `plant` and `Boiler` and gives `Boiler`.
  std::string piece;
  std::string current;
  for (char c : uri) {
    if (is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-') {
      current += c;
    } else {
      // Empty runs are skipped, so a trailing slash or doubled separators do not erase the run
      // found before them.
      if (!current.empty()) piece = current;
      current.clear();
    }
  }
  // The loop stores a run only when a separator follows it; this takes the one that reaches the
  // end of the URI.
  if (!current.empty()) piece = current;
  if (piece.empty()) piece = "ns";
  // Keeps the result valid for is_watch_alias, which refuses a leading digit or hyphen: `2024`
  // becomes `ns2024`.
  if (!(is_ascii_letter(piece[0]) || piece[0] == '_')) piece = "ns" + piece;
  auto taken = [&](const std::string& a) {
    for (const auto& ns : list.namespaces)
      if (ns.first == a) return true;
    return false;
  };
  std::string alias = piece;
  // Counts up from 2 until the name is free: with `Boiler` and `Boiler2` taken, the alias is
  // `Boiler3`. Without this, two URIs would share an alias and write_watch_list_yaml would refuse
  // the list.
  for (int n = 2; taken(alias); ++n) alias = piece + std::to_string(n);
  list.namespaces.emplace_back(alias, uri);
  return NodeRef{NodeRef::Kind::Alias, alias, id.identifier};
}

}  // namespace opc_core
