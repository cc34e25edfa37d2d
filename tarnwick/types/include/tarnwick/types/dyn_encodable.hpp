#pragma once

// The body interface of an ExtensionObject: any structure carried type-erased.

#include <cstdint>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "tarnwick/types/debug.hpp"
#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/node_id.hpp"

namespace tarnwick_types {

// override_encoding answers: 255 "none" (binary, every generated structure), 0 binary, 1 XML.
inline constexpr std::uint8_t kEncodingNone = 255;
inline constexpr std::uint8_t kEncodingBinary = 0;
inline constexpr std::uint8_t kEncodingXml = 1;

class DynEncodable {
 public:
  virtual ~DynEncodable() = default;

  // Identity of the concrete type (for downcasting with as<T>()).
  virtual const std::type_info& type_id() const { return typeid(*this); }
  virtual void fmt_debug(DebugWriter& w) const = 0;
  virtual EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext& ctx) const = 0;
  virtual std::size_t byte_len(const EncodingContext& ctx) const = 0;
  // DefaultBinary encoding object id (namespace 0, numeric, no URI, server 0 for standard types).
  virtual ExpandedNodeId binary_encoding_id() const = 0;
  virtual ExpandedNodeId data_type_id() const = 0;
  virtual std::unique_ptr<DynEncodable> clone_box() const = 0;
  virtual bool dyn_eq(const DynEncodable& other) const = 0;
  virtual std::string_view type_name() const = 0;
  virtual std::uint8_t override_encoding() const { return kEncodingNone; }

  // Borrowed view of the concrete record, or nullptr when it is another type.
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }
  template <class T>
  T* as() {
    return dynamic_cast<T*>(this);
  }
};

// Helper base for structures: implements type_id/clone_box/dyn_eq/encode/byte_len from the
// record's own members (operator==, encode_binary, byte_len, fmt_debug). Derived supplies ids and name.
template <class Derived>
class DynEncodableBase : public DynEncodable {
 public:
  std::unique_ptr<DynEncodable> clone_box() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
  bool dyn_eq(const DynEncodable& other) const override {
    const Derived* o = other.as<Derived>();
    return o && typeid(other) == typeid(Derived) && *o == static_cast<const Derived&>(*this);
  }
};

// Keeps the body of an XML-encoded ExtensionObject undecoded.
class XmlBody final : public DynEncodable {
 public:
  XmlBody() = default;
  XmlBody(std::vector<std::uint8_t> raw_bytes, NodeId id, std::string tag = "XmlElement") :
      raw(std::move(raw_bytes)), encoding_id(std::move(id)), tag_name(std::move(tag)) {}

  std::vector<std::uint8_t> raw;
  NodeId encoding_id;
  std::string tag_name;

  void fmt_debug(DebugWriter& w) const override;
  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext& ctx) const override;
  std::size_t byte_len(const EncodingContext&) const override { return raw.size(); }
  ExpandedNodeId binary_encoding_id() const override { return ExpandedNodeId(encoding_id); }
  ExpandedNodeId data_type_id() const override { return ExpandedNodeId(encoding_id); }
  std::unique_ptr<DynEncodable> clone_box() const override { return std::make_unique<XmlBody>(*this); }
  bool dyn_eq(const DynEncodable& other) const override;
  std::string_view type_name() const override { return "tarnwick_types::type_loader::fallback::XmlBody"; }
  std::uint8_t override_encoding() const override { return kEncodingXml; }
  friend bool operator==(const XmlBody& a, const XmlBody& b) {
    return a.raw == b.raw && a.encoding_id == b.encoding_id && a.tag_name == b.tag_name;
  }
};

// Keeps the body of a binary ExtensionObject whose type no loader decodes.
class ByteStringBody final : public DynEncodable {
 public:
  ByteStringBody() = default;
  ByteStringBody(std::vector<std::uint8_t> raw_bytes, NodeId id) :
      raw(std::move(raw_bytes)), encoding_id(std::move(id)) {}

  std::vector<std::uint8_t> raw;
  NodeId encoding_id;

  void fmt_debug(DebugWriter& w) const override;
  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext& ctx) const override;
  std::size_t byte_len(const EncodingContext&) const override { return raw.size(); }
  ExpandedNodeId binary_encoding_id() const override { return ExpandedNodeId(encoding_id); }
  ExpandedNodeId data_type_id() const override { return ExpandedNodeId(encoding_id); }
  std::unique_ptr<DynEncodable> clone_box() const override { return std::make_unique<ByteStringBody>(*this); }
  bool dyn_eq(const DynEncodable& other) const override;
  std::string_view type_name() const override { return "tarnwick_types::type_loader::fallback::ByteStringBody"; }
  std::uint8_t override_encoding() const override { return kEncodingBinary; }
  friend bool operator==(const ByteStringBody& a, const ByteStringBody& b) {
    return a.raw == b.raw && a.encoding_id == b.encoding_id;
  }
};

}  // namespace tarnwick_types
