#include "tarnwick/types/extension_object.hpp"

#include <fmt/format.h>

namespace tarnwick_types {

// --- fallback bodies --------------------------------------------------------------------------------

namespace {
void debug_bytes(DebugWriter& w, const std::vector<std::uint8_t>& raw) {
  DebugScope list(w, DebugScope::Kind::List, {});
  for (std::uint8_t b : raw) list.entry(static_cast<unsigned>(b));
}
}  // namespace

void XmlBody::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Record, "XmlBody");
  s.begin_entry("raw");
  debug_bytes(w, raw);
  s.end_entry();
  s.field("encoding_id", encoding_id);
  s.field("tag_name", tag_name);
}

EncodingResult<void> XmlBody::encode_binary(BinaryWriter& w, const EncodingContext&) const {
  auto r = w.write_all(raw);
  if (!r) {
    Error e = std::move(r.error());
    e.status = StatusCode::BadDecodingError;
    return fail(std::move(e));
  }
  return {};
}

bool XmlBody::dyn_eq(const DynEncodable& other) const {
  const auto* o = dynamic_cast<const XmlBody*>(&other);
  return o && *o == *this;
}

void ByteStringBody::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Record, "ByteStringBody");
  s.begin_entry("raw");
  debug_bytes(w, raw);
  s.end_entry();
  s.field("encoding_id", encoding_id);
}

EncodingResult<void> ByteStringBody::encode_binary(BinaryWriter& w, const EncodingContext&) const {
  return w.write_all(raw);
}

bool ByteStringBody::dyn_eq(const DynEncodable& other) const {
  const auto* o = dynamic_cast<const ByteStringBody*>(&other);
  return o && *o == *this;
}

// --- ExtensionObject --------------------------------------------------------------------------------

void ExtensionObject::fmt_debug(DebugWriter& w) const {
  DebugScope s(w, DebugScope::Kind::Record, "ExtensionObject");
  s.begin_entry("body");
  if (!body) {
    w.write("None");
  } else {
    DebugScope some(w, DebugScope::Kind::Tuple, "Some");
    some.begin_entry();
    body->fmt_debug(w);
    some.end_entry();
  }
  s.end_entry();
}

EncodingResult<void> ExtensionObject::encode_binary(BinaryWriter& w, const EncodingContext& ctx) const {
  if (!body) {
    std::uint8_t* p = w.reserve(3);
    if (!p) return fail(Error::write_full());
    p[0] = p[1] = p[2] = 0;
    return {};
  }
  ExpandedNodeId eid = body->binary_encoding_id();
  auto id = eid.resolve_node_id(ctx.namespaces());
  if (!id) return fail(Error::encoding(fmt::format("Unknown encoding ID: {}", eid.fmt_text())));
  if (auto e = id->encode_binary(w, ctx); !e) return e;
  std::uint8_t enc = body->override_encoding() == kEncodingXml ? 2 : 1;
  if (auto e = w.write<std::uint8_t>(enc); !e) return e;
  std::size_t len = body->byte_len(ctx);
  if (len > kMaxWireLength) return fail(length_limit_error("ExtensionObject body", len));
  if (auto e = w.write<std::int32_t>(static_cast<std::int32_t>(len)); !e) return e;
  std::size_t before = w.written();
  if (auto e = body->encode_binary(w, ctx); !e) return e;
  // A body that writes another length than it announced would desynchronise the stream.
  if (w.written() - before != len)
    return fail(Error::encoding(fmt::format("Body of {} wrote {} bytes but announced {}", body->type_name(),
                                            w.written() - before, len)));
  return {};
}

std::size_t ExtensionObject::byte_len(const EncodingContext& ctx) const {
  if (!body) return 3;
  auto id = body->binary_encoding_id().resolve_node_id(ctx.namespaces());
  std::size_t id_len = id ? id->byte_len(ctx) : 2;
  return id_len + 1 + 4 + body->byte_len(ctx);
}

