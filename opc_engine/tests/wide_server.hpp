#pragma once
// A server of our own as wide as a plant's: on 127.0.0.1, the stack's server with a node manager
// made for the tests that owns namespace kNs and makes its nodes as they are asked for, so a
// folder of a million children costs the server no memory:
// - `ns=7;s=Refs`: a node of `references` references, each of a reference type of its own
//   (`ns=7;i=<1,000,000 + k>`, named "Type<k>"), to `ns=7;i=<k>`;
// - `ns=7;s=Folder`: a folder of `children` children `ns=7;s=Child.<round>.<i>`; with
//   `changing` each Browse of it begins a new round, so no child comes twice; without it every
//   Browse lists the round last set by `set_round` (0 at first); `refuse` makes the server answer
//   one of its pages with a Bad status instead, as a server does that lost the node or the point.
// Both answer in pages of what the Browse asks for at most, through continuation points.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "../../tarnwick/server/tests/server_fixture.hpp"
#include "tarnwick/server/node_manager/node_manager.hpp"

namespace wide_server {

namespace ts = tarnwick_server;
namespace tt = tarnwick_types;

inline constexpr std::uint16_t kNs = 7;
inline constexpr std::uint32_t kTypeBase = 1000000;

struct Options {
  std::size_t references = 0;
  std::size_t children = 0;
  bool changing = false;
  // Both nodes listed in the Objects folder, as a user finds them in the tree.
  bool listed = false;
  // How long each page of the folder after its first takes: a Browse of it is still loading when
  // the next one comes.
  std::chrono::milliseconds page_delay{0};
  // The round the folder lists at first, without `changing`.
  std::size_t round = 0;
  // The port to listen on: the one of a server stopped before, to restart it (0: a free one).
  std::uint16_t port = 0;
};

inline tt::NodeId refs_node() { return tt::NodeId(kNs, tt::UAString("Refs")); }
inline tt::NodeId folder_node() { return tt::NodeId(kNs, tt::UAString("Folder")); }

class WideNodes final : public ts::NodeManager {
 public:
  explicit WideNodes(Options options) : options_(options), fixed_round_(options.round) {}

  std::size_t folder_browses() const { return rounds_.load(); }
  // The folder's children from the next Browse on, without `changing`: those of `round`.
  void set_round(std::size_t round) { fixed_round_ = round; }
  // From the next Browse of the folder on, its page `page` (0: the Browse itself, 1: the first
  // BrowseNext, ...) is answered with `status` and nothing more; a Good status lifts it.
  void refuse(tt::StatusCode status, std::size_t page = 0) {
    refused_page_ = page;
    refused_ = status.bits();
  }

  bool owns_node(const tt::NodeId& id) const override { return id.namespace_index == kNs; }
  std::optional<bool> owns_namespace(std::uint16_t ns) const override { return ns == kNs; }
  std::string_view name() const override { return "lumvar-test-wide-nodes"; }
  std::vector<ts::NamespaceRecord> namespaces_for_user(const ts::RequestContext&) const override { return {}; }
  asio::awaitable<void> init(tarnwick_nodes::DefaultTypeTree&, ts::ServerContext) override { co_return; }

  asio::awaitable<ts::OpResult> read(const ts::RequestContext&, double, tt::TimestampsToReturn,
                                     ts::Items<ts::ReadOperation> items) override {
    for (ts::ReadOperation* op : items) {
      if (!op->target || !owns_node(op->target->node_id)) continue;
      const auto& id = op->target->node_id;
      const auto name = name_of(id);
      switch (op->target->attribute_id) {
        case ts::AttributeId::BrowseName: op->result = tt::DataValue(tt::Variant(tt::QualifiedName(kNs, tt::UAString(name)))); break;
        case ts::AttributeId::DisplayName: op->result = tt::DataValue(tt::Variant(tt::LocalizedText(name))); break;
        case ts::AttributeId::NodeClass: op->result = tt::DataValue(tt::Variant(std::int32_t{is_type(id) ? 32 : 1})); break;
        default: op->set_error(tt::StatusCode::BadAttributeIdInvalid); break;
      }
    }
    co_return ts::OpResult{};
  }

