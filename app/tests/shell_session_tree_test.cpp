// The Address space rail across a connection's sessions, its frames run headless against a real
// engine: a saved connection disconnected and connected again, the bench's connection made again
// under its own ConnId, and an automatic reconnect to a restarted server whose nodes changed.
// Each new session's tree is the one the window shows, and what the user had open is browsed in it.
// A folder whose Browse the server refuses, in a session or in the one after a restart, says so;
// one whose Browse the loss of the connection cut off is asked for again once it is back.

#include <gtest/gtest.h>

#include <set>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../../opc_engine/sim/tests/sim_fixture.hpp"
#include "../../opc_engine/tests/wide_server.hpp"
#include "../../tests/interop/tests/framed_relay.hpp"
#include "../../ui_kit/tests/kit_fixture.hpp"
#include "drawn_text.hpp"
#include "lumvar/app/shell/explorer/space_section.hpp"
#include "lumvar/app/shell/node/value_text.hpp"
#include "opc_core/status.hpp"
#include "opc_engine/engine.hpp"
#include "shell_fakes.hpp"
#include "store_temp_folder.hpp"

namespace lumvar::app::shell {
namespace {

using namespace std::chrono_literals;
using opc_core::NodeId;
using opc_engine::ConnState;
using explore::CachedNode;
using explore::NodeCache;

constexpr const char* kLine9 = "line9";
constexpr const char* kWide = "wide";
const NodeId kObjects{0, std::uint32_t{85}};

struct SessionTree : ::testing::Test {
  lumvar::app::testing::TempFolder temp;
  std::unique_ptr<sim_test::SimHarness> sim;
  std::unique_ptr<wide_server::WideServer> wide;
  wide_server::Options wide_options{.children = 3, .listed = true};
  // Changes to the Wide PLC's profile once its server runs (a relay between them, say).
  std::function<void(store::Profile&)> adjust_wide_profile;
  std::optional<opc_engine::EngineHandle> engine;
  // The nodes of the Browses the window sent, in order.
  std::vector<NodeId> browses_sent;
  kit_test::Kit kit{1.0f, ImVec2(1440, 900)};
  FakeDesktop desktop;
  std::unique_ptr<App> app;

  void SetUp() override {
    opc_engine::sim::SimOptions options;
    options.port = 0;
    options.pki_dir = temp / "sim-pki";
    sim = std::make_unique<sim_test::SimHarness>(std::move(options));
    ASSERT_TRUE(sim->ok()) << sim->error();
    wide = std::make_unique<wide_server::WideServer>(temp / "wide", wide_options);
    ASSERT_TRUE(wide->started()) << wide->why();
    opc_engine::StartOptions start;
    start.pki_root = temp / "pki";
    auto started = opc_engine::start_engine(std::move(start));
    ASSERT_TRUE(started) << started.error();
    engine.emplace(std::move(*started));

    AppOptions o;
    o.desktop = &desktop;
    const auto profile = [](std::string id, std::string name, std::string url) {
      store::Profile p = store::default_profile();
      p.id = std::move(id);
      p.name = std::move(name);
      p.url = std::move(url);
      p.policy = "None";
      p.mode = store::SecurityMode::None;
      // A restarted server is found again at once.
      p.advanced.reconnect_initial_ms = 100;
      p.advanced.reconnect_max_ms = 1000;
      return p;
    };
    auto wide_profile = profile(kWide, "Wide PLC", wide->url());
    if (adjust_wide_profile) adjust_wide_profile(wide_profile);
    o.store.profiles = {profile(kLine9, "Line 9 PLC", sim->url()), std::move(wide_profile)};
    LivePart live;
    live.shared = engine->shared();
    live.send = [this, h = &*engine](opc_engine::Command c) {
      if (const auto* b = std::get_if<opc_engine::cmd::Browse>(&c)) browses_sent.push_back(b->node);
      return h->send(std::move(c));
    };
    live.secrets = store::SecretStore::create(
        std::nullopt, [](const std::optional<std::filesystem::path>&)
                          -> std::expected<std::unique_ptr<store::SecretBackend>, std::string> {
          return std::make_unique<store::MemoryBackend>();
        });
    o.live = std::move(live);
    app = std::make_unique<App>(std::move(o));
    app->wire.recordings.root = temp / "recordings";
    app->live->bench.endpoint = sim->url();
  }
  void TearDown() override {
    app.reset();
    engine.reset();
    wide.reset();
    sim.reset();
  }

