/*
 * Turns the raw bytes of one UA TCP message chunk into a Dissection: its headers, the decoded body
 * and, on request, a flat list of nodes whose levels form the display tree. dissect_impl runs the
 * stages in wire order on a single Cursor, which holds the position, the readable window, the
 * nesting depth, the path of names and the first error. Bodies are decoded by schema:
 * decode_fields walks a schema's fields, decode_field handles one value, and nested structures and
 * extension objects lead back to decode_fields. A reader that fails returns an empty optional and
 * its callers unwind, so whatever was decoded before the failure stays in the result. The free
 * functions before the Cursor make the short value texts and the minimum sizes used to check array
 * lengths.
 */
#include "opc_core/dissect.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "opc_core/node_id_text.hpp"
#include "opc_core/schema.hpp"
#include "opc_core/status.hpp"
#include "opc_core/value_text.hpp"
#include "utf8.hpp"

namespace opc_core {

namespace {

// Compared as an exact text: an OpenSecureChannel body is decoded when the policy URI equals this,
// while a null or different URI leaves the body as one opaque leaf.
constexpr std::string_view kNonePolicy = "http://opcfoundation.org/UA/SecurityPolicy#None";
// Counted in code points, not bytes, so a shown text may take more than 256 bytes.
constexpr std::size_t kShownChars = 256;
constexpr std::size_t kShownBytes = 32;
constexpr std::size_t kShownElements = 32;
// Caps what is reserved up front, not how many elements are read. A declared count of 1000000
// reserves 65536 slots, and the vector grows further only as elements really decode.
constexpr std::size_t kReserveAhead = 65536;
// The first tick of the year 10000. ticks_to_civil returns nothing from here on, so date_time_text
// must compare against this before it uses the civil time.
constexpr std::int64_t kYear10000Ticks = 2650467744000000000LL;

// Minimum encoded size of each built-in type, by id - 1.
constexpr std::uint8_t kMinSize[25] = {1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4, 8, 16, 4, 4, 2, 2, 4, 6, 1, 3, 1, 1, 1};

// message_type_of compares the first three bytes with these names exactly, so lower-case letters
// do not match.
constexpr std::array<std::pair<std::string_view, MessageType>, 7> kMessageTypes = {{
    {"HEL", MessageType::Hello},
    {"ACK", MessageType::Acknowledge},
    {"ERR", MessageType::Error},
    {"RHE", MessageType::ReverseHello},
    {"MSG", MessageType::Message},
    {"OPN", MessageType::OpenSecureChannel},
    {"CLO", MessageType::CloseSecureChannel},
}};

std::uint64_t field_min_size(const SchemaField& f);

// A lower bound for the encoded size of one structure, used to refuse impossible array counts
// early. An array field counts 4, its length prefix, because a null or empty array has no
// elements. With a UInt32, a String and an array the sum is 4 + 4 + 4 = 12. The guard ends the
// recursion for schemas that contain themselves; a null or empty schema counts 1.
std::uint64_t schema_min_size(const Schema* s, int guard = 0) {
  if (!s || s->fields.empty() || guard > 16) return 1;
  std::uint64_t sum = 0;
  for (const auto& f : s->fields) {
    std::uint64_t m = f.array ? 4 : (f.field_type.is_struct() ? schema_min_size(find_schema(f.field_type.struct_name), guard + 1)
                                                             : kMinSize[f.field_type.builtin_id - 1]);
    // Unsigned addition wraps on overflow, which shows as a sum smaller than before. It is then
    // pinned to the maximum, so the bound does not drop to a small number.
    sum = sum + m < sum ? UINT64_MAX : sum + m;
  }
  return sum;
}

// The size of one element: `array` is ignored here, because decode_fields multiplies this by the
// element count through check_count.
std::uint64_t field_min_size(const SchemaField& f) {
  if (f.field_type.is_struct()) return schema_min_size(find_schema(f.field_type.struct_name));
  return kMinSize[f.field_type.builtin_id - 1];
}

// "text" cut after 256 characters, with the whole byte length then.
std::string shown_string(std::string_view s) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < s.size() && chars < kShownChars) {
    detail::next_code_point(s, i);
    ++chars;
  }
  // Reaching the end means nothing was cut, so a text of exactly 256 characters is shown whole and
  // without a byte count.
  if (i >= s.size()) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    out += s;
    out += '"';
    return out;
  }
  // `i` moved by whole code points, so the cut does not split a multi-byte character. The size is
  // that of the full text: 300 two-byte characters show the first 256 and "(600 bytes)".
  return fmt::format("\"{}…\" ({} bytes)", s.substr(0, i), s.size());
}

// Fills exactly n places from right to left, padding with zeros: 7 in two places gives "07".
// Digits beyond n are dropped, so the caller must pass a value that fits.
void put_digits(char* p, std::uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The three early returns are also the precondition for what follows: ticks_to_civil gives nothing
// for negative ticks and from the year 10000 on, and its result is dereferenced without a check.
NodeText date_time_text(std::int64_t ticks) {
  if (ticks == 0) return NodeText::fixed("null (0)");
  if (ticks < 0) return fmt::format("before 1601 (ticks {})", ticks);
  if (ticks >= kYear10000Ticks) return fmt::format("after 9999 (ticks {})", ticks);
  auto civil = ticks_to_civil(ticks);
  const CivilTime* c = &*civil;
  // Written by hand: the decode tree shows one per timestamp, and PublishResponses carry many.
  char b[24] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', ' ', '0', '0', ':', '0', '0', ':', '0', '0', '.', '0', '0', '0', 'Z'};
  // The offsets step over the separators already in the buffer: year at 0, month at 5, day at 8,
  // hour at 11, minute at 14, second at 17, milliseconds at 20 to 22 and the 'Z' at 23. Ticks
  // below a millisecond are not shown.
  put_digits(b, static_cast<std::uint32_t>(c->year), 4);
  put_digits(b + 5, c->month, 2);
  put_digits(b + 8, c->day, 2);
  put_digits(b + 11, c->hour, 2);
  put_digits(b + 14, c->minute, 2);
  put_digits(b + 17, c->second, 2);
  put_digits(b + 20, c->millisecond, 3);
  // The buffer has no terminating zero, so the length has to be passed along with it.
  return NodeText(std::string_view(b, sizeof b));
}

// Gives "2:Pump" for a name in namespace 2. A null name shows its index only when that is not 0:
// "3:null", but plain "null" in namespace 0. Long names are cut as in shown_string, but without
// quotes or a byte count.
std::string qualified_name_text(const QualifiedName& q) {
  if (!q.name) return q.namespace_index != 0 ? fmt::format("{}:null", q.namespace_index) : std::string("null");
  std::string_view s = *q.name;
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < s.size() && chars < kShownChars) {
    detail::next_code_point(s, i);
    ++chars;
  }
  if (i >= s.size()) return fmt::format("{}:{}", q.namespace_index, s);
  return fmt::format("{}:{}…", q.namespace_index, s.substr(0, i));
}

std::string status_text(std::uint32_t code) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "0x00000000 ";
  // Overwrites the eight zeros after "0x", highest digit first: digit i comes from the four bits
  // at 28 - 4 * i. For 0x80340000, i = 0 gives '8' and i = 2, a shift by 20, gives '3'.
  for (int i = 0; i < 8; ++i) out[2 + static_cast<std::size_t>(i)] = kHex[(code >> (28 - 4 * i)) & 15];
  if (code == 0) return out + "Good";
  out += fmt_status_code(code);
  return out;
}

// Declared ahead because compact_text and variant_text call each other for values nested in
// values.
std::string variant_text(const EngineValue& v);

// Names the content from the most to the least specific source: the decoded structure's type,
// "null" when there is no body, the schema that a numeric id in namespace 0 stands for, and at
// last the NodeId itself. Without a body the answer is "null" even if the type id is set.
std::string extension_object_compact(const ExtensionObject& eo) {
  if (const auto* s = std::get_if<Structure>(&eo.body)) return std::string(s->type_name);
  if (eo.body.index() == 0) return "null";
  if (eo.type_id.namespace_index == 0 && eo.type_id.identifier.index() == 0)
    if (const auto* sc = schema_by_encoding_id(std::get<0>(eo.type_id.identifier))) return std::string(sc->name);
  return fmt_node_id_text(eo.type_id);
}

