#pragma once
// The log targets several source files write under, defined once: the files of a unity batch
// share one translation unit, where a second definition of the same name does not compile.

#include <string_view>

namespace tarnwick_server {

inline constexpr std::string_view kServerTarget = "tarnwick_server::server";
inline constexpr std::string_view kInfoTarget = "tarnwick_server::info";
inline constexpr std::string_view kManagerTarget = "tarnwick_server::session::manager";
inline constexpr std::string_view kControllerTarget = "tarnwick_server::session::controller";

}  // namespace tarnwick_server