  template <class Pred>
  bool frames_until(Pred pred, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      run_frames(*app, 1);
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  template <class F>
  auto on_record(const std::string& key, F f) {
    const ConnectionView* v = app->live->view(key);
    std::shared_lock lock(app->live->shared->mutex);
    return f(v ? app->live->shared->find_record(v->conn) : nullptr);
  }
  ConnState state(const std::string& key) {
    return on_record(key, [](const opc_engine::ConnectionRecord* r) { return r ? r->state : ConnState::Failed; });
  }
  bool connected(const std::string& key) {
    return on_record(key, [](const opc_engine::ConnectionRecord* r) {
      return r && r->state == ConnState::Connected && !r->namespaces.empty();
    });
  }
  // The rail shows `key`'s address space.
  void show_rail(const std::string& key) {
    app->queue(action::ShowAddressSpace{key});
    run_frames(*app, 1);
  }
  void hide_rail() {
    app->nav.side_section = SideSection::Servers;
    run_frames(*app, 1);
  }
  const NodeCache& copy(const std::string& key) { return *explore::cache_for(*app, key).cache; }
  bool is_open(const std::string& key, const NodeId& node) {
    return app->nav.space.expanded.contains({key, node::node_id_index_text(node)});
  }
  // The session's tree has the folder's children, and so has the window's copy.
  bool loaded(const std::string& key, const NodeId& folder) {
    const bool engine_has = on_record(key, [&](const opc_engine::ConnectionRecord* r) {
      if (!r) return false;
      const auto n = r->nodes.find(folder);
      return n != r->nodes.end() && n->second.children_loaded && !n->second.children_partial;
    });
    const CachedNode* shown = copy(key).find(folder);
    return engine_has && shown && shown->children_loaded && !shown->children_partial;
  }
  // Opens a folder in the rail and waits until its children are shown.
  void open(const std::string& key, const NodeId& folder) {
    if (!is_open(key, folder)) app->queue(action::ToggleNode{key, folder});
    ASSERT_TRUE(frames_until([&] { return loaded(key, folder); }, 30s))
        << "the rail never showed the children of " << node::node_id_index_text(folder);
  }
  void close(const std::string& key, const NodeId& folder) {
    ASSERT_TRUE(is_open(key, folder));
    app->queue(action::ToggleNode{key, folder});
    run_frames(*app, 1);
  }
  // The folders of Objects in the server's own namespace that have something below them.
  std::vector<NodeId> plant_folders(const std::string& key) {
    std::vector<NodeId> out;
    const NodeCache& c = copy(key);
    if (const CachedNode* objects = c.find(kObjects)) {
      for (const auto& id : objects->children) {
        const CachedNode* n = c.find(id);
        if (id.namespace_index >= 2 && n && n->node_class == 1) out.push_back(id);
      }
    }
    return out;
  }
  // The same once the window has had a few frames: it takes in what the session's tree gained
  // since its last frame (the properties the items' metadata read, say) at its next.
  std::string settled_differences(const std::string& key) {
    frames_until([&] { return differences(key).empty(); }, 5s);
    return differences(key);
  }
  // What the window's copy and the session's tree disagree on, in words; empty when they agree.
  std::string differences(const std::string& key) {
    std::set<std::string> held, tree;
    for (const auto& [id, n] : copy(key).nodes) held.insert(node::node_id_index_text(id));
    on_record(key, [&](const opc_engine::ConnectionRecord* r) {
      if (r) {
        for (const auto& [id, n] : r->nodes) tree.insert(node::node_id_index_text(id));
      }
      return 0;
    });
    std::vector<std::string> extra, missing;
    std::set_difference(held.begin(), held.end(), tree.begin(), tree.end(), std::back_inserter(extra));
    std::set_difference(tree.begin(), tree.end(), held.begin(), held.end(), std::back_inserter(missing));
    if (extra.empty() && missing.empty()) return {};
    const auto some = [](const std::vector<std::string>& v) {
      return fmt::format("{} ({})", v.size(),
                         fmt::join(std::vector<std::string>(v.begin(), v.begin() + std::min<std::size_t>(v.size(), 4)), ", "));
    };
    return fmt::format("the window shows {} nodes the session's tree lacks and lacks {} of its nodes", some(extra),
                       some(missing));
  }
  // Disconnect, then Connect once the session has closed, until the new session is up.
  void reconnect(const std::string& key) {
    app->queue(action::DisconnectServer{key});
    ASSERT_TRUE(frames_until([&] { return state(key) == ConnState::Closed; })) << "Disconnect did not close " << key;
    app->queue(action::ConnectServer{key});
    ASSERT_TRUE(frames_until([&] { return connected(key); })) << key << " did not connect again";
  }
};

// Objects and a folder below it, open in the rail of a saved connection, are browsed in the new
// session after Disconnect and Connect: the rail shows their children again, none of them
// "loading" with nothing under it.
TEST_F(SessionTree, AConnectionMadeAgainBrowsesWhatIsOpen) {
  app->queue(action::ConnectServer{kLine9});
  ASSERT_TRUE(frames_until([&] { return connected(kLine9); })) << "Line 9 PLC never connected";
  show_rail(kLine9);
  open(kLine9, kObjects);
  if (HasFatalFailure()) return;
  const auto folders = plant_folders(kLine9);
  ASSERT_FALSE(folders.empty()) << "Objects lists no folder of the plant";
  open(kLine9, folders.front());
  if (HasFatalFailure()) return;

  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(fmt::format("cycle {}", cycle));
    const auto before = app->live->view(kLine9)->conn;
    reconnect(kLine9);
    if (HasFatalFailure()) return;
    ASSERT_NE(app->live->view(kLine9)->conn, before);
    const bool shown = frames_until([&] { return loaded(kLine9, kObjects) && loaded(kLine9, folders.front()); }, 15s);
    EXPECT_TRUE(shown) << "15 s after Connect, open folders still loading: Objects "
                       << (loaded(kLine9, kObjects) ? "shown" : "loading") << ", "
                       << node::node_id_index_text(folders.front()) << " "
                       << (loaded(kLine9, folders.front()) ? "shown" : "loading");
    EXPECT_TRUE(is_open(kLine9, kObjects) && is_open(kLine9, folders.front())) << "the folders closed";
    EXPECT_EQ(settled_differences(kLine9), "");
  }
}

// A new session of a connection is the tree the window shows, whether the window looks while its
// Browses land or only once they have: on the bench's connection, made again under its own
// ConnId, and on a saved connection, which takes a new one. A folder opened and closed again in
// the session before leaves nothing of it behind.
TEST_F(SessionTree, ATreeMadeAgainIsTheNewSessions) {
  for (const std::string key : {"sim", kLine9}) {
    app->queue(action::ConnectServer{key});
    ASSERT_TRUE(frames_until([&] { return connected(key); })) << key << " never connected";
    show_rail(key);
    open(key, kObjects);
    if (HasFatalFailure()) return;
    const auto folders = plant_folders(key);
    ASSERT_GE(folders.size(), 2u) << "Objects lists fewer than two folders of the plant";
    open(key, folders[0]);
    if (HasFatalFailure()) return;
    for (const bool looks_meanwhile : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, the window {}", key,
                               looks_meanwhile ? "looking while the Browses land" : "looking once they landed"));
      // A folder the new session is not asked for, whose children only the session before had.
      show_rail(key);
      open(key, folders[1]);
      if (HasFatalFailure()) return;
      close(key, folders[1]);
      if (!looks_meanwhile) hide_rail();
      const auto conn = app->live->view(key)->conn;
      reconnect(key);
      if (HasFatalFailure()) return;
      if (key == "sim") EXPECT_EQ(app->live->view(key)->conn, conn) << "the bench keeps its ConnId";
      // Closed and opened again by hand too, as a user would who finds them loading: what the
      // window shows must not hang on whether it browsed them of itself.
      for (const auto& f : {kObjects, folders[0]}) {
        app->queue(action::ToggleNode{key, f});
        app->queue(action::ToggleNode{key, f});
      }
      // The new session's Browses landed, and its tree holds nothing of the closed folder's.
      const auto landed = [&] {
        return on_record(key, [&](const opc_engine::ConnectionRecord* r) {
          if (!r) return false;
          for (const auto& f : {kObjects, folders[0]}) {
            const auto n = r->nodes.find(f);
            if (n == r->nodes.end() || !n->second.children_loaded || n->second.children_partial) return false;
          }
          return true;
        });
      };
      ASSERT_TRUE(frames_until(landed, 15s)) << "the new session never browsed the open folders";
      show_rail(key);
      EXPECT_TRUE(frames_until([&] { return loaded(key, kObjects) && loaded(key, folders[0]); }, 5s));
      EXPECT_EQ(settled_differences(key), "");
      const CachedNode* closed = copy(key).find(folders[1]);
      EXPECT_TRUE(!closed || closed->children.empty()) << "the closed folder still shows the old session's children";
    }
  }
}

