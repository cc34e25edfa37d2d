#pragma once
// Event subscriptions with their filter, and the condition methods
// (ConditionRefresh, Acknowledge, Confirm) with their answers.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "lumvar/async/wait_queue.hpp"

#include "alarms/events.hpp"
#include "subscriptions/glue.hpp"
#include "subscriptions/notifier.hpp"
#include "subscriptions/task.hpp"

namespace opc_engine::detail {

inline constexpr std::uint32_t kEventClientHandleBit = 0x80000000U;
// A refresh lands in the event item's queue whole, between two Publish answers: the queue asked
// for holds one of as many conditions as a connection keeps, with room for the live events beside.
inline constexpr std::uint32_t kEventQueueSize = ConditionList::kDefaultLimit + 2000;

// The event types a where clause lets through: those asked for and, when any are, the server's
// note of an overflowing queue, which tells the engine that events were lost.
std::vector<NodeId> with_overflow_events(std::vector<NodeId> of_types);
// The standard EventFilter of a command's filter: one select clause per field,
// the where clause from the event types (with_overflow_events).
tarnwick_types::EventFilter build_event_filter(const EventFilter& filter);
// Appends the where-clause elements for `types`: OfType for one, Or chains for more.
void build_of_type_filter(const std::vector<NodeId>& types, std::vector<tarnwick_types::ContentFilterElement>& out);

class EventSubscriptions;

// The handler installed with an event subscription: batches that arrive before
// the monitored item exists wait in `pending`. A batch with news of the refresh
// protocol wakes the connection's refresh keeper (`made`).
//
// A message's event lists are applied kEventSlice at a time, each part converted as it is
// applied, with a turn of `executor` (the connection's) between parts: a refresh of thousands of
// conditions in one message then never holds the connection's thread for more than a part, and
// its other answers are stored between. Later messages wait behind the parts of earlier
// ones, so the order of events holds. Without an executor every message is applied whole.
//
// A message the client never received (its Publish answer timed out, or was lost with a
// connection) shows as a gap in the sequence numbers: it is fetched again by Republish, and the
// messages after it wait behind it, so that a RefreshEnd never closes a refresh whose middle is
// still missing. One that cannot be had is told lost in its place, which cuts the refresh. Its
// Publish answer, come late, fills the place as its fetch would; each message is applied once
// (SequenceWindow), whichever answer brings it.
class EventSubscriptionNotifier final : public NotificationHandler,
                                        public std::enable_shared_from_this<EventSubscriptionNotifier> {
 public:
  static constexpr std::size_t kEventSlice = 20;

  EventSubscriptionNotifier(std::shared_ptr<EngineShared> shared, ConnId conn, SubId sub,
                            std::weak_ptr<EventSubscriptions> made = {}, asio::any_io_executor executor = {})
      : shared_(std::move(shared)), conn_(conn), sub_(sub), made_(std::move(made)), executor_(std::move(executor)) {}
  // Only the loss of undecoded bodies matters here: the events came through on_event_lists.
  void on_data_change(EngineNotification n) override;
  void on_events(std::uint32_t sequence_number, EventBatch batch) override;
  void on_event_lists(std::uint32_t sequence_number, std::vector<tarnwick_types::EventFieldList> lists,
                      const tarnwick_types::EncodingContext& ctx) override;
  // Sets the field lists and hands over the batches that waited, in arrival order.
  std::vector<std::pair<std::uint32_t, EventBatch>> start(std::vector<EventField> fields,
                                                          std::vector<EventField> accepted);
  void handle(const EventBatch& batch, const std::vector<EventField>& fields, const std::vector<EventField>& accepted);
  // The session missing messages are fetched from; its numbers start again (the subscription
  // was taken up after a reconnect, whose refresh stands for what came meanwhile).
  void attach(std::weak_ptr<tarnwick_client::Session> session);

  // The server lost the subscription and the session made it again; one that waited after a
  // refusal is then taken up by the refresh keeper (take_up_due), its conditions refreshed.
  void on_recreated() override;
  // Making it again was refused: it waits, and the refresh keeper asks again on the data
  // subscriptions' schedule (next_recreation_ask), else it is Failed with the server's answer.
  bool on_recreation_failed(const StackError& why) override;
  // Nothing heard for it past its keep-alive (a server that let it go while the session lives
  // says nothing more of it): the page says so, and the refresh keeper asks the server what became
  // of it and makes it again if the server let it go (probe_lost).
  void on_silence(std::chrono::nanoseconds silent_for) override;
  // The probe asked for since the last take, from the next number expected (none before the first
  // message).
  std::optional<std::optional<std::uint32_t>> take_probe();
  // The server holds it again, or sent for it: no longer silent.
  void clear_silence();
  RecreationPace& pace() { return pace_; }
  std::uint32_t recreation_failures() const;
  // Refused since it was last made, or made again and not yet taken up: a reconnect's resume
  // leaves it to the keeper.
  bool waits() const;
  std::optional<std::chrono::steady_clock::time_point> remake_at() const;
  // True, and the ask forgotten, when one is due at `now`.
  bool take_remake(std::chrono::steady_clock::time_point now);
  // True, and forgotten, when it was made again after waiting and is still to be taken up.
  bool take_up_due();

 private:
  std::shared_ptr<EngineShared> shared_;
  ConnId conn_;
  SubId sub_;
  std::weak_ptr<EventSubscriptions> made_;
  std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, EventBatch>> pending_;
  std::optional<std::vector<EventField>> fields_;
  std::vector<EventField> accepted_;

  // Applies the next part of the oldest message waiting, then gives the engine a turn.
  void apply_part();
  // A message's body could not be decoded: its events are lost, which the conditions are told.
  void tell_lost();
  // The sequence step of a message (`carries`: it has a number of its own, not a keep-alive's
  // next one), under `mutex_`: the numbers skipped wait in `waiting_` to be fetched again, and
  // are returned for fetch().
  SequenceWindow::Verdict track(std::uint32_t sequence_number, bool carries, std::vector<std::uint32_t>& missing);
  // Fetches the skipped messages again, in order, each into its place.
  asio::awaitable<void> fetch(std::vector<std::uint32_t> missing);
  struct Waiting {
    std::vector<tarnwick_types::EventFieldList> lists;
    std::size_t next = 0;
    tarnwick_types::EncodingContext ctx;
    bool lost = false;  // no events: a message whose body was lost, in its place among the others
    std::optional<std::uint32_t> fetching;  // a skipped message, not yet fetched again
  };
  // Under `mutex_`: what came for the skipped number `n` takes its place in `waiting_` (nothing, a
  // message without events; a loss behind it when bodies of it could not be read); true when the
  // caller is to call apply_part().
  bool fill(std::uint32_t n, Waiting got, bool lost_bodies);
  // Under `mutex_`: the numbers start again, and nothing of the old subscription waits for its
  // fetch (the refresh that follows a subscription made anew stands for it); as take_turn().
  bool restart_numbers();
  // Starts applying when the oldest message waiting is there to apply and nothing applies yet;
  // under `mutex_`, true when the caller is to call apply_part().
  bool take_turn();
  asio::any_io_executor executor_;
  std::deque<Waiting> waiting_;
  bool applying_ = false;
  std::weak_ptr<tarnwick_client::Session> session_;
  SequenceWindow numbers_;
  // The message whose lists came ahead of its data change, and what its number made of it; the
  // lists of one that fills a place wait here for the rest of it.
  std::optional<std::pair<std::uint32_t, SequenceWindow::Verdict>> tracked_;
  std::optional<Waiting> filling_;
  mutable std::mutex remake_mutex_;
  std::uint32_t recreation_failures_ = 0;                              // under remake_mutex_
  std::optional<std::chrono::steady_clock::time_point> remake_at_;    // under remake_mutex_
  bool take_up_ = false;                                               // under remake_mutex_
  std::optional<std::optional<std::uint32_t>> probe_;                  // under remake_mutex_
  std::atomic<bool> silent_{false};
  RecreationPace pace_;
};

// The fields whose select clause was not refused; fields beyond the results stay.
std::vector<EventField> accepted_fields(const std::vector<EventField>& fields,
                                        const std::vector<StatusCode>& select_results);

void fail_event_subscription(EngineShared& shared, ConnId conn, SubId sub, StackError error);

// The event subscriptions a connection made, each with the handler its notifications reach: a
// reconnect finds each one again in the session by that handler.
class EventSubscriptions {
 public:
  void add(SubId sub, std::shared_ptr<EventSubscriptionNotifier> notifier);
  std::vector<std::pair<SubId, std::shared_ptr<EventSubscriptionNotifier>>> all() const;
  // The refresh keeper's wake-up, the connection's thread only: a refresh ended, or events were lost.
  void tell_keeper() { news_.notify_all(); }
  lumvar::async::WaitQueue& news() { return news_; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<SubId, std::shared_ptr<EventSubscriptionNotifier>>> known_;
  lumvar::async::WaitQueue news_;
};

// Creates the event subscription and its monitored item, then refreshes its conditions once;
// a subscription that becomes active is added to `made`.
asio::awaitable<void> run_event_subscription(RequestContext ctx, cmd::CreateEventSubscription c,
                                             std::shared_ptr<EventSubscriptions> made);
// After a reconnect: each event subscription is taken up under the id the session holds it by
// now (the server may have lost the old one, and the session made it again), and its conditions
// are refreshed, since events of the time without a connection were lost. One the session no
// longer holds is created again.
asio::awaitable<void> resume_event_subscriptions(RequestContext ctx, std::shared_ptr<EventSubscriptions> made);
// The refresh keeper's part for event subscriptions the server does not hold: a silent one is
// asked what became of it, and made again if the server let it go; one the server refused to make
// again is asked for again when due; one made again is taken up under its new id and refreshed.
// Yields the earliest ask still ahead.
asio::awaitable<std::optional<std::chrono::steady_clock::time_point>> remake_event_subscriptions(
    RequestContext ctx, const std::shared_ptr<EventSubscriptions>& made);

enum class ConditionMethod : std::uint8_t { Refresh = 0, Acknowledge = 1, Confirm = 2 };
struct MethodOutcome {
  StatusCode status;
  std::vector<StatusCode> input_argument_results;
};
struct ConditionCall {
  ConditionMethod method = ConditionMethod::Refresh;
  std::uint32_t subscription_id = 0;  // Refresh
  opc_core::Bytes event_id;           // Acknowledge, Confirm
  std::string comment;
};
tarnwick_types::CallMethodRequest condition_method_request(const NodeId& object, const ConditionCall& call);
asio::awaitable<std::expected<MethodOutcome, StackError>> call_condition_method(tarnwick_client::Session& session,
                                                                                const NodeId& object,
                                                                                const ConditionCall& call);
// Asks for a refresh of the subscription's conditions. `why`: None for a refresh the user or the
// subscription's start asks for (the count of tries starts again), else the keeper's reason.
asio::awaitable<std::expected<MethodOutcome, StackError>> refresh_conditions(
    EngineShared& shared, tarnwick_client::Session& session, ConnId conn, SubId sub,
    RefreshRetry why = RefreshRetry::None);

// Refreshes the keeper asks for in a row before it gives up and says so on the page.
inline constexpr std::uint32_t kRefreshTries = 3;
// How long a refresh asked for may go without a sign of life before it counts as never ending:
// three keep-alive periods of its subscription (the server answers a Publish at least once a
// period, and sends the refresh's events with the next one), and no less than two seconds.
std::chrono::milliseconds refresh_budget(const EventSubscriptionRecord& e);
// The connection's refresh keeper: a subscription that lost events is refreshed, a refresh cut
// short or never ended is asked for again, up to kRefreshTries times in a row, then given up
// with the reason on the page. Runs until the connection ends.
asio::awaitable<void> keep_condition_refreshes(RequestContext ctx, std::shared_ptr<EventSubscriptions> made);

asio::awaitable<void> run_condition_refresh(RequestContext ctx, RequestId request, SubId sub);
asio::awaitable<void> run_condition_method(RequestContext ctx, RequestId request, ConditionMethod method,
                                           NodeId condition, opc_core::Bytes event_id, std::string comment);

}  // namespace opc_engine::detail
