#include "subscriptions/task.hpp"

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
  SubscriptionTask(FeatureContext ctx) : ctx_(std::move(ctx)) {}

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
    auto created = co_await create_subscription_on_server(*session, (*handle)->tracker, notifier, publishing_ms,
                                                          keep_alive, lifetime, max_notifications);
    if (!created) {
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
    auto server_id = look([](SubscriptionRecord* s) { return s ? s->server_subscription_id : std::nullopt; });
    if (!server_id) {
      fail_items(c.items, StackError::of(fmt::format("subscription {} is not active", sub_text(c.sub))));
      co_return;
    }
    auto handle = co_await ready();
    if (!handle) {
      fail_items(c.items, handle.error());
      co_return;
    }
    auto session = (*handle)->session;
    co_await create_items_in_chunks(*session, c.items, *server_id);
    co_await read_item_attributes(*session, c.items);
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

  asio::awaitable<void> create_items_in_chunks(tc::Session& session, const std::vector<ItemRequest>& items,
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
    struct Seen {
      bool found = false;
      std::vector<std::uint32_t> ids;
      std::optional<std::uint32_t> server_id;
    };
    auto seen = look([&](SubscriptionRecord* s) {
      Seen out;
      if (!s) return out;
      out.found = true;
      out.server_id = s->server_subscription_id;
      for (auto h : c.items) {
        if (auto* item = s->find_item(h); item && item->server_item_id) out.ids.push_back(*item->server_item_id);
      }
      return out;
    });
    if (!seen.found) {
      push(fmt::format("unknown subscription: {}", sub_text(c.sub)));
      co_return;
    }
    if (seen.server_id && !seen.ids.empty()) {
      auto handle = co_await ready();
      if (!handle) {
        push(handle.error());
      } else {
        auto deleted = co_await (*handle)->session->services().delete_monitored_items(*seen.server_id, seen.ids);
        if (!deleted) {
          push(glue_error(deleted.error()));
        } else {
          for (const auto& r : *deleted) {
            if (r.is_bad()) push(fmt::format("the server refused to delete an item of {}", sub_text(c.sub)), r.bits());
          }
        }
      }
    }
    section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
      auto* s = find_sub(rec, c.sub);
      if (!s) return;
      std::unordered_set<ItemHandle> gone(c.items.begin(), c.items.end());
      std::erase_if(s->items, [&](const ItemRecord& i) { return gone.contains(i.handle); });
      s->rebuild_index();
      s->stamp = stamp;
    });
  }

  asio::awaitable<void> modify_items(cmd::ModifyItems c) {
    sub_ = c.sub;
    struct Entry {
      ItemHandle handle;
      std::uint32_t server_item_id;
      double sampling;
      std::uint32_t queue;
    };
    struct Seen {
      bool found = false;
      std::optional<std::uint32_t> server_id;
      std::vector<Entry> entries;
      std::vector<ItemHandle> unknown;
    };
    auto seen = look([&](SubscriptionRecord* s) {
      Seen out;
      if (!s) return out;
      out.found = true;
      out.server_id = s->server_subscription_id;
      for (const auto& change : c.items) {
        auto* item = s->find_item(change.handle);
        if (!item || !item->server_item_id) {
          out.unknown.push_back(change.handle);
          continue;
        }
        out.entries.push_back(Entry{change.handle, *item->server_item_id, change.sampling_ms.value_or(item->sampling_ms),
                                    change.queue_size.value_or(item->queue_size)});
      }
      return out;
    });
    if (!seen.found) {
      push(fmt::format("unknown subscription: {}", sub_text(c.sub)));
      co_return;
    }
    if (!seen.server_id) {
      push(fmt::format("subscription {} is not active", sub_text(c.sub)));
      co_return;
    }
    for (auto h : seen.unknown) {
      push(fmt::format("{} is not an item of {} that exists on the server", item_text(h), sub_text(c.sub)));
    }
    if (seen.entries.empty()) co_return;
    auto handle = co_await ready();
    if (!handle) {
      push(handle.error());
      co_return;
    }
    std::vector<tt::MonitoredItemModifyRequest> requests;
    for (const auto& e : seen.entries) {
      tt::MonitoredItemModifyRequest m;
      m.monitored_item_id = e.server_item_id;
      m.requested_parameters.client_handle = e.handle.value;
      m.requested_parameters.sampling_interval = e.sampling;
      m.requested_parameters.queue_size = e.queue;
      m.requested_parameters.discard_oldest = true;
      requests.push_back(std::move(m));
    }
    auto modified = co_await (*handle)->session->services().modify_monitored_items(
        *seen.server_id, tt::TimestampsToReturn::Both, requests);
    if (!modified) {
      push(glue_error(modified.error()));
      co_return;
    }
    std::vector<std::uint32_t> refused;
    const auto answered_at = std::chrono::steady_clock::now();
    section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
      auto* s = find_sub(rec, c.sub);
      auto n = std::min(modified->size(), seen.entries.size());
      for (std::size_t k = 0; k < n; ++k) {
        const auto& r = (*modified)[k];
        if (r.status_code.is_bad()) {
          refused.push_back(r.status_code.bits());
          continue;
        }
        auto* item = s ? s->find_item(seen.entries[k].handle) : nullptr;
        if (!item) continue;
        item->sampling_ms = seen.entries[k].sampling;
        item->queue_size = seen.entries[k].queue;
        item->revised = RevisedItem{r.revised_sampling_interval, r.revised_queue_size};
        item->modified_at = answered_at;
        item->stamp = stamp;
      }
      if (s) s->stamp = stamp;
    });
    for (auto status : refused) push(fmt::format("the server refused to modify an item of {}", sub_text(c.sub)), status);
  }

  struct Active {
    bool found = false;
    std::optional<std::uint32_t> server_id;
    std::optional<std::uint32_t> keep_alive, lifetime;
    std::uint32_t max_notifications = 0;
    std::uint8_t priority = 0;
  };
  Active active() {
    return look([](SubscriptionRecord* s) {
      Active a;
      if (!s) return a;
      a.found = true;
      a.server_id = s->server_subscription_id;
      a.keep_alive = s->revised_keep_alive_count;
      a.lifetime = s->revised_lifetime_count;
      a.max_notifications = s->max_notifications_per_publish;
      a.priority = s->priority;
      return a;
    });
  }

  asio::awaitable<void> modify_subscription(cmd::ModifySubscription c) {
    sub_ = c.sub;
    auto a = active();
    if (!a.found) {
      push(fmt::format("unknown subscription: {}", sub_text(c.sub)));
      co_return;
    }
    auto server_id = look([](SubscriptionRecord* s) { return s ? s->server_subscription_id : std::nullopt; });
    if (!server_id) {
      push(fmt::format("subscription {} is not active", sub_text(c.sub)));
      co_return;
    }
    auto keep_alive = a.keep_alive.value_or(ctx_.advanced.keep_alive_count);
    auto lifetime = a.lifetime.value_or(ctx_.advanced.lifetime_count);
    auto three = static_cast<std::uint64_t>(keep_alive) * 3;
    lifetime = std::max<std::uint64_t>(lifetime, std::min<std::uint64_t>(three, 0xFFFFFFFFULL));
    auto handle = co_await ready();
    if (!handle) {
      push(handle.error());
      co_return;
    }
    auto revised = co_await modify_subscription_on_server(*(*handle)->session, *server_id, c.publishing_ms, keep_alive,
                                                          lifetime, a.max_notifications, a.priority);
    if (!revised) {
      push(revised.error());
      co_return;
    }
    section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
      if (auto* s = find_sub(rec, c.sub)) {
        s->requested_publishing_ms = c.publishing_ms;
        s->revised_publishing_ms = revised->publishing_ms;
        s->revised_keep_alive_count = revised->keep_alive_count;
        s->revised_lifetime_count = revised->lifetime_count;
        s->requested_keep_alive_count = keep_alive;
        s->requested_lifetime_count = lifetime;
        s->stamp = stamp;
      }
    });
  }

  asio::awaitable<void> set_publishing(cmd::SetPublishing c) {
    sub_ = c.sub;
    if (!active().found) {
      push(fmt::format("unknown subscription: {}", sub_text(c.sub)));
      co_return;
    }
    auto server_id = look([](SubscriptionRecord* s) { return s ? s->server_subscription_id : std::nullopt; });
    if (!server_id) {
      push(fmt::format("subscription {} is not active", sub_text(c.sub)));
      co_return;
    }
    auto handle = co_await ready();
    if (!handle) {
      push(handle.error());
      co_return;
    }
    std::uint32_t id = *server_id;
    auto results = co_await (*handle)->session->services().set_publishing_mode(std::span<const std::uint32_t>(&id, 1),
                                                                               c.enabled);
    if (!results) {
      push(glue_error(results.error()));
      co_return;
    }
    auto first = results->empty() ? tt::StatusCode() : results->front();
    if (first.is_bad()) {
      push(fmt::format("SetPublishingMode refused for {}", sub_text(c.sub)), first.bits());
      co_return;
    }
    section(shared(), ctx_.conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
      if (auto* s = find_sub(rec, c.sub)) {
        s->publishing_enabled = c.enabled;
        s->stamp = stamp;
      }
    });
  }

  FeatureContext ctx_;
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
  auto id = opc_core::write_identifier_text(r.node.identifier);
  return r.node.namespace_index == 0 ? id : fmt::format("ns={};{}", r.node.namespace_index, id);
}