// The short text of a value inside a Variant, an array element inside one, or a DataValue's value.
std::string compact_text(const EngineScalar& s) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // bool has to be tested before the integral branch, since it is an integral type too and
        // would otherwise print as 1 or 0. In that later branch std::to_string promotes the 8-bit
        // types, so they print as numbers and not as characters.
        if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, float>) return format_float(v);
        else if constexpr (std::is_same_v<T, double>) return format_double(v);
        else if constexpr (std::is_integral_v<T>) return std::to_string(v);
        else if constexpr (std::is_same_v<T, std::optional<std::string>>) return v ? shown_string(*v) : "null";
        else if constexpr (std::is_same_v<T, XmlElement>) return v.text ? shown_string(*v.text) : "null";
        else if constexpr (std::is_same_v<T, DateTime>) return date_time_text(v.ticks).str();
        else if constexpr (std::is_same_v<T, Guid>) return format_guid(v);
        else if constexpr (std::is_same_v<T, std::optional<Bytes>>) {
          if (!v) return "null";
          std::string out;
          // Shows at most 32 bytes, two hex digits each. A string of 40 bytes ends in "… (40
          // bytes)", and an empty one gives an empty text, unlike the "null" of an absent one.
          std::size_t n = std::min(v->size(), kShownBytes);
          for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02X}", (*v)[i]);
          if (v->size() > kShownBytes) out += fmt::format("… ({} bytes)", v->size());
          return out;
        } else if constexpr (std::is_same_v<T, NodeId>) return fmt_node_id_text(v);
        else if constexpr (std::is_same_v<T, Box<ExpandedNodeId>>) return fmt_expanded_node_id_text(*v);
        else if constexpr (std::is_same_v<T, StatusCode>) return status_text(v.code);
        else if constexpr (std::is_same_v<T, QualifiedName>) return qualified_name_text(v);
        else if constexpr (std::is_same_v<T, LocalizedText>) {
          std::string t = v.text ? shown_string(*v.text) : "null";
          // The locale is added only when there is one to show, as in "Hallo" (de) with the text
          // in quotes; an empty locale is treated like an absent one.
          if (v.locale && !v.locale->empty()) return fmt::format("{} ({})", t, *v.locale);
          return t;
        } else if constexpr (std::is_same_v<T, Box<ExtensionObject>>) return extension_object_compact(*v);
        else if constexpr (std::is_same_v<T, Box<DataValue>>) {
          // Only the value part appears, for example "(Int32 5)"; status and timestamps are left
          // out of this short form.
          if (!v->value) return "(no value)";
          return fmt::format("({})", variant_text(*v->value));
        } else if constexpr (std::is_same_v<T, Box<EngineValue>>) return variant_text(*v);
        else if constexpr (std::is_same_v<T, Box<DiagnosticInfo>>) {
          const auto& d = *v;
          // Any part that is there counts, even one holding 0, because the test is on presence and
          // not on the number.
          bool any = d.symbolic_id || d.namespace_uri || d.localized_text || d.locale || d.additional_info ||
                     d.inner_status_code || d.inner_diagnostic_info;
          return any ? "present" : "null";
        } else if constexpr (std::is_same_v<T, Structure>) return std::string(v.type_name);
        else return v.values ? fmt::format("{} items", v.values->size()) : std::string("null");
      },
      s.base());
}

// Puts the type before the value: "Int32 5" for a scalar, "Int32 [3] 1, 2, 3" for an array, and
// "Int32 [2x3] " with the six elements when dimensions are known.
std::string variant_text(const EngineValue& v) {
  if (v.is_null()) return "null";
  if (const auto* s = v.scalar()) {
    // Tags 0 to 24 are the built-in ids less one, so an Int32 with tag 5 looks up id 6. Structure
    // and Array, tags 25 and 26, have no such id and take their name from value_type_name.
    auto tag = static_cast<std::uint8_t>(s->index());
    std::string out = tag < 25 ? std::string(builtin_type_name(static_cast<std::uint8_t>(tag + 1))) : value_type_name(*s);
    out += ' ';
    out += compact_text(*s);
    return out;
  }
  const auto& a = *v.array();
  auto type = builtin_type_name(static_cast<std::uint8_t>(a.element_type));
  // A null array reads "Int32 null", which keeps it apart from an empty one, "Int32 [0]".
  if (!a.values) return fmt::format("{} null", type);
  std::string out;
  if (a.dimensions) out = fmt::format("{} [{}]", type, fmt::join(*a.dimensions, "x"));
  else out = fmt::format("{} [{}]", type, a.values->size());
  std::size_t n = std::min(a.values->size(), kShownElements);
  for (std::size_t i = 0; i < n; ++i) {
    out += i == 0 ? " " : ", ";
    out += compact_text((*a.values)[i]);
  }
  if (a.values->size() > kShownElements) out += ", …";
  return out;
}

// "<element>[]" for every built-in type and schema, made once so that nodes can refer to it.
std::string_view array_type_name(std::string_view element) {
  // Filled on the first call and not changed afterwards, so views into the stored strings remain
  // valid while nodes hold them. Initialization of a function-local static is thread-safe.
  static const auto names = [] {
    std::unordered_map<std::string_view, std::string> m;
    for (std::uint8_t id = 1; id <= 25; ++id) m.emplace(builtin_type_name(id), std::string(builtin_type_name(id)) + "[]");
    for (const auto& s : schemas()) m.emplace(s.name, std::string(s.name) + "[]");
    return m;
  }();
  auto it = names.find(element);
  // A name that is neither a built-in type nor a schema gets a plain "[]", a literal that also
  // outlives the nodes.
  return it == names.end() ? std::string_view("[]") : std::string_view(it->second);
}

// A field name, or (with a null name) an array index: two words, cheap to push and pop.
struct PathElem {
  // Not zero-terminated in general: the length is in `size_or_index`. The text is not copied, so
  // it must live until the element is popped or the path has been rendered.
  const char* name;
  std::size_t size_or_index;
};

// A forward reader over the chunk that records nodes while it decodes. Reads check their length
// first and move the position only on success. Each push is matched by a pop once the step is
// done, but a failure has to be raised before the pop, because fail renders the path as it stands.
// With a null node list the same values are decoded and nothing is recorded.
class Cursor {
 public:
  // The input, the limits and the node list are referred to and not copied, so all three must
  // outlive the cursor. The window starts out as the whole input.
  Cursor(std::span<const std::uint8_t> in, const DecodeLimits& limits, std::vector<DecodeNode>* nodes)
      : in_(in), window_end_(in.size()), limits_(limits), nodes_(nodes) {}

  std::size_t position() const { return pos_; }
  const std::optional<DissectError>& error() const { return error_; }
  bool failed() const { return error_.has_value(); }
  void set_section(NodeSection s) { section_ = s; }
  // Yields 0 when the position is at or past the window's end, where the subtraction would wrap
  // around to a huge number.
  std::size_t left() const { return pos_ >= window_end_ ? 0 : window_end_ - pos_; }

  // A default-constructed view has a null data pointer, which would turn the entry into an index;
  // an empty literal keeps it a name.
  void push(std::string_view name) { path_.push_back({name.data() ? name.data() : "", name.size()}); }
  void push_index(std::size_t i) { path_.push_back({nullptr, i}); }
  void pop() { path_.pop_back(); }

  // Recording also pauses while the counter is above 0, which is the case inside a Variant. A
  // counter is needed because Variants nest: leaving the inner one must not resume recording
  // within the outer.
  bool recording() const { return nodes_ && suppress_ == 0; }

  // Keeps the first error and ignores later ones, so unwinding code cannot overwrite the cause.
  // Names are joined with dots and an index follows its array directly, as in
  // "Results[2].StatusCode". The position is where reading stopped: before a value that did not
  // fit, but behind a length that was read and then refused.
  void fail(DecodeError e) {
    if (error_) return;
    std::string p;
    for (const auto& el : path_) {
      if (!el.name) {
        p += fmt::format("[{}]", el.size_or_index);
      } else {
        if (!p.empty()) p += '.';
        p.append(el.name, el.size_or_index);
      }
    }
    error_ = DissectError{std::move(p), std::move(e), pos_};
  }

  // Reports how many bytes are missing and where the window ends. At position 8 in a window that
  // ends at 10, a request for 4 gives a = 2 and b = 10. Inside an extension object body the window
  // end is that of the body, not of the input.
  bool need(std::size_t n) {
    if (left() >= n) return true;
    DecodeError e;
    e.kind = DecodeError::Kind::NeedMore;
    e.a = n - left();
    e.b = window_end_;
    fail(std::move(e));
    return false;
  }

  // Builds the number byte by byte, so neither the host's byte order nor alignment matters: 34 12
  // becomes 0x1234. Signed types are assembled as unsigned and converted at the end. When bytes
  // are missing, `out` is left unwritten, so a caller must check the result before using it.
  template <class T>
  bool read_le(T& out) {
    if (!need(sizeof(T))) return false;
    std::make_unsigned_t<T> v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(in_[pos_ + i]) << (8 * i);
    pos_ += sizeof(T);
    out = static_cast<T>(v);
    return true;
  }

