// workspace.json and the connections export file: whatever text they hold, the readers answer a
// value or a message, and a workspace that reads writes back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumvar/app/platform/folders.hpp"
#include "lumvar/app/store/profile.hpp"
#include "support/target.hpp"

namespace workspace_file {

LUMVAR_FUZZ_TARGET(workspace_file) {
  using namespace lumvar::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Both files are checked for UTF-8 before they are parsed.
  if (!platform::is_valid_utf8(text)) return 0;
  (void)store::read_export_file(text).has_value();
  auto file = store::read_workspace_file(text);
  if (!file) return 0;
  auto again = store::read_workspace_file(store::write_workspace_file(file->sites, file->profiles));
  if (!again || again->sites != file->sites || again->profiles != file->profiles) std::abort();
  return 0;
}

}  // namespace workspace_file
