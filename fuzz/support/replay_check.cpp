// A target for the replay driver's own tests: an input starting "past-end" reads one byte past
// its end, which the replay must report as a heap overflow rather than pass.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "target.hpp"

namespace replay_check {

LUMVAR_FUZZ_TARGET(replay_check) {
  static constexpr char kTrigger[] = "past-end";
  const std::size_t n = sizeof kTrigger - 1;
  if (size >= n && std::memcmp(data, kTrigger, n) == 0) {
    const volatile std::uint8_t* p = data;
    return p[size];
  }
  return 0;
}

}  // namespace replay_check
