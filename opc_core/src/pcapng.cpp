/*
 * Writes chunk records as pcapng blocks and reads them back from memory or a stream. Both readers
 * drive one TracePcapngWalker, which takes the bytes at hand, visits each complete record and
 * returns how much it consumed; the caller presents the remainder again with more data behind it.
 * Section, byte order, interface and file offset persist between calls. A malformed block stops
 * the walk, but a packet with an unusable record header is noted and skipped. When writing, the
 * header must come first, because packets before an interface are ignored on reading.
 */
#include "opc_core/pcapng.hpp"

#include "opc_core/pcapng_walk.hpp"

#include <cstring>
#include <istream>

#include <fmt/format.h>

namespace opc_core {

namespace {

constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterface = 1;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kMagic = 0x1A2B3C4D;
constexpr std::uint32_t kMagicSwapped = 0x4D3C2B1A;
constexpr std::size_t kMaxMessages = 5;

void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Block type, total length, body, total length again.
Bytes block(std::uint32_t type, const Bytes& body) {
  Bytes out;
  std::uint64_t total = body.size() + 12;
  auto len = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(total);
  out.reserve(body.size() + 12);
  put32(out, type);
  put32(out, len);
  out.insert(out.end(), body.begin(), body.end());
  put32(out, len);
  return out;
}

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads integers at byte offsets without checking bounds, so callers must test the length first.
// `swap` affects u32 and u16 but not le32, which serves fields that are little-endian whatever the
// section's byte order.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> f) : f_(f) {}
  bool swap = false;
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v = std::uint32_t{f_[at]} | (std::uint32_t{f_[at + 1]} << 8) | (std::uint32_t{f_[at + 2]} << 16) |
                      (std::uint32_t{f_[at + 3]} << 24);
    return swap ? __builtin_bswap32(v) : v;
  }
  std::uint16_t u16(std::size_t at) const {
    auto v = static_cast<std::uint16_t>(f_[at] | (f_[at + 1] << 8));
    return swap ? static_cast<std::uint16_t>((v >> 8) | (v << 8)) : v;
  }
  std::uint32_t le32(std::size_t at) const {
    return std::uint32_t{f_[at]} | (std::uint32_t{f_[at + 1]} << 8) | (std::uint32_t{f_[at + 2]} << 16) |
           (std::uint32_t{f_[at + 3]} << 24);
  }

 private:
  std::span<const std::uint8_t> f_;
};

}  // namespace

std::string PcapngError::message() const {
  switch (kind) {
    case Kind::NoSectionHeader: return "not a pcapng file: no section header at byte 0";
    case Kind::BadByteOrderMagic: return fmt::format("byte {}: the byte-order magic 0x{:08x} is not 0x1A2B3C4D", offset, value);
    case Kind::InvalidBlock: return fmt::format("byte {}: a block of {} bytes is not valid", offset, value);
    case Kind::TruncatedBlock: return fmt::format("the file ends inside the block at byte {}", offset);
    case Kind::WrongLinkType: return fmt::format("the interface has link type {}, not {}", value, kChunkLinkType);
  }
  return {};
}

std::string RecordHeaderError::message() const {
  if (kind == Kind::TooShort) return fmt::format("{} bytes are fewer than the 24-byte header", value);
  return fmt::format("header version {} is not supported (this reader reads version 1)", value);
}

