#pragma once

// The binary encoding contract: the error value, the decoding limits, the context every codec
// receives, the type loader interface, and the concrete byte reader and writer.

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarnwick/types/byte_buffer.hpp"
#include "tarnwick/types/status_code.hpp"

namespace tarnwick_types {

class NamespaceMap;
class NodeId;
class DynEncodable;
class DebugWriter;

// What an Error's context text is, so that debug texts can quote messages and name the rest.
enum class ErrorContextKind : std::uint8_t {
  Message,       // a message text
  Io,            // the reader's or writer's failure ("failed to fill whole buffer")
  Array,         // an ArrayError text
  NumericRange,  // "NumericRangeError"
};

// The one error value of encoding and decoding.
struct Error {
  StatusCode status;
  std::optional<std::uint32_t> request_id;
  std::optional<std::uint32_t> request_handle;
  std::string context;
  ErrorContextKind context_kind = ErrorContextKind::Message;
  // A whole, well-formed message this side would not take because it passes one of this side's
  // own limits (its size, chunk count, or what it decodes into), not because the peer broke the
  // protocol.
  bool refused_by_receiver = false;

  static Error make(StatusCode status, std::string message) {
    return Error{status, std::nullopt, std::nullopt, std::move(message), ErrorContextKind::Message};
  }
  static Error encoding(std::string message) { return make(StatusCode::BadEncodingError, std::move(message)); }
  static Error decoding(std::string message) { return make(StatusCode::BadDecodingError, std::move(message)); }
  // The reader ran out of data: BadDecodingError "failed to fill whole buffer".
  static Error read_eof();
  // The writer took no more bytes: BadEncodingError "failed to write whole buffer".
  static Error write_full();
  static Error with_kind(StatusCode status, std::string text, ErrorContextKind kind) {
    return Error{status, std::nullopt, std::nullopt, std::move(text), kind};
  }

  Error& set_request_handle(std::uint32_t handle) & {
    request_handle = handle;
    return *this;
  }
  Error&& set_request_handle(std::uint32_t handle) && {
    request_handle = handle;
    return std::move(*this);
  }
  Error& set_request_id(std::uint32_t id) & {
    request_id = id;
    return *this;
  }
  Error&& set_request_id(std::uint32_t id) && {
    request_id = id;
    return std::move(*this);
  }

  // Status text, ": ", context text.
  std::string fmt_text() const;
  // Logs the error's text once at error level (target tarnwick_types::encoding) and returns the status.
  StatusCode into_status_code() const;
  // The I/O error text that carries this status through a byte stream: "StatusCode " + status text.
  std::string into_io_error_text() const;
  void fmt_debug(DebugWriter& w) const;
  std::string debug_text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// "StatusCode " followed by the status text.
std::string status_code_into_io_error(StatusCode status);

template <class T>
using EncodingResult = std::expected<T, Error>;

// Shorthand for returning a failure.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

struct DecodingOptions {
  // Subtracted from every decoded DateTime (except null and end-of-time); zero unless the client
  // measured the server's clock.
  std::chrono::nanoseconds client_offset{0};
  // How many guarded nested decodes (ExtensionObject, nested Variant/DataValue/DiagnosticInfo) may
  // be open at once within one decode.
  std::uint64_t max_decoding_depth = 10;
  std::uint64_t max_string_length = 65535;
  std::uint64_t max_byte_string_length = 65535;
  std::uint64_t max_array_length = 65535;
  // The longest ExtensionObject body decoded into its type; a longer one is kept as its bytes. A
  // body is a structure, not a byte string, so a client bounds it by the message it agreed to
  // receive. 0: the byte-string limit bounds it.
  std::uint64_t max_body_length = 0;
  std::uint64_t body_limit() const { return max_body_length != 0 ? max_body_length : max_byte_string_length; }
  // How many bytes of decoded values one message may make for each byte it holds (a message counts
  // as at least decoded_size_floor bytes); past that the decode fails with
  // BadEncodingLimitsExceeded. Values cost what they take in memory: array elements, boxed values,
  // bodies, heap strings. 0: no bound. The message decoder books against a DecodedSizeBudget.
  std::uint64_t max_decoded_size_ratio = 0;
  // The fewest bytes a message counts as for that bound, so that a short message with a few large
  // values still decodes (by default the smallest chunk a peer may negotiate).
  std::uint64_t decoded_size_floor = 8192;
  // The longest list a request message carries among its own fields (its operations); a longer one
  // fails with BadTooManyOperations before anything of it is made. Such a list is bounded by its
  // count alone, not booked against the decoded size. 0: they are arrays like any other.
  std::uint64_t max_request_list_length = 0;

