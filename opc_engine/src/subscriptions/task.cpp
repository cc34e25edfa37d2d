#include "subscriptions/task.hpp"

#include <cmath>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/log.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_engine/convert.hpp"
#include "subscriptions/glue.hpp"
#include "subscriptions/notifier.hpp"

namespace opc_engine::detail {

namespace tt = tarnwick_types;
namespace tc = tarnwick_client;

namespace {

constexpr std::string_view kTaskTarget = "opc_engine::engine::sub";
constexpr std::uint32_t kDefaultPerCall = 1000;

// An answer that says the server holds none of the subscription; one that holds no subscription of
// the session at all says BadNoSubscription.
bool says_not_held(const StackError& e) {
  const auto code = e.status.value_or(0) & 0xFFFF0000U;
  return code == status::BadSubscriptionIdInvalid || code == status::BadNoSubscription;
}

// One exclusive section: a stamp, the change, the connection stamped when found, then the wake-up.
template <class F>
void section(EngineShared& shared, ConnId conn, F&& change) {
  {
    std::unique_lock lock(shared.mutex);
    auto stamp = ++shared.revision;
    auto* rec = shared.find_record(conn);
    change(rec, stamp);
    if (rec) rec->revision = stamp;
  }
  shared.notify();
}

template <class Record>  // ConnectionRecord, const or not
auto find_sub(Record* rec, SubId sub) -> decltype(&rec->subscriptions.front()) {
  if (!rec) return nullptr;
  for (auto& s : rec->subscriptions) {
    if (s.sub == sub) return &s;
  }
  return nullptr;
}

std::string sub_text(SubId s) { return display(s); }
// The name of an item nothing better names: its NodeId in text.
std::string node_id_text(const NodeId& node) {
  auto id = opc_core::write_identifier_text(node.identifier);
  return node.namespace_index == 0 ? id : fmt::format("ns={};{}", node.namespace_index, id);
}
// The interval a number of milliseconds asks the server for.
double wire_ms(double ms) { return std::chrono::duration<double, std::milli>(publishing_duration(ms)).count(); }
std::string item_text(ItemHandle h) { return fmt::format("item-{}", h.value); }

ItemRecord new_item(const ConnectionRecord& rec, const ItemRequest& r, std::uint64_t chart_limit, std::uint64_t stamp) {
  ItemRecord item;
  item.handle = r.handle;
  item.node = r.node;
  item.display_name = item_display_name(rec, r);
  item.sampling_ms = r.sampling_ms;
  item.queue_size = r.queue_size;
  item.chart_limit = std::max<std::uint64_t>(chart_limit, 1);
  item.stamp = stamp;
  return item;
}

tt::MonitoredItemCreateRequest create_request(const ItemRequest& r) {
  tt::MonitoredItemCreateRequest m;
  m.item_to_monitor.node_id = node_id_to_stack(r.node);
  m.item_to_monitor.attribute_id = 13;
  m.monitoring_mode = tt::MonitoringMode::Reporting;
  m.requested_parameters.client_handle = r.handle.value;
  m.requested_parameters.sampling_interval = r.sampling_ms;
  m.requested_parameters.queue_size = r.queue_size;
  m.requested_parameters.discard_oldest = true;
  return m;
}

class SubscriptionTask {
 public:
  SubscriptionTask(FeatureContext ctx, std::weak_ptr<SubscriptionInbox> inbox)
      : ctx_(std::move(ctx)), inbox_(std::move(inbox)) {}

  asio::awaitable<void> handle(Command command) {
    auto* c = &command;
    if (auto* v = std::get_if<cmd::CreateSubscription>(c)) co_await create(std::move(*v));
    else if (auto* a = std::get_if<cmd::AddItems>(c)) co_await add_items(std::move(*a));
    else if (auto* r = std::get_if<cmd::RemoveItems>(c)) co_await remove_items(std::move(*r));
    else if (auto* m = std::get_if<cmd::ModifyItems>(c)) co_await modify_items(std::move(*m));
    else if (auto* s = std::get_if<cmd::ModifySubscription>(c)) co_await modify_subscription(*s);
    else if (auto* p = std::get_if<cmd::SetPublishing>(c)) co_await set_publishing(*p);
    else push(fmt::format("not a subscription command: {}", debug_text(command)));
  }

 private:
  EngineShared& shared() { return *ctx_.shared; }
  void push(std::string message, std::optional<std::uint32_t> status = std::nullopt) {
    shared().push_error(ctx_.conn, StackError::of(std::move(message), status), sub_);
  }
  void push(StackError e) { shared().push_error(ctx_.conn, std::move(e), sub_); }

  template <class F>
  auto look(F&& f) {
    std::shared_lock lock(shared().mutex);
    return f(find_sub(shared().find_record(ctx_.conn), sub_));
  }

  asio::awaitable<std::expected<std::shared_ptr<SessionHandle>, StackError>> ready() {
    co_return co_await wait_connection_ready(ctx_.shared, ctx_.watch, ctx_.conn);
  }

  // The subscription as the server holds it now: its connection up, and the session holding it
  // under the id the server gave it last (not waiting to be made again, nor being made again).
  struct Held {
    std::shared_ptr<SessionHandle> handle;
    std::shared_ptr<SubscriptionNotifier> notifier;
    SessionSubscription now;
  };
  std::optional<Held> held(SubId sub) {
    const bool up = shared().read([&](const EngineShared& s) {
      const auto* r = s.find_record(ctx_.conn);
      const auto* found = find_sub(r, sub);
      return found && r->state == ConnState::Connected && found->state == LifecycleState::Active;
    });
    if (!up) return std::nullopt;
    const auto& watched = ctx_.watch.borrow();
    auto it = notifiers_.find(sub);
    auto notifier = it == notifiers_.end() ? nullptr : it->second.lock();
    if (watched.kind != WatchState::Ready || !watched.handle || !notifier || notifier->suspected()) return std::nullopt;
    auto now = session_subscription_of(*watched.handle->session, *notifier);
    if (!now) return std::nullopt;
    return Held{watched.handle, std::move(notifier), std::move(*now)};
  }

