// The hand-written records: the request and response headers and Argument.

#include <cstddef>

#include <fmt/format.h>

#include "tarnwick/types/structs/argument.hpp"
#include "tarnwick/types/structs/record_ops.hpp"
#include "tarnwick/types/structs/request_header.hpp"
#include "tarnwick/types/structs/response_header.hpp"

// The records hold library types, so they are not standard-layout; offsetof is still well defined
// for them on the compilers we support (no virtual bases).
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace tarnwick_types {

static constexpr FlagDesc diagnostic_bits_flags[] = {
    {0x1, "SERVICE_LEVEL_SYMBOLIC_ID"},
    {0x2, "SERVICE_LEVEL_LOCALIZED_TEXT"},
    {0x4, "SERVICE_LEVEL_ADDITIONAL_INFO"},
    {0x8, "SERVICE_LEVEL_LOCALIZED_INNER_STATUS_CODE"},
    {0x10, "SERVICE_LEVEL_LOCALIZED_INNER_DIAGNOSTICS"},
    {0x20, "OPERATIONAL_LEVEL_SYMBOLIC_ID"},
    {0x40, "OPERATIONAL_LEVEL_LOCALIZED_TEXT"},
    {0x80, "OPERATIONAL_LEVEL_ADDITIONAL_INFO"},
    {0x100, "OPERATIONAL_LEVEL_INNER_STATUS_CODE"},
    {0x200, "OPERATIONAL_LEVEL_INNER_DIAGNOSTICS"},
};
constinit const OptionSetDesc diagnostic_bits_desc{"DiagnosticBits", 4, 0x3FF, diagnostic_bits_flags};

static constexpr FieldDesc request_header_fields[] = {
    {.name = "authentication_token", .offset = offsetof(RequestHeader, authentication_token),
     .kind = FieldKind::NodeId, .attrs = kFieldSecret},
    {.name = "timestamp", .offset = offsetof(RequestHeader, timestamp), .kind = FieldKind::DateTime},
    {.name = "request_handle", .offset = offsetof(RequestHeader, request_handle), .kind = FieldKind::UInt32},
    {.name = "return_diagnostics", .offset = offsetof(RequestHeader, return_diagnostics),
     .kind = FieldKind::OptionSet, .flags = &diagnostic_bits_desc},
    {.name = "audit_entry_id", .offset = offsetof(RequestHeader, audit_entry_id), .kind = FieldKind::String},
    {.name = "timeout_hint", .offset = offsetof(RequestHeader, timeout_hint), .kind = FieldKind::UInt32},
    // Nothing reads a request's additional header, so it is not decoded into its type.
    {.name = "additional_header", .offset = offsetof(RequestHeader, additional_header),
     .kind = FieldKind::ExtensionObject, .attrs = kFieldKeptRaw},
};
constinit const StructDesc RequestHeader::desc{
    .name = "RequestHeader",
    .type_name = "",
    .fields = request_header_fields,
    .handle_field = 2,
};

RequestHeader RequestHeader::dummy() {
  RequestHeader h;
  h.timestamp = DateTime::now();
  h.request_handle = 1;
  return h;
}

static constexpr FieldDesc response_header_fields[] = {
    {.name = "timestamp", .offset = offsetof(ResponseHeader, timestamp), .kind = FieldKind::DateTime},
    {.name = "request_handle", .offset = offsetof(ResponseHeader, request_handle), .kind = FieldKind::UInt32},
    {.name = "service_result", .offset = offsetof(ResponseHeader, service_result), .kind = FieldKind::StatusCode},
    {.name = "service_diagnostics", .offset = offsetof(ResponseHeader, service_diagnostics),
     .kind = FieldKind::DiagnosticInfo},
    {.name = "string_table", .offset = offsetof(ResponseHeader, string_table), .kind = FieldKind::String,
     .attrs = kFieldArray},
    {.name = "additional_header", .offset = offsetof(ResponseHeader, additional_header),
     .kind = FieldKind::ExtensionObject},
};
constinit const StructDesc ResponseHeader::desc{
    .name = "ResponseHeader",
    .type_name = "",
    .fields = response_header_fields,
    .handle_field = 1,
};

// ---- Argument ----------------------------------------------------------------------------------

namespace {

Error mismatch(std::size_t count, std::int32_t rank, StatusCode status) {
  return Error::make(status, fmt::format("The array dimensions {} of the Argument should match value rank {} and they don't",
                                         count, rank));
}

template <class R>
bool take(R&& r, Error& err) {
  if (!r) {
    err = std::move(r.error());
    return false;
  }
  return true;
}

bool argument_encode(const void* p, BinaryWriter& w, const EncodingContext& ctx, Error& err) {
  const auto& a = *static_cast<const Argument*>(p);
  if (!take(a.name.encode_binary(w, ctx), err) || !take(a.data_type.encode_binary(w, ctx), err) ||
      !take(w.write<std::int32_t>(a.value_rank), err))
    return false;
  if (a.value_rank < 1) {
    if (!take(w.write<std::int32_t>(0), err)) return false;
  } else if (!a.array_dimensions) {
    err = Error::encoding(fmt::format(
        "The array dimensions are expected in the Argument matching value rank {} and they aren't", a.value_rank));
    return false;
  } else if (a.array_dimensions->size() != static_cast<std::size_t>(a.value_rank)) {
    err = mismatch(a.array_dimensions->size(), a.value_rank, StatusCode::BadEncodingError);
    return false;
  } else if (!take(Codec<std::optional<std::vector<std::uint32_t>>>::encode(w, a.array_dimensions, ctx), err)) {
    return false;
  }
  return take(a.description.encode_binary(w, ctx), err);
}

bool argument_decode(void* p, BinaryReader& r, const EncodingContext& ctx, Error& err) {
  auto& a = *static_cast<Argument*>(p);
  auto name = UAString::decode_binary(r, ctx);
  if (!take(name, err)) return false;
  a.name = std::move(*name);
  auto dt = NodeId::decode_binary(r, ctx);
  if (!take(dt, err)) return false;
  a.data_type = std::move(*dt);
  auto rank = r.read<std::int32_t>();
  if (!take(rank, err)) return false;
  a.value_rank = *rank;
  auto dims = Codec<std::optional<std::vector<std::uint32_t>>>::decode(r, ctx);
  if (!take(dims, err)) return false;
  a.array_dimensions = std::move(*dims);
  if (a.value_rank >= 1 && a.array_dimensions) {
    auto rank_size = static_cast<std::size_t>(a.value_rank);
    if (a.array_dimensions->size() > rank_size) {
      err = mismatch(a.array_dimensions->size(), a.value_rank, StatusCode::BadDecodingError);
      return false;
    }
    // A short list is padded: the dimensions it leaves out are unknown (0). The padded list is an
    // array like any other, so a rank beyond the array limit cannot make the decoder allocate it.
    if (auto admitted = r.admit_array(a.value_rank, sizeof(std::uint32_t), ctx.options()); !admitted) {
      err = std::move(admitted.error());
      return false;
    }
    a.array_dimensions->resize(rank_size, 0);
  }
  auto desc = LocalizedText::decode_binary(r, ctx);
  if (!take(desc, err)) return false;
  a.description = std::move(*desc);
  return true;
}

std::size_t argument_len(const void* p, const EncodingContext& ctx) {
  const auto& a = *static_cast<const Argument*>(p);
  std::size_t n = a.name.byte_len(ctx) + a.data_type.byte_len(ctx) + 4 + a.description.byte_len(ctx);
  if (a.value_rank < 1) return n + 4;
  return n + 4 + (a.array_dimensions ? 4 * a.array_dimensions->size() : 0);
}

constexpr CustomCodec argument_codec{argument_encode, argument_decode, argument_len};

}  // namespace

static constexpr FieldDesc argument_fields[] = {
    {.name = "name", .offset = offsetof(Argument, name), .kind = FieldKind::String},
    {.name = "data_type", .offset = offsetof(Argument, data_type), .kind = FieldKind::NodeId},
    {.name = "value_rank", .offset = offsetof(Argument, value_rank), .kind = FieldKind::Int32},
    {.name = "array_dimensions", .offset = offsetof(Argument, array_dimensions), .kind = FieldKind::UInt32,
     .attrs = kFieldArray},
    {.name = "description", .offset = offsetof(Argument, description), .kind = FieldKind::LocalizedText},
};
constinit const StructDesc Argument::desc{
    .name = "Argument",
    .type_name = "tarnwick_types::argument::Argument",
    .data_type_id = 296,
    .binary_encoding_id = 298,
    .fields = argument_fields,
    .ops = &record_ops<Argument>,
    .vec = &vec_ops<Argument>,
    .custom = &argument_codec,
};

TARNWICK_STRUCTURE_DEFINITIONS(Argument)

}  // namespace tarnwick_types
