/*
 * Drives merge_engine_snapshots frame by frame against a fake engine and checks how item metadata
 * is gathered. The gathering moves through numbered phases: 0 waits for a connected session, 1
 * browses each monitored node for its properties, 2 leads to the reads, 3 waits for their answers
 * and 4 is done. Commands land in a vector, answers are stored by hand and time moves only when a
 * test moves it, so each step can be examined alone. Type names and single browses run beside the
 * phases and share the same view state.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "lumvar/app/shell/item_meta.hpp"
#include "lumvar/app/shell/live.hpp"

namespace lumvar::app::shell {
namespace {

using opc_core::NodeId;
using opc_engine::AttributeId;
using opc_engine::ConnId;
using opc_engine::NodeClassKind;
using opc_engine::RequestId;

NodeId ns2(std::string s) { return NodeId{2, std::move(s)}; }

// The type id stays at its default, so a unit and a range differ here only in their bytes and in
// the property node they answer for.
opc_core::EngineValue extension(opc_core::Bytes body) {
  opc_core::ExtensionObject eo;
  eo.body = std::optional<opc_core::Bytes>(std::move(body));
  return opc_core::EngineValue{opc_core::EngineScalar{opc_core::Box<opc_core::ExtensionObject>(std::move(eo))}};
}

opc_core::EngineValue eu_information(const std::string& unit) {
  opc_core::Bytes b = {0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0x4D, 0x00, 0x00, 0x02};  // null URI, UnitId, text only
  const auto n = static_cast<std::uint32_t>(unit.size());
  // The length goes ahead of the text as four bytes, lowest first, so "m" is written as 1, 0, 0, 0
  // and then the letter.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  b.insert(b.end(), unit.begin(), unit.end());
  return extension(std::move(b));
}

// The body is the low bound and then the high one, eight bytes each. Shifting the bits out of an
// integer puts the lowest byte first whatever the byte order of the host.
opc_core::EngineValue range(double lo, double hi) {
  opc_core::Bytes b;
  for (double d : {lo, hi}) {
    const auto u = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }
  return extension(std::move(b));
}

// The argument's type picks the scalar type, so the casts at the calls matter: std::uint8_t{3}
// makes a Byte and std::int32_t{3} an Int32, which the access level cases tell apart.
template <class T>
opc_core::EngineValue scalar(T v) {
  return opc_core::EngineValue{opc_core::EngineScalar{std::move(v)}};
}

// One connection view over a fake engine: commands are recorded, answers stored by hand.
struct Merge : ::testing::Test {
  LivePart live;
  std::vector<opc_engine::Command> sent;
  ConnId conn{3};

  void SetUp() override {
    live.shared = std::make_shared<opc_engine::EngineShared>();
    // Every command is recorded and none is handed back, so a request counts as sent and stays
    // pending until the test stores an answer. The lambda holds this, so it must not outlive the
    // fixture.
    live.send = [this](opc_engine::Command c) -> std::optional<opc_engine::Command> {
      sent.push_back(std::move(c));
      return std::nullopt;
    };
    ConnectionView v{"wtp", conn};
    live.views.push_back(std::move(v));
    // The record carries the same ConnId as the view, which is what ties the two together.
    opc_engine::ConnectionRecord r;
    r.conn = conn;
    live.shared->records.push_back(std::move(r));
  }
  ConnectionView& view() { return live.views.front(); }
  opc_engine::ConnectionRecord& record() { return live.shared->records.front(); }
  void plan(std::vector<std::string> tags) {
    store::PlannedWatchList list{"Overview", 500, {}};
    for (auto& t : tags) list.items.push_back({t, t});
    view().planned.push_back(std::move(list));
    view().planned_sent = true;
  }
  // A subscription of the record monitoring these nodes, as any origin leaves it in the engine.
  void monitor(const std::vector<NodeId>& nodes) {
    opc_engine::SubscriptionRecord sub;
    // The id is taken from the count before the push, so the first call makes subscription 1 and
    // the second makes 2.
    sub.sub = opc_engine::SubId{static_cast<std::uint32_t>(record().subscriptions.size() + 1)};
    for (const auto& n : nodes) {
      opc_engine::ItemRecord item;
      item.node = n;
      sub.items.push_back(std::move(item));
    }
    record().subscriptions.push_back(std::move(sub));
    // The record is edited directly here, so its revision has to be raised by hand to mark the
    // change.
    ++record().revision;
  }
  void add_node(const NodeId& id, NodeClassKind kind, std::vector<NodeId> children = {}, std::string name = "") {
    opc_engine::TreeNode n;
    n.node_id = id;
    n.node_class = kind;
    n.browse_name.name = name;
    n.children = std::move(children);
    // A node added without children counts as not loaded. The gathering must therefore rely on the
    // browse answer, not on this flag, to know that a node without properties is finished.
    n.children_loaded = !n.children.empty();
    record().nodes[id] = std::move(n);
    ++record().revision;
  }
  // A clock moved by hand lets the deadline tests run without sleeping.
  ItemMetaState::Clock::time_point now{};
  // One pass of the merge; the result is true when it moved a phase or applied an answer.
  bool frame() { return merge_engine_snapshots(view(), live, *live.shared, now); }
  template <class C>
  std::vector<C> sent_of() {
    // Nothing clears sent, so this returns every command of the kind since the test began, in
    // sending order, and the counts checked are totals.
    std::vector<C> out;
    for (const auto& c : sent) {
      if (const auto* x = std::get_if<C>(&c)) out.push_back(*x);
    }
    return out;
  }
  void answer(RequestId id, opc_engine::EngineAnswer a) { live.shared->store_answer(id, conn, std::move(a)); }
  void answer_browses() {
    for (const auto& b : sent_of<opc_engine::cmd::Browse>()) {
      // Requests that already have a stored answer are skipped, so this can follow any frame. It
      // does not touch the tree: the nodes a browse would have found must be added first.
      if (!live.shared->answers.contains(b.request)) answer(b.request, opc_engine::answer::Browsed{b.node, 1});
    }
  }
};

TEST_F(Merge, AViewWithoutARecordIsLeftAlone) {
  live.shared->records.clear();
  plan({"Tank.Level"});  // a planned list waits for the session
  EXPECT_FALSE(frame());
  // With no record for its connection the view cannot leave phase 0, even with a list planned.
  EXPECT_EQ(view().meta.phase, 0);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Merge, WithoutPlannedItemsTheSteps1To3PassWithoutAskingAnything) {
  EXPECT_FALSE(frame());  // the session is not up yet
  record().state = opc_engine::ConnState::Connected;
  // With nothing to browse or read, each frame still advances a single phase: 1 here, then 4 after
  // three more frames, and after that a frame reports no change.
  EXPECT_TRUE(frame());
  EXPECT_EQ(view().meta.phase, 1);
  frame();
  frame();
  EXPECT_TRUE(frame());
  EXPECT_EQ(view().meta.phase, 4);
  EXPECT_FALSE(frame());
  EXPECT_TRUE(sent.empty());
}

// Every subscription's items get their metadata, whatever their namespace or where they came
// from: each monitored node is browsed for its properties, then one pair of reads fills it.
TEST_F(Merge, ItemMetadataForEverySubscription) {
  const NodeId level = ns2("Tank.Level"), units = ns2("Tank.Level.EU"), eurange = ns2("Tank.Level.R");
  const NodeId flow{5, std::uint32_t{1001}};
  record().state = opc_engine::ConnState::Connected;
  // The level node is listed twice but browsed once, so three items lead to two browses. The flow
  // node has a numeric id in another namespace, which shows that neither the id's form nor its
  // namespace matters.
  monitor({level, flow, level});
  frame();
  frame();
  auto browses = sent_of<opc_engine::cmd::Browse>();
  ASSERT_EQ(browses.size(), 2u);
  EXPECT_EQ(browses[0].node, level);
  EXPECT_EQ(browses[1].node, flow);

  // The two properties are recognised by their browse names. They become known only through the
  // child list of the level node, as if the browse had just loaded them.
  add_node(units, NodeClassKind::Variable, {}, "EngineeringUnits");
  add_node(eurange, NodeClassKind::Variable, {}, "EURange");
  add_node(level, NodeClassKind::Variable, {units, eurange});
  add_node(flow, NodeClassKind::Variable);
  answer_browses();
  EXPECT_TRUE(frame());
  EXPECT_EQ(view().meta.phase, 2);
  // Leaving phase 2 sends both reads: one for four attributes of every item, one for the values of
  // the properties found. The flow node has no properties, so it appears in the first read only.
  frame();
  EXPECT_EQ(view().meta.phase, 3);
  EXPECT_EQ(sent_of<opc_engine::cmd::Browse>().size(), 2u) << "each node is browsed once";
  const auto reads = sent_of<opc_engine::cmd::Read>();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].nodes, (std::vector<NodeId>{level, flow}));
  EXPECT_EQ(reads[0].attributes, (std::vector<AttributeId>{AttributeId::Description, AttributeId::AccessLevel,
                                                            AttributeId::UserAccessLevel, AttributeId::DataType}));
  EXPECT_EQ(reads[1].nodes, (std::vector<NodeId>{units, eurange}));
  EXPECT_EQ(reads[1].attributes, std::vector<AttributeId>{AttributeId::Value});

  EXPECT_FALSE(frame());  // waits for both answers
  const NodeId dbl{0, std::uint32_t{11}};
  opc_engine::answer::Values meta;
  meta.items.push_back({level, AttributeId::Description, {scalar(opc_core::LocalizedText{std::nullopt, "Tank level"})}});
  meta.items.push_back({level, AttributeId::AccessLevel, {scalar(std::uint8_t{3})}});
  meta.items.push_back({level, AttributeId::UserAccessLevel, {scalar(std::uint8_t{3})}});
  meta.items.push_back({level, AttributeId::DataType, {scalar(dbl)}});
  // The flow node gets no description or data type in the answer, and it must still become
  // writable from its access levels alone.
  meta.items.push_back({flow, AttributeId::AccessLevel, {scalar(std::uint8_t{3})}});
  meta.items.push_back({flow, AttributeId::UserAccessLevel, {scalar(std::uint8_t{3})}});
  answer(reads[0].request, meta);
  // One answer is not enough. Both are applied together once the second is there, which is why the
  // view's change counter rises by one and not by two.
  EXPECT_FALSE(frame());
  opc_engine::answer::Values props;
  props.items.push_back({units, AttributeId::Value, {eu_information("m")}});
  props.items.push_back({eurange, AttributeId::Value, {range(0, 10)}});
  answer(reads[1].request, props);
  const auto changes = view().changes;
  EXPECT_TRUE(frame());
  EXPECT_EQ(view().meta.phase, 4);
  EXPECT_EQ(view().changes, changes + 1);
  const ItemMeta& got = view().meta.items.at(level);
  EXPECT_EQ(got.units, "m");
  EXPECT_TRUE(got.has_range);
  EXPECT_EQ(got.range_high, 10);
  EXPECT_EQ(got.description, "Tank level");
  // Access level 3 is the read bit 1 plus the write bit 2.
  EXPECT_TRUE(got.writable);
  EXPECT_EQ(got.access_level, std::uint8_t{3});
  EXPECT_EQ(got.data_type, dbl);
  EXPECT_TRUE(view().meta.items.at(flow).writable);

  // An item added later (here on a second subscription) is gathered in its turn.
  const NodeId valve{3, std::string("Valve.Open")};
  // The gathering had finished at phase 4. The new item takes it back to 1, and only the new node
  // is browsed, which makes three browses in total.
  monitor({valve});
  frame();
  EXPECT_EQ(view().meta.phase, 1);
  frame();
  ASSERT_EQ(sent_of<opc_engine::cmd::Browse>().size(), 3u);
  EXPECT_EQ(sent_of<opc_engine::cmd::Browse>().back().node, valve);
}

TEST_F(Merge, AccessLevelsAndRangesThatDoNotCount) {
  struct Case {
    const char* what;
    opc_core::EngineValue access;
    opc_core::EngineValue range_value;
    bool writable;
    bool has_range;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Writing needs a Byte with bit 2 set: 1 lacks the bit, an Int32 3 has it but is the wrong type,
  // and 2 alone is enough. A range needs two finite bounds, so an infinity, a NaN or a body of
  // three bytes, where two doubles take sixteen, gives none.
  const Case cases[] = {
      {"read only", scalar(std::uint8_t{1}), range(-inf, 5), false, false},
      {"not a Byte", scalar(std::int32_t{3}), range(0, std::nan("")), false, false},
      {"write bit alone", scalar(std::uint8_t{2}), extension({1, 2, 3}), true, false},
  };
  const NodeId level = ns2("L"), eurange = ns2("L.R");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& m = view().meta;
    // The state is reset and placed straight in phase 3 with both requests pending, which skips
    // the browsing. The unit_properties entry leads from the property node back to the item its
    // value belongs to.
    m = ItemMetaState{};
    m.phase = 3;
    m.unit_properties[eurange] = {level, UnitKind::EURange};
    m.meta_request = RequestId{100};
    m.unit_values_request = RequestId{101};
    // Each case reuses request ids 100 and 101, so the answers of the case before must go first.
    live.shared->answers.clear();
    answer(RequestId{100}, opc_engine::answer::Values{{{level, AttributeId::UserAccessLevel, {c.access}}}});
    answer(RequestId{101}, opc_engine::answer::Values{{{eurange, AttributeId::Value, {c.range_value}}}});
    frame();
    EXPECT_EQ(m.items.at(level).writable, c.writable);
    EXPECT_EQ(m.items.at(level).has_range, c.has_range);
  }
}

TEST_F(Merge, AListPlannedDuringAFetchRunsTheStepsAgain) {
  auto& m = view().meta;
  m.phase = 3;
  m.meta_request = RequestId{100};
  // Planning during phase 3 does not interrupt the pending read. It only sets the again flag, and
  // the end of the read then leads to phase 1 instead of 4. Once the state is at 4, the same call
  // restarts the steps at once.
  plan_more_items(view());
  EXPECT_TRUE(m.again);
  answer(RequestId{100}, opc_engine::answer::Failed{});
  EXPECT_TRUE(frame());  // a failed read is not applied, but the step moves on
  EXPECT_EQ(m.phase, 1);
  EXPECT_FALSE(m.again);
  m.phase = 4;
  plan_more_items(view());
  EXPECT_EQ(m.phase, 1);
}

// Nodes the server cannot browse are asked once each, never again, and the gathering moves on.
TEST_F(Merge, AnUnreachableNodeIsBrowsedOnceAndNeverHoldsTheGathering) {
  record().state = opc_engine::ConnState::Connected;
  std::vector<NodeId> far;
  for (int i = 0; i < 100; ++i) far.push_back(ns2("Far" + std::to_string(i)));
  monitor(far);
  // Each round runs a frame and fails whatever browses are still unanswered. Six rounds are enough
  // to reach phase 3, where the state stays because the read is never answered.
  for (int i = 0; i < 6; ++i) {
    frame();
    for (const auto& b : sent_of<opc_engine::cmd::Browse>()) {
      if (!live.shared->answers.contains(b.request)) answer(b.request, opc_engine::answer::Failed{});
    }
  }
  EXPECT_EQ(sent_of<opc_engine::cmd::Browse>().size(), far.size());
  EXPECT_EQ(view().meta.browse_failed.size(), far.size());
  EXPECT_EQ(view().meta.phase, 3);
  // Their attributes are still read: a node that cannot be browsed may well be read.
  const auto reads = sent_of<opc_engine::cmd::Read>();
  // There is one read and not two, because no browse succeeded and so no property values are known
  // to ask for.
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].nodes, far);
}

TEST_F(Merge, AFailedBrowseIsNotAskedAgain) {
  auto& m = view().meta;
  request_browse(view(), live, ns2("Gone"), now);
  // The first request is still pending, so the second call sends nothing.
  request_browse(view(), live, ns2("Gone"), now);
  ASSERT_EQ(sent.size(), 1u);
  answer(sent_of<opc_engine::cmd::Browse>()[0].request, opc_engine::answer::Failed{});
  frame();
  EXPECT_TRUE(m.browse_requested.empty());
  EXPECT_TRUE(m.browse_failed.contains(ns2("Gone")));
}

TEST_F(Merge, AnswersThatNeverComeCountAsFailedAtTheDeadline) {
  auto& m = view().meta;
  request_browse(view(), live, ns2("Silent"), now);
  // The limit itself still counts as in time: at exactly kAnswerDeadline the request is kept, and
  // one second later it has failed.
  now += ItemMetaState::kAnswerDeadline;
  frame();
  EXPECT_EQ(m.browse_requests.size(), 1u);  // still within the deadline
  now += std::chrono::seconds(1);
  frame();
  EXPECT_TRUE(m.browse_requests.empty());
  EXPECT_TRUE(m.browse_failed.contains(ns2("Silent")));

  m.phase = 3;
  m.meta_request = RequestId{500};
  // The reads have a deadline of their own, counted from reads_sent. When it passes, the request
  // is dropped and the phase moves to 4 with nothing applied, so a silent server cannot hold the
  // gathering.
  m.reads_sent = now;
  EXPECT_FALSE(frame());
  now += ItemMetaState::kAnswerDeadline + std::chrono::seconds(1);
  EXPECT_TRUE(frame());
  EXPECT_EQ(m.phase, 4);
  EXPECT_FALSE(m.meta_request);
}

TEST_F(Merge, EachTypeDefinitionNameIsReadOnce) {
  const NodeId analog{0, std::uint32_t{2368}};
  for (const char* n : {"A", "B", "C"}) {
    add_node(ns2(n), NodeClassKind::Variable);
    record().nodes[ns2(n)].type_definition = analog;
  }
  // The session was never set to connected, so the phases stay at 0, yet the type name is
  // requested: this read does not wait for them. Three nodes share one type definition and cause a
  // single read of a single node.
  frame();
  auto reads = sent_of<opc_engine::cmd::Read>();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].nodes, std::vector<NodeId>{analog});
  EXPECT_EQ(reads[0].attributes, std::vector<AttributeId>{AttributeId::DisplayName});
  ++record().revision;
  EXPECT_FALSE(frame());  // a new revision without new types asks nothing
  EXPECT_EQ(sent_of<opc_engine::cmd::Read>().size(), 1u);
  answer(reads[0].request,
         opc_engine::answer::Values{{{analog, AttributeId::DisplayName, {scalar(opc_core::LocalizedText{"en", "AnalogItemType"})}}}});
  const auto changes = view().changes;
  EXPECT_TRUE(frame());
  EXPECT_EQ(view().meta.type_names.at(analog), "AnalogItemType");
  EXPECT_EQ(view().changes, changes + 1);
  EXPECT_TRUE(view().meta.type_name_requests.empty());
}

}  // namespace
}  // namespace lumvar::app::shell