  // Hands out a pointer into the input instead of a copy; on failure `p` keeps its former value.
  bool read_bytes(std::size_t n, const std::uint8_t*& p) {
    if (!need(n)) return false;
    p = in_.data() + pos_;
    pos_ += n;
    return true;
  }

  // ---- nodes ----
  std::optional<std::size_t> open_group(std::string_view label, std::string_view type_name, NodeText value) {
    // The empty result passes through close_group, set_group_value and collapse_group, which then
    // do nothing, so callers need not ask again whether nodes are recorded.
    if (!recording()) return std::nullopt;
    auto& n = nodes_->emplace_back();
    n.label.assign(label);
    n.type_name = type_name;
    n.value = std::move(value);
    // The number of groups already open; the push below makes the nodes that follow one level
    // deeper.
    n.level = static_cast<std::uint32_t>(open_.size());
    n.start = n.end = pos_;
    n.is_group = true;
    n.section = section_;
    open_.push_back(nodes_->size() - 1);
    // An index and not a reference, because adding further nodes may reallocate the vector.
    return nodes_->size() - 1;
  }
  void close_group(std::optional<std::size_t> g) {
    if (!g) return;
    (*nodes_)[*g].end = pos_;
    // Removes the innermost open group without comparing it with `g`, so groups must be closed in
    // the reverse order of opening.
    open_.pop_back();
  }
  // Sets the text and closes the group in one step, so no close_group may follow for the same
  // group.
  void set_group_value(std::optional<std::size_t> g, NodeText value) {
    if (!g) return;
    (*nodes_)[*g].value = std::move(value);
    close_group(g);
  }
  // Discards every node recorded since the group was opened and turns the group itself into a
  // leaf. A null extension object thus becomes one line, without the TypeId leaf that was already
  // recorded for it.
  void collapse_group(std::optional<std::size_t> g, NodeText value) {
    if (!g) return;
    nodes_->resize(*g + 1);
    auto& n = (*nodes_)[*g];
    n.is_group = false;
    n.value = std::move(value);
    n.end = pos_;
    open_.pop_back();
  }
  // The leaf ends at the current position, so it must be added right after its bytes are read,
  // with `start` saved before the read.
  void leaf(std::string_view label, std::string_view type_name, NodeText value, std::size_t start) {
    if (!recording()) return;
    auto& n = nodes_->emplace_back();
    n.label.assign(label);
    n.type_name = type_name;
    n.value = std::move(value);
    n.level = static_cast<std::uint32_t>(open_.size());
    n.start = start;
    n.end = pos_;
    n.is_group = false;
    n.section = section_;
  }
  // Readers return early on failure and leave their groups open. This ends those groups at the
  // position where decoding stopped, so the partial tree still has complete ranges.
  void close_all_open() {
    if (!nodes_) return;
    while (!open_.empty()) {
      (*nodes_)[open_.back()].end = pos_;
      open_.pop_back();
    }
  }

  // ---- decoding ----
  std::optional<Structure> decode_fields(const Schema& schema);
  // `known` is the nested structure's schema when the caller has looked it up already.
  std::optional<EngineScalar> decode_field(const SchemaField& f, std::string_view label, const Schema* known = nullptr);

  std::optional<NodeId> read_node_id(bool expanded, std::uint8_t* flags = nullptr);
  std::optional<EngineScalar> read_builtin(std::uint8_t type_id);
  std::optional<std::optional<std::string>> read_string();
  std::optional<std::optional<Bytes>> read_byte_string();
  std::optional<EngineScalar> read_variant();
  std::optional<EngineValue> read_variant_value();
  std::optional<EngineScalar> read_extension_object(std::string_view label);
  std::optional<EngineScalar> read_data_value(std::string_view label);
  std::optional<EngineScalar> read_diagnostic_info(std::string_view label);

  // The element count of an array: -1 is null; refused when it cannot be within limits or fit.
  std::optional<std::int32_t> check_count(std::int32_t count, std::uint64_t min_size) {
    if (count == -1) return count;
    if (count < -1) {
      DecodeError e;
      e.kind = DecodeError::Kind::InvalidLength;
      e.length = count;
      fail(std::move(e));
      return std::nullopt;
    }
    auto n = static_cast<std::uint64_t>(count);
    // The configured limit is tested before the fit, so a count that breaks both rules is reported
    // as ArrayTooLong.
    if (n > limits_.max_array_length) {
      DecodeError e;
      e.kind = DecodeError::Kind::ArrayTooLong;
      e.a = n;
      e.b = limits_.max_array_length;
      fail(std::move(e));
      return std::nullopt;
    }
    std::uint64_t total = 0;
    // Dividing first detects an overflow that the product would hide. A count of 1000 with a
    // minimum of 8 bytes needs 8000; with 500 bytes left it is refused before any element is
    // allocated or read.
    bool overflow = min_size != 0 && n > UINT64_MAX / min_size;
    if (!overflow) total = n * min_size;
    if (overflow || total > left()) {
      DecodeError e;
      e.kind = DecodeError::Kind::ArrayCannotFit;
      e.a = n;
      e.b = left();
      fail(std::move(e));
      return std::nullopt;
    }
    return count;
  }

  // With a limit of 2, two nested levels are entered and the third is refused. A refusal does not
  // count the level, so leave_depth may run only after a true result; that is why the callers
  // create their guards after this call.
  bool enter_depth() {
    if (depth_ >= limits_.max_depth) {
      DecodeError e;
      e.kind = DecodeError::Kind::TooDeep;
      e.a = limits_.max_depth;
      fail(std::move(e));
      return false;
    }
    ++depth_;
    return true;
  }
  void leave_depth() { --depth_; }

