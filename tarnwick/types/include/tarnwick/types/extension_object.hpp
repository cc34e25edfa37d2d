#pragma once

#include <memory>

#include "tarnwick/types/dyn_encodable.hpp"

namespace tarnwick_types {

// A structure of any type carried type-erased; an object without a body encodes as 00 00 00.
class ExtensionObject {
 public:
  ExtensionObject() = default;
  explicit ExtensionObject(std::unique_ptr<DynEncodable> b) : body(std::move(b)) {}
  template <class T>
    requires std::is_base_of_v<DynEncodable, T>
  static ExtensionObject from(T value) {
    return ExtensionObject(std::make_unique<T>(std::move(value)));
  }
  static ExtensionObject null() { return ExtensionObject(); }

  ExtensionObject(const ExtensionObject& o) : body(o.body ? o.body->clone_box() : nullptr) {}
  ExtensionObject& operator=(const ExtensionObject& o) {
    if (this != &o) body = o.body ? o.body->clone_box() : nullptr;
    return *this;
  }
  ExtensionObject(ExtensionObject&&) noexcept = default;
  ExtensionObject& operator=(ExtensionObject&&) noexcept = default;

  std::unique_ptr<DynEncodable> body;

  bool is_null() const { return !body; }
  template <class T>
  const T* as() const {
    return body ? body->as<T>() : nullptr;
  }
  template <class T>
  T* as() {
    return body ? body->as<T>() : nullptr;
  }

  void fmt_debug(DebugWriter& w) const;
  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext& ctx) const;
  static EncodingResult<ExtensionObject> decode_binary(BinaryReader& r, const EncodingContext& ctx);
  // Decodes with the body kept as the bytes it came in (a ByteStringBody or XmlBody), whatever
  // its type: for an object nobody reads, which then costs no more than its bytes.
  static EncodingResult<ExtensionObject> decode_kept_raw(BinaryReader& r, const EncodingContext& ctx);
  std::size_t byte_len(const EncodingContext& ctx) const;

  friend bool operator==(const ExtensionObject& a, const ExtensionObject& b) {
    if (!a.body || !b.body) return !a.body && !b.body;
    return a.body->dyn_eq(*b.body);
  }
};

// The next `length` bytes of `body` as a body that keeps them (XmlBody or ByteStringBody), naming
// `type_id`; booked against the reader's decoded-size budget.
EncodingResult<std::unique_ptr<DynEncodable>> read_raw_body(const NodeId& type_id, BinaryReader& body,
                                                            std::size_t length, bool xml);

// Asks the context's loaders in order for the body of `type_id`; `body` holds exactly the body.
EncodingResult<std::unique_ptr<DynEncodable>> load_extension_body(const NodeId& type_id, BinaryReader& body,
                                                                  const EncodingContext& ctx, std::int32_t length);

}  // namespace tarnwick_types