  // Options with generous limits, for tests and local files.
  static DecodingOptions unlimited() {
    DecodingOptions o;
    o.max_string_length = std::numeric_limits<std::int32_t>::max();
    o.max_byte_string_length = std::numeric_limits<std::int32_t>::max();
    o.max_array_length = std::numeric_limits<std::int32_t>::max();
    return o;
  }
};

class BinaryReader;
class EncodingContext;

// What the allocator adds to each block it hands out, booked with every boxed value and body.
inline constexpr std::size_t kHeapBlockCost = 16;

// What the values decoded from one message may still take in memory, bytes; the readers of that
// message share it.
struct DecodedSizeBudget {
  std::size_t total = 0;
  std::size_t left = 0;
  // Set once a decode booked more than was left, so its caller can tell that refusal from others.
  bool refused = false;

  // The bound of a message of `message_bytes` under `options`; nullopt when they set none.
  static std::optional<DecodedSizeBudget> for_message(std::size_t message_bytes, const DecodingOptions& options);
};

// Priority rank of a type loader: lower ranks are asked first; loaders of equal rank keep
// the order they were added in.
class LoaderPriority {
 public:
  static constexpr LoaderPriority first() { return LoaderPriority(0); }
  static constexpr LoaderPriority early() { return LoaderPriority(1); }
  static constexpr LoaderPriority ranked(std::uint32_t n) { return LoaderPriority(n); }
  static constexpr LoaderPriority last() { return LoaderPriority(0xFFFFFFFFu); }
  constexpr std::uint32_t rank() const { return rank_; }
  friend constexpr bool operator==(LoaderPriority, LoaderPriority) = default;
  friend constexpr auto operator<=>(LoaderPriority, LoaderPriority) = default;

 private:
  explicit constexpr LoaderPriority(std::uint32_t rank) : rank_(rank) {}
  std::uint32_t rank_;
};

// Turns the body of a binary (or XML) ExtensionObject into a DynEncodable body.
class TypeLoader {
 public:
  virtual ~TypeLoader() = default;
  // `body` is limited to exactly `length` bytes (length > 0). nullopt: this loader does not know
  // `type_id`; otherwise the decoded body or the failure.
  virtual std::optional<EncodingResult<std::unique_ptr<DynEncodable>>> load(const NodeId& type_id,
                                                                           BinaryReader& body,
                                                                           const EncodingContext& ctx,
                                                                           bool binary,
                                                                           std::int32_t length) const = 0;
  virtual LoaderPriority priority() const = 0;
};

using TypeLoaderList = std::vector<std::shared_ptr<const TypeLoader>>;

// A new list of the two loaders the stack ships, in this order: the generated standard-type loader,
// then the fallback loader that keeps unknown bodies as raw bytes.
TypeLoaderList default_type_loaders();
// Adds a loader keeping the list in ascending rank: it goes before the first loader of a greater
// rank, so after the loaders of its own rank.
void add_type_loader(TypeLoaderList& list, std::shared_ptr<const TypeLoader> loader);
// The loader that answers every binary id with a ByteStringBody.
std::shared_ptr<const TypeLoader> fallback_type_loader();

// What every encoder, decoder and length function receives.
class EncodingContext {
 public:
  // The default loaders, a namespace map holding only namespace 0, default options.
  EncodingContext();
  explicit EncodingContext(DecodingOptions options);
  EncodingContext(std::shared_ptr<const NamespaceMap> namespaces, std::shared_ptr<const TypeLoaderList> loaders,
                  DecodingOptions options);

  const NamespaceMap& namespaces() const { return *namespaces_; }
  const TypeLoaderList& type_loaders() const { return *loaders_; }
  const DecodingOptions& options() const { return options_; }
  DecodingOptions& options() { return options_; }

