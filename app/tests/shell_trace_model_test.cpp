/*
 * Checks the trace model from the wire tap's records through to the texts and cells shown to the
 * user. Encoded chunks become trace entries, which reach the model either through an engine record
 * and `feed_trace_model` or directly by `insert`; the tests then read rows, decoded messages,
 * dissections and scopes back by row number. Row numbers count on for the life of a model, so they
 * differ from positions in `rows()` once old rows are gone. The later tests call the formatting
 * helpers on hand-made rows and need no model.
 */
#include <gtest/gtest.h>

#include "lumvar/app/shell/trace/model.hpp"
#include "shell_trace_fixtures.hpp"

namespace lumvar::app::shell::trace {
namespace {

using namespace trace_fixtures;
using std::chrono::milliseconds;

// A chunk as the wire tap hands it over, `ms` after a fixed start.
opc_engine::TraceEntry entry(const Bytes& bytes, bool received, std::uint32_t request_id, double ms,
                             std::optional<std::uint64_t> wire = std::nullopt) {
  opc_engine::TraceEntry e;
  e.record.bytes = bytes;
  e.record.received = received;
  e.record.request_id = request_id;
  e.record.channel_id = 9;
  e.record.token_id = 2;
  // The offset passes through a double in milliseconds, so fractions such as 8.26 survive until
  // the cast to the clock's own tick. The latency texts depend on that fraction.
  e.record.tapped_wall = opc_engine::WallTime(std::chrono::seconds(1'700'000'000)) +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double, std::milli>(ms));
  // The size on the wire travels in `extra_id`: 140 given here is shown as "140 B on the wire",
  // and an absent one leaves the size unknown for an encrypted OpenSecureChannel.
  e.extra_id = wire;
  return e;
}

// Stands in for the engine's side of the feed: a bounded ring of entries and a total that keeps
// growing when the ring drops its oldest. The gap between the two shows how many entries were
// lost.
struct Engine {
  opc_engine::ConnectionRecord record;
  explicit Engine(std::size_t ring = 100) { record.trace = opc_engine::BoundedFifo<opc_engine::TraceEntry>(ring); }
  // Ring and total must move together, because the total is what the model's `last_seen_total` is
  // measured against.
  void push(opc_engine::TraceEntry e) {
    record.trace.push(std::move(e));
    ++record.trace_total;
  }
};

// The id is written into the chunk, and the tests normally hand the same one to `entry`, so that
// `read_req(1)` and `read_resp(1)` form a pair.
Bytes read_req(std::uint32_t id) { return msg(read_request({string_node(2, "Tank.Level")}, 13), id); }
Bytes read_resp(std::uint32_t id) { return msg(read_response({data_value(opc_core::EngineValue{EngineScalar{1.0}}, 0)}), id); }

TEST(TraceModel, FeedPairsRequestsAndKeepsNumberingAcrossAReset) {
  Engine engine;
  TraceModel model;
  // Request and response share id 1 but differ in direction, and the response is tapped 8.26 ms
  // later, which both pairing texts round to 8.3.
  engine.push(entry(read_req(1), false, 1, 0));
  engine.push(entry(read_resp(1), true, 1, 8.26));
  feed_trace_model(model, engine.record);
  ASSERT_EQ(model.rows().size(), 2u);
  const MessageRow& request = model.rows()[0];
  const MessageRow& response = model.rows()[1];
  EXPECT_EQ(request.response_row, 1u);
  EXPECT_EQ(response.request_row, 0u);
  EXPECT_EQ(inspector_texts(model, request, model.decoded(0)).pairing, "answered in 8.3 ms");
  EXPECT_EQ(inspector_texts(model, response, model.decoded(1)).pairing, "8.3 ms after the request");

  // Feeding again copies nothing new.
  feed_trace_model(model, engine.record);
  EXPECT_EQ(model.rows().size(), 2u);

  // The engine's record starts counting again: the rows go, the numbers go on.
  Engine restarted;
  // The new record's total is 1, below the 2 already seen, which is how a restarted count looks to
  // the model. The next row gets number 2, so old numbers are not handed out again.
  restarted.push(entry(read_req(5), false, 5, 20));
  feed_trace_model(model, restarted.record);
  ASSERT_EQ(model.rows().size(), 1u);
  EXPECT_EQ(model.rows()[0].row, 2u);
  // The byte count covers the rows still held, so clearing the old ones has to take their bytes
  // off it.
  EXPECT_EQ(model.kept_bytes(), model.rows()[0].bytes.size());
}

TEST(TraceModel, RingOverflowResumesAtTheOldestHeldRecordAndDropsHalfMessages) {
  // The ring holds three entries while six are pushed in all, so after the first feed two entries,
  // ids 2 and 3, are lost before the model sees them.
  Engine engine(3);
  TraceModel model;
  Bytes whole = read_req(1);
  // The first chunk of a two-chunk message, then enough records to push it out of the ring.
  Bytes first = whole;
  // Byte 3 follows the three letters of the message type and tells the chunk kind: 'C' means more
  // chunks follow, 'F' marks the final one.
  first[3] = 'C';
  engine.push(entry(first, false, 1, 0));
  // Feeding now leaves the model holding an unfinished message 1 when the gap comes. Joining the
  // late final chunk to it would hide the loss.
  feed_trace_model(model, engine.record);
  for (std::uint32_t id = 2; id <= 5; ++id) engine.push(entry(read_req(id), false, id, id));
  Bytes final_chunk = whole;  // the second chunk of message 1 arrives after the loss
  engine.push(entry(final_chunk, false, 1, 9));
  feed_trace_model(model, engine.record);
  // Records 4, 5 and the final chunk of 1 are held; the final chunk stands alone.
  ASSERT_EQ(model.rows().size(), 3u);
  EXPECT_EQ(model.rows()[0].request_id, 4u);
  EXPECT_EQ(model.rows()[2].request_id, 1u);
  EXPECT_EQ(model.last_seen_total, engine.record.trace_total);
}

TEST(TraceModel, KeepsAtMostFiveThousandRows) {
  TraceModel model;
  Bytes req = read_req(1);
  // The loop gives rows 0 to 5000, one more than is kept, so row 0 goes and row 1 becomes the
  // front. The ids come from the entry, though the encoded bytes are the same each time.
  for (std::uint32_t i = 0; i < 5001; ++i) model.insert(chunk_record_of(entry(req, false, i, i)));
  EXPECT_EQ(model.rows().size(), 5000u);
  EXPECT_EQ(model.rows().front().row, 1u);
  // `decoded` takes a row number, not a position: number 0 is gone and yields null without
  // counting as a decode. Nothing was decoded during the inserts, so the first real lookup brings
  // the count to 1.
  EXPECT_EQ(model.decoded(0), nullptr);
  EXPECT_NE(model.decoded(1), nullptr);
  EXPECT_EQ(model.decode_count, 1u);
  model.decoded(1);
  EXPECT_EQ(model.decode_count, 1u);  // cached
}

TEST(TraceModel, PauseFreezesRowsAndCountsUntilFollow) {
  TraceModel model;
  for (std::uint32_t i = 0; i < 4; ++i) model.insert(chunk_record_of(entry(read_req(i), false, i, i)));
  model.insert(chunk_record_of(entry(msg(publish_request({{3, 10}})), false, 50, 5)));
  // The scope is held by reference, so changes to its pause and filter below act on the state kept
  // in the model.
  auto& scope = model.scope(std::nullopt);
  EXPECT_EQ(model.group_counts(scope).read_write, 4u);
  EXPECT_EQ(model.group_counts(scope).publish, 1u);
  // The pause stores the next number, here 5: rows 0 to 4 stay in view and those numbered 5 to 14
  // are held back, though the model still stores them.
  scope.paused_at = model.next_row_number();
  // Copied by value, because the comparison needs the list as it was before the later inserts.
  const auto before = *model.visible_rows(scope, std::nullopt);
  for (std::uint32_t i = 10; i < 20; ++i) model.insert(chunk_record_of(entry(read_req(i), false, i, i)));
  EXPECT_EQ(*model.visible_rows(scope, std::nullopt), before);
  EXPECT_EQ(model.group_counts(scope).read_write, 4u);
  EXPECT_EQ(model.rows().size(), 15u);
  scope.paused_at.reset();
  EXPECT_EQ(model.visible_rows(scope, std::nullopt)->size(), 15u);
  EXPECT_EQ(model.visible_rows(scope, std::nullopt)->front(), 14u);  // newest first

  // Filter 0 leaves the Publish group, whose only message is row 4.
  scope.filter = 0;
  EXPECT_EQ(*model.visible_rows(scope, std::nullopt), (std::vector<std::uint64_t>{4}));
  // Asking again with nothing changed must reuse the list, which the rebuild counter shows where
  // the result alone could not.
  const auto rebuilds = model.visible_rebuilds;
  model.visible_rows(scope, std::nullopt);
  EXPECT_EQ(model.visible_rebuilds, rebuilds);
}

TEST(TraceModel, SubscriptionScopeShowsItsPublishTraffic) {
  TraceModel model;
  model.insert(chunk_record_of(entry(msg(publish_request({{3, 10}})), false, 1, 0)));
  model.insert(chunk_record_of(entry(msg(publish_response(3, 11, {0})), true, 1, 1)));
  model.insert(chunk_record_of(entry(msg(publish_response(4, 11, {0})), true, 2, 2)));
  model.insert(chunk_record_of(entry(read_req(9), false, 9, 3)));
  // The scope is keyed by the client's own SubId 1, not by the server's id 3 found in the
  // messages. The link between them comes from `set_subscriptions`.
  auto& scope = model.scope(1);
  // The server has not told the subscription's id yet.
  model.set_subscriptions({{std::nullopt, std::nullopt, opc_engine::SubId{1}}});
  EXPECT_TRUE(model.visible_rows(scope, 1)->empty());
  EXPECT_EQ(trace_empty_texts(model, scope, true).title, "No Publish traffic for this subscription");
  // Row 1 reports for subscription 3, and row 0 acknowledges it and shares row 1's request id, so
  // both appear, newest first. Row 2 belongs to subscription 4 and row 3 is a Read.
  model.set_subscriptions({{3, 10, opc_engine::SubId{1}}});
  EXPECT_EQ(*model.visible_rows(scope, 1), (std::vector<std::uint64_t>{1, 0}));
  // Its own scope state: the connection's filter does not reach it.
  model.scope(std::nullopt).filter = 1;
  EXPECT_EQ(model.visible_rows(scope, 1)->size(), 2u);
}

TEST(TraceModel, InspectorTexts) {
  TraceModel model;
  // The 10 is the keep-alive count that the text below repeats as publishing intervals.
  model.set_subscriptions({{7, 10, opc_engine::SubId{1}}});
  model.insert(chunk_record_of(entry(msg(publish_response(7, 42, {})), true, 3, 0, 140)));
  auto t = inspector_texts(model, model.rows()[0], model.decoded(0));
  EXPECT_EQ(t.title, "PublishResponse");
  EXPECT_EQ(t.channel, "SecureChannelId 9 · TokenId 2 · None");
  EXPECT_EQ(t.keep_alive,
            "Nothing to report for 10 publishing intervals (MaxKeepAliveCount). Carries the next sequence number, 42, "
            "without using it; nothing to acknowledge.");
  EXPECT_EQ(t.size, fmt::format("{} B decoded · 140 B on the wire", model.rows()[0].bytes.size()));
  EXPECT_FALSE(t.security);

  // Unknown TypeId: one word.
  Bytes unknown = test_chunks::secure("MSG", 'F', 1, 1, 1, 4, Bytes{0x01, 0x00, 0x39, 0x30});
  model.insert(chunk_record_of(entry(unknown, false, 4, 1)));
  EXPECT_EQ(inspector_texts(model, model.rows()[1], nullptr).title, "UnknownRequest");

  // Two chunks joined.
  Bytes whole = read_req(6);
  // Both halves are copies of the whole message. Only the count of joined chunks is checked, so
  // the joined body need not decode, and null is passed for it.
  Bytes first = whole, second = whole;
  first[3] = 'C';
  model.insert(chunk_record_of(entry(first, false, 6, 2)));
  model.insert(chunk_record_of(entry(second, false, 6, 3)));
  EXPECT_TRUE(inspector_texts(model, model.rows().back(), nullptr).size.ends_with(" · 2 chunks"));

  // An OpenSecureChannel on an encrypted channel has no known wire size.
  model.security_mode = 2;
  model.security_policy = 1;
  Bytes rest;
  test_chunks::put_u32(rest, 0);
  test_chunks::put_str(rest, "p");
  // A length of -1 is how OPC UA's binary encoding writes a null string, so both remaining header
  // fields are empty.
  test_chunks::put_i32(rest, -1);
  test_chunks::put_i32(rest, -1);
  model.insert(chunk_record_of(entry(test_chunks::frame("OPN", 'F', rest), false, 8, 4)));
  auto opn = inspector_texts(model, model.rows().back(), nullptr);
  EXPECT_TRUE(opn.size.ends_with(" · wire size unknown (RSA)")) << opn.size;
  EXPECT_TRUE(opn.security->starts_with("This channel is encrypted. The OpenSecureChannel")) << *opn.security;
}

TEST(TraceModel, SecurityNotesFollowThePolicy) {
  struct Case {
    std::uint8_t mode, policy;
    bool opn;
    std::optional<std::string_view> has;
  };
  // An empty `has` means no note at all. Mode 1 speaks of a signature only and mode 2 of
  // ciphertext too, while an OpenSecureChannel on a signed channel gets none.
  const std::vector<Case> cases = {
      {0, 0, false, std::nullopt},
      {1, 1, false, "followed by a 32-byte HMAC-SHA256 signature."},
      {1, 2, false, "followed by a 20-byte HMAC-SHA1 signature."},
      {1, 1, true, std::nullopt},
      {2, 1, false, "they are AES-256-CBC ciphertext followed by a 32-byte HMAC-SHA256 signature"},
      {2, 2, false, "they are AES-128-CBC ciphertext followed by a 20-byte HMAC-SHA1 signature"},
      {2, 3, false, "they are AES-256-CBC ciphertext followed by a 20-byte HMAC-SHA1 signature"},
      {2, 4, false, "they are AES-128-CBC ciphertext followed by a 32-byte HMAC-SHA256 signature"},
      {2, 5, false, "they are AES-256-CBC ciphertext followed by a 32-byte HMAC-SHA256 signature"},
  };
  for (const auto& c : cases) {
    auto note = security_note(c.mode, c.policy, c.opn);
    // This must stop the test on a mismatch, because the next line dereferences `has` whenever
    // there is a note.
    ASSERT_EQ(note.has_value(), c.has.has_value()) << int(c.mode) << " " << int(c.policy);
    if (note) EXPECT_NE(note->find(*c.has), std::string::npos) << *note;
  }
}

TEST(TraceModel, GridCells) {
  MessageRow row;
  row.service = "PublishResponse";
  row.direction = 1;
  row.bytes = Bytes(1234, 0);
  // The number of decimals follows the value before rounding: 9.96 is under ten and keeps one
  // decimal, giving "10.0", while exactly 10 gives "10".
  row.round_trip_ms = 9.96;
  TracedSummary s;
  s.request_handle = 12;
  auto service = trace_cell(row, s, TraceColumn::Service);
  EXPECT_EQ(service.main, "Publish");
  EXPECT_EQ(service.secondary, " Response");
  EXPECT_EQ(trace_cell(row, s, TraceColumn::Latency).main, "10.0");
  row.round_trip_ms = 10;
  EXPECT_EQ(trace_cell(row, s, TraceColumn::Latency).main, "10");
  EXPECT_EQ(trace_cell(row, s, TraceColumn::Size).main, "1,234");
  EXPECT_EQ(trace_cell(row, s, TraceColumn::Handle).main, "12");
  // Without a Request or Response ending there is nothing to split off, so the whole name stays in
  // the main part.
  row.service = "HelloThere";
  EXPECT_EQ(trace_cell(row, s, TraceColumn::Service).main, "HelloThere");
  row.service.reset();
  EXPECT_EQ(trace_cell(row, s, TraceColumn::Service).main, "Unknown");

  // The top two bits of a status code give its severity: 0 good, 1 uncertain, 2 bad. One code of
  // each kind is enough to check tone and icon.
  const std::vector<std::tuple<std::uint32_t, Tone, std::string>> statuses = {
      {0x00000000, Tone::Faint, "\xEE\x88\xA6"}, {0x40000000, Tone::Warning, "\xEE\x86\x93"},
      {0x80000000, Tone::Danger, "\xEE\x82\x84"}};
  for (const auto& [code, tone, icon] : statuses) {
    s.status = code;
    auto cell = trace_cell(row, s, TraceColumn::Status);
    EXPECT_EQ(cell.tone, tone) << code;
    EXPECT_EQ(cell.icon, icon) << code;
  }
  // No status leaves the cell empty, unlike a status of 0, which shows the good icon.
  EXPECT_EQ(trace_cell(row, TracedSummary{}, TraceColumn::Status).main, "");
}

TEST(TraceModel, HexAndByteClasses) {
  EXPECT_EQ(hex_text(Bytes{0x0A, 0xFF}), "0A FF");
  EXPECT_EQ(hex_text(Bytes{}), "");
  // Ranges include their start and exclude their end. The group row spans 0 to 30 but must not
  // paint over its fields, and the last row runs to 40, past the 16 bytes mapped, so it has to be
  // cut at the end.
  std::vector<DissectRow> rows = {
      {"", "header", "", 0, 0, 8, false, 0},   {"", "group", "", 0, 0, 30, true, 4},
      {"", "seq", "", 0, 8, 12, false, 2},     {"", "t", "DateTime", 1, 12, 14, false, 4},
      {"", "s", "StatusCode", 1, 14, 40, false, 4}};
  auto classes = byte_class_map(16, rows);
  EXPECT_EQ(classes, (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 5, 5}));
}

TEST(TraceModel, ArrowsWalkTheVisibleList) {
  // The list runs newest first, so `true` steps towards the front: from 7 to 9. The ends do not
  // wrap, and a row not in the list, such as 5, has no neighbour.
  const std::vector<std::uint64_t> visible = {9, 7, 4};
  EXPECT_EQ(navigate_rows(visible, 9, true), std::nullopt);
  EXPECT_EQ(navigate_rows(visible, 4, false), std::nullopt);
  EXPECT_EQ(navigate_rows(visible, 7, true), 9u);
  EXPECT_EQ(navigate_rows(visible, 7, false), 4u);
  EXPECT_EQ(navigate_rows(visible, 5, false), std::nullopt);
}

TEST(TraceModel, DissectionOfARedactedActivateSession) {
  TraceModel model;
  Structure activate = default_structure("ActivateSessionRequest");
  Structure token = default_structure("UserNameIdentityToken");
  field(token, "UserName") = EngineScalar{std::optional<std::string>("operator")};
  field(token, "Password") = EngineScalar{std::optional<Bytes>(Bytes{'*', '*', '*'})};
  field(activate, "UserIdentityToken") = extension(token);
  auto e = entry(msg(activate), false, 3, 0);
  // The mark is set on the entry before it becomes a chunk record. The bytes hold only asterisks,
  // so the note about redaction has to come from this flag.
  e.record.redacted = true;
  model.insert(chunk_record_of(e));
  const auto* d = model.dissect(0);
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->error);
  bool seen = false;
  for (const auto& r : d->rows) {
    // Group rows are skipped so that only the field's own value is checked; `seen` then proves
    // that the loop met it.
    if (r.name == "Password" && !r.group) {
      seen = true;
      EXPECT_EQ(r.value, "password redacted");
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(d->classes.size(), model.rows()[0].bytes.size());
  // Comparing pointers shows that the same dissection is handed back, not an equal one built
  // again.
  EXPECT_EQ(model.dissect(0), d);  // kept while the same row is asked for
}

}  // namespace
}  // namespace lumvar::app::shell::trace
