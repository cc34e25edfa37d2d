/*
 * Turns a string of XML into a tree of elements, each child owned by its parent, with lookups by
 * name for reading it. One cursor moves forward through the text, and element() calls itself for
 * each child it meets. Names, attribute values and text are copied into the tree, so the tree may
 * outlive the input, while the parser only views the input and needs it alive until parse()
 * returns. A failure sets one flag that is never cleared, and parse() then gives null instead of a
 * partial tree.
 */
#pragma once

// Just enough XML for the node set file: elements, attributes, text, comments, the processing
// instruction and the five named entities. Namespace prefixes are dropped; the test reads the
// file independently of the generator, so the two can check each other.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mini_xml {

struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<std::unique_ptr<Element>> children;

  // The first match wins. The pointer goes into this element's own vector, so adding attributes
  // later can invalidate it.
  const std::string* attribute(std::string_view key) const {
    for (const auto& [k, v] : attributes)
      if (k == key) return &v;
    return nullptr;
  }
  std::string attribute_or(std::string_view key, std::string fallback) const {
    const auto* v = attribute(key);
    return v ? *v : fallback;
  }
  const Element* child(std::string_view n) const {
    for (const auto& c : children)
      if (c->name == n) return c.get();
    return nullptr;
  }
  std::vector<const Element*> all(std::string_view n) const {
    std::vector<const Element*> out;
    for (const auto& c : children)
      if (c->name == n) out.push_back(c.get());
    return out;
  }
  // The text of child `n`, or nullopt without such a child.
  std::optional<std::string> child_text(std::string_view n) const {
    const auto* c = child(n);
    return c ? std::optional<std::string>(c->text) : std::nullopt;
  }
};

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Good for one call per parser, since neither the cursor nor the failure flag is reset.
  std::unique_ptr<Element> parse() {
    skip_misc();
    auto root = element();
    return ok_ ? std::move(root) : nullptr;
  }

 private:
  static std::string local(std::string_view n) {
    // Cuts at the first colon: "uax:Int32" becomes "Int32", and a name without a colon stays
    // whole.
    auto colon = n.find(':');
    return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
  }

  // An entity outside the five named ones, a numeric one such as "&#10;" included, fails the whole
  // parse.
  std::string decode(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      auto end = raw.find(';', i);
      if (end == std::string_view::npos) { fail(); return out; }
      auto ent = raw.substr(i + 1, end - i - 1);
      if (ent == "lt") out += '<';
      else if (ent == "gt") out += '>';
      else if (ent == "amp") out += '&';
      else if (ent == "quot") out += '"';
      else if (ent == "apos") out += '\'';
      else fail();
      i = end;
    }
    return out;
  }

  void fail() { ok_ = false; }
  // Near the end of the input substr gives a shorter piece, which compares unequal, so callers
  // need no length check first.
  bool starts(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }
  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }
  void skip_to(std::string_view end) {
    auto at = s_.find(end, pos_);
    if (at == std::string_view::npos) {
      fail();
      // Moving to the end lets the calling loops stop, as nothing matches there any more.
      pos_ = s_.size();
    } else {
      pos_ = at + end.size();
    }
  }
  void skip_misc() {
    for (;;) {
      skip_space();
      if (starts("<?")) skip_to("?>");
      else if (starts("<!--")) skip_to("-->");
      else return;
    }
  }
  std::string_view name() {
    auto start = pos_;
    while (pos_ < s_.size() && s_[pos_] != ' ' && s_[pos_] != '>' && s_[pos_] != '/' && s_[pos_] != '=' &&
           s_[pos_] != '\n' && s_[pos_] != '\t' && s_[pos_] != '\r')
      ++pos_;
    return s_.substr(start, pos_ - start);
  }

  std::unique_ptr<Element> element() {
    auto e = std::make_unique<Element>();
    if (!starts("<")) { fail(); return e; }
    ++pos_;
    e->name = local(name());
    for (;;) {
      skip_space();
      if (pos_ >= s_.size()) { fail(); return e; }
      if (starts("/>")) {
        pos_ += 2;
        return e;
      }
      if (s_[pos_] == '>') {
        ++pos_;
        break;
      }
      auto key = name();
      skip_space();
      if (!starts("=")) { fail(); return e; }
      ++pos_;
      skip_space();
      char q = s_[pos_++];
      auto end = s_.find(q, pos_);
      if (end == std::string_view::npos) { fail(); return e; }
      e->attributes.emplace_back(local(key), decode(s_.substr(pos_, end - pos_)));
      pos_ = end + 1;
    }
    // Gathers the raw pieces between children and comments, so "a<b/>c" yields "ac"; they are
    // decoded once, at the closing tag.
    std::string text;
    while (ok_ && pos_ < s_.size()) {
      if (starts("</")) {
        skip_to(">");
        e->text = decode(text);
        return e;
      }
      if (starts("<!--")) {
        skip_to("-->");
      } else if (s_[pos_] == '<') {
        e->children.push_back(element());
      } else {
        auto next = s_.find('<', pos_);
        // Text with no '<' after it means that the closing tag is missing.
        if (next == std::string_view::npos) { fail(); return e; }
        text.append(s_.substr(pos_, next - pos_));
        pos_ = next;
      }
    }
    fail();
    return e;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace mini_xml
