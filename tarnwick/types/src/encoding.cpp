/*
 * Holds the slow paths of the binary reader and writer, the error texts and limits they use, and
 * the type loaders and namespaces of an encoding context. The reader joins values that cross input
 * segments; the writer grows its buffer or splits a value over output segments. A decoded-size
 * budget and array limits are checked before elements are read. An encoding context shares
 * immutable default lists and replaces its own list when a loader is added.
 */
#include "tarnwick/types/encoding.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <lumvar/log.hpp>

#include "tarnwick/types/debug.hpp"
#include "tarnwick/types/dyn_encodable.hpp"
#include "tarnwick/types/extension_object.hpp"
#include "tarnwick/types/node_id.hpp"

namespace tarnwick_types {

Error Error::read_eof() {
  return with_kind(StatusCode::BadDecodingError, "failed to fill whole buffer", ErrorContextKind::Io);
}
Error Error::write_full() {
  return with_kind(StatusCode::BadEncodingError, "failed to write whole buffer", ErrorContextKind::Io);
}

std::string Error::fmt_text() const {
  std::string s = status.text();
  s += ": ";
  s += context;
  return s;
}

// Logs the full text first, because the returned status no longer carries the context.
StatusCode Error::into_status_code() const {
  LUMVAR_ERROR("tarnwick_types::encoding", fmt_text());
  return status;
}

std::string status_code_into_io_error(StatusCode status) { return "StatusCode " + status.text(); }

std::string Error::into_io_error_text() const { return status_code_into_io_error(status); }

void Error::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Record, "Error");
  s.field("status", status);
  s.field("request_id", request_id);
  s.field("request_handle", request_handle);
  s.begin_entry("context");
  switch (context_kind) {
    case ErrorContextKind::Message: debug_quoted(w, context); break;
    case ErrorContextKind::Io: {
      w.write("Error { kind: UnexpectedEof, message: ");
      debug_quoted(w, context);
      w.write(" }");
      break;
    }
    // The context text itself picks the name, so this literal must stay equal to the text given
    // where the error is made; any other text prints InvalidDimensions.
    case ErrorContextKind::Array: w.write(context == "Variant array do not match outer type" ? "ContentMismatch" : "InvalidDimensions"); break;
    case ErrorContextKind::NumericRange: w.write("NumericRangeError"); break;
  }
  s.end_entry();
}

std::string Error::debug_text() const { return tarnwick_types::debug_text(*this); }

Error BinaryReader::depth_error() {
  return Error::decoding("Decoding in stream aborted due maximum recursion depth being reached");
}

// ---------------------------------------------------------------------------------------------
// Reader slow paths: values that run past the current segment.

bool BinaryReader::gather(std::uint8_t* dst, std::size_t n) {
  failure_.reset();
  if (!more_ || remaining() < n) return false;
  while (true) {
    const std::size_t c = std::min(n, static_cast<std::size_t>(end_ - pos_));
    if (dst && c) {
      std::memcpy(dst, pos_, c);
      dst += c;
    }
    pos_ += c;
    n -= c;
    if (n == 0) return true;
    auto seg = more_->next_segment();
    if (!seg) {
      // Kept for take_failure, so the source's own error reaches the caller. An empty segment
      // means the end and leaves failure_ unset, which is reported as end of input.
      failure_ = std::make_shared<Error>(std::move(seg.error()));
      return false;
    }
    if (seg->empty()) return false;
    // Must run before the pointers move, since it needs the size of the segment being left.
    consumed_before_ += static_cast<std::size_t>(end_ - begin_);
    begin_ = pos_ = seg->data();
    end_ = begin_ + seg->size();
  }
}

Error BinaryReader::take_failure() {
  if (!failure_) return Error::read_eof();
  Error e = std::move(*failure_);
  failure_.reset();
  return e;
}

