/*
 * Tests the joining of message chunks, first directly through join_chunks and then through a
 * TraceLog that is fed one chunk record at a time. The helpers build chunks with a 24-byte prefix
 * and a uniform body, so a joined message can be read back as a short list of fill bytes. In the
 * log tests a record passed to insert either waits in pending or completes a row in messages,
 * where a response is linked with the row of its request. The tests also cover the limits on both
 * containers and check that the log keeps its own copy of the bytes.
 */
#include <gtest/gtest.h>

#include "chunk_builder.hpp"
#include "opc_core/reassemble.hpp"

namespace reassemble_test {

using namespace opc_core;
using namespace test_chunks;

namespace {

// A MSG chunk of `total` bytes whose body bytes all equal `fill`.
Bytes chunk(char type, std::uint32_t seq, std::size_t total, std::uint8_t fill, std::uint32_t request = 1,
            std::string_view msg = "MSG") {
  // The total must be at least 24, because the subtraction is unsigned and would wrap to a huge
  // size. A total of 30 gives a 6-byte body.
  Bytes body(total - 24, fill);
  return secure(msg, type, 1, 2, seq, request, body);
}

// Runs of equal body bytes collapse to one entry, so three 6-byte bodies filled with 5, 6 and 7
// give {5, 6, 7}. Neighbouring chunks need different fills, or they would merge into one entry.
std::vector<std::uint8_t> fills(const Bytes& joined) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 24; i < joined.size(); ++i)
    if (out.empty() || out.back() != joined[i]) out.push_back(joined[i]);
  return out;
}

// A message as two chunks: the first 6 bytes of its body, then the rest with the next sequence number.
std::pair<Bytes, Bytes> in_two_chunks(const Bytes& message) {
  // The message must hold at least 30 bytes, or these iterators run past its end.
  Bytes first(message.begin(), message.begin() + 30);
  // Byte 3 is the chunk type. Only the first piece becomes 'C'; the second keeps the type copied
  // from the message, which is 'F' for both callers.
  first[3] = 'C';
  Bytes second(message.begin(), message.begin() + 24);
  second.insert(second.end(), message.begin() + 30, message.end());
  // Only the lowest byte of the sequence number is raised, with no carry, so it must be below 255
  // in the message. The callers pass sequence number 6, which gives 7 here.
  second[16] = static_cast<std::uint8_t>(message[16] + 1);
  return {first, second};
}

}  // namespace

