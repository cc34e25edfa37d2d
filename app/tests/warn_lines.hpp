#pragma once
// The WARN and ERROR lines logged, from any thread, while it lives.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lumvar/log.hpp"

namespace lumvar::app::testing {

class WarnLines {
 public:
  WarnLines() {
    id_ = lumvar::log::add_sink([this](const lumvar::log::Event& e, std::string_view line) {
      if (e.level > lumvar::log::Level::Warn) return;
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~WarnLines() { lumvar::log::remove_sink(id_); }
  WarnLines(const WarnLines&) = delete;
  WarnLines& operator=(const WarnLines&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines, one a line, for a failure message.
  std::string text() { return fmt::format("{}", fmt::join(lines(), "\n")); }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  int id_ = 0;
};

}  // namespace lumvar::app::testing