EncodingResult<std::span<const std::uint8_t>> BinaryReader::read_span_slow(std::size_t n) {
  // The length was checked against the data before anything is allocated.
  if (!more_ || remaining() < n) return fail(Error::read_eof());
  auto joined = std::make_shared<std::vector<std::uint8_t>>(n);
  if (!gather(joined->data(), n)) return fail(take_failure());
  // The span points into this block, so it lives as long as joined_ holds it; the next slow read
  // replaces the block.
  joined_ = std::move(joined);
  return std::span<const std::uint8_t>(*joined_);
}

// Gives a reader limited to the next n bytes and moves this one past them. Depth and budget are
// carried over, so nesting a body does not escape either limit.
EncodingResult<BinaryReader> BinaryReader::take(std::size_t n) {
  if (static_cast<std::size_t>(end_ - pos_) >= n) {
    // No copy is made here: the new reader looks into the current segment, whose bytes must
    // outlive it.
    BinaryReader r(std::span<const std::uint8_t>(pos_, n));
    r.depth_ = depth_;
    r.budget_ = budget_;
    pos_ += n;
    return r;
  }
  auto joined = read_span_slow(n);
  if (!joined) return fail(std::move(joined.error()));
  BinaryReader r(*joined);
  r.depth_ = depth_;
  r.budget_ = budget_;
  r.joined_ = std::move(joined_);  // the new reader keeps its bytes alive
  return r;
}

// ---------------------------------------------------------------------------------------------
// Decoded-size bound and request lists.

std::optional<DecodedSizeBudget> DecodedSizeBudget::for_message(std::size_t message_bytes,
                                                                const DecodingOptions& options) {
  // A ratio of 0 turns the bound off. Otherwise small messages count as the floor: with ratio 10
  // and floor 1000, 50 bytes allow 10000 and 5000 bytes allow 50000. A product that overflows
  // becomes the largest size.
  if (options.max_decoded_size_ratio == 0) return std::nullopt;
  const std::size_t counted = std::max<std::size_t>(message_bytes, options.decoded_size_floor);
  std::size_t total = 0;
  if (__builtin_mul_overflow(counted, options.max_decoded_size_ratio, &total))
    total = std::numeric_limits<std::size_t>::max();
  return DecodedSizeBudget{total, total, false};
}

Error BinaryReader::budget_error() const {
  // Marks the budget itself, so its holder can tell a refusal on size from other decoding errors.
  // budget_ must be set.
  budget_->refused = true;
  return Error::make(StatusCode::BadEncodingLimitsExceeded,
                     fmt::format("Message decodes into more than its bound of {} bytes", budget_->total));
}

EncodingResult<void> BinaryReader::admit_array_slow(std::int64_t count, std::size_t element_size,
                                                    const DecodingOptions& options) {
  const auto n = static_cast<std::uint64_t>(count);
  if (request_list_) {
    // Cleared at once, so the exemption covers one array and those nested in its entries meet the
    // ordinary limits.
    request_list_ = false;
    // A request's own list is bounded by its count: up to one past the largest operation limit it
    // decodes, so that the service answers it; a longer one is refused here, unread.
    if (options.max_request_list_length != 0) {
      if (n > options.max_request_list_length)
        return fail(Error::make(StatusCode::BadTooManyOperations,
                                fmt::format("Request list of {} entries exceeds the limit {}", count,
                                            options.max_request_list_length)));
      return {};
    }
  }
  if (n > options.max_array_length) return fail(array_limit_error(count, options.max_array_length));
  if (!budget_) return {};
  std::size_t bytes = 0;
  // A byte count too large to represent is over any budget, so overflow is refused instead of
  // wrapping to a small charge.
  if (__builtin_mul_overflow(static_cast<std::size_t>(n), element_size, &bytes)) return fail(budget_error());
  return charge(bytes);
}

// ---------------------------------------------------------------------------------------------
// Writer slow paths: growth of a vector, and segments.

