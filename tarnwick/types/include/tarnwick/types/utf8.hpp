#pragma once
// UTF-8 decoding, one sequence at a time: the one decoder behind the stack's string check
// (`utf8_error`) and every walker over text in the application.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick_types {

// One step of UTF-8 decoding at `at`. Overlong forms, surrogates, code points past U+10FFFF, stray
// continuation bytes and cut sequences are not UTF-8: such a step gives U+FFFD and takes the
// longest prefix that could still have begun a sequence (at least one byte), so a caller that
// substitutes resumes at the next byte that may start one.
struct Utf8Step {
  enum class Fault : std::uint8_t { none, invalid, incomplete };
  char32_t code_point = 0xFFFD;
  std::size_t length = 1;
  Fault fault = Fault::none;
  bool ok() const { return fault == Fault::none; }
};
Utf8Step utf8_step(std::string_view bytes, std::size_t at);

}  // namespace tarnwick_types
