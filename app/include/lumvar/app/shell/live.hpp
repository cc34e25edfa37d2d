#pragma once
// The engine side of App: the connection views the window keeps per opened connection, the
// connects that wait for their secrets, and the server list built from the workspace and the
// engine's records.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumvar/app/shell/item_meta.hpp"
#include "lumvar/app/shell/node/learned_paths.hpp"
#include "lumvar/app/shell/server_list.hpp"
#include "lumvar/app/shell/toast.hpp"
#include "lumvar/app/store/bench.hpp"
#include "lumvar/app/store/reply.hpp"
#include "lumvar/app/store/secrets.hpp"
#include "lumvar/app/store/workspace.hpp"
#include "lumvar/app/store/workspace_model.hpp"
#include "opc_engine/shared.hpp"

namespace lumvar::app::shell {

// A subscription the window keeps on a connection across its sessions: one made from a watch
// list. Every new session of the connection is asked for it again under the same SubId and item
// handles, so its tab, its labels and its file find it again.
struct KeptSubscription {
  std::string name;
  opc_engine::cmd::CreateSubscription request;  // `conn` is each session's own when it is sent
};

// One connection the window asked the engine to open.
struct ConnectionView {
  std::string key;  // the saved connection's id
  opc_engine::ConnId conn;
  std::optional<std::uint8_t> guard;  // the session's override of the profile's guard
  // Subscribed once the session is up; their SubIds count from 1 in list order.
  std::vector<store::PlannedWatchList> planned;
  bool planned_sent = false;
  std::set<std::uint32_t> kept_asked;  // the kept subscriptions this session was asked for
  // The alarms and events subscription was asked for this connect: every Connect makes a new
  // view, and with it a new event subscription, as the engine starts the connection's record anew.
  bool event_subscription_asked = false;
  // Counts merges that changed what the pages show; caches of data derived from the view
  // compare it with the value they kept.
  std::uint64_t changes = 0;
  ItemMetaState meta;
  node::LearnedPaths paths;  // browse paths asked of the server
  // Subscriptions made from watch lists: their names and the files they came from, by SubId.
  std::map<std::uint32_t, std::string> names;
  std::map<std::uint32_t, std::string> sources;
};

// The built-in bench simulator: its thread, its one start report and what the report brought.
struct BenchLink {
  std::shared_ptr<store::BenchThread> thread;  // the last owner's drop stops and joins it
  std::optional<store::Reply<store::BenchStartResult>> start;  // until the report is taken
  std::optional<std::string> endpoint;
  std::optional<std::string> error;  // "The bench simulator did not start: ..."
  std::shared_ptr<opc_engine::sim::SimControl> control;
  std::shared_ptr<opc_engine::sim::SimControl> attached;
  std::shared_ptr<opc_engine::sim::SimContext> context;
  bool secure = false;  // OPC_LUMVAR_BENCH_SECURITY
  std::string operator_password;
  std::uint8_t guard = 0;  // OPC_LUMVAR_BENCH_GUARD
};

// A connect that waits for its secrets from the secret worker.
struct PendingConnect {
  std::string key;
  opc_engine::ConnId conn;
  store::Reply<store::ConnectAnswer> reply;
};

// What the window shows, as the engine learns it (interest.hpp).
struct ViewInterest {
  std::vector<opc_engine::SubId> subscriptions;  // ascending
  std::vector<opc_engine::ConnId> traffic;       // wire traffic
  std::vector<opc_engine::ConnId> alarms;        // alarms and events
  friend bool operator==(const ViewInterest&, const ViewInterest&) = default;
};

struct LivePart {
  std::function<std::optional<opc_engine::Command>(opc_engine::Command)> send;  // gives back when gone
  // Stops the engine, which closes every session; the exit runs it before the simulator stops.
  std::function<void()> stop_engine;
  std::shared_ptr<opc_engine::EngineShared> shared;
  std::shared_ptr<store::SecretStore> secrets;
  std::function<void()> repaint;
  std::vector<ConnectionView> views;
  std::map<std::string, std::vector<KeptSubscription>> kept;  // by connection key
  std::vector<PendingConnect> pending;
  std::vector<Notice> notices;
  BenchLink bench;
  std::uint32_t last_conn = 0;
  std::uint64_t last_request = 0;
  std::uint32_t last_sub = 1u << 24;  // above the subscription ids the pages hand out
  std::uint64_t changes = 0;
  std::optional<ViewInterest> interest;  // the one published last
  std::set<opc_engine::SubId> charted;   // the subscriptions whose chart is on screen
  std::optional<std::pair<std::uint64_t, std::uint64_t>> built;  // (engine revision, changes) of the server list
  // The item names and nodes the server list last saw, by (connection, subscription): compared,
  // not hashed, on every new engine revision; `shown_names` counts the changes found.
  struct ShownItem {
    opc_engine::ItemHandle handle;
    std::string name;
    opc_core::NodeId node;
  };
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<ShownItem>> shown_items;
  std::uint64_t shown_names = 0;
  store::ModelCache model_cache;

  bool engine_running() const { return static_cast<bool>(send); }
  const ConnectionView* view(std::string_view key) const;
  opc_engine::ConnId next_conn() { return {++last_conn}; }
  // Request ids are taken on the GUI thread only.
  opc_engine::RequestId next_request() { return {++last_request}; }
  opc_engine::SubId next_sub() { return {++last_sub}; }
};

// The window's server list from the workspace, the connection views and the engine's records
// (read under the shared lock by the caller), through the workspace model; `cache` keeps the
// model's node caches between rebuilds. A kept subscription no session holds yet is listed
// under its name, out of the explorer's sight (`skip`).
ServerList live_server_list(store::ModelCache& cache, const store::Store& store, const std::vector<ConnectionView>& views,
                            const std::vector<opc_engine::ConnectionRecord>& records,
                            const std::optional<opc_engine::CertificateSummary>& own_certificate,
                            std::uint64_t change_key,
                            const std::map<std::string, std::vector<KeptSubscription>>& kept = {});

// Takes over into the connection's kept subscriptions what the session of `old` held of them
// when it ended: their items (those added since included, those removed left out), intervals
// and counts. A subscription that session never held keeps its request.
void keep_what_the_session_held(LivePart& live, const ConnectionView& old);

// The kept subscriptions of the view's connection that its session was not asked for yet,
// each with the session's ConnId, marked as asked.
std::vector<opc_engine::cmd::CreateSubscription> kept_to_ask(LivePart& live, ConnectionView& view);

// "#RRGGBB" to a colour; the default swatch otherwise.
ui_kit::Color32 connection_colour(std::string_view text);

}  // namespace lumvar::app::shell