  asio::awaitable<ts::OpResult> browse(const ts::RequestContext&, ts::Items<ts::BrowseNode> nodes) override {
    for (ts::BrowseNode* node : nodes) {
      if (options_.listed && node->node_id == tt::NodeId(0, 85u) && !node->input_continuation_point &&
          node->browse_direction != tt::BrowseDirection::Inverse) {
        for (const auto& [id, name] : {std::pair{refs_node(), "Refs"}, std::pair{folder_node(), "Folder"}}) {
          tt::ReferenceDescription d;
          d.is_forward = true;
          d.node_class = tt::NodeClass::Object;
          d.reference_type_id = tt::NodeId(0, 35u);  // Organizes
          d.node_id = tt::ExpandedNodeId(id);
          d.browse_name = tt::QualifiedName(kNs, tt::UAString(name));
          d.display_name = tt::LocalizedText(name);
          node->references.push_back(std::move(d));
        }
        continue;
      }
      if (!owns_node(node->node_id)) continue;
      node->status = tt::StatusCode::Good;
      auto input = std::move(node->input_continuation_point);
      Cursor at;
      if (auto* resumed = ts::continuation_as<Cursor>(input)) {
        at = *resumed;
        ++at.page;
        if (!at.of_refs && options_.page_delay.count() > 0) {
          asio::steady_timer pause(co_await asio::this_coro::executor, options_.page_delay);
          co_await pause.async_wait(asio::use_awaitable);
        }
      } else if (node->node_id == refs_node()) {
        at = Cursor{true, 0, 0, options_.references};
      } else if (node->node_id == folder_node() && node->browse_direction != tt::BrowseDirection::Inverse) {
        const std::size_t round = options_.changing ? rounds_.fetch_add(1) : (rounds_.fetch_add(1), fixed_round_.load());
        at = Cursor{false, round, 0, options_.children};
        at.refused = refused_.load();
        at.refused_page = refused_page_.load();
      } else {
        continue;
      }
      if (!at.of_refs && tt::StatusCode(at.refused).is_bad() && at.page == at.refused_page) {
        node->status = tt::StatusCode(at.refused);
        continue;
      }
      const std::size_t room = node->max_references == 0 ? at.end - at.next : node->max_references;
      for (std::size_t n = 0; n < room && at.next < at.end; ++n, ++at.next) node->references.push_back(reference(at));
      if (at.next < at.end) node->next_continuation_point = std::make_unique<Cursor>(at);
    }
    co_return ts::OpResult{};
  }

 private:
  struct Cursor final : ts::ContinuationState {
    Cursor() = default;
    Cursor(bool refs, std::size_t r, std::size_t n, std::size_t e) : of_refs(refs), round(r), next(n), end(e) {}
    bool of_refs = false;
    std::size_t round = 0, next = 0, end = 0;
    // What the Browse this page belongs to was told to refuse, when it began.
    std::size_t page = 0, refused_page = 0;
    std::uint32_t refused = 0;
  };

  static bool is_type(const tt::NodeId& id) {
    const auto* n = id.identifier.numeric();
    return n && *n >= kTypeBase;
  }
  static std::string name_of(const tt::NodeId& id) {
    if (const auto* n = id.identifier.numeric()) {
      return *n >= kTypeBase ? fmt::format("Type{}", *n - kTypeBase) : fmt::format("Target{}", *n);
    }
    if (const auto* s = id.identifier.string()) return std::string(s->view());
    return "Wide";
  }

  static tt::ReferenceDescription reference(const Cursor& at) {
    tt::ReferenceDescription d;
    d.is_forward = true;
    d.node_class = tt::NodeClass::Object;
    if (at.of_refs) {
      const auto k = static_cast<std::uint32_t>(at.next);
      d.reference_type_id = tt::NodeId(kNs, kTypeBase + k);
      d.node_id = tt::ExpandedNodeId(tt::NodeId(kNs, k));
      d.browse_name = tt::QualifiedName(kNs, tt::UAString(fmt::format("Target{}", k)));
      d.display_name = tt::LocalizedText(fmt::format("Target{}", k));
    } else {
      const auto name = fmt::format("Child.{}.{}", at.round, at.next);
      d.reference_type_id = tt::NodeId(0, 35u);  // Organizes
      d.node_id = tt::ExpandedNodeId(tt::NodeId(kNs, tt::UAString(name)));
      d.browse_name = tt::QualifiedName(kNs, tt::UAString(name));
      d.display_name = tt::LocalizedText(name);
    }
    return d;
  }

  Options options_;
  std::atomic<std::size_t> rounds_{0};
  std::atomic<std::size_t> fixed_round_{0};
  std::atomic<std::uint32_t> refused_{0};
  std::atomic<std::size_t> refused_page_{0};
};

class WideServer {
 public:
  // `adjust`: changes to the server's configuration.
  WideServer(const std::filesystem::path& dir, Options options,
             const std::function<void(ts::ServerConfig&)>& adjust = nullptr)
      : nodes_(std::make_shared<WideNodes>(options)) {
    auto config = server_test::test_config(dir, "unused-password");
    if (adjust) adjust(config);
    server_.emplace(std::move(config), true, ts::NodeManagers{},
                    [&](ts::ServerBuilder& b) { b.leading_node_manager(nodes_); }, options.port);
  }
  bool started() const { return server_->started(); }
  const std::string& why() const { return server_->why(); }
  std::string url() const { return server_->url(); }
  std::uint16_t port() const { return server_->port(); }
  WideNodes& nodes() { return *nodes_; }

 private:
  std::shared_ptr<WideNodes> nodes_;
  std::optional<server_test::RunningServer> server_;
};

}  // namespace wide_server