  // The record's state; none when the subscription is unknown.
  std::optional<LifecycleState> state_now() {
    return look([](SubscriptionRecord* s) { return s ? std::optional(s->state) : std::nullopt; });
  }
  // The subscription is known and Active, so a change to it is made or kept; else why not is told.
  bool takes_changes() {
    auto state = state_now();
    if (!state) {
      push(fmt::format("unknown subscription: {}", sub_text(sub_)));
      return false;
    }
    if (*state != LifecycleState::Active) {
      push(not_active());
      return false;
    }
    return true;
  }
  // Makes a change (`call`, yielding its failure) on the server that holds the subscription: true
  // when it did, or said why not; false when it holds none, or no longer does once the call did not
  // get through, and the caller keeps the change.
  template <class Call>
  asio::awaitable<bool> done_on_server(Call call) {
    auto h = held(sub_);
    if (!h) co_return false;
    co_return told(co_await call(*h));
  }
  // A change's outcome on the server (its failure, none when made): a failure is told while the
  // server still holds the subscription, and true; false when it no longer does, or the answer says
  // it does not.
  bool told(std::optional<StackError> failed) {
    if (!failed) return true;
    if (!held(sub_) || not_held_answer(*failed)) return false;
    push(std::move(*failed));
    return true;
  }
  // An answer that says the server holds none of the subscription: it let it go without a word, and
  // the engine had not found out. The subscription goes where one found silent goes (asked after,
  // and made again if the server let it go); true, and the caller keeps the change.
  bool not_held_answer(const StackError& e) {
    if (!says_not_held(e)) return false;
    auto it = notifiers_.find(sub_);
    if (auto notifier = it == notifiers_.end() ? nullptr : it->second.lock()) notifier->suspect_lost();
    return true;
  }

  // A change asked while the server holds none of the subscription: the record says it as asked,
  // what the session will make again carries it where it can, and the rest is made on the server
  // once it holds the subscription again (catch_up).
  void keep(std::string_view what, const std::function<void(SubscriptionRecord&, std::uint64_t)>& change,
            const std::function<void(tc::Subscription&)>& unheld = {}) {
    auto it = notifiers_.find(sub_);
    auto notifier = it == notifiers_.end() ? nullptr : it->second.lock();
    const auto& watched = ctx_.watch.borrow();
    const bool carried = unheld && notifier && watched.handle && change_unheld(*watched.handle->session, *notifier, unheld);
    section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
      auto* s = find_sub(rec, sub_);
      if (!s) return;
      change(*s, stamp);
      s->kept = true;
      s->stamp = stamp;
    });
    LUMVAR_DEBUG(kTaskTarget, "kept until the server holds the subscription again", lumvar::log::field("sub", display(sub_)),
                 lumvar::log::field("change", what), lumvar::log::field("made_with_it", carried));
    // Held again by now (an item kept that a catch-up is still to make): made at once.
    if (held(sub_)) {
      if (auto inbox = inbox_.lock()) inbox->catch_up(sub_);
    }
  }