// The length field holds the unpadded size, cut to 65535 to fit 16 bits. Padding is measured on
// the whole buffer, so that must start at a multiple of 4: a 5-byte value takes 4 + 5 bytes and 3
// zeros.
void write_pcapng_option(Bytes& buffer, std::uint16_t code, std::span<const std::uint8_t> value) {
  std::size_t n = std::min<std::size_t>(value.size(), 65535);
  put16(buffer, code);
  put16(buffer, static_cast<std::uint16_t>(n));
  buffer.insert(buffer.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
  while (buffer.size() % 4 != 0) buffer.push_back(0);
}

Bytes write_pcapng_header(std::string_view application) {
  Bytes shb;
  put32(shb, kMagic);
  put16(shb, 1);
  put16(shb, 0);
  // Two words of ones form a 64-bit section length of -1, meaning unspecified, so packets can be
  // appended without rewriting the header.
  put32(shb, 0xFFFFFFFF);
  put32(shb, 0xFFFFFFFF);
  write_pcapng_option(shb, 4, text_bytes(application));
  // A zero code and zero length end the option list.
  put32(shb, 0);
  Bytes idb;
  put16(idb, kChunkLinkType);
  put16(idb, 0);
  put32(idb, 0);
  write_pcapng_option(idb, 2, text_bytes("opc-ua-chunks"));
  write_pcapng_option(idb, 3, text_bytes("OPC UA plaintext chunks: a 24-byte OPC Lumvar header, then the chunk"));
  put32(idb, 0);
  Bytes out = block(kSectionHeader, shb);
  Bytes second = block(kInterface, idb);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// Returns the complete packet block, chunk and padding included. A negative time is stored as 0.
// The captured length leaves out the padding: a 4-byte chunk gives 24 + 4 = 28 captured bytes and
// a block of 20 + 28 + 12 = 60.
Bytes write_chunk_record_header(const TraceRecord& record, std::int64_t capture_micros) {
  std::uint64_t t = capture_micros < 0 ? 0 : static_cast<std::uint64_t>(capture_micros);
  std::size_t packet = kChunkRecordHeaderSize + record.chunk.size();
  auto captured = packet > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(packet);
  // The field has 32 bits, so a larger value is treated as absent: flag 4 stays clear and 0 is
  // written. The flags also let a reader tell a token id of 0 from none.
  bool extra = record.extra && *record.extra < (1ull << 32);
  Bytes body;
  body.reserve(20 + packet + 3);
  put32(body, 0);
  put32(body, static_cast<std::uint32_t>(t >> 32));
  put32(body, static_cast<std::uint32_t>(t));
  put32(body, captured);
  put32(body, captured);
  body.push_back(1);
  body.push_back(static_cast<std::uint8_t>((record.received ? 1 : 0) | (record.token_id ? 2 : 0) | (extra ? 4 : 0)));
  put16(body, 0);
  put32(body, record.secure_channel_id);
  put32(body, record.token_id.value_or(0));
  put32(body, record.sequence_number);
  put32(body, record.request_id);
  put32(body, extra ? static_cast<std::uint32_t>(*record.extra) : 0);
  body.insert(body.end(), record.chunk.begin(), record.chunk.end());
  while (body.size() % 4 != 0) body.push_back(0);
  return block(kEnhancedPacket, body);
}

// Returns the bytes consumed, which end on a block boundary. With at_end false, an incomplete
// block is left for the next call, which must start at that block; with at_end true it is an
// error. Once stopped, later calls consume nothing.
std::size_t TracePcapngWalker::walk(std::span<const std::uint8_t> bytes, bool at_end,
                                    void (*visit)(void*, const RecordedChunkView&), void* visitor) {
  if (result_.stopped) return 0;
  auto note = [&](std::string m) {
    // Only the first five messages are kept, but the count goes on, so a caller can tell that some
    // were dropped.
    if (result_.messages.size() < kMaxMessages) result_.messages.push_back(std::move(m));
    ++result_.message_count;
  };
  std::size_t p = 0;
  auto stop_error = [&](const PcapngError& e) {
    if (e.kind == PcapngError::Kind::TruncatedBlock)
      note(fmt::format("{} ends inside a block at byte {}: the recording was cut off", file_name_, e.offset));
    else
      note(fmt::format("{}: {}", file_name_, e.message()));
    result_.stopped = true;
    offset_ += p;
    return p;
  };
  Reader r(bytes);
  r.swap = swap_;
  while (p < bytes.size()) {
    const std::size_t at = offset_ + p;  // where the block lies in the file
    const std::size_t left = bytes.size() - p;
    if (left < 12) {
      if (!at_end) break;
      return stop_error({PcapngError::Kind::TruncatedBlock, at});
    }
    std::uint32_t type = r.le32(p);
    // This type reads the same in both byte orders, so a section can be recognised before its
    // order is known. The magic that follows sets the order for the block's own length and for
    // later blocks.
    if (type == kSectionHeader) {
      std::uint32_t magic = r.le32(p + 8);
      if (magic == kMagic) r.swap = false;
      else if (magic == kMagicSwapped) r.swap = true;
      else return stop_error({PcapngError::Kind::BadByteOrderMagic, at, magic});
      swap_ = r.swap;
      seen_section_ = true;
      // Interfaces belong to their section, so packets are ignored until the new section declares
      // one.
      have_interface_ = false;
    } else if (!seen_section_) {
      return stop_error({PcapngError::Kind::NoSectionHeader});
    } else {
      type = r.u32(p);
    }
    std::uint32_t length = r.u32(p + 4);
    // A minimum of 12 keeps p moving forward and leaves room for the trailing length, which must
    // repeat this value.
    if (length < 12 || length % 4 != 0) return stop_error({PcapngError::Kind::InvalidBlock, at, length});
    if (length > left) {
      if (!at_end) break;
      return stop_error({PcapngError::Kind::TruncatedBlock, at});
    }
    if (r.u32(p + length - 4) != length) return stop_error({PcapngError::Kind::InvalidBlock, at, length});
    if (type == kInterface) {
      if (length < 16) return stop_error({PcapngError::Kind::InvalidBlock, at, length});
      std::uint16_t link = r.u16(p + 8);
      if (link != kChunkLinkType) return stop_error({PcapngError::Kind::WrongLinkType, at, link});
      have_interface_ = true;
    } else if (type == kEnhancedPacket && have_interface_) {
      if (length < 32) return stop_error({PcapngError::Kind::InvalidBlock, at, length});
      std::uint32_t captured = r.u32(p + 20);
      // The 32 bytes are 8 of block head, 20 of fixed fields and 4 of trailing length. A 60-byte
      // block can therefore hold at most 28 captured bytes.
      if (captured > length - 32) return stop_error({PcapngError::Kind::InvalidBlock, at, length});
      std::uint64_t ts = (std::uint64_t{r.u32(p + 12)} << 32) | r.u32(p + 16);
      auto packet = bytes.subspan(p + 28, captured);
      if (packet.size() < kChunkRecordHeaderSize) {
        note(fmt::format("{}: a packet is skipped: {}", file_name_,
                         RecordHeaderError{RecordHeaderError::Kind::TooShort, packet.size()}.message()));
      } else if (packet[0] != 1) {
        note(fmt::format("{}: a packet is skipped: {}", file_name_,
                         RecordHeaderError{RecordHeaderError::Kind::UnsupportedVersion, packet[0]}.message()));
      } else {
        // The record header is little-endian even in a swapped section, hence le32 throughout.
        Reader le(packet);
        RecordedChunkView rec;
        std::uint8_t flags = packet[1];
        rec.timestamp_micros = ts;
        rec.received = flags & 1;
        rec.secure_channel_id = le.le32(4);
        if (flags & 2) rec.token_id = le.le32(8);
        rec.sequence_number = le.le32(12);
        rec.request_id = le.le32(16);
        if (flags & 4) rec.extra = le.le32(20);
        // A view into the caller's bytes. The stream reader reuses its buffer, so a visitor must
        // copy what it wants to keep.
        rec.chunk = packet.subspan(kChunkRecordHeaderSize);
        visit(visitor, rec);
      }
    }
    p += length;
  }
  offset_ += p;
  return p;
}

namespace detail {

TraceFileWalk walk_trace_pcapng(std::span<const std::uint8_t> file, std::string_view file_name,
                                void (*visit)(void*, const RecordedChunkView&), void* visitor) {
  TracePcapngWalker walker(file_name);
  walker.walk(file, true, visit, visitor);
  return std::move(walker.result());
}

// Feeds the walker from a buffer that starts at 1 MiB, moving unconsumed bytes to the front after
// each round. Growing a full buffer also ensures that each read asks for at least one byte;
// otherwise a long block would stall the loop.
TraceStreamWalk walk_trace_pcapng(std::istream& in, std::string_view file_name,
                                  void (*visit)(void*, const RecordedChunkView&), void* visitor) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  TracePcapngWalker walker(file_name);
  TraceStreamWalk out;
  std::vector<std::uint8_t> buffer(kBlock);
  std::size_t held = 0;
  while (!walker.stopped()) {
    // A block longer than the buffer grows it; only the file's real bytes can make it grow further.
    if (held == buffer.size()) buffer.resize(buffer.size() * 2);
    in.read(reinterpret_cast<char*>(buffer.data() + held), static_cast<std::streamsize>(buffer.size() - held));
    held += static_cast<std::size_t>(in.gcount());
    // Bytes from the failed read are not walked, but records visited earlier stand.
    if (in.bad()) {
      out.read_failed = true;
      break;
    }
    // A short read sets the stream's fail state. If the file ends exactly at the buffer's end, the
    // next read returns nothing and the walk still gets its final call.
    const bool last = !in;
    const std::size_t taken = walker.walk(std::span<const std::uint8_t>(buffer.data(), held), last, visit, visitor);
    if (last) break;
    std::memmove(buffer.data(), buffer.data() + taken, held - taken);
    held -= taken;
  }
  // Assigns only the base part, so read_failed keeps its value.
  static_cast<TraceFileWalk&>(out) = std::move(walker.result());
  return out;
}

}  // namespace detail

// Collects the records into a vector, copying each chunk's bytes out of `file`. Records read
// before a stop are kept.
TraceFileContents read_trace_pcapng(std::span<const std::uint8_t> file, std::string_view file_name) {
  TraceFileContents out;
  auto walk = walk_trace_pcapng(
      file,
      [&out](const RecordedChunkView& v) {
        out.records.push_back(RecordedChunk{v, Bytes(v.chunk.begin(), v.chunk.end())});
      },
      file_name);
  out.messages = std::move(walk.messages);
  out.message_count = walk.message_count;
  out.stopped = walk.stopped;
  return out;
}

}  // namespace opc_core
