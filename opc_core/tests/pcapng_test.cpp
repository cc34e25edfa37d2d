/*
 * Tests writing and reading of chunk traces as pcapng files. The writer tests pin the exact bytes
 * of the file header and the packet blocks. The reader tests put a header and blocks together,
 * damage copies at known offsets and check the records and notes that come back. Reading a whole
 * file, walking it in place, feeding it in pieces and walking a stream must agree on the same
 * bytes. The last test lets tshark read a written file, and is skipped where tshark is not
 * installed.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <streambuf>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "opc_core/pcapng.hpp"
#include "opc_core/pcapng_walk.hpp"

namespace pcapng_test {

using namespace opc_core;

namespace {

Bytes header() { return write_pcapng_header("OPC Lumvar 0.1.1"); }

// A received record is a MSG with token 77, a sent one an OPN without a token, so the direction
// also decides the token flag and field. chunk_size must be at least 3, since the type letters
// overwrite the first three bytes.
TraceRecord record(bool received, std::size_t chunk_size) {
  TraceRecord r;
  r.received = received;
  if (received) r.token_id = 77;
  r.secure_channel_id = 5;
  r.sequence_number = 9;
  r.request_id = 11;
  r.chunk = Bytes(chunk_size, 0xAB);
  const char* type = received ? "MSG" : "OPN";
  std::copy(type, type + 3, r.chunk.begin());
  return r;
}

// Reads little-endian whatever the host's byte order. Each byte is widened first so that the shift
// by 24 stays unsigned.
std::uint32_t u32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// Turns the 4-byte fields at the given offsets from little-endian to big-endian. b is a copy, so
// the caller's block stays as it was.
Bytes swap_words(Bytes b, std::initializer_list<std::size_t> at) {
  for (auto a : at) std::reverse(b.begin() + static_cast<long>(a), b.begin() + static_cast<long>(a) + 4);
  return b;
}

}  // namespace

TEST(Pcapng, HeaderBlocksExactly) {
  Bytes h = header();
  // The section block takes 52 bytes and the interface block 116, together 168. The offsets below
  // depend on this, and so do the tests that patch header bytes.
  ASSERT_EQ(h.size(), 168u);
  const std::uint8_t shb_start[] = {0x0A, 0x0D, 0x0D, 0x0A, 52, 0, 0, 0, 0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 16, 0};
  EXPECT_TRUE(std::equal(std::begin(shb_start), std::end(shb_start), h.begin()));
  EXPECT_EQ(std::string(h.begin() + 28, h.begin() + 44), "OPC Lumvar 0.1.1");
  EXPECT_EQ(u32(h, 44), 0u);
  // A block repeats its length at its end: 52 at offset 4 and at 48, and 116 at 56 and at 164.
  EXPECT_EQ(u32(h, 48), 52u);
  EXPECT_EQ(u32(h, 52), 1u);
  EXPECT_EQ(u32(h, 56), 116u);
  EXPECT_EQ(h[60] | (h[61] << 8), 147);
  EXPECT_EQ(u32(h, 64), 0u);
  EXPECT_EQ(h[68] | (h[69] << 8), 2);
  EXPECT_EQ(h[70] | (h[71] << 8), 13);
  // The 13 characters end at 85 and are padded to a multiple of 4, so the next option starts at
  // 88.
  EXPECT_EQ(std::string(h.begin() + 72, h.begin() + 85), "opc-ua-chunks");
  EXPECT_EQ(h[88] | (h[89] << 8), 3);
  EXPECT_EQ(h[90] | (h[91] << 8), 68);
  EXPECT_EQ(std::string(h.begin() + 92, h.begin() + 160),
            "OPC UA plaintext chunks: a 24-byte OPC Lumvar header, then the chunk");
  EXPECT_EQ(u32(h, 160), 0u);
  EXPECT_EQ(u32(h, 164), 116u);
  Bytes opt;
  // An option's length field has 16 bits, so 70000 bytes are cut to 65535. One byte of padding and
  // the 4 bytes of code and length make 65540.
  write_pcapng_option(opt, 9, Bytes(70000, 1));
  EXPECT_EQ(opt.size(), 4u + 65535u + 1u);
}

TEST(Pcapng, PacketBlocks) {
  Bytes sent = write_chunk_record_header(record(false, 56), 0x123456789ALL);
  // 28 bytes of block fields, the 24-byte record header, 56 bytes of chunk and the 4-byte closing
  // length make 112. The packet length at 20 and 24 counts only 24 + 56 = 80.
  ASSERT_EQ(sent.size(), 112u);
  EXPECT_EQ(u32(sent, 0), 6u);
  EXPECT_EQ(u32(sent, 4), 112u);
  // The 64-bit time is stored as two words, the high one first: 0x123456789A becomes 0x12 and
  // 0x3456789A.
  EXPECT_EQ(u32(sent, 12), 0x12u);
  EXPECT_EQ(u32(sent, 16), 0x3456789Au);
  EXPECT_EQ(u32(sent, 20), 80u);
  EXPECT_EQ(u32(sent, 24), 80u);
  const std::uint8_t sent_header[] = {1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 11, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(sent_header), std::end(sent_header), sent.begin() + 28));
  EXPECT_EQ(u32(sent, 108), 112u);

  // A time before 0 is written as 0. The chunk of 57 bytes ends at 28 + 24 + 57 = 109, so three
  // bytes of padding precede the closing length at 112.
  Bytes received = write_chunk_record_header(record(true, 57), -5);
  ASSERT_EQ(received.size(), 116u);
  EXPECT_EQ(u32(received, 12), 0u);
  EXPECT_EQ(u32(received, 16), 0u);
  // Byte 29 holds the flags. A received record with a token gives 3, and an extra value adds 4, as
  // checked below.
  EXPECT_EQ(received[29], 3);
  EXPECT_EQ(u32(received, 36), 77u);
  EXPECT_EQ(received[108], 0xAB);
  EXPECT_EQ(received[109], 0);  // padding
  EXPECT_EQ(received[111], 0);
  EXPECT_EQ(u32(received, 112), 116u);

  auto with_extra = record(false, 4);
  with_extra.extra = 99;
  EXPECT_EQ(write_chunk_record_header(with_extra, 0)[29], 4);
  // 1 << 32 is one more than 32 bits can hold, so the flag stays clear and a reader is not told of
  // an extra value.
  with_extra.extra = 1ull << 32;
  EXPECT_EQ(write_chunk_record_header(with_extra, 0)[29], 0);
}

TEST(Pcapng, ReaderRoundTripAndRefusals) {
  Bytes file = header();
  auto a = write_chunk_record_header(record(false, 56), 1000);
  auto b = write_chunk_record_header(record(true, 57), 2000);
  file.insert(file.end(), a.begin(), a.end());
  // Kept so that the damage below lands in the second packet block, leaving the first one
  // readable.
  std::size_t second_block = file.size();
  file.insert(file.end(), b.begin(), b.end());
  auto ok = read_trace_pcapng(file);
  ASSERT_EQ(ok.records.size(), 2u);
  EXPECT_EQ(ok.message_count, 0u);
  EXPECT_EQ(ok.records[0].timestamp_micros, 1000u);
  EXPECT_FALSE(ok.records[0].received);
  EXPECT_FALSE(ok.records[0].token_id.has_value());
  EXPECT_EQ(ok.records[1].token_id, 77u);
  EXPECT_EQ(ok.records[1].chunk, record(true, 57).chunk);

  struct Case {
    Bytes file;
    std::size_t records;
    std::string first_message;
  };
  std::vector<Case> cases;
  // The file starts directly with a packet block, so there is no section header to give the byte
  // order.
  cases.push_back({a, 0, "trace.pcapng: not a pcapng file: no section header at byte 0"});
  // The four bytes replace the magic at offset 8. Read as little-endian they give 0xa1b2c3d4, the
  // magic of the older pcap format.
  Bytes pcap_magic = header();
  pcap_magic[8] = 0xD4;
  pcap_magic[9] = 0xC3;
  pcap_magic[10] = 0xB2;
  pcap_magic[11] = 0xA1;
  cases.push_back({pcap_magic, 0, "trace.pcapng: byte 0: the byte-order magic 0xa1b2c3d4 is not 0x1A2B3C4D"});
  Bytes link1 = header();
  link1[60] = 1;
  link1[61] = 0;
  cases.push_back({link1, 0, "trace.pcapng: the interface has link type 1, not 147"});
  // The second block is 116 bytes long and is cut after 50. The record before it must still come
  // back, and the note gives the offset where the block starts.
  Bytes cut(file.begin(), file.begin() + static_cast<long>(second_block + 50));
  cases.push_back({cut, 1, fmt::format("trace.pcapng ends inside a block at byte {}: the recording was cut off", second_block)});
  // 13 is not a multiple of 4, and 8 is too short for the type and the two length fields, which
  // take 12 bytes.
  for (std::uint32_t bad : {13u, 8u}) {
    Bytes f = file;
    for (int i = 0; i < 4; ++i) f[second_block + 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bad >> (8 * i));
    cases.push_back({f, 1, fmt::format("trace.pcapng: byte {}: a block of {} bytes is not valid", second_block, bad)});
  }
  // A short packet and a packet of another header version are skipped; the packets around them are read.
  Bytes skipping = header();
  skipping.insert(skipping.end(), a.begin(), a.end());
  // A valid block around a packet that is too short: 28 bytes of fields, 10 bytes of data padded
  // to 12 and the closing length make 44. The reader can therefore step over it.
  Bytes tiny{6, 0, 0, 0, 44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0};
  tiny.resize(40, 0);
  tiny.insert(tiny.end(), {44, 0, 0, 0});
  skipping.insert(skipping.end(), tiny.begin(), tiny.end());
  Bytes v2 = a;
  // Byte 28 is the first byte of the record header, its version.
  v2[28] = 2;
  skipping.insert(skipping.end(), v2.begin(), v2.end());
  skipping.insert(skipping.end(), b.begin(), b.end());
  cases.push_back({skipping, 2, "trace.pcapng: a packet is skipped: 10 bytes are fewer than the 24-byte header"});
  for (const auto& c : cases) {
    auto r = read_trace_pcapng(c.file);
    EXPECT_EQ(r.records.size(), c.records) << c.first_message;
    ASSERT_FALSE(r.messages.empty()) << c.first_message;
    EXPECT_EQ(r.messages[0], c.first_message);
  }
  auto skipped = read_trace_pcapng(skipping);
  ASSERT_EQ(skipped.messages.size(), 2u);
  EXPECT_EQ(skipped.messages[1], "trace.pcapng: a packet is skipped: header version 2 is not supported (this reader reads version 1)");

  // A big-endian section: every block field byte-swapped, the record header still little-endian.
  Bytes be = header();
  // The block type at offset 0 reads the same in both byte orders, so it is not in the list. The
  // 16-bit version and link type are swapped separately below.
  be = swap_words(be, {4, 8, 48, 52, 56, 64, 164});
  std::swap(be[12], be[13]);
  std::swap(be[60], be[61]);
  // The offsets stop at 24 and resume with the closing length at 108. The record header and chunk
  // from 28 on stay untouched, and request id 11 below shows that they are still read correctly.
  Bytes a_be = swap_words(a, {0, 4, 8, 12, 16, 20, 24, 108});
  be.insert(be.end(), a_be.begin(), a_be.end());
  auto rbe = read_trace_pcapng(be);
  EXPECT_EQ(rbe.message_count, 0u) << (rbe.messages.empty() ? "" : rbe.messages[0]);
  ASSERT_EQ(rbe.records.size(), 1u);
  EXPECT_EQ(rbe.records[0].timestamp_micros, 1000u);
  EXPECT_EQ(rbe.records[0].request_id, 11u);
}

TEST(Pcapng, TheWalkHandsOutEachChunkWhereItLiesInTheFile) {
  Bytes file = header();
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto blk = write_chunk_record_header(record(i == 1, 40 + i), 1000 + i);
    file.insert(file.end(), blk.begin(), blk.end());
  }
  std::vector<std::pair<std::uint32_t, std::ptrdiff_t>> seen;  // request id, offset of the chunk
  auto walk = walk_trace_pcapng(file, [&](const RecordedChunkView& r) {
    // The view must point into the file's own bytes, which shows that the walk makes no copy.
    EXPECT_TRUE(r.chunk.data() >= file.data() && r.chunk.data() + r.chunk.size() <= file.data() + file.size());
    seen.emplace_back(r.request_id, r.chunk.data() - file.data());
  });
  EXPECT_EQ(walk.message_count, 0u);
  EXPECT_FALSE(walk.stopped);
  ASSERT_EQ(seen.size(), 3u);
  // The same records as the copying reader, in file order.
  auto copied = read_trace_pcapng(file);
  ASSERT_EQ(copied.records.size(), 3u);
  // The request ids are the same for the three records, so it is the bytes at the offsets that
  // tell them apart: the chunks are 40, 41 and 42 long.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].first, copied.records[i].request_id);
    const auto at = static_cast<std::size_t>(seen[i].second);
    EXPECT_EQ(Bytes(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + copied.records[i].chunk.size())),
              copied.records[i].chunk);
  }
}

namespace {

// What a walk handed out and noted, comparable between ways of walking the same bytes.
struct Seen {
  std::vector<std::pair<std::uint32_t, Bytes>> records;  // request id, chunk
  TraceFileWalk walk;
};

// The file handed to one walker in pieces of `piece` bytes, each piece with what the last call left.
Seen walk_in_pieces(const Bytes& file, std::size_t piece) {
  Seen out;
  TracePcapngWalker walker;
  // The bytes are copied out because the view may point into held, which is erased from and grown
  // between calls.
  auto visit = [&](const RecordedChunkView& r) { out.records.emplace_back(r.request_id, Bytes(r.chunk.begin(), r.chunk.end())); };
  Bytes held;
  std::size_t next = 0;
  while (!walker.stopped()) {
    const std::size_t n = std::min(piece, file.size() - next);
    held.insert(held.end(), file.begin() + static_cast<long>(next), file.begin() + static_cast<long>(next + n));
    next += n;
    // The walker has to be told about the end: an incomplete block means waiting for more before
    // it, and a cut-off recording at it.
    const bool at_end = next == file.size();
    const std::size_t taken = walker.walk(held, at_end, visit);
    // Only the bytes the walker took are dropped. The rest, such as half a block, stays in front
    // of the next piece.
    held.erase(held.begin(), held.begin() + static_cast<long>(taken));
    if (at_end) break;
  }
  out.walk = std::move(walker.result());
  return out;
}

Seen walk_whole(const Bytes& file) {
  Seen out;
  out.walk = walk_trace_pcapng(file, [&](const RecordedChunkView& r) {
    out.records.emplace_back(r.request_id, Bytes(r.chunk.begin(), r.chunk.end()));
  });
  return out;
}

// A stream whose reads break after `good` bytes, as a failing disk would.
class BreakingBuffer : public std::streambuf {
 public:
  // bytes is kept by reference and must outlive the buffer, and good must not exceed its size.
  BreakingBuffer(const Bytes& bytes, std::size_t good) : bytes_(bytes), good_(good) {}

 protected:
  int_type underflow() override {
    // The istream catches the exception and sets its bad bit, so a reader sees a failed stream and
    // not a plain end of file.
    if (at_ >= good_) throw std::runtime_error("read error");
    byte_ = static_cast<char>(bytes_[at_++]);
    // The readable area is one byte long, so underflow runs again for the next byte and the break
    // comes exactly after good_ bytes.
    setg(&byte_, &byte_, &byte_ + 1);
    // to_int_type keeps a 0xFF byte from being mistaken for end of file.
    return traits_type::to_int_type(byte_);
  }

 private:
  const Bytes& bytes_;
  std::size_t good_;
  std::size_t at_ = 0;
  char byte_ = 0;
};

}  // namespace

TEST(Pcapng, AWalkInPiecesOrFromAStreamSeesWhatTheWholeWalkSees) {
  Bytes file = header();
  std::vector<std::size_t> block_at;
  for (std::uint32_t i = 0; i < 6; ++i) {
    auto rec = record(i % 2 == 1, 40 + i);
    // Distinct ids make a lost, repeated or reordered record show up when the lists are compared.
    rec.request_id = i;
    if (i == 3) rec.chunk.resize((1u << 20) + 4096, 0x5A);  // a block beyond the stream's 1 MiB buffer
    auto blk = write_chunk_record_header(rec, 1000 + i);
    block_at.push_back(file.size());
    file.insert(file.end(), blk.begin(), blk.end());
  }
  Bytes cut = file;
  // Cuts into the last block only, so five records remain.
  cut.resize(cut.size() - 10);
  Bytes bad_length = file;
  bad_length[block_at[0] + 4] = 13;  // the first packet block's length, not a multiple of 4
  Bytes late_bad = file;
  const std::size_t second = block_at[1];
  late_bad[second + 4] = 8;
  // The other length bytes are cleared so that the field is 8 whatever length it held before.
  late_bad[second + 5] = late_bad[second + 6] = late_bad[second + 7] = 0;
  struct Case {
    const char* what;
    const Bytes* file;
    std::size_t records;
  };
  const Case cases[] = {{"whole", &file, 6}, {"cut off", &cut, 5}, {"bad first length", &bad_length, 0},
                        {"bad later length", &late_bad, 1}};
  for (const auto& c : cases) {
    const Seen whole = walk_whole(*c.file);
    EXPECT_EQ(whole.records.size(), c.records) << c.what;
    // Each damaged file ends the walk early, the cut-off one included. Only the intact file gives
    // six records.
    EXPECT_EQ(whole.walk.stopped, c.records != 6) << c.what;
    // Pieces of 1, 7 and 113 bytes split blocks inside their fields, since none is a multiple of
    // 4. A piece of 1 MiB holds several small blocks at once but not the big one.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{113}, std::size_t{1} << 20}) {
      const Seen pieces = walk_in_pieces(*c.file, piece);
      EXPECT_EQ(pieces.records, whole.records) << c.what << ", pieces of " << piece;
      EXPECT_EQ(pieces.walk.messages, whole.walk.messages) << c.what << ", pieces of " << piece;
      EXPECT_EQ(pieces.walk.stopped, whole.walk.stopped) << c.what << ", pieces of " << piece;
    }
    std::istringstream in(std::string(c.file->begin(), c.file->end()));
    Seen streamed;
    const TraceStreamWalk walk = walk_trace_pcapng(in, [&](const RecordedChunkView& r) {
      streamed.records.emplace_back(r.request_id, Bytes(r.chunk.begin(), r.chunk.end()));
    });
    EXPECT_EQ(streamed.records, whole.records) << c.what << ", streamed";
    EXPECT_EQ(walk.messages, whole.walk.messages) << c.what << ", streamed";
    // Damaged content is reported through messages. read_failed is kept for a stream that itself
    // breaks.
    EXPECT_FALSE(walk.read_failed) << c.what;
  }
  // Offsets are the file's, not a piece's.
  EXPECT_EQ(walk_in_pieces(cut, 7).walk.messages,
            std::vector<std::string>{fmt::format("trace.pcapng ends inside a block at byte {}: the recording was cut off", block_at[5])});
  EXPECT_EQ(walk_in_pieces(late_bad, 7).walk.messages,
            std::vector<std::string>{fmt::format("trace.pcapng: byte {}: a block of 8 bytes is not valid", block_at[1])});

  // A stream that breaks says so, with the records read before the break.
  BreakingBuffer breaking(file, block_at[4] - 100);
  std::istream broken(&breaking);
  std::size_t before_break = 0;
  const auto walk = walk_trace_pcapng(broken, [&](const RecordedChunkView&) { ++before_break; });
  EXPECT_TRUE(walk.read_failed);
  EXPECT_EQ(before_break, 3u);  // the break came inside the big fourth block
}

TEST(Pcapng, TsharkReadsTheWrittenFile) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("opc_core_pcapng_{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto path = dir / "trace.pcapng";
  Bytes file = header();
  // Microseconds since 1970. The fractions .000001 and .999999 would show lost leading zeros or
  // rounding.
  const std::int64_t times[] = {1700000000123456LL, 1700000001000001LL, 1700000002999999LL};
  for (std::size_t i = 0; i < 3; ++i) {
    auto blk = write_chunk_record_header(record(i % 2 == 1, 40 + i), times[i]);
    file.insert(file.end(), blk.begin(), blk.end());
  }
  {
    // The inner scope closes the stream, so the file is completely written before tshark opens it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  auto out_path = dir / "out.txt";
  auto err_path = dir / "err.txt";
  std::string cmd = fmt::format("tshark -r '{}' -T fields -e frame.time_epoch -e frame.len > '{}' 2> '{}'", path.string(),
                                out_path.string(), err_path.string());
  int rc = std::system(cmd.c_str());
  std::ifstream out(out_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  std::ifstream err(err_path);
  std::string err_text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  // The output is already in memory, so the directory is removed before the assertions, which
  // could otherwise leave the test and the files behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(rc, 0) << err_text;
  // "rror" matches both "Error" and "error".
  EXPECT_EQ(err_text.find("rror"), std::string::npos) << err_text;
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The padding to six digits matters: 1700000001000001 has to become 1700000001.000001.
    std::string expected = fmt::format("{}.{:06}", times[i] / 1000000, times[i] % 1000000);
    // Only the start is compared, so more decimals after the microseconds are accepted.
    EXPECT_TRUE(lines[i].starts_with(expected)) << lines[i] << " vs " << expected;
    // The frame length covers the 24-byte record header and the chunk, so the first line ends in
    // 24 + 40 = 64. The tab in front keeps 164 from matching.
    EXPECT_TRUE(lines[i].ends_with(fmt::format("\t{}", 24 + 40 + i))) << lines[i];
  }
}

}  // namespace pcapng_test
