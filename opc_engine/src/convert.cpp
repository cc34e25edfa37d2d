#include "opc_engine/convert.hpp"

#include <fmt/format.h>

namespace opc_engine {

namespace tt = tarnwick_types;

namespace {

opc_core::Guid guid_to_model(const tt::Guid& g) {
  auto b = g.wire_bytes();
  // The wire order holds data1..data3 little-endian; the model reads them from the text-order bytes.
  const auto& t = g.bytes();
  opc_core::Guid out;
  out.data1 = static_cast<std::uint32_t>(t[0]) << 24 | static_cast<std::uint32_t>(t[1]) << 16 |
              static_cast<std::uint32_t>(t[2]) << 8 | t[3];
  out.data2 = static_cast<std::uint16_t>(t[4] << 8 | t[5]);
  out.data3 = static_cast<std::uint16_t>(t[6] << 8 | t[7]);
  for (int i = 0; i < 8; ++i) out.data4[static_cast<std::size_t>(i)] = t[static_cast<std::size_t>(8 + i)];
  (void)b;
  return out;
}

tt::Guid guid_to_stack(const opc_core::Guid& g) {
  std::array<std::uint8_t, 16> t{};
  t[0] = static_cast<std::uint8_t>(g.data1 >> 24);
  t[1] = static_cast<std::uint8_t>(g.data1 >> 16);
  t[2] = static_cast<std::uint8_t>(g.data1 >> 8);
  t[3] = static_cast<std::uint8_t>(g.data1);
  t[4] = static_cast<std::uint8_t>(g.data2 >> 8);
  t[5] = static_cast<std::uint8_t>(g.data2);
  t[6] = static_cast<std::uint8_t>(g.data3 >> 8);
  t[7] = static_cast<std::uint8_t>(g.data3);
  for (std::size_t i = 0; i < 8; ++i) t[8 + i] = g.data4[i];
  return tt::Guid(t);
}

std::optional<std::string> opt(const tt::UAString& s) { return s.value(); }

opc_core::ExtensionObject extension_to_model(const tt::ExtensionObject& e, const tt::EncodingContext& ctx) {
  opc_core::ExtensionObject out;
  if (!e.body) {
    out.type_id = NodeId{};
    out.body = opc_core::ExtensionObjectNone{};
    return out;
  }
  if (auto id = e.body->binary_encoding_id().resolve_node_id(ctx.namespaces())) {
    out.type_id = stack_node_id_to_node_id(*id);
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(e.body->byte_len(ctx));
  bool ok = false;
  {
    tt::BinaryWriter w(bytes);
    ok = e.body->encode_binary(w, ctx).has_value();
  }
  out.body = ok ? std::optional<opc_core::Bytes>(std::move(bytes)) : std::optional<opc_core::Bytes>();
  return out;
}

}  // namespace

DateTime stack_date_time_to_model(const tt::DateTime& d) { return DateTime{d.ticks()}; }

NodeId stack_node_id_to_node_id(const tt::NodeId& id) {
  NodeId out;
  out.namespace_index = id.namespace_index;
  const auto& i = id.identifier;
  if (const auto* n = i.numeric()) out.identifier = *n;
  else if (const auto* s = i.string()) out.identifier = std::string(s->view());
  else if (const auto* g = i.guid()) out.identifier = guid_to_model(*g);
  else if (const auto* b = i.byte_string()) out.identifier = opc_core::Bytes(b->view().begin(), b->view().end());
  return out;
}

tt::NodeId node_id_to_stack(const NodeId& id) {
  return std::visit(
      [&](const auto& v) -> tt::NodeId {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::uint32_t>) return tt::NodeId(id.namespace_index, tt::Identifier(v));
        else if constexpr (std::is_same_v<T, std::string>) return tt::NodeId(id.namespace_index, tt::Identifier(tt::UAString(v)));
        else if constexpr (std::is_same_v<T, opc_core::Guid>) return tt::NodeId(id.namespace_index, tt::Identifier(guid_to_stack(v)));
        else return tt::NodeId(id.namespace_index, tt::Identifier(tt::ByteString(v)));
      },
      id.identifier);
}

opc_core::DiagnosticInfo stack_diagnostic_info_to_model(const tt::DiagnosticInfo& d) {
  opc_core::DiagnosticInfo out;
  out.symbolic_id = d.symbolic_id;
  out.namespace_uri = d.namespace_uri;
  out.localized_text = d.localized_text;
  out.locale = d.locale;
  if (d.additional_info && !d.additional_info->is_null()) out.additional_info = std::string(d.additional_info->view());
  if (d.inner_status_code) out.inner_status_code = StatusCode{d.inner_status_code->bits()};
  if (d.inner_diagnostic_info) out.inner_diagnostic_info = stack_diagnostic_info_to_model(*d.inner_diagnostic_info);
  return out;
}

DataValue stack_data_value_to_model(const tt::DataValue& v, const tt::EncodingContext& ctx) {
  DataValue out;
  if (v.value) out.value = stack_value_to_value(*v.value, ctx);
  if (v.status) out.status = StatusCode{v.status->bits()};
  if (v.source_timestamp) out.source_timestamp = stack_date_time_to_model(*v.source_timestamp);
  out.source_picoseconds = v.source_picoseconds;
  if (v.server_timestamp) out.server_timestamp = stack_date_time_to_model(*v.server_timestamp);
  out.server_picoseconds = v.server_picoseconds;
  return out;
}

namespace {
// The allocator's share of each heap block, as the stack's decoder books it.
constexpr std::size_t kBlock = 16;

std::size_t text_bytes(const std::optional<std::string>& s) {
  // Short texts stay inside the string object.
  return s && s->size() > 15 ? s->capacity() + 1 + kBlock : 0;
}
std::size_t node_id_heap(const NodeId& id) {
  if (const auto* s = std::get_if<std::string>(&id.identifier)) return s->size() > 15 ? s->capacity() + 1 + kBlock : 0;
  if (const auto* b = std::get_if<opc_core::Bytes>(&id.identifier)) return b->capacity() + kBlock;
  return 0;
}
std::size_t diagnostic_heap(const opc_core::DiagnosticInfo& d) {
  std::size_t n = text_bytes(d.additional_info);
  if (d.inner_diagnostic_info) n += sizeof(opc_core::DiagnosticInfo) + kBlock + diagnostic_heap(**d.inner_diagnostic_info);
  return n;
}
std::size_t scalar_heap(const EngineScalar& s);
std::size_t scalars_heap(const std::optional<std::vector<EngineScalar>>& list) {
  if (!list) return 0;
  std::size_t n = list->capacity() * sizeof(EngineScalar) + kBlock;
  for (const auto& e : *list) n += scalar_heap(e);
  return n;
}
std::size_t scalar_heap(const EngineScalar& s) {
  return std::visit(
      [](const auto& x) -> std::size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          return text_bytes(x);
        } else if constexpr (std::is_same_v<T, std::optional<opc_core::Bytes>>) {
          return x ? x->capacity() + kBlock : 0;
        } else if constexpr (std::is_same_v<T, opc_core::XmlElement>) {
          return text_bytes(x.text);
        } else if constexpr (std::is_same_v<T, NodeId>) {
          return node_id_heap(x);
        } else if constexpr (std::is_same_v<T, opc_core::QualifiedName>) {
          return text_bytes(x.name);
        } else if constexpr (std::is_same_v<T, opc_core::LocalizedText>) {
          return text_bytes(x.locale) + text_bytes(x.text);
        } else if constexpr (std::is_same_v<T, opc_core::Box<opc_core::ExpandedNodeId>>) {
          return sizeof(opc_core::ExpandedNodeId) + kBlock + node_id_heap(x->node_id) + text_bytes(x->namespace_uri);
        } else if constexpr (std::is_same_v<T, opc_core::Box<opc_core::ExtensionObject>>) {
          std::size_t n = sizeof(opc_core::ExtensionObject) + kBlock + node_id_heap(x->type_id);
          if (const auto* b = std::get_if<std::optional<opc_core::Bytes>>(&x->body); b && *b) n += (*b)->capacity() + kBlock;
          if (const auto* t = std::get_if<opc_core::XmlElement>(&x->body)) n += text_bytes(t->text);
          if (const auto* st = std::get_if<opc_core::Structure>(&x->body)) {
            n += st->fields.capacity() * sizeof(opc_core::StructureField) + kBlock;
            for (const auto& f : st->fields) n += scalar_heap(f.value);
          }
          return n;
        } else if constexpr (std::is_same_v<T, opc_core::Box<DataValue>>) {
          return kBlock + data_value_bytes(*x);
        } else if constexpr (std::is_same_v<T, opc_core::Box<EngineValue>>) {
          return kBlock + value_bytes(*x);
        } else if constexpr (std::is_same_v<T, opc_core::Box<opc_core::DiagnosticInfo>>) {
          return sizeof(opc_core::DiagnosticInfo) + kBlock + diagnostic_heap(*x);
        } else if constexpr (std::is_same_v<T, opc_core::Structure>) {
          std::size_t n = x.fields.capacity() * sizeof(opc_core::StructureField) + kBlock;
          for (const auto& f : x.fields) n += scalar_heap(f.value);
          return n;
        } else if constexpr (std::is_same_v<T, opc_core::ScalarArray>) {
          return scalars_heap(x.values);
        } else {
          return 0;
        }
      },
      s.base());
}
}  // namespace

