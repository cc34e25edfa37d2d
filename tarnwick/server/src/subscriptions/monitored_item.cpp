/*
 * Decides which samples and events reach a subscription's client, queues them per item in a
 * growing ring, and packs them into notification messages under count and byte limits. A data
 * value passes offer(), which tests it for change and against the sampling interval before queuing
 * or holding it; an event enters through queue_event(). collect_notifications() releases a due
 * held sample, lists triggered links and drains the queue into a CollectState, whose last partial
 * message is packed only by a final flush(). Encoded sizes are measured on queuing and reused on
 * draining, so an edit in place needs remeasure().
 */
#include "tarnwick/server/subscriptions/monitored_item.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kept_storage.hpp"
#include "lumvar/log.hpp"
#include "tarnwick/crypto/symmetric.hpp"
#include "tarnwick/types/encoding.hpp"

namespace tarnwick_server {

namespace ua = tarnwick_types;

namespace {
constexpr const char* kMonitoredItemTarget = "tarnwick_server::subscriptions::monitored_item";
// The status bits a queue overflow sets: InfoType DataValue with its Overflow flag; the flag
// means nothing to a client without the InfoType.
constexpr std::uint32_t kOverflowBits = 0x0400U | 0x0080U;
// What an overflow event says. Short: every select clause of Message repeats it.
constexpr std::string_view kEventsDropped = "Events were dropped";
}  // namespace

// Declared ahead of its definition because parse_monitoring_filter() falls back to it for whatever
// it does not take as an event filter.
std::expected<ParsedMonitoringFilter, StatusCode> parse_data_filter(const ua::ExtensionObject& filter,
                                                                    std::optional<EuRange> eu_range);

// ---- sampling interval and revision ----

SamplingInterval SamplingInterval::largest() {
  // The largest signed 64-bit count of milliseconds, 9223372036854775807, split into whole seconds
  // and nanoseconds. Its span in nanoseconds does not fit 64 bits, which is why the due-time
  // arithmetic is done in 128 bits.
  SamplingInterval s;
  s.kind_ = Kind::Interval;
  s.seconds_ = 9223372036854775;
  s.nanos_ = 807000000;
  return s;
}

// Sorts a millisecond count into negative, zero or a positive span cut to whole microseconds:
// 1500.25 ms becomes 1500250 us, stored as 1 s and 500250000 ns. Negative infinity counts as
// negative; NaN and positive infinity become the largest interval.
SamplingInterval SamplingInterval::from_millis(double ms) {
  SamplingInterval s;
  if (ms < 0) {
    s.kind_ = Kind::Negative;
    return s;
  }
  if (ms == 0) return s;
  if (std::isnan(ms) || std::isinf(ms)) {
    LUMVAR_WARN(kMonitoredItemTarget, fmt::format("Invalid sampling interval {}, using maximum", ms));
    return largest();
  }
  double micros = ms * 1000.0;
  // The bound is 2^63. Converting a double at or past it to a 64-bit integer is undefined
  // behaviour, so the check has to come before the cast.
  if (micros >= 9223372036854775808.0) return largest();
  auto us = static_cast<std::int64_t>(micros);
  s.kind_ = Kind::Interval;
  s.seconds_ = us / 1'000'000;
  s.nanos_ = static_cast<std::int32_t>((us % 1'000'000) * 1000);
  return s;
}

double SamplingInterval::to_millis() const {
  switch (kind_) {
    case Kind::Negative:
      return -1.0;
    case Kind::Zero:
      return 0.0;
    case Kind::Interval:
      break;
  }
  // Microseconds are tried first to keep the fraction of a millisecond. When they overflow, as
  // they do for largest(), the result is computed in whole milliseconds, which just fits:
  // 9223372036854775 * 1000 + 807.
  std::int64_t us = 0;
  if (__builtin_mul_overflow(seconds_, std::int64_t{1'000'000}, &us) ||
      __builtin_add_overflow(us, std::int64_t{nanos_ / 1000}, &us))
    return static_cast<double>(seconds_ * 1000 + nanos_ / 1'000'000);
  return static_cast<double>(us) / 1000.0;
}

// Brings a requested interval within what the server offers. With a minimum of 100, a request of
// 20 or 0 gives 100, 250 stays 250, and -5, NaN or an infinity gives -1, which from_millis() then
// turns into the Negative kind.
double revise_sampling_interval(double requested, double min_sampling_interval_ms) {
  if (std::isnan(requested) || std::isinf(requested) || (requested < 0)) return -1;
  if (requested == 0 || requested < min_sampling_interval_ms) return min_sampling_interval_ms;
  return requested;
}

// Gives a size of at least 1, even if the server's maximum is 0: with a maximum of 100, a request
// of 0 gives 1, 40 gives 40 and 500 gives 100. The queue code relies on there being room for one
// notification.
std::uint32_t revise_queue_size(std::uint32_t requested, std::uint32_t max_queue_size) {
  if (requested <= 1) return 1;
  return std::min(requested, std::max<std::uint32_t>(max_queue_size, 1));
}

// ---- filter ----

std::expected<ParsedMonitoringFilter, StatusCode> parse_monitoring_filter(const ua::ExtensionObject& filter,
                                                                          std::optional<EuRange> eu_range) {
  // Without a type tree an event filter cannot be resolved, so this form refuses it with
  // BadFilterNotAllowed, through parse_data_filter().
  return parse_monitoring_filter(filter, eu_range, nullptr).filter;
}

// Returns two things: per-clause results for the client, present only when an event filter was
// handled, and the parsed filter or the status that refuses it. The results are filled in as far
// as parsing got, so they can accompany a refusal. A max_select_clauses of 0 means no limit.
MonitoringFilterParse parse_monitoring_filter(const ua::ExtensionObject& filter, std::optional<EuRange> eu_range,
                                              const tarnwick_nodes::TypeTree* type_tree, std::size_t max_select_clauses) {
  const auto* ef = filter.as<ua::EventFilter>();
  // An event filter too long for the decoder's bound on a structure's bytes comes as those bytes:
  // refused as one past the clause bound is, and the rest of the request is served.
  static const ua::NodeId event_filter_encoding(
      0, static_cast<std::uint32_t>(ua::ObjectId::EventFilter_Encoding_DefaultBinary));
  if (const auto* raw = filter.as<ua::ByteStringBody>(); raw && type_tree && raw->encoding_id == event_filter_encoding)
    return {ua::EventFilterResult{}, std::unexpected(StatusCode::BadEventFilterInvalid)};
  if (!ef || !type_tree) return {std::nullopt, parse_data_filter(filter, eu_range)};
  ua::EventFilterResult result;
  // Checked before any clause is parsed, so an oversized filter costs no parsing work; its results
  // stay empty.
  if (max_select_clauses != 0 && ef->select_clauses && ef->select_clauses->size() > max_select_clauses)
    return {std::move(result), std::unexpected(StatusCode::BadEventFilterInvalid)};
  auto parsed = std::make_shared<ParsedEventFilter>();
  if (ef->select_clauses && !ef->select_clauses->empty()) {
    // One status per requested clause, in request order. A clause that fails to parse does not by
    // itself refuse the filter; that is left to the where clause.
    std::vector<StatusCode> statuses;
    for (const auto& clause : *ef->select_clauses) {
      auto c = tarnwick_nodes::ParsedSimpleAttributeOperand::parse(clause, *type_tree);
      if (c) {
        statuses.push_back(StatusCode::Good);
        parsed->select_clauses.push_back(std::move(*c));
      } else {
        statuses.push_back(c.error());
      }
    }
    result.select_clause_results = std::move(statuses);
  }
  auto where = tarnwick_nodes::ParsedContentFilter::parse(ef->where_clause, *type_tree);
  // Stored before the failure check, so that a refused where clause still reports what was wrong
  // with it.
  result.where_clause_result = std::move(where.result);
  if (!where.filter) return {std::move(result), std::unexpected(where.filter.error())};
  parsed->where_clause = std::move(*where.filter);
  // The filter becomes const once it is shared, so every holder of the pointer can read it without
  // copying the clauses.
  return {std::move(result), ParsedMonitoringFilter{std::shared_ptr<const ParsedEventFilter>(std::move(parsed))}};
}

// Accepts a null filter, giving a default ParsedMonitoringFilter, or a data change filter whose
// deadband is valid. Any other body is logged and refused with BadFilterNotAllowed.
std::expected<ParsedMonitoringFilter, StatusCode> parse_data_filter(const ua::ExtensionObject& filter,
                                                                    std::optional<EuRange> eu_range) {
  if (filter.is_null()) return ParsedMonitoringFilter{};
  if (const auto* dc = filter.as<ua::DataChangeFilter>()) {
    ParsedDataChangeFilter parsed;
    parsed.trigger = dc->trigger;
    auto type = static_cast<std::int32_t>(dc->deadband_type);
    const double v = dc->deadband_value;
    switch (type) {
      case 0:
        parsed.deadband.kind = ua::Deadband::None{};
        return parsed;
      case 1:
        // Written as a negated comparison so that NaN is refused along with negative values; v < 0
        // would let NaN through.
        if (!(v >= 0)) return std::unexpected(StatusCode::BadDeadbandFilterInvalid);
        parsed.deadband.kind = ua::Deadband::Absolute{v};
        return parsed;
      case 2:
        // A percentage needs a known range with low strictly below high, or there is no span to
        // take it of. The negated comparison also refuses NaN bounds.
        if (!(v >= 0) || v > 100 || !eu_range || !(eu_range->low < eu_range->high))
          return std::unexpected(StatusCode::BadDeadbandFilterInvalid);
        // Stored as the low end, the span and a fraction: 5 percent on a range of 0 to 200 gives
        // 0, 200 and 0.05.
        parsed.deadband.kind = ua::Deadband::Percent{eu_range->low, eu_range->high - eu_range->low, v / 100.0};
        return parsed;
      default:
        return std::unexpected(StatusCode::BadDeadbandFilterInvalid);
    }
  }
  std::string_view name = filter.body ? filter.body->type_name() : std::string_view{};
  LUMVAR_ERROR(kMonitoredItemTarget, fmt::format("Requested data filter type is not supported: {}", name.empty() ? "Unknown" : name));
  return std::unexpected(StatusCode::BadFilterNotAllowed);
}

// ---- packing ----

ua::NotificationMessage pack_notifications(std::uint32_t sequence_number, DateTime publish_time,
                                           std::vector<ua::MonitoredItemNotification>&& data,
                                           std::vector<ua::EventFieldList>&& events) {
  ua::NotificationMessage m;
  m.sequence_number = sequence_number;
  m.publish_time = publish_time;
  std::vector<ua::ExtensionObject> bodies;
  if (!data.empty()) {
    ua::DataChangeNotification n;
    n.monitored_items = std::move(data);
    bodies.push_back(ua::ExtensionObject::from(std::move(n)));
  }
  if (!events.empty()) {
    ua::EventNotificationList n;
    n.events = std::move(events);
    bodies.push_back(ua::ExtensionObject::from(std::move(n)));
  }
  m.notification_data = std::move(bodies);
  return m;
}

namespace {

// One shared context for all size measurements, so that a size taken on queuing and one taken
// while packing are measured alike.
const ua::EncodingContext& sizing_context() {
  static const ua::EncodingContext context;
  return context;
}

// What one value holds beside its encoded bytes: its record, and for the kinds kept in a cell of
// their own, that cell with the allocator's header. Strings past what a record holds inline are
// on the heap too; their encoded bytes stand for them.
std::size_t value_record_bytes(const ua::Variant& v) {
  constexpr std::size_t kCellHeader = 16;
  using K = ua::VariantKind;
  std::size_t cell = 0;
  switch (v.kind()) {
    case K::QualifiedName:
      cell = sizeof(ua::QualifiedName);
      break;
    case K::LocalizedText:
      cell = sizeof(ua::LocalizedText);
      break;
    case K::NodeId:
      cell = sizeof(ua::NodeId);
      break;
    case K::ExpandedNodeId:
      cell = sizeof(ua::ExpandedNodeId);
      break;
    case K::Variant:
      cell = sizeof(ua::Variant);
      break;
    case K::DataValue:
      cell = sizeof(ua::DataValue);
      break;
    case K::DiagnosticInfo:
      cell = sizeof(ua::DiagnosticInfo);
      break;
    case K::Array:
      cell = sizeof(ua::Array);
      break;
    default:
      // The remaining kinds are counted as held within the Variant itself, with no cell of their
      // own.
      return sizeof(ua::Variant);
  }
  return sizeof(ua::Variant) + kCellHeader + cell;
}

// What holds a notification in memory beside its encoded bytes.
std::size_t record_bytes(const ItemNotification& n) {
  if (const auto* e = std::get_if<ua::EventFieldList>(&n)) {
    std::size_t bytes = sizeof(ua::EventFieldList);
    if (e->event_fields)
      for (const auto& field : *e->event_fields) bytes += value_record_bytes(field);
    return bytes;
  }
  const auto& d = std::get<ua::MonitoredItemNotification>(n);
  return sizeof(ua::MonitoredItemNotification) + (d.value.value ? value_record_bytes(*d.value.value) : 0);
}

// What a notification takes encoded.
std::size_t encoded_size(const ItemNotification& n) {
  return std::visit([](const auto& v) { return ua::byte_len(v, sizing_context()); }, n);
}

// Marks a value as the one beside notifications the queue lost.
void set_overflow(DataValue& value) {
  value.status = StatusCode(value.status.value_or(StatusCode::Good).bits() | kOverflowBits);
}

}  // namespace

// Encoded size of a message before any notification is added, computed once. It includes both
// kinds of body, so a message carrying just one kind is counted as a little larger than it is,
// never smaller.
std::size_t notification_message_frame() {
  static const std::size_t frame = [] {
    ua::NotificationMessage m;
    m.notification_data = std::vector<ua::ExtensionObject>{
        ua::ExtensionObject::from(ua::DataChangeNotification{}), ua::ExtensionObject::from(ua::EventNotificationList{})};
    return ua::byte_len(m, sizing_context());
  }();
  return frame;
}

// Skips the encoding work and returns 0 when messages have no byte limit, so the result is a true
// size only while max_bytes is set.
std::size_t CollectState::size_of(const ItemNotification& n) const {
  if (max_bytes == 0) return 0;
  return encoded_size(n);
}

// Tells whether a notification would fit a message holding nothing else. With a limit of 1000 and
// a frame of 60, sizes up to 940 pass.
bool CollectState::fits_alone(std::size_t size) const {
  return max_bytes == 0 || notification_message_frame() + size <= max_bytes;
}

// Adds one notification, closing the current message before it if the bytes would run over and
// after it if the count is reached. With a limit of 1000, a frame of 60 and 700 bytes gathered, a
// notification of 300 starts a new message. One that fails fits_alone() would still be added, to a
// message past the limit, so drain_into() checks that first.
void CollectState::push(ItemNotification&& n, std::size_t size) {
  if (max_bytes != 0 && notification_message_frame() + bytes_ + size > max_bytes) flush();
  bytes_ += size;
  // Has to be computed before the moves below empty the notification.
  footprint_ += size + record_bytes(n);
  if (auto* d = std::get_if<ua::MonitoredItemNotification>(&n))
    data.push_back(std::move(*d));
  else
    events.push_back(std::move(std::get<ua::EventFieldList>(n)));
  if (max_per_message != 0 && data.size() + events.size() >= max_per_message) flush();
}

// Takes an already packed message apart and feeds its notifications through push() again, so they
// are regrouped under this state's limits and get a new sequence number.
void CollectState::push_all(ua::NotificationMessage&& m) {
  if (!m.notification_data) return;
  auto push_each = [&](auto& list) {
    for (auto& entry : list) {
      ItemNotification n = std::move(entry);
      const std::size_t size = size_of(n);
      push(std::move(n), size);
    }
  };
  for (auto& body : *m.notification_data) {
    if (auto* dc = body.as<ua::DataChangeNotification>(); dc && dc->monitored_items)
      push_each(*dc->monitored_items);
    else if (auto* list = body.as<ua::EventNotificationList>(); list && list->events)
      push_each(*list->events);
  }
}

void CollectState::flush() {
  // Returns before take(), so that an empty flush does not use up a sequence number.
  if (data.empty() && events.empty()) return;
  packed.push_back({pack_notifications(sequence->take(), now, std::move(data), std::move(events)), footprint_,
                    max_bytes == 0 ? 0 : notification_message_frame() + bytes_});
  // A moved-from vector is valid but its content is unspecified; clearing makes both lists certain
  // to be empty for the next message.
  data.clear();
  events.clear();
  bytes_ = 0;
  footprint_ = 0;
}

// ---- the queue ----

void NotificationQueue::regrow(std::size_t capacity) {
  std::vector<ItemNotification> grown;
  std::vector<Sizes> grown_sizes;
  grown.reserve(capacity);
  grown_sizes.reserve(capacity);
  for (std::size_t i = 0; i < count_; ++i) {
    grown.push_back(std::move((*this)[i]));
    grown_sizes.push_back(sizes_[wrap(head_ + i)]);
  }
  grown.resize(capacity);
  grown_sizes.resize(capacity);
  slots_ = std::move(grown);
  sizes_ = std::move(grown_sizes);
  head_ = 0;
}

// Puts a notification in an empty slot and charges its weight to the account. The slot must be
// empty: an old entry's weight would not be given back here. Sizes are measured before the move,
// while the content is still there.
void NotificationQueue::fill_slot(std::size_t slot, ItemNotification&& n, bool notice) {
  const std::size_t encoded = encoded_size(n);
  const std::size_t weight = encoded + record_bytes(n);
  slots_[slot] = std::move(n);
  sizes_[slot] = {encoded, weight, notice};
  ++count_;
  share_.add(weight);
}

void NotificationQueue::push_back(ItemNotification&& n, bool notice) {
  // Capacity doubles from 1 (0, 1, 2, 4, 8), so a large permitted queue size costs no memory until
  // it is used.
  if (count_ == slots_.size()) regrow(std::max<std::size_t>(1, slots_.size() * 2));
  fill_slot(wrap(head_ + count_), std::move(n), notice);
}

void NotificationQueue::push_front(ItemNotification&& n, bool notice) {
  // Growing has to come before head_ is moved, since regrow() resets head_ to 0. With 4 slots and
  // head_ at 0, the new front entry goes to slot 3.
  if (count_ == slots_.size()) regrow(std::max<std::size_t>(1, slots_.size() * 2));
  head_ = head_ == 0 ? slots_.size() - 1 : head_ - 1;
  fill_slot(head_, std::move(n), notice);
}

// Gives the weight back before the record of it is zeroed, and replaces the notification with an
// empty one so that its heap memory is freed now rather than when the slot is next used.
void NotificationQueue::clear_slot(std::size_t slot) {
  share_.remove(sizes_[slot].weight);
  slots_[slot] = ItemNotification();
  sizes_[slot] = {};
}

// Hands out the oldest notification together with the size measured when it was queued, so
// draining need not encode it again. The queue must not be empty; the same holds for pop_front()
// and pop_back().
ItemNotification NotificationQueue::take_front(std::size_t* encoded) {
  share_.remove(sizes_[head_].weight);
  if (encoded) *encoded = sizes_[head_].encoded;
  ItemNotification n = std::move(slots_[head_]);
  slots_[head_] = ItemNotification();
  sizes_[head_] = {};
  head_ = wrap(head_ + 1);
  --count_;
  return n;
}

void NotificationQueue::pop_front() {
  clear_slot(head_);
  head_ = wrap(head_ + 1);
  --count_;
}

void NotificationQueue::pop_back() {
  clear_slot(wrap(head_ + count_ - 1));
  --count_;
}

// Must be called after a queued notification is changed in place. Otherwise the size given out by
// take_front() and the weight charged to the account would still be those of the old content. The
// notice mark is kept.
void NotificationQueue::remeasure(std::size_t i) {
  const std::size_t slot = wrap(head_ + i);
  const ItemNotification& n = slots_[slot];
  const std::size_t encoded = encoded_size(n);
  share_.remove(sizes_[slot].weight);
  sizes_[slot] = {encoded, encoded + record_bytes(n), sizes_[slot].notice};
  share_.add(sizes_[slot].weight);
}

// Drops the second newest entry by moving the newest into its slot: [a, b, c, d] becomes [a, b,
// d]. Needs at least two entries. Only the dropped entry's weight is given back, as the newest one
// stays queued.
void NotificationQueue::pop_before_back() {
  const std::size_t newest = wrap(head_ + count_ - 1);
  const std::size_t before = wrap(head_ + count_ - 2);
  share_.remove(sizes_[before].weight);
  slots_[before] = std::move(slots_[newest]);
  sizes_[before] = sizes_[newest];
  slots_[newest] = ItemNotification();
  sizes_[newest] = {};
  --count_;
}

// The mirror of pop_before_back(): drops the second oldest entry and keeps the oldest, so [N, a,
// b] becomes [N, b]. Needs at least two entries.
void NotificationQueue::pop_after_front() {
  const std::size_t oldest = head_;
  const std::size_t after = wrap(head_ + 1);
  share_.remove(sizes_[after].weight);
  slots_[after] = std::move(slots_[oldest]);
  sizes_[after] = sizes_[oldest];
  slots_[oldest] = ItemNotification();
  sizes_[oldest] = {};
  head_ = after;
  --count_;
}

void NotificationQueue::shrink_to_fit() {
  if (slots_.size() != count_) regrow(count_);
}

// Frees the storage of a drained ring only if it has grown past kKeptSlots; a small one is kept so
// that the next notification needs no allocation.
void NotificationQueue::release_if_drained() {
  if (count_ == 0 && slots_.size() > kKeptSlots) {
    release_storage(slots_);
    release_storage(sizes_);
    head_ = 0;
  }
}

// ---- the item ----

MonitoredItem::MonitoredItem(CreateMonitoredItem record, DateTime now)
    : id_(record.id),
      target_(std::move(record.item_to_monitor)),
      mode_(record.monitoring_mode),
      client_handle_(record.client_handle),
      sampling_(SamplingInterval::from_millis(record.sampling_interval)),
      filter_(std::move(record.filter)),
      eu_range_(record.eu_range),
      queue_size_(std::max<std::uint32_t>(record.queue_size, 1)),
      discard_oldest_(record.discard_oldest),
      ttr_(record.timestamps_to_return) {
  // Without an initial value the client is told that data is still awaited. The first value is
  // forced, and with no last value to compare with it counts as a change. A disabled item or an
  // event item does not take it.
  DataValue first;
  if (record.initial_value) {
    first = std::move(*record.initial_value);
  } else {
    first.status = StatusCode::BadWaitingForInitialData;
    first.source_timestamp = now;
    first.server_timestamp = now;
  }
  notify_data_value(std::move(first), now, true);
}

// When a held sample may go out: one sampling interval after the last accepted value's source
// timestamp, or after now if there is none. Ticks are 100 ns, so 500 ms adds 5000000. An empty
// result means the time lies past the end of DateTime, and no passing of time then releases the
// sample.
std::optional<DateTime> MonitoredItem::due_time(DateTime now) const {
  DateTime base = last_value_ && last_value_->source_timestamp ? *last_value_->source_timestamp : now;
  __int128 ticks = static_cast<__int128>(base.ticks()) + sampling_.span_nanos() / 100;
  if (ticks > DateTime::kEndOfTimeTicks) return std::nullopt;
  return DateTime::from_ticks(static_cast<std::int64_t>(ticks));
}

bool MonitoredItem::is_change(const DataValue& v) const {
  if (!last_value_) return true;
  const DataValue& old = *last_value_;
  // An absent status is Good: a value written without one is no change of status.
  auto status_of = [](const DataValue& d) { return d.status.value_or(StatusCode::Good); };
  auto value_rule = [&](const ua::Deadband& deadband) {
    // Deadbands apply only when both samples carry a value. Gaining or losing one is a change in
    // itself; two samples without a value are not.
    if (!v.value && !old.value) return false;
    if (!v.value || !old.value) return true;
    return ua::Variant::exceeds_deadband(deadband, *old.value, *v.value);
  };
  static const ua::Deadband kNone{};
  const auto* dc = std::get_if<ParsedDataChangeFilter>(&filter_);
  // Without a data change filter, a change of status or any difference in the value counts.
  if (!dc) return status_of(v) != status_of(old) || value_rule(kNone);
  switch (dc->trigger) {
    case ua::DataChangeTrigger::Status:
      return status_of(v) != status_of(old);
    case ua::DataChangeTrigger::StatusValueTimestamp:
      if (status_of(v) != status_of(old) || v.source_timestamp != old.source_timestamp ||
          v.source_picoseconds != old.source_picoseconds)
        return true;
      return value_rule(dc->deadband);
    default:
      return status_of(v) != status_of(old) || value_rule(dc->deadband);
  }
}

// Decides whether a changed value is queued now or held. A missing source timestamp on either side
// makes it due, as no elapsed time can be computed.
bool MonitoredItem::is_due(const DataValue& v, bool forced, bool released) const {
  if (!last_value_ || !last_value_->source_timestamp || !v.source_timestamp) return true;
  switch (sampling_.kind()) {
    case SamplingInterval::Kind::Negative:
      // With a negative interval a timestamped sample waits until collect_notifications() offers
      // it as forced. Each newer change replaces the held one, so a collection gets the latest.
      return forced;
    case SamplingInterval::Kind::Zero:
      return true;
    case SamplingInterval::Kind::Interval:
      break;
  }
  // A held sample whose due time has come is due, whatever its own timestamp says.
  if (released || forced) return true;
  // Widened to 128 bits because multiplying the ticks by 100 could overflow 64 bits. Equality is
  // due: with a 100 ms interval, a sample exactly 100 ms after the last one passes.
  auto elapsed = static_cast<__int128>(v.source_timestamp->ticks()) - last_value_->source_timestamp->ticks();
  return elapsed * 100 >= sampling_.span_nanos();
}

// Counts what is charged against queue_size_, leaving out an overflow notice at either end: [N, a,
// b] counts 2. The second zero test keeps a lone notice, which is both first and last, from being
// subtracted twice.
std::size_t MonitoredItem::queued_notifications() const {
  std::size_t n = queue_.size();
  if (n != 0 && queue_.is_notice(0)) --n;
  if (n != 0 && queue_.is_notice(queue_.size() - 1)) --n;
  return n;
}

// Queues a notification, making room if the queue is at its size. A data value is queued whichever
// end gives way: with size 3 and [1, 2, 3], an arriving 4 leaves [2, 3, 4] if the oldest is
// discarded and [1, 2, 4] if not. Events follow overflow_events() instead.
void MonitoredItem::enqueue(ItemNotification&& n) {
  if (queued_notifications() < queue_size_) {
    queue_.push_back(std::move(n));
    return;
  }
  if (auto* e = std::get_if<ua::EventFieldList>(&n)) {
    overflow_events(std::move(*e));
    return;
  }
  if (discard_oldest_)
    queue_.pop_front();
  else if (!queue_.empty())
    queue_.pop_back();
  if (auto* d = std::get_if<ua::MonitoredItemNotification>(&n)) set_overflow(d->value);
  queue_.push_back(std::move(n));
}

// Removes one entry from a queue that must not be empty, sparing two kinds while there is
// something else to drop: an overflow notice, and the newest value of a data item that does not
// discard the oldest. A single entry goes whatever it is.
void MonitoredItem::drop_one() {
  const std::size_t n = queue_.size();
  if (n == 1)
    queue_.pop_back();
  else if (discard_oldest_ && queue_.is_notice(0))
    queue_.pop_after_front();
  else if (discard_oldest_)
    queue_.pop_front();
  else if (!is_event_item() || queue_.is_notice(n - 1))
    queue_.pop_before_back();
  else
    queue_.pop_back();
}

// Puts one overflow event at the end where events are lost, the front if the oldest are discarded
// and the back otherwise. A notice already there stands for further losses. It comes on top of
// queue_size_, as queued_notifications() does not count it.
void MonitoredItem::tell_discarded() {
  if (!queue_.empty() && queue_.is_notice(discard_oldest_ ? 0 : queue_.size() - 1)) return;
  auto notice = overflow_event(DateTime::now(), std::string(kEventsDropped));
  if (!notice) return;
  if (discard_oldest_)
    queue_.push_front(std::move(*notice), true);
  else
    queue_.push_back(std::move(*notice), true);
}

// With size 2 and [a, b], an arriving c gives [N, b, c] if the oldest is discarded, and a
// following d gives [N, c, d]. Otherwise c itself is dropped, leaving [a, b, N], and d changes
// nothing.
void MonitoredItem::overflow_events(ua::EventFieldList&& arrival) {
  if (discard_oldest_) {
    drop_one();
    queue_.push_back(std::move(arrival));
  }
  tell_discarded();
}

bool MonitoredItem::shed(const NotificationAccount& account) {
  return shed([&account] { return account.over(); });
}

// Drops entries for as long as more() asks for it, then leaves a trace of the loss. more() is
// asked again after each drop, since each drop lowers what the queue is charged for. Returns
// whether anything was dropped.
bool MonitoredItem::shed(const std::function<bool()>& more) {
  bool dropped = false;
  while (more() && !queue_.empty()) {
    dropped = true;
    drop_one();
  }
  if (!dropped) return false;
  if (is_event_item()) {
    // The overflow event takes its place now, within the bound like what it tells of: made when
    // the queue is handed over, it would take memory past the bound just when the session's
    // whole cycle is packed, and a shared bound passed then gives up that cycle whole.
    if (!queue_.empty()) {
      tell_discarded();
      while (more() && queue_.size() > 1) drop_one();
    }
    // Left with nothing but the notice and still past the bound, it tells when next collected.
    if (more() && !queue_.empty()) queue_.pop_back();
    if (queue_.empty()) lost_ = true;
    return true;
  }
  // As a queue overflow tells it: the Overflow bit on the value beside the gap, or its latest
  // value again with that bit when the item is next collected, if it is left with nothing.
  if (queue_.empty()) {
    lost_ = true;
  } else {
    // drop_one() takes values from the front when the oldest are discarded and otherwise from just
    // before the newest, so the value next to the gap is the first or the last one respectively.
    const std::size_t at = discard_oldest_ ? 0 : queue_.size() - 1;
    if (auto* d = std::get_if<ua::MonitoredItemNotification>(&queue_[at])) {
      set_overflow(d->value);
      queue_.remeasure(at);
    }
  }
  return true;
}

bool MonitoredItem::notify_data_value(DataValue v, DateTime now, bool forced) {
  return offer(std::move(v), now, forced, false);
}

// The path of each data value. The result is true if this value was queued or held, or if an
// earlier held one was accepted on the way. A forced value ignores the sampling interval; a
// released one is a held sample whose due time has come.
bool MonitoredItem::offer(DataValue&& v, DateTime now, bool forced, bool released) {
  if (mode_ == MonitoringMode::Disabled) return false;

  bool answer = false;
  if (skipped_) {
    HeldSample held = std::move(*skipped_);
    // Cleared before the recursive call, which would otherwise find the same held sample again.
    skipped_.reset();
    // The held sample goes first only if the new one is no older than its due time; otherwise it
    // is dropped in favour of the new one. With a 100 ms interval and the last value at 0, a
    // sample at 40 is held until 100, and one at 70 replaces it. When one at 130 arrives, the 70
    // is queued, and the 130 is held until 170.
    if (held.due && *held.due <= now && (!v.source_timestamp || *v.source_timestamp >= *held.due))
      answer = offer(std::move(held.value), now, false, true);
  }

  if (!target_.index_range.is_none() && v.value) {
    auto cut = v.value->range_of(target_.index_range);
    if (cut) {
      v.value = std::move(*cut);
    } else {
      // A range that cannot be applied yields an empty value with the error as its status, so the
      // failure can reach the client as a change of status.
      v.value = ua::Variant();
      v.status = cut.error();
    }
  }

  // Event items take no data values, not even a first one.
  if (is_event_item() || !is_change(v)) return answer;

  if (!is_due(v, forced, released)) {
    std::optional<DateTime> due;
    if (sampling_.kind() == SamplingInterval::Kind::Interval)
      due = due_time(now);
    else
      due = v.source_timestamp;
    skipped_ = HeldSample{std::move(v), due};
    return true;
  }

  // Copied before timestamps are stripped for the client, because is_due(), due_time() and the
  // timestamp trigger need them whatever the client asked to see.
  last_value_ = v;
  switch (ttr_) {
    case TimestampsToReturn::Source:
      v.server_timestamp.reset();
      v.server_picoseconds.reset();
      break;
    case TimestampsToReturn::Server:
      v.source_timestamp.reset();
      v.source_picoseconds.reset();
      break;
    case TimestampsToReturn::Neither:
      v.server_timestamp.reset();
      v.server_picoseconds.reset();
      v.source_timestamp.reset();
      v.source_picoseconds.reset();
      break;
    default:
      break;
  }
  has_new_ = true;
  ua::MonitoredItemNotification n;
  n.client_handle = client_handle_;
  n.value = std::move(v);
  enqueue(std::move(n));
  return true;
}

void MonitoredItem::queue_event(ua::EventFieldList fields) {
  // Overwrites whatever handle the fields came with, so an event carries the item's current one,
  // even if modify() changed it after the fields were selected.
  fields.client_handle = client_handle_;
  has_new_ = true;
  enqueue(std::move(fields));
}

// Applies new parameters, or returns the filter's error with the item unchanged. The per-clause
// results are handed out in both cases, so a client can learn why its filter was refused. The
// percent deadband is checked against the range the item was created with.
StatusCode MonitoredItem::modify(TimestampsToReturn ttr, const ua::MonitoringParameters& p,
                                 const MonitoredItemLimits& limits, const tarnwick_nodes::TypeTree* type_tree,
                                 std::optional<ua::EventFilterResult>* filter_result) {
  auto [result, parsed] = parse_monitoring_filter(p.filter, eu_range_, type_tree, limits.max_select_clauses);
  if (filter_result) *filter_result = std::move(result);
  if (!parsed) return parsed.error();
  // Only a change that is applied in full touches the item.
  ttr_ = ttr;
  filter_ = std::move(*parsed);
  sampling_ = SamplingInterval::from_millis(revise_sampling_interval(p.sampling_interval, limits.min_sampling_interval_ms));
  queue_size_ = revise_queue_size(p.queue_size, is_event_item() ? limits.max_event_queue_size : limits.max_queue_size);
  client_handle_ = p.client_handle;
  discard_oldest_ = p.discard_oldest;
  if (queued_notifications() > queue_size_) {
    // A notice at the discarding end goes first without lowering the count, so the loop carries
    // on: shrinking [N, a, b, c] to size 2 with the oldest discarded removes N and a. For events,
    // lost_ then replaces the removed notice.
    while (queued_notifications() > queue_size_) {
      if (discard_oldest_)
        queue_.pop_front();
      else
        queue_.pop_back();
    }
    queue_.shrink_to_fit();
    // Events that went tell of themselves as an overflow would; the next hand-over starts with it.
    if (is_event_item()) lost_ = true;
  }
  return StatusCode::Good;
}

// Runs in a fixed order: release the held sample, list linked items, then hand over the queue. The
// sample comes first so that a value due by now still triggers links and goes out in this cycle.
void MonitoredItem::collect_notifications(CollectState& out, bool resend) {
  if (skipped_) {
    if (skipped_->due && *skipped_->due <= out.now) {
      HeldSample held = std::move(*skipped_);
      skipped_.reset();
      // Passed as forced as well as released, since with a negative interval is_due() accepts
      // nothing less.
      offer(std::move(held.value), out.now, true, true);
    }
  }
  if (mode_ == MonitoringMode::Disabled) return;
  if (has_new_) {
    has_new_ = false;
    // Done before the mode check, so an item that only samples still triggers its linked items
    // while its own queue stays where it is.
    for (auto linked : linked_) out.triggered.emplace_back(id_, linked);
  }
  if (mode_ != MonitoringMode::Reporting) return;
  if (resend && last_value_) {
    const auto* oldest = queue_.empty() ? nullptr : std::get_if<ua::MonitoredItemNotification>(&queue_.front());
    if (!oldest || !(oldest->value == *last_value_)) {
      ua::MonitoredItemNotification n;
      n.client_handle = client_handle_;
      n.value = *last_value_;
      enqueue(std::move(n));
      has_new_ = true;
    }
  }
  drain_into(out);
}

// Hands the whole queue to the collector, oldest first. What cannot fit a message even alone is
// replaced by a smaller notice, and dropped if that does not fit either. The item's id is listed
// once if anything was handed over.
void MonitoredItem::drain_into(CollectState& out) {
  bool gave = false;
  auto hand_over = [&](ItemNotification&& n, std::size_t size) {
    out.push(std::move(n), size);
    gave = true;
  };
  // A queue that already starts with its own overflow event has told the client.
  if (std::exchange(lost_, false) && !(!queue_.empty() && queue_.is_notice(0))) {
    // What the client is told first about notifications its session dropped for this item.
    std::optional<ItemNotification> notice;
    if (is_event_item()) {
      if (auto e = fitting_overflow_event(out, {kEventsDropped, ""})) notice = std::move(*e);
    } else if (!queue_.empty()) {
      if (auto* d = std::get_if<ua::MonitoredItemNotification>(&queue_.front())) {
        set_overflow(d->value);
        // The loop below uses the stored size, which has to include the status just added.
        queue_.remeasure(0);
      }
    } else if (last_value_) {
      ua::MonitoredItemNotification n;
      n.client_handle = client_handle_;
      n.value = *last_value_;
      set_overflow(n.value);
      notice = std::move(n);
    }
    if (notice) {
      const std::size_t size = encoded_size(*notice);
      if (out.fits_alone(size)) hand_over(std::move(*notice), size);
    }
  }
  while (!queue_.empty()) {
    std::size_t size = 0;
    const bool notice = queue_.is_notice(0);
    ItemNotification n = queue_.take_front(&size);
    if (notice && !out.fits_alone(size)) {
      // The queue's own overflow event, for a client of messages this small without its text.
      auto e = fitting_overflow_event(out, {""});
      if (!e) continue;
      n = std::move(*e);
      // A real size and not 0: a notice that failed fits_alone() proves that max_bytes is set. The
      // same holds for the size taken after drop_notice().
      size = out.size_of(n);
    }
    if (!out.fits_alone(size)) {
      const std::size_t dropped = size;
      n = drop_notice(n, dropped, out);
      size = out.size_of(n);
      const bool told = out.fits_alone(size);
      LUMVAR_WARN(kMonitoredItemTarget,
                  fmt::format("Subscription {}, monitored item {}: a notification of {} bytes does not fit a "
                              "message of at most {} bytes and was dropped; {}",
                              out.subscription_id, id_, dropped, out.max_bytes,
                              told ? "the client is told" : "its notice does not fit either"),
                  lumvar::log::field("status_code", StatusCode(StatusCode::BadResponseTooLarge).text()));
      if (!told) continue;
    }
    hand_over(std::move(n), size);
  }
  queue_.release_if_drained();
  if (gave) out.items.push_back(id_);
}

// Evaluates the item's select clauses against an event, in the order they were parsed. Gives
// nothing for an item without an event filter, which is also how overflow_event() comes to give
// nothing for a data item.
std::optional<ua::EventFieldList> MonitoredItem::select_fields(const tarnwick_nodes::Event& event) const {
  const auto* filter = std::get_if<std::shared_ptr<const ParsedEventFilter>>(&filter_);
  if (!filter || !*filter) return std::nullopt;
  std::vector<ua::Variant> values;
  values.reserve((*filter)->select_clauses.size());
  for (const auto& clause : (*filter)->select_clauses) values.push_back(clause.get_field(event));
  ua::EventFieldList fields;
  fields.client_handle = client_handle_;
  fields.event_fields = std::move(values);
  return fields;
}

ItemNotification MonitoredItem::drop_notice(const ItemNotification& n, std::size_t size, const CollectState& out) const {
  if (const auto* d = std::get_if<ua::MonitoredItemNotification>(&n)) {
    ua::MonitoredItemNotification notice;
    notice.client_handle = d->client_handle;
    notice.value.status = StatusCode::BadResponseTooLarge;
    notice.value.source_timestamp = d->value.source_timestamp;
    notice.value.source_picoseconds = d->value.source_picoseconds;
    notice.value.server_timestamp = d->value.server_timestamp;
    notice.value.server_picoseconds = d->value.server_picoseconds;
    return notice;
  }
  const std::string why =
      fmt::format("An event of {} bytes was dropped: a message to this client holds at most {} bytes", size, out.max_bytes);
  if (auto fields = fitting_overflow_event(out, {why, kEventsDropped, ""})) return std::move(*fields);
  // With no fitting notice the event is returned as it was. It still fails fits_alone() in
  // drain_into(), which then logs that the client was not told and drops it.
  return std::get<ua::EventFieldList>(n);
}

// Tries the texts in the order given, so callers list the preferred one first and the empty one
// last. Even the empty one may not fit, because the other selected fields take space too.
std::optional<ua::EventFieldList> MonitoredItem::fitting_overflow_event(const CollectState& out,
                                                                        std::initializer_list<std::string_view> texts) const {
  for (std::string_view text : texts) {
    auto e = overflow_event(out.now, std::string(text));
    if (!e) return std::nullopt;
    if (out.fits_alone(ua::byte_len(*e, sizing_context()))) return e;
  }
  return std::nullopt;
}

// Makes an overflow event with a fresh random id and the item's own select clauses applied, so its
// fields are laid out like those of the item's other events. The where clause is not consulted: a
// filter that excludes this event type does not hide the loss.
std::optional<ua::EventFieldList> MonitoredItem::overflow_event(DateTime now, std::string message) const {
  tarnwick_nodes::EventQueueOverflowEventType lost;
  std::vector<std::uint8_t> id(16);
  tarnwick_crypto::fill_random_bytes(id);
  lost.event_id = ua::ByteString(std::move(id));
  lost.event_type = NodeId(0, tarnwick_nodes::event_type_ids::kEventQueueOverflowEventType);
  lost.source_node = NodeId(0, 2253U);  // the Server object
  lost.source_name = ua::UAString("Internal/EventQueueOverflow");
  lost.time_ = now;
  lost.receive_time = now;
  lost.message = ua::LocalizedText(std::move(message));
  lost.severity = 500;
  return select_fields(lost);
}

}  // namespace tarnwick_server
