// The body operations every structure shares.

#include "tarnwick/types/structs/structure.hpp"

namespace tarnwick_types {

// The operations here pass the type's descriptor and the address of its record to shared code that
// walks the field table, so a structure needs no code of its own for them.
void Structure::fmt_debug(DebugWriter& w) const { record_fmt_debug(descriptor(), record(), w); }

EncodingResult<void> Structure::encode_binary(BinaryWriter& w, const EncodingContext& ctx) const {
  return encode_record(descriptor(), record(), w, ctx);
}

std::size_t Structure::byte_len(const EncodingContext& ctx) const {
  return record_byte_len(descriptor(), record(), ctx);
}

ExpandedNodeId Structure::binary_encoding_id() const {
  return ExpandedNodeId(NodeId::ns0(descriptor().binary_encoding_id));
}

ExpandedNodeId Structure::data_type_id() const { return ExpandedNodeId(NodeId::ns0(descriptor().data_type_id)); }

std::unique_ptr<DynEncodable> Structure::clone_box() const {
  // clone_body hands back a raw pointer, and the unique_ptr takes ownership of it at once.
  return std::unique_ptr<DynEncodable>(descriptor().ops->clone_body(record()));
}

bool Structure::dyn_eq(const DynEncodable& other) const {
  // Twin types share a layout but not a descriptor, so they never compare equal.
  const auto* o = dynamic_cast<const Structure*>(&other);
  // Descriptors are compared by address. This must come first, because record_equal reads both
  // records through this one's descriptor.
  if (!o || &o->descriptor() != &descriptor()) return false;
  return record_equal(descriptor(), record(), o->record());
}

std::string_view Structure::type_name() const { return descriptor().type_name; }

}  // namespace tarnwick_types
