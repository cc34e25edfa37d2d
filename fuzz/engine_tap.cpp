// Chunk sequences through the engine's wire tap: the input is split into
// chunks (a two-byte length and a flags byte in front of each); every record
// the tap emits keeps its chunk's size and header, and nothing reads out of bounds.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "opc_engine/tap.hpp"
#include "support/target.hpp"

namespace engine_tap {

LUMVAR_FUZZ_TARGET(engine_tap) {
  struct Sent {
    std::size_t size;
    std::vector<std::uint8_t> header;
  };
  // Held records leave after chunks tapped later, so each emitted record is matched
  // against every chunk not yet seen leaving.
  std::vector<Sent> sent;
  opc_engine::EngineTap tap(std::make_shared<opc_engine::PublishTracker>(), [&](opc_engine::TraceRecord r) {
    for (auto it = sent.begin(); it != sent.end(); ++it) {
      if (it->size == r.bytes.size() && std::equal(it->header.begin(), it->header.end(), r.bytes.begin())) {
        sent.erase(it);
        return;
      }
    }
    __builtin_trap();
  });
  auto now = std::chrono::steady_clock::now();
  auto wall = std::chrono::system_clock::now();
  std::size_t at = 0;
  while (at + 3 <= size) {
    std::size_t len = data[at] | static_cast<std::size_t>(data[at + 1]) << 8;
    std::uint8_t flags = data[at + 2];
    at += 3;
    len = std::min(len, size - at);
    std::span<const std::uint8_t> c(data + at, len);
    at += len;
    bool received = flags & 1;
    std::uint32_t request_id = flags >> 4;
    std::size_t body_start = std::min<std::size_t>(24, len);
    // Only the header is compared: the body may be blanked.
    sent.push_back(Sent{len, std::vector<std::uint8_t>(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(body_start))});
    tap.tap(c, body_start, std::nullopt, 1, 1, request_id, received, now, wall);
    (void)opc_engine::has_redacted_password(received, c);
  }
  return 0;
}

}  // namespace engine_tap
