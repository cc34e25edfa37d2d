// The node page's reads: what is sent for a node, and how the engine's answers become the
// view the page draws.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lumvar/app/shell/node/node_store.hpp"
#include "opc_engine/convert.hpp"

namespace lumvar::app::shell::node {
namespace {

using opc_core::DataValue;
using opc_core::EngineScalar;
using opc_core::EngineValue;
using opc_core::NodeId;
using opc_engine::AttributeId;

// Drives a NodeStore without an engine: read_node hands its commands to a recording sink, the
// tests put answers into EngineShared under the request ids found there, and merge turns them into
// the NodeView that is then checked. A node of unknown class needs two Reads in turn, first its
// NodeClass and then the attributes of that class, while the Browse for references runs beside
// them. The sink goes to merge as well, because an answer can lead to another Read. The sink keeps
// a pointer to its Sent, which therefore has to stay in place and outlive it.
struct Sent {
  std::vector<opc_engine::Command> commands;
  CommandSink sink() {
    return [this](opc_engine::Command c) {
      commands.push_back(std::move(c));
      return true;
    };
  }
  // Copies the commands of one kind in the order they were sent. As these are copies, a list taken
  // earlier stays valid, and unchanged, when later calls send more.
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& c : commands) {
      if (const auto* t = std::get_if<T>(&c)) out.push_back(*t);
    }
    return out;
  }
};

// The status is left unset, which the store takes as good; callers that need another one set it
// afterwards.
DataValue good(EngineScalar s) {
  DataValue d;
  d.value = EngineValue(std::move(s));
  return d;
}

// Stands in for the engine's reply to one Read. The results all belong to the one node, and an
// empty list makes an answer that arrived but holds no result. Assigning by request id replaces an
// earlier answer under that id.
void answer_values(opc_engine::EngineShared& shared, opc_engine::RequestId id, const NodeId& node,
                   std::vector<std::pair<AttributeId, DataValue>> items) {
  opc_engine::answer::Values v;
  for (auto& [a, d] : items) v.items.push_back({node, a, std::move(d)});
  shared.answers[id] = opc_engine::AnswerEntry{std::move(v), std::chrono::steady_clock::now(), {}, {1}};
}

TEST(ReadAttributeIds, ByClass) {
  // The position is the class index that class_index_of gives, one more than the number of the bit
  // set: Variable is 2, bit 1, so index 2 with 13 attributes; VariableType is 16, bit 4, so index
  // 5 with 10. Index 0 stands for no known class.
  const std::vector<std::size_t> counts{5, 6, 13, 7, 6, 10, 8, 6, 7, 7};
  for (std::uint8_t c = 0; c < counts.size(); ++c) EXPECT_EQ(read_attribute_ids(c).size(), counts[c]) << int(c);
  const auto vt = read_attribute_ids(5);
  // The list does not follow the numeric ids: IsAbstract is attribute 8 and ArrayDimensions 16,
  // yet IsAbstract comes last. With ten entries that puts them at positions 9 and 8.
  EXPECT_EQ(vt.back(), AttributeId::IsAbstract);  // after ArrayDimensions
  EXPECT_EQ(vt[8], AttributeId::ArrayDimensions);
}

TEST(ClassIndex, OnlyASingleBitBelowEightAndAGoodStatus) {
  struct Case {
    std::int32_t value;
    std::uint32_t status;
    std::optional<std::uint8_t> index;
  };
  // 128 is bit 7 and gives 8, the highest index. 3 has two bits set, 256 is bit 8 and thus past
  // the last class, and -128 has all its upper bits set. The last two rows hold a valid class
  // under an Uncertain and a Bad status, and both are refused.
  for (const auto& c : std::vector<Case>{{1, 0, 1}, {2, 0, 2}, {128, 0, 8}, {0, 0, {}}, {3, 0, {}}, {256, 0, {}},
                                         {-128, 0, {}}, {2, 0x40000000, {}}, {2, 0x80000000, {}}}) {
    DataValue d = good(c.value);
    // A status of 0 is not written, so these rows test a DataValue without a status.
    if (c.status) d.status = opc_core::StatusCode{c.status};
    EXPECT_EQ(class_index_of(d), c.index) << c.value << " " << c.status;
  }
  EXPECT_EQ(read_failure_text(nullptr), "the server did not answer the Read");
  // The cast makes the temporary something whose address can be taken, and it lives until the
  // whole expression ends. A result that has come but carries no bad status has no status to name,
  // so it gets the same sentence as no result.
  EXPECT_EQ(read_failure_text(&static_cast<const DataValue&>(good(1))), "the server did not answer the Read");
}

