#pragma once
// The stack's own subscription requests, wrapped so that the answers to a subscription's Publish
// requests reach the client late, as they do from a server that stalls (stopped, or behind a
// network that holds its traffic) or from one whose answers overtake each other: the server
// answers, and the client gets the answer only once it has asked for the same message again by
// Republish. The server then holds two answers of one message, and gives both.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tarnwick/server/message_handler.hpp"

namespace held_answers {

namespace ts = tarnwick_server;
namespace tt = tarnwick_types;

enum class Hold : std::uint8_t {
  // The subscription's next message and every answer of it after: the client hears nothing of it
  // past its silence limit, and its probe asks for the message by Republish.
  Silence,
  // Its next message alone: the answer after it shows the client a gap, which it fetches again.
  Gap,
};
// Which of the two answers of the message the client gets first.
enum class Order : std::uint8_t { PublishFirst, RepublishFirst };

// What became of the latest hold.
struct Held {
  std::vector<std::uint32_t> messages;  // the sequence numbers held back (keep-alives have none)
  bool republished = false;             // the client asked for the first of them by Republish
  bool delivered = false;               // and has been given what was held
};

class HeldAnswers final : public ts::SubscriptionRequests {
 public:
  explicit HeldAnswers(std::shared_ptr<ts::SubscriptionRequests> inner) : inner_(std::move(inner)) {}

  // Holds the answers of the server's subscription `id` as `hold` says, until the client's first
  // Republish for it.
  void hold(std::uint32_t id, Hold hold, Order order) {
    std::lock_guard lock(mutex_);
    plan_ = Plan{id, hold, order, State::Armed};
    held_ = Held{};
  }
  Held held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // Every answer kept, dropped (its request answered by the server as its sender's end): the
  // server's stop waits for every request it holds. On the server's thread.
  void release() {
    std::lock_guard lock(mutex_);
    answers_.clear();
  }

  // On the server's thread, as is all below. Every answer passes through here, in the order the
  // server gave them, so that one held keeps its place among those of its subscription.
  lumvar::async::oneshot::Receiver<ts::ResponseMessage> park_publish(ts::ServiceCall call) override {
    auto [tx, rx] = lumvar::async::oneshot::channel<ts::ResponseMessage>();
    std::lock_guard lock(mutex_);
    answers_.push_back(Answer{inner_->park_publish(std::move(call)), std::move(tx)});
    return std::move(rx);
  }
  ts::ResponseMessage handle_inline(ts::ServiceCall& call) override {
    const auto* asked = call.request.get_if<tt::RepublishRequest>();
    if (!asked) return inner_->handle_inline(call);
    std::vector<Answer> first;
    {
      std::lock_guard lock(mutex_);
      if (plan_ && plan_->id == asked->subscription_id &&
          (plan_->state == State::Holding || plan_->state == State::HeldOne)) {
        decide();
        held_.republished = true;
        if (plan_->order == Order::RepublishFirst) {
          plan_->state = State::Releasing;
        } else {
          first = take_held();
          plan_->state = State::Done;
          held_.delivered = true;
        }
      }
    }
    // Sent inline, the parked requests' answers are written before this Republish's.
    for (auto& a : first) a.to_client.send_inline(std::move(*a.value));
    return inner_->handle_inline(call);
  }
  asio::awaitable<void> tick() override {
    co_await inner_->tick();
    std::vector<Answer> out;
    {
      std::lock_guard lock(mutex_);
      decide();
      if (plan_ && plan_->state == State::Releasing) {
        for (auto& a : answers_) a.held = false;
        plan_->state = State::Done;
        held_.delivered = true;
      }
      for (auto it = answers_.begin(); it != answers_.end();) {
        if (it->decided && !it->held) {
          out.push_back(std::move(*it));
          it = answers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // One the server dropped ends as the server's stop ends it: its sender goes unused.
    for (auto& a : out) {
      if (a.value) a.to_client.send(std::move(*a.value));
    }
  }
  asio::awaitable<void> session_closed(std::uint32_t id, bool delete_subscriptions) override {
    co_await inner_->session_closed(id, delete_subscriptions);
  }
  std::unordered_set<std::uint32_t> live_sessions() const override { return inner_->live_sessions(); }

 private:
  enum class State : std::uint8_t { Armed, Holding, HeldOne, Releasing, Done };
  struct Plan {
    std::uint32_t id = 0;
    Hold hold = Hold::Silence;
    Order order = Order::PublishFirst;
    State state = State::Armed;
  };
  struct Answer {
    lumvar::async::oneshot::Receiver<ts::ResponseMessage> from_server;
    lumvar::async::oneshot::Sender<ts::ResponseMessage> to_client;
    std::optional<ts::ResponseMessage> value;
    bool held = false;
    bool decided = false;
  };

  static const tt::PublishResponse* publish_of(const Answer& a) {
    return a.value ? a.value->get_if<tt::PublishResponse>() : nullptr;
  }
  // Under mutex_: each answer the server has given is held or not, in the order given (its
  // session's Publish requests are answered oldest first).
  void decide() {
    for (auto& a : answers_) {
      if (a.decided) continue;
      if (!a.from_server.sender_done()) return;
      a.value = a.from_server.try_receive();
      a.decided = true;
      const auto* publish = publish_of(a);
      if (!plan_ || !publish || publish->subscription_id != plan_->id) continue;
      const auto& data = publish->notification_message.notification_data;
      const bool carries = data && !data->empty();
      if (plan_->state == State::Armed && carries) {
        plan_->state = plan_->hold == Hold::Silence ? State::Holding : State::HeldOne;
        a.held = true;
      } else if (plan_->state == State::Holding) {
        a.held = true;
      }
      if (a.held && carries) held_.messages.push_back(publish->notification_message.sequence_number);
    }
  }
  std::vector<Answer> take_held() {
    std::vector<Answer> out;
    for (auto it = answers_.begin(); it != answers_.end();) {
      if (it->held) {
        out.push_back(std::move(*it));
        it = answers_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  std::shared_ptr<ts::SubscriptionRequests> inner_;
  mutable std::mutex mutex_;
  std::optional<Plan> plan_;
  Held held_;
  std::deque<Answer> answers_;
};

}  // namespace held_answers