asio::awaitable<void> subscription_task(FeatureContext ctx, std::shared_ptr<SubscriptionInbox> inbox) {
  SubscriptionTask task(std::move(ctx));
  while (true) {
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
                                  std::uint64_t stamp) {
  std::vector<SubId> lost;
  for (auto& s : rec.subscriptions) {
    // Only what was on the server: one still being made gets its ids from its own command.
    if (s.state != LifecycleState::Active) continue;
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
  std::vector<SubId> lost;
  section(*shared, conn, [&](ConnectionRecord* rec, std::uint64_t stamp) {
    if (rec) lost = follow_session(*rec, held, stamp);
  });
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
  return true;
}

// The server answered that it no longer holds the subscription: it is made again, with its items,
// and the record follows the new ids (the notifier marks what was missed); a server that refuses
// has it asked again by the notifier; failing otherwise it is Failed.
asio::awaitable<void> make_again(EngineShared& shared, tc::Session& session, std::uint32_t server_id, ConnId conn,
                                 SubId sub, const std::shared_ptr<SubscriptionNotifier>& notifier) {
  LUMVAR_WARN(kTaskTarget, "the server no longer holds the subscription; making it again",
              lumvar::log::field("sub", display(sub)), lumvar::log::field("server_id", server_id));
  auto made = co_await session.services().recreate_subscription(server_id);
  if (made && follow_made(shared, session, conn, sub, *notifier)) co_return;
  // Told to the notifier, which marked it and asks again, or gave it up with the server's answer.
  if (!made && notifier->recreation_failures() > 0) co_return;
  fail_lost(shared, conn, sub,
            fmt::format("the server no longer holds it, and it could not be made again ({})",
                        made ? "the session lost it" : made.error().fmt_text()));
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

// Made again this often without a word from the server in between, it is not made again: a
// server that drops each subscription it makes would otherwise be asked for one for ever.
constexpr std::uint32_t kRecreationTries = 3;
// The pause before the next try doubles from this after each one the server dropped unheard.
constexpr std::chrono::seconds kRecreationPause{2};

asio::awaitable<void> give_up_recreating(EngineShared& shared, tc::Session& session, std::uint32_t server_id,
                                         ConnId conn, SubId sub, std::uint32_t tries) {
  LUMVAR_WARN(kTaskTarget, "the server lost the subscription each time it was made again; giving up",
              lumvar::log::field("sub", display(sub)), lumvar::log::field("tries", tries));
  // The server may still hold the last one made, and sample its items for nobody.
  if (auto deleted = co_await delete_subscription_on_server(session, server_id); !deleted) {
    LUMVAR_DEBUG(kTaskTarget, "deleting the subscription given up failed", lumvar::log::field("sub", display(sub)),
                 lumvar::log::field("error", deleted.error().text()));
  }
  fail_lost(shared, conn, sub,
            fmt::format("the server lost the subscription again each of the {} times it was made again, before "
                        "sending anything for it; it is no longer made again",
                        tries));
}

// The server says it no longer holds the subscription: made again at once the first time, then
// after pauses that double, until it has been lost unheard kRecreationTries times.
asio::awaitable<void> recreate_lost(EngineShared& shared, tc::Session& session, std::uint32_t server_id, ConnId conn,
                                    SubId sub, const std::shared_ptr<SubscriptionNotifier>& notifier) {
  const auto tries = notifier->recreations_unheard();
  if (tries >= kRecreationTries) {
    co_await give_up_recreating(shared, session, server_id, conn, sub, tries);
    co_return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!notifier->may_recreate(now)) {
    // Asked again when its silence is next told.
    LUMVAR_DEBUG(kTaskTarget, "the lost subscription waits before it is made again",
                 lumvar::log::field("sub", display(sub)), lumvar::log::field("tries", tries));
    co_return;
  }
  notifier->hold_recreation_until(now + kRecreationPause * (1U << tries));
  co_await make_again(shared, session, server_id, conn, sub, notifier);
}

// A silent subscription: Republish from the next number expected fetches what the server sent
// and was lost on the way, up to the per-message window; BadMessageNotAvailable says it is alive
// with nothing lost, BadSubscriptionIdInvalid (or BadNoSubscription) that it is gone.
asio::awaitable<void> probe_silent(EngineShared& shared, tc::Session& session, std::uint32_t server_id,
                                   std::optional<std::uint32_t> from, std::chrono::nanoseconds window, ConnId conn,
                                   SubId sub, const std::shared_ptr<SubscriptionNotifier>& notifier) {
  std::uint32_t n = from.value_or(1);
  for (std::uint32_t k = 0; k < kMaxMissingPerMessage; ++k, ++n) {
    auto fetched = co_await republish(session, server_id, n);
    if (fetched) {
      if (notifier) notifier->fetched(n);
      auto converted = to_engine_notification(*fetched, session.encoding_context());
      converted.notification.republished = true;
      converted.notification.publish_latency.reset();
      apply_notification(shared, conn, sub, window, std::move(converted.notification));
      continue;
    }
    auto code = fetched.error().status.value_or(0) & 0xFFFF0000U;
    // A server that holds no subscription of the session at all says BadNoSubscription.
    if ((code == status::BadSubscriptionIdInvalid || code == status::BadNoSubscription) && notifier) {
      co_await recreate_lost(shared, session, server_id, conn, sub, notifier);
    } else if (code != status::BadMessageNotAvailable) {
      // No answer either: it stays silent, and is probed again when its silence is next told.
      LUMVAR_DEBUG(kTaskTarget, "a silent subscription's probe had no answer", lumvar::log::field("sub", display(sub)),
                   lumvar::log::field("error", fetched.error().text()));
    }
    co_return;
  }
}

}  // namespace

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
      auto server_id = session ? active_server_id(*shared, conn, sub) : std::nullopt;
      if (server_id) {
        co_await probe_silent(*shared, *session, *server_id, *probe, window, conn, sub, weak_notifier.lock());
      }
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
    auto session = weak.lock();
    if (!session) {
      count_unfetched(*shared, conn, sub, static_cast<std::uint32_t>(1 + queue->waiting()));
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
      continue;
    }
    auto fetched = co_await republish(*session, *server_id, n);
    queue->done(n);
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
