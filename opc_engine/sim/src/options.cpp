/*
 * Reads the simulator's settings from environment variables, keeps the switchable set of faults,
 * and holds small helpers for clock time, error text, stop waiting and URL hosts. Fault text is
 * split at commas, trimmed and matched against the words from fault_word to build a FaultSet.
 * FaultCell::make then replays that set into atomic bits, which can be flipped later through
 * FaultCell::set. Tuning::from instead copies four of the faults into plain fields, so later flips
 * do not reach a Tuning already made.
 */
#include "opc_engine/sim/options.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>

#include <asio/use_awaitable.hpp>

#include "opc_engine/sim/context.hpp"
#include "tarnwick/types/string.hpp"

namespace opc_engine::sim {

namespace {

// Both parse_fault_words and FaultCell::make walk this table, so a fault missing here could be
// neither named in text nor switched on at start.
constexpr Fault kFaults[] = {Fault::SensorFailure,      Fault::FrozenTimestamps,   Fault::ReviseSampling,
                             Fault::LosePublishResponse, Fault::ShortTokenLifetime, Fault::ExpiredCertificate,
                             Fault::RejectClientCertificates};

bool valid_utf8(std::string_view s) { return !tarnwick_types::utf8_error(s); }

// The variable's value; unset and non-UTF-8 values alike give nothing.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string text(v);
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

// Unicode White_Space in UTF-8: the ASCII ones, NEL, NBSP and the general punctuation spaces.
std::size_t leading_space(std::string_view s) {
  static constexpr std::string_view kMulti[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                                "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                                "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                                "\u3000"};
  if (s.empty()) return 0;
  const char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Entries are two or three bytes long and none is a prefix of another, so their order does not
  // matter.
  for (auto m : kMulti) {
    if (s.starts_with(m)) return m.size();
  }
  return 0;
}

// Tries the last two bytes, then the last three, as one whole space character. The match must span
// the full tail: for a tail of " ab" leading_space gives 1, not 3, so nothing is cut.
std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  const char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::size_t n : {2U, 3U}) {
    if (s.size() >= n && leading_space(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Each helper measures one space character and gives 0 when there is none, which ends its loop.
std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::string_view fault_word(Fault f) {
  switch (f) {
    case Fault::SensorFailure: return "sensor-failure";
    case Fault::FrozenTimestamps: return "frozen-timestamps";
    case Fault::ReviseSampling: return "revise-sampling";
    case Fault::LosePublishResponse: return "lose-publish";
    case Fault::ShortTokenLifetime: return "short-token";
    case Fault::ExpiredCertificate: return "expired-certificate";
    case Fault::RejectClientCertificates: return "reject-clients";
  }
  // Reached only for a value outside the enumerators; the entries of kFaults all have a non-empty
  // word, so an empty piece of text matches no fault.
  return "";
}

// Matching is exact and case-sensitive, and unknown words are skipped silently: " short-token
// ,bogus," yields just ShortTokenLifetime.
FaultSet parse_fault_words(std::string_view text) {
  FaultSet set;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = trim_unicode(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    for (Fault f : kFaults) {
      if (piece == fault_word(f)) set = set.with(f);
    }
    // Tested after the piece is handled, so text without a comma still counts as one piece. After
    // a trailing comma, start equals the text's size, which substr accepts and turns into an empty
    // piece.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return set;
}

// Compares the whole text without trimming, unlike the fault words, so " none" falls through to
// All just as an unknown word does.
EndpointSet parse_endpoint_set(std::string_view text) {
  if (text == "none") return EndpointSet::NoneOnly;
  if (text == "encrypted") return EndpointSet::EncryptedOnly;
  return EndpointSet::All;
}

std::string operator_password_from_env() {
  auto v = env_text(kOperatorPasswordVariable);
  return v ? *v : std::string(kDefaultOperatorPassword);
}

// A variable that is unset or not UTF-8 leaves the default member value in place.
SimOptions SimOptions::from_env(std::uint16_t port) {
  SimOptions o;
  o.port = port;
  if (auto f = env_text("OPC_LUMVAR_SIM_FAULTS")) o.faults = parse_fault_words(*f);
  if (auto e = env_text("OPC_LUMVAR_SIM_ENDPOINTS")) o.endpoints = parse_endpoint_set(*e);
  o.operator_password = operator_password_from_env();
  return o;
}

// Never negative: a clock before the epoch reads as 0. FaultCell::set relies on this for its
// rounding and its unsigned cast.
std::int64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? std::numeric_limits<std::int64_t>::max() : ms;
}

// Goes through set instead of storing the bits directly, so that starting with FrozenTimestamps
// also records the moment of freezing.
std::shared_ptr<FaultCell> FaultCell::make(FaultSet faults) {
  auto cell = std::make_shared<FaultCell>();
  for (Fault f : kFaults) {
    if (faults.contains(f)) cell->set(f, true);
  }
  return cell;
}

bool FaultCell::set(Fault f, bool on) {
  const auto bit = static_cast<std::uint16_t>(f);
  std::uint16_t before = bits.load(std::memory_order_acquire);
  // Repeating the current state changes nothing and reports false; in particular, freezing twice
  // keeps the first frozen time.
  if (((before & bit) != 0) == on) return false;
  if (on && f == Fault::FrozenTimestamps) {
    const std::int64_t now = wall_clock_ms();
    // Rounds down to a multiple of 50 ms, e.g. 1234567 becomes 1234550. The time is stored before
    // the bit is raised, so a reader that sees the bit with acquire ordering also sees the time.
    frozen_at_ms.store(static_cast<std::uint64_t>(now - now % 50), std::memory_order_release);
  }
  if (on) {
    bits.fetch_or(bit, std::memory_order_acq_rel);
  } else {
    // ~bit is widened to int and sets the high bits; the mask brings it back to known faults. The
    // atomic and/or touches one fault and keeps simultaneous changes to others.
    bits.fetch_and(static_cast<std::uint16_t>(~bit & FaultSet::kAll), std::memory_order_acq_rel);
  }
  return true;
}

// ---- context ----

std::string SimError::text() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Truncated>) {
          return fmt::format("input ends at byte {}: {} needs {} more bytes", k.at, k.what, k.needs);
        } else if constexpr (std::is_same_v<K, Start>) {
          return fmt::format("simulator could not start: {}", k.message);
        } else if constexpr (std::is_same_v<K, Io>) {
          return fmt::format("simulator I/O error while {}: {}", k.context, k.error.message());
        } else {
          // Takes every remaining alternative of kind, so a new one without an error member stops
          // the build here.
          return fmt::format("engine could not start: {}", k.error.message());
        }
      },
      kind);
}

Tuning Tuning::from(FaultSet f) {
  // Filled by position: the order must follow the struct's fields, as swapped values of the same
  // type would still compile.
  return Tuning{f.contains(Fault::ReviseSampling), f.contains(Fault::ShortTokenLifetime),
                f.contains(Fault::ExpiredCertificate), f.contains(Fault::RejectClientCertificates)};
}

std::string Tuning::debug_text() const {
  return fmt::format("Tuning {{ revise_sampling: {}, short_token: {}, expired_certificate: {}, reject_clients: {} }}",
                     revise_sampling, short_token, expired_certificate, reject_clients);
}

// Returns at once if the signal is already raised, and rechecks the flag after each wake-up, so a
// wake-up alone does not end the wait.
asio::awaitable<void> StopSignal::wait() {
  while (!raised_) co_await waiters_.async_wait(asio::use_awaitable);
}

// An IPv6 literal needs brackets in a URL: "::1" becomes "[::1]", while "[::1]" stays as it is.
// Pass the host without a port, since a colon is taken as the sign of IPv6.
std::string url_host_of(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]", host);
  return std::string(host);
}

}  // namespace opc_engine::sim
