#pragma once

// The nullable string types: UAString (UTF-8 text), ByteString (bytes) and XmlElement. Null and
// empty are different values everywhere, on the wire (-1 vs 0) and in equality.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/types/encoding.hpp"

namespace tarnwick_types {

namespace detail {
struct InPlace;
}

// Text up to kInline bytes (every numeric-looking path, browse name and most string NodeIds) lives
// inside the object, so decoding a message full of identifiers allocates nothing for them; longer
// text takes one exact heap block. The object is as large as the std::optional<std::string> it
// replaced.
class UAString {
 public:
  static constexpr std::size_t kInline = 32;

  UAString() noexcept {}  // null
  UAString(std::string_view s) { assign(s.data(), s.size()); }
  UAString(const std::string& s) : UAString(std::string_view(s)) {}
  UAString(const char* s) : UAString(std::string_view(s)) {}
  UAString(const UAString& o) {
    if (o.state_ != kNull) assign(o.data(), o.len_);
  }
  UAString(UAString&& o) noexcept { steal(o); }
  UAString& operator=(const UAString& o) {
    if (this == &o) return *this;
    if (o.state_ == kNull) {
      reset();
    } else {
      assign(o.data(), o.len_);
    }
    return *this;
  }
  UAString& operator=(UAString&& o) noexcept {
    if (this != &o) {
      release();
      steal(o);
    }
    return *this;
  }
  ~UAString() { release(); }

  static UAString null() { return UAString(); }

  bool is_null() const { return state_ == kNull; }
  // Null or zero length.
  bool is_empty() const { return len_ == 0; }
  // The text; empty for null.
  std::string_view view() const { return std::string_view(data(), len_); }
  // A copy of the text as an optional string (nullopt for null).
  std::optional<std::string> value() const {
    if (state_ == kNull) return std::nullopt;
    return std::string(view());
  }
  std::size_t size() const { return len_; }
  // Makes the string null.
  [[gnu::always_inline]] void reset() noexcept {
    release();
    state_ = kNull;
    len_ = 0;
  }
  // Replaces the text (the string becomes non-null), reusing the heap block when it is large enough.
  void assign(const char* p, std::size_t n);
  void assign(std::string_view s) { assign(s.data(), s.size()); }

  // Display text: the text itself, "[null]" for null.
  std::string fmt_text() const { return state_ != kNull ? std::string(view()) : std::string("[null]"); }
  void fmt_debug(DebugWriter& w) const;

  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext&) const { return write(w); }
  // The wire form without a context (it needs none).
  EncodingResult<void> write(BinaryWriter& w) const;
  static EncodingResult<UAString> decode_binary(BinaryReader& r, const EncodingContext& ctx);
  std::size_t byte_len(const EncodingContext&) const { return 4 + size(); }
  // The string rule with an explicit limit (also used by NodeId string identifiers).
  static EncodingResult<UAString> decode_with_limit(BinaryReader& r, std::uint64_t max_length);
  // Decodes straight into `out`: one UTF-8 check and one copy of the bytes.
  static EncodingResult<void> decode_into(BinaryReader& r, const EncodingContext& ctx, UAString& out);
  static EncodingResult<void> read_into(BinaryReader& r, std::uint64_t max_length, UAString& out);

  friend bool operator==(const UAString& a, const UAString& b) {
    return a.state_ == kNull ? b.state_ == kNull : b.state_ != kNull && a.view() == b.view();
  }

 private:
  // The inline decoders of the library write the fields directly.
  friend struct detail::InPlace;

  enum : std::uint8_t { kNull = 0, kSmall = 1, kHeap = 2 };
  struct Heap {
    char* ptr;
    std::size_t capacity;
  };

  const char* data() const { return state_ == kHeap ? heap_.ptr : small_; }