  void set_namespaces(std::shared_ptr<const NamespaceMap> namespaces);
  void set_type_loaders(std::shared_ptr<const TypeLoaderList> loaders);
  // Adds a loader to this context's list only: the list, which other contexts may share, is copied
  // first.
  void add_type_loader(std::shared_ptr<const TypeLoader> loader);
  std::shared_ptr<const NamespaceMap> namespaces_ptr() const { return namespaces_; }
  std::shared_ptr<const TypeLoaderList> type_loaders_ptr() const { return loaders_; }

 private:
  std::shared_ptr<const NamespaceMap> namespaces_;
  std::shared_ptr<const TypeLoaderList> loaders_;
  DecodingOptions options_;
};

namespace detail {
template <class T>
inline T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    if constexpr (std::is_integral_v<T>) {
      v = std::byteswap(v);
    } else {
      using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
      U u;
      std::memcpy(&u, &v, sizeof(T));
      u = std::byteswap(u);
      std::memcpy(&v, &u, sizeof(T));
    }
  }
  return v;
}
template <class T>
inline void store_le(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    if constexpr (std::is_integral_v<T>) {
      v = std::byteswap(v);
    } else {
      using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
      U u;
      std::memcpy(&u, &v, sizeof(T));
      u = std::byteswap(u);
      std::memcpy(&v, &u, sizeof(T));
    }
  }
  std::memcpy(p, &v, sizeof(T));
}
}  // namespace detail

template <class T>
concept WireNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// Hands a reader the byte segments that follow its current one: the bodies of a message's later
// chunks, read in place.
class SegmentSource {
 public:
  virtual ~SegmentSource() = default;
  // The next segment (an empty span at the end of the data), or the failure that ends reading.
  virtual EncodingResult<std::span<const std::uint8_t>> next_segment() = 0;
  // The bytes the later segments still hold.
  virtual std::size_t bytes_after() const = 0;
};

// A bounds-checked cursor over the bytes of one message: one contiguous span, or a first span
// followed by the segments of a SegmentSource. Values that straddle two segments are gathered
// on a slow path; everything within a segment reads in place. The reader also carries the
// nesting depth of the decode it serves, so concurrent decodes never share a counter.
class BinaryReader {
 public:
  BinaryReader() = default;
  explicit BinaryReader(std::span<const std::uint8_t> data)
      : begin_(data.data()), pos_(data.data()), end_(data.data() + data.size()) {}
  // Reads `first`, then every segment `more` hands out; `more` must outlive the reader.
  BinaryReader(std::span<const std::uint8_t> first, SegmentSource& more)
      : begin_(first.data()), pos_(first.data()), end_(first.data() + first.size()), more_(&more) {}

  std::size_t remaining() const {
    return static_cast<std::size_t>(end_ - pos_) + (more_ ? more_->bytes_after() : 0);
  }
  // Bytes read so far.
  std::size_t position() const { return consumed_before_ + static_cast<std::size_t>(pos_ - begin_); }
  bool at_end() const { return pos_ == end_ && (!more_ || more_->bytes_after() == 0); }

