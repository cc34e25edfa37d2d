// A connection's browsed tree in the window. What a frame costs with a wide tree: 200,000 browsed
// nodes must cost the window's frames no more than 1,000 while nothing in the tree changes and
// values keep arriving, whatever is in front: the Servers rail, the folder collapsed in the
// Address space rail, a subscription's page, the server's page, a node page; the work is counted
// in nodes the whole-tree walks visit, not timed. And the tree's nodes are found and opened: the
// palette finds them as the address-space search does, a right-click opens a folder's page.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../../ui_kit/tests/kit_fixture.hpp"
#include "drawn_text.hpp"
#include "lumvar/app/shell/explorer/space_section.hpp"
#include "lumvar/app/shell/tree_walks.hpp"
#include "shell_fakes.hpp"

namespace lumvar::app::shell::wide_tree_test {

namespace {

using opc_core::NodeId;
using opc_engine::AttributeId;

constexpr opc_engine::ConnId kConn{1};
const NodeId kObjects{0, std::uint32_t{85}};
const NodeId kFolder{7, std::string("Folder")};

NodeId child(std::size_t i) { return NodeId{7, fmt::format("Child.{}", i)}; }

opc_engine::TreeNode tree_node(const NodeId& id, std::string name, opc_engine::NodeClassKind kind) {
  opc_engine::TreeNode n;
  n.node_id = id;
  n.browse_name = opc_core::QualifiedName{id.namespace_index, name};
  n.display_name = opc_core::LocalizedText{"", name};
  n.node_class = kind;
  n.parents = 1;
  return n;
}

// "wtp" connected, its Objects folder listing one folder of `children` variables, and a
// subscription of two of them whose values change on every frame.
struct WideTree {
  FakeDesktop desktop;
  std::shared_ptr<CommandSink> sink = std::make_shared<CommandSink>();
  std::unique_ptr<App> app = make_app(desktop, sink);
  std::size_t answered = 0;
  std::int64_t tick = 0;
  // What the Reads' answers give: the NodeClass of every node, and a Value (none: Bad).
  std::int32_t node_class = 1;
  std::optional<opc_core::EngineValue> value;

  explicit WideTree(std::size_t children) {
    opc_engine::ConnectionRecord r;
    r.conn = kConn;
    r.state = opc_engine::ConnState::Connected;
    r.namespaces = {"http://opcfoundation.org/UA/", "urn:a", "urn:b", "urn:c", "urn:d", "urn:e", "urn:f", "urn:wide"};
    auto objects = tree_node(kObjects, "Objects", opc_engine::NodeClassKind::Object);
    objects.children = {kFolder};
    objects.children_loaded = true;
    auto folder = tree_node(kFolder, "Folder", opc_engine::NodeClassKind::Object);
    folder.children_loaded = true;
    folder.children.reserve(children);
    for (std::size_t i = 0; i < children; ++i) {
      folder.children.push_back(child(i));
      r.nodes.emplace(child(i), tree_node(child(i), fmt::format("Child.{}", i), opc_engine::NodeClassKind::Variable));
    }
    r.nodes.emplace(kObjects, std::move(objects));
    r.nodes.emplace(kFolder, std::move(folder));
    r.tree_revision = 1;
    opc_engine::SubscriptionRecord sub;
    sub.sub = opc_engine::SubId{1};
    sub.state = opc_engine::LifecycleState::Active;
    sub.requested_publishing_ms = 100;
    sub.revised_publishing_ms = 100;
    for (std::uint32_t h = 1; h <= 2; ++h) {
      opc_engine::ItemRecord item;
      item.handle = opc_engine::ItemHandle{h};
      item.node = child(h);
      item.state = opc_engine::LifecycleState::Active;
      sub.items.push_back(item);
    }
    sub.rebuild_index();
    r.subscriptions.push_back(std::move(sub));
    app->live->views.push_back({"wtp", kConn});
    app->live->views.back().planned_sent = true;
    // What is in front is the test's to choose.
    app->first_subscription_opened = true;
    app->live->shared->records.push_back(std::move(r));
  }

