#pragma once
// One entry of a server-side subscription: what it watches, how values are let in (mode,
// sampling, filter, deadband, timestamps) and the queue of notifications waiting to be
// published.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarnwick/nodes/events/filter.hpp"
#include "tarnwick/server/node_manager/items.hpp"
#include "tarnwick/server/subscriptions/notification_account.hpp"
#include "tarnwick/types/generated/types.hpp"
#include "tarnwick/types/numeric_range.hpp"

namespace tarnwick_server {

using tarnwick_types::DateTime;
using tarnwick_types::MonitoringMode;
using tarnwick_types::TimestampsToReturn;

// A sampling interval as a signed span with microsecond resolution, converted once so that
// value intake never works on floating-point milliseconds.
class SamplingInterval {
 public:
  enum class Kind : std::uint8_t { Negative, Zero, Interval };

  static SamplingInterval from_millis(double ms);
  // 2^63 - 1 milliseconds, for intervals that cannot be represented.
  static SamplingInterval largest();
  double to_millis() const;

  Kind kind() const { return kind_; }
  // The span in nanoseconds (0 unless kind is Interval).
  __int128 span_nanos() const { return static_cast<__int128>(seconds_) * 1'000'000'000 + nanos_; }
  friend bool operator==(const SamplingInterval&, const SamplingInterval&) = default;

 private:
  Kind kind_ = Kind::Zero;
  std::int64_t seconds_ = 0;
  std::int32_t nanos_ = 0;
};

// -1 for negative, infinite or NaN requests; zero and requests below the minimum get the minimum.
double revise_sampling_interval(double requested, double min_sampling_interval_ms);
// 0 and 1 give 1; otherwise at most `max`.
std::uint32_t revise_queue_size(std::uint32_t requested, std::uint32_t max_queue_size);

struct ParsedDataChangeFilter {
  tarnwick_types::DataChangeTrigger trigger = tarnwick_types::DataChangeTrigger::StatusValue;
  // Percent is reduced to (low, range, fraction) when parsed.
  tarnwick_types::Deadband deadband;
};

// The valid select clauses in request order and the validated where clause.
struct ParsedEventFilter {
  std::vector<tarnwick_nodes::ParsedSimpleAttributeOperand> select_clauses;
  tarnwick_nodes::ParsedContentFilter where_clause;
};

// The validated filter of an item. Without a filter an item reports changes of value and
// status, as a client expects of the default trigger. Event filters are shared, never changed.
using ParsedMonitoringFilter =
    std::variant<std::monostate, ParsedDataChangeFilter, std::shared_ptr<const ParsedEventFilter>>;
inline bool is_event_filter(const ParsedMonitoringFilter& f) {
  return std::holds_alternative<std::shared_ptr<const ParsedEventFilter>>(f);
}

struct EuRange {
  double low = 0;
  double high = 0;
};

// BadDeadbandFilterInvalid for a deadband that cannot apply; BadFilterNotAllowed for a filter body
// of another kind.
std::expected<ParsedMonitoringFilter, StatusCode> parse_monitoring_filter(const tarnwick_types::ExtensionObject& filter,
                                                                          std::optional<EuRange> eu_range);

struct MonitoringFilterParse {
  // Present exactly when the body was an EventFilter.
  std::optional<tarnwick_types::EventFilterResult> result;
  std::expected<ParsedMonitoringFilter, StatusCode> filter;
};
// As above, and EventFilters checked against `type_tree` (the caller's read view). Invalid select
// clauses are reported in the result and left out; an invalid where clause fails the filter, and
// more than `max_select_clauses` select clauses (0: no limit) fail it with BadEventFilterInvalid.
// Without a type tree an EventFilter gives BadFilterNotAllowed.
MonitoringFilterParse parse_monitoring_filter(const tarnwick_types::ExtensionObject& filter,
                                              std::optional<EuRange> eu_range,
                                              const tarnwick_nodes::TypeTree* type_tree,
                                              std::size_t max_select_clauses = 0);

// What a deleted or closed monitored item leaves for the node managers.
struct MonitoredItemRef {
  NodeId node_id;
  std::uint32_t subscription_id = 0;
  std::uint32_t monitored_item_id = 0;
  std::uint32_t attribute_id = 13;
  friend bool operator==(const MonitoredItemRef&, const MonitoredItemRef&) = default;
};

// One requested item while CreateMonitoredItems runs.
struct CreateMonitoredItem {
  std::uint32_t id = 0;
  std::uint32_t subscription_id = 0;
  ParsedReadValueId item_to_monitor;
  MonitoringMode monitoring_mode = MonitoringMode::Reporting;
  std::uint32_t client_handle = 0;
  double sampling_interval = 0;
  std::uint32_t queue_size = 1;
  bool discard_oldest = true;
  TimestampsToReturn timestamps_to_return = TimestampsToReturn::Both;
  ParsedMonitoringFilter filter;
  std::optional<tarnwick_types::EventFilterResult> filter_result;
  std::optional<EuRange> eu_range;
  // No manager has taken the item yet; a manager that will feed it writes Good.
  StatusCode status = StatusCode::BadNodeIdUnknown;
  std::optional<DataValue> initial_value;
};

// One item changed by ModifyMonitoredItems, as node managers see it after the change.
struct MonitoredItemUpdate {
  MonitoredItemRef item;
  double sampling_interval = 0;
  std::uint32_t queue_size = 1;
  ParsedMonitoringFilter filter;
  std::optional<tarnwick_types::EventFilterResult> filter_result;
  StatusCode status = StatusCode::Good;
};

// A queued notification: a data change or an event's fields.
using ItemNotification = std::variant<tarnwick_types::MonitoredItemNotification, tarnwick_types::EventFieldList>;

// An item's queue of notifications: a ring over storage the item keeps, so a steady flow of
// values allocates nothing (a deque of these records allocates a block for every two). Each
// notification's encoded size is worked out once, as it is queued; what the queued ones weigh
// (encoded size and the records that hold them) is kept in the session's account when the queue
// is attached to one.
class NotificationQueue {
 public:
  class const_iterator {
   public:
    const_iterator(const NotificationQueue* q, std::size_t i) : q_(q), i_(i) {}
    const ItemNotification& operator*() const { return (*q_)[i_]; }
    const ItemNotification* operator->() const { return &(*q_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    const NotificationQueue* q_;
    std::size_t i_;
  };

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  ItemNotification& operator[](std::size_t i) { return slots_[wrap(head_ + i)]; }
  const ItemNotification& operator[](std::size_t i) const { return slots_[wrap(head_ + i)]; }
  ItemNotification& front() { return (*this)[0]; }
  const ItemNotification& front() const { return (*this)[0]; }
  ItemNotification& back() { return (*this)[count_ - 1]; }
  const ItemNotification& back() const { return (*this)[count_ - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }

  // `notice`: the item's own word that it discarded notifications (an overflow event), which the
  // queue tells from what it tells of.
  void push_back(ItemNotification&& n, bool notice = false);
  void push_front(ItemNotification&& n, bool notice = false);
  bool is_notice(std::size_t i) const { return sizes_[wrap(head_ + i)].notice; }
  // Moves the oldest out and drops it from the queue; `encoded` gets its encoded size.
  ItemNotification take_front(std::size_t* encoded = nullptr);
  // Drop one end; its record is cleared so it holds no memory.
  void pop_front();
  void pop_back();
  // Drops the one before the newest (a queue that discards its newest keeps the latest arrival).
  void pop_before_back();
  // Drops the one after the oldest (a notice at the front stays where it tells of a gap).
  void pop_after_front();
  // The i-th was changed where it lies: its size is worked out again.
  void remeasure(std::size_t i);
  // The storage down to what is queued.
  void shrink_to_fit();
  // Once empty, storage beyond the few slots a steady flow reuses goes: a burst that filled a
  // long queue leaves nothing behind.
  void release_if_drained();

  // What the queued notifications weigh, bytes.
  std::size_t bytes() const { return share_.bytes(); }
  void attach(NotificationAccount* account) { share_.attach(account); }

 private:
  std::size_t wrap(std::size_t i) const { return i >= slots_.size() ? i - slots_.size() : i; }
  void regrow(std::size_t capacity);
  // Fills the free slot `slot` and takes what it weighs.
  void fill_slot(std::size_t slot, ItemNotification&& n, bool notice);
  // Clears slot `slot` and gives back what it weighed.
  void clear_slot(std::size_t slot);

  static constexpr std::size_t kKeptSlots = 4;
  std::vector<ItemNotification> slots_;
  // Beside each slot: the encoded size of what it holds, and what it weighs.
  struct Sizes {
    std::size_t encoded = 0;
    std::size_t weight = 0;
    bool notice = false;
  };
  std::vector<Sizes> sizes_;
  AccountShare share_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// Sequence numbers of one subscription: 1, 2, ... 4294967295, 1, ...; 0 is never used.
class SequenceCounter {
 public:
  std::uint32_t peek() const { return next_; }
  std::uint32_t take() {
    std::uint32_t n = next_;
    next_ = next_ == 0xFFFFFFFFU ? 1 : next_ + 1;
    return n;
  }
  void set_next(std::uint32_t n) { next_ = n == 0 ? 1 : n; }

 private:
  std::uint32_t next_ = 1;
};

// Data changes first as one DataChangeNotification, then events as one EventNotificationList.
tarnwick_types::NotificationMessage pack_notifications(std::uint32_t sequence_number, DateTime publish_time,
                                                       std::vector<tarnwick_types::MonitoredItemNotification>&& data,
                                                       std::vector<tarnwick_types::EventFieldList>&& events);

// A message built for a client, with what keeping it costs: its encoded size and the records
// that hold it in memory, bytes (those of the notifications; a message without any weighs 0).
struct PackedMessage {
  tarnwick_types::NotificationMessage message;
  std::size_t footprint = 0;
  // At most what it takes encoded, when it was built to a bound on bytes (0: not measured).
  std::size_t encoded = 0;
};

// The encoded size of a NotificationMessage that carries both a DataChangeNotification and an
// EventNotificationList, both empty: what a message takes beyond its notifications.
std::size_t notification_message_frame();

// Where one publishing cycle collects what its items hand over. Data changes and events go to
// their own lists at once, as the message carries them.
struct CollectState {
  DateTime now;
  std::size_t max_per_message = 0;  // 0: no limit
  // The most bytes one message may take encoded (0: no limit): a notification that does not fit
  // beside those collected starts the next message.
  std::size_t max_bytes = 0;
  std::uint32_t subscription_id = 0;  // for log lines
  std::vector<tarnwick_types::MonitoredItemNotification> data;
  std::vector<tarnwick_types::EventFieldList> events;
  std::vector<PackedMessage> packed;
  // The items that handed over something, each once per drain.
  std::vector<std::uint32_t> items;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> triggered;  // (triggering, linked)
  SequenceCounter* sequence = nullptr;

  // The encoded size `n` adds to a message; 0 while messages have no byte bound.
  std::size_t size_of(const ItemNotification& n) const;
  // Whether a notification of `size` bytes fits a message of its own.
  bool fits_alone(std::size_t size) const;
  // `size`: size_of(n).
  void push(ItemNotification&& n, std::size_t size = 0);
  // As push, what a message holds: each notification of `m` in order, sized here.
  void push_all(tarnwick_types::NotificationMessage&& m);
  void flush();

 private:
  std::size_t bytes_ = 0;      // encoded, of what is collected
  std::size_t footprint_ = 0;  // of what is collected
};

struct MonitoredItemLimits {
  double min_sampling_interval_ms = 0;
  std::uint32_t max_queue_size = 1000;
  std::uint32_t max_select_clauses = 0;  // 0: no limit
  std::uint32_t max_event_queue_size = 1000;
};

class MonitoredItem {
 public:
  // Queues the initial value (or a BadWaitingForInitialData placeholder stamped `now`) as a forced
  // first sample.
  MonitoredItem(CreateMonitoredItem record, DateTime now);

  // True when the value was queued or held back, so the next publishing cycle must visit the item.
  bool notify_data_value(DataValue value, DateTime now, bool forced);

  // Applies the new parameters, or nothing but the timestamps when the filter is refused.
  StatusCode modify(TimestampsToReturn ttr, const tarnwick_types::MonitoringParameters& parameters,
                    const MonitoredItemLimits& limits, const tarnwick_nodes::TypeTree* type_tree = nullptr,
                    std::optional<tarnwick_types::EventFilterResult>* filter_result = nullptr);
  bool is_event_item() const { return is_event_filter(filter_); }

  void collect_notifications(CollectState& out, bool resend);
  // Moves every queued notification to `out` (a triggered item's drain). One too large for any
  // message goes in the form of a notice that it was dropped, when that fits.
  void drain_into(CollectState& out);
  void queue_event(tarnwick_types::EventFieldList fields);
  // Its session dropped notifications of this item that waited in a message: what it hands over
  // next starts with the notice a queue overflow gives (an overflow event, or the Overflow bit on
  // its oldest value, or its latest value again with that bit when it holds none).
  void mark_lost() { lost_ = true; }
  bool lost() const { return lost_; }
  // The session's notifications weigh more than its bound and this item has just taken memory:
  // it drops its own queued notifications as its queue's overflow would (drop_one; at last the
  // newest too) until the account is within its bound or the queue is empty, and an event item
  // puts its overflow event in their place within the bound. Whether it dropped any.
  bool shed(const NotificationAccount& account);
  // The same while `more` holds: for another address's notifications, when the pool is full.
  bool shed(const std::function<bool()>& more);
  void attach(NotificationAccount* account) { queue_.attach(account); }
  // What its queued notifications weigh, bytes.
  std::size_t queued_bytes() const { return queue_.bytes(); }
  // The event's fields as this event item's select clauses pick them; none without an event
  // filter.
  std::optional<tarnwick_types::EventFieldList> select_fields(const tarnwick_nodes::Event& event) const;

  std::uint32_t id() const { return id_; }
  const NodeId& node_id() const { return target_.node_id; }
  std::uint32_t attribute_id() const { return static_cast<std::uint32_t>(target_.attribute_id); }
  const ParsedReadValueId& target() const { return target_; }
  MonitoringMode monitoring_mode() const { return mode_; }
  void set_monitoring_mode(MonitoringMode m) { mode_ = m; }
  std::uint32_t client_handle() const { return client_handle_; }
  std::uint32_t queue_size() const { return queue_size_; }
  bool discard_oldest() const { return discard_oldest_; }
  TimestampsToReturn timestamps_to_return() const { return ttr_; }
  const SamplingInterval& sampling_interval() const { return sampling_; }
  const ParsedMonitoringFilter& filter() const { return filter_; }
  const NotificationQueue& queue() const { return queue_; }
  const std::optional<DataValue>& last_value() const { return last_value_; }
  bool has_held_sample() const { return skipped_.has_value(); }
  bool has_new_notifications() const { return has_new_; }
  // Whether the item is in its subscription's list for the next cycle: `list` answers true when
  // it was not yet, `unlist` when it was.
  bool list() { return !std::exchange(listed_, true); }
  bool unlist() { return std::exchange(listed_, false); }
  std::set<std::uint32_t>& linked_items() { return linked_; }
  MonitoredItemRef ref(std::uint32_t subscription_id) const {
    return {target_.node_id, subscription_id, id_, attribute_id()};
  }

 private:
  // A value held back by the sampling interval. The value keeps its own source timestamp; the
  // time it becomes due is kept beside it.
  struct HeldSample {
    DataValue value;
    std::optional<DateTime> due;
  };

  // What the client gets in place of `n`, a notification of `size` bytes that fits no message:
  // a data change keeps its timestamps and tells BadResponseTooLarge; an event becomes an
  // EventQueueOverflowEventType event through this item's select clauses.
  ItemNotification drop_notice(const ItemNotification& n, std::size_t size, const CollectState& out) const;
  // An EventQueueOverflowEventType event through this item's select clauses.
  std::optional<tarnwick_types::EventFieldList> overflow_event(DateTime now, std::string message) const;
  // The same that fits a message of `out` alone, with the first of `texts` that lets it; none when
  // even the last does not.
  std::optional<tarnwick_types::EventFieldList> fitting_overflow_event(const CollectState& out,
                                                                       std::initializer_list<std::string_view> texts) const;
  bool is_change(const DataValue& v) const;
  bool is_due(const DataValue& v, bool forced, bool released) const;
  bool offer(DataValue&& v, DateTime now, bool forced, bool released);
  void enqueue(ItemNotification&& n);
  // A full event queue makes room for `arrival` as its discard policy says: the oldest goes and
  // the arrival is queued, or the arrival goes. Where the discarded ones were (before the oldest
  // kept, or after the newest) an overflow event tells of them, one for each run of discards
  // until the queue is read; it takes no place of the queue's own.
  void overflow_events(tarnwick_types::EventFieldList&& arrival);
  // Drops one queued notification as the discard policy says: the oldest, or for a data item the
  // one before the newest, for an event item the newest (the end the arrivals are lost at); an
  // overflow event at the end the discards come from stays while anything else is left.
  void drop_one();
  // Puts the overflow event where the discarded ones were, unless one already stands there.
  void tell_discarded();
  // The notifications queued, the overflow event at either end left out.
  std::size_t queued_notifications() const;
  std::optional<DateTime> due_time(DateTime now) const;

  std::uint32_t id_ = 0;
  ParsedReadValueId target_;
  MonitoringMode mode_ = MonitoringMode::Reporting;
  std::uint32_t client_handle_ = 0;
  SamplingInterval sampling_;
  ParsedMonitoringFilter filter_;
  std::optional<EuRange> eu_range_;
  std::uint32_t queue_size_ = 1;
  bool discard_oldest_ = true;
  TimestampsToReturn ttr_ = TimestampsToReturn::Both;
  NotificationQueue queue_;
  std::optional<DataValue> last_value_;
  std::optional<HeldSample> skipped_;
  bool has_new_ = false;
  bool listed_ = false;
  bool lost_ = false;
  std::set<std::uint32_t> linked_;
};

}  // namespace tarnwick_server
