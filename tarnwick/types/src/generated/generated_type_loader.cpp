// The generated standard-type loader: namespace-0 numeric ids to the structures' boxing decoders.

#include <algorithm>

#include "tarnwick/types/generated/type_table.hpp"
#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/structs/loader.hpp"

namespace tarnwick_types {

const StructDesc* find_registered_type(std::uint32_t id) {
  auto entries = generated_type_entries();
  auto it = std::lower_bound(entries.begin(), entries.end(), id,
                             [](const TypeTableEntry& e, std::uint32_t key) { return e.id < key; });
  if (it == entries.end() || it->id != id) return nullptr;
  return it->desc;
}

namespace {

class GeneratedTypeLoader final : public TypeLoader {
 public:
  std::optional<EncodingResult<std::unique_ptr<DynEncodable>>> load(const NodeId& type_id, BinaryReader& body,
                                                                   const EncodingContext& ctx, bool binary,
                                                                   std::int32_t) const override {
    if (!binary || type_id.namespace_index != 0) return std::nullopt;
    const std::uint32_t* n = type_id.identifier.numeric();
    if (!n) {
      return EncodingResult<std::unique_ptr<DynEncodable>>(fail(
          Error::decoding("Unsupported encoding ID. Only numeric encoding IDs are currently supported")));
    }
    const StructDesc* desc = find_registered_type(*n);
    if (!desc) return std::nullopt;
    return decode_body(*desc, body, ctx);
  }
  LoaderPriority priority() const override { return LoaderPriority::first(); }
};

}  // namespace

std::shared_ptr<const TypeLoader> generated_type_loader() {
  static const std::shared_ptr<const TypeLoader> loader = std::make_shared<GeneratedTypeLoader>();
  return loader;
}

}  // namespace tarnwick_types
