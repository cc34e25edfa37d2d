// What opening a tab asks for on its own (the server overview, a node's Browse and class read, a
// watch-list file), BrowseServer, and the recent watch lists read back at start-up.

#include <gtest/gtest.h>

#include <fstream>

#include "lumvar/app/shell/app.hpp"
#include "shell_fakes.hpp"
#include "ui_kit/fonts.hpp"
#include "shell_test_util.hpp"

namespace lumvar::app::shell {
namespace {

using opc_core::NodeId;

struct LiveWtp {
  FakeDesktop desktop;
  std::shared_ptr<CommandSink> sink = std::make_shared<CommandSink>();
  std::unique_ptr<App> app = make_app(desktop, sink);
  LiveWtp() {
    app->live->views.push_back(ConnectionView{"wtp", opc_engine::ConnId{5}});
    opc_engine::ConnectionRecord r;
    r.conn = opc_engine::ConnId{5};
    r.state = opc_engine::ConnState::Connected;
    app->live->shared->records.push_back(r);
  }
  void apply(UiAction a) {
    app->queue(std::move(a));
    app->apply_actions();
  }
  template <class C>
  std::vector<C> sent() const {
    std::vector<C> out;
    for (const auto& c : sink->sent) {
      if (const auto* x = std::get_if<C>(&c)) out.push_back(*x);
    }
    return out;
  }
};

std::string yaml_of(const std::string& name) {
  opc_core::WatchList l;
  l.name = name;
  l.publishingInterval = 500;
  opc_core::WatchItem i;
  i.node.identifier = std::uint32_t{2258};
  l.items.push_back(i);
  auto text = opc_core::write_watch_list_yaml(l);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

TEST(FirstLoad, ServerAndNodeTabsAskOnceAndBadNodeTextsAskNothing) {
  LiveWtp t;
  t.apply(action::OpenTab{tab::Server{"wtp"}});
  const auto reads = t.sent<opc_engine::cmd::Read>();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].nodes.size(), 25u);
  EXPECT_EQ(reads[0].nodes[0], (NodeId{0, std::uint32_t{2259}}));

  t.sink->sent.clear();
  t.apply(action::OpenTab{tab::Node{"wtp", "ns=2;s=Plant.Flow"}});
  const auto browses = t.sent<opc_engine::cmd::BrowseReferences>();
  ASSERT_EQ(browses.size(), 1u);
  EXPECT_EQ(browses[0].node, (NodeId{2, std::string("Plant.Flow")}));
  const auto probes = t.sent<opc_engine::cmd::Read>();
  ASSERT_EQ(probes.size(), 1u) << "the class is unknown: its probe";
  EXPECT_EQ(probes[0].nodes, std::vector<NodeId>{(NodeId{2, std::string("Plant.Flow")})});
  EXPECT_EQ(probes[0].attributes, std::vector<opc_engine::AttributeId>{opc_engine::AttributeId{2}});

