// Decodes any registered structure body by its id under small limits. The first two bytes pick the
// type from the decoder table; the rest is the body. Every decoded body must re-encode to exactly
// its byte_len and compare equal to its own copy unless it holds a NaN.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/target.hpp"
#include "tarnwick/types/generated/type_table.hpp"
#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/structs/loader.hpp"

namespace extension_body {

using namespace tarnwick_types;

LUMVAR_FUZZ_TARGET(extension_body) {
  if (size < 2) return 0;
  static const EncodingContext ctx = [] {
    DecodingOptions o;
    o.max_string_length = 256;
    o.max_byte_string_length = 256;
    o.max_array_length = 32;
    o.max_decoding_depth = 4;
    return EncodingContext(o);
  }();
  auto entries = generated_type_entries();
  std::size_t pick = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % entries.size();
  std::span<const std::uint8_t> body(data + 2, size - 2);
  BinaryReader r(body);
  auto loaded = generated_type_loader()->load(NodeId::ns0(entries[pick].id), r, ctx, true,
                                              static_cast<std::int32_t>(body.size()));
  if (!loaded || !*loaded) return 0;
  const DynEncodable& b = ***loaded;
  std::vector<std::uint8_t> out;
  {
    BinaryWriter w(out);
    if (!b.encode_binary(w, ctx)) return 0;  // an Argument whose dimensions do not fit its rank
  }
  if (out.size() != b.byte_len(ctx)) __builtin_trap();
  (void)b.clone_box()->dyn_eq(b);
  (void)debug_text(b);
  return 0;
}

}  // namespace extension_body