  // The subscription and every item Failed with the error's status; then the error.
  void fail_subscription(StackError e) {
    StatusCode status{e.status.value_or(status::BadUnexpectedError)};
    section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
      if (auto* s = find_sub(rec, sub_)) {
        s->state = LifecycleState::Failed;
        s->failure_status = status;
        for (auto& item : s->items) {
          item.state = LifecycleState::Failed;
          item.failure_status = status;
          item.stamp = stamp;
        }
        s->stamp = stamp;
      }
    });
    push(std::move(e));
  }

  void fail_items(const std::vector<ItemRequest>& items, StackError e) {
    StatusCode status{e.status.value_or(status::BadUnexpectedError)};
    section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
      if (auto* s = find_sub(rec, sub_)) {
        for (const auto& r : items) {
          if (auto* item = s->find_item(r.handle)) {
            item->state = LifecycleState::Failed;
            item->failure_status = status;
            item->stamp = stamp;
          }
        }
        s->stamp = stamp;
      }
    });
    push(std::move(e));
  }

  std::string not_active() const { return fmt::format("subscription {} is not active", sub_text(sub_)); }

  asio::awaitable<void> create(cmd::CreateSubscription c) {
    sub_ = c.sub;
    double publishing_ms = c.publishing_ms.value_or(static_cast<double>(ctx_.advanced.publishing_ms));
    auto keep_alive = c.keep_alive_count.value_or(ctx_.advanced.keep_alive_count);
    auto lifetime = c.lifetime_count.value_or(ctx_.advanced.lifetime_count);
    // Bounded whatever the item count: items added later share the same Publish.
    const std::uint32_t max_notifications = notifications_per_publish(ctx_.advanced.max_message_size);
    std::optional<std::string> refused;
    section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
      if (!rec) {
        refused = fmt::format("unknown connection: {}", display(ctx_.conn));
        return;
      }
      if (find_sub(rec, c.sub)) {
        refused = fmt::format("subscription {} exists already", sub_text(c.sub));
        return;
      }
      SubscriptionRecord s;
      s.sub = c.sub;
      s.requested_publishing_ms = publishing_ms;
      s.requested_keep_alive_count = keep_alive;
      s.requested_lifetime_count = lifetime;
      s.max_notifications_per_publish = max_notifications;
      s.timeline_limit = std::max<std::uint64_t>(ctx_.limits.timeline_limit, 1);
      for (const auto& r : c.items) s.items.push_back(new_item(*rec, r, ctx_.limits.chart_limit, stamp));
      s.rebuild_index();
      s.stamp = stamp;
      rec->subscriptions.push_back(std::move(s));
    });
    if (refused) {
      push(std::move(*refused));
      co_return;
    }
    auto handle = co_await ready();
    if (!handle) {
      fail_subscription(handle.error());
      co_return;
    }
    auto session = (*handle)->session;
    auto queue = std::make_shared<RepublishQueue>();
    auto notifier = std::make_shared<SubscriptionNotifier>(ctx_.shared, queue, ctx_.conn, c.sub,
                                                           ctx_.limits.rate_window);
    notifier->on_held_again([inbox = inbox_, sub = c.sub] {
      if (auto i = inbox.lock()) i->catch_up(sub);
    });
    notifiers_[c.sub] = notifier;
    auto created = co_await create_subscription_on_server(*session, (*handle)->tracker, notifier, publishing_ms,
                                                          keep_alive, lifetime, max_notifications);
    if (!created) {
      notifiers_.erase(c.sub);
      fail_subscription(created.error());
      co_return;
    }
    auto revised = *created;
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor,
                   republish_task(ctx_.shared, session, queue, ctx_.limits.rate_window, ctx_.conn, c.sub, notifier),
                   asio::detached);
    section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
      if (auto* s = find_sub(rec, c.sub)) {
        s->server_subscription_id = revised.server_id;
        s->revised_publishing_ms = revised.publishing_ms;
        s->revised_keep_alive_count = revised.keep_alive_count;
        s->revised_lifetime_count = revised.lifetime_count;
        s->state = LifecycleState::Active;
        s->stamp = stamp;
      }
    });
    co_await create_items_in_chunks(*session, c.items, revised.server_id);
    co_await read_item_attributes(*session, c.items);
  }

  asio::awaitable<void> add_items(cmd::AddItems c) {
    sub_ = c.sub;
    bool found = false;
    section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
      if (!rec) return;
      std::vector<ItemRecord> built;
      built.reserve(c.items.size());
      for (const auto& r : c.items) built.push_back(new_item(*rec, r, ctx_.limits.chart_limit, stamp));
      auto* s = find_sub(rec, c.sub);
      if (!s) return;
      found = true;
      for (auto& item : built) {
        s->item_index[item.handle] = s->items.size();
        s->items.push_back(std::move(item));
      }
      s->stamp = stamp;
    });
    if (!found) {
      push(fmt::format("unknown subscription: {}", sub_text(c.sub)));
      co_return;
    }
    if (state_now() != LifecycleState::Active) {
      fail_items(c.items, StackError::of(not_active()));
      co_return;
    }
    if (auto h = held(c.sub)) {
      if (!co_await create_items_in_chunks(*h->handle->session, c.items, h->now.revised.server_id)) co_return;
      co_await read_item_attributes(*h->handle->session, c.items);
      co_return;
    }
    // Pending until the server holds the subscription again, which makes them then.
    keep(fmt::format("{} items added", c.items.size()), [](SubscriptionRecord&, std::uint64_t) {});
  }

  asio::awaitable<std::uint32_t> per_call_limit(tc::Session& session) {
    if (per_call_) co_return *per_call_;
    std::vector<std::pair<NodeId, AttributeId>> pairs{{NodeId{0, std::uint32_t{11714}}, AttributeId::Value}};
    auto read = co_await convert_read_results(session, pairs);
    std::uint32_t limit = kDefaultPerCall;
    if (read) {
      std::uint32_t value = 0;
      if (!read->empty() && read->front().value) {
        if (const auto* s = read->front().value->scalar()) {
          if (const auto* u = std::get_if<std::uint32_t>(&s->base())) value = *u;
        }
      }
      section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t) {
        if (rec) rec->max_monitored_items_per_call = value;
      });
      if (value > 0) limit = value;
    }
    per_call_ = limit;
    co_return limit;
  }

  // False when a chunk did not get through because the server no longer holds the subscription
  // (the connection went, or the server lost it): its items and the rest stay Pending, kept for
  // when it is held again.
  asio::awaitable<bool> create_items_in_chunks(tc::Session& session, const std::vector<ItemRequest>& items,
                                               std::uint32_t server_id) {
    auto limit = co_await per_call_limit(session);
    for (std::size_t begin = 0; begin < items.size(); begin += limit) {
      auto end = std::min(items.size(), begin + limit);
      std::vector<tt::MonitoredItemCreateRequest> requests;
      requests.reserve(end - begin);
      for (auto i = begin; i < end; ++i) requests.push_back(create_request(items[i]));
      auto created = co_await session.services().create_monitored_items(server_id, tt::TimestampsToReturn::Both,
                                                                        std::move(requests));
      if (!created) {
        auto e = glue_error(created.error());
        if (!held(sub_) || not_held_answer(e)) {
          keep(fmt::format("{} items added", items.size() - begin), [](SubscriptionRecord&, std::uint64_t) {});
          co_return false;
        }
        StatusCode status{e.status.value_or(status::BadUnexpectedError)};
        section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
          auto* s = find_sub(rec, sub_);
          if (!s) return;
          for (auto i = begin; i < end; ++i) {
            if (auto* item = s->find_item(items[i].handle)) {
              item->state = LifecycleState::Failed;
              item->failure_status = status;
              item->stamp = stamp;
            }
          }
          s->stamp = stamp;
        });
        push(std::move(e));
        continue;
      }
      section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
        auto* s = find_sub(rec, sub_);
        if (!s) return;
        auto n = std::min(created->size(), end - begin);
        for (std::size_t k = 0; k < n; ++k) {
          auto* item = s->find_item(items[begin + k].handle);
          if (!item) continue;
          const auto& r = (*created)[k].result;
          if (r.status_code.is_bad()) {
            item->state = LifecycleState::Failed;
            item->failure_status = StatusCode{r.status_code.bits()};
          } else {
            item->state = LifecycleState::Active;
            item->server_item_id = r.monitored_item_id;
            item->revised = RevisedItem{r.revised_sampling_interval, r.revised_queue_size};
          }
          item->stamp = stamp;
        }
        s->stamp = stamp;
      });
    }
    co_return true;
  }

  asio::awaitable<void> read_item_attributes(tc::Session& session, const std::vector<ItemRequest>& items) {
    std::vector<NodeId> nodes;
    std::unordered_map<NodeId, std::size_t, opc_core::NodeIdHasher> position;
    for (const auto& r : items) {
      if (position.emplace(r.node, nodes.size()).second) nodes.push_back(r.node);
    }
    if (nodes.empty()) co_return;
    std::vector<std::pair<NodeId, AttributeId>> pairs;
    pairs.reserve(nodes.size() * 2);
    for (const auto& n : nodes) {
      pairs.emplace_back(n, AttributeId::DisplayName);
      pairs.emplace_back(n, AttributeId::DataType);
    }
    auto read = co_await convert_read_results(session, pairs);
    if (!read) {
      LUMVAR_DEBUG(kTaskTarget, "reading item attributes failed", lumvar::log::field("error", read.error().text()));
      co_return;
    }
    struct Attributes {
      std::optional<std::string> name;
      std::optional<NodeId> data_type;
    };
    std::vector<Attributes> found(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      auto scalar = [&](std::size_t k) -> const EngineScalar* {
        if (k >= read->size() || !(*read)[k].value) return nullptr;
        return (*read)[k].value->scalar();
      };
      if (const auto* s = scalar(2 * i)) {
        if (const auto* l = std::get_if<opc_core::LocalizedText>(&s->base()); l && l->text) found[i].name = *l->text;
      }
      if (const auto* s = scalar(2 * i + 1)) {
        if (const auto* n = std::get_if<NodeId>(&s->base())) found[i].data_type = *n;
      }
    }
    section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
      auto* s = find_sub(rec, sub_);
      if (!s) return;
      for (const auto& r : items) {
        auto* item = s->find_item(r.handle);
        if (!item) continue;
        const auto& a = found[position.at(r.node)];
        if (!r.display_name && a.name) item->display_name = *a.name;
        if (a.data_type) item->data_type = a.data_type;
        item->stamp = stamp;
      }
      s->stamp = stamp;
    });
  }


  asio::awaitable<void> remove_items(cmd::RemoveItems c) {
    sub_ = c.sub;
    auto state = state_now();
    if (!state) {
      push(fmt::format("unknown subscription: {}", sub_text(c.sub)));
      co_return;
    }
    const std::unordered_set<ItemHandle> gone(c.items.begin(), c.items.end());
    auto drop = [&](SubscriptionRecord& s, std::uint64_t) {
      std::erase_if(s.items, [&](const ItemRecord& i) { return gone.contains(i.handle); });
      s.rebuild_index();
    };
    if (*state == LifecycleState::Active) {
      if (auto h = held(c.sub)) {
        std::vector<std::uint32_t> ids;
        for (auto handle : c.items) {
          if (auto it = h->now.items.find(handle.value); it != h->now.items.end()) ids.push_back(it->second.server_id);
        }
        std::optional<StackError> failed;
        if (!ids.empty()) failed = co_await delete_items_on_server(*h->handle->session, h->now.revised.server_id, ids);
        if (told(std::move(failed))) {
          section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
            if (auto* s = find_sub(rec, c.sub)) {
              drop(*s, stamp);
              s->stamp = stamp;
            }
          });
          co_return;
        }
      }
      // Gone from what the session will make again, or deleted on the server once it holds it.
      keep(fmt::format("{} items removed", c.items.size()), drop, [&](tc::Subscription& s) {
        for (auto it = s.client_handles.begin(); it != s.client_handles.end();) {
          if (!gone.contains(ItemHandle{it->first})) {
            ++it;
            continue;
          }
          s.monitored_items.erase(it->second);
          it = s.client_handles.erase(it);
        }
      });
      co_return;
    }
    // Never on the server, or no longer: nothing to ask of it.
    section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
      if (auto* s = find_sub(rec, c.sub)) {
        drop(*s, stamp);
        s->stamp = stamp;
      }
    });
  }

  // The changes of a ModifyItems to send to the server as it holds the subscription now; those of
  // items it does not hold are left for the record (kept, when the item is still to be made).
  struct ModifyEntries {
    struct Entry {
      ItemHandle handle;
      std::uint32_t server_item_id;
      double sampling;
      std::uint32_t queue;
    };
    std::vector<Entry> sent;
    std::vector<ItemChange> not_held;
  };
  ModifyEntries modify_entries(const std::vector<ItemChange>& changes, const SessionSubscription& now) {
    ModifyEntries out;
    look([&](SubscriptionRecord* s) {
      for (const auto& change : changes) {
        auto* item = s ? s->find_item(change.handle) : nullptr;
        auto on = now.items.find(change.handle.value);
        if (!item || on == now.items.end()) {
          out.not_held.push_back(change);
          continue;
        }
        out.sent.push_back({change.handle, on->second.server_id, change.sampling_ms.value_or(item->sampling_ms),
                            change.queue_size.value_or(item->queue_size)});
      }
      return 0;
    });
    return out;
  }

  // An item still to be made (Pending, no server id) takes the change into what will be made.
  // Yields the changes that name no such item.
  std::vector<ItemChange> keep_item_changes(const std::vector<ItemChange>& changes, bool any_item) {
    std::vector<ItemChange> unknown;
    std::vector<ItemChange> taken;
    look([&](SubscriptionRecord* s) {
      for (const auto& change : changes) {
        auto* item = s ? s->find_item(change.handle) : nullptr;
        const bool to_make = item && item->state == LifecycleState::Pending && !item->server_item_id;
        (item && (any_item || to_make) ? taken : unknown).push_back(change);
      }
      return 0;
    });
    if (taken.empty()) return unknown;
    std::unordered_map<std::uint32_t, ItemChange> by_handle;
    for (const auto& change : taken) by_handle.insert_or_assign(change.handle.value, change);
    keep(
        fmt::format("{} items modified", taken.size()),
        [&](SubscriptionRecord& s, std::uint64_t stamp) {
          for (const auto& change : taken) {
            auto* item = s.find_item(change.handle);
            if (!item) continue;
            if (change.sampling_ms) item->sampling_ms = *change.sampling_ms;
            if (change.queue_size) item->queue_size = *change.queue_size;
            // What the server granted was for what it was asked before.
            item->revised.reset();
            item->stamp = stamp;
          }
        },
        [&](tc::Subscription& s) {
          for (auto& [key, item] : s.monitored_items) {
            auto it = by_handle.find(item.client_handle);
            if (it == by_handle.end()) continue;
            if (it->second.sampling_ms) item.requested_sampling_interval = *it->second.sampling_ms;
            if (it->second.queue_size) item.requested_queue_size = *it->second.queue_size;
          }
        });
    return unknown;
  }

  asio::awaitable<void> modify_items(cmd::ModifyItems c) {
    sub_ = c.sub;
    if (!takes_changes()) co_return;
    std::vector<ItemChange> unknown;
    if (auto h = held(c.sub)) {
      auto entries = modify_entries(c.items, h->now);
      // Items not on the server that are still to be made take the change with them.
      unknown = keep_item_changes(entries.not_held, false);
      if (!entries.sent.empty()) {
        auto failed = co_await modify_on_server(*h->handle->session, h->now.revised.server_id, entries.sent);
        if (failed && !told(std::move(failed))) {
          std::vector<ItemChange> again;
          for (const auto& e : entries.sent) again.push_back(ItemChange{e.handle, e.sampling, e.queue});
          keep_item_changes(again, true);
        }
      }
    } else {
      unknown = keep_item_changes(c.items, true);
    }
    for (const auto& change : unknown) {
      push(fmt::format("{} is not an item of {} that exists on the server", item_text(change.handle), sub_text(c.sub)));
    }
  }

  // ModifyMonitoredItems of items the server holds; the records follow its answer. Yields the
  // call's failure (the records unchanged), which the caller reports or keeps the change for.
  asio::awaitable<std::optional<StackError>> modify_on_server(tc::Session& session, std::uint32_t server_id,
                                                              const std::vector<ModifyEntries::Entry>& entries) {
    std::vector<tt::MonitoredItemModifyRequest> requests;
    for (const auto& e : entries) {
      tt::MonitoredItemModifyRequest m;
      m.monitored_item_id = e.server_item_id;
      m.requested_parameters.client_handle = e.handle.value;
      m.requested_parameters.sampling_interval = e.sampling;
      m.requested_parameters.queue_size = e.queue;
      m.requested_parameters.discard_oldest = true;
      requests.push_back(std::move(m));
    }
    auto modified = co_await session.services().modify_monitored_items(server_id, tt::TimestampsToReturn::Both, requests);
    if (!modified) co_return glue_error(modified.error());
    std::vector<std::uint32_t> refused;
    const auto answered_at = std::chrono::steady_clock::now();
    section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
      auto* s = find_sub(rec, sub_);
      auto n = std::min(modified->size(), entries.size());
      for (std::size_t k = 0; k < n; ++k) {
        const auto& r = (*modified)[k];
        if (r.status_code.is_bad()) {
          refused.push_back(r.status_code.bits());
          continue;
        }
        auto* item = s ? s->find_item(entries[k].handle) : nullptr;
        if (!item) continue;
        item->sampling_ms = entries[k].sampling;
        item->queue_size = entries[k].queue;
        item->revised = RevisedItem{r.revised_sampling_interval, r.revised_queue_size};
        item->modified_at = answered_at;
        item->stamp = stamp;
      }
      if (s) s->stamp = stamp;
    });
    for (auto status : refused) push(fmt::format("the server refused to modify an item of {}", sub_text(sub_)), status);
    co_return std::nullopt;
  }

  // DeleteMonitoredItems; a refused item is told, and gone from the record all the same.
  asio::awaitable<std::optional<StackError>> delete_items_on_server(tc::Session& session, std::uint32_t server_id,
                                                                    const std::vector<std::uint32_t>& ids) {
    auto deleted = co_await session.services().delete_monitored_items(server_id, ids);
    if (!deleted) co_return glue_error(deleted.error());
    for (const auto& r : *deleted) {
      if (r.is_bad()) push(fmt::format("the server refused to delete an item of {}", sub_text(sub_)), r.bits());
    }
    co_return std::nullopt;
  }

  // ModifySubscription to a new interval; the record follows the server's revised values.
  asio::awaitable<std::optional<StackError>> interval_on_server(tc::Session& session, std::uint32_t server_id,
                                                                double publishing_ms) {
    auto a = look([](SubscriptionRecord* s) {
      struct {
        std::optional<std::uint32_t> keep_alive, lifetime;
        std::uint32_t max_notifications = 0;
        std::uint8_t priority = 0;
      } out;
      if (!s) return out;
      out.keep_alive = s->revised_keep_alive_count;
      out.lifetime = s->revised_lifetime_count;
      out.max_notifications = s->max_notifications_per_publish;
      out.priority = s->priority;
      return out;
    });
    auto keep_alive = a.keep_alive.value_or(ctx_.advanced.keep_alive_count);
    auto lifetime = a.lifetime.value_or(ctx_.advanced.lifetime_count);
    auto three = static_cast<std::uint64_t>(keep_alive) * 3;
    lifetime = std::max<std::uint64_t>(lifetime, std::min<std::uint64_t>(three, 0xFFFFFFFFULL));
    auto revised = co_await modify_subscription_on_server(session, server_id, publishing_ms, keep_alive, lifetime,
                                                          a.max_notifications, a.priority);
    if (!revised) co_return revised.error();
    section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
      if (auto* s = find_sub(rec, sub_)) {
        s->requested_publishing_ms = publishing_ms;
        s->revised_publishing_ms = revised->publishing_ms;
        s->revised_keep_alive_count = revised->keep_alive_count;
        s->revised_lifetime_count = revised->lifetime_count;
        s->requested_keep_alive_count = keep_alive;
        s->requested_lifetime_count = lifetime;
        s->stamp = stamp;
      }
    });
    co_return std::nullopt;
  }

  asio::awaitable<void> modify_subscription(cmd::ModifySubscription c) {
    sub_ = c.sub;
    if (!takes_changes()) co_return;
    if (co_await done_on_server([&](Held& h) {
          return interval_on_server(*h.handle->session, h.now.revised.server_id, c.publishing_ms);
        })) {
      co_return;
    }
    keep(
        fmt::format("publishing interval {} ms", c.publishing_ms),
        [&](SubscriptionRecord& s, std::uint64_t) {
          s.requested_publishing_ms = c.publishing_ms;
          // Granted by a server for what it was asked before; the next one revises this anew.
          s.revised_publishing_ms.reset();
        },
        [&](tc::Subscription& s) { s.requested_publishing_interval = publishing_duration(c.publishing_ms); });
  }

  // SetPublishingMode; the record follows the server's answer. Yields the call's failure.
  asio::awaitable<std::optional<StackError>> publishing_on_server(tc::Session& session, std::uint32_t server_id,
                                                                  bool enabled) {
    auto results =
        co_await session.services().set_publishing_mode(std::span<const std::uint32_t>(&server_id, 1), enabled);
    if (!results) co_return glue_error(results.error());
    auto first = results->empty() ? tt::StatusCode() : results->front();
    // Told by the caller, or the change kept when the answer says the server does not hold it.
    if (first.is_bad()) co_return StackError::of(fmt::format("SetPublishingMode refused for {}", sub_text(sub_)), first.bits());
    section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
      if (auto* s = find_sub(rec, sub_)) {
        s->publishing_enabled = enabled;
        s->stamp = stamp;
      }
    });
    co_return std::nullopt;
  }

  asio::awaitable<void> set_publishing(cmd::SetPublishing c) {
    sub_ = c.sub;
    if (!takes_changes()) co_return;
    if (co_await done_on_server([&](Held& h) {
          return publishing_on_server(*h.handle->session, h.now.revised.server_id, c.enabled);
        })) {
      co_return;
    }
    keep(
        c.enabled ? "publishing on" : "publishing off",
        [&](SubscriptionRecord& s, std::uint64_t) { s.publishing_enabled = c.enabled; },
        [&](tc::Subscription& s) { s.publishing_enabled = c.enabled; });
  }

 public:
  // The server holds the subscription again: what was kept for it meanwhile is made on it, and
  // the record says what the server then holds.
  asio::awaitable<void> catch_up(SubId sub) {
    sub_ = sub;
    auto h = held(sub);
    // Lost again, or gone: asked again once it is made again.
    if (!h) co_return;
    struct Wanted {
      bool publishing = true;
      double publishing_ms = 0;
      std::vector<std::uint32_t> gone;  // server ids of items the record no longer has
      std::vector<ItemRequest> create;
      std::vector<ItemChange> modify;
    };
    auto wanted = look([&](SubscriptionRecord* s) -> std::optional<Wanted> {
      if (!s || !s->kept || s->state != LifecycleState::Active) return std::nullopt;
      Wanted w{s->publishing_enabled, s->requested_publishing_ms};
      for (const auto& [handle, item] : h->now.items) {
        if (!s->find_item(ItemHandle{handle})) w.gone.push_back(item.server_id);
      }
      for (const auto& item : s->items) {
        auto on = h->now.items.find(item.handle.value);
        if (on == h->now.items.end()) {
          // Added while the server held none of it (a refused or failed one stays as it is).
          if (item.state == LifecycleState::Pending && !item.server_item_id) {
            // A name the engine chose stands until the server's DisplayName is read; one the user
            // gave stays.
            std::optional<std::string> name;
            if (item.display_name != node_id_text(item.node)) name = item.display_name;
            w.create.push_back(ItemRequest{item.handle, item.node, std::move(name), item.sampling_ms, item.queue_size});
          }
        } else if (on->second.requested_sampling_ms != item.sampling_ms ||
                   on->second.requested_queue_size != item.queue_size) {
          w.modify.push_back(ItemChange{item.handle, item.sampling_ms, item.queue_size});
        }
      }
      return w;
    });
    if (!wanted) co_return;
    LUMVAR_DEBUG(kTaskTarget, "making what was kept for the subscription on the server",
                 lumvar::log::field("sub", display(sub)), lumvar::log::field("removed", wanted->gone.size()),
                 lumvar::log::field("added", wanted->create.size()), lumvar::log::field("modified", wanted->modify.size()));
    auto& session = *h->handle->session;
    const auto server_id = h->now.revised.server_id;
    // Each step that does not get through leaves the rest for the next time the server holds it.
    if (!wanted->gone.empty() && !told(co_await delete_items_on_server(session, server_id, wanted->gone))) co_return;
    if (wanted->publishing != h->now.publishing_enabled &&
        !told(co_await publishing_on_server(session, server_id, wanted->publishing))) {
      co_return;
    }
    if (std::abs(wire_ms(wanted->publishing_ms) - h->now.requested_publishing_ms) >= 0.5 &&
        !told(co_await interval_on_server(session, server_id, wanted->publishing_ms))) {
      co_return;
    }
    if (!wanted->modify.empty()) {
      auto entries = modify_entries(wanted->modify, h->now);
      if (!told(co_await modify_on_server(session, server_id, entries.sent))) co_return;
    }
    if (!wanted->create.empty()) {
      if (!co_await create_items_in_chunks(session, wanted->create, server_id)) co_return;
      co_await read_item_attributes(session, wanted->create);
    }
    // What the server holds now, whatever it refused of what was kept.
    auto now = session_subscription_of(session, *h->notifier);
    section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
      auto* s = find_sub(rec, sub);
      if (!s) return;
      s->kept = false;
      if (now) {
        s->publishing_enabled = now->publishing_enabled;
        s->requested_publishing_ms = now->requested_publishing_ms;
        s->revised_publishing_ms = now->revised.publishing_ms;
        s->revised_keep_alive_count = now->revised.keep_alive_count;
        s->revised_lifetime_count = now->revised.lifetime_count;
      }
      s->stamp = stamp;
    });
  }

 private:
  FeatureContext ctx_;
  std::weak_ptr<SubscriptionInbox> inbox_;
  // The handler of each subscription made, by which the session's record of it is found.
  std::unordered_map<SubId, std::weak_ptr<SubscriptionNotifier>> notifiers_;
  SubId sub_{};
  std::optional<std::uint32_t> per_call_;
};

}  // namespace

