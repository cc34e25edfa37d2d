#pragma once
// Every setting of the stack's client. A configuration starts from these
// defaults; its owner overwrites fields and hands it to the client's
// construction, which checks it first (check_client_config).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/client/retry.hpp"

namespace tarnwick_types {
struct DecodingOptions;
}  // namespace tarnwick_types

namespace tarnwick_client {

struct UserTokenConfig {
  std::string user;
  std::optional<std::string> password;
  std::optional<std::filesystem::path> cert_path;
  std::optional<std::filesystem::path> private_key_path;
};

struct EndpointConfig {
  std::string url;
  std::string security_policy;
  std::string security_mode;
  std::string user_token_id;
};

// "pki" inside the current working folder ("." when it cannot be determined).
std::filesystem::path default_pki_dir();

struct ClientConfig {
  std::string application_name;
  std::string application_uri;
  std::string product_uri;
  std::filesystem::path pki_dir = default_pki_dir();
  std::vector<std::string> preferred_locales;
  std::string default_endpoint;
  // Empty: the application name is used.
  std::string session_name;
  std::optional<std::filesystem::path> certificate_path;
  std::optional<std::filesystem::path> private_key_path;

  Duration session_retry_initial = std::chrono::seconds(1);
  Duration session_retry_max = std::chrono::seconds(30);
  Duration keep_alive_interval = std::chrono::seconds(10);
  Duration request_timeout = std::chrono::seconds(60);
  // Bounds the opening of a connection as a whole: TCP, Hello and the first
  // OpenSecureChannel together.
  Duration connect_timeout = std::chrono::seconds(10);
  Duration publish_timeout = std::chrono::seconds(60);
  Duration min_publish_interval = std::chrono::milliseconds(100);
  std::uint64_t monitored_item_batch_size = 1000;
  bool track_clock_offset = true;

  std::map<std::string, EndpointConfig> endpoints;
  std::map<std::string, UserTokenConfig> user_tokens;

  std::uint64_t client_nonce_length = 32;
  std::uint64_t max_message_size = 16777216;
  std::uint64_t max_chunk_count = 256;
  std::uint64_t send_buffer_size = 65535;
  std::uint64_t receive_buffer_size = 65535;
  std::uint64_t max_string_length = 1048576;
  std::uint64_t max_byte_string_length = 1048576;
  std::uint64_t max_array_length = 100000;
  // What an answer may take in memory once decoded, per byte of the answer; an answer counts as at
  // least decoded_size_floor bytes. Values one byte on the wire take up to a couple of hundred in
  // memory, so without it an answer within max_message_size could take gigabytes. An answer past
  // it is refused (BadEncodingLimitsExceeded) and only its request fails. 0: no bound.
  std::uint64_t max_decoded_size_ratio = 32;
  std::uint64_t decoded_size_floor = 1048576;
  std::uint64_t max_failed_keep_alive_count = 3;

  std::uint32_t channel_lifetime = 60000;   // milliseconds
  std::int32_t session_retry_limit = 10;    // -1 no limit, 0 none, n retries
  std::uint32_t session_timeout = 60000;    // milliseconds

  bool create_sample_certificate = false;
  bool trust_server_certificates = false;
  bool verify_server_certificates = false;
  bool recover_subscriptions = true;

  // The session name actually sent: the application name when none is set.
  const std::string& effective_session_name() const {
    return session_name.empty() ? application_name : session_name;
  }

  RetrySettings retry_settings() const {
    return RetrySettings{retry_limit_from_config(session_retry_limit), session_retry_max, session_retry_initial};
  }

  // The chunk count the engine derives from a maximum message size: size / 65536, rounded up.
  static std::uint64_t chunk_count_for_message_size(std::uint64_t max_message_size) {
    return (max_message_size + 65535) / 65536;
  }
};

// What a session of `config` decodes its answers within.
tarnwick_types::DecodingOptions decoding_options(const ClientConfig& config);

// Every problem of the configuration, in a fixed order; empty when it is usable.
// Problems are logged at error level by the client's construction, not here.
std::vector<std::string> check_client_config(const ClientConfig& config);

}  // namespace tarnwick_client
