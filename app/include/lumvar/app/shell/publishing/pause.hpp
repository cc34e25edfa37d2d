#pragma once
// What became of a pause or a resume of publishing, window-free: each subscription it was sent to
// answers as the engine reports it (done on the server, kept until the server holds the
// subscription again, or refused), and the user's press is told in one notice once all have.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumvar/app/shell/toast.hpp"
#include "opc_engine/shared.hpp"

namespace lumvar::app::shell::publishing {

// A SetPublishing sent for a pause or a resume.
struct PublishingSent {
  std::chrono::steady_clock::time_point at{};  // engine errors from before it are not its answer
  bool enabled = false;
  // The engine keeps it for a subscription the server does not hold now; it answers again once
  // the server holds the subscription and has taken it, or not.
  bool kept = false;
};

struct PublishingAnswer {
  enum class Kind : std::uint8_t { Made, Kept, Refused };
  Kind kind = Kind::Made;
  std::string why;  // a refusal's
};

// What the record and the errors raised since the send say of it; none while it waits. A kept
// send waits until the server holds the subscription again, then answers Made or Refused.
std::optional<PublishingAnswer> publishing_answer(const opc_engine::ConnectionRecord& rec,
                                                  const opc_engine::SubscriptionRecord& sub, const PublishingSent& sent,
                                                  const std::deque<opc_engine::EngineErrorRecord>& errors);

using Key = std::pair<std::uint32_t, std::uint32_t>;  // (connection, subscription)

// The user's press of Pause or Resume: the subscriptions it was sent to, by their names, until
// each answers.
struct PublishingPress {
  bool enabled = false;
  std::chrono::steady_clock::time_point started{};
  std::map<Key, std::string> waiting;
  std::vector<std::string> made;
  std::vector<std::string> kept;
  std::vector<std::pair<std::string, std::string>> refused;  // (name, why)

  void answered(const Key& key, const PublishingAnswer& answer);
};

// The press's one notice once none waits, or once the answer deadline passed (those still
// waiting are then told as unanswered); none before.
std::optional<Notice> press_notice(PublishingPress& p, std::chrono::steady_clock::time_point now);

// A refusal that came after the press was told: a send to a subscription made since, or one kept
// that the server did not take once it held the subscription again.
Notice refusal_notice(const std::string& name, bool enabled, const std::string& why);

}  // namespace lumvar::app::shell::publishing