  // The text of a schema field, fuller than compact_text in places: 32-bit integers go through the
  // field's hint, absent strings show the -1 of their length, and byte strings show only their
  // size. `type_id` has to match the alternative held by `v`, or std::get throws.
  std::string field_text(const EngineScalar& v, std::uint8_t type_id, const FieldHint& hint) {
    switch (type_id) {
      case 6: return hinted_integer_text(std::get<std::int32_t>(v), false, hint);
      case 7: return hinted_integer_text(std::get<std::uint32_t>(v), true, hint);
      case 12: {
        const auto& s = std::get<std::optional<std::string>>(v);
        return s ? shown_string(*s) : "null (-1)";
      }
      case 16: {
        const auto& s = std::get<XmlElement>(v).text;
        return s ? shown_string(*s) : "null (-1)";
      }
      case 15: {
        const auto& b = std::get<std::optional<Bytes>>(v);
        return b ? fmt::format("{} bytes", b->size()) : "null (-1)";
      }
      case 21: {
        const auto& t = std::get<LocalizedText>(v).text;
        return t ? shown_string(*t) : "null";
      }
      default: return compact_text(v);
    }
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  // Exclusive end of what may be read. read_extension_object narrows it to a body and restores it
  // afterwards.
  std::size_t window_end_;
  const DecodeLimits& limits_;
  // Raised by extension objects, Variant values and diagnostic infos. A DataValue adds no level of
  // its own; its value does.
  std::uint64_t depth_ = 0;
  std::vector<PathElem> path_;
  std::vector<DecodeNode>* nodes_;
  // Indexes of the open groups in `nodes_`, innermost last; the size gives the level of the next
  // node.
  std::vector<std::size_t> open_;
  int suppress_ = 0;
  NodeSection section_ = NodeSection::Header;
  std::optional<DissectError> error_;

 public:
  std::size_t window_end() const { return window_end_; }
  void set_window_end(std::size_t e) { window_end_ = e; }
  void raise_suppress() { ++suppress_; }
  void lower_suppress() { --suppress_; }
};

// Two layers of optional: the outer one is empty on failure, the inner one for a null string.
// Length -1 is null, length 0 is a present empty string, and other negative lengths are errors.
std::optional<std::optional<std::string>> Cursor::read_string() {
  std::int32_t len;
  if (!read_le(len)) return std::nullopt;
  if (len == -1) return std::optional<std::string>{};
  if (len < -1) {
    DecodeError e;
    e.kind = DecodeError::Kind::InvalidLength;
    e.length = len;
    fail(std::move(e));
    return std::nullopt;
  }
  // Tested before the bytes are requested, so an oversized length is reported as TooLong and not
  // as missing input.
  if (static_cast<std::uint64_t>(len) > limits_.max_byte_length) {
    DecodeError e;
    e.kind = DecodeError::Kind::TooLong;
    e.a = static_cast<std::uint64_t>(len);
    e.b = limits_.max_byte_length;
    fail(std::move(e));
    return std::nullopt;
  }
  const std::uint8_t* p = nullptr;
  if (!read_bytes(static_cast<std::size_t>(len), p)) return std::nullopt;
  std::string_view sv(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
  // The position has already passed the string, so an InvalidUtf8 error points at the byte after
  // its end.
  if (!detail::valid_utf8(sv)) {
    DecodeError e;
    e.kind = DecodeError::Kind::InvalidUtf8;
    fail(std::move(e));
    return std::nullopt;
  }
  return std::optional<std::string>{std::string(sv)};
}

// Follows the same length rules and the same byte limit as read_string, but takes the content as
// it is, without a text check.
std::optional<std::optional<Bytes>> Cursor::read_byte_string() {
  std::int32_t len;
  if (!read_le(len)) return std::nullopt;
  if (len == -1) return std::optional<Bytes>{};
  if (len < -1) {
    DecodeError e;
    e.kind = DecodeError::Kind::InvalidLength;
    e.length = len;
    fail(std::move(e));
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(len) > limits_.max_byte_length) {
    DecodeError e;
    e.kind = DecodeError::Kind::TooLong;
    e.a = static_cast<std::uint64_t>(len);
    e.b = limits_.max_byte_length;
    fail(std::move(e));
    return std::nullopt;
  }
  const std::uint8_t* p = nullptr;
  if (!read_bytes(static_cast<std::size_t>(len), p)) return std::nullopt;
  return std::optional<Bytes>{Bytes(p, p + len)};
}

// The first byte selects the layout of the rest. `flags` receives that byte unmasked, so that the
// ExpandedNodeId reader can find its two extra bits there.
std::optional<NodeId> Cursor::read_node_id(bool expanded, std::uint8_t* flags) {
  std::uint8_t enc;
  if (!read_le(enc)) return std::nullopt;
  if (flags) *flags = enc;
  // In an expanded id the upper two bits are flags, so 0x81 is form 1 with a flag. In a plain
  // NodeId the whole byte is the form, and 0x81 ends in BadNodeIdEncoding.
  std::uint8_t form = expanded ? (enc & 0x3F) : enc;
  NodeId id;
  switch (form) {
    // The shortest form has one byte of identifier and implies namespace 0: 00 55 is numeric 85.
    case 0: {
      std::uint8_t v;
      if (!read_le(v)) return std::nullopt;
      id.identifier = std::uint32_t{v};
      return id;
    }
    // One byte of namespace and two of identifier: 01 02 E8 03 is numeric 1000 in namespace 2.
    case 1: {
      std::uint8_t ns;
      std::uint16_t v;
      if (!read_le(ns) || !read_le(v)) return std::nullopt;
      id.namespace_index = ns;
      id.identifier = std::uint32_t{v};
      return id;
    }
    case 2: {
      std::uint32_t v;
      if (!read_le(id.namespace_index) || !read_le(v)) return std::nullopt;
      id.identifier = v;
      return id;
    }
    case 3: {
      if (!read_le(id.namespace_index)) return std::nullopt;
      auto s = read_string();
      if (!s) return std::nullopt;
      // A null string identifier reads as the empty one: the model has no null identifier.
      id.identifier = s->value_or(std::string{});
      return id;
    }
    case 4: {
      if (!read_le(id.namespace_index)) return std::nullopt;
      auto g = read_builtin(14);
      if (!g) return std::nullopt;
      id.identifier = std::get<Guid>(*g);
      return id;
    }
    case 5: {
      if (!read_le(id.namespace_index)) return std::nullopt;
      auto b = read_byte_string();
      if (!b) return std::nullopt;
      // A null byte string becomes an empty opaque identifier, just as a null string does above.
      id.identifier = b->value_or(Bytes{});
      return id;
    }
    default: {
      DecodeError e;
      e.kind = DecodeError::Kind::BadNodeIdEncoding;
      e.a = enc;
      fail(std::move(e));
      return std::nullopt;
    }
  }
}

// Reads one value of a built-in type, except that ExtensionObject, DataValue and
// DiagnosticInfo are read without nodes (their group readers make nodes).
std::optional<EngineScalar> Cursor::read_builtin(std::uint8_t type_id) {
  // Expects an id from 1 to 25. Outside that range the result is empty but no error is recorded,
  // so callers check first, as read_variant_value does.
  switch (type_id) {
    case 1: {
      std::uint8_t v;
      if (!read_le(v)) return std::nullopt;
      // Any byte other than 0 counts as true.
      return EngineScalar{v != 0};
    }
    case 2: { std::int8_t v; if (!read_le(v)) return std::nullopt; return EngineScalar{v}; }
    case 3: { std::uint8_t v; if (!read_le(v)) return std::nullopt; return EngineScalar{v}; }
    case 4: { std::int16_t v; if (!read_le(v)) return std::nullopt; return EngineScalar{v}; }
    case 5: { std::uint16_t v; if (!read_le(v)) return std::nullopt; return EngineScalar{v}; }
    case 6: { std::int32_t v; if (!read_le(v)) return std::nullopt; return EngineScalar{v}; }
    case 7: { std::uint32_t v; if (!read_le(v)) return std::nullopt; return EngineScalar{v}; }
    case 8: { std::int64_t v; if (!read_le(v)) return std::nullopt; return EngineScalar{v}; }
    case 9: { std::uint64_t v; if (!read_le(v)) return std::nullopt; return EngineScalar{v}; }
    case 10: {
      std::uint32_t v;
      if (!read_le(v)) return std::nullopt;
      // The bits are reinterpreted and not converted, which keeps infinities and NaNs as they were
      // sent.
      return EngineScalar{std::bit_cast<float>(v)};
    }
    case 11: {
      std::uint64_t v;
      if (!read_le(v)) return std::nullopt;
      return EngineScalar{std::bit_cast<double>(v)};
    }
    case 12: {
      auto s = read_string();
      if (!s) return std::nullopt;
      return EngineScalar{std::move(*s)};
    }
    case 13: {
      std::int64_t v;
      if (!read_le(v)) return std::nullopt;
      return EngineScalar{DateTime{v}};
    }
    case 14: {
      Guid g;
      if (!read_le(g.data1) || !read_le(g.data2) || !read_le(g.data3)) return std::nullopt;
      const std::uint8_t* p = nullptr;
      if (!read_bytes(8, p)) return std::nullopt;
      std::copy(p, p + 8, g.data4.begin());
      return EngineScalar{g};
    }
    case 15: {
      auto b = read_byte_string();
      if (!b) return std::nullopt;
      return EngineScalar{std::move(*b)};
    }
    case 16: {
      auto s = read_string();
      if (!s) return std::nullopt;
      return EngineScalar{XmlElement{std::move(*s)}};
    }
    case 17: {
      auto id = read_node_id(false);
      if (!id) return std::nullopt;
      return EngineScalar{std::move(*id)};
    }
    case 18: {
      std::uint8_t flags = 0;
      auto id = read_node_id(true, &flags);
      if (!id) return std::nullopt;
      ExpandedNodeId e{std::move(*id), std::nullopt, 0};
      // The optional parts follow the identifier in this order, URI first. An encoding byte of
      // 0xC1 means form 1 with both parts. A URI that is flagged but null ends up absent, as if it
      // had not been flagged.
      if (flags & 0x80) {
        auto uri = read_string();
        if (!uri) return std::nullopt;
        e.namespace_uri = std::move(*uri);
      }
      if (flags & 0x40)
        if (!read_le(e.server_index)) return std::nullopt;
      return EngineScalar{Box<ExpandedNodeId>(std::move(e))};
    }
    case 19: {
      std::uint32_t v;
      if (!read_le(v)) return std::nullopt;
      return EngineScalar{StatusCode{v}};
    }
    case 20: {
      QualifiedName q;
      if (!read_le(q.namespace_index)) return std::nullopt;
      auto s = read_string();
      if (!s) return std::nullopt;
      q.name = std::move(*s);
      return EngineScalar{std::move(q)};
    }
    case 21: {
      std::uint8_t mask;
      if (!read_le(mask)) return std::nullopt;
      LocalizedText t;
      // Each bit announces one string. A part that is not flagged and a part that is flagged but
      // null look the same in the model, and the other bits are not examined.
      if (mask & 0x01) {
        auto s = read_string();
        if (!s) return std::nullopt;
        t.locale = std::move(*s);
      }
      if (mask & 0x02) {
        auto s = read_string();
        if (!s) return std::nullopt;
        t.text = std::move(*s);
      }
      return EngineScalar{std::move(t)};
    }
    // These three readers would open a group with an empty label if nodes were being recorded.
    // decode_field sends ids 22, 23 and 25 to them directly, so this route is taken from inside a
    // Variant, where recording is paused.
    case 22: return read_extension_object("");
    case 23: return read_data_value("");
    case 24: return read_variant();
    case 25: return read_diagnostic_info("");
    default: return std::nullopt;
  }
}

// Decodes a Variant without recording its inner parts; callers show the whole value as one leaf
// made with variant_text. Scalars and array elements both go through read_builtin, which may come
// back here for nested Variants, and the depth check bounds that recursion.
std::optional<EngineValue> Cursor::read_variant_value() {
  if (!enter_depth()) return std::nullopt;
  raise_suppress();
  // Undoes both steps on every return path. It is created only after both have happened, so a
  // refused level leaves nothing to undo.
  struct Leave {
    Cursor* c;
    ~Leave() {
      c->lower_suppress();
      c->leave_depth();
    }
  } leave{this};
  std::uint8_t mask;
  if (!read_le(mask)) return std::nullopt;
  // A zero mask is the null Variant, and no further bytes belong to it.
  if (mask == 0) return EngineValue{};
  // The low six bits are the built-in type, 0x80 marks an array and 0x40 its dimensions: 0x06 is
  // one Int32, 0x86 an array of them and 0xC6 an array with dimensions.
  std::uint8_t type = mask & 0x3F;
  auto bad_mask = [&] {
    DecodeError e;
    e.kind = DecodeError::Kind::BadVariantMask;
    e.a = mask;
    fail(std::move(e));
  };
  if (type < 1 || type > 25) {
    bad_mask();
    return std::nullopt;
  }
  if (!(mask & 0x80)) {
    // Dimensions without the array bit make no sense, so such a mask is refused before a value is
    // read.
    if (mask & 0x40) {
      bad_mask();
      return std::nullopt;
    }
    auto v = read_builtin(type);
    if (!v) return std::nullopt;
    return EngineValue{std::move(*v)};
  }
  std::int32_t count;
  if (!read_le(count)) return std::nullopt;
  // Runs before the vector is allocated. A count of -1 passes and leaves `values` absent, while 0
  // gives a present, empty list.
  if (!check_count(count, kMinSize[type - 1])) return std::nullopt;
  VariantArray arr;
  arr.element_type = static_cast<BuiltinType>(type);
  if (count >= 0) {
    std::vector<EngineScalar> values;
    values.reserve(std::min<std::size_t>(static_cast<std::size_t>(count), kReserveAhead));
    for (std::int32_t i = 0; i < count; ++i) {
      auto v = read_builtin(type);
      if (!v) return std::nullopt;
      values.push_back(std::move(*v));
    }
    arr.values = std::move(values);
  }
  if (mask & 0x40) {
    std::int32_t ndims;
    if (!read_le(ndims)) return std::nullopt;
    if (!check_count(ndims, 4)) return std::nullopt;
    std::vector<std::uint32_t> dims;
    // Dimensions that are null or empty, or that belong to a null array, do not match. The loop
    // still reads all the entries, so the error is raised behind the last one.
    bool ok = ndims > 0 && arr.values.has_value();
    std::uint64_t product = 1;
    for (std::int32_t i = 0; i < ndims; ++i) {
      std::int32_t d;
      if (!read_le(d)) return std::nullopt;
      if (d < 0) ok = false;
      else {
        dims.push_back(static_cast<std::uint32_t>(d));
        product = product > (1ull << 40) ? product : product * static_cast<std::uint64_t>(d);
      }
    }
    std::size_t n = arr.values ? arr.values->size() : 0;
    // The values must fill the declared shape: dimensions 2 and 3 go with 6 values, and 5 values
    // are refused.
    if (!ok || product != n) {
      DecodeError e;
      e.kind = DecodeError::Kind::ArrayDimensionsMismatch;
      e.a = n;
      fail(std::move(e));
      return std::nullopt;
    }
    arr.dimensions = std::move(dims);
  }
  return EngineValue{std::move(arr)};
}

// Boxes the value as a scalar for read_builtin. read_data_value calls read_variant_value directly,
// because its value part is an EngineValue.
std::optional<EngineScalar> Cursor::read_variant() {
  auto v = read_variant_value();
  if (!v) return std::nullopt;
  return EngineScalar{Box<EngineValue>(std::move(*v))};
}

// Reads the type id, the encoding byte, the length and the body. The group opens with an empty
// text because its name is known only after the type id; each successful way out then sets the
// text and closes or collapses the group. Failing exits leave it open for close_all_open.
std::optional<EngineScalar> Cursor::read_extension_object(std::string_view label) {
  if (!enter_depth()) return std::nullopt;
  struct Leave {
    Cursor* c;
    ~Leave() { c->leave_depth(); }
  } leave{this};
  auto g = open_group(label, "ExtensionObject", NodeText{});
  std::size_t start = pos_;
  push("TypeId");
  auto type_id = read_node_id(false);
  pop();
  if (!type_id) return std::nullopt;
  // Stays null for ids that are not numeric or not in namespace 0, and for those without a schema.
  // The body is then kept undecoded.
  const Schema* schema = nullptr;
  if (type_id->namespace_index == 0 && type_id->identifier.index() == 0)
    schema = schema_by_encoding_id(std::get<0>(type_id->identifier));
  std::string id_text = fmt_node_id_text(*type_id);
  if (recording())
    leaf("TypeId", "NodeId", schema ? fmt::format("{} {}_Encoding_DefaultBinary", id_text, schema->name) : id_text, start);
  start = pos_;
  push("Encoding");
  std::uint8_t enc;
  if (!read_le(enc)) {
    pop();
    return std::nullopt;
  }
  if (enc > 2) {
    DecodeError e;
    e.kind = DecodeError::Kind::BadExtensionObjectEncoding;
    e.a = enc;
    // Raised before the pop, so that the reported path still ends in "Encoding".
    fail(std::move(e));
    pop();
    return std::nullopt;
  }
  pop();
  ExtensionObject eo;
  eo.type_id = *type_id;
  // Encoding 0 has no length and no body, so the object ends here. The type id is kept in the
  // value, and the text says "null" only for i=0 in namespace 0.
  if (enc == 0) {
    bool null_id = type_id->namespace_index == 0 && type_id->identifier == NodeIdentifier{std::uint32_t{0}};
    collapse_group(g, null_id ? std::string("null (TypeId i=0, no body)") : fmt::format("{}, no body", id_text));
    return EngineScalar{Box<ExtensionObject>(std::move(eo))};
  }
  leaf("Encoding", "Byte", enc == 1 ? "0x01 binary body" : "0x02 XML body", start);
  start = pos_;
  push("Length");
  std::int32_t len;
  if (!read_le(len)) {
    pop();
    return std::nullopt;
  }
  if (len < -1) {
    DecodeError e;
    e.kind = DecodeError::Kind::InvalidLength;
    e.length = len;
    fail(std::move(e));
    pop();
    return std::nullopt;
  }
  leaf("Length", "Int32", len == -1 ? std::string("-1 (null)") : fmt::format("{} bytes", len), start);
  if (len == -1) {
    pop();
    // A null body still remembers its encoding: an XmlElement or byte string without content, and
    // not the ExtensionObjectNone of encoding 0.
    if (enc == 2) eo.body = XmlElement{};
    else eo.body = std::optional<Bytes>{};
    set_group_value(g, (enc == 1 && schema) ? std::string(schema->name) : id_text);
    return EngineScalar{Box<ExtensionObject>(std::move(eo))};
  }
  if (static_cast<std::uint64_t>(len) > limits_.max_byte_length) {
    DecodeError e;
    e.kind = DecodeError::Kind::TooLong;
    e.a = static_cast<std::uint64_t>(len);
    e.b = limits_.max_byte_length;
    fail(std::move(e));
    pop();
    return std::nullopt;
  }
  // Checked while "Length" is still on the path, so a body that overruns is blamed on its length.
  // It also guarantees that the narrowed window below stays inside the outer one and that the
  // later read_bytes cannot fail.
  if (!need(static_cast<std::size_t>(len))) {
    pop();
    return std::nullopt;
  }
  pop();
  if (enc == 1 && schema) {
    std::size_t saved_end = window_end_;
    std::size_t body_start = pos_;
    // Fields may not read past the declared body, even if the message goes on. A body that is too
    // short therefore fails with NeedMore at the body's end.
    window_end_ = pos_ + static_cast<std::size_t>(len);
    auto body = decode_fields(*schema);
    // Restored before the result is checked, so the outer window is back on both paths.
    window_end_ = saved_end;
    if (!body) return std::nullopt;
    std::size_t used = pos_ - body_start;
    // The fields must use up the body exactly. The window rules out using more, so a mismatch
    // means bytes were left over: 12 declared and 10 used is refused.
    if (used != static_cast<std::size_t>(len)) {
      DecodeError e;
      e.kind = DecodeError::Kind::BodyLengthMismatch;
      e.a = static_cast<std::uint64_t>(len);
      e.b = used;
      fail(std::move(e));
      return std::nullopt;
    }
    eo.body = std::move(*body);
    set_group_value(g, std::string(schema->name));
    return EngineScalar{Box<ExtensionObject>(std::move(eo))};
  }
  start = pos_;
  const std::uint8_t* p = nullptr;
  read_bytes(static_cast<std::size_t>(len), p);
  if (enc == 2) {
    eo.body = XmlElement{std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len))};
    leaf("Body", "Byte[]", "XML, not decoded", start);
  } else {
    eo.body = std::optional<Bytes>{Bytes(p, p + len)};
    leaf("Body", "Byte[]", "not decoded", start);
  }
  set_group_value(g, id_text);
  return EngineScalar{Box<ExtensionObject>(std::move(eo))};
}

