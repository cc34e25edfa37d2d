#pragma once

// Maps a FieldKind to the C++ type that holds it, so that the runtime's operations are written once
// per kind as generic lambdas.

#include <cstdint>
#include <optional>
#include <vector>

#include "tarnwick/types/date_time.hpp"
#include "tarnwick/types/extension_object.hpp"
#include "tarnwick/types/guid.hpp"
#include "tarnwick/types/localized_text.hpp"
#include "tarnwick/types/node_id.hpp"
#include "tarnwick/types/numeric_range.hpp"
#include "tarnwick/types/status_code.hpp"
#include "tarnwick/types/string.hpp"
#include "tarnwick/types/structs/descriptors.hpp"
#include "tarnwick/types/variant.hpp"

namespace tarnwick_types::structs_detail {

template <class T>
struct Tag {
  using type = T;
};

// X(Kind, HeldType) for every built-in kind.
#define TARNWICK_BUILTIN_FIELD_KINDS(X) \
  X(Boolean, bool)                       \
  X(SByte, std::int8_t)                  \
  X(Byte, std::uint8_t)                  \
  X(Int16, std::int16_t)                 \
  X(UInt16, std::uint16_t)               \
  X(Int32, std::int32_t)                 \
  X(UInt32, std::uint32_t)               \
  X(Int64, std::int64_t)                 \
  X(UInt64, std::uint64_t)               \
  X(Float, float)                        \
  X(Double, double)                      \
  X(String, UAString)                    \
  X(ByteString, ByteString)              \
  X(XmlElement, XmlElement)              \
  X(DateTime, DateTime)                  \
  X(Guid, Guid)                          \
  X(NodeId, NodeId)                      \
  X(ExpandedNodeId, ExpandedNodeId)      \
  X(StatusCode, StatusCode)              \
  X(QualifiedName, QualifiedName)        \
  X(LocalizedText, LocalizedText)        \
  X(ExtensionObject, ExtensionObject)    \
  X(DataValue, DataValue)                \
  X(Variant, Variant)                    \
  X(DiagnosticInfo, DiagnosticInfo)      \
  X(NumericRange, NumericRange)

// Calls f(Tag<T>{}) with the held type of a built-in kind; returns false for Enum, OptionSet and
// Struct, which the callers handle themselves.
template <class F>
inline bool with_builtin(FieldKind k, F&& f) {
  switch (k) {
    case FieldKind::Boolean: f(Tag<bool>{}); return true;
    case FieldKind::SByte: f(Tag<std::int8_t>{}); return true;
    case FieldKind::Byte: f(Tag<std::uint8_t>{}); return true;
    case FieldKind::Int16: f(Tag<std::int16_t>{}); return true;
    case FieldKind::UInt16: f(Tag<std::uint16_t>{}); return true;
    case FieldKind::Int32: f(Tag<std::int32_t>{}); return true;
    case FieldKind::UInt32: f(Tag<std::uint32_t>{}); return true;
    case FieldKind::Int64: f(Tag<std::int64_t>{}); return true;
    case FieldKind::UInt64: f(Tag<std::uint64_t>{}); return true;
    case FieldKind::Float: f(Tag<float>{}); return true;
    case FieldKind::Double: f(Tag<double>{}); return true;
    case FieldKind::String: f(Tag<UAString>{}); return true;
    case FieldKind::ByteString: f(Tag<ByteString>{}); return true;
    case FieldKind::XmlElement: f(Tag<XmlElement>{}); return true;
    case FieldKind::DateTime: f(Tag<DateTime>{}); return true;
    case FieldKind::Guid: f(Tag<Guid>{}); return true;
    case FieldKind::NodeId: f(Tag<NodeId>{}); return true;
    case FieldKind::ExpandedNodeId: f(Tag<ExpandedNodeId>{}); return true;
    case FieldKind::StatusCode: f(Tag<StatusCode>{}); return true;
    case FieldKind::QualifiedName: f(Tag<QualifiedName>{}); return true;
    case FieldKind::LocalizedText: f(Tag<LocalizedText>{}); return true;
    case FieldKind::ExtensionObject: f(Tag<ExtensionObject>{}); return true;
    case FieldKind::DataValue: f(Tag<DataValue>{}); return true;
    case FieldKind::Variant: f(Tag<Variant>{}); return true;
    case FieldKind::DiagnosticInfo: f(Tag<DiagnosticInfo>{}); return true;
    case FieldKind::NumericRange: f(Tag<NumericRange>{}); return true;
    case FieldKind::Enum:
    case FieldKind::OptionSet:
    case FieldKind::Struct: return false;
  }
  return false;
}

template <class T>
inline const T& at(const void* record, const FieldDesc& f) {
  return *reinterpret_cast<const T*>(static_cast<const char*>(record) + f.offset);
}
template <class T>
inline T& at(void* record, const FieldDesc& f) {
  return *reinterpret_cast<T*>(static_cast<char*>(record) + f.offset);
}
inline const void* field_ptr(const void* record, const FieldDesc& f) {
  return static_cast<const char*>(record) + f.offset;
}
inline void* field_ptr(void* record, const FieldDesc& f) { return static_cast<char*>(record) + f.offset; }

// An option-set field's bits, whatever the width its record stores them in.
inline std::uint64_t load_bits(const void* p, std::uint8_t width) {
  switch (width) {
    case 1: return *static_cast<const std::uint8_t*>(p);
    case 2: return *static_cast<const std::uint16_t*>(p);
    case 4: return *static_cast<const std::uint32_t*>(p);
    default: return *static_cast<const std::uint64_t*>(p);
  }
}

template <class T>
using Vec = std::optional<std::vector<T>>;

}  // namespace tarnwick_types::structs_detail