  template <WireNumber T>
  EncodingResult<T> read() {
    T v;
    if (!try_read(v)) [[unlikely]]
      return fail(take_failure());
    return v;
  }
  // Reads without producing an Error: false when the data ends (read() gives the reason).
  template <WireNumber T>
  bool try_read(T& out) {
    if (static_cast<std::size_t>(end_ - pos_) < sizeof(T)) [[unlikely]] {
      std::uint8_t b[sizeof(T)];
      if (!gather(b, sizeof(T))) return false;
      out = detail::load_le<T>(b);
      return true;
    }
    out = detail::load_le<T>(pos_);
    pos_ += sizeof(T);
    return true;
  }
  // Any non-zero byte is true.
  EncodingResult<bool> read_bool() {
    auto b = read<std::uint8_t>();
    if (!b) [[unlikely]]
      return fail(std::move(b.error()));
    return *b != 0;
  }
  // A view of the next n bytes, advancing past them. Bytes that straddle segments are joined
  // into storage the reader keeps until its next joining read.
  EncodingResult<std::span<const std::uint8_t>> read_span(std::size_t n) {
    if (static_cast<std::size_t>(end_ - pos_) < n) [[unlikely]]
      return read_span_slow(n);
    std::span<const std::uint8_t> s(pos_, n);
    pos_ += n;
    return s;
  }
  // The next n bytes when they lie in the current segment (nullptr otherwise; nothing is read).
  const std::uint8_t* peek_contiguous(std::size_t n) const {
    return static_cast<std::size_t>(end_ - pos_) >= n ? pos_ : nullptr;
  }
  // Moves past n bytes that peek_contiguous(n) has shown to lie in the current segment.
  void advance_contiguous(std::size_t n) { pos_ += n; }
  EncodingResult<void> read_exact(std::span<std::uint8_t> out) {
    if (static_cast<std::size_t>(end_ - pos_) < out.size()) [[unlikely]] {
      if (!gather(out.data(), out.size())) return fail(take_failure());
      return {};
    }
    if (!out.empty()) std::memcpy(out.data(), pos_, out.size());
    pos_ += out.size();
    return {};
  }
  EncodingResult<void> skip(std::size_t n) {
    if (static_cast<std::size_t>(end_ - pos_) < n) [[unlikely]] {
      if (!gather(nullptr, n)) return fail(take_failure());
      return {};
    }
    pos_ += n;
    return {};
  }
  // A reader over exactly the next n bytes, sharing the current depth and budget, and this reader
  // moves past them. Bytes that straddle segments are joined into storage the new reader owns.
  EncodingResult<BinaryReader> take(std::size_t n);
  // A reader over exactly the next n bytes of the current segment (n <= what it holds), sharing
  // the current depth and budget. The parent does not advance; call skip(n) afterwards.
  BinaryReader limited(std::size_t n) const {
    BinaryReader r(std::span<const std::uint8_t>(pos_, n));
    r.depth_ = depth_;
    r.budget_ = budget_;
    return r;
  }

  // The nesting guard. enter_nested fails with "Decoding in stream aborted due maximum recursion
  // depth being reached" when max_decoding_depth guarded decodes are already open.
  EncodingResult<void> enter_nested(const DecodingOptions& options) {
    if (depth_ >= options.max_decoding_depth) [[unlikely]]
      return fail(depth_error());
    ++depth_;
    return {};
  }
  void leave_nested() { --depth_; }
  std::uint64_t depth() const { return depth_; }

  static Error depth_error();

  // The decoded-size account this reader (and every reader made from it) books against; nullptr:
  // no bound. The budget must outlive the readers.
  void set_budget(DecodedSizeBudget* budget) { budget_ = budget; }
  // Books n bytes of decoded values; BadEncodingLimitsExceeded when the budget has less left.
  EncodingResult<void> charge(std::size_t n) {
    if (!budget_) [[likely]]
      return {};
    if (budget_->left < n) [[unlikely]]
      return fail(budget_error());
    budget_->left -= n;
    return {};
  }
  // The next array count read is one of a request message's own lists (see
  // DecodingOptions::max_request_list_length); cleared by that read or by end_request_list.
  void begin_request_list() { request_list_ = true; }
  void end_request_list() { request_list_ = false; }
  // Checks a declared array count (>= 0) against the options and books its elements,
  // `element_size` bytes each, before anything is made for them.
  EncodingResult<void> admit_array(std::int64_t count, std::size_t element_size, const DecodingOptions& options) {
    if (!request_list_ && !budget_ && static_cast<std::uint64_t>(count) <= options.max_array_length) [[likely]]
      return {};
    return admit_array_slow(count, element_size, options);
  }

 private:
  // Copies n bytes that run past the current segment into dst (or drops them when dst is null),
  // moving through the later segments. False when the data ends or a segment fails; the reason
  // waits in failure_.
  bool gather(std::uint8_t* dst, std::size_t n);
  EncodingResult<std::span<const std::uint8_t>> read_span_slow(std::size_t n);
  Error take_failure();
  Error budget_error() const;
  EncodingResult<void> admit_array_slow(std::int64_t count, std::size_t element_size, const DecodingOptions& options);

  const std::uint8_t* begin_ = nullptr;
  const std::uint8_t* pos_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::uint64_t depth_ = 0;
  DecodedSizeBudget* budget_ = nullptr;
  bool request_list_ = false;
  SegmentSource* more_ = nullptr;
  std::size_t consumed_before_ = 0;
  std::shared_ptr<std::vector<std::uint8_t>> joined_;  // storage of joined reads
  std::shared_ptr<Error> failure_;                     // why the last slow read failed, when not the end
};

