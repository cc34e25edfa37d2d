// The small prompts' checks: site names, the live-plant guard and the condition prompt's texts,
// and the add-items prompt's reading of lines and numbers.
#include <gtest/gtest.h>

#include <fstream>

#include "lumvar/app/shell/dialogs/prompts.hpp"
#include "opc_core/node_id_text.hpp"
#include "shell_test_util.hpp"

namespace d = lumvar::app::shell::dialogs;
namespace store = lumvar::app::store;
using lumvar::app::shell::read_file;
using lumvar::app::shell::TempDir;

namespace {

// The store is bound to workspace.json inside the caller's TempDir, so a submit that saves writes
// there. This helper saves nothing itself: the three sites and two profiles exist in memory until
// a prompt is submitted.
store::Store saved_store(const TempDir& dir) {
  store::Store s = store::Store::load(dir.path() / "workspace.json");
  // The literal is split after \x9C because a hex escape takes as many hex digits as follow it,
  // and the b and e of "ber" are hex digits too.
  s.sites = {"Line 3", "Line 4", "\xC3\x9C" "ber"};
  store::Profile a;
  a.id = "a";
  a.name = "A";
  a.site = "Line 3";
  // Copying a keeps the name "A" on both profiles; they differ in id and site, which is what the
  // rename test tells them apart by.
  store::Profile b = a;
  b.id = "b";
  b.site = "Line 4";
  s.profiles = {a, b};
  return s;
}

}  // namespace

// Each case loads a fresh folder and store, so a site created by one row cannot make a later row
// clash.
TEST(DialogsSitePrompt, NewSiteNames) {
  struct Case {
    const char* typed;
    const char* error;  // nullptr: created
  };
  const Case cases[] = {
      {"  Line 5  ", nullptr},
      {"line 3", "A site with that name exists."},
      {"\xC3\xBC" "ber", nullptr},  // only ASCII letters are folded
      {"   ", "Give the site a name."},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto s = saved_store(dir);
    d::SitePrompt p{c.typed};
    const auto notice = d::submit_site_prompt(p, &s);
    if (c.error) {
      EXPECT_FALSE(notice) << c.typed;
      EXPECT_EQ(p.error, c.error) << c.typed;
      EXPECT_EQ(s.sites.size(), 3u);
    } else {
      ASSERT_TRUE(notice) << c.typed;
      EXPECT_EQ(notice->title, "Site created");
      // The notice's detail is the name as stored, not as typed, so the search of the file below
      // looks for the trimmed text.
      EXPECT_EQ(s.sites.back(), notice->detail);
      // Reading the file back shows that the site was saved and not merely added in memory. For
      // the third row it also needs the name written as plain UTF-8 bytes, not as an escape.
      EXPECT_NE(read_file(dir.path() / "workspace.json").find(notice->detail), std::string::npos);
    }
  }
  // The loop compares the stored name with the notice alone, and both could carry the same stray
  // blanks. This run pins the trimmed text itself.
  TempDir dir;
  auto s = saved_store(dir);
  d::SitePrompt p{"  Line 5  "};
  ASSERT_TRUE(d::submit_site_prompt(p, &s));
  EXPECT_EQ(s.sites.back(), "Line 5");
}

TEST(DialogsSitePrompt, RenameMovesTheConnectionsAndRefusesAnotherSitesName) {
  TempDir dir;
  auto s = saved_store(dir);
  d::SitePrompt taken{"line 4", std::string("Line 3")};
  EXPECT_FALSE(d::submit_site_prompt(taken, &s));
  EXPECT_EQ(taken.error, "A site with that name exists.");

  // The site's own entry must not count as a clash, or correcting the case of a name would be
  // refused.
  d::SitePrompt p{"LINE 3", std::string("Line 3")};  // only the letter case changes
  const auto notice = d::submit_site_prompt(p, &s);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->title, "Site renamed");
  EXPECT_EQ(s.sites[0], "LINE 3");
  EXPECT_EQ(s.profiles[0].site, "LINE 3");
  EXPECT_EQ(s.profiles[1].site, "Line 4");
  EXPECT_EQ(d::site_wording(p).button, "Rename");
}