EncodingResult<std::unique_ptr<DynEncodable>> load_extension_body(const NodeId& type_id, BinaryReader& body,
                                                                  const EncodingContext& ctx, std::int32_t length) {
  for (const auto& loader : ctx.type_loaders()) {
    BinaryReader attempt = body;
    auto r = loader->load(type_id, attempt, ctx, true, length);
    if (!r) continue;
    body = attempt;
    return std::move(*r);
  }
  return fail(Error::decoding(fmt::format("No type loader defined for {}", type_id.fmt_text())));
}

EncodingResult<std::unique_ptr<DynEncodable>> read_raw_body(const NodeId& type_id, BinaryReader& body,
                                                            std::size_t length, bool xml) {
  const std::size_t holder = xml ? sizeof(XmlBody) : sizeof(ByteStringBody);
  if (auto booked = body.charge(holder + length + 2 * kHeapBlockCost); !booked) return fail(std::move(booked.error()));
  auto bytes = body.read_span(length);
  if (!bytes) return fail(std::move(bytes.error()));
  std::vector<std::uint8_t> raw(bytes->begin(), bytes->end());
  if (xml) return std::unique_ptr<DynEncodable>(std::make_unique<XmlBody>(std::move(raw), type_id));
  return std::unique_ptr<DynEncodable>(std::make_unique<ByteStringBody>(std::move(raw), type_id));
}

namespace {

EncodingResult<ExtensionObject> decode_object(BinaryReader& r, const EncodingContext& ctx, bool decode_body) {
  if (auto e = r.enter_nested(ctx.options()); !e) return fail(std::move(e.error()));
  NestedScope scope(r);
  auto type_id = NodeId::decode_binary(r, ctx);
  if (!type_id) return fail(std::move(type_id.error()));
  std::uint8_t enc;
  if (!r.try_read(enc)) return fail(Error::read_eof());
  if (enc == 0) return ExtensionObject();
  if (enc != 1 && enc != 2) return fail(Error::decoding(fmt::format("Invalid encoding type {} in stream", enc)));
  std::int32_t len;
  if (!r.try_read(len)) return fail(Error::read_eof());
  // -1 is the null body and 0 the empty one; any other negative length is a broken object, not
  // an absent one (an identity token so broken must not pass for no token at all).
  if (len < -1) return fail(Error::decoding(fmt::format("ExtensionObject body length {} is invalid", len)));
  if (len < 1) return ExtensionObject();
  if (static_cast<std::size_t>(len) > r.remaining()) return fail(Error::read_eof());
  // The body reader holds exactly the body; bytes its decoder leaves unread are passed over, so
  // the rest of the message stays in step.
  auto taken = r.take(static_cast<std::size_t>(len));
  if (!taken) return fail(std::move(taken.error()));
  BinaryReader& body = *taken;
  ExtensionObject out;
  // A body longer than the body limit is not decoded into its type: it is kept as the bytes it
  // came in (the message bounds them), so that whoever reads it refuses that one value as of a
  // type it does not take, and the rest of the message is still served.
  const bool within = static_cast<std::uint64_t>(len) <= ctx.options().body_limit();
  if (enc == 2 || !within || !decode_body) {
    auto raw = read_raw_body(*type_id, body, static_cast<std::size_t>(len), enc == 2);
    if (!raw) return fail(std::move(raw.error()));
    out.body = std::move(*raw);
  } else {
    auto b = load_extension_body(*type_id, body, ctx, len);
    if (!b) return fail(std::move(b.error()));
    out.body = std::move(*b);
  }
  return out;
}

}  // namespace

EncodingResult<ExtensionObject> ExtensionObject::decode_binary(BinaryReader& r, const EncodingContext& ctx) {
  return decode_object(r, ctx, true);
}

EncodingResult<ExtensionObject> ExtensionObject::decode_kept_raw(BinaryReader& r, const EncodingContext& ctx) {
  return decode_object(r, ctx, false);
}

}  // namespace tarnwick_types
