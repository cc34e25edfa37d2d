// recording.json comes from whatever folder the user points the library at: any bytes give a
// description or a message, and a description that reads writes back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "opc_engine/recording.hpp"
#include "support/target.hpp"

namespace recording_manifest {

LUMVAR_FUZZ_TARGET(recording_manifest) {
  using namespace opc_engine::recording;
  auto manifest = read_recording_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  auto again = read_recording_manifest(manifest_json(*manifest));
  if (!again || !(*again == *manifest)) std::abort();
  return 0;
}

}  // namespace recording_manifest