// A server restarted with other nodes, found again by the automatic reconnect: its new session's
// tree is the one shown, and the folder the user had open is browsed in it, listing the restarted
// server's children rather than the old ones.
TEST_F(SessionTree, ATreeMadeAgainIsTheNewSessionsAfterAnAutomaticReconnect) {
  app->queue(action::ConnectServer{kWide});
  ASSERT_TRUE(frames_until([&] { return connected(kWide); })) << "Wide PLC never connected";
  show_rail(kWide);
  open(kWide, kObjects);
  if (HasFatalFailure()) return;
  const NodeId folder(wide_server::kNs, std::string("Folder"));
  open(kWide, folder);
  if (HasFatalFailure()) return;
  const auto children = [&] {
    std::vector<std::string> out;
    if (const CachedNode* f = copy(kWide).find(folder)) {
      for (const auto& c : f->children) out.push_back(node::node_id_index_text(c));
    }
    return out;
  };
  const std::vector<std::string> old_list = {"ns=7;s=Child.0.0", "ns=7;s=Child.0.1", "ns=7;s=Child.0.2"};
  ASSERT_EQ(children(), old_list);

  const auto conn = app->live->view(kWide)->conn;
  const auto port = wide->port();
  wide.reset();
  ASSERT_TRUE(frames_until([&] { return state(kWide) == ConnState::Reconnecting; }, 30s))
      << "the stop of the server was not seen";
  wide = std::make_unique<wide_server::WideServer>(
      temp / "wide", wide_server::Options{.children = 3, .listed = true, .round = 1, .port = port});
  ASSERT_TRUE(wide->started()) << wide->why();
  ASSERT_TRUE(frames_until([&] { return connected(kWide); }, 30s)) << "Wide PLC did not reconnect";
  EXPECT_EQ(app->live->view(kWide)->conn, conn) << "the automatic reconnect keeps the connection";

  const std::vector<std::string> new_list = {"ns=7;s=Child.1.0", "ns=7;s=Child.1.1", "ns=7;s=Child.1.2"};
  const bool shown = frames_until([&] { return loaded(kWide, folder) && children() == new_list; }, 15s);
  EXPECT_TRUE(shown) << "15 s after the reconnect the open folder lists " << fmt::format("{}", fmt::join(children(), ", "))
                     << " (" << (loaded(kWide, folder) ? "loaded" : "loading") << ")";
  EXPECT_TRUE(is_open(kWide, folder));
  EXPECT_EQ(settled_differences(kWide), "");
  EXPECT_EQ(copy(kWide).find(NodeId(wide_server::kNs, std::string("Child.0.0"))), nullptr)
      << "a node the restarted server lacks is still shown";
}

