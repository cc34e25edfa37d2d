#pragma once

// Bytes an encoder writes into: a vector whose growth leaves the new bytes uninitialised, so a
// writer that sizes it and then fills every byte pays for the bytes once, not for a zero fill
// before them.

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tarnwick_types {

// Value-initialisation (`resize`, `vector(n)`) default-initialises instead: for bytes, nothing.
// Every other construction is the standard allocator's.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ByteBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace tarnwick_types