// A mask byte says which parts follow. No depth is taken here, since nesting can only continue
// through the value part, which counts its own level.
std::optional<EngineScalar> Cursor::read_data_value(std::string_view label) {
  auto g = open_group(label, "DataValue", NodeText{});
  std::size_t start = pos_;
  std::uint8_t mask;
  push("EncodingMask");
  if (!read_le(mask)) {
    pop();
    return std::nullopt;
  }
  pop();
  if (recording()) {
    static const auto kTexts = [] {
      static constexpr std::string_view kBits[6] = {"Value", "StatusCode", "SourceTimestamp", "ServerTimestamp",
                                                    "SourcePicoseconds", "ServerPicoseconds"};
      std::array<std::string, 256> t;
      // All 256 texts are made once, on the first recorded DataValue, and looked up by mask after
      // that. Mask 0x05 gives "0x05 Value + SourceTimestamp · Good is implied", the last part
      // because a value came without a status.
      for (int m = 0; m < 256; ++m) {
        std::string text = fmt::format("0x{:02X} ", m);
        bool any = false;
        for (int i = 0; i < 6; ++i) {
          if (m & (1 << i)) {
            if (any) text += " + ";
            text += kBits[i];
            any = true;
          }
        }
        if (!any) text += "empty";
        if ((m & 0x01) && !(m & 0x02)) text += " · Good is implied";
        t[static_cast<std::size_t>(m)] = std::move(text);
      }
      return t;
    }();
    leaf("EncodingMask", "Byte", NodeText::fixed(kTexts[mask]), start);
  }
  DataValue dv;
  if (mask & 0x01) {
    start = pos_;
    push("Value");
    auto v = read_variant_value();
    pop();
    if (!v) return std::nullopt;
    // Testing first avoids building the text when no node would be made; the other parts below do
    // the same.
    if (recording()) leaf("Value", "Variant", variant_text(*v), start);
    dv.value = std::move(*v);
  }
  // The parts after the value are plain numbers: read them directly, without a scalar.
  auto number = [&](std::string_view name, auto& out) {
    std::size_t s = pos_;
    push(name);
    bool ok = read_le(out);
    pop();
    // Returns the offset where the number began, which the leaf needs, or nothing when bytes were
    // missing. The value itself arrives through `out`.
    return ok ? std::optional<std::size_t>(s) : std::nullopt;
  };
  if (mask & 0x02) {
    std::uint32_t code;
    auto s = number("StatusCode", code);
    if (!s) return std::nullopt;
    if (recording()) leaf("StatusCode", "StatusCode", status_text(code), *s);
    dv.status = StatusCode{code};
  }
  if (mask & 0x04) {
    std::int64_t ticks;
    auto s = number("SourceTimestamp", ticks);
    if (!s) return std::nullopt;
    if (recording()) leaf("SourceTimestamp", "DateTime", date_time_text(ticks), *s);
    dv.source_timestamp = DateTime{ticks};
  }
  // The parts follow the wire order and not the order of the bits: source picoseconds, 0x10, come
  // before the server timestamp, 0x08. Swapping these blocks would misread whatever follows.
  if (mask & 0x10) {
    std::uint16_t ps;
    auto s = number("SourcePicoseconds", ps);
    if (!s) return std::nullopt;
    if (recording()) leaf("SourcePicoseconds", "UInt16", std::to_string(ps), *s);
    dv.source_picoseconds = ps;
  }
  if (mask & 0x08) {
    std::int64_t ticks;
    auto s = number("ServerTimestamp", ticks);
    if (!s) return std::nullopt;
    if (recording()) leaf("ServerTimestamp", "DateTime", date_time_text(ticks), *s);
    dv.server_timestamp = DateTime{ticks};
  }
  if (mask & 0x20) {
    std::uint16_t ps;
    auto s = number("ServerPicoseconds", ps);
    if (!s) return std::nullopt;
    if (recording()) leaf("ServerPicoseconds", "UInt16", std::to_string(ps), *s);
    dv.server_picoseconds = ps;
  }
  close_group(g);
  return EngineScalar{Box<DataValue>(std::move(dv))};
}

