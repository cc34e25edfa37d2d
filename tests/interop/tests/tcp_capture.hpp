// A pcapng capture of the chunks a FramedRelay forwards, as IPv4/TCP packets
// on port 4840 (where Wireshark looks for OPC UA), and the run of tshark that
// tells whether any packet of it is malformed.
#pragma once

#include <stdio.h>

#include <array>
#include <span>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace interop {

class TcpCapture {
 public:
  static constexpr std::uint16_t kServerPort = 4840;

  // Records one chunk of connection `connection`; safe from the relay's threads.
  void add(int connection, const std::vector<std::uint8_t>& chunk, bool from_server) {
    std::lock_guard lock(mutex_);
    auto& s = streams_[connection];
    if (!s.opened) open_stream(connection, s);
    // Segments of at most 16 KiB: an IPv4 packet cannot hold a 64 KiB chunk.
    for (std::size_t at = 0; at < chunk.size(); at += 16384) {
      const std::size_t n = std::min<std::size_t>(16384, chunk.size() - at);
      segment(connection, s, from_server, 0x18, {chunk.data() + at, n});
    }
  }

  // The whole file: section header, one raw-IP interface, the packets.
  std::vector<std::uint8_t> file() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> out;
    put32(out, 0x0A0D0D0A);
    put32(out, 28);
    put32(out, 0x1A2B3C4D);
    put16(out, 1);
    put16(out, 0);
    put32(out, 0xFFFFFFFF);
    put32(out, 0xFFFFFFFF);
    put32(out, 28);
    put32(out, 1);
    put32(out, 20);
    put16(out, 101);  // LINKTYPE_RAW: packets start with the IP header
    put16(out, 0);
    put32(out, 0);
    put32(out, 20);
    out.insert(out.end(), packets_.begin(), packets_.end());
    return out;
  }

  std::size_t packet_count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  struct Stream {
    bool opened = false;
    std::uint32_t client_next = 1001;  // next sequence number of each side
    std::uint32_t server_next = 5001;
  };

  static void put16(std::vector<std::uint8_t>& o, std::uint16_t v) {
    o.push_back(static_cast<std::uint8_t>(v));
    o.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  static void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
    put16(o, static_cast<std::uint16_t>(v));
    put16(o, static_cast<std::uint16_t>(v >> 16));
  }
  static void be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
  }
  static void be32(std::uint8_t* p, std::uint32_t v) {
    be16(p, static_cast<std::uint16_t>(v >> 16));
    be16(p + 2, static_cast<std::uint16_t>(v));
  }

  // SYN, SYN-ACK, ACK, so that the stream looks as a real one does.
  void open_stream(int connection, Stream& s) {
    s.opened = true;
    s.client_next = 1000;
    s.server_next = 5000;
    segment(connection, s, false, 0x02, {}, 1);
    segment(connection, s, true, 0x12, {}, 1);
    segment(connection, s, false, 0x10, {});
  }

  void segment(int connection, Stream& s, bool from_server, std::uint8_t flags, std::span<const std::uint8_t> payload,
               std::uint32_t phantom = 0) {
    std::vector<std::uint8_t> p(40 + payload.size());
    p[0] = 0x45;
    be16(&p[2], static_cast<std::uint16_t>(p.size()));
    be16(&p[4], static_cast<std::uint16_t>(count_));
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = 6;  // TCP
    const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
    std::copy(loopback.begin(), loopback.end(), &p[12]);
    std::copy(loopback.begin(), loopback.end(), &p[16]);
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    be16(&p[10], static_cast<std::uint16_t>(~sum));
    const std::uint16_t client_port = static_cast<std::uint16_t>(40000 + connection);
    std::uint8_t* t = &p[20];
    be16(t, from_server ? kServerPort : client_port);
    be16(t + 2, from_server ? client_port : kServerPort);
    auto& mine = from_server ? s.server_next : s.client_next;
    const auto theirs = from_server ? s.client_next : s.server_next;
    be32(t + 4, mine);
    be32(t + 8, flags == 0x02 ? 0 : theirs);
    t[12] = 0x50;
    t[13] = flags;
    be16(t + 14, 65535);
    std::copy(payload.begin(), payload.end(), t + 20);
    mine += static_cast<std::uint32_t>(payload.size()) + phantom;

    // Enhanced Packet Block, one microsecond apart.
    const std::uint64_t micros = 1'700'000'000'000'000ULL + count_;
    const std::size_t padded = (p.size() + 3) & ~std::size_t{3};
    const auto total = static_cast<std::uint32_t>(32 + padded);
    put32(packets_, 6);
    put32(packets_, total);
    put32(packets_, 0);
    put32(packets_, static_cast<std::uint32_t>(micros >> 32));
    put32(packets_, static_cast<std::uint32_t>(micros));
    put32(packets_, static_cast<std::uint32_t>(p.size()));
    put32(packets_, static_cast<std::uint32_t>(p.size()));
    packets_.insert(packets_.end(), p.begin(), p.end());
    packets_.resize(packets_.size() + (padded - p.size()), 0);
    put32(packets_, total);
    ++count_;
  }

  mutable std::mutex mutex_;
  std::map<int, Stream> streams_;
  std::vector<std::uint8_t> packets_;
  std::size_t count_ = 0;
};

// The output of a shell command (bounded by the command itself), or nothing when it cannot run.
inline std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

inline bool tshark_available() { return command_output("command -v tshark >/dev/null 2>&1 && echo yes").has_value(); }

struct TsharkVerdict {
  std::size_t opcua_packets = 0;   // packets tshark took for OPC UA
  std::string malformed;           // one line per malformed packet: number and protocols
};

// Writes `capture` to `file` and asks tshark (bounded to 60 s) what it makes of it.
inline std::optional<TsharkVerdict> tshark_verdict(const TcpCapture& capture, const std::filesystem::path& file) {
  {
    auto bytes = capture.file();
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return std::nullopt;
  }
  const std::string base = "timeout 60 tshark -n -r '" + file.string() + "' -d tcp.port==4840,opcua ";
  auto opcua = command_output(base + "-Y opcua -T fields -e frame.number 2>/dev/null");
  auto malformed = command_output(base + "-Y _ws.malformed -T fields -e frame.number -e frame.protocols 2>/dev/null");
  if (!opcua || !malformed) return std::nullopt;
  TsharkVerdict v;
  for (char c : *opcua) v.opcua_packets += c == '\n' ? 1 : 0;
  v.malformed = std::move(*malformed);
  return v;
}

}  // namespace interop