// Class index 0 means the class is unknown. The first Read then asks for NodeClass alone, since
// the list of attributes to read depends on it.
TEST(NodeStore, OpeningTwiceSendsOneBrowseAndOneRead) {
  NodeStore store;
  Sent sent;
  const NodeId n{2, std::string("Storage.T301.Level")};
  store.read_node("sim", {1}, n, false, 0, sent.sink());
  store.read_node("sim", {1}, n, false, 0, sent.sink());
  EXPECT_EQ(sent.of<opc_engine::cmd::BrowseReferences>().size(), 1u);
  const auto reads = sent.of<opc_engine::cmd::Read>();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].attributes, (std::vector<AttributeId>{AttributeId::NodeClass}));
  // "Read again" while the first reads are under way is ignored too.
  store.read_node("sim", {1}, n, true, 0, sent.sink());
  // One Browse and one Read, still the two from the first call.
  EXPECT_EQ(sent.commands.size(), 2u);
  ASSERT_TRUE(store.view("sim", n));
  EXPECT_EQ(store.view("sim", n)->state, ViewState::Loading);
}

// Follows one node through its three Reads: the class, the class's attributes, and the properties
// found through its references. Each step needs the answer of the one before, so the order of the
// merges matters here.
TEST(NodeStore, ClassAnswerLeadsToTheAttributeReadAndTheView) {
  NodeStore store;
  Sent sent;
  opc_engine::EngineShared shared;
  const NodeId n{2, std::string("Storage.T301.Level")};
  store.read_node("sim", {1}, n, false, 0, sent.sink());
  const auto class_read = sent.of<opc_engine::cmd::Read>()[0].request;
  answer_values(shared, class_read, n, {{AttributeId::NodeClass, good(std::int32_t{2})}});
  // merge returns how many requests it settled, here the class Read. It sends the attribute Read
  // through the same sink, within this call.
  EXPECT_EQ(store.merge("sim", {1}, shared, sent.sink()), 1u);
  const auto reads = sent.of<opc_engine::cmd::Read>();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].attributes.size(), 13u);
  // Knowing the class is not enough to draw the page; it loads until the attributes are in.
  EXPECT_EQ(store.view("sim", n)->state, ViewState::Loading);
  // Two of the 13 attributes are answered, and that still completes the Read.
  answer_values(shared, reads[1].request, n,
                {{AttributeId::DisplayName, good(opc_core::LocalizedText{std::nullopt, "Level"})},
                 {AttributeId::Value, good(42.5)}});
  store.merge("sim", {1}, shared, sent.sink());
  const NodeView* v = store.view("sim", n);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->state, ViewState::Loaded);
  EXPECT_TRUE(v->round_trip_ms);
  EXPECT_EQ(v->attributes.display_name, "Level");
  EXPECT_EQ(v->attributes.node_class, 2);
  // Counts the attributes asked for in the attribute Read, not the two that came back, and leaves
  // out the earlier class Read.
  EXPECT_EQ(v->read_value_id_count, 13u);
  // References arrive: the engineering-unit properties are read once.
  opc_engine::answer::References refs;
  refs.node = n;
  opc_engine::ReferenceEntry eu;
  // i=46 is HasProperty, so both references below are properties of the node and both count as
  // children.
  eu.reference_type = NodeId{0, std::uint32_t{46}};
  eu.browse_name = {0, "EngineeringUnits"};
  eu.node_id = NodeId{2, std::string("Level.EU")};
  // The copy keeps the target's NodeId and differs in its browse name. The Read that follows lists
  // that NodeId once.
  opc_engine::ReferenceEntry other = eu;
  other.browse_name = {0, "Other"};
  refs.references = {eu, other};
  // The Browse went out with the first read_node call. Its answer is merged after the attributes
  // here, and a page already loaded still takes it in.
  const auto browse = sent.of<opc_engine::cmd::BrowseReferences>()[0].request;
  shared.answers[browse] = opc_engine::AnswerEntry{refs, std::chrono::steady_clock::now(), {}, {1}};
  store.merge("sim", {1}, shared, sent.sink());
  const auto all = sent.of<opc_engine::cmd::Read>();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].nodes, (std::vector<NodeId>{eu.node_id}));
  EXPECT_TRUE(store.view("sim", n)->references.loaded);
  EXPECT_EQ(store.view("sim", n)->attributes.children, 2u);
  // Read again: a Browse and the class's attribute Read at once, no class read.
  store.read_node("sim", {1}, n, true, 0, sent.sink());
  // The fourth Read follows the class, attribute and property Reads. Its 13 attributes show that
  // the class learnt earlier was kept, although the caller passes 0 again.
  const auto again = sent.of<opc_engine::cmd::Read>();
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[3].attributes.size(), 13u);
}

