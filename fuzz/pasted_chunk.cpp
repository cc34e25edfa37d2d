// Pasted text of any form: refused as text, or cut, joined and dissected without a crash.
// A first byte of 'h' turns the rest into hexadecimal text, so the fuzzer reaches the joiner
// and the dissector as easily as the tokenizer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "opc_core/paste.hpp"
#include "support/target.hpp"

namespace pasted_chunk {

LUMVAR_FUZZ_TARGET(pasted_chunk) {
  std::string text;
  if (size > 0 && data[0] == 'h') {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 1; i < size; ++i) {
      text += kHex[data[i] >> 4];
      text += kHex[data[i] & 15];
      text += ' ';
    }
  } else {
    text.assign(reinterpret_cast<const char*>(data), size);
  }
  auto result = opc_core::decode_pasted_chunks(text);
  if (auto* messages = std::get_if<std::vector<opc_core::PastedMessage>>(&result))
    for (const auto& m : *messages)
      if (m.byte_classes.size() != m.bytes.size()) __builtin_trap();
  if (auto* e = std::get_if<opc_core::PasteError>(&result)) (void)e->message();
  return 0;
}

}  // namespace pasted_chunk