std::string item_display_name(const ConnectionRecord& rec, const ItemRequest& r) {
  if (r.display_name) return *r.display_name;
  if (auto it = rec.nodes.find(r.node); it != rec.nodes.end() && it->second.display_name.text &&
                                        !it->second.display_name.text->empty()) {
    return *it->second.display_name.text;
  }
  return node_id_text(r.node);
}

asio::awaitable<void> subscription_task(FeatureContext ctx, std::shared_ptr<SubscriptionInbox> inbox) {
  SubscriptionTask task(std::move(ctx), inbox);
  while (true) {
    // Ahead of the commands: one that follows finds the server holding what was kept.
    if (!inbox->catch_ups.empty()) {
      auto sub = inbox->catch_ups.front();
      inbox->catch_ups.erase(inbox->catch_ups.begin());
      co_await task.catch_up(sub);
      continue;
    }
    if (!inbox->commands.empty()) {
      auto c = std::move(inbox->commands.front());
      inbox->commands.pop_front();
      co_await task.handle(std::move(c));
      continue;
    }
    if (inbox->closed) co_return;
    co_await inbox->wake.async_wait(asio::use_awaitable);
  }
}

namespace {

// The record of one subscription given what the session holds of it now: its server id, its
// revised values and its items' ids (an item the session no longer holds is Failed).
void follow_one(SubscriptionRecord& s, const SessionSubscription& now, std::uint64_t stamp) {
  s.server_subscription_id = now.revised.server_id;
  s.revised_publishing_ms = now.revised.publishing_ms;
  s.revised_keep_alive_count = now.revised.keep_alive_count;
  s.revised_lifetime_count = now.revised.lifetime_count;
  for (auto& item : s.items) {
    if (item.state != LifecycleState::Active) continue;
    if (auto found = now.items.find(item.handle.value); found != now.items.end()) {
      item.server_item_id = found->second.server_id;
      item.revised = found->second.revised;
    } else {
      item.state = LifecycleState::Failed;
      item.failure_status = StatusCode{status::BadMonitoredItemIdInvalid};
    }
    item.stamp = stamp;
  }
}

}  // namespace