// A folder of three pages, clicked in the rail as the user does, whose Browse the server answers
// with a Bad status.
struct AFolderWhoseBrowseFailsSaysSo : SessionTree {
  AFolderWhoseBrowseFailsSaysSo() { wide_options.children = 2500; }
  const NodeId folder{wide_server::kNs, std::string("Folder")};
  const ImRect rail{ImVec2(40, 40), ImVec2(340, 900 - 26)};

  std::string rail_text() {
    run_frames(*app, 1);
    return drawn::text_in(rail);
  }
  void click_folder() {
    run_frames(*app, 1);
    const auto at = drawn::find_text(rail, "Folder");
    ASSERT_TRUE(at.has_value()) << "the rail shows no Folder: " << drawn::text_in(rail);
    click_at(*app, at->GetCenter());
  }
  std::size_t browses_of_folder() const { return std::count(browses_sent.begin(), browses_sent.end(), folder); }
  bool engine_loaded() {
    return on_record(kWide, [&](const opc_engine::ConnectionRecord* r) {
      if (!r) return false;
      const auto n = r->nodes.find(folder);
      return n != r->nodes.end() && n->second.children_loaded;
    });
  }
  // The folder, once open, ends closed with a notice that names it and the server's answer.
  void expect_said(std::uint32_t status, std::string_view message) {
    const bool closed = frames_until([&] { return !is_open(kWide, folder); }, 15s);
    EXPECT_TRUE(closed) << "15 s on the folder is still open, the rail reading: " << rail_text();
    if (!closed) {
      // Closed by hand, as the user would have to, for what follows.
      app->queue(action::ToggleNode{kWide, folder});
      run_frames(*app, 1);
      return;
    }
    EXPECT_EQ(drawn::text_in(rail).find("loading"), std::string::npos) << drawn::text_in(rail);
    EXPECT_EQ(app->toast.phase, ToastState::Phase::Shown);
    EXPECT_EQ(app->toast.title, "ns=7;s=Folder was not browsed");
    for (const std::string part : {opc_core::status_code_label(status), std::string(message),
                                   std::string(*opc_core::status_code_description(status)),
                                   std::string("Open the folder again to retry.")}) {
      EXPECT_NE(app->toast.detail.find(part), std::string::npos) << "the notice lacks \"" << part << "\": " << app->toast.detail;
    }
    EXPECT_FALSE(engine_loaded()) << "the folder is marked as loaded with what came before the failure";
    EXPECT_TRUE(app->nav.space.pending.empty());
  }
  // Opened again once the server gives the folder: one Browse, and its children shown.
  void expect_opened_again() {
    wide->nodes().refuse(tarnwick_types::StatusCode::Good);
    const auto before = browses_of_folder();
    click_folder();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(frames_until([&] { return loaded(kWide, folder); }, 15s))
        << "the folder opened again never showed its children: " << rail_text();
    EXPECT_EQ(browses_of_folder() - before, 1u);
    EXPECT_TRUE(is_open(kWide, folder));
    const CachedNode* f = copy(kWide).find(folder);
    EXPECT_EQ(f ? f->children.size() : 0u, 2500u);
  }
};

