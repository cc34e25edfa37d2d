// The UA TCP message dissector and the decode tree under it: headers, TypeId and body of one
// chunk or joined message, explained as labelled nodes with byte ranges and decoded as a
// Structure value. Pure functions of their input; bad input ends in an error value that names
// the field path and the byte position, never in a crash or an unchecked allocation.
#pragma once

#include <array>
#include <memory>
#include <ostream>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "opc_core/value.hpp"

namespace opc_core {

struct DecodeLimits {
  std::uint64_t max_array_length = 1'000'000;
  std::uint64_t max_byte_length = 16'777'216;
  std::uint64_t max_depth = 32;
};

enum class MessageType : std::uint8_t { Hello, Acknowledge, Error, ReverseHello, Message, OpenSecureChannel, CloseSecureChannel };

// The MessageType of three bytes (HEL, ACK, ERR, RHE, MSG, OPN, CLO), if any.
std::optional<MessageType> message_type_of(std::span<const std::uint8_t> bytes);

struct ChunkType {
  enum class Kind : std::uint8_t { Final, Intermediate, Abort, Other };
  Kind kind = Kind::Final;
  std::uint8_t byte = 'F';
  static ChunkType from_byte(std::uint8_t b);
  // "Final", "Intermediate", "Abort" or "Other(88)".
  std::string debug_text() const;
  friend bool operator==(const ChunkType&, const ChunkType&) = default;
};

struct SymmetricSecurityHeader {
  std::uint32_t secure_channel_id = 0;
  std::uint32_t token_id = 0;
};
struct AsymmetricSecurityHeader {
  std::uint32_t secure_channel_id = 0;
  std::optional<std::string> security_policy_uri;
  std::optional<Bytes> sender_certificate;
  std::optional<Bytes> receiver_certificate_thumbprint;
};
using SecurityHeaderInfo = std::variant<SymmetricSecurityHeader, AsymmetricSecurityHeader>;

struct SequenceHeaderInfo {
  std::uint32_t sequence_number = 0;
  std::uint32_t request_id = 0;
};

enum class NodeSection : std::uint8_t { Header, Security, Sequence, TypeId, Body };

// The value text of a decode node: a view of program-lifetime text, or its own copy, kept
// inline when short. A PublishResponse makes thousands of these, so most cost no allocation.
class NodeText {
 public:
  NodeText() noexcept : ptr_(inline_) {}
  NodeText(std::string_view text) { assign(text); }  // NOLINT: implicit by design
  NodeText(const std::string& text) { assign(text); }  // NOLINT
  NodeText(const char* text) { assign(text); }  // NOLINT
  // Refers to `text` without copying it; `text` must live as long as the program.
  static NodeText fixed(std::string_view text) noexcept {
    NodeText t;
    t.ptr_ = text.data();
    t.size_ = static_cast<std::uint32_t>(text.size());
    t.mode_ = Mode::Fixed;
    return t;
  }
  NodeText(const NodeText& other) { copy_from(other); }
  NodeText& operator=(const NodeText& other) {
    if (this != &other) copy_from(other);
    return *this;
  }
  NodeText(NodeText&& other) noexcept { take(other); }
  NodeText& operator=(NodeText&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }
  ~NodeText() = default;

  std::string_view view() const noexcept { return {ptr_, size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  friend bool operator==(const NodeText& a, const NodeText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const NodeText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const NodeText& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend bool operator==(const NodeText& a, const std::string& b) noexcept { return a.view() == std::string_view(b); }
  friend std::ostream& operator<<(std::ostream& os, const NodeText& t) { return os << t.view(); }

 private:
  enum class Mode : std::uint8_t { Inline, Fixed, Heap };
  static constexpr std::size_t kInline = 32;
  void assign(std::string_view text) {
    size_ = static_cast<std::uint32_t>(text.size());
    if (text.size() <= kInline) {
      mode_ = Mode::Inline;
      std::char_traits<char>::copy(inline_, text.data(), text.size());
      ptr_ = inline_;
    } else {
      mode_ = Mode::Heap;
      heap_ = std::make_unique<char[]>(text.size());
      std::char_traits<char>::copy(heap_.get(), text.data(), text.size());
      ptr_ = heap_.get();
    }
  }
  void copy_from(const NodeText& o) {
    if (o.mode_ == Mode::Fixed) {
      heap_.reset();
      mode_ = Mode::Fixed;
      ptr_ = o.ptr_;
      size_ = o.size_;
    } else {
      assign(o.view());
    }
  }
  void take(NodeText& o) noexcept {
    mode_ = o.mode_;
    size_ = o.size_;
    if (o.mode_ == Mode::Inline) {
      std::char_traits<char>::copy(inline_, o.inline_, o.size_);
      ptr_ = inline_;
    } else {
      heap_ = std::move(o.heap_);
      ptr_ = o.ptr_;
    }
    o.size_ = 0;
    o.mode_ = Mode::Inline;
    o.ptr_ = o.inline_;
  }

  const char* ptr_ = nullptr;
  std::uint32_t size_ = 0;
  Mode mode_ = Mode::Inline;
  char inline_[kInline];
  std::unique_ptr<char[]> heap_;
};

struct DecodeNode {
  std::string label;
  std::string_view type_name;  // always a text of program lifetime
  NodeText value;
  std::uint32_t level = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  bool is_group = false;
  NodeSection section = NodeSection::Header;
};

struct DecodeError {
  enum class Kind : std::uint8_t {
    NeedMore, NotAMessageType, UnknownTypeId, NoSchema, InvalidLength, ArrayTooLong, ArrayCannotFit,
    TooLong, InvalidUtf8, BadNodeIdEncoding, BadVariantMask, BadExtensionObjectEncoding,
    ArrayDimensionsMismatch, TooDeep, BodyLengthMismatch
  };
  Kind kind = Kind::NeedMore;
  // NeedMore: a = needed, b = input end. ArrayTooLong/TooLong: a = length, b = limit.
  // ArrayCannotFit: a = length, b = remaining. ArrayDimensionsMismatch: a = element count.
  // TooDeep: a = limit. BodyLengthMismatch: a = declared, b = used. The three Bad* kinds: a = byte.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::int64_t length = 0;             // InvalidLength
  std::array<std::uint8_t, 3> bytes{};  // NotAMessageType
  NodeId type_id;                       // UnknownTypeId
  std::string name;                     // NoSchema
  std::string text() const;
};

struct DissectError {
  std::string path;
  DecodeError error;
  std::size_t position = 0;
  std::string text() const;
};

struct Dissection {
  std::vector<DecodeNode> nodes;
  std::optional<MessageType> message_type;
  std::optional<ChunkType> chunk_type;
  std::optional<std::uint32_t> message_size;
  std::optional<SecurityHeaderInfo> security_header;
  std::optional<SequenceHeaderInfo> sequence_header;
  std::optional<NodeId> type_id;
  std::optional<std::string_view> body_schema;
  std::optional<Structure> body;
  std::size_t input_length = 0;
  std::size_t trailing = 0;
  std::optional<DissectError> error;
};

Dissection dissect_message(std::span<const std::uint8_t> bytes, const DecodeLimits& limits, bool build_tree);

// The first field of that name, in field order.
const EngineScalar* structure_field(std::span<const StructureField> fields, std::string_view name);

}  // namespace opc_core