TEST(JoinChunks, OrderAndRules) {
  struct Case {
    std::vector<Bytes> chunks;
    std::vector<std::uint8_t> order;  // fill bytes of the joined body, in order
    std::optional<JoinError> error;
  };
  std::vector<Case> cases;
  // In sequence order the chunks are 5, 6, 7, so the last one is the 'C' chunk with number 7 and
  // the message has no final end. The 'F' in the middle does not count.
  cases.push_back({{chunk('C', 7, 30, 7), chunk('C', 5, 30, 5), chunk('F', 6, 30, 6)}, {}, JoinError{JoinError::Kind::NotFinal, 0, 0, 24, ChunkType::from_byte('C')}});
  cases.push_back({{chunk('F', 7, 30, 7), chunk('C', 5, 30, 5), chunk('C', 6, 30, 6)}, {5, 6, 7}, std::nullopt});
  // Sequence numbers wrap, so 4294967295 comes before 0 and 0 before 1. A plain numeric sort would
  // give the fills {1, 3, 2}.
  cases.push_back({{chunk('C', 0, 30, 1), chunk('C', 4294967295u, 30, 2), chunk('F', 1, 30, 3)}, {2, 1, 3}, std::nullopt});
  Bytes short_chunk(20, 0);
  // The error names the chunk at index 1, its 20 bytes and the 24 it needs.
  cases.push_back({{chunk('C', 0, 30, 1), short_chunk}, {}, JoinError{JoinError::Kind::ChunkTooShort, 1, 20, 24, {}}});
  // The chunk types and sequence numbers are fine here; the OPN message type alone makes the join
  // fail.
  cases.push_back({{chunk('C', 0, 30, 1, 1, "OPN"), chunk('F', 1, 30, 1, 1, "OPN")}, {}, JoinError{JoinError::Kind::NotJoinable}});
  cases.push_back({{}, {}, JoinError{JoinError::Kind::NoChunks}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = join_chunks(std::span<const Bytes>(cases[i].chunks));
    if (cases[i].error) {
      ASSERT_FALSE(r.has_value()) << i;
      EXPECT_EQ(r.error(), *cases[i].error) << i;
    } else {
      ASSERT_TRUE(r.has_value()) << i;
      EXPECT_EQ(fills(*r), cases[i].order) << i;
    }
  }
  // A single chunk that is not a MSG comes back unchanged, whereas the two OPN chunks above are
  // refused.
  Bytes hel = frame("HEL", 'F', Bytes(4, 9));
  EXPECT_EQ(*join_chunks(std::span<const Bytes>(&hel, 1)), hel);

  // A last chunk of type 'A' replaces the whole message: the result is that chunk alone, and the
  // body of the 'C' chunk is dropped.
  std::vector<Bytes> aborted = {chunk('C', 1, 30, 1), chunk('A', 2, 40, 2)};
  EXPECT_EQ(*join_chunks(std::span<const Bytes>(aborted)), aborted[1]);

  std::vector<Bytes> three = {chunk('C', 1, 100, 1), chunk('C', 2, 80, 2), chunk('F', 3, 60, 3)};
  auto joined = *join_chunks(std::span<const Bytes>(three));
  // One 24-byte prefix is kept and the three bodies follow it: 24 + 76 + 56 + 36 = 192.
  EXPECT_EQ(joined.size(), 192u);
  EXPECT_EQ(joined[3], 'F');
  // The length field has to be rewritten for the joined size; its low byte comes first.
  EXPECT_EQ(joined[4] | (joined[5] << 8), 192);
}

TEST(TraceLog, JoinsNamesAndPairs) {
  TraceLog log;
  log.max_messages = 3;
  auto record = [](Bytes b, std::uint8_t dir, std::uint32_t req, std::int64_t sec, std::uint32_t nanos = 0) {
    ChunkRecord r;
    r.bytes = std::move(b);
    r.direction = dir;
    r.request_id = req;
    r.time_seconds = sec;
    r.time_nanos = nanos;
    r.count = 10;
    return r;
  };
  auto read = secure("MSG", 'F', 1, 2, 5, 42, body_of(test_chunks::default_structure("ReadRequest")));
  ChunkReassembly::insert(log, record(read, 0, 42, 100));
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0].service, "ReadRequest");

  // A two-chunk response.
  auto resp = secure("MSG", 'F', 1, 2, 6, 42, body_of(test_chunks::default_structure("ReadResponse")));
  auto [first, second] = in_two_chunks(resp);
  // The request is at 100 s, this chunk at 100.25 s and the second at 101 s. The expected 250 ms
  // shows that the round trip ends at the first chunk of the response.
  auto r1 = record(first, 1, 42, 100, 250'000'000);
  // Only the first chunk carries the flag, yet the joined row must have it.
  r1.flag = true;
  ChunkReassembly::insert(log, r1);
  EXPECT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.pending.size(), 1u);
  auto r2 = record(second, 1, 42, 101);
  r2.count.reset();
  ChunkReassembly::insert(log, r2);
  ASSERT_EQ(log.messages.size(), 2u);
  const auto& row = log.messages[1];
  EXPECT_EQ(row.service, "ReadResponse");
  EXPECT_EQ(row.bytes.size(), resp.size());
  EXPECT_EQ(row.request_row, 0u);
  EXPECT_DOUBLE_EQ(*row.round_trip_ms, 250.0);
  EXPECT_TRUE(row.flag);
  EXPECT_FALSE(row.count.has_value());  // one chunk lacked it
  // The link is stored on both rows, so completing the response also updates the older request
  // row.
  EXPECT_EQ(log.messages[0].response_row, 1u);
  EXPECT_TRUE(log.pending.empty());

  // A response whose request was trimmed gets no pairing.
  ChunkReassembly::insert(log, record(read, 0, 43, 200));
  // Row 2 is the request just inserted. The entry attached to it must go when that row is trimmed.
  log.row_data[2] = 1;
  for (std::uint32_t k = 0; k < 3; ++k) ChunkReassembly::insert(log, record(frame("HEL", 'F', {}), 0, 1000 + k, 300));
  EXPECT_EQ(log.messages.size(), 3u);
  // Row numbers keep counting after a trim and are not positions: rows 0 to 2 are gone and the
  // front is row 3.
  EXPECT_EQ(log.messages.front().row, 3u);
  EXPECT_FALSE(log.row_data.contains(2));
  ChunkReassembly::insert(log, record(resp, 1, 43, 400));
  EXPECT_FALSE(log.messages.back().request_row.has_value());
  // The running total must shrink with each trimmed row, so it is compared with a fresh sum over
  // the rows that remain.
  std::size_t bytes = 0;
  for (const auto& m : log.messages) bytes += m.bytes.size();
  EXPECT_EQ(log.total_bytes, bytes);
}

TEST(TraceLog, PendingMessagesAreBounded) {
  TraceLog log;
  for (std::uint32_t req = 0; req < 300; ++req) {
    ChunkRecord r;
    // No request here gets a final chunk, so nothing completes and 300 messages would stay open.
    // At most 256 may wait, and the newest, 299, must be among them.
    r.bytes = secure("MSG", 'C', 1, 1, req, req, Bytes(4, 0));
    r.request_id = req;
    ChunkReassembly::insert(log, r);
    EXPECT_LE(log.pending.size(), 256u);
  }
  EXPECT_TRUE(log.pending.contains(PendingKey{0, 299}));
}

TEST(TraceLog, ChunksHandedInOneReusedRecordAreKeptAsTheyWere) {
  // A reader walking a file in blocks hands each chunk in the same record, overwritten for the next.
  auto read = secure("MSG", 'F', 1, 2, 5, 42, body_of(test_chunks::default_structure("ReadRequest")));
  auto resp = secure("MSG", 'F', 1, 2, 6, 42, body_of(test_chunks::default_structure("ReadResponse")));
  auto [first, second] = in_two_chunks(resp);
  TraceLog log;
  ChunkRecord reused;
  reused.request_id = 42;
  auto hand = [&](const Bytes& chunk, std::uint8_t direction) {
    reused.bytes.assign(chunk.begin(), chunk.end());
    reused.direction = direction;
    ChunkReassembly::insert(log, reused);
    // Overwriting the buffer after each insert exposes a log that only refers to it: such a row or
    // pending chunk would show 0xEE bytes.
    std::fill(reused.bytes.begin(), reused.bytes.end(), 0xEE);
  };
  hand(read, 0);
  hand(first, 1);
  hand(second, 1);
  ASSERT_EQ(log.messages.size(), 2u);
  EXPECT_EQ(log.messages[0].bytes, read);
  EXPECT_EQ(log.messages[0].service, "ReadRequest");
  // The whole message matches, prefix included, so the join keeps sequence number 6 from the first
  // chunk and takes 'F' from the last.
  EXPECT_EQ(log.messages[1].bytes, resp);
  EXPECT_EQ(log.messages[1].service, "ReadResponse");
  EXPECT_EQ(log.messages[1].request_row, 0u);
}

}  // namespace reassemble_test