std::vector<SubId> follow_session(ConnectionRecord& rec, const std::unordered_map<SubId, SessionSubscription>& held,
                                  std::uint64_t stamp, const std::unordered_set<SubId>& being_made) {
  std::vector<SubId> lost;
  for (auto& s : rec.subscriptions) {
    // Only what was on the server: one still being made gets its ids from its own command.
    if (s.state != LifecycleState::Active) continue;
    // Made again by a re-creation still asking for its items: that re-creation's caller follows it.
    if (being_made.contains(s.sub)) continue;
    auto it = held.find(s.sub);
    // One the server refused to make again waits for its next try, unless this session made it.
    if (!s.server_subscription_id && it == held.end()) continue;
    s.stamp = stamp;
    if (it == held.end()) {
      s.state = LifecycleState::Failed;
      s.failure_status = StatusCode{status::BadSubscriptionIdInvalid};
      for (auto& item : s.items) {
        item.state = LifecycleState::Failed;
        item.failure_status = s.failure_status;
        item.stamp = stamp;
      }
      lost.push_back(s.sub);
      continue;
    }
    follow_one(s, it->second, stamp);
  }
  return lost;
}

asio::awaitable<void> resume_subscriptions(std::shared_ptr<EngineShared> shared, SessionWatchRx watch, ConnId conn) {
  auto ready = co_await wait_connection_ready(shared, std::move(watch), conn);
  // A connection that ended or dropped again: its next reconnect resumes them.
  if (!ready) co_return;
  std::unordered_map<SubId, SessionSubscription> held;
  for (auto& s : session_subscriptions(*(*ready)->session)) {
    if (const auto* notifier = dynamic_cast<const SubscriptionNotifier*>(s.handler)) {
      held.emplace(notifier->sub(), std::move(s));
    }
  }
  std::unordered_set<SubId> being_made;
  for (const auto* handler : handlers_being_made(*(*ready)->session)) {
    if (const auto* notifier = dynamic_cast<const SubscriptionNotifier*>(handler)) being_made.insert(notifier->sub());
  }
  std::vector<SubId> lost;
  section(*shared, conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
    if (rec) lost = follow_session(*rec, held, stamp, being_made);
  });
  // What was asked while the connection was down is made on the server that holds them now.
  for (auto& [sub, now] : held) static_cast<const SubscriptionNotifier*>(now.handler)->held_again();
  for (auto sub : lost) {
    shared->push_error(conn,
                       StackError::of(fmt::format("subscription {} could not be made again after the reconnect",
                                                  sub_text(sub)),
                                      status::BadSubscriptionIdInvalid),
                       sub);
  }
}

