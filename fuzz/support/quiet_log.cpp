// Linked into every fuzz target: the code under test logs what it refuses, and at fuzzing rates
// those lines cost more time than the inputs and fill the disk. Nothing is logged.
#include "lumvar/log.hpp"

namespace {
const bool quiet = [] {
  lumvar::log::set_stderr_enabled(false);
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Off));
  return true;
}();
}  // namespace
