/*
 * Turns failures of an OPC UA connection attempt into text a user can act on. A raw status code
 * and message go through classify_stack_failure, which combines them with what the attempt had
 * reached and yields a ConnectFailure: a kind plus the text or status that kind needs.
 * explain_connection_failure later turns that record into a sentence, so the two functions must
 * agree on what the text and status hold for each kind. Codes are matched and named with their low
 * 16 bits cleared, while the hex values shown to the user keep them.
 */
#include "opc_engine/errors.hpp"

#include <fmt/format.h>

#include "opc_core/status.hpp"
#include "session.hpp"
#include "tarnwick/types/status_code.hpp"

namespace opc_engine {

namespace {
// The status's name without its info bits.
std::string label_of(std::uint32_t code) { return tarnwick_types::StatusCode(code & 0xFFFF0000u).text(); }

// "host:port" of the URL tried (the host alone when `with_port` is false); empty for a URL that
// names none.
std::string host_tried(std::string_view url, bool with_port) {
  auto parts = detail::split_endpoint_url(url);
  // The empty result is a signal: explain_connection_failure checks for it and words the sentence
  // without a host.
  if (!parts || parts->host.empty()) return {};
  if (!with_port) return std::string(parts->host);
  // A URL without a port gets 4840, the registered OPC UA port, so a host "plc" alone is shown as
  // "plc:4840".
  return fmt::format("{}:{}", parts->host, parts->port.value_or("4840"));
}
}  // namespace

// Without a status the message is returned untouched. Otherwise the result is name, full hex code,
// then the message.
std::string StackError::text() const {
  if (!status) return message;
  const std::string label = label_of(*status);
  // The stack's own errors lead with their status's name ("BadTimeout: ..."): it is named once.
  std::string_view rest = message;
  // The ": " must follow the name directly, or a longer word that merely begins with the name
  // would be cut in half. For "BadTimeout: no reply" the name's 10 characters plus 2 are dropped,
  // leaving "no reply".
  if (rest.starts_with(label) && rest.substr(label.size()).starts_with(": ")) rest.remove_prefix(label.size() + 2);
  return fmt::format("{} (0x{:08X}): {}", label, *status, rest);
}

std::string status_text(std::uint32_t code, std::string_view message) {
  auto label = label_of(code);
  // Returning early avoids a dangling ": " after the name.
  if (message.empty()) return label;
  return fmt::format("{}: {}", label, message);
}

// The order of the checks inside a case matters, because one code can mean different things
// depending on how far the attempt got and which side objected. The status stays 0 for kinds whose
// explanation does not print it.
ConnectFailure classify_stack_failure(std::uint32_t code, std::string_view message, const FailureContext& c) {
  auto unreachable = [&] { return ConnectFailure{FailureKind::Unreachable, status_text(code, message), 0}; };
  // The text carries our own thumbprint here, not a message, because the explanation tells the
  // user which certificate to trust on the server.
  auto not_trusted = [&] { return ConnectFailure{FailureKind::NotTrustedByServer, c.own_thumbprint, 0}; };
  auto simple = [](FailureKind k) { return ConnectFailure{k, {}, 0}; };
  // Info bits are masked off so that, for example, 0x800A0400 still matches the case 0x800A0000.
  switch (code & 0xFFFF0000u) {
    case 0x800A0000: case 0x800E0000: case 0x80310000: case 0x807D0000: case 0x80850000:
      return unreachable();
    // Both are the client's own findings before any server answered: a server never sends them
    // to a connect.
    case 0x80AC0000: return ConnectFailure{FailureKind::ConnectionRefused, host_tried(c.endpoint_url, true), 0};
    case 0x803E0000: return ConnectFailure{FailureKind::HostNotFound, host_tried(c.endpoint_url, false), 0};
    case 0x80050000: case 0x800D0000: case 0x80860000: case 0x808A0000: case 0x80AE0000:
      // A connection lost after a secured open request but before its response suggests that the
      // server dropped our certificate without saying why. All three conditions are needed;
      // otherwise the loss says nothing about trust and counts as unreachable. This is an
      // inference, hence "most likely" in the explanation.
      if (c.secured && c.open_request_sent && !c.open_response_seen) return not_trusted();
      return unreachable();
    case 0x80130000: case 0x801A0000:
      // The flag decides whose certificate is at issue: when set, the server's certificate is
      // reported as changed; when clear, the code is read as the server's verdict on ours.
      return c.client_rejects_present ? simple(FailureKind::ServerCertificateChanged) : not_trusted();
    case 0x80120000: case 0x80160000: case 0x80180000:
      if (c.client_rejects_present) return simple(FailureKind::ServerCertificateChanged);
      // The code must travel along, since the explanation names the status as the reason for the
      // refusal.
      return ConnectFailure{FailureKind::OwnCertificateRefused, {}, code};
    case 0x80170000: return simple(FailureKind::ApplicationUriMismatch);
    // The code alone does not tell whose certificate is out of date, so the explanation mentions
    // both sides.
    case 0x80140000: case 0x80150000: return simple(FailureKind::CertificateTimeInvalid);
    case 0x801F0000: case 0x80200000: case 0x80210000: return simple(FailureKind::LoginRefused);
    case 0x80570000: return simple(FailureKind::UserSignatureInvalid);
    case 0x80550000: return simple(FailureKind::PolicyRejected);
    case 0x80830000: return simple(FailureKind::EndpointUrlRejected);
    case 0x80560000: return simple(FailureKind::TooManySessions);
    case 0x80230000: return simple(FailureKind::ClockSkew);
    // The unmasked code is kept so that the fallback text can show every bit.
    default: return ConnectFailure{FailureKind::Other, {}, code};
  }
}

// The meaning of f.text depends on the kind: a status text, a thumbprint, a host or a reason.
// f.status is read only for OwnCertificateRefused and for the fallback after the switch.
std::string explain_connection_failure(const ConnectFailure& f) {
  switch (f.kind) {
    case FailureKind::Unreachable:
      return fmt::format("Could not reach the server ({}). Check the address and port, that the server is running, "
                         "and the network between you and it.", f.text);
    case FailureKind::NotTrustedByServer:
      return fmt::format("The server most likely does not trust this client yet. On the server, trust the OPC Lumvar "
                         "certificate (SHA-1 thumbprint {}), then connect again.", f.text);
    case FailureKind::RejectedEarlier:
      return "You rejected this server's certificate earlier. To review it again, use Review again, or remove it "
             "from the rejected folder of the certificate store.";
    case FailureKind::ServerCertificateChanged:
      return "The server changed its certificate since you reviewed it. Connect again to review the new one.";
    case FailureKind::ApplicationUriMismatch:
      return "A certificate's ApplicationUri does not match the application that presented it. Regenerate the "
             "certificate with the right ApplicationUri.";
    case FailureKind::CertificateTimeInvalid:
      return "A certificate in this connection has expired or is not valid yet (the server's or ours). Check the "
             "clocks on both machines and the certificates' validity dates.";
    case FailureKind::LoginRefused:
      return "The server refused the login. Check the user name and password, or the user certificate.";
    case FailureKind::UserSignatureInvalid:
      return "The server could not verify the signature made with the user certificate. Check that the key belongs "
             "to the certificate.";
    case FailureKind::PolicyRejected:
      return "The server does not accept this security policy. Pick another endpoint from the server's list.";
    case FailureKind::EndpointUrlRejected:
      return "The server does not accept this endpoint URL. Check the address and the path.";
    case FailureKind::TooManySessions:
      return "The server has no room for another session. Close a session of another client, or raise the server's "
             "session limit.";
    case FailureKind::OwnCertificateRefused:
      return fmt::format("The server refused OPC Lumvar's own certificate ({}). Check the host name and ApplicationUri "
                         "in our certificate against what the server expects, or renew it.",
                         label_of(f.status));
    case FailureKind::ClockSkew:
      return "The server rejected the time stamp of a request: the clocks of the two machines differ too much.";
    // This kind and the next four are not produced by classify_stack_failure. Their sentences
    // promise that nothing was sent, so they may only be used for failures found before the
    // credentials leave the client.
    case FailureKind::NoCertificateForPassword:
      return "The server offers no certificate to encrypt the password with, so nothing was sent. Choose a secured "
             "endpoint.";
    case FailureKind::PasswordUnencrypted:
      return "The password would travel unencrypted (SecurityPolicy None and a user token policy None), so nothing "
             "was sent. Choose a secured endpoint.";
    case FailureKind::KeyPassphraseMissing:
      return "The private key of the user certificate is encrypted and needs its passphrase, so nothing was sent. "
             "Enter it under Identity.";
    case FailureKind::KeyPassphraseWrong:
      return "The key passphrase is wrong, so nothing was sent. Check it under Identity.";
    case FailureKind::UserCertificateUnusable:
      return fmt::format("The user certificate or its private key cannot be used ({}), so nothing was sent. Check "
                         "the files under Identity.", f.text);
    case FailureKind::ConnectionRefused:
      return fmt::format("{} refused the connection: no server listens on that port, or a firewall turns the "
                         "connection away. Check the port and that the server is running.",
                         f.text.empty() ? std::string("The server's machine") : f.text);
    case FailureKind::HostNotFound:
      // A separate sentence is used because formatting an empty name would leave a gap in the
      // middle.
      if (f.text.empty()) return "The host name was not found. Check its spelling, or use the server's IP address.";
      return fmt::format("The host name {} was not found. Check its spelling, or use the server's IP address.",
                         f.text);
    // The switch has no default, which lets compilers warn about a new kind without a case; such a
    // kind would end in the generic text below.
    case FailureKind::Other: break;
  }
  auto label = label_of(f.status);
  // The description is looked up by the masked code and may be absent, in which case only the name
  // and hex value are shown.
  auto description = opc_core::status_code_description(f.status & 0xFFFF0000u);
  if (description) return fmt::format("The connection failed with {} (0x{:08X}): {}", label, f.status, *description);
  return fmt::format("The connection failed with {} (0x{:08X}).", label, f.status);
}

}  // namespace opc_engine