std::size_t scalar_bytes(const EngineScalar& s) { return sizeof(EngineScalar) + scalar_heap(s); }

std::size_t value_bytes(const EngineValue& v) {
  std::size_t n = sizeof(EngineValue);
  if (const auto* s = v.scalar()) return n + scalar_heap(*s);
  if (const auto* a = v.array()) {
    n += scalars_heap(a->values);
    if (a->dimensions) n += a->dimensions->capacity() * sizeof(std::uint32_t) + kBlock;
  }
  return n;
}

std::size_t data_value_bytes(const DataValue& v) {
  return sizeof(DataValue) + (v.value ? value_bytes(*v.value) - sizeof(EngineValue) : 0);
}

void ValueBudget::keep(DataValue& v) {
  const std::size_t bytes = data_value_bytes(v);
  if (bytes <= left) {
    left -= bytes;
    return;
  }
  ++cut;
  DataValue in_place;
  in_place.status = StatusCode{status::BadEncodingLimitsExceeded};
  in_place.source_timestamp = v.source_timestamp;
  in_place.server_timestamp = v.server_timestamp;
  v = std::move(in_place);
  left -= std::min(left, sizeof(DataValue));
}

DataValue stack_data_value_to_model(const tt::DataValue& v, const tt::EncodingContext& ctx, ValueBudget& budget) {
  auto out = stack_data_value_to_model(v, ctx);
  budget.keep(out);
  return out;
}