TEST(DialogsSitePrompt, FixtureComesFirstAndAFailedSaveTakesTheEditBack) {
  // Both faults are present here, an empty name and no store. The message about the store wins, so
  // the user isn't asked for a name that could not be kept anyway.
  d::SitePrompt empty{""};
  EXPECT_FALSE(d::submit_site_prompt(empty, nullptr));
  EXPECT_EQ(empty.error, "This run shows the fixture: sites are not saved.");

  TempDir dir;
  auto s = saved_store(dir);
  { std::ofstream(dir.path() / "not-a-folder") << "x"; }
  // A regular file stands where the workspace's folder should be, so the save fails whatever
  // rights the test runs with. The store was loaded from a good path first, which leaves the save
  // as the one step that fails.
  s.path = dir.path() / "not-a-folder" / "workspace.json";
  const auto sites = s.sites;
  d::SitePrompt p{"Line 9"};
  EXPECT_FALSE(d::submit_site_prompt(p, &s));
  ASSERT_TRUE(p.error);
  EXPECT_TRUE(p.error->starts_with("The workspace could not be saved: ")) << *p.error;
  // A message longer than its prefix shows that the cause of the failure follows it.
  EXPECT_GT(p.error->size(), std::string_view("The workspace could not be saved: ").size());
  EXPECT_EQ(s.sites, sites);
  // Pressed again, the same failure: nothing of the first try stayed behind.
  EXPECT_FALSE(d::submit_site_prompt(p, &s));
  EXPECT_TRUE(p.error->starts_with("The workspace could not be saved")) << *p.error;

  // A rename that cannot be saved leaves the site and its connections under the old name.
  const auto site_of_first = s.profiles.front().site;
  // The prompt opens with the old name filled in, as a rename does, and then gets a new one that
  // passes the name checks, so the submit gets as far as the save.
  d::SitePrompt r{site_of_first, site_of_first};
  r.name = "Renamed";
  EXPECT_FALSE(d::submit_site_prompt(r, &s));
  EXPECT_EQ(s.sites, sites);
  EXPECT_EQ(s.profiles.front().site, site_of_first);
}

TEST(DialogsConditionPrompt, TextsAndGuard) {
  d::ConditionPrompt p;
  p.request.source_name = "Pump 3";
  p.request.display_name = "HighPressure";
  // The zero byte and the leading zero of 0A matter: each byte gives two lower-case digits, so the
  // text is "0aff00" and not "aff0".
  p.request.event_id = {0x0A, 0xFF, 0x00};
  p.connection_name = "Plant A";
  EXPECT_EQ(d::condition_prompt_title(p), "Acknowledge Pump 3 on Plant A?");
  EXPECT_EQ(d::condition_sends_text(p.request), "Acknowledge i=9111 \xC2\xB7 EventId 0aff00");
  // The confirm flag changes the verb and the method's NodeId together, i=9111 to i=9113; a text
  // that changed one alone would misstate what is sent.
  p.request.confirm = true;
  EXPECT_EQ(d::condition_sends_text(p.request), "Confirm i=9113 \xC2\xB7 EventId 0aff00");
  // An empty comment reads as a bare none, while typed text is put in quotes, so a comment that
  // says none can still be told apart.
  EXPECT_EQ(d::condition_comment_text(""), "none");
  EXPECT_EQ(d::condition_comment_text("checked on site"), "\"checked on site\"");

  const std::pair<const char*, bool> typed[] = {
      {" HighPressure\t", true}, {"highpressure", false}, {"", false}, {"HighPressure.", false}};
  // Blanks and tabs around the word are dropped, but letter case and each remaining character must
  // match: the trailing dot alone is enough to refuse.
  for (const auto& [text, match] : typed) EXPECT_EQ(d::guard_matches(text, "HighPressure"), match) << text;
  // Two empty words match, so this function alone would let an unnamed condition through. The test
  // below shows the guard word itself being kept from being empty.
  EXPECT_TRUE(d::guard_matches("  ", ""));
}

// The button waits for the guard word on a live plant, never for an empty word, and a
// connection that only confirms writes asks for the plain confirmation.
TEST(DialogsConditionPrompt, GuardWordIsNeverEmpty) {
  struct Case {
    const char* what;
    bool live_plant;
    const char* name;
    const char* typed;
    bool ready;
  };
  // With no names the guard word falls back to the condition's NodeId text, "ns=2;s=Pump3.High".
  // Nothing typed and blanks typed therefore both fail, and that text passes. In the last row
  // live_plant is false, so the typed word is not looked at.
  const Case cases[] = {
      {"live, nothing typed", true, "HighPressure", "", false},
      {"live, name typed", true, "HighPressure", "HighPressure", true},
      {"live, no names, nothing typed", true, "", "", false},
      {"live, no names, blank typed", true, "", "   ", false},
      {"live, no names, NodeId typed", true, "", "ns=2;s=Pump3.High", true},
      {"confirm only", false, "HighPressure", "", true},
  };
  for (const auto& c : cases) {
    d::ConditionPrompt p;
    p.request.display_name = c.name;
    p.request.condition_id = opc_core::NodeId{2, std::string("Pump3.High")};
    p.live_plant = c.live_plant;
    p.typed = c.typed;
    EXPECT_FALSE(d::condition_guard_word(p.request).empty()) << c.what;
    EXPECT_EQ(d::condition_prompt_ready(p), c.ready) << c.what;
  }
}