  // Every Read the window sent is answered: each node an Object named by its NodeId, so a node
  // page opens on its attributes.
  void answer_reads() {
    auto& shared = *app->live->shared;
    for (; answered < sink->sent.size(); ++answered) {
      const auto* read = std::get_if<opc_engine::cmd::Read>(&sink->sent[answered]);
      if (!read) continue;
      opc_engine::answer::Values v;
      for (const auto& n : read->nodes) {
        for (const auto a : read->attributes) {
          opc_core::DataValue d;
          if (a == AttributeId::NodeClass) {
            d.value = opc_core::EngineValue(opc_core::EngineScalar(node_class));
          } else if (a == AttributeId::Value && value) {
            d.value = *value;
          } else if (a == AttributeId::DisplayName || a == AttributeId::BrowseName) {
            d.value = opc_core::EngineValue(opc_core::EngineScalar(opc_core::LocalizedText{"", "Child"}));
          } else {
            d.status = opc_core::StatusCode{0x80350000u};  // BadAttributeIdInvalid
          }
          v.items.push_back({n, a, std::move(d)});
        }
      }
      shared.answers[read->request] = opc_engine::AnswerEntry{std::move(v), std::chrono::steady_clock::now(), {}, kConn};
    }
  }

  // A Publish answer's worth: both items take a new value, the tree stays as it is. The first
  // item flaps between Good and Uncertain, which the server list shows, so the list and the
  // palette's entries are made again on every frame.
  void values_arrive() {
    auto& shared = *app->live->shared;
    auto& r = shared.records[0];
    ++tick;
    for (auto& item : r.subscriptions[0].items) {
      item.last_value.value = opc_core::EngineValue(opc_core::EngineScalar(static_cast<double>(tick)));
      item.last_value.status = opc_core::StatusCode{item.handle.value == 1 && tick % 2 ? 0x40000000u : 0u};
      ++item.notifications;
      ++item.stamp;
    }
    ++r.revision;
    ++shared.revision;
  }

  // The folder's Browse under way: it lists what came so far, and each page adds children at its
  // end as the engine adds them, noting what changed.
  void folder_loads() {
    auto& r = app->live->shared->records[0];
    r.nodes.at(kFolder).children_partial = true;
    r.note_tree_change(kFolder, true);
    ++r.tree_revision;
  }
  // The engine moves the tree's revision between pages, not with each: a page added after the
  // revision moved is seen at the next look, and again at the one after it.
  void page_arrives(std::size_t count) {
    auto& r = app->live->shared->records[0];
    ++r.tree_revision;
    auto& folder = r.nodes.at(kFolder);
    const std::size_t first = folder.children.size();
    for (std::size_t i = first; i < first + count; ++i) {
      r.nodes.emplace(child(i), tree_node(child(i), fmt::format("Child.{}", i), opc_engine::NodeClassKind::Variable));
      r.note_tree_change(child(i), true);
    }
    for (std::size_t i = first; i < first + count; ++i) r.nodes.at(kFolder).children.push_back(child(i));
    r.note_tree_change(kFolder, false);
    ++r.revision;
    ++app->live->shared->revision;
  }