// Inner infos are read by recursion, one level each. A run of 0x40 bytes, each announcing just
// another inner info, therefore stops at the depth limit.
std::optional<EngineScalar> Cursor::read_diagnostic_info(std::string_view label) {
  if (!enter_depth()) return std::nullopt;
  struct Leave {
    Cursor* c;
    ~Leave() { c->leave_depth(); }
  } leave{this};
  auto g = open_group(label, "DiagnosticInfo", NodeText{});
  std::size_t start = pos_;
  std::uint8_t mask;
  push("EncodingMask");
  if (!read_le(mask)) {
    pop();
    return std::nullopt;
  }
  pop();
  DiagnosticInfo d;
  // No part follows a zero mask, so the group shrinks to a single leaf.
  if (mask == 0) {
    collapse_group(g, "null (mask 0x00)");
    return EngineScalar{Box<DiagnosticInfo>(std::move(d))};
  }
  if (recording()) {
    static constexpr std::string_view kBits[7] = {"SymbolicId", "NamespaceUri", "LocalizedText", "Locale",
                                                  "AdditionalInfo", "InnerStatusCode", "InnerDiagnosticInfo"};
    std::string text = fmt::format("0x{:02X} ", mask);
    bool any = false;
    for (int i = 0; i < 7; ++i) {
      if (mask & (1 << i)) {
        if (any) text += " + ";
        text += kBits[i];
        any = true;
      }
    }
    if (!any) text += "null";
    leaf("EncodingMask", "Byte", std::move(text), start);
  }
  auto int_field = [&](std::string_view name, std::optional<std::int32_t>& out) {
    std::size_t s = pos_;
    push(name);
    std::int32_t v;
    bool ok = read_le(v);
    pop();
    if (!ok) return false;
    out = v;
    leaf(name, "Int32", std::to_string(v), s);
    return true;
  };
  if ((mask & 0x01) && !int_field("SymbolicId", d.symbolic_id)) return std::nullopt;
  if ((mask & 0x02) && !int_field("NamespaceUri", d.namespace_uri)) return std::nullopt;
  // Locale, 0x08, is read before LocalizedText, 0x04: the wire order again differs from the bit
  // order.
  if ((mask & 0x08) && !int_field("Locale", d.locale)) return std::nullopt;
  if ((mask & 0x04) && !int_field("LocalizedText", d.localized_text)) return std::nullopt;
  if (mask & 0x10) {
    std::size_t s = pos_;
    push("AdditionalInfo");
    auto v = read_string();
    pop();
    if (!v) return std::nullopt;
    if (recording()) leaf("AdditionalInfo", "String", *v ? shown_string(**v) : "null (-1)", s);
    // A text that is flagged but null is stored as absent; the difference shows only in the leaf.
    d.additional_info = std::move(*v);
  }
  if (mask & 0x20) {
    std::size_t s = pos_;
    push("InnerStatusCode");
    std::uint32_t v;
    bool ok = read_le(v);
    pop();
    if (!ok) return std::nullopt;
    if (recording()) leaf("InnerStatusCode", "StatusCode", status_text(v), s);
    d.inner_status_code = StatusCode{v};
  }
  if (mask & 0x40) {
    push("InnerDiagnosticInfo");
    auto inner = read_diagnostic_info("InnerDiagnosticInfo");
    pop();
    if (!inner) return std::nullopt;
    d.inner_diagnostic_info = std::move(std::get<Box<DiagnosticInfo>>(*inner));
  }
  close_group(g);
  return EngineScalar{Box<DiagnosticInfo>(std::move(d))};
}