// RAII partner of BinaryReader::enter_nested.
class NestedScope {
 public:
  explicit NestedScope(BinaryReader& r) : r_(r) {}
  ~NestedScope() { r_.leave_nested(); }
  NestedScope(const NestedScope&) = delete;
  NestedScope& operator=(const NestedScope&) = delete;

 private:
  BinaryReader& r_;
};

// Takes the bytes of a writer in segments: the bodies of a message's chunks.
class SegmentSink {
 public:
  virtual ~SegmentSink() = default;
  // Room for the bytes that follow a full segment; an empty span when no more bytes are taken.
  virtual std::span<std::uint8_t> next_segment() = 0;
};

// Writes encoded bytes into one of three places:
// - a byte vector, grown in large steps and trimmed to the written length by finish() (or the
//   destructor); an optional limit refuses bytes beyond it;
// - the caller's buffer, written in place and never grown (size it with byte_len);
// - the segments of a SegmentSink, filled one after the other; a value that straddles two
//   segments is staged and split when the next write (or finish) comes.
// Refused bytes fail with BadEncodingError "failed to write whole buffer".
class BinaryWriter {
 public:
  explicit BinaryWriter(std::vector<std::uint8_t>& out,
                        std::size_t limit = std::numeric_limits<std::size_t>::max())
      : out_(&out), base_(out.data()), pos_(out.size()), start_(out.size()),
        limit_end_(limit > std::numeric_limits<std::size_t>::max() - out.size() ? std::numeric_limits<std::size_t>::max()
                                                                                  : out.size() + limit),
        cap_(std::min(out.size(), limit_end_)) {}
  // Grows without filling the new bytes first; prefer it wherever the result need not be a
  // std::vector.
  explicit BinaryWriter(ByteBuffer& out, std::size_t limit = std::numeric_limits<std::size_t>::max())
      : buffer_(&out), base_(out.data()), pos_(out.size()), start_(out.size()),
        limit_end_(limit > std::numeric_limits<std::size_t>::max() - out.size() ? std::numeric_limits<std::size_t>::max()
                                                                                  : out.size() + limit),
        cap_(std::min(out.size(), limit_end_)) {}
  explicit BinaryWriter(std::span<std::uint8_t> buffer)
      : base_(buffer.data()), limit_end_(buffer.size()), cap_(buffer.size()) {}
  explicit BinaryWriter(SegmentSink& sink) : sink_(&sink) {}
  ~BinaryWriter() { finish(); }
  BinaryWriter(const BinaryWriter&) = delete;
  BinaryWriter& operator=(const BinaryWriter&) = delete;

  // Bytes written by this writer.
  std::size_t written() const { return before_ + pos_ - start_ + staged_; }
  // Vector: trims the vector to the bytes written; further writes continue after them.
  // Segments: hands over the staged bytes; false when the sink refused some of them.
  bool finish() {
    if (sink_) return flush_staged();
    if (out_ && out_->size() != pos_) {
      out_->resize(pos_);
      base_ = out_->data();
      cap_ = std::min(out_->size(), limit_end_);
    }
    if (buffer_ && buffer_->size() != pos_) {
      buffer_->resize(pos_);
      base_ = buffer_->data();
      cap_ = std::min(buffer_->size(), limit_end_);
    }
    return true;
  }

