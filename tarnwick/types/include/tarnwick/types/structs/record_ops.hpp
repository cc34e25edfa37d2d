#pragma once

// The lifetime operations of one record type, instantiated once per type by the field tables.

#include <optional>
#include <type_traits>
#include <vector>

#include "tarnwick/types/dyn_encodable.hpp"

#include "tarnwick/types/structs/descriptors.hpp"

namespace tarnwick_types {

template <class T>
inline constexpr RecordOps record_ops{
    .create = []() -> void* { return new T(); },
    .clone = [](const void* r) -> void* { return new T(*static_cast<const T*>(r)); },
    .destroy = [](void* r) noexcept { delete static_cast<T*>(r); },
    .create_body = []() -> DynEncodable* {
      if constexpr (std::is_base_of_v<DynEncodable, T>) {
        return new T();
      } else {
        return nullptr;
      }
    },
    .clone_body = [](const void* r) -> DynEncodable* {
      if constexpr (std::is_base_of_v<DynEncodable, T>) {
        return new T(*static_cast<const T*>(r));
      } else {
        (void)r;
        return nullptr;
      }
    },
    .vec_present = [](const void* v) { return static_cast<const std::optional<std::vector<T>>*>(v)->has_value(); },
    .vec_size =
        [](const void* v) {
          const auto& o = *static_cast<const std::optional<std::vector<T>>*>(v);
          return o ? o->size() : std::size_t{0};
        },
    .vec_at = [](const void* v, std::size_t i) -> const void* {
      return &(**static_cast<const std::optional<std::vector<T>>*>(v))[i];
    },
    .vec_set_null = [](void* v) { static_cast<std::optional<std::vector<T>>*>(v)->reset(); },
    .vec_make_empty =
        [](void* v, std::size_t reserve) {
          auto& o = *static_cast<std::optional<std::vector<T>>*>(v);
          o.emplace();
          o->reserve(reserve);
        },
    .vec_emplace_back = [](void* v) -> void* {
      return &(*static_cast<std::optional<std::vector<T>>*>(v))->emplace_back();
    },
};

}  // namespace tarnwick_types
