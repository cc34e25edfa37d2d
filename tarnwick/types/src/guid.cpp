#include "tarnwick/types/guid.hpp"

#include <random>

#include "tarnwick/types/debug.hpp"

namespace tarnwick_types {

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr int kWireOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
}  // namespace

Guid Guid::from_fields(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::array<std::uint8_t, 8> d4) {
  std::array<std::uint8_t, 16> b{};
  b[0] = static_cast<std::uint8_t>(d1 >> 24);
  b[1] = static_cast<std::uint8_t>(d1 >> 16);
  b[2] = static_cast<std::uint8_t>(d1 >> 8);
  b[3] = static_cast<std::uint8_t>(d1);
  b[4] = static_cast<std::uint8_t>(d2 >> 8);
  b[5] = static_cast<std::uint8_t>(d2);
  b[6] = static_cast<std::uint8_t>(d3 >> 8);
  b[7] = static_cast<std::uint8_t>(d3);
  for (int i = 0; i < 8; ++i) b[8 + i] = d4[i];
  return Guid(b);
}

Guid Guid::random() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 16; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(b.data() + i, &v, 8);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Guid(b);
}

std::uint32_t Guid::data1() const {
  return (std::uint32_t(bytes_[0]) << 24) | (std::uint32_t(bytes_[1]) << 16) | (std::uint32_t(bytes_[2]) << 8) |
         bytes_[3];
}
std::uint16_t Guid::data2() const { return static_cast<std::uint16_t>((bytes_[4] << 8) | bytes_[5]); }
std::uint16_t Guid::data3() const { return static_cast<std::uint16_t>((bytes_[6] << 8) | bytes_[7]); }

std::optional<Guid> Guid::from_text(std::string_view t) {
  std::string_view s = t;
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    s = s.substr(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::array<std::uint8_t, 16> b{};
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    std::size_t k = 0;
    for (std::size_t i = 0; i < 36;) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        ++i;
        continue;
      }
      int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      b[k++] = static_cast<std::uint8_t>(hi * 16 + lo);
      i += 2;
    }
    return Guid(b);
  }
  if (s.size() == 32 && s.data() == t.data()) {
    for (std::size_t i = 0; i < 16; ++i) {
      int hi = hex_value(s[2 * i]), lo = hex_value(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      b[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return Guid(b);
  }
  return std::nullopt;
}

Guid Guid::from_wire_bytes(std::span<const std::uint8_t, 16> wire) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 16; ++i) b[i] = wire[kWireOrder[i]];
  return Guid(b);
}

std::array<std::uint8_t, 16> Guid::wire_bytes() const {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 16; ++i) b[i] = bytes_[kWireOrder[i]];
  return b;
}

ByteString Guid::to_byte_string() const {
  auto b = wire_bytes();
  return ByteString(std::vector<std::uint8_t>(b.begin(), b.end()));
}

std::string Guid::fmt_text() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[bytes_[i] >> 4];
    s += hex[bytes_[i] & 15];
  }
  return s;
}

void Guid::fmt_debug(DebugWriter& w) const { w.write(fmt_text()); }

}  // namespace tarnwick_types
