/*
 * Turns engine records and stored text into what the interface shows: swatch colours, initials,
 * row labels with a tone, ages and a list of problems. The functions keep no state between calls
 * apart from one cached locale. A row's problems build on earlier results:
 * append_connection_problems takes the HostPort and RowStatus that endpoint_host_port and
 * row_status produce, and append_item_problems adds to the same kind of vector. sort_problems
 * orders only what is already in the vector, so it belongs after the appends.
 */
#include "lumvar/app/store/status_model.hpp"

#include <algorithm>
#include <charconv>
#include <cwctype>
#include <locale>

#include <fmt/format.h>

#include "opc_core/status.hpp"

namespace lumvar::app::store {

namespace {

// The last entry doubles as the fallback of connection_colour, so reordering or appending here
// changes the colour shown for unknown text.
constexpr std::array<Rgba, 8> kSwatches{{{79, 162, 90, 255},
                                         {53, 116, 240, 255},
                                         {201, 145, 44, 255},
                                         {214, 69, 61, 255},
                                         {180, 68, 143, 255},
                                         {30, 154, 166, 255},
                                         {123, 97, 209, 255},
                                         {110, 115, 128, 255}}};

// Decodes one UTF-8 scalar at `i` (the text is valid UTF-8: it came from a parsed file).
char32_t next_scalar(std::string_view text, std::size_t& i) {
  // The lead byte alone gives the length, and its payload bits start the value. For C3 A9 the
  // width is 2, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives U+00E9.
  const auto c = static_cast<unsigned char>(text[i]);
  const std::size_t width = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = width == 1 ? c : width == 2 ? (c & 0x1F) : width == 3 ? (c & 0x0F) : (c & 0x07);
  // The size check stops reads past the end of the text when a sequence is cut short.
  for (std::size_t k = 1; k < width && i + k < text.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  // Moves by the full width even for a cut sequence, so i can end beyond the size; callers must
  // loop on i < size.
  i += width;
  return cp;
}

// The inverse of next_scalar: each branch puts the top bits in the lead byte and six bits in each
// byte after it, so U+00E9 becomes C3 A9 again.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Maps one character to exactly one, so a letter whose capital form needs two characters cannot
// grow here.
char32_t upper(char32_t cp) {
  // The C.UTF-8 locale's case table covers all of Unicode, whatever the process's own locale.
  static const std::locale utf8 = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
      // The classic locale always exists, so a system without C.UTF-8 still gets ASCII capitals
      // instead of an exception.
      return std::locale::classic();
    }
  }();
  return static_cast<char32_t>(std::toupper(static_cast<wchar_t>(cp), utf8));
}

}  // namespace

// Compares with the exact form "#RRGGBB" in capital hex digits: "#4FA25A" finds the first swatch,
// while "#4fa25a", an empty text or any other colour gets the last one.
Rgba connection_colour(std::string_view text) {
  for (const auto& swatch : kSwatches)
    if (text == fmt::format("#{:02X}{:02X}{:02X}", swatch.r, swatch.g, swatch.b)) return swatch;
  return kSwatches.back();
}

std::string initials(std::string_view name) {
  std::vector<std::vector<char32_t>> words;
  bool in_word = false;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t cp = next_scalar(name, i);
    // iswspace follows the process's locale and may leave out no-break spaces, so the Unicode
    // spaces are listed by value as well.
    const bool space = std::iswspace(static_cast<wint_t>(cp)) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                       (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                       cp == 0x205F || cp == 0x3000;
    if (space) {
      in_word = false;
      continue;
    }
    // A word is created only when a character is about to go into it, so no word is ever empty and
    // words[0][0] and words[1][0] below exist.
    if (!in_word) words.emplace_back();
    in_word = true;
    words.back().push_back(cp);
  }
  std::vector<char32_t> picked;
  if (words.size() == 1) {
    for (std::size_t k = 0; k < words[0].size() && k < 2; ++k) picked.push_back(words[0][k]);
  } else if (words.size() >= 2) {
    picked = {words[0][0], words[1][0]};
  }
  std::string out;
  for (char32_t cp : picked) append_utf8(out, upper(cp));
  return out;
}

