#pragma once

// The lifetime operations of one record type, instantiated once per type by the field tables.

#include <optional>
#include <vector>

#include "tarnwick/types/dyn_encodable.hpp"
#include "tarnwick/types/structs/descriptors.hpp"

namespace tarnwick_types {

template <class T>
inline constexpr RecordOps record_ops{
    .create_body = []() -> DynEncodable* { return new T(); },
    .clone_body = [](const void* r) -> DynEncodable* { return new T(*static_cast<const T*>(r)); },
    .size = sizeof(T),
};

template <class T>
inline constexpr VecOps vec_ops{
    .present = [](const void* v) { return static_cast<const std::optional<std::vector<T>>*>(v)->has_value(); },
    .size =
        [](const void* v) {
          const auto& o = *static_cast<const std::optional<std::vector<T>>*>(v);
          return o ? o->size() : std::size_t{0};
        },
    .at = [](const void* v, std::size_t i) -> const void* {
      return &(**static_cast<const std::optional<std::vector<T>>*>(v))[i];
    },
    .set_null = [](void* v) { static_cast<std::optional<std::vector<T>>*>(v)->reset(); },
    .make_empty =
        [](void* v, std::size_t reserve) {
          auto& o = *static_cast<std::optional<std::vector<T>>*>(v);
          o.emplace();
          o->reserve(reserve);
        },
    .emplace_back = [](void* v) -> void* { return &(*static_cast<std::optional<std::vector<T>>*>(v))->emplace_back(); },
    .append =
        [](void* v, std::size_t count) -> void* {
          auto& vec = **static_cast<std::optional<std::vector<T>>*>(v);
          const std::size_t first = vec.size();
          vec.resize(first + count);
          return vec.data() + first;
        },
    .stride = sizeof(T),
};

}  // namespace tarnwick_types