TEST(NodeStore, BadClassAnswersAndEngineErrorsFailTheNode) {
  struct Case {
    std::optional<DataValue> result;
    std::string failure;
  };
  DataValue bad;
  bad.status = opc_core::StatusCode{0x80340000};
  // 0 has no bit set and 6 has two, so neither is a class; with no bad status to name, both get
  // the general sentence. A Bad status is named instead, and the last row is an answer with no
  // results in it.
  const std::vector<Case> cases = {{good(std::int32_t{0}), "the server did not answer the Read"},
                                   {good(std::int32_t{6}), "the server did not answer the Read"},
                                   {bad, "Bad_NodeIdUnknown"},
                                   {std::nullopt, "the server did not answer the Read"}};
  for (const auto& c : cases) {
    NodeStore store;
    Sent sent;
    opc_engine::EngineShared shared;
    const NodeId n{2, std::uint32_t{9}};
    store.read_node("k", {1}, n, false, 0, sent.sink());
    const auto id = sent.of<opc_engine::cmd::Read>()[0].request;
    if (c.result) {
      answer_values(shared, id, n, {{AttributeId::NodeClass, *c.result}});
    } else {
      answer_values(shared, id, n, {});
    }
    store.merge("k", {1}, shared, sent.sink());
    EXPECT_EQ(store.view("k", n)->state, ViewState::Failed);
    EXPECT_EQ(store.view("k", n)->failure, c.failure);
  }
  // A failure reported by the engine, rather than in a result. Passing class index 2 skips the
  // class Read, so the first Read already asks for the 13 attributes.
  NodeStore store;
  Sent sent;
  opc_engine::EngineShared shared;
  const NodeId n{2, std::uint32_t{9}};
  store.read_node("k", {1}, n, false, 2, sent.sink());  // the class is known from the browse cache
  const auto reads = sent.of<opc_engine::cmd::Read>();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].attributes.size(), 13u);
  // The error is made without a status code, and its text reaches the page unchanged.
  shared.answers[reads[0].request] = opc_engine::AnswerEntry{
      opc_engine::answer::Failed{opc_engine::StackError::of("the session is gone")}, {}, {}, {1}};
  store.merge("k", {1}, shared, sent.sink());
  EXPECT_EQ(store.view("k", n)->state, ViewState::Failed);
  EXPECT_EQ(store.view("k", n)->failure, "the session is gone");
}