namespace {

// The server id the record names while the connection is up and the subscription on the server.
std::optional<std::uint32_t> active_server_id(EngineShared& shared, ConnId conn, SubId sub) {
  return shared.read([&](const EngineShared& s) -> std::optional<std::uint32_t> {
    const auto* r = s.find_record(conn);
    if (!r || r->state != ConnState::Connected) return std::nullopt;
    const auto* found = find_sub(r, sub);
    return found && found->state == LifecycleState::Active ? found->server_subscription_id : std::nullopt;
  });
}

// A subscription the server lost, and its items, Failed for `why`.
void fail_lost(EngineShared& shared, ConnId conn, SubId sub, const std::string& why) {
  section(shared, conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
    auto* s = find_sub(rec, sub);
    if (!s) return;
    s->stamp = stamp;
    s->state = LifecycleState::Failed;
    s->failure_status = StatusCode{status::BadSubscriptionIdInvalid};
    s->failure_text = why;
    for (auto& item : s->items) {
      item.state = LifecycleState::Failed;
      item.failure_status = s->failure_status;
      item.stamp = stamp;
    }
  });
  shared.push_error(conn, StackError::of(fmt::format("subscription {}: {}", sub_text(sub), why),
                                         status::BadSubscriptionIdInvalid),
                    sub);
}

