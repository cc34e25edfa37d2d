#pragma once
// The engine's error value, the kinds of a failed connection, their
// classification from a status code, and the sentence shown for each kind.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace opc_engine {

namespace status {
inline constexpr std::uint32_t Good = 0;
inline constexpr std::uint32_t BadUnexpectedError = 0x80010000;
inline constexpr std::uint32_t BadCommunicationError = 0x80050000;
inline constexpr std::uint32_t BadEncodingLimitsExceeded = 0x80080000;
inline constexpr std::uint32_t BadDecodingError = 0x80070000;
inline constexpr std::uint32_t BadUnknownResponse = 0x80090000;
inline constexpr std::uint32_t BadTimeout = 0x800A0000;
inline constexpr std::uint32_t BadTooManyOperations = 0x80100000;
inline constexpr std::uint32_t BadCertificateInvalid = 0x80120000;
inline constexpr std::uint32_t BadCertificateUntrusted = 0x801A0000;
inline constexpr std::uint32_t BadIdentityTokenInvalid = 0x80200000;
inline constexpr std::uint32_t BadSubscriptionIdInvalid = 0x80280000;
inline constexpr std::uint32_t BadNodeIdUnknown = 0x80340000;
inline constexpr std::uint32_t BadNotFound = 0x803E0000;
inline constexpr std::uint32_t BadIndexRangeInvalid = 0x80360000;
inline constexpr std::uint32_t BadNotSupported = 0x803D0000;
inline constexpr std::uint32_t BadMonitoredItemIdInvalid = 0x80420000;
inline constexpr std::uint32_t BadNoSubscription = 0x80790000;
inline constexpr std::uint32_t BadMessageNotAvailable = 0x807B0000;
inline constexpr std::uint32_t BadSecurityPolicyRejected = 0x80550000;
inline constexpr std::uint32_t BadTcpEndpointUrlInvalid = 0x80830000;
inline constexpr std::uint32_t BadConfigurationError = 0x80890000;
inline constexpr std::uint32_t BadDataLost = 0x809D0000;
inline constexpr std::uint32_t BadInvalidArgument = 0x80AB0000;
inline constexpr std::uint32_t BadConnectionRejected = 0x80AC0000;
inline constexpr std::uint32_t BadConnectionClosed = 0x80AE0000;
}  // namespace status

struct StackError {
  std::string message;
  std::optional<std::uint32_t> status;
  // The client would not take the server's answer: whole and well-formed, it passes a limit of
  // the client's own (its size, chunk count, or what it decodes into).
  bool refused_by_client = false;

  static StackError of(std::string message, std::optional<std::uint32_t> status = std::nullopt) {
    return StackError{std::move(message), status};
  }
  // The message alone, or "Label (0x........): message".
  std::string text() const;
  friend bool operator==(const StackError&, const StackError&) = default;
};

enum class FailureKind : std::uint8_t {
  Unreachable = 0, NotTrustedByServer, RejectedEarlier, ServerCertificateChanged, ApplicationUriMismatch,
  CertificateTimeInvalid, LoginRefused, UserSignatureInvalid, PolicyRejected, EndpointUrlRejected,
  TooManySessions, OwnCertificateRefused, ClockSkew, NoCertificateForPassword, PasswordUnencrypted,
  KeyPassphraseMissing, KeyPassphraseWrong, UserCertificateUnusable, ConnectionRefused, HostNotFound, Other
};

struct ConnectFailure {
  FailureKind kind = FailureKind::Other;
  // Unreachable, NotTrustedByServer, UserCertificateUnusable; the host (and port) tried for
  // ConnectionRefused and HostNotFound
  std::string text;
  std::uint32_t status = 0;  // OwnCertificateRefused, Other
  friend bool operator==(const ConnectFailure&, const ConnectFailure&) = default;
};

struct FailureContext {
  std::string own_thumbprint;
  bool secured = false;
  bool open_request_sent = false;
  bool open_response_seen = false;
  bool client_rejects_present = false;
  // The URL the connect tried, which names the host a failure before any server answered is told
  // of: it may be the host a server's endpoint names rather than the one typed.
  std::string endpoint_url;
};

struct FailureReport {
  std::string message;
  std::optional<std::uint32_t> status;
  ConnectFailure failure;
};

// The status label alone, or "label: message".
std::string status_text(std::uint32_t status, std::string_view message);
ConnectFailure classify_stack_failure(std::uint32_t status, std::string_view message, const FailureContext& context);
// The one sentence shown to the user for a failed connection.
std::string explain_connection_failure(const ConnectFailure& failure);

// A stack error as the engine reports it: "StatusText: context", with the status.
template <class E>
StackError stack_error_of(const E& error) {
  return StackError{error.fmt_text(), error.status.bits()};
}

}  // namespace opc_engine
