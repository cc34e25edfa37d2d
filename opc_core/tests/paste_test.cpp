/*
 * Tests how pasted hex text becomes decoded messages. decode_pasted_chunks gives one of three
 * results: an error that names a character, an empty result, or a list of messages. The first test
 * covers the text rules and the decoder state. The second builds binary chunks, prints them as hex
 * and checks how they are cut, joined by request and annotated.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chunk_builder.hpp"
#include "opc_core/paste.hpp"

namespace paste_test {

using namespace opc_core;
using namespace test_chunks;

namespace {

// The trailing space keeps two dumps apart when a test joins them with +.
std::string hex(const Bytes& b) {
  std::string out;
  for (auto x : b) out += fmt::format("{:02X} ", x);
  return out;
}

Bytes hello() {
  Bytes b;
  put_u32(b, 0);
  put_u32(b, 65536);
  put_u32(b, 65536);
  put_u32(b, 0);
  put_u32(b, 0);
  put_str(b, "opc.tcp://x");
  return frame("HEL", 'F', b);
}

// std::get throws if the result is an error or empty. The reference points into r, so a caller
// that passes a temporary must copy the vector or finish within the same expression.
const std::vector<PastedMessage>& messages(const PasteResult& r) { return std::get<std::vector<PastedMessage>>(r); }

}  // namespace

TEST(PastedChunks, HexText) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
    std::size_t bytes;
  };
  // Positions count from 1: the 'G' in "4D 53 4G" is character 8. An odd digit count is reported
  // at the start of its group, with any 0x included. The literal after \x07 is split because the
  // escape would otherwise swallow the digits 53.
  const Case cases[] = {
      {"", std::nullopt, 0},
      {" ,-:;\t\n ", std::nullopt, 0},
      {"4D 53 4G", "character 8 ('G') is not a hex digit", 0},
      {"4D5 53", "\"4D5\" at character 1 has an odd number of hex digits", 0},
      {"53 0x4D5", "\"0x4D5\" at character 4 has an odd number of hex digits", 0},
      {"4D\x07" "53", "character 3 (U+0007) is not a hex digit", 0},
      {"é4", "character 1 ('é') is not a hex digit", 0},
  };
  for (const auto& c : cases) {
    auto r = decode_pasted_chunks(c.text);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<PasteError>(r)) << c.text;
      EXPECT_EQ(std::get<PasteError>(r).message(), *c.error);
    } else {
      EXPECT_TRUE(std::holds_alternative<PasteEmpty>(r)) << c.text;
    }
  }
  for (std::string_view same : {"4D5347", "4d:53:47", "0x4D 0x53 0x47", "4D53 47"}) {
    auto r = decode_pasted_chunks(same);
    ASSERT_EQ(messages(r).size(), 1u) << same;
    EXPECT_EQ(messages(r)[0].bytes, (Bytes{'M', 'S', 'G'}));
  }
  // Pasting the same text again still counts as a decode, so the counter reaches 2.
  ChunkDecoderState state;
  reassemble_pasted_chunks(state, "00");
  reassemble_pasted_chunks(state, "00");
  EXPECT_EQ(state.decode_counter, 2u);
  EXPECT_EQ(state.text, "00");
}

TEST(PastedChunks, CuttingGroupingAndNotes) {
  // A HEL whose MessageSize is 2 more than pasted.
  Bytes h = hello();
  Bytes big = h;
  big.resize(h.size() - 2);
  auto r = messages(decode_pasted_chunks(hex(big)));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].size_mismatch, (SizeMismatch{0, static_cast<std::uint32_t>(h.size()), h.size() - 2}));
  EXPECT_EQ(r[0].error_text, fmt::format("message ends at byte {}, Hello.EndpointUrl needs 2 more bytes", h.size() - 2));

  EXPECT_EQ(messages(decode_pasted_chunks(hex(h) + hex(h))).size(), 2u);

  Bytes body = body_of(default_structure("ReadRequest"));
  Bytes msg = secure("MSG", 'F', 1, 1, 1, 5, body);
  Bytes stray = msg;
  stray.insert(stray.end(), {0xAA, 0xBB, 0xCC});
  // Bytes after a complete message do not start a new one here; they are counted as its trailing
  // bytes.
  auto s = messages(decode_pasted_chunks(hex(stray)));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].dissection.trailing, 3u);

  // The body is split after 10 bytes, so ReadRequest can only be decoded once both parts are
  // joined.
  Bytes c1 = secure("MSG", 'C', 1, 1, 1, 5, Bytes(body.begin(), body.begin() + 10));
  Bytes f1 = secure("MSG", 'F', 1, 1, 2, 5, Bytes(body.begin() + 10, body.end()));
  auto joined = messages(decode_pasted_chunks(hex(c1) + hex(f1)));
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].chunk_count, 2u);
  EXPECT_FALSE(joined[0].join_note.has_value());
  // The streamed text is evaluated only when the check fails, which is when error_text holds a
  // value.
  EXPECT_FALSE(joined[0].error_text.has_value()) << *joined[0].error_text;
  EXPECT_EQ(joined[0].dissection.body_schema, "ReadRequest");
  EXPECT_EQ(joined[0].byte_classes[0], 1);
  EXPECT_EQ(joined[0].byte_classes[16], 2);
  EXPECT_EQ(joined[0].byte_classes[24], 3);

  // The same tail as f1, but with 6 in place of 5 as the last number, so it must not complete c1.
  Bytes f2 = secure("MSG", 'F', 1, 1, 2, 6, Bytes(body.begin() + 10, body.end()));
  auto apart = messages(decode_pasted_chunks(hex(c1) + hex(f2)));
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_TRUE(apart[0].final_missing);
  EXPECT_EQ(apart[0].dissection.nodes.back().value, "intermediate chunk, not reassembled");

  Bytes opn = secure("OPN", 'F', 1, 1, 1, 5, Bytes(8, 0));
  EXPECT_EQ(messages(decode_pasted_chunks(hex(opn) + hex(c1))).size(), 2u);

  // Two intermediate chunks still join into one message, which is then marked as lacking its end.
  Bytes c2 = secure("MSG", 'C', 1, 1, 2, 5, Bytes(4, 0));
  auto unfinished = messages(decode_pasted_chunks(hex(c1) + hex(c2)));
  ASSERT_EQ(unfinished.size(), 1u);
  EXPECT_EQ(unfinished[0].join_note, "the message ends with Intermediate, not a final chunk");
  EXPECT_TRUE(unfinished[0].final_missing);

  Bytes err;
  put_u32(err, 0x80AE0000);
  put_str(err, "closed");
  auto e = messages(decode_pasted_chunks(hex(frame("ERR", 'F', err))));
  EXPECT_EQ(e[0].error_status, 0x80AE0000u);
  std::size_t status_bytes = 0;
  // The comparison adds 1 for each byte of class 5, and only the four bytes of the status code may
  // have it.
  for (auto c : e[0].byte_classes) status_bytes += c == 5;
  EXPECT_EQ(status_bytes, 4u);
}

}  // namespace paste_test