// The record of a subscription the session has just made again follows its new ids; false when
// the session does not hold it.
bool follow_made(EngineShared& shared, tc::Session& session, ConnId conn, SubId sub,
                 const SubscriptionNotifier& notifier) {
  std::optional<SessionSubscription> now;
  for (auto& s : session_subscriptions(session)) {
    if (s.handler == &notifier) now = std::move(s);
  }
  if (!now) return false;
  section(shared, conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
    auto* s = find_sub(rec, sub);
    if (!s) return;
    s->stamp = stamp;
    follow_one(*s, *now, stamp);
  });
  notifier.held_again();
  return true;
}

// The next try for a subscription the server refused to make again. Not while the connection is
// down: the next session's recovery asks for it first.
asio::awaitable<void> remake_waiting(EngineShared& shared, tc::Session& session, ConnId conn, SubId sub,
                                     const std::shared_ptr<SubscriptionNotifier>& notifier) {
  const bool waits = shared.read([&](const EngineShared& s) {
    const auto* r = s.find_record(conn);
    if (!r || r->state != ConnState::Connected) return false;
    const auto* found = find_sub(r, sub);
    return found && found->state == LifecycleState::Active && !found->server_subscription_id;
  });
  if (!waits) co_return;
  LUMVAR_DEBUG(kTaskTarget, "asking the server again for the subscription it refused to make again",
               lumvar::log::field("sub", display(sub)), lumvar::log::field("failures", notifier->recreation_failures()));
  auto made = co_await recreate_waiting(session, *notifier);
  if (!made) {
    LUMVAR_DEBUG(kTaskTarget, "the subscription was not made again", lumvar::log::field("sub", display(sub)),
                 lumvar::log::field("error", made.error().text()));
    co_return;
  }
  follow_made(shared, session, conn, sub, *notifier);
}

}  // namespace

asio::awaitable<void> probe_lost(tc::Session& session, std::uint32_t server_id, std::optional<std::uint32_t> from,
                                 const LostSubscription& lost) {
  std::uint32_t n = from.value_or(1);
  for (std::uint32_t k = 0; k < kMaxMissingPerMessage; ++k, n = next_sequence_number(n)) {
    auto fetched = co_await republish(session, server_id, n);
    if (fetched) {
      lost.fetched(n, std::move(*fetched));
      continue;
    }
    const auto code = fetched.error().status.value_or(0) & 0xFFFF0000U;
    if (says_not_held(fetched.error())) {
      co_await recreate_lost(session, server_id, lost);
    } else if (code == status::BadMessageNotAvailable) {
      if (lost.alive) lost.alive();
    } else {
      // No answer either: it stays silent, and is probed again when its silence is next told.
      LUMVAR_DEBUG(kTaskTarget, "a silent subscription's probe had no answer", lumvar::log::field("sub", display(lost.sub)),
                   lumvar::log::field("error", fetched.error().text()));
    }
    co_return;
  }
}