// The server answers the folder's Browse with BadNodeIdUnknown, then, opened again, the second
// page of it with BadContinuationPointInvalid: each time the folder stops reading "loading" and
// closes, the notice names it and the server's status, and each opening sends one Browse.
TEST_F(AFolderWhoseBrowseFailsSaysSo, WhenTheServerRefusesItsBrowseOrALaterPage) {
  app->queue(action::ConnectServer{kWide});
  ASSERT_TRUE(frames_until([&] { return connected(kWide); })) << "Wide PLC never connected";
  show_rail(kWide);
  open(kWide, kObjects);
  if (HasFatalFailure()) return;
  struct Case {
    const char* what;
    std::uint32_t status;
    std::size_t page;
    const char* message;
  };
  const Case cases[] = {
      {"the Browse answered BadNodeIdUnknown", tarnwick_types::StatusCode::BadNodeIdUnknown.bits(), 0,
       "Browse failed for the node"},
      {"its second page answered BadContinuationPointInvalid",
       tarnwick_types::StatusCode::BadContinuationPointInvalid.bits(), 1, "BrowseNext failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wide->nodes().refuse(tarnwick_types::StatusCode(c.status), c.page);
    const auto before = browses_of_folder();
    click_folder();
    if (HasFatalFailure()) return;
    expect_said(c.status, c.message);
    EXPECT_EQ(browses_of_folder() - before, 1u);
  }
  expect_opened_again();
}

// The server restarted without the open folder: the Browse the new session sends for it is
// answered BadNodeIdUnknown, and the folder closes with the notice while Objects stays open.
TEST_F(AFolderWhoseBrowseFailsSaysSo, WhenTheRestartedServerNoLongerHasIt) {
  app->queue(action::ConnectServer{kWide});
  ASSERT_TRUE(frames_until([&] { return connected(kWide); })) << "Wide PLC never connected";
  show_rail(kWide);
  open(kWide, kObjects);
  if (HasFatalFailure()) return;
  open(kWide, folder);
  if (HasFatalFailure()) return;

  const auto port = wide->port();
  wide.reset();
  ASSERT_TRUE(frames_until([&] { return state(kWide) == ConnState::Reconnecting; }, 30s))
      << "the stop of the server was not seen";
  auto again = wide_options;
  again.port = port;
  wide = std::make_unique<wide_server::WideServer>(temp / "wide", again);
  ASSERT_TRUE(wide->started()) << wide->why();
  const auto unknown = tarnwick_types::StatusCode::BadNodeIdUnknown;
  wide->nodes().refuse(unknown);
  const auto before = browses_of_folder();
  ASSERT_TRUE(frames_until([&] { return connected(kWide); }, 30s)) << "Wide PLC did not reconnect";
  expect_said(unknown.bits(), "Browse failed for the node");
  EXPECT_EQ(browses_of_folder() - before, 1u);
  EXPECT_TRUE(is_open(kWide, kObjects));
  EXPECT_TRUE(frames_until([&] { return loaded(kWide, kObjects); }, 15s));
  expect_opened_again();
}

// A port nothing holds on `address` at the moment of asking.
std::uint16_t free_port_on(const char* address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A folder of three pages (each after the first 200 ms late) opened in the rail of a server behind
// a relay, which cuts the connection while the folder loads: every chunk the client sends is
// spoiled (the server closes the connection) and no new connection gets through until it lets
// them again. The channel is secured: the server moves a session to a new channel only when the
// client signs for it, so over None every reconnect would make a new session.
struct AFolderCutOffWithItsConnectionIsAskedAgain : SessionTree {
  AFolderCutOffWithItsConnectionIsAskedAgain() {
    wide_options.children = 2500;
    wide_options.page_delay = 200ms;
    adjust_wide_profile = [this](store::Profile& p) {
      // On 127.0.0.2 at the server's own port: the endpoints the server gives lead to the relay.
      // Tests beside this one connect from 127.0.0.2 too, and one of their sockets may hold that
      // port there: the server then moves to a port free on 127.0.0.2, a few times at most.
      for (int attempt = 0; attempt < 8; ++attempt) {
        server_port = wide->port();
        relay.emplace([this](int) -> std::uint16_t { return cut ? std::uint16_t{1} : server_port.load(); },
                      [this](std::vector<std::uint8_t>& chunk, bool from_server) {
                        if (cut && !from_server) chunk[0] = chunk[1] = chunk[2] = 'X';
                      },
                      interop::FramedRelay::Listen{"127.0.0.2", server_port});
        if (relay->port() == server_port) break;
        relay.reset();
        auto elsewhere = wide_options;
        elsewhere.port = free_port_on("127.0.0.2");
        wide.reset();
        wide = std::make_unique<wide_server::WideServer>(temp / "wide", elsewhere);
        if (!wide->started()) wide = std::make_unique<wide_server::WideServer>(temp / "wide", wide_options);
      }
      p.url = fmt::format("opc.tcp://127.0.0.2:{}/", server_port.load());
      p.policy = "Basic256Sha256";
      p.mode = store::SecurityMode::SignAndEncrypt;
    };
  }
  const NodeId folder{wide_server::kNs, std::string("Folder")};
  const ImRect rail{ImVec2(40, 40), ImVec2(340, 900 - 26)};
  std::atomic<bool> cut{false};
  // The server's port: a restarted server takes the same.
  std::atomic<std::uint16_t> server_port{0};
  std::optional<interop::FramedRelay> relay;

  std::size_t browses_of(const NodeId& n) const { return std::count(browses_sent.begin(), browses_sent.end(), n); }
  // The folder's Browse is out: its first page is in the session's tree, the rest still to come.
  bool folder_loading() {
    return on_record(kWide, [&](const opc_engine::ConnectionRecord* r) {
      if (!r) return false;
      const auto n = r->nodes.find(folder);
      return n != r->nodes.end() && n->second.children_partial && !n->second.children.empty();
    });
  }
  std::pair<std::optional<NodeId>, std::uint64_t> session_and_tree() {
    return on_record(kWide, [](const opc_engine::ConnectionRecord* r) {
      return r ? std::pair{r->session_id, r->tree_started} : std::pair<std::optional<NodeId>, std::uint64_t>{};
    });
  }
  std::string rail_text() {
    run_frames(*app, 1);
    return drawn::text_in(rail);
  }
};

// The connection is cut while the folder's Browse is out, and comes back to the same session,
// which the server re-activates with its tree, or to a new one of the server restarted meanwhile.
// Either way the folder ends loaded with its children, not "loading": asked for once, and not while
// the connection is down; in the same session, Objects, loaded before, is not asked for again.
TEST_F(AFolderCutOffWithItsConnectionIsAskedAgain, WhetherTheSameSessionOrANewOneComesBack) {
  ASSERT_TRUE(relay && relay->port() == server_port) << "the relay does not listen on 127.0.0.2:" << server_port;
  app->queue(action::ConnectServer{kWide});
  ASSERT_TRUE(frames_until([&] { return state(kWide) == ConnState::AwaitingTrust && app->trust_prompt; }))
      << "Wide PLC's certificate was never prompted";
  app->apply_trust_choice(TrustChoice::TrustForSession);
  ASSERT_TRUE(frames_until([&] { return connected(kWide); })) << "Wide PLC never connected";
  app->apply_trust_choice(TrustChoice::Close);
  show_rail(kWide);
  struct Case {
    const char* what;
    bool server_restarted;
  };
  const Case cases[] = {
      {"the same session re-activated", false},
      {"a new session of the server restarted", true},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!std::exchange(first, false)) {
      // The folder loaded before: closed, and a new session's tree without it.
      close(kWide, folder);
      reconnect(kWide);
      if (HasFatalFailure()) return;
    }
    open(kWide, kObjects);
    if (HasFatalFailure()) return;
    app->queue(action::ToggleNode{kWide, folder});
    ASSERT_TRUE(frames_until([&] { return folder_loading(); }, 15s)) << "the folder's Browse never showed a page";
    const auto before = session_and_tree();
    const auto folder_browses = browses_of(folder), objects_browses = browses_of(kObjects);
    cut = true;
    const auto key = std::pair{std::string(kWide), node::node_id_index_text(folder)};
    ASSERT_TRUE(frames_until([&] { return state(kWide) == ConnState::Reconnecting && !app->nav.space.pending.contains(key); },
                             30s))
        << "the cut did not end the folder's Browse";
    if (c.server_restarted) {
      const auto port = wide->port();
      wide.reset();
      auto again = wide_options;
      again.port = port;
      wide = std::make_unique<wide_server::WideServer>(temp / "wide", again);
      ASSERT_TRUE(wide->started()) << wide->why();
    }
    // Some attempts to reconnect go by.
    frames_until([] { return false; }, 1s);
    EXPECT_EQ(browses_of(folder), folder_browses) << "the folder was asked for while the connection is down";
    cut = false;

    const bool shown = frames_until([&] { return connected(kWide) && loaded(kWide, folder); }, 30s);
    const CachedNode* f = copy(kWide).find(folder);
    EXPECT_TRUE(shown) << "30 s after the connection came back the folder reads: " << rail_text();
    EXPECT_EQ(f ? f->children.size() : 0u, 2500u);
    EXPECT_TRUE(is_open(kWide, folder));
    EXPECT_EQ(rail_text().find("loading"), std::string::npos) << rail_text();
    EXPECT_EQ(app->toast.title.find("was not browsed"), std::string::npos) << app->toast.title << ": " << app->toast.detail;
    // The server re-activated the session and the tree stayed, or the tree began anew with a new one.
    const auto after = session_and_tree();
    if (!c.server_restarted) EXPECT_EQ(after.first, before.first) << "not the session before";
    EXPECT_EQ(after.second == before.second, !c.server_restarted) << (c.server_restarted ? "the tree was kept" : "the tree began anew");
    EXPECT_EQ(browses_of(folder) - folder_browses, 1u);
    EXPECT_EQ(browses_of(kObjects) - objects_browses, c.server_restarted ? 1u : 0u);
    EXPECT_EQ(settled_differences(kWide), "");
  }
}

}  // namespace
}  // namespace lumvar::app::shell
