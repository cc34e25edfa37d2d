#pragma once
// The decisions of the publish loop, apart from its waiting: whether a trigger,
// a tick or a completed Publish starts a new Publish, when the tick is armed,
// and what a failed Publish means for the loop. The asynchronous loop asks this
// object and carries out its answers.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnwick_client {

struct PublishOutcome {
  enum class Kind : std::uint8_t { Delivered, Failed, Fatal };
  Kind kind = Kind::Delivered;
  std::uint32_t status = 0;  // Good for Delivered

  static PublishOutcome delivered() { return {Kind::Delivered, 0}; }
  static PublishOutcome failed(std::uint32_t s) { return {Kind::Failed, s}; }
  static PublishOutcome fatal(std::uint32_t s) { return {Kind::Fatal, s}; }
  friend bool operator==(const PublishOutcome&, const PublishOutcome&) = default;
};

// What one event asks of the loop.
struct PublishDecision {
  bool send = false;              // start one new Publish
  bool advance_last_publish = false;  // ask for the next publish time with the last publish time set
  std::string_view log;           // DEBUG text, empty for none
};

class PublishLoopLogic {
 public:
  static constexpr std::uint32_t kBadTimeout = 0x800A0000U;
  static constexpr std::uint32_t kBadTooManyPublishRequests = 0x80780000U;
  static constexpr std::uint32_t kBadSessionIdInvalid = 0x80250000U;
  static constexpr std::uint32_t kBadSessionClosed = 0x80260000U;
  static constexpr std::uint32_t kBadNoSubscription = 0x80790000U;

  explicit PublishLoopLogic(bool subscriptions_absent) : subscriptions_absent_(subscriptions_absent) {}

  // The tick waits for the next publish time; it is held back while the server
  // asked us to back off and Publish requests are still out (their answers
  // decide). With nothing in flight it stays armed, so a backed-off loop cannot
  // stall for want of an event.
  bool tick_armed(bool has_next_publish_time, std::size_t in_flight) const {
    if (!has_next_publish_time) return false;
    return !(backing_off_ && in_flight > 0);
  }

  PublishDecision on_trigger() {
    subscriptions_absent_ = false;
    if (backing_off_) return {false, false, "Skipping publish due BadTooManyPublishRequests"};
    return {true, true, "Sending publish due to external trigger"};
  }

  PublishDecision on_tick(std::size_t in_flight, std::uint64_t max_publish_requests) {
    PublishDecision d{false, true, {}};
    if (subscriptions_absent_ || in_flight >= max_publish_requests) return d;
    if (!backing_off_) {
      d.send = true;
      d.log = "Sending publish due to internal tick";
    } else if (in_flight == 0) {
      // Every Publish that could have ended the back-off has failed: probe with
      // one request per tick until one succeeds.
      d.send = true;
      d.log = "Sending publish while backing off, nothing in flight";
    } else {
      d.log = "Skipping publish due BadTooManyPublishRequests";
    }
    return d;
  }

  // A Publish completed with a response; `in_flight` no longer counts it.
  PublishDecision on_response(bool more_notifications, std::size_t in_flight, std::uint64_t min_publish_requests) {
    PublishDecision d;
    if (more_notifications || in_flight < min_publish_requests) {
      if (!backing_off_) {
        d = {true, true, "Sending publish after receiving response"};
      } else {
        d.log = "Skipping publish due BadTooManyPublishRequests";
      }
    }
    backing_off_ = false;
    subscriptions_absent_ = false;
    return d;
  }

  // A Publish failed with `status`; what the loop reports for it.
  PublishOutcome on_failure(std::uint32_t status) {
    std::uint32_t code = status & 0xFFFF0000U;
    if (code == kBadTooManyPublishRequests) backing_off_ = true;
    if (code == kBadNoSubscription) subscriptions_absent_ = true;
    if (code == kBadSessionIdInvalid || code == kBadSessionClosed) return PublishOutcome::fatal(status);
    return PublishOutcome::failed(status);
  }

  // The text logged for a failure, with the session prefix; empty for none.
  static std::string_view failure_text(std::uint32_t status) {
    switch (status & 0xFFFF0000U) {
      case kBadTimeout: return "Publish request timed out";
      case kBadTooManyPublishRequests: return "Server returned BadTooManyPublishRequests, backing off";
      case kBadSessionIdInvalid:
      case kBadSessionClosed: return "Publish response indicates session is dead";
      case kBadNoSubscription: return "Publish response indicates that there are no subscriptions";
      default: return {};
    }
  }

  bool backing_off() const { return backing_off_; }
  bool subscriptions_absent() const { return subscriptions_absent_; }

 private:
  bool backing_off_ = false;
  bool subscriptions_absent_;
};

}  // namespace tarnwick_client