HostPort endpoint_host_port(std::string_view url) {
  // The scheme has to go first, because the cut at the first slash would otherwise hit the slashes
  // of "://".
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find('/'));
  HostPort out;
  std::optional<std::string_view> port;
  // An IPv6 address contains colons itself, so the brackets decide where the host ends and only a
  // colon right after "]" starts a port.
  if (url.starts_with('[') && url.find(']') != std::string_view::npos) {
    const auto close = url.find(']');
    out.host = std::string(url.substr(1, close - 1));
    if (close + 1 < url.size() && url[close + 1] == ':') port = url.substr(close + 2);
  } else {
    // Without any colon, rfind returns npos and substr then keeps the whole text as the host.
    const auto colon = url.rfind(':');
    out.host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) port = url.substr(colon + 1);
  }
  if (port) {
    std::string_view digits = *port;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be digits and fit 16 bits: "4840x" stops early, "70000" parses but is
    // above 65535, and a lone "+" leaves nothing to parse.
    if (!digits.empty() && ec == std::errc{} && end == digits.data() + digits.size() && value <= 65535 &&
        digits.find_first_not_of("0123456789") == std::string_view::npos)
      out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

// A null record means the engine holds no connection for the row. The failure text is filled only
// in the Failed state; the tone is what append_connection_problems later switches on.
RowStatus row_status(const opc_engine::ConnectionRecord* record) {
  using opc_engine::ConnState;
  if (record == nullptr) return {"Not connected", StatusTone::Idle, std::nullopt};
  switch (record->state) {
    case ConnState::Connecting: return {"Connecting", StatusTone::Busy, std::nullopt};
    case ConnState::AwaitingTrust: return {"Untrusted", StatusTone::Review, std::nullopt};
    case ConnState::Connected: return {"Connected", StatusTone::Good, std::nullopt};
    case ConnState::Reconnecting: return {"Reconnecting", StatusTone::Busy, std::nullopt};
    case ConnState::Failed: {
      auto failure = connection_failure(*record);
      RowStatus out;
      out.failure = failure ? std::optional(failure->message) : std::nullopt;
      // A failed record without a recognised cause is treated as Other and so falls to the default
      // branch, which shows the label of the raw status code.
      switch (failure ? failure->kind : FailureKind::Other) {
        case FailureKind::Unreachable: out.status = "Unreachable", out.tone = StatusTone::Failed; break;
        case FailureKind::Rejected: out.status = "Rejected", out.tone = StatusTone::Rejected; break;
        case FailureKind::LoginRefused: out.status = "Login refused", out.tone = StatusTone::Credentials; break;
        case FailureKind::KeyPassphrase: out.status = "Key passphrase", out.tone = StatusTone::Credentials; break;
        default:
          out.status = fmt::format("Failed: {}", opc_core::status_code_label(record->status));
          out.tone = StatusTone::Failed;
      }
      return out;
    }
    default: return {"Disconnected", StatusTone::Idle, std::nullopt};
  }
}

// Every unit is rounded down: 59999 ms is "59 s" and 5400000 ms is "1 h 30 min". Hours run up to
// 48, so the days branch starts at "2 days" and needs no singular.
std::string age_text(std::uint64_t ms) {
  if (ms < 60000) return fmt::format("{} s", ms / 1000);
  if (ms < 3600000) return fmt::format("{} min", ms / 60000);
  if (ms < 172800000) return fmt::format("{} h {} min", ms / 3600000, ms % 3600000 / 60000);
  return fmt::format("{} days", ms / 86400000);
}

// Adds at most one problem for the tone, as Idle and Good add none, and then one Info entry for
// each adjustment whatever the tone.
void append_connection_problems(std::vector<Problem>& out, std::string_view row_id, const HostPort& where,
                                const RowStatus& status, const std::vector<std::string>& adjustments) {
  const std::string subtitle = fmt::format("{}:{}", where.host, where.port);
  const auto add = [&](std::string title, std::string detail, ProblemSeverity severity) {
    out.push_back(Problem{std::move(title), subtitle, std::move(detail), std::string(row_id),
                          ProblemTarget::server(row_id), severity});
  };
  switch (status.tone) {
    case StatusTone::Review:
      add("Certificate waits for review",
          "Nothing was sent after GetEndpoints; trust or reject the server's certificate", ProblemSeverity::Warning);
      break;
    case StatusTone::Rejected:
    case StatusTone::Credentials:
    case StatusTone::Failed:
      // The fallback text covers failures for which row_status had no message.
      add(status.status, status.failure.value_or("The engine will not retry until the connection is started again"),
          ProblemSeverity::Error);
      break;
    case StatusTone::Busy:
      add(status.status, "The session is not active yet", ProblemSeverity::Info);
      break;
    default:
      break;
  }
  for (const auto& note : adjustments) add("Connection setting adjusted", note, ProblemSeverity::Info);
}

// With status_only set, only item status codes are reported; revised intervals and clock
// differences are left out.
void append_item_problems(std::vector<Problem>& out, std::string_view row_id,
                          const std::vector<SubscriptionSummary>& subscriptions, bool status_only) {
  // Declared outside the loop over subscriptions, so the first uncertain item and the first clock
  // difference stand for the whole row, while every bad item gets its own entry.
  bool uncertain_seen = false, skew_seen = false;
  for (const auto& sub : subscriptions) {
    const auto add = [&](std::string title, std::string subtitle, std::string detail, ProblemSeverity severity) {
      out.push_back(Problem{std::move(title), std::move(subtitle), std::move(detail), std::string(row_id),
                            ProblemTarget::subscription_of(row_id, sub.sub), severity});
    };
    if (!status_only && sub.requested_ms != sub.revised_ms) {
      add("Publishing interval revised", sub.name,
          fmt::format("Requested {} ms, the server granted {} ms", sub.requested_ms, sub.revised_ms),
          ProblemSeverity::Info);
    }
    for (const auto& item : sub.items) {
      const std::string label =
          item.display_name.empty() ? item.node_text : fmt::format("{} \xC2\xB7 {}", item.display_name, item.node_text);
      // The top two bits of an OPC UA status code hold its severity: 0 is good, 1 uncertain, 2
      // bad. For example, 0x80340000 >> 30 is 2.
      const std::uint32_t severity_bits = item.status >> 30;
      // The description of the code's kind, without its info bits.
      const auto description = [&] {
        return std::string(opc_core::status_code_description(item.status & 0xFFFF0000u).value_or(""));
      };
      if (severity_bits == 1) {
        if (uncertain_seen) continue;
        uncertain_seen = true;
        add(opc_core::status_code_label(item.status), label,
            item.age_ms ? fmt::format("No update for {}", age_text(*item.age_ms)) : description(),
            ProblemSeverity::Warning);
      } else if (severity_bits >= 2) {
        add(opc_core::status_code_label(item.status), label, description(), ProblemSeverity::Warning);
      } else if (!status_only && !skew_seen && !item.age_ms && item.source_ms && item.server_ms) {
        // Positive when the source clock is ahead of the server's.
        const std::int64_t diff = *item.source_ms - *item.server_ms;
        // Negating as unsigned gives the right magnitude even for the smallest 64-bit value, whose
        // positive counterpart does not fit a signed integer.
        const std::uint64_t magnitude = diff < 0 ? 0 - static_cast<std::uint64_t>(diff) : static_cast<std::uint64_t>(diff);
        // Up to two seconds is tolerated and does not use up the single report, so a later item
        // can still raise it.
        if (magnitude <= 2000) continue;
        skew_seen = true;
        // Adding 500 rounds to the nearest second, so 2600 ms reads as 3 s.
        add("SourceTimestamp and ServerTimestamp differ", label,
            fmt::format("Source clock {} s {} the server", (magnitude + 500) / 1000, diff > 0 ? "ahead of" : "behind"),
            ProblemSeverity::Info);
      }
    }
  }
}

void sort_problems(std::vector<Problem>& problems) {
  // Lower enum values come first, so the order of ProblemSeverity's values matters. The stable
  // sort keeps entries of equal severity in the order they were appended.
  std::stable_sort(problems.begin(), problems.end(),
                   [](const Problem& a, const Problem& b) { return a.severity < b.severity; });
}

}  // namespace lumvar::app::store