asio::awaitable<void> recreate_lost(tc::Session& session, std::uint32_t server_id, const LostSubscription& lost) {
  const auto sub = lost.sub;
  // Whether the session holds it under an id other than the one the server let go of.
  const auto moved = [&] {
    if (!lost.handler) return false;
    auto now = find_subscription_of(session, *lost.handler);
    return now && now->server_id != server_id;
  };
  if (lost.handler) {
    // Being made by a re-creation under way: whoever set it aside for that run takes it up.
    const auto making = handlers_being_made(session);
    if (std::find(making.begin(), making.end(), lost.handler) != making.end()) {
      LUMVAR_DEBUG(kTaskTarget, "the lost subscription is being made again already", lumvar::log::field("sub", display(sub)));
      co_return;
    }
    if (moved()) {
      LUMVAR_DEBUG(kTaskTarget, "the lost subscription was made again already", lumvar::log::field("sub", display(sub)));
      (void)co_await lost.follow();
      co_return;
    }
  }
  const auto tries = lost.pace->unheard();
  if (tries >= kRecreationTries) {
    LUMVAR_WARN(kTaskTarget, "the server lost the subscription each time it was made again; giving up",
                lumvar::log::field("sub", display(sub)), lumvar::log::field("tries", tries));
    // The server may still hold the last one made, and sample its items for nobody.
    if (auto deleted = co_await delete_subscription_on_server(session, server_id); !deleted) {
      LUMVAR_DEBUG(kTaskTarget, "deleting the subscription given up failed", lumvar::log::field("sub", display(sub)),
                   lumvar::log::field("error", deleted.error().text()));
    }
    lost.fail(fmt::format("the server lost the subscription again each of the {} times it was made again, before "
                          "sending anything for it; it is no longer made again",
                          tries));
    co_return;
  }
  if (!lost.pace->take_try(std::chrono::steady_clock::now())) {
    // Asked again when its silence is next told.
    LUMVAR_DEBUG(kTaskTarget, "the lost subscription waits before it is made again",
                 lumvar::log::field("sub", display(sub)), lumvar::log::field("tries", tries));
    co_return;
  }
  LUMVAR_WARN(kTaskTarget, "the server no longer holds the subscription; making it again",
              lumvar::log::field("sub", display(sub)), lumvar::log::field("server_id", server_id));
  auto made = co_await session.services().recreate_subscription(server_id);
  if ((made || moved()) && co_await lost.follow()) co_return;
  // Told to the notifier, which marked it and asks again, or gave it up with the server's answer.
  if (!made && lost.refusals() > 0) co_return;
  lost.fail(fmt::format("the server no longer holds it, and it could not be made again ({})",
                        made ? "the session lost it" : made.error().fmt_text()));
}

asio::awaitable<void> republish_task(std::shared_ptr<EngineShared> shared, std::weak_ptr<tc::Session> weak,
                                     std::shared_ptr<RepublishQueue> queue, std::chrono::nanoseconds window,
                                     ConnId conn, SubId sub, std::weak_ptr<SubscriptionNotifier> weak_notifier) {
  struct Closer {
    std::shared_ptr<RepublishQueue> q;
    ~Closer() { q->close(); }
  } closer{queue};
  asio::steady_timer remake_timer(co_await asio::this_coro::executor);
  while (true) {
    if (queue->take_remake(std::chrono::steady_clock::now())) {
      auto session = weak.lock();
      auto notifier = weak_notifier.lock();
      if (session && notifier) co_await remake_waiting(*shared, *session, conn, sub, notifier);
      continue;
    }
    if (auto probe = queue->take_probe()) {
      auto session = weak.lock();
      auto notifier = weak_notifier.lock();
      auto server_id = session && notifier ? active_server_id(*shared, conn, sub) : std::nullopt;
      if (!server_id) continue;
      LostSubscription lost{
          sub,
          notifier.get(),
          &notifier->pace(),
          [&](std::uint32_t, tt::NotificationMessage message) {
            notifier->probed(to_engine_notification(message, session->encoding_context()).notification);
          },
          [&]() -> asio::awaitable<bool> { co_return follow_made(*shared, *session, conn, sub, *notifier); },
          [&] { return notifier->recreation_failures(); },
          [&](std::string why) { fail_lost(*shared, conn, sub, why); },
          // What was kept for it, on the word of an answer that said it was gone, is made now.
          [&] { notifier->held_again(); },
      };
      co_await probe_lost(*session, *server_id, *probe, lost);
      continue;
    }
    auto next = queue->take();
    if (!next) {
      if (queue->closed()) co_return;
      if (queue->probe_asked()) continue;
      if (auto at = queue->remake_at()) {
        using namespace asio::experimental::awaitable_operators;
        remake_timer.expires_at(*at);
        co_await (remake_timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                  queue->wake().async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        continue;
      }
      co_await queue->wake().async_wait(asio::use_awaitable);
      continue;
    }
    auto n = *next;
    // Its own Publish answer came late and filled it meanwhile, or the subscription was made anew.
    if (auto notifier = weak_notifier.lock(); notifier && !notifier->awaits(n)) {
      queue->done(n);
      continue;
    }
    auto session = weak.lock();
    if (!session) {
      count_unfetched(*shared, conn, sub, static_cast<std::uint32_t>(1 + queue->waiting()));
      if (auto notifier = weak_notifier.lock()) notifier->give_up_awaited();
      co_return;
    }
    // None while the connection is down, or the subscription is not (or no longer) on the server.
    auto server_id = shared->read([&](const EngineShared& s) -> std::optional<std::uint32_t> {
      const auto* r = s.find_record(conn);
      if (!r || r->state != ConnState::Connected) return std::nullopt;
      const auto* found = find_sub(r, sub);
      return found && found->state == LifecycleState::Active ? found->server_subscription_id : std::nullopt;
    });
    if (!server_id) {
      auto discarded = queue->discard_all();
      count_unfetched(*shared, conn, sub, static_cast<std::uint32_t>(1 + discarded));
      if (auto notifier = weak_notifier.lock()) notifier->give_up_awaited();
      continue;
    }
    auto fetched = co_await republish(*session, *server_id, n);
    queue->done(n);
    if (auto notifier = weak_notifier.lock(); notifier && !notifier->settle(n)) {
      // Its Publish answer came late while the Republish was out, and was applied.
      LUMVAR_DEBUG(kTaskTarget, "a message fetched again came by its Publish answer meanwhile; the fetch is dropped",
                   lumvar::log::field("sub", display(sub)), lumvar::log::field("sequence_number", n));
      continue;
    }
    if (!fetched) {
      LUMVAR_WARN(kTaskTarget, "Republish failed", lumvar::log::field("sub", display(sub)),
                  lumvar::log::field("sequence_number", n), lumvar::log::field("error", fetched.error().text()));
      section(*shared, conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
        if (auto* s = find_sub(rec, sub)) {
          ++s->republish_failures;
          s->stamp = stamp;
        }
      });
      continue;
    }
    auto converted = to_engine_notification(*fetched, session->encoding_context());
    converted.notification.republished = true;
    converted.notification.publish_latency.reset();
    LUMVAR_DEBUG(kTaskTarget, "republished a lost message", lumvar::log::field("sub", display(sub)),
                 lumvar::log::field("sequence_number", n),
                 lumvar::log::field("values", converted.notification.data_changes.size()));
    apply_notification(*shared, conn, sub, window, std::move(converted.notification));
  }
}

}  // namespace opc_engine::detail
