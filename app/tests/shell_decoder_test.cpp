/*
 * Checks the chunk decoder without drawing it: load_text parses pasted hex into the state's
 * result, which holds messages, an error or an empty marker, and fills one list of field rows per
 * message. The notes, label and size line are then worked out from a parsed message. Further tests
 * cover built-in samples, damaged input, messages split over two chunks, and the small helpers for
 * keyboard movement and offsets. The last one takes the publish sample from recorded traces.
 */
#include <gtest/gtest.h>

#include "lumvar/app/shell/decoder/decoder.hpp"
#include "opc_core/status.hpp"
#include "shell_trace_fixtures.hpp"

namespace lumvar::app::shell::decoder {
namespace {

using opc_core::PastedMessage;

// std::get throws when the text gave an error or nothing, so a test that expects messages fails
// there and does not read a wrong alternative.
const std::vector<PastedMessage>& messages(const ChunkDecoderState& s) {
  return std::get<std::vector<PastedMessage>>(s.result);
}

}  // namespace
// Stands between the two unnamed namespaces on purpose: gtest finds PrintTo by argument-dependent
// lookup, which does not see into an unnamed namespace. Inside one, failed comparisons would print
// raw bytes.
void PrintTo(const PasteNote& n, std::ostream* os) { *os << "{" << n.text << ", tone " << int(n.tone) << "}"; }
namespace {

std::vector<std::string> note_texts(const PastedMessage& m) {
  std::vector<std::string> out;
  for (const auto& n : pasted_message_notes(m)) out.push_back(n.text);
  return out;
}

TEST(ChunkDecoder, StartsWithThePublishResponseSample) {
  auto s = initial_decoder_state();
  EXPECT_EQ(s.sample, kPublishResponse);
  ASSERT_EQ(messages(s).size(), 1u);
  const auto& m = messages(s)[0];
  EXPECT_EQ(m.bytes.size(), 193u);
  EXPECT_FALSE(m.dissection.error) << m.dissection.error->text();
  EXPECT_EQ(message_label(m), "MSG · PublishResponse");
  EXPECT_EQ(size_line(m), "193 bytes");
  auto summary = trace::decode_traced_message(m.bytes, false);
  EXPECT_EQ(summary.summary, "sub 1 · seq 4232 · 3 values");
  // rows runs parallel to the messages, so one message means one row list.
  EXPECT_EQ(s.rows.size(), 1u);
  EXPECT_FALSE(s.rows[0].empty());
}

TEST(ChunkDecoder, BuiltInSamples) {
  struct Case {
    std::uint8_t sample;
    std::size_t length;
    std::vector<PasteNote> notes;
  };
  // The expected length and the "MessageSize" note must agree: the note compares the header's own
  // size with the bytes pasted. The error sample adds a third note with its status code, at tone
  // 2.
  const std::vector<Case> cases = {
      {kReadRequest, 141, {{"MSG · ReadRequest", "\xEE\x88\xA6", 0}, {"MessageSize 141 matches", "\xEE\x81\xAC", 0}}},
      {kHello, 67, {{"HEL", "\xEE\x88\xA6", 0}, {"MessageSize 67 matches", "\xEE\x81\xAC", 0}}},
      {kError, 45,
       {{"ERR", "\xEE\x88\xA6", 0}, {"MessageSize 45 matches", "\xEE\x81\xAC", 0},
        {opc_core::status_code_label(0x80130000), "", 2}}},
  };
  for (const auto& c : cases) {
    ChunkDecoderState s;
    load_text(s, sample_text(c.sample), c.sample);
    ASSERT_EQ(messages(s).size(), 1u) << int(c.sample);
    const auto& m = messages(s)[0];
    EXPECT_EQ(m.bytes.size(), c.length) << int(c.sample);
    EXPECT_EQ(pasted_message_notes(m), c.notes) << int(c.sample);
  }
  // The Hello's endpoint is decoded.
  ChunkDecoderState hel;
  load_text(hel, sample_text(kHello), kHello);
  bool url = false;
  // Every row is searched, so the test does not depend on the position of the endpoint among the
  // fields.
  for (const auto& r : hel.rows[0]) url |= r.value.find("opc.tcp://localhost:4841/opc-lumvar") != std::string::npos;
  EXPECT_TRUE(url);
}

TEST(ChunkDecoder, TruncatedChunkSaysWhatIsMissing) {
  ChunkDecoderState s;
  load_text(s, sample_text(kTruncated), kTruncated);
  // Each byte is two digits and a space, with no space after the last: 70 * 3 - 1 = 209
  // characters.
  EXPECT_EQ(s.text.size(), 70u * 3 - 1);
  const auto& m = messages(s)[0];
  auto notes = pasted_message_notes(m);
  ASSERT_GE(notes.size(), 2u);
  // The decoding failure comes first, at tone 2; the size mismatch that explains it follows at
  // tone 1.
  EXPECT_EQ(notes[0].tone, 2);
  EXPECT_TRUE(notes[0].text.starts_with("Stopped at byte ")) << notes[0].text;
  EXPECT_EQ(notes[1], (PasteNote{"header says 141 bytes, pasted 70", "\xEE\x86\x93", 1}));
}

TEST(ChunkDecoder, HexTextErrorsAndSeparators) {
  ChunkDecoderState s;
  load_text(s, "4D 5", kTyped);
  ASSERT_TRUE(std::holds_alternative<opc_core::PasteError>(s.result));
  // Characters are counted from 1 and include spaces: in "4D 5" the lone digit is the fourth.
  EXPECT_EQ(std::get<opc_core::PasteError>(s.result).message(), "\"5\" at character 4 has an odd number of hex digits");
  load_text(s, "4G", kTyped);
  EXPECT_EQ(std::get<opc_core::PasteError>(s.result).message(), "character 2 ('G') is not a hex digit");
  // Blank text is its own result, so an empty box is not reported as a mistake.
  load_text(s, "  ", kTyped);
  EXPECT_TRUE(std::holds_alternative<opc_core::PasteEmpty>(s.result));

  ChunkDecoderState plain, other;
  load_text(plain, "4D 53", kTyped);
  // A 0x prefix, commas, colons, dashes and lower-case digits must all give the same two bytes as
  // the spaced form.
  for (std::string_view text : {"0x4D,0x53", "4D:53", "4d-53"}) {
    load_text(other, text, kTyped);
    EXPECT_EQ(messages(other)[0].bytes, messages(plain)[0].bytes) << text;
  }
}

TEST(ChunkDecoder, ManyMessagesAndTwoChunkJoins) {
  std::string text;
  // Messages are split by their own sizes, and the space left after the last one must not start a
  // sixteenth.
  for (int i = 0; i < 15; ++i) text += sample_text(kHello) + " ";
  ChunkDecoderState s;
  load_text(s, text, kTyped);
  EXPECT_EQ(messages(s).size(), 15u);

  // The body of one complete message is cut at byte 40 into two chunks. Its first 24 bytes are
  // chunk headers, left out because each new chunk gets its own. 'C' marks a chunk with more to
  // follow, 'F' the final one.
  auto whole = trace_fixtures::msg(trace_fixtures::read_request({opc_core::NodeId{0, std::uint32_t{2258}}}, 13));
  auto first = test_chunks::secure("MSG", 'C', 1, 1, 100, 7, opc_core::Bytes(whole.begin() + 24, whole.begin() + 40));
  auto second = test_chunks::secure("MSG", 'F', 1, 1, 101, 7, opc_core::Bytes(whole.begin() + 40, whole.end()));
  load_text(s, trace::hex_text(first) + " " + trace::hex_text(second), kTyped);
  ASSERT_EQ(messages(s).size(), 1u);
  const auto& m = messages(s)[0];
  EXPECT_EQ(m.chunk_count, 2u);
  EXPECT_FALSE(m.dissection.error);
  EXPECT_EQ(note_texts(m)[1], "2 chunks joined, sizes match");
  // The joined size counts the headers once, the pasted size counts those of both chunks.
  EXPECT_EQ(size_line(m), fmt::format("{} bytes joined from {} pasted", whole.size(), first.size() + second.size()));

  load_text(s, trace::hex_text(first), kTyped);
  EXPECT_EQ(note_texts(messages(s)[0]).back(), "the final chunk of this message is not pasted");
}

TEST(ChunkDecoder, FieldNavigationAndOffsets) {
  using K = ArrowKey;
  // nullopt means that the key does not move the selection. Down with nothing selected picks row
  // 0, both ends stop without wrapping, and a true third argument blocks even the move from 2 to
  // 3.
  EXPECT_EQ(field_row_navigation(std::nullopt, 0, false, K::Down), std::nullopt);
  EXPECT_EQ(field_row_navigation(std::nullopt, 5, false, K::Down), 0u);
  EXPECT_EQ(field_row_navigation(std::nullopt, 5, false, K::Up), std::nullopt);
  EXPECT_EQ(field_row_navigation(0, 5, false, K::Up), std::nullopt);
  EXPECT_EQ(field_row_navigation(2, 5, false, K::Up), 1u);
  EXPECT_EQ(field_row_navigation(4, 5, false, K::Down), std::nullopt);
  EXPECT_EQ(field_row_navigation(2, 5, true, K::Down), std::nullopt);
  // The end is exclusive, so 20 to 21 is shown as 20 to 20. The literal is split because a hex
  // escape takes every hex digit that follows and would swallow the "20".
  EXPECT_EQ(offset_text(20, 21), "20\xE2\x80\x93" "20");
  EXPECT_EQ(offset_text(20, 20), "20");
  EXPECT_EQ(reveal_line(40), 1u);
  EXPECT_EQ(reveal_line(5), 0u);
}

TEST(ChunkDecoder, PublishSamplePrefersTheSimulatorsNewestDataMessage) {
  std::map<std::string, trace::TraceModel> traces;
  auto& sim = traces["sim"];
  auto data = trace_fixtures::msg(trace_fixtures::publish_response(2, 5, {0}), 1);
  // The keep-alive is the newer response but carries no values, so the sample has to skip it and
  // take the older data message.
  auto keep_alive = trace_fixtures::msg(trace_fixtures::publish_response(2, 6, {}), 2);
  opc_core::ChunkRecord r;
  r.direction = 1;
  r.bytes = data;
  r.request_id = 1;
  sim.insert(r);
  r.bytes = keep_alive;
  r.request_id = 2;
  sim.insert(r);
  EXPECT_EQ(sample_text(kPublishResponse, &traces), trace::hex_text(data));
  // This leaves the sim reference dangling, so it must not be used from here on. With no trace to
  // draw from, the built-in sample is returned.
  traces.clear();
  EXPECT_EQ(sample_text(kPublishResponse, &traces), sample_text(kPublishResponse));
}

}  // namespace
}  // namespace lumvar::app::shell::decoder
