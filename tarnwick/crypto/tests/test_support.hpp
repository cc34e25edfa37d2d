/*
 * Gives tests cached RSA keys, a text-to-bytes helper and an object that records log events while
 * it lives. The key cache and the event list each have their own mutex, so several threads may use
 * them.
 */
#pragma once
// Keys shared by the tests: RSA generation is slow, so each size is made once.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <lumvar/log.hpp>
#include <tarnwick/crypto/keys.hpp>

namespace test_support {

// A different index gives a separate key of the same size. The returned reference stays valid
// through later calls, since std::map does not move its elements on insertion.
inline const tarnwick_crypto::PrivateKey& rsa_key(unsigned bits, int index = 0) {
  static std::mutex mutex;
  static std::map<std::pair<unsigned, int>, tarnwick_crypto::PrivateKey> keys;
  std::lock_guard lock(mutex);
  auto it = keys.find({bits, index});
  if (it == keys.end()) {
    it = keys.emplace(std::pair{bits, index}, tarnwick_crypto::PrivateKey::generate(bits).value()).first;
  }
  return it->second;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Collects log lines for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Trace));
    id_ = lumvar::log::add_sink([this](const lumvar::log::Event& event, std::string_view) {
      std::lock_guard lock(mutex_);
      events_.push_back({event.level, std::string(event.target), std::string(event.message)});
    });
  }
  ~LogCapture() {
    // The sink goes first, because it captures this and writes to events_. The filter then becomes
    // Warn, whatever it was before the capture.
    lumvar::log::remove_sink(id_);
    lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Warn));
  }
  struct Line {
    lumvar::log::Level level;
    std::string target;
    std::string message;
  };
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int count(std::string_view needle) {
    int n = 0;
    for (const auto& line : lines()) n += line.message.find(needle) != std::string::npos;
    return n;
  }

 private:
  int id_ = 0;
  std::mutex mutex_;
  std::vector<Line> events_;
};

}  // namespace test_support