std::uint8_t* BinaryWriter::reserve_slow(std::size_t n) {
  if (sink_) {
    // The caller has filled the stage by now, so those bytes must go out before newer ones.
    if (!flush_staged()) return nullptr;
    while (true) {
      const std::size_t room = cap_ - pos_;
      if (room >= n) {
        std::uint8_t* p = base_ + pos_;
        pos_ += n;
        return p;
      }
      // Some room is left but too little: leaving the loop stages the value, so the tail of this
      // segment is used. A full segment is replaced and tried again.
      if (room != 0) break;
      before_ += pos_;
      auto seg = sink_->next_segment();
      if (seg.empty()) {
        refused_ = true;
        return nullptr;
      }
      base_ = seg.data();
      pos_ = 0;
      cap_ = seg_end_ = seg.size();
    }
    // The value straddles two segments: it is written into the stage and split by the next
    // write or by finish. cap_ = pos_ sends every write to this slow path until then.
    if (stage_.size() < n) stage_.resize(n);
    staged_ = n;
    cap_ = pos_;
    return stage_.data();
  }
  if (!out_ && !buffer_) return nullptr;  // the caller's buffer never grows
  // Compared by subtraction so that a huge n cannot overflow. Nothing has changed yet when this
  // fails.
  if (n > limit_end_ - pos_) return nullptr;
  std::size_t need = pos_ + n;
  if (buffer_) {
    // Growing costs nothing up to the capacity already there (the bytes are not filled), so a
    // buffer reserved for the whole value is sized once.
    if (need > buffer_->size())
      buffer_->resize(std::max<std::size_t>({need, buffer_->capacity(), buffer_->size() * 2, 256}));
    base_ = buffer_->data();
    cap_ = std::min(buffer_->size(), limit_end_);
  } else {
    // Doubling keeps repeated small writes cheap: a full 256-byte vector that needs 300 grows to
    // 512. The vector can thus be longer than what is written; pos_ marks the real end.
    if (need > out_->size()) out_->resize(std::max<std::size_t>({need, out_->size() * 2, 256}));
    // Resizing may move the storage, so base_ is read again; cap_ stays within the limit even if
    // the vector is larger.
    base_ = out_->data();
    cap_ = std::min(out_->size(), limit_end_);
  }
  std::uint8_t* p = base_ + pos_;
  pos_ += n;
  return p;
}

EncodingResult<void> BinaryWriter::write_all_slow(std::span<const std::uint8_t> bytes) {
  if (sink_) {
    // The source bytes already exist, so they are split straight into segments without the stage.
    if (!flush_staged() || !spill(bytes.data(), bytes.size())) return fail(Error::write_full());
    return {};
  }
  std::uint8_t* p = reserve_slow(bytes.size());
  if (!p) return fail(Error::write_full());
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return {};
}

// Copies what fits, then goes on in the next segment. With 3 bytes of room, 8 bytes are split into
// 3 and 5.
bool BinaryWriter::spill(const std::uint8_t* p, std::size_t n) {
  if (refused_) return false;
  while (true) {
    const std::size_t c = std::min(n, cap_ - pos_);
    if (c) {
      std::memcpy(base_ + pos_, p, c);
      p += c;
      pos_ += c;
      n -= c;
    }
    if (n == 0) return true;
    before_ += pos_;
    auto seg = sink_->next_segment();
    if (seg.empty()) {
      // pos_ is already counted in before_, so it is reset to keep the total right; refused_ makes
      // later calls fail.
      pos_ = 0;
      cap_ = seg_end_ = 0;
      base_ = nullptr;
      refused_ = true;
      return false;
    }
    base_ = seg.data();
    pos_ = 0;
    cap_ = seg_end_ = seg.size();
  }
}

bool BinaryWriter::flush_staged() {
  if (refused_) return false;
  if (staged_ == 0) return true;
  const std::size_t n = staged_;
  staged_ = 0;
  // Restores the real end of the segment, which staging had hidden. Without this, spill would see
  // no room and skip the tail.
  cap_ = seg_end_;
  return spill(stage_.data(), n);
}

Error length_limit_error(std::string_view what, std::size_t length) {
  return Error::make(StatusCode::BadEncodingLimitsExceeded,
                     fmt::format("{} length {} exceeds the encodable limit {}", what, length, kMaxWireLength));
}
Error array_negative_error() { return Error::decoding("Array length is negative value and invalid"); }
Error array_limit_error(std::int64_t length, std::uint64_t limit) {
  return Error::decoding(fmt::format("Array length {} exceeds decoding limit {}", length, limit));
}