TEST(DialogsAddItems, LinesAreReadInOrderOnceEach) {
  d::AddItemsPrompt p;
  p.subscription_name = "Fast trend";
  // A namespace's position is its index: "urn:example:plant" stands third, so
  // nsu=urn:example:plant;s=Tag resolves to ns=2.
  p.namespaces = {"http://opcfoundation.org/UA/", "urn:x", "urn:example:plant"};
  p.monitored = {opc_core::NodeId{2, std::string("Known")}};
  // Six lines leave two nodes: the blank line and the # line are skipped, the second i=2258 is
  // dropped as a repeat, and ns=2;s=Known is already monitored.
  p.node_ids_text = "i=2258\r\n\r\n# pumps\ni=2258\nnsu=urn:example:plant;s=Tag\nns=2;s=Known";
  auto r = d::check_add_items(p);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->nodes.size(), 2u);
  EXPECT_EQ(r->nodes[0], (opc_core::NodeId{0, std::uint32_t{2258}}));
  EXPECT_EQ(r->nodes[1], (opc_core::NodeId{2, std::string("Tag")}));
  // The count covers nodes the subscription holds already. The repeated i=2258 is not part of it.
  EXPECT_EQ(r->already_monitored, 1u);
  const auto notice = d::already_monitored_notice(*r, p.subscription_name);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->title, "1 already monitored");
  EXPECT_EQ(notice->detail, "Fast trend");

  // When monitored nodes are all that was typed, nothing is left to add, and that is an error, not
  // an empty success.
  p.node_ids_text = "ns=2;s=Known";
  EXPECT_EQ(d::check_add_items(p).error(), "Fast trend is monitoring these already.");
  p.node_ids_text = "i=85\n\nnot a node id";
  const auto bad = d::check_add_items(p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Line 3: ", 0), 0u) << bad.error();
  p.node_ids_text = "nsu=urn:nowhere;s=Tag";
  EXPECT_NE(d::check_add_items(p).error().find("does not resolve"), std::string::npos);
}

TEST(DialogsAddItems, NumbersAfterTheLines) {
  const std::string sampling_error =
      "Sampling interval is -1 (the publishing interval), 0 (as fast as the server can) or a number of milliseconds.";
  const std::string queue_error = "Queue size is a whole number from 1 to 100,000.";
  struct Case {
    const char* nodes;
    const char* sampling;
    const char* queue;
    std::string error;  // empty: accepted
  };
  // The rows sit on the borders: -1 and 0 pass and -2 does not; 100000 passes and 100001 does not.
  // "inf" reads as a floating-point number yet is no interval, "1.5" must not be cut to 1, and
  // 99999999999 is beyond 32 bits and must not wrap into range. The last row has three faults and
  // reports the NodeIds first.
  const Case cases[] = {
      {"i=85", "-1", "1", ""},
      {"i=85", "0", "+100000", ""},
      {"i=85", " 250 ", "10", ""},
      {"i=85", "0.5", "1", ""},
      {"i=85", "-2", "1", sampling_error},
      {"i=85", "abc", "1", sampling_error},
      {"i=85", "inf", "1", sampling_error},
      {"i=85", "", "1", sampling_error},
      {"i=85", "1", "0", queue_error},
      {"i=85", "1", "100001", queue_error},
      {"i=85", "1", "-1", queue_error},
      {"i=85", "1", "1.5", queue_error},
      {"i=85", "1", "+", queue_error},
      {"i=85", "1", "99999999999", queue_error},
      {"", "abc", "0", "Type the NodeId of a variable, one per line, for example ns=2;s=Storage.T301.Level."},
  };
  for (const auto& c : cases) {
    d::AddItemsPrompt p;
    p.node_ids_text = c.nodes;
    p.sampling_text = c.sampling;
    p.queue_text = c.queue;
    const auto r = d::check_add_items(p);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r) << c.sampling << " / " << c.queue << ": " << r.error();
    } else {
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.sampling << " / " << c.queue;
    }
  }
  // The table checks acceptance only; here the numbers themselves are read back, the half
  // millisecond kept and the plus sign taken.
  d::AddItemsPrompt p;
  p.node_ids_text = "i=85";
  p.sampling_text = "0.5";
  p.queue_text = "+100000";
  const auto r = d::check_add_items(p);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->sampling_ms, 0.5);
  EXPECT_EQ(r->queue_size, 100000u);
}

#include "lumvar/app/shell/dialogs/widgets.hpp"

// Escape and a backdrop click belong to the card on top: a trust review over the connection
// dialog closes alone and the form below stays. A request is answered as the card begins in the
// next frame, once the frame it was made in has shown which card lay on top.
TEST(DialogCards, EscapeTopmostOnly) {
  struct Step {
    int frame;
    const char* card;
    bool asked;
    bool closes;
  };
  // One stack serves the whole table, so the steps build on each other and their order matters.
  d::CardStack stack;
  // In frame 2 both cards are asked, but trust begins last and so lies on top; in frame 3 it
  // closes and connection does not. Connection is asked again in frame 4 and closes in frame 5.
  // The request of frame 6 has lapsed by frame 9, since no card began in between.
  const Step steps[] = {
      {1, "connection", false, false},                                   // alone
      {2, "connection", true, false},  {2, "trust", true, false},        // the review appears with a press
      {3, "connection", false, false}, {3, "trust", false, true},        // it lay on top: it closes
      {4, "connection", true, false},                                    // the dialog is on top again
      {5, "connection", false, true},
      {6, "connection", true, false},                                    // asked, then frames with no card
      {9, "about", false, false},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(stack.begin(s.frame, s.card, s.asked), s.closes) << s.frame << ' ' << s.card;
  }
}
