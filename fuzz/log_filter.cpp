// The log filter string comes from the environment: any text must parse or be refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lumvar/log.hpp"
#include "support/target.hpp"

namespace log_filter {

LUMVAR_FUZZ_TARGET(log_filter) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = lumvar::log::Filter::parse(text);
  (void)parsed.filter.level_for("opc_engine::engine::conn");
  (void)parsed.filter.max_level();
  return 0;
}

}  // namespace log_filter