// The line under a failed page says which side failed: an answer the client refused is not a
// node missing from the server's address space, and the status is named once.
TEST(NodeStore, AFailedPageSaysWhichSideFailed) {
  struct Case {
    const char* what;
    std::optional<opc_engine::StackError> failed;  // none: a Bad attribute result
    std::string failure, note;
  };
  const NodeId n{2, std::uint32_t{9}};
  // What the engine says of an answer the client refused.
  auto refused = [](opc_engine::StackError e) {
    // This flag decides which side the note names, not the wording of the message. One case below
    // has the client's own words in the text but no flag, and its note speaks of the server's
    // address space.
    e.refused_by_client = true;
    return e;
  };
  // The engine's stack errors lead with their status's name, as `stack_error_of` makes them.
  const Case cases[] = {
      {"the client refused the answer",
       refused(opc_engine::StackError::of("BadEncodingLimitsExceeded: The answer was refused: decoded, its 9000000 "
                                          "bytes would take more than the 8388608 bytes of memory the client allows "
                                          "for an answer",
                                          0x80080000u)),
       "BadEncodingLimitsExceeded (0x80080000): The answer was refused: decoded, its 9000000 bytes would take more "
       "than the 8388608 bytes of memory the client allows for an answer",
       "The client refused the server's answer for ns=2;i=9: it passes a limit of what the client decodes."},
      {"past the client's max message size",
       refused(opc_engine::StackError::of("The response is larger than 1000 bytes, the client's max message size",
                                          0x80B90000u)),
       "BadResponseTooLarge (0x80B90000): The response is larger than 1000 bytes, the client's max message size",
       "The client refused the server's answer for ns=2;i=9: it passes a limit of what the client decodes."},
      {"past the client's max chunk count",
       refused(opc_engine::StackError::of(
           "BadEncodingLimitsExceeded: The response has more than 2 chunks, the client's max chunk count", 0x80080000u)),
       "BadEncodingLimitsExceeded (0x80080000): The response has more than 2 chunks, the client's max chunk count",
       "The client refused the server's answer for ns=2;i=9: it passes a limit of what the client decodes."},
      {"the server faulted the request",
       opc_engine::StackError::of("BadEncodingLimitsExceeded: Request returned ServiceFault", 0x80080000u),
       "BadEncodingLimitsExceeded (0x80080000): Request returned ServiceFault",
       "ns=2;i=9 could not be read in this server's address space."},
      {"the server gave up on its answer in the client's words",
       opc_engine::StackError::of("BadResponseTooLarge: Message marked final error: The answer was refused: past the "
                                  "client's max message size",
                                  0x80B90000u),
       "BadResponseTooLarge (0x80B90000): Message marked final error: The answer was refused: past the client's max "
       "message size",
       "ns=2;i=9 could not be read in this server's address space."},
      {"a Bad attribute result", std::nullopt, "Bad_NodeIdUnknown",
       "ns=2;i=9 could not be read in this server's address space."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeStore store;
    Sent sent;
    opc_engine::EngineShared shared;
    store.read_node("k", {1}, n, false, 0, sent.sink());
    const auto id = sent.of<opc_engine::cmd::Read>()[0].request;
    // An engine error answers the whole request; a Bad result comes inside an answer that did
    // arrive. Both replace the class Read, the first one sent for an unknown class.
    if (c.failed) {
      shared.answers[id] = opc_engine::AnswerEntry{opc_engine::answer::Failed{*c.failed}, {}, {}, {1}};
    } else {
      DataValue bad;
      bad.status = opc_core::StatusCode{0x80340000u};
      answer_values(shared, id, n, {{AttributeId::NodeClass, bad}});
    }
    store.merge("k", {1}, shared, sent.sink());
    const NodeView* v = store.view("k", n);
    ASSERT_EQ(v->state, ViewState::Failed);
    // The failure reads as name, code, then message. A message that already begins with the status
    // name loses it there, so the name does not come twice; the message without one gets its name
    // from the code, as with 0x80B90000.
    EXPECT_EQ(v->failure, c.failure);
    EXPECT_EQ(failure_note(*v, "ns=2;i=9"), c.note);
  }
}

// A node page keeps at most 1,000 elements and 4 MiB of a Value, and its Value row says what it
// left out; a value within both is kept whole and says nothing more.
TEST(ClientMemoryBoundedByWhatArrives, ANodePageKeepsAtMostAThousandElementsAndFourMiBOfAValue) {
  auto array_of = [](std::size_t n, EngineScalar e) {
    opc_core::VariantArray a;
    a.element_type = opc_core::BuiltinType::Int32;
    a.values = std::vector<EngineScalar>(n, std::move(e));
    DataValue d;
    d.value = EngineValue(std::move(a));
    return d;
  };
  struct Row {
    const char* what;
    DataValue value;
    std::size_t kept;  // elements kept of an array
    std::string note;  // what the Value row adds; "" for nothing
  };
  // Too large for 600 of them to fit in 4 MiB, which makes the byte limit, not the element limit,
  // cut that array.
  const EngineScalar ten_kb(std::optional<std::string>(std::string(10'000, 'x')));
  // As many of them as 4 MiB holds, each with what it takes on the heap.
  const std::size_t texts = kPageValueBytes / opc_engine::scalar_bytes(ten_kb);
  // Guards the row of 600 texts: were they all to fit, nothing would be cut and the row would no
  // longer test the byte limit.
  ASSERT_LT(texts, 600u);
  // Rows cover a value within both limits, one cut by the element count, one cut by size, and a
  // scalar. A ByteString has no elements to cut, so one of 5 MiB, 5 << 20 bytes, is dropped whole
  // and its note gives the size instead of a count.
  const Row rows[] = {
      {"small array", array_of(10, EngineScalar(std::int32_t{7})), 10, ""},
      {"100,000 Int32", array_of(100'000, EngineScalar(std::int32_t{7})), 1000,
       " (the first 1000 of 100000 elements: a page shows at most 1000 elements and 4 MiB)"},
      {"600 texts of 10 kB", array_of(600, ten_kb), texts,
       fmt::format(" (the first {} of 600 elements: a page shows at most 1000 elements and 4 MiB)", texts)},
      {"5 MiB ByteString", good(EngineScalar(std::optional<opc_core::Bytes>(opc_core::Bytes(5u << 20, 1)))), 0,
       " (a value of 5.0 MiB, not shown: a page shows at most 4 MiB)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    NodeStore store;
    Sent sent;
    opc_engine::EngineShared shared;
    const NodeId n{2, std::string("Wide")};
    // With the class given as 2, the first Read is already the one for the attributes, so a single
    // answer fills the page.
    store.read_node("sim", {1}, n, false, 2, sent.sink());
    const auto read = sent.of<opc_engine::cmd::Read>().at(0).request;
    answer_values(shared, read, n, {{AttributeId::Value, row.value}});
    store.merge("sim", {1}, shared, sent.sink());
    const NodeRecord* r = store.record("sim", n);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->last_results.size(), 1u);
    // Looks at the stored record as well as the drawn text: the surplus must be gone from memory,
    // not just hidden in the row.
    const auto& kept = r->last_results[0].value.value;
    if (kept && kept->array()) {
      EXPECT_EQ(kept->array()->values->size(), row.kept);
    } else {
      // Reached when no array was kept. An array row ending up here fails, because its expected
      // count is above zero.
      EXPECT_EQ(row.kept, 0u);
      EXPECT_FALSE(kept);
    }
    const NodeView* v = store.view("sim", n);
    ASSERT_TRUE(v);
    const AttributeRow* value_row = nullptr;
    for (const auto& a : v->attributes.attribute_rows)
      if (a.attribute_id == static_cast<std::uint8_t>(AttributeId::Value)) value_row = &a;
    ASSERT_TRUE(value_row);
    ASSERT_FALSE(value_row->value_segments.empty());
    // The note is added after the value's own segments, so it is looked for at the end.
    const auto& last = value_row->value_segments.back();
    if (!row.note.empty()) {
      EXPECT_EQ(last.text, row.note);
      EXPECT_EQ(last.style, Style::Faint);
    } else {
      EXPECT_EQ(last.text.find("a page shows"), std::string::npos) << last.text;
    }
  }
}

// The node page's reads that are never answered end in a failure at the deadline; the page
// can then read the node again.
TEST(NodeStore, ReadDeadlineFailsTheUnansweredReadsAndAllowsAnother) {
  NodeStore store;
  // The store reads its time from this variable, so the test passes the deadline without waiting.
  auto t = std::chrono::steady_clock::time_point{};
  store.now = [&] { return t; };
  Sent sent;
  opc_engine::EngineShared shared;
  const NodeId n{2, std::string("Storage.T301.Level")};
  store.read_node("sim", {1}, n, false, 2, sent.sink());
  ASSERT_EQ(sent.commands.size(), 2u);
  // Exactly at the deadline the reads still count as pending; they expire once it has been passed.
  t += kPageReadDeadline;
  store.merge("sim", {1}, shared, sent.sink());
  ASSERT_NE(store.view("sim", n), nullptr);
  EXPECT_EQ(store.view("sim", n)->state, ViewState::Loading);
  EXPECT_TRUE(store.has_pending("sim"));
  t += std::chrono::seconds(1);
  // Both the Browse and the attribute Read expire in this one merge, with no answer in shared. The
  // first fails the references, the second the page.
  EXPECT_EQ(store.merge("sim", {1}, shared, sent.sink()), 2u);
  const NodeView* v = store.view("sim", n);
  EXPECT_EQ(v->state, ViewState::Failed);
  EXPECT_EQ(v->failure, "The server did not answer within 30 s.");
  EXPECT_EQ(v->references.error, "The server did not answer within 30 s.");
  EXPECT_FALSE(store.has_pending("sim"));
  store.read_node("sim", {1}, n, true, 2, sent.sink());
  // Two new commands join the first two. Had the expired reads stayed pending, the repeated call
  // would have been ignored.
  EXPECT_EQ(sent.commands.size(), 4u);
}

}  // namespace
}  // namespace lumvar::app::shell::node