  static EncodingResult<void> read_into_slow(BinaryReader& r, std::uint64_t max_length, UAString& out);
  void release() noexcept {
    if (state_ == kHeap) delete[] heap_.ptr;
  }
  void steal(UAString& o) noexcept {
    state_ = o.state_;
    len_ = o.len_;
    if (o.state_ == kHeap) {
      heap_ = o.heap_;
    } else if (o.state_ == kSmall) {
      std::memcpy(small_, o.small_, kInline);
    }
    o.state_ = kNull;
    o.len_ = 0;
  }

  union {
    char small_[kInline];
    Heap heap_;
  };
  std::uint32_t len_ = 0;  // wire strings never exceed 2^31 bytes
  std::uint8_t state_ = kNull;
};

class ByteString {
 public:
  ByteString() = default;  // null
  ByteString(std::vector<std::uint8_t> v) : value_(std::move(v)) {}
  ByteString(std::span<const std::uint8_t> v) : value_(std::vector<std::uint8_t>(v.begin(), v.end())) {}
  ByteString(std::initializer_list<std::uint8_t> v) : value_(std::vector<std::uint8_t>(v)) {}
  static ByteString null() { return ByteString(); }
  static ByteString from_text(std::string_view s) {
    return ByteString(std::vector<std::uint8_t>(s.begin(), s.end()));
  }
  // Padded standard base64; text that is not valid gives the null ByteString.
  static ByteString from_base64(std::string_view text);
  // Padded standard base64; empty text for null or empty.
  std::string to_base64() const;

  bool is_null() const { return !value_.has_value(); }
  bool is_empty() const { return !value_ || value_->empty(); }
  std::span<const std::uint8_t> view() const {
    return value_ ? std::span<const std::uint8_t>(*value_) : std::span<const std::uint8_t>();
  }
  const std::optional<std::vector<std::uint8_t>>& value() const { return value_; }
  std::optional<std::vector<std::uint8_t>>& value() { return value_; }
  std::size_t size() const { return value_ ? value_->size() : 0; }

  void fmt_debug(DebugWriter& w) const;
  // Prints only the length: "<N bytes redacted>" (nonces, keys, passwords, signatures).
  void fmt_debug_redacted(DebugWriter& w) const;

  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext&) const { return write(w); }
  EncodingResult<void> write(BinaryWriter& w) const;
  static EncodingResult<ByteString> decode_binary(BinaryReader& r, const EncodingContext& ctx);
  std::size_t byte_len(const EncodingContext&) const { return 4 + size(); }
  static EncodingResult<ByteString> decode_with_limit(BinaryReader& r, std::uint64_t max_length);

  friend bool operator==(const ByteString&, const ByteString&) = default;

 private:
  std::optional<std::vector<std::uint8_t>> value_;
};

// Wraps a field whose bytes must never reach a debug text (printed as "<N bytes redacted>").
struct Redacted {
  const ByteString& bytes;
  void fmt_debug(DebugWriter& w) const { bytes.fmt_debug_redacted(w); }
};

// A UAString holding XML text.
class XmlElement {
 public:
  XmlElement() = default;
  explicit XmlElement(UAString s) : value(std::move(s)) {}
  explicit XmlElement(std::string_view s) : value(s) {}
  explicit XmlElement(const char* s) : value(s) {}

  UAString value;

  bool is_null() const { return value.is_null(); }
  void fmt_debug(DebugWriter& w) const;
  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext& ctx) const {
    return value.encode_binary(w, ctx);
  }
  static EncodingResult<XmlElement> decode_binary(BinaryReader& r, const EncodingContext& ctx);
  std::size_t byte_len(const EncodingContext& ctx) const { return value.byte_len(ctx); }
  friend bool operator==(const XmlElement&, const XmlElement&) = default;
};

// Checks UTF-8; on failure returns the description ("invalid utf-8 sequence of 1 bytes from index 0").
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace tarnwick_types

template <>
struct fmt::formatter<tarnwick_types::UAString> : fmt::formatter<std::string_view> {
  auto format(const tarnwick_types::UAString& s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.is_null() ? std::string_view("[null]") : s.view(), ctx);
  }
};
