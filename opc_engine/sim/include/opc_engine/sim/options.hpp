#pragma once
// What one start of the bench simulator is given, and the live fault switches that the engine
// flips while it runs.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace opc_engine::sim {

// The fault switches, one bit each; only the low seven bits exist.
enum class Fault : std::uint16_t {
  SensorFailure = 1,
  FrozenTimestamps = 2,
  ReviseSampling = 4,
  LosePublishResponse = 8,
  ShortTokenLifetime = 16,
  ExpiredCertificate = 32,
  RejectClientCertificates = 64,
};

struct FaultSet {
  std::uint16_t bits = 0;

  static constexpr std::uint16_t kAll = 0x7F;
  constexpr bool contains(Fault f) const { return (bits & static_cast<std::uint16_t>(f)) != 0; }
  constexpr FaultSet with(Fault f) const { return FaultSet{static_cast<std::uint16_t>(bits | static_cast<std::uint16_t>(f))}; }
  friend constexpr bool operator==(FaultSet, FaultSet) = default;
};

// The word of a fault in OPC_LUMVAR_SIM_FAULTS ("sensor-failure", ...).
std::string_view fault_word(Fault f);
// Comma-separated words, blanks around each ignored; unknown words are skipped silently.
FaultSet parse_fault_words(std::string_view text);

enum class EndpointSet : std::uint8_t { All = 0, NoneOnly = 1, EncryptedOnly = 2 };
// Exactly "none" or "encrypted"; anything else offers every endpoint.
EndpointSet parse_endpoint_set(std::string_view text);

// The password of the simulator's "operator" account when no setting names another.
inline constexpr std::string_view kDefaultOperatorPassword = "brimwelk";
// The items one anonymous session may hold: more than a bench client watches in one subscription,
// a quarter of the anonymous share.
inline constexpr std::uint64_t kItemsPerAnonymousSession = 1250;
inline constexpr const char* kOperatorPasswordVariable = "OPC_LUMVAR_SIM_OPERATOR_PASSWORD";
// The operator password from its setting; the built-in default when unset or not UTF-8.
std::string operator_password_from_env();

struct SimOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 4841;
  FaultSet faults;
  EndpointSet endpoints = EndpointSet::All;
  // Absent: a fresh private temporary folder per start, removed when the start ends.
  std::optional<std::filesystem::path> pki_dir;
  std::optional<std::string> advertised_host;
  std::optional<std::filesystem::path> certuser_certificate;
  std::uint32_t max_monitored_items_per_call = 1000;
  // The items all sessions and all anonymous sessions together may hold; absent: the server's
  // own bounds.
  std::optional<std::uint64_t> max_monitored_items;
  std::optional<std::uint64_t> max_anonymous_monitored_items;
  // Connections the front relay holds at once, and apart from them those of the forwarder on the
  // other loopback family (0: no bound); past it, the next client waits in the listener's queue
  // until one ends. Well above what the server itself holds (its connections and the refusals it
  // is still writing), so that a newcomer still reaches the server, which decides who gives way.
  std::size_t max_relayed_connections = 256;
  // What the system may buffer, bytes, on a relayed connection's way from the server to its
  // client: on the relay's socket to the server, which receives, and on its socket to the
  // client, which sends (0: the system's own, which grows to megabytes). The relay tells the
  // server what they hold for the client, so that the server sees the client take its answers
  // through them; small, they keep what a slow reader has not taken with the server, under its
  // bound of answers owed. Below some 64 kB the sending side slows every relayed connection down.
  std::size_t relay_receive_buffer = 16384;
  std::size_t relay_send_buffer = 65536;
  // How long a relayed connection waits for a local port to connect to the server from,
  // milliseconds, when every one is taken (a client's orderly close leaves the relay's port in
  // TIME_WAIT, which the system lets a new connection use a second later).
  std::uint64_t relay_port_wait_ms = 2000;
  // How long the server waits for a peer to take answers it owes before closing the connection,
  // milliseconds; absent: the server's own.
  std::optional<std::uint64_t> unsent_answer_timeout_ms;
  // How long the server keeps a channel without an activated session that sends nothing,
  // milliseconds; absent: the server's own.
  std::optional<std::uint64_t> idle_channel_timeout_ms;
  // Most values (raw samples or processed intervals) a history read builds before it lets the
  // server's other requests run; 0: it pauses only between nodes.
  std::uint32_t history_values_per_turn = 500;
  bool trust_clients = true;
  bool plain_password = false;
  std::optional<bool> level_alarm_forced;
  std::string operator_password = std::string(kDefaultOperatorPassword);

  // Reads OPC_LUMVAR_SIM_FAULTS, OPC_LUMVAR_SIM_ENDPOINTS and the operator password setting
  // once; never fails, logs nothing.
  static SimOptions from_env(std::uint16_t port);
};

// Wall-clock milliseconds since 1970 (0 before it, saturating).
std::int64_t wall_clock_ms();

// The live switches, shared by the engine, the generator, the front relay and the fault task.
class FaultCell {
 public:
  static std::shared_ptr<FaultCell> make(FaultSet faults);

  FaultSet faults() const { return FaultSet{bits.load(std::memory_order_acquire)}; }
  bool is_on(Fault f) const { return faults().contains(f); }
  // Switches one fault; the frozen instant is stored before the bit goes on. True when the bits
  // changed.
  bool set(Fault f, bool on);

  std::atomic<std::uint64_t> frozen_at_ms{0};
  std::atomic<std::uint64_t> publish_count{0};
  std::atomic<std::uint16_t> bits{0};
};

}  // namespace opc_engine::sim