  // The nodes walked over `frames` frames, each after new values (and with `page` a page of the
  // folder's children), once the view has settled. The window's clock moves a second a frame, as
  // long as any wait the window puts between two looks at a tree that moved.
  std::uint64_t walked(int frames, std::size_t page = 0) {
    auto clock = std::make_shared<App::Clock::time_point>(App::Clock::now());
    app->now = [clock] { return *clock; };
    for (int i = 0; i < 6; ++i) {
      answer_reads();
      run_frames(*app, 1);
      *clock += std::chrono::seconds(1);
    }
    const std::uint64_t before = tree_nodes_walked().load();
    for (int i = 0; i < frames; ++i) {
      values_arrive();
      if (page) page_arrives(page);
      answer_reads();
      run_frames(*app, 1);
      *clock += std::chrono::seconds(1);
    }
    return tree_nodes_walked().load() - before;
  }
};

struct Front {
  const char* what;
  void (*show)(App&);
};

const Front kFronts[] = {
    {"the Servers rail",
     [](App& app) {
       app.nav.side_open = true;
       app.nav.side_section = SideSection::Servers;
     }},
    {"the Servers rail, the tree seen in the Address space rail before",
     [](App& app) {
       app.nav.side_open = true;
       app.nav.side_section = SideSection::Servers;
       (void)explore::cache_for(app, "wtp");
     }},
    {"the folder collapsed in the Address space rail",
     [](App& app) {
       app.nav.side_open = true;
       app.nav.side_section = SideSection::AddressSpace;
       app.nav.space.connection = "wtp";
       app.nav.space.expanded.insert({"wtp", "i=85"});
     }},
    {"the subscription's page", [](App& app) { app.nav.tabs = {tab::Subscription{"wtp", opc_engine::SubId{1}}}; }},
    {"the server's page", [](App& app) { app.nav.tabs = {tab::Server{"wtp"}}; }},
    {"a node page", [](App& app) { app.nav.tabs = {tab::Node{"wtp", "ns=7;s=Child.1"}}; }},
    {"the folder open in the Address space rail",
     [](App& app) {
       app.nav.side_open = true;
       app.nav.side_section = SideSection::AddressSpace;
       app.nav.space.connection = "wtp";
       app.nav.space.expanded.insert({"wtp", "i=85"});
       app.nav.space.expanded.insert({"wtp", "ns=7;s=Folder"});
     }},
};

}  // namespace

TEST(AFrameCostsWhatIsShown, AWideTreeCostsNoMoreThanANarrowOneWhileValuesArrive) {
  constexpr int kFrames = 20;
  for (const auto& front : kFronts) {
    SCOPED_TRACE(front.what);
    std::uint64_t work[2] = {};
    const std::size_t sizes[2] = {1'000, 200'000};
    for (int s = 0; s < 2; ++s) {
      kit_test::Kit kit(1.0f, ImVec2(1440, 900));
      WideTree t(sizes[s]);
      t.app->nav.active = 0;
      front.show(*t.app);
      work[s] = t.walked(kFrames);
    }
    EXPECT_LE(static_cast<double>(work[1]), 1.5 * static_cast<double>(work[0]))
        << kFrames << " frames walked " << work[0] << " nodes with a tree of 1,000 and " << work[1]
        << " with a tree of 200,000";
  }
}

// While the folder's Browse brings its children page by page, a frame costs the page that came
// and what is shown, not the tree the folder fills: a folder of 200,000 children as one of 1,000.
TEST(AFrameCostsWhatIsShown, AFolderLoadingCostsItsPagesNotTheTree) {
  constexpr int kFrames = 20;
  constexpr std::size_t kPage = 50;
  for (const auto& front : kFronts) {
    SCOPED_TRACE(front.what);
    std::uint64_t work[2] = {};
    const std::size_t sizes[2] = {1'000, 200'000};
    for (int s = 0; s < 2; ++s) {
      kit_test::Kit kit(1.0f, ImVec2(1440, 900));
      WideTree t(sizes[s]);
      t.folder_loads();
      t.app->nav.active = 0;
      front.show(*t.app);
      work[s] = t.walked(kFrames, kPage);
    }
    EXPECT_LE(static_cast<double>(work[1]), 1.5 * static_cast<double>(work[0]))
        << kFrames << " frames of a page of " << kPage << " children each walked " << work[0]
        << " nodes with a tree of 1,000 and " << work[1] << " with a tree of 200,000";
  }
}

// The palette lists the browsed nodes its query finds, by name or NodeId, beside its own entries.
TEST(PaletteFindsBrowsedNodes, ByNameAndByNodeId) {
  struct Case {
    const char* query;
    const char* node;  // the node page the first Nodes entry opens
  };
  const Case cases[] = {
      {"Refs", "ns=7;s=Refs"},
      {"ns=7;s=Refs", "ns=7;s=Refs"},
      {"Child.123", "ns=7;s=Child.123"},
      {"ns=7;s=Child.45", "ns=7;s=Child.45"},
      {"Folder", "ns=7;s=Folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    kit_test::Kit kit(1.0f, ImVec2(1440, 900));
    WideTree t(1'000);
    auto& rec = t.app->live->shared->records[0];
    const NodeId refs{7, std::string("Refs")};
    rec.nodes.emplace(refs, tree_node(refs, "Refs", opc_engine::NodeClassKind::Object));
    rec.nodes.at(kObjects).children.push_back(refs);
    ++rec.tree_revision;
    run_frames(*t.app);
    t.app->palette.open_palette();
    t.app->palette.query = c.query;
    run_frames(*t.app, 2);
    t.app->palette.refilter();
    std::optional<std::string> opened;
    for (const auto& [i, tier] : t.app->palette.matches) {
      const auto* open = std::get_if<action::OpenTab>(&t.app->palette_actions[i]);
      const auto* node = open ? std::get_if<tab::Node>(&open->tab) : nullptr;
      if (node && node->server == "wtp") {
        opened = node->node_text;
        break;
      }
    }
    EXPECT_EQ(opened, std::optional<std::string>(c.node)) << t.app->palette.matches.size() << " entries match";
  }
}

// A node page's Value cut to the elements a page keeps says so in its cell, whole, at both
// window sizes, with the explorer beside the page or not: the note comes before the elements.
TEST(NodePageValueCell, SaysWhatThePageLeftOutWhole) {
  struct Case {
    const char* what;
    ImVec2 size;
    bool explorer;
  };
  const Case cases[] = {
      {"1440x900", ImVec2(1440, 900), false},
      {"1440x900 with the explorer", ImVec2(1440, 900), true},
      {"960x640", ImVec2(960, 640), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kit_test::Kit kit(1.0f, c.size);
    WideTree t(10);
    t.node_class = 2;
    opc_core::VariantArray a;
    a.element_type = opc_core::BuiltinType::Int32;
    a.values = std::vector<opc_core::EngineScalar>(100'000, opc_core::EngineScalar(std::int32_t{7}));
    t.value = opc_core::EngineValue(std::move(a));
    App& app = *t.app;
    app.nav.side_open = c.explorer;
    app.nav.side_section = SideSection::Servers;
    app.nav.tabs = {tab::Node{"wtp", "ns=7;s=Child.1"}};
    app.nav.active = 0;
    for (int i = 0; i < 8; ++i) {
      t.answer_reads();
      run_frames(app, 1);
    }
    const ImRect page(ImVec2(c.explorer ? 340 : 40, 74), ImVec2(c.size.x, c.size.y - 26));
    const std::string drawn = drawn::text_in(page);
    EXPECT_NE(drawn.find("(thefirst1000of100000elements)"), std::string::npos) << drawn;
  }
}

// In the Address space rail a click opens or closes a folder; a right-click opens its page.
TEST(AddressSpaceRows, ARightClickOpensAFoldersPage) {
  struct Case {
    const char* what;
    int button;
    bool expanded;                       // the folder opened in the tree
    std::optional<std::string> page;     // the node page in front
  };
  const Case cases[] = {
      {"a click", 0, true, std::nullopt},
      {"a right-click", 1, false, "ns=7;s=Folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kit_test::Kit kit(1.0f, ImVec2(1440, 900));
    WideTree t(100);
    App& app = *t.app;
    app.nav.side_open = true;
    app.nav.side_section = SideSection::AddressSpace;
    app.nav.space.connection = "wtp";
    app.nav.space.expanded.insert({"wtp", "i=85"});
    run_frames(app);
    const ImRect rail(ImVec2(40, 40), ImVec2(340, 900 - 26));
    const auto folder = drawn::find_text(rail, "Folder");
    ASSERT_TRUE(folder.has_value()) << drawn::text_in(rail);
    click_at(app, folder->GetCenter(), c.button);
    EXPECT_EQ(app.nav.space.expanded.contains({"wtp", "ns=7;s=Folder"}), c.expanded);
    const Tab* front = app.nav.active_tab();
    const auto* node = front ? std::get_if<tab::Node>(front) : nullptr;
    EXPECT_EQ(node ? std::optional<std::string>(node->node_text) : std::nullopt, c.page);
  }
}

}  // namespace lumvar::app::shell::wide_tree_test
