#include "opc_core/status.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "status_table.hpp"

namespace opc_core {

namespace {

const std::array<StatusCodeName, detail::kStatusRowCount>& rows() {
  static const auto table = [] {
    std::array<StatusCodeName, detail::kStatusRowCount> t{};
    for (std::size_t i = 0; i < t.size(); ++i)
      t[i] = {detail::kStatusRows[i].name, detail::kStatusRows[i].description, detail::kStatusRows[i].code};
    return t;
  }();
  return table;
}

const StatusCodeName* find_row(std::uint32_t code) {
  const auto& t = rows();
  std::uint32_t key = code & 0xFFFF0000u;
  auto it = std::lower_bound(t.begin(), t.end(), key, [](const StatusCodeName& r, std::uint32_t k) { return r.code < k; });
  if (it != t.end() && it->code == key) return &*it;
  return nullptr;
}

}  // namespace

std::span<const StatusCodeName> status_code_names() { return rows(); }

std::string_view status_severity_word(std::uint32_t code) {
  switch (code >> 30) {
    case 0: return "Good";
    case 1: return "Uncertain";
    default: return "Bad";
  }
}

std::optional<std::string_view> status_code_description(std::uint32_t code) {
  if (const auto* r = find_row(code)) return r->description;
  return std::nullopt;
}

std::string status_code_label(std::uint32_t code) {
  if (const auto* r = find_row(code)) return std::string(r->name);
  return fmt::format("{}_0x{:08X}", status_severity_word(code), code & 0xFFFF0000u);
}

std::vector<std::string_view> status_code_info_bits(std::uint32_t code) {
  std::vector<std::string_view> words;
  if ((code & (1u << 10)) && (code & (1u << 7))) words.emplace_back("Overflow");
  if ((code & 3u) == 1u) words.emplace_back("Calculated");
  else if ((code & 3u) == 2u) words.emplace_back("Interpolated");
  if (code & (1u << 2)) words.emplace_back("Partial");
  return words;
}

std::string fmt_status_code(std::uint32_t code) {
  std::string out = status_code_label(code);
  if ((code & 0x487u) == 0) return out;  // no info bit that gives a word
  for (auto w : status_code_info_bits(code)) {
    out += ", ";
    out += w;
  }
  return out;
}

std::string status_code_to_string(std::uint32_t code) {
  if ((code & 0xFFFFu) == 0)
    if (const auto* r = find_row(code)) return std::string(r->name);
  return fmt::format("0x{:08X}", code);
}

std::optional<std::uint32_t> status_code_by_name(std::string_view name) {
  static const auto map = [] {
    std::unordered_map<std::string_view, std::uint32_t> m;
    m.reserve(detail::kStatusRowCount);
    for (const auto& r : rows()) m.emplace(r.name, r.code);
    return m;
  }();
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::string fmt_status_error(std::string_view message, std::optional<std::uint32_t> code) {
  if (!code) return std::string(message);
  return fmt::format("{} (0x{:08X}): {}", status_code_label(*code), *code, message);
}

}  // namespace opc_core
