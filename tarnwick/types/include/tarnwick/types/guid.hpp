/*
 * Holds a 16-byte identifier and converts it between text, numeric fields and the binary encoding.
 * The bytes are stored in text order, so encoding goes through wire_bytes and decoding through
 * from_wire_bytes, which keeps the wire order out of the stored value. Comparison and the null
 * test work on the stored bytes directly.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tarnwick/types/encoding.hpp"
#include "tarnwick/types/string.hpp"

namespace tarnwick_types {

// 16 bytes in the order of the 8-4-4-4-12 text form.
class Guid {
 public:
  constexpr Guid() = default;
  constexpr explicit Guid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}
  static Guid from_fields(std::uint32_t data1, std::uint16_t data2, std::uint16_t data3,
                          std::array<std::uint8_t, 8> data4);
  static constexpr Guid null() { return Guid(); }
  static Guid random();
  // 32 hex digits, plain or 8-4-4-4-12, optionally in braces or after "urn:uuid:"; either case.
  static std::optional<Guid> from_text(std::string_view text);
  // From the 16 bytes in wire order.
  static Guid from_wire_bytes(std::span<const std::uint8_t, 16> wire);

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool is_null() const { return bytes_ == std::array<std::uint8_t, 16>{}; }
  std::uint32_t data1() const;
  std::uint16_t data2() const;
  std::uint16_t data3() const;

  // Lower-case 8-4-4-4-12 form.
  std::string fmt_text() const;
  void fmt_debug(DebugWriter& w) const;
  // The 16 bytes in wire order.
  ByteString to_byte_string() const;
  std::array<std::uint8_t, 16> wire_bytes() const;

  // Space for all 16 bytes is reserved before anything is copied, so a full writer gives
  // write_full and no partial value.
  EncodingResult<void> encode_binary(BinaryWriter& w, const EncodingContext&) const {
    std::uint8_t* p = w.reserve(16);
    if (!p) return fail(Error::write_full());
    auto b = wire_bytes();
    std::memcpy(p, b.data(), 16);
    return {};
  }
  static EncodingResult<Guid> decode_binary(BinaryReader& r, const EncodingContext&) {
    auto s = r.read_span(16);
    if (!s) return fail(std::move(s.error()));
    // The fixed-extent span requires exactly 16 bytes, which is why the read error is returned
    // first.
    return from_wire_bytes(std::span<const std::uint8_t, 16>(s->data(), 16));
  }
  std::size_t byte_len(const EncodingContext&) const { return 16; }

  friend constexpr bool operator==(const Guid&, const Guid&) = default;
  // Compares byte by byte from the first, so values sort as their lower-case text does.
  friend constexpr auto operator<=>(const Guid&, const Guid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tarnwick_types

// Inherits the string parser, so string specs work: {:>40} pads the 36 characters with four
// spaces.
template <>
struct fmt::formatter<tarnwick_types::Guid> : fmt::formatter<std::string_view> {
  auto format(const tarnwick_types::Guid& g, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(g.fmt_text(), ctx);
  }
};