EngineScalar stack_scalar_to_scalar(const tt::Variant& v, const tt::EncodingContext& ctx) {
  return std::visit(
      [&](const auto& x) -> EngineScalar {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, tt::Box<tt::Array>>) {
          return EngineScalar(opc_core::Box<EngineValue>(EngineValue()));
        } else if constexpr (std::is_arithmetic_v<T>) {
          return EngineScalar(x);
        } else if constexpr (std::is_same_v<T, tt::UAString>) {
          return EngineScalar(opt(x));
        } else if constexpr (std::is_same_v<T, tt::DateTime>) {
          return EngineScalar(stack_date_time_to_model(x));
        } else if constexpr (std::is_same_v<T, tt::Guid>) {
          return EngineScalar(guid_to_model(x));
        } else if constexpr (std::is_same_v<T, tt::StatusCode>) {
          return EngineScalar(StatusCode{x.bits()});
        } else if constexpr (std::is_same_v<T, tt::ByteString>) {
          return EngineScalar(x.value());
        } else if constexpr (std::is_same_v<T, tt::XmlElement>) {
          // A null element stays absent.
          return EngineScalar(opc_core::XmlElement{opt(x.value)});
        } else if constexpr (std::is_same_v<T, tt::Box<tt::QualifiedName>>) {
          return EngineScalar(opc_core::QualifiedName{x->namespace_index, opt(x->name)});
        } else if constexpr (std::is_same_v<T, tt::Box<tt::LocalizedText>>) {
          return EngineScalar(opc_core::LocalizedText{opt(x->locale), opt(x->text)});
        } else if constexpr (std::is_same_v<T, tt::Box<tt::NodeId>>) {
          return EngineScalar(stack_node_id_to_node_id(*x));
        } else if constexpr (std::is_same_v<T, tt::Box<tt::ExpandedNodeId>>) {
          // A node named by namespace URI gets the index that URI has in the
          // server's table, where the server's table knows it.
          auto node = stack_node_id_to_node_id(x->node_id);
          if (!x->namespace_uri.is_null() && x->server_index == 0) {
            if (auto index = ctx.namespaces().index_of(x->namespace_uri.view())) node.namespace_index = *index;
          }
          return EngineScalar(opc_core::Box<opc_core::ExpandedNodeId>(
              opc_core::ExpandedNodeId{std::move(node), opt(x->namespace_uri), x->server_index}));
        } else if constexpr (std::is_same_v<T, tt::ExtensionObject>) {
          return EngineScalar(opc_core::Box<opc_core::ExtensionObject>(extension_to_model(x, ctx)));
        } else if constexpr (std::is_same_v<T, tt::Box<tt::Variant>>) {
          return EngineScalar(opc_core::Box<EngineValue>(stack_value_to_value(*x, ctx)));
        } else if constexpr (std::is_same_v<T, tt::Box<tt::DataValue>>) {
          return EngineScalar(opc_core::Box<DataValue>(stack_data_value_to_model(*x, ctx)));
        } else {
          return EngineScalar(opc_core::Box<opc_core::DiagnosticInfo>(stack_diagnostic_info_to_model(*x)));
        }
      },
      v.storage());
}

