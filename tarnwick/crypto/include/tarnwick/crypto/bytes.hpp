#pragma once
// Byte buffers. SecureBytes wipes its storage before it returns it to the heap, so
// keys, nonces and passwords do not linger in freed memory.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace tarnwick_crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

template <typename T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <typename U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecureBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;
// Text that is wiped when freed. Make it with make_secure_string so that it never sits
// in the string object's inline buffer, which the allocator does not see.
using SecureString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

inline SecureString make_secure_string(std::string_view text) {
  SecureString out;
  out.reserve(std::max<std::size_t>(text.size(), 32));
  out.append(text.data(), text.size());
  return out;
}

inline SecureBytes secure_copy(ByteView bytes) { return SecureBytes(bytes.begin(), bytes.end()); }
inline Bytes to_bytes(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }
inline ByteView as_bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Constant-time equality over the whole of both values (lengths are public).
bool constant_time_equal(ByteView a, ByteView b);

// Lowercase hexadecimal, two digits per byte.
std::string to_hex(ByteView bytes);

}  // namespace tarnwick_crypto