// Decodes one value of the field's type and ignores `array`, because decode_fields loops over the
// elements itself. `known` saves a schema lookup for each element of a structure array.
std::optional<EngineScalar> Cursor::decode_field(const SchemaField& f, std::string_view label, const Schema* known) {
  if (f.field_type.is_struct()) {
    const Schema* s = known ? known : find_schema(f.field_type.struct_name);
    if (!s) {
      // The extra "?" marks the place inside the field whose schema is not known.
      push("?");
      DecodeError e;
      e.kind = DecodeError::Kind::NoSchema;
      e.name = std::string(f.field_type.struct_name);
      fail(std::move(e));
      pop();
      return std::nullopt;
    }
    auto g = open_group(label, s->name, NodeText{});
    auto v = decode_fields(*s);
    // The group stays open here on purpose of the error path: close_all_open gives it its end.
    if (!v) return std::nullopt;
    close_group(g);
    return EngineScalar{std::move(*v)};
  }
  std::uint8_t t = f.field_type.builtin_id;
  // These three make their own group with nodes for the parts, so they return before the single
  // leaf below is added.
  if (t == 22) return read_extension_object(label);
  if (t == 23) return read_data_value(label);
  if (t == 25) return read_diagnostic_info(label);
  std::size_t start = pos_;
  auto v = read_builtin(t);
  if (!v) return std::nullopt;
  if (recording()) {
    // A Variant carries its own type, so its text starts with the type name; the other types are
    // already named by the field and use its hint.
    std::string text = t == 24 ? variant_text(*std::get<Box<EngineValue>>(*v)) : field_text(*v, t, f.hint);
    leaf(label, builtin_type_name(t), std::move(text), start);
  }
  return v;
}

// Reads the fields in schema order, since nothing on the wire names them. Every field yields one
// entry, null arrays included, so a finished structure has as many entries as its schema.
std::optional<Structure> Cursor::decode_fields(const Schema& schema) {
  Structure out;
  out.type_name = schema.name;
  out.fields.reserve(schema.fields.size());
  for (const auto& f : schema.fields) {
    push(f.name);
    if (!f.array) {
      auto v = decode_field(f, f.name);
      pop();
      if (!v) return std::nullopt;
      out.fields.push_back({f.name, std::move(*v)});
      continue;
    }
    std::optional<std::size_t> g;
    if (recording())
      g = open_group(f.name,
                     array_type_name(f.field_type.is_struct() ? f.field_type.struct_name : builtin_type_name(f.field_type.builtin_id)),
                     NodeText{});
    std::size_t start = pos_;
    push("length");
    std::int32_t count;
    bool ok = read_le(count);
    pop();
    // The field's name is left on the path: fail has already copied it, and callers only unwind
    // from here.
    if (!ok) return std::nullopt;
    leaf("length", "Int32", count == -1 ? std::string("-1 (null)") : std::to_string(count), start);
    // A null array is stored as a ScalarArray without a list. A count of 0 goes on instead and
    // gives an empty list shown as "0 items".
    if (count == -1) {
      set_group_value(g, "null");
      pop();
      out.fields.push_back({f.name, EngineScalar{ScalarArray{}}});
      continue;
    }
    // Checked before the reservation and the loop, with the smallest size one element can have.
    if (!check_count(count, field_min_size(f))) return std::nullopt;
    std::vector<EngineScalar> values;
    values.reserve(std::min<std::size_t>(static_cast<std::size_t>(count), kReserveAhead));
    char label_buf[16];
    const Schema* element_schema = f.field_type.is_struct() ? find_schema(f.field_type.struct_name) : nullptr;
    for (std::int32_t i = 0; i < count; ++i) {
      push_index(static_cast<std::size_t>(i));
      // Writes "[12]" from right to left: the closing bracket, '2', '1', then the opening bracket.
      // The index has at most 10 digits, so 12 of the 16 characters suffice, and the do loop makes
      // sure that 0 prints a digit. The label is a view into this buffer, which the next round
      // overwrites; nodes copy it.
      char* end = label_buf + sizeof label_buf;
      char* p = end;
      *--p = ']';
      auto n = static_cast<std::uint32_t>(i);
      do {
        *--p = static_cast<char>('0' + n % 10);
        n /= 10;
      } while (n);
      *--p = '[';
      auto v = decode_field(f, std::string_view(p, static_cast<std::size_t>(end - p)), element_schema);
      pop();
      if (!v) return std::nullopt;
      values.push_back(std::move(*v));
    }
    set_group_value(g, count == 1 ? std::string("1 item") : fmt::format("{} items", count));
    pop();
    out.fields.push_back({f.name, EngineScalar{ScalarArray{std::move(values)}}});
  }
  return out;
}

// Bytes outside printable ASCII appear as '?', so the text holds no control characters.
std::string quoted_bytes(const std::uint8_t* p, std::size_t n) {
  std::string out = "\"";
  for (std::size_t i = 0; i < n; ++i) out += (p[i] >= 0x20 && p[i] <= 0x7E) ? static_cast<char>(p[i]) : '?';
  out += '"';
  return out;
}