  EncodingResult<void> write_all(std::span<const std::uint8_t> bytes) {
    if (cap_ - pos_ < bytes.size()) [[unlikely]]
      return write_all_slow(bytes);
    if (!bytes.empty()) std::memcpy(base_ + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
    return {};
  }
  template <WireNumber T>
  EncodingResult<void> write(T v) {
    std::uint8_t* p = reserve(sizeof(T));
    if (!p) [[unlikely]]
      return fail(Error::write_full());
    detail::store_le(p, v);
    return {};
  }
  EncodingResult<void> write_bool(bool v) { return write<std::uint8_t>(v ? 1 : 0); }

  // Space for n more bytes, advancing past them; nullptr when the limit forbids. Meant for small
  // fixed-size values: long byte runs go through write_all, which splits them over segments
  // without staging.
  [[gnu::always_inline]] std::uint8_t* reserve(std::size_t n) {
    if (cap_ - pos_ < n) [[unlikely]]
      return reserve_slow(n);
    std::uint8_t* p = base_ + pos_;
    pos_ += n;
    return p;
  }

 private:
  std::uint8_t* reserve_slow(std::size_t n);
  EncodingResult<void> write_all_slow(std::span<const std::uint8_t> bytes);
  // Segments: copies bytes into the current and following segments; false when the sink refuses.
  bool spill(const std::uint8_t* p, std::size_t n);
  bool flush_staged();

  std::vector<std::uint8_t>* out_ = nullptr;
  ByteBuffer* buffer_ = nullptr;
  SegmentSink* sink_ = nullptr;
  std::uint8_t* base_ = nullptr;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
  std::size_t limit_end_ = 0;  // vector: absolute position the limit allows
  std::size_t cap_ = 0;        // writable end of base_
  std::size_t before_ = 0;     // segments: bytes in the segments already filled
  std::size_t staged_ = 0;     // segments: bytes handed out by reserve that wait in stage_
  std::size_t seg_end_ = 0;    // segments: the current segment's size (cap_ is 0 while staging)
  bool refused_ = false;
  std::vector<std::uint8_t> stage_;
};

// ---------------------------------------------------------------------------------------------
// The codec customisation point. A type T is encodable when Codec<T> offers
//   static EncodingResult<void> encode(BinaryWriter&, const T&, const EncodingContext&);
//   static EncodingResult<T> decode(BinaryReader&, const EncodingContext&);
//   static std::size_t byte_len(const T&, const EncodingContext&);
// The primary template forwards to members: v.encode_binary(w, ctx), T::decode_binary(r, ctx),
// v.byte_len(ctx). Numbers, bool and optional<vector<T>> (arrays) are specialised below.

template <class T>
struct Codec {
  static EncodingResult<void> encode(BinaryWriter& w, const T& v, const EncodingContext& ctx) {
    return v.encode_binary(w, ctx);
  }
  static EncodingResult<T> decode(BinaryReader& r, const EncodingContext& ctx) { return T::decode_binary(r, ctx); }
  static std::size_t byte_len(const T& v, const EncodingContext& ctx) { return v.byte_len(ctx); }
};

template <WireNumber T>
struct Codec<T> {
  static EncodingResult<void> encode(BinaryWriter& w, T v, const EncodingContext&) { return w.write<T>(v); }
  static EncodingResult<T> decode(BinaryReader& r, const EncodingContext&) { return r.read<T>(); }
  static std::size_t byte_len(T, const EncodingContext&) { return sizeof(T); }
};

template <>
struct Codec<bool> {
  static EncodingResult<void> encode(BinaryWriter& w, bool v, const EncodingContext&) { return w.write_bool(v); }
  static EncodingResult<bool> decode(BinaryReader& r, const EncodingContext&) { return r.read_bool(); }
  static std::size_t byte_len(bool, const EncodingContext&) { return 1; }
};

template <>
struct Codec<StatusCode> {
  static EncodingResult<void> encode(BinaryWriter& w, StatusCode v, const EncodingContext&) {
    return w.write<std::uint32_t>(v.bits());
  }
  static EncodingResult<StatusCode> decode(BinaryReader& r, const EncodingContext&) {
    std::uint32_t v;
    if (!r.try_read(v)) [[unlikely]]
      return fail(Error::read_eof());
    return StatusCode(v);
  }
  static std::size_t byte_len(StatusCode, const EncodingContext&) { return 4; }
};

template <class T>
inline EncodingResult<void> encode_binary(BinaryWriter& w, const T& v, const EncodingContext& ctx) {
  return Codec<T>::encode(w, v, ctx);
}
template <class T>
inline EncodingResult<T> decode_binary(BinaryReader& r, const EncodingContext& ctx) {
  return Codec<T>::decode(r, ctx);
}
template <class T>
inline std::size_t byte_len(const T& v, const EncodingContext& ctx) {
  return Codec<T>::byte_len(v, ctx);
}

// Largest length or count that fits the i32 prefix of the wire.
inline constexpr std::size_t kMaxWireLength = 2147483647;

Error length_limit_error(std::string_view what, std::size_t length);  // encoding side, > i32
Error array_negative_error();
Error array_limit_error(std::int64_t length, std::uint64_t limit);

// Array rule: i32 count (-1 for absent), then the elements.
template <class T>
struct Codec<std::optional<std::vector<T>>> {
  using Vec = std::optional<std::vector<T>>;
  static EncodingResult<void> encode(BinaryWriter& w, const Vec& v, const EncodingContext& ctx) {
    if (!v) return w.write<std::int32_t>(-1);
    if (v->size() > kMaxWireLength) [[unlikely]]
      return fail(length_limit_error("Array", v->size()));
    if (auto e = w.write<std::int32_t>(static_cast<std::int32_t>(v->size())); !e) return e;
    if constexpr (WireNumber<T> && std::endian::native == std::endian::little) {
      return w.write_all(std::span(reinterpret_cast<const std::uint8_t*>(v->data()), v->size() * sizeof(T)));
    } else {
      for (const auto& e : *v) {
        if (auto r = Codec<T>::encode(w, e, ctx); !r) return r;
      }
      return {};
    }
  }
  static EncodingResult<Vec> decode(BinaryReader& r, const EncodingContext& ctx) {
    auto n = r.read<std::int32_t>();
    if (!n) return fail(std::move(n.error()));
    if (*n == -1) return Vec{};
    if (*n < -1) return fail(array_negative_error());
    if (auto admitted = r.admit_array(*n, sizeof(T), ctx.options()); !admitted) return fail(std::move(admitted.error()));
    std::vector<T> out;
    std::size_t count = static_cast<std::size_t>(*n);
    if constexpr (WireNumber<T> && std::endian::native == std::endian::little) {
      auto bytes = r.read_span(count * sizeof(T));
      if (!bytes) return fail(std::move(bytes.error()));
      out.resize(count);
      if (count) std::memcpy(out.data(), bytes->data(), count * sizeof(T));
    } else {
      // Every element takes at least one byte, so the reserve never exceeds the input.
      out.reserve(std::min(count, r.remaining()));
      for (std::size_t i = 0; i < count; ++i) {
        if constexpr (requires(T& t) { T::decode_into(r, ctx, t); }) {
          // Decoded in place: no temporary element is made and moved.
          out.emplace_back();
          if (auto e = T::decode_into(r, ctx, out.back()); !e) return fail(std::move(e.error()));
        } else {
          auto e = Codec<T>::decode(r, ctx);
          if (!e) return fail(std::move(e.error()));
          out.push_back(std::move(*e));
        }
      }
    }
    return Vec(std::move(out));
  }
  static std::size_t byte_len(const Vec& v, const EncodingContext& ctx) {
    if (!v) return 4;
    if constexpr (WireNumber<T>) {
      return 4 + v->size() * sizeof(T);
    } else {
      std::size_t n = 4;
      for (const auto& e : *v) n += Codec<T>::byte_len(e, ctx);
      return n;
    }
  }
};

// Encodes a value into a fresh buffer sized once from its byte_len; no byte is written twice.
template <class T>
EncodingResult<ByteBuffer> encode_to_vec(const T& v, const EncodingContext& ctx) {
  ByteBuffer out;
  out.reserve(Codec<T>::byte_len(v, ctx));
  {
    BinaryWriter w(out);
    if (auto e = Codec<T>::encode(w, v, ctx); !e) return fail(std::move(e.error()));
  }
  return out;
}
// Encodes a value into the caller's buffer, which byte_len sized; returns the bytes written.
template <class T>
EncodingResult<std::size_t> encode_into(const T& v, std::span<std::uint8_t> buffer, const EncodingContext& ctx) {
  BinaryWriter w(buffer);
  if (auto e = Codec<T>::encode(w, v, ctx); !e) return fail(std::move(e.error()));
  return w.written();
}
// Decodes one value from the front of `bytes`.
template <class T>
EncodingResult<T> decode_from(std::span<const std::uint8_t> bytes, const EncodingContext& ctx) {
  BinaryReader r(bytes);
  return Codec<T>::decode(r, ctx);
}

}  // namespace tarnwick_types