  // Selecting the same tabs again, a text that is no NodeId, and a server without a view: nothing.
  t.sink->sent.clear();
  t.apply(action::OpenTab{tab::Server{"wtp"}});
  t.apply(action::OpenTab{tab::Node{"wtp", "ns=2;s=Plant.Flow"}});
  t.apply(action::OpenTab{tab::Node{"wtp", "ns=x;q=1"}});
  t.apply(action::OpenTab{tab::Node{"lab", "i=85"}});
  EXPECT_TRUE(t.sink->sent.empty());
  EXPECT_EQ(t.app->nav.tabs.size(), 4u);
}

TEST(FirstLoad, WatchListTabReadsItsFileOnceAndSaysNothingWhenItCannot) {
  LiveWtp t;
  TempDir dir;
  const auto good = (dir.path() / "pumps.uawatch.yaml").string();
  const auto bad = (dir.path() / "broken.uawatch.yaml").string();
  write_file(good, yaml_of("Pumps"));
  write_file(bad, "version: [\n");
  const auto changes = t.app->live->changes;

  t.apply(action::OpenTab{tab::WatchList{good}});
  const auto* entry = t.app->watch.recent.find(good);
  ASSERT_TRUE(entry && entry->list);
  EXPECT_EQ(entry->list->name, "Pumps");
  EXPECT_EQ(t.app->settings.recent_watch, std::vector<std::string>{good});
  EXPECT_GT(t.app->live->changes, changes);

  // Loaded lists are not read again: the file changing on disk does not replace the entry.
  write_file(good, yaml_of("Other"));
  t.apply(action::OpenTab{tab::WatchList{good}});
  EXPECT_EQ(t.app->watch.recent.find(good)->list->name, "Pumps");

  t.apply(action::OpenTab{tab::WatchList{bad}});
  t.apply(action::OpenTab{tab::WatchList{(dir.path() / "missing.yaml").string()}});
  EXPECT_EQ(t.app->watch.recent.paths, std::vector<std::string>{good});
  EXPECT_EQ(t.app->toast.phase, ToastState::Phase::None);
  EXPECT_EQ(t.app->nav.tabs.size(), 3u) << "the tabs open all the same";
}

TEST(FirstLoad, BrowseServerOpensObjectsAndBrowsesOnlyWhileChildrenAreUnknown) {
  LiveWtp t;
  t.app->nav.side_open = false;
  t.app->nav.side_section = SideSection::Recordings;
  const std::pair<std::string, std::string> objects{"wtp", "i=85"};

  t.apply(action::BrowseServer{"wtp"});
  auto browses = t.sent<opc_engine::cmd::Browse>();
  ASSERT_EQ(browses.size(), 1u);
  EXPECT_EQ(browses[0].node, explore::kObjectsFolder);
  EXPECT_TRUE(t.app->nav.space.expanded.contains(objects));
  EXPECT_EQ(t.app->nav.selected_server, "wtp");
  EXPECT_EQ(t.app->nav.side_section, SideSection::Servers);
  EXPECT_TRUE(t.app->nav.side_open);

  // Twice while the Browse is unanswered: still open, no second Browse.
  t.apply(action::BrowseServer{"wtp"});
  EXPECT_EQ(t.sent<opc_engine::cmd::Browse>().size(), 1u);
  EXPECT_TRUE(t.app->nav.space.expanded.contains(objects));

  // Answered without children (a failed Browse): asked again.
  t.app->live->shared->answers[browses[0].request] = {};
  t.apply(action::BrowseServer{"wtp"});
  browses = t.sent<opc_engine::cmd::Browse>();
  ASSERT_EQ(browses.size(), 2u);

  // Once the engine knows the children nothing more is asked, even after the folder was closed.
  opc_engine::TreeNode n;
  n.node_id = explore::kObjectsFolder;
  n.children_loaded = true;
  t.app->live->shared->records[0].nodes[explore::kObjectsFolder] = n;
  t.app->live->shared->answers[browses[1].request] = {};
  t.apply(action::ToggleNode{"wtp", explore::kObjectsFolder});
  EXPECT_FALSE(t.app->nav.space.expanded.contains(objects));
  t.apply(action::BrowseServer{"wtp"});
  EXPECT_TRUE(t.app->nav.space.expanded.contains(objects));
  EXPECT_EQ(t.sent<opc_engine::cmd::Browse>().size(), 2u);
}

TEST(FirstLoad, RecentWatchListsComeBackFromTheSettingsInTheirOrder) {
  TempDir dir;
  const auto a = (dir.path() / "a.uawatch.yaml").string();
  const auto b = (dir.path() / "b.uawatch.yaml").string();
  const auto broken = (dir.path() / "broken.uawatch.yaml").string();
  write_file(a, yaml_of("A"));
  write_file(b, yaml_of("B"));
  write_file(broken, "items: {\n");
  for (const bool live : {false, true}) {
    FakeDesktop d;
    AppOptions o;
    o.desktop = &d;
    o.servers = fixture_server_list();
    o.settings.recent_watch = {b, (dir.path() / "gone.yaml").string(), a, broken};
    if (live) {
      LivePart part;
      part.shared = std::make_shared<opc_engine::EngineShared>();
      o.live = std::move(part);
    }
    App app(std::move(o));
    EXPECT_EQ(app.watch.recent.paths, (std::vector<std::string>{b, a})) << live;
    ASSERT_TRUE(app.watch.recent.find(a) && app.watch.recent.find(a)->list);
    EXPECT_EQ(app.watch.recent.find(b)->list->name, "B");
    // Reading them back is no change of the settings.
    EXPECT_EQ(app.settings.recent_watch.size(), 4u);
  }
}

// A live start opens the first subscription's tab once: not before the list shows one, skipping
// the entries kept out of view, activating an equal tab rather than adding one, and never again
// after the user closed it.
TEST(FirstSubscriptionTab, OpensOnceOnALiveStart) {
  FakeDesktop desktop;
  auto app = make_app(desktop, std::make_shared<CommandSink>());
  app->nav.tabs.clear();
  app->servers.servers = {ServerEntry{.key = "wtp", .name = "WTP SCADA"}};
  app->open_first_subscription_tab();
  EXPECT_TRUE(app->nav.tabs.empty()) << "no subscription yet";

  SubscriptionEntry hidden{.name = "Overview guard", .sub = {1}, .skip = true};
  SubscriptionEntry first{.name = "Intake overview", .sub = {2}};
  app->servers.servers[0].subscriptions = {hidden, first};
  app->nav.tabs = {tab::Subscription{"wtp", {2}}, tab::Server{"wtp"}};
  app->nav.active = 1;
  app->open_first_subscription_tab();
  ASSERT_EQ(app->nav.tabs.size(), 2u);
  ASSERT_NE(app->nav.active_tab(), nullptr);
  EXPECT_EQ(*app->nav.active_tab(), Tab(tab::Subscription{"wtp", {2}}));
  EXPECT_TRUE(app->nav.expanded.contains("c:wtp"));

  app->nav.tabs = {tab::Server{"wtp"}};  // the user closed it
  app->nav.active = 0;
  app->open_first_subscription_tab();
  EXPECT_EQ(app->nav.tabs.size(), 1u);

  // A fixture run keeps its own tabs.
  auto fixture = make_app(desktop);
  const auto tabs = fixture->nav.tabs;
  fixture->open_first_subscription_tab();
  EXPECT_EQ(fixture->nav.tabs, tabs);
}

// The notices the About dialog opens: the document written at build time with the fonts in it.
TEST(LicenceNotices, TheDocumentNamesTheFontsAndTheLinkedComponents) {
  const std::string text = licence_notices_text();
  EXPECT_TRUE(text.starts_with("# Third-party notices\n"));
  EXPECT_EQ(text.find("@FONTS@"), std::string::npos);
  for (const char* name : {"Dear ImGui", "GLFW", "OpenSSL", "fmt", "nlohmann_json", "RE2", "libsecret", "GLib", "Asio"}) {
    // A "Used by:" line names every component its licence text covers.
    const auto at = text.find(fmt::format("[{} ", name));
    ASSERT_NE(at, std::string::npos) << name;
    const auto line = text.rfind('\n', at) + 1;
    EXPECT_EQ(text.compare(line, 9, "Used by: "), 0) << name;
  }
  EXPECT_NE(text.find("OPC Foundation"), std::string::npos);
  for (const auto& l : ui_kit::font_licences()) EXPECT_NE(text.find(l.component), std::string::npos) << l.component;
}

// The document's form: the fonts table with its four columns, a count per licence, and one
// section per licence text that holds the text itself, not a pointer to a file elsewhere.
TEST(LicenceNotices, NoticesCarryLicenceTexts) {
  const std::string text = licence_notices_text();
  EXPECT_NE(text.find("OPC Lumvar itself is proprietary software"), std::string::npos) << "the product's own licence";
  EXPECT_NE(text.find("| What | Copyright | Licence | Text |\n"), std::string::npos);
  for (const auto& l : ui_kit::font_licences()) {
    const std::string link = fmt::format("]({}) |", font_licence_file(l.component));
    EXPECT_NE(text.find(fmt::format("| {} | Copyright ", l.component)), std::string::npos) << l.component;
    EXPECT_NE(text.find(link), std::string::npos) << l.component;
  }
  for (const char* count : {"- Apache License 2.0: 1\n", "- GNU Lesser General Public License 2.1: "}) {
    EXPECT_NE(text.find(count), std::string::npos) << count;
  }
  // Each licence section: its heading, "Used by:", then the text in a fence.
  struct Section {
    std::string heading, used_by, body;
  };
  std::vector<Section> sections;
  const auto components = text.find("## Linked components\n");
  ASSERT_NE(components, std::string::npos);
  for (auto at = text.find("\n### ", components); at != std::string::npos; at = text.find("\n### ", at + 1)) {
    Section s;
    const auto line_end = text.find('\n', at + 1);
    s.heading = text.substr(at + 5, line_end - at - 5);
    const auto used = text.find("\nUsed by: ", line_end);
    const auto open = text.find("\n~~~~text\n", line_end);
    ASSERT_TRUE(used != std::string::npos && open != std::string::npos && used < open) << s.heading;
    s.used_by = text.substr(used + 10, text.find('\n', used + 1) - used - 10);
    const auto close = text.find("\n~~~~\n", open + 10);
    ASSERT_NE(close, std::string::npos) << s.heading;
    s.body = text.substr(open + 10, close - open - 10);
    sections.push_back(std::move(s));
  }
  auto section_of = [&](std::string_view component) -> const Section* {
    for (const auto& s : sections) {
      if (s.used_by.find(fmt::format("[{} ", component)) != std::string::npos) return &s;
    }
    return nullptr;
  };
  struct Expect {
    const char* component;
    const char* heading;
    const char* in_text;
  };
  const Expect expected[] = {
      {"OpenSSL", "Apache License 2.0", "TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION"},
      {"GLib", "GNU Lesser General Public License 2.1", "GNU LESSER GENERAL PUBLIC LICENSE\n                       Version 2.1"},
      {"libsecret", "GNU Lesser General Public License 2.1", "GNU LESSER GENERAL PUBLIC LICENSE"},
      {"libgcrypt", "GNU Lesser General Public License 2.1", "GNU LESSER GENERAL PUBLIC LICENSE"},
      {"zlib", "zlib License", "This software is provided 'as-is'"},
      {"libX11", "MIT License", "Permission is hereby granted"},
      {"Dear ImGui", "MIT License", "Permission is hereby granted"},
      {"Asio", "Boost Software License 1.0", "Boost Software License - Version 1.0"},
  };
  for (const auto& e : expected) {
    const Section* s = section_of(e.component);
    ASSERT_TRUE(s) << e.component << " has no licence section";
    EXPECT_EQ(s->heading, e.heading) << e.component;
    EXPECT_NE(s->body.find(e.in_text), std::string::npos) << e.component << " lacks its licence text";
  }
  // One section per distinct text: the LGPL components share one.
  EXPECT_EQ(section_of("GLib"), section_of("libsecret"));
  for (const auto& s : sections) {
    EXPECT_EQ(s.body.find("/usr/share/common-licenses"), std::string::npos) << s.heading << ": " << s.used_by;
    for (const auto& t : sections) {
      if (&s != &t) {
        EXPECT_NE(s.body, t.body) << s.used_by << " and " << t.used_by;
      }
    }
  }
}

}  // namespace
}  // namespace lumvar::app::shell