// Runs the stages in wire order and leaves through `finish` as soon as one of them fails. Fields
// of the result are filled as each stage completes, so a failed dissection still shows the headers
// that were read.
Dissection dissect_impl(std::span<const std::uint8_t> bytes, const DecodeLimits& limits, bool build_tree) {
  Dissection d;
  d.input_length = bytes.size();
  Cursor c(bytes, limits, build_tree ? &d.nodes : nullptr);
  // Guesses one node per three bytes plus 16, capped at 65536; a message of 300 bytes reserves
  // 116.
  if (build_tree) d.nodes.reserve(std::min<std::size_t>(bytes.size() / 3 + 16, 1u << 16));
  auto finish = [&]() -> Dissection {
    if (c.failed()) {
      c.close_all_open();
      // Trailing bytes are reported only for a complete decode, as after an error the rest is
      // simply unread.
      d.error = c.error();
      d.trailing = 0;
    } else {
      d.trailing = bytes.size() - c.position();
    }
    // Moves the result out, so each path must return right after calling this and may call it
    // once.
    return std::move(d);
  };
  if (bytes.size() < 8) {
    c.push("Message header");
    // Fewer than 8 bytes are there, so this must fail and record the error. With 5 bytes the text
    // reads "message ends at byte 5, Message header needs 3 more bytes".
    c.need(8);
    return finish();
  }
  auto mt = message_type_of(bytes.first(3));
  if (!mt) {
    c.push("MessageType");
    DecodeError e;
    e.kind = DecodeError::Kind::NotAMessageType;
    std::copy(bytes.begin(), bytes.begin() + 3, e.bytes.begin());
    c.fail(std::move(e));
    return finish();
  }
  d.message_type = mt;
  c.set_section(NodeSection::Header);
  auto g = c.open_group("Message header", "", "");
  c.push("Message header");
  const std::uint8_t* p = nullptr;
  // The results of the header reads are not checked, because the size test above already secured
  // all 8 bytes.
  c.read_bytes(3, p);
  c.leaf("MessageType", "Byte[3]", quoted_bytes(p, 3), 0);
  std::uint8_t ct_byte;
  c.read_le(ct_byte);
  auto ct = ChunkType::from_byte(ct_byte);
  d.chunk_type = ct;
  if (c.recording()) {
    std::string_view name = ct_byte == 'F' ? "final" : ct_byte == 'C' ? "intermediate" : ct_byte == 'A' ? "abort" : "?";
    c.leaf("ChunkType", "Byte", fmt::format("{} {}", quoted_bytes(&ct_byte, 1), name), 3);
  }
  std::uint32_t size;
  c.read_le(size);
  // Kept and shown as declared. Reading is bounded by the length of the input, not by this number.
  d.message_size = size;
  c.leaf("MessageSize", "UInt32", fmt::format("{} bytes", size), 4);
  c.pop();
  c.close_group(g);

  // Connection messages and aborts are grouped: they get a node and a path prefix named after the
  // schema. Service bodies are not, so their fields stand at the top level. The schema name is
  // stored first, so it is known even when the body fails, and in that case the group is left for
  // close_all_open.
  auto decode_body = [&](const Schema& schema, bool grouped) {
    d.body_schema = schema.name;
    std::optional<std::size_t> bg;
    if (grouped) {
      bg = c.open_group(schema.name, "", "");
      c.push(schema.name);
    }
    auto body = c.decode_fields(schema);
    if (grouped) {
      c.pop();
      if (body) c.close_group(bg);
    }
    if (body) d.body = std::move(*body);
  };

  switch (*mt) {
    case MessageType::Hello:
    case MessageType::Acknowledge:
    case MessageType::Error:
    case MessageType::ReverseHello: {
      static constexpr std::string_view kNames[4] = {"Hello", "Acknowledge", "Error", "ReverseHello"};
      c.set_section(NodeSection::Body);
      // Relies on these four enumerators having the values 0 to 3 in the order of the names, and
      // on a schema existing for each name, since the result is dereferenced directly.
      decode_body(*find_schema(kNames[static_cast<int>(*mt)]), true);
      return finish();
    }
    default: break;
  }

  // Secure messages: security header, sequence header, then the body by chunk type.
  c.set_section(NodeSection::Security);
  // Stays true for symmetric chunks, whose header names no policy.
  bool decodable = true;
  if (*mt == MessageType::OpenSecureChannel) {
    auto sg = c.open_group("Security header", "asymmetric", "");
    c.push("Security header");
    AsymmetricSecurityHeader h;
    std::size_t s = c.position();
    c.push("SecureChannelId");
    bool ok = c.read_le(h.secure_channel_id);
    c.pop();
    if (!ok) return finish();
    c.leaf("SecureChannelId", "UInt32", std::to_string(h.secure_channel_id), s);
    // Hand-made schema fields let decode_field read the header's string, id 12, and byte strings,
    // id 15, with the same checks and nodes as body fields.
    static constexpr SchemaField kPolicy{"SecurityPolicyUri", {12, {}}, false, {}};
    static constexpr SchemaField kCert{"SenderCertificate", {15, {}}, false, {}};
    static constexpr SchemaField kThumb{"ReceiverCertificateThumbprint", {15, {}}, false, {}};
    for (const auto* f : {&kPolicy, &kCert, &kThumb}) {
      c.push(f->name);
      auto v = c.decode_field(*f, f->name);
      c.pop();
      if (!v) return finish();
      if (f == &kPolicy) h.security_policy_uri = std::get<std::optional<std::string>>(*v);
      else if (f == &kCert) h.sender_certificate = std::get<std::optional<Bytes>>(*v);
      else h.receiver_certificate_thumbprint = std::get<std::optional<Bytes>>(*v);
    }
    // A null policy URI also makes the body undecodable.
    decodable = h.security_policy_uri && *h.security_policy_uri == kNonePolicy;
    c.pop();
    c.close_group(sg);
    d.security_header = std::move(h);
  } else {
    auto sg = c.open_group("Security header", "symmetric", "");
    c.push("Security header");
    SymmetricSecurityHeader h;
    std::size_t s = c.position();
    c.push("SecureChannelId");
    bool ok = c.read_le(h.secure_channel_id);
    c.pop();
    if (!ok) return finish();
    c.leaf("SecureChannelId", "UInt32", std::to_string(h.secure_channel_id), s);
    s = c.position();
    c.push("TokenId");
    ok = c.read_le(h.token_id);
    c.pop();
    if (!ok) return finish();
    c.leaf("TokenId", "UInt32", std::to_string(h.token_id), s);
    c.pop();
    c.close_group(sg);
    d.security_header = h;
  }

  c.set_section(NodeSection::Sequence);
  {
    auto qg = c.open_group("Sequence header", "", "");
    c.push("Sequence header");
    SequenceHeaderInfo q;
    std::size_t s = c.position();
    c.push("SequenceNumber");
    bool ok = c.read_le(q.sequence_number);
    c.pop();
    if (!ok) return finish();
    c.leaf("SequenceNumber", "UInt32", std::to_string(q.sequence_number), s);
    s = c.position();
    c.push("RequestId");
    ok = c.read_le(q.request_id);
    c.pop();
    if (!ok) return finish();
    c.leaf("RequestId", "UInt32", std::to_string(q.request_id), s);
    c.pop();
    c.close_group(qg);
    d.sequence_header = q;
  }

  c.set_section(NodeSection::Body);
  // Takes the rest of the window as one leaf and leaves `d.body` unset. Asking for exactly what is
  // left cannot fail. This comes before the abort case, so an abort chunk with another policy
  // stays opaque as well.
  if (ct.kind == ChunkType::Kind::Intermediate || !decodable) {
    std::size_t s = c.position();
    c.read_bytes(c.left(), p);
    c.leaf("Body", "Byte[]", ct.kind == ChunkType::Kind::Intermediate ? "intermediate chunk, not reassembled" : "encrypted, not decoded", s);
    return finish();
  }
  // An aborted message carries an error in place of the service body, so the Error schema is used
  // and no type id is read.
  if (ct.kind == ChunkType::Kind::Abort) {
    decode_body(*find_schema("Error"), true);
    return finish();
  }

  c.set_section(NodeSection::TypeId);
  std::size_t s = c.position();
  c.push("TypeId");
  auto type_id = c.read_node_id(false);
  // "TypeId" is still on the path when this fails, and for the unknown type below too; it is
  // popped once the schema is known, so body errors start at the field names.
  if (!type_id) return finish();
  const Schema* schema = nullptr;
  if (type_id->namespace_index == 0 && type_id->identifier.index() == 0)
    if (const auto* byid = schema_by_encoding_id(std::get<0>(type_id->identifier))) schema = find_schema(byid->name);
  std::string id_text = fmt_node_id_text(*type_id);
  c.leaf("TypeId", "NodeId",
         schema ? fmt::format("{} {}_Encoding_DefaultBinary", id_text, schema->name)
                : fmt::format("{} (not a service this decoder knows)", id_text),
         s);
  // Stored before the schema check, so the caller can see the id even when it is unknown.
  d.type_id = *type_id;
  if (!schema) {
    DecodeError e;
    e.kind = DecodeError::Kind::UnknownTypeId;
    e.type_id = *type_id;
    c.fail(std::move(e));
    return finish();
  }
  c.pop();
  c.set_section(NodeSection::Body);
  decode_body(*schema, false);
  return finish();
}

}  // namespace

// Fewer than three bytes give nothing instead of reading past the end; further bytes are ignored.
std::optional<MessageType> message_type_of(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 3) return std::nullopt;
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), 3);
  for (const auto& [name, type] : kMessageTypes)
    if (s == name) return type;
  return std::nullopt;
}

// The raw byte is kept for every kind. An unknown byte becomes Other, which dissect_impl decodes
// like a final chunk.
ChunkType ChunkType::from_byte(std::uint8_t b) {
  switch (b) {
    case 'F': return {Kind::Final, b};
    case 'C': return {Kind::Intermediate, b};
    case 'A': return {Kind::Abort, b};
    default: return {Kind::Other, b};
  }
}

std::string ChunkType::debug_text() const {
  switch (kind) {
    case Kind::Final: return "Final";
    case Kind::Intermediate: return "Intermediate";
    case Kind::Abort: return "Abort";
    // Prints the byte as a number: 'X' gives "Other(88)".
    default: return fmt::format("Other({})", byte);
  }
}

// What `a` and `b` mean depends on the kind: for ArrayTooLong they are the count and the limit,
// for BodyLengthMismatch the declared and the used bytes. Code that raises an error has to fill
// them in the order these texts expect.
std::string DecodeError::text() const {
  switch (kind) {
    case Kind::NeedMore: return fmt::format("needs {} more byte(s), the input ends at byte {}", a, b);
    case Kind::NotAMessageType:
      return fmt::format("[{}, {}, {}] is not a UA TCP message type (HEL, ACK, ERR, RHE, OPN, MSG, CLO)", bytes[0],
                         bytes[1], bytes[2]);
    case Kind::UnknownTypeId: return fmt::format("TypeId {} is not a service this decoder knows", fmt_node_id_text(type_id));
    case Kind::NoSchema: return fmt::format("no schema named {}", name);
    case Kind::InvalidLength: return fmt::format("length {} is not valid", length);
    case Kind::ArrayTooLong: return fmt::format("array length {} exceeds the limit of {}", a, b);
    case Kind::ArrayCannotFit: return fmt::format("array of {} elements cannot fit in the {} remaining bytes", a, b);
    case Kind::TooLong: return fmt::format("length {} exceeds the limit of {} bytes", a, b);
    case Kind::InvalidUtf8: return "the string is not valid UTF-8";
    case Kind::BadNodeIdEncoding: return fmt::format("NodeId encoding 0x{:02X} is not defined", a);
    case Kind::BadVariantMask: return fmt::format("Variant mask 0x{:02X} is not valid", a);
    case Kind::BadExtensionObjectEncoding: return fmt::format("ExtensionObject encoding 0x{:02X} is not defined", a);
    case Kind::ArrayDimensionsMismatch: return fmt::format("ArrayDimensions do not match the {} array elements", a);
    case Kind::TooDeep: return fmt::format("nesting is deeper than the limit of {}", a);
    case Kind::BodyLengthMismatch: return fmt::format("the body declares {} bytes but the structure uses {}", a, b);
  }
  return {};
}

std::string DissectError::text() const {
  // Running out of input is worded as where the message ends and which part lacks how much, in
  // place of the generic form with the position.
  if (error.kind == DecodeError::Kind::NeedMore)
    return fmt::format("message ends at byte {}, {} needs {} more byte{}", error.b, path, error.a, error.a == 1 ? "" : "s");
  return fmt::format("{} at byte {}: {}", path, position, error.text());
}

// Without the tree the headers, body and error come out the same, but no node is stored and the
// node texts guarded by recording() are not built.
Dissection dissect_message(std::span<const std::uint8_t> bytes, const DecodeLimits& limits, bool build_tree) {
  return dissect_impl(bytes, limits, build_tree);
}

// A linear search that returns the first match, or null when there is none. The pointer leads into
// the caller's fields and is valid as long as they are.
const EngineScalar* structure_field(std::span<const StructureField> fields, std::string_view name) {
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

}  // namespace opc_core