EngineValue stack_value_to_value(const tt::Variant& v, const tt::EncodingContext& ctx) {
  if (v.is_empty()) return EngineValue();
  if (const auto* a = v.array()) {
    opc_core::VariantArray out;
    out.element_type = static_cast<opc_core::BuiltinType>(a->value_type());
    std::vector<EngineScalar> values;
    values.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) values.push_back(stack_scalar_to_scalar(a->at(i), ctx));
    out.values = std::move(values);
    if (a->dimensions) {
      std::vector<std::uint32_t> dims;
      for (auto d : *a->dimensions) dims.push_back(std::min<std::uint32_t>(d, 2147483647u));
      out.dimensions = std::move(dims);
    }
    return EngineValue(std::move(out));
  }
  return EngineValue(stack_scalar_to_scalar(v, ctx));
}

std::expected<tt::Variant, StackError> value_to_stack_variant(const EngineScalar& s) {
  auto refuse = [&]() -> std::expected<tt::Variant, StackError> {
    return std::unexpected(StackError::of(fmt::format("the engine cannot send a {} value", opc_core::value_type_name(s)),
                                          status::BadNotSupported));
  };
  return std::visit(
      [&](const auto& x) -> std::expected<tt::Variant, StackError> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<T>) {
          return tt::Variant(x);
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          return tt::Variant(x ? tt::UAString(*x) : tt::UAString::null());
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return tt::Variant(tt::DateTime::from_ticks(x.ticks));
        } else if constexpr (std::is_same_v<T, opc_core::Guid>) {
          return tt::Variant(guid_to_stack(x));
        } else if constexpr (std::is_same_v<T, std::optional<opc_core::Bytes>>) {
          return tt::Variant(x ? tt::ByteString(*x) : tt::ByteString::null());
        } else if constexpr (std::is_same_v<T, opc_core::XmlElement>) {
          return tt::Variant(tt::XmlElement(tt::UAString(x.text ? *x.text : std::string())));
        } else if constexpr (std::is_same_v<T, NodeId>) {
          return tt::Variant(node_id_to_stack(x));
        } else if constexpr (std::is_same_v<T, StatusCode>) {
          return tt::Variant(tt::StatusCode(x.code));
        } else if constexpr (std::is_same_v<T, opc_core::QualifiedName>) {
          return tt::Variant(tt::QualifiedName(x.namespace_index, tt::UAString(x.name ? *x.name : std::string())));
        } else if constexpr (std::is_same_v<T, opc_core::LocalizedText>) {
          return tt::Variant(tt::LocalizedText(tt::UAString(x.locale ? *x.locale : std::string()),
                                               tt::UAString(x.text ? *x.text : std::string())));
        } else {
          return refuse();
        }
      },
      s.base());
}

std::expected<tt::Variant, StackError> engine_array_to_variant(const EngineValue& v) {
  if (v.is_null()) return tt::Variant();
  if (const auto* s = v.scalar()) return value_to_stack_variant(*s);
  const auto& a = *v.array();
  auto type = static_cast<tt::ScalarTypeId>(a.element_type);
  std::vector<tt::Variant> values;
  if (a.values) {
    values.reserve(a.values->size());
    for (const auto& e : *a.values) {
      auto converted = value_to_stack_variant(e);
      if (!converted) return std::unexpected(converted.error());
      values.push_back(std::move(*converted));
    }
  }
  auto mismatch = [] {
    return std::unexpected(StackError::of("Variant array do not match outer type", status::BadInvalidArgument));
  };
  if (a.dimensions) {
    // The stack judges the shape before the elements; an empty list multiplies
    // to 0, so it fits an array without elements only.
    auto made = tt::Array::make_multi(type, std::move(values), *a.dimensions);
    if (!made && made.error() == tt::ArrayError::InvalidDimensions) {
      return std::unexpected(StackError::of(
          "Variant array dimensions multiplied together do not equal the actual array length",
          status::BadInvalidArgument));
    }
    if (!made) return mismatch();
    return tt::Variant(std::move(*made));
  }
  auto made = tt::Array::make(type, std::move(values));
  if (!made) return mismatch();
  return tt::Variant(std::move(*made));
}

}  // namespace opc_engine