// ---------------------------------------------------------------------------------------------
// Type loaders.

namespace {

// Takes any binary body that earlier loaders left and keeps it undecoded under its type id. For
// other encodings nullopt means it declines. length must not be negative, since it is cast to an
// unsigned size.
class FallbackLoader final : public TypeLoader {
 public:
  std::optional<EncodingResult<std::unique_ptr<DynEncodable>>> load(const NodeId& type_id, BinaryReader& body,
                                                                   const EncodingContext&, bool binary,
                                                                   std::int32_t length) const override {
    if (!binary) return std::nullopt;
    return read_raw_body(type_id, body, static_cast<std::size_t>(length), false);
  }
  LoaderPriority priority() const override { return LoaderPriority::last(); }
};

}  // namespace

// Provided by the generated structures (the standard-type loader); nullptr until they exist.
std::shared_ptr<const TypeLoader> generated_type_loader();

std::shared_ptr<const TypeLoader> fallback_type_loader() {
  static const std::shared_ptr<const TypeLoader> loader = std::make_shared<FallbackLoader>();
  return loader;
}

TypeLoaderList default_type_loaders() {
  TypeLoaderList list;
  if (auto g = generated_type_loader()) list.push_back(std::move(g));
  list.push_back(fallback_type_loader());
  return list;
}

// Keeps the list sorted by ascending priority, with equal ones in order of addition: adding 5 to
// 1, 5, 9 puts it just before 9. The list must already be sorted.
void add_type_loader(TypeLoaderList& list, std::shared_ptr<const TypeLoader> loader) {
  const auto rank = loader->priority();
  auto at = std::find_if(list.begin(), list.end(), [&](const auto& l) { return l->priority() > rank; });
  list.insert(at, std::move(loader));
}

namespace {
std::shared_ptr<const NamespaceMap> default_namespaces() {
  static const std::shared_ptr<const NamespaceMap> map = std::make_shared<const NamespaceMap>();
  return map;
}
// Contexts made without a list share one default list; it never changes, and adding a loader to
// a context copies it first.
std::shared_ptr<const TypeLoaderList> shared_default_loaders() {
  static const std::shared_ptr<const TypeLoaderList> list = std::make_shared<const TypeLoaderList>(default_type_loaders());
  return list;
}
}  // namespace

EncodingContext::EncodingContext() : namespaces_(default_namespaces()), loaders_(shared_default_loaders()) {}
EncodingContext::EncodingContext(DecodingOptions options) :
    namespaces_(default_namespaces()), loaders_(shared_default_loaders()), options_(options) {}
// A null loader list means no loaders at all, not the defaults; a null namespace map means the
// shared default map. Neither member is ever left null, which add_type_loader relies on.
EncodingContext::EncodingContext(std::shared_ptr<const NamespaceMap> namespaces,
                                 std::shared_ptr<const TypeLoaderList> loaders, DecodingOptions options) :
    namespaces_(namespaces ? std::move(namespaces) : default_namespaces()),
    loaders_(loaders ? std::move(loaders) : std::make_shared<const TypeLoaderList>()),
    options_(options) {}

void EncodingContext::set_namespaces(std::shared_ptr<const NamespaceMap> namespaces) {
  namespaces_ = namespaces ? std::move(namespaces) : default_namespaces();
}
void EncodingContext::set_type_loaders(std::shared_ptr<const TypeLoaderList> loaders) {
  loaders_ = loaders ? std::move(loaders) : std::make_shared<const TypeLoaderList>();
}
void EncodingContext::add_type_loader(std::shared_ptr<const TypeLoader> loader) {
  // Works on a copy, so contexts that share the old list, and anyone reading it, see no change.
  auto list = std::make_shared<TypeLoaderList>(*loaders_);
  tarnwick_types::add_type_loader(*list, std::move(loader));
  loaders_ = std::move(list);
}

}  // namespace tarnwick_types
