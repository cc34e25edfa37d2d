#include "tarnwick/types/encoding.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <lumvar/log.hpp>

#include "tarnwick/types/debug.hpp"
#include "tarnwick/types/dyn_encodable.hpp"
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
    case ErrorContextKind::Array: w.write(context == "Variant array do not match outer type" ? "ContentMismatch" : "InvalidDimensions"); break;
    case ErrorContextKind::NumericRange: w.write("NumericRangeError"); break;
  }
  s.end_entry();
}

std::string Error::debug_text() const { return tarnwick_types::debug_text(*this); }

Error BinaryReader::depth_error() {
  return Error::decoding("Decoding in stream aborted due maximum recursion depth being reached");
}

std::uint8_t* BinaryWriter::reserve_slow(std::size_t n) {
  if (n > limit_end_ - pos_) return nullptr;
  std::size_t need = pos_ + n;
  if (need > out_->size()) out_->resize(std::max<std::size_t>({need, out_->size() * 2, 256}));
  cap_ = std::min(out_->size(), limit_end_);
  std::uint8_t* p = out_->data() + pos_;
  pos_ += n;
  return p;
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

class FallbackLoader final : public TypeLoader {
 public:
  std::optional<EncodingResult<std::unique_ptr<DynEncodable>>> load(const NodeId& type_id, BinaryReader& body,
                                                                   const EncodingContext&, bool binary,
                                                                   std::int32_t length) const override {
    if (!binary) return std::nullopt;
    auto bytes = body.read_span(static_cast<std::size_t>(length));
    if (!bytes) return EncodingResult<std::unique_ptr<DynEncodable>>(fail(std::move(bytes.error())));
    std::unique_ptr<DynEncodable> b =
        std::make_unique<ByteStringBody>(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), type_id);
    return EncodingResult<std::unique_ptr<DynEncodable>>(std::move(b));
  }
  LoaderPriority priority() const override { return LoaderPriority::last(); }
};

struct Registry {
  std::mutex mutex;
  TypeLoaderList registered;
  std::shared_ptr<const TypeLoaderList> cached;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

// Provided by the generated structures (the standard-type loader); nullptr until they exist.
std::shared_ptr<const TypeLoader> generated_type_loader();

std::shared_ptr<const TypeLoader> fallback_type_loader() {
  static const std::shared_ptr<const TypeLoader> loader = std::make_shared<FallbackLoader>();
  return loader;
}

void register_type_loader(std::shared_ptr<const TypeLoader> loader) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.registered.push_back(std::move(loader));
  r.cached.reset();
}

std::shared_ptr<const TypeLoaderList> standard_type_loaders() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.cached) {
    TypeLoaderList list;
    if (auto g = generated_type_loader()) list.push_back(std::move(g));
    list.insert(list.end(), r.registered.begin(), r.registered.end());
    list.push_back(fallback_type_loader());
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return a->priority() < b->priority();
    });
    r.cached = std::make_shared<const TypeLoaderList>(std::move(list));
  }
  return r.cached;
}

namespace {
std::shared_ptr<const NamespaceMap> default_namespaces() {
  static const std::shared_ptr<const NamespaceMap> map = std::make_shared<const NamespaceMap>();
  return map;
}
}  // namespace

EncodingContext::EncodingContext() : namespaces_(default_namespaces()), loaders_(standard_type_loaders()) {}
EncodingContext::EncodingContext(DecodingOptions options) :
    namespaces_(default_namespaces()), loaders_(standard_type_loaders()), options_(options) {}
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

}  // namespace tarnwick_types
