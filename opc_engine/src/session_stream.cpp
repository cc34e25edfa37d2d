#include "session_stream.hpp"
#include "blocking.hpp"
#include "opc_engine/pki.hpp"

#include "tarnwick/client/tcp_connect.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "lumvar/log.hpp"
#include "tarnwick/crypto/certificate_store.hpp"

namespace opc_engine::detail {

namespace tt = tarnwick_types;
namespace tc = tarnwick_client;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSessionStreamTarget = "opc_engine::stack";
FailureReport user_key_failure(FailureKind kind, std::string message) {
  ConnectFailure f{kind, {}, 0};
  if (kind == FailureKind::UserCertificateUnusable) f.text = message;
  return FailureReport{std::move(message), status::BadIdentityTokenInvalid, std::move(f)};
}

std::expected<tarnwick_crypto::PrivateKey, FailureReport> load_user_key(std::string text,
                                                                         std::optional<std::string> passphrase) {
  struct Wipe {
    std::string& s;
    ~Wipe() { pki::wipe(s); }
  } wipe_text{text};
  std::optional<std::span<const std::uint8_t>> pass;
  if (passphrase) pass = std::span(reinterpret_cast<const std::uint8_t*>(passphrase->data()), passphrase->size());
  auto pem = pki::load_user_private_key(text, pass);
  if (passphrase) pki::wipe(*passphrase);
  if (!pem) {
    using K = pki::UserKeyError::Kind;
    auto kind = pem.error().kind == K::NeedsPassphrase   ? FailureKind::KeyPassphraseMissing
                : pem.error().kind == K::WrongPassphrase ? FailureKind::KeyPassphraseWrong
                                                         : FailureKind::UserCertificateUnusable;
    return std::unexpected(user_key_failure(kind, pem.error().text()));
  }
  struct WipePem {
    std::string& s;
    ~WipePem() { pki::wipe(s); }
  } wipe_pem{*pem};
  bool pkcs8 = pem->starts_with("-----BEGIN PRIVATE KEY-----");
  auto block = pki::find_pem_block(*pem, pkcs8 ? "PRIVATE KEY" : "RSA PRIVATE KEY");
  if (!block) return std::unexpected(user_key_failure(FailureKind::UserCertificateUnusable, "the file holds no PEM private key"));
  auto der = pki::decode_pem_body(block->body);
  pki::wipe(block->block);
  pki::wipe(block->body);
  if (!der) return std::unexpected(user_key_failure(FailureKind::UserCertificateUnusable, der.error().text()));
  auto key = pkcs8 ? tarnwick_crypto::PrivateKey::from_pkcs8_der(der->bytes)
                   : tarnwick_crypto::PrivateKey::from_pkcs1_der(der->bytes);
  if (!key) {
    return std::unexpected(user_key_failure(FailureKind::UserCertificateUnusable,
                                            "the private key is not supported: the key is not an RSA key"));
  }
  return std::move(*key);
}

std::expected<tc::IdentityToken, FailureReport> load_certificate_identity(identity::Certificate c) {
  auto cert = tarnwick_crypto::read_cert_file(c.cert_path);
  if (!cert) {
    return std::unexpected(user_key_failure(
        FailureKind::UserCertificateUnusable,
        fmt::format("the private key file cannot be read: {}: {}", c.cert_path.string(), cert.error())));
  }
  std::ifstream in(c.key_path, std::ios::binary);
  if (!in) {
    return std::unexpected(user_key_failure(FailureKind::UserCertificateUnusable,
                                            fmt::format("the private key file cannot be read: {}",
                                                        std::strerror(errno))));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (tt::utf8_error(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    return std::unexpected(user_key_failure(FailureKind::UserCertificateUnusable, "the file holds no PEM private key"));
  }
  auto key = load_user_key(std::move(text), std::move(c.passphrase));
  if (c.passphrase) OPENSSL_cleanse(c.passphrase->data(), c.passphrase->size());
  if (!key) return std::unexpected(key.error());
  return tc::IdentityToken(tc::identity::X509{std::move(*cert), std::move(*key)});
}

std::string tail_of_uri(std::string_view uri) {
  auto hash = uri.rfind('#');
  return std::string(hash == std::string_view::npos ? uri : uri.substr(hash + 1));
}

std::string_view stack_mode_name(tt::MessageSecurityMode m) {
  switch (static_cast<int>(m)) {
    case 1: return "None";
    case 2: return "Sign";
    case 3: return "SignAndEncrypt";
    default: return "Invalid";
  }
}

std::string rewrite_endpoint_host(std::string_view endpoint_url, std::string_view typed_host) {
  auto p = split_endpoint_url(endpoint_url);
  if (!p) return std::string(endpoint_url);
  auto host = typed_host.find(':') != std::string_view::npos ? fmt::format("[{}]", typed_host) : std::string(typed_host);
  return fmt::format("{}://{}{}{}", p->scheme, host, p->port ? fmt::format(":{}", *p->port) : std::string(), p->path);
}

}  // namespace

std::vector<EndpointSummary> summarize_endpoints(const std::vector<tt::EndpointDescription>& endpoints) {
  std::vector<EndpointSummary> out;
  for (const auto& e : endpoints) {
    auto mode = static_cast<int>(e.security_mode);
    if (e.server_certificate.is_empty() || mode == 0) continue;
    EndpointSummary s;
    s.security_policy_uri = std::string(e.security_policy_uri.view());
    auto der = e.server_certificate.view();
    s.server_certificate.assign(der.begin(), der.end());
    s.security_mode = mode == 1 ? 0 : mode == 2 ? 1 : 2;
    out.push_back(std::move(s));
  }
  return out;
}

asio::awaitable<std::expected<tc::IdentityToken, FailureReport>> resolve_identity(const Identity& id) {
  if (std::holds_alternative<identity::Anonymous>(id)) co_return tc::IdentityToken(tc::identity::Anonymous{});
  if (const auto* u = std::get_if<identity::UserName>(&id)) {
    co_return tc::IdentityToken(tc::identity::UserName{u->user, u->password, false});
  }
  auto c = std::get<identity::Certificate>(id);
  using Result = std::expected<tc::IdentityToken, FailureReport>;
  // Built before the co_await: a std::function temporary inside the co_await expression is
  // destroyed twice by this compiler, and with it the certificate paths it captured.
  std::function<Result()> load = [c]() { return load_certificate_identity(c); };
  auto loading = run_blocking<Result>(std::move(load), 30s);
  auto r = co_await std::move(loading);
  if (!r) {
    co_return std::unexpected(user_key_failure(FailureKind::UserCertificateUnusable,
                                               "the private key is not supported: loading it took too long"));
  }
  co_return std::move(*r);
}

// g++ 12 pairs the inlined half of Asio's recycled coroutine-frame allocation (aligned_alloc)
// with the frame's own operator delete and calls them mismatched; both halves are Asio's and
// match, so the false warning is silenced for this coroutine only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> run_session_stream(SessionRequest req, std::function<void(SessionEvent)> emit) {
  const auto& profile = req.profile;
  bool secured = profile.policy != SecurityPolicyChoice::None;
  if (secured == (profile.mode == SecurityModeChoice::None)) {
    emit(event::Failed{StackError::of(
        "SecurityPolicy None goes with MessageSecurityMode None, and any other policy with Sign or SignAndEncrypt",
        status::BadSecurityPolicyRejected)});
    co_return;
  }
  auto identity = co_await resolve_identity(profile.identity);
  if (!identity) {
    emit(event::Failure{identity.error()});
    co_return;
  }
  auto folder = create_client_folder();
  if (!folder) {
    emit(event::Failed{folder.error()});
    co_return;
  }
  auto endpoints = co_await fetch_endpoints(*req.config, **folder, profile.endpoint_url);
  if (!endpoints) {
    emit(event::Failed{endpoints.error()});
    co_return;
  }

  // The endpoint: the requested policy and mode, the best URL match, earliest first.
  auto want_uri = policy_uri(profile.policy);
  auto want_mode = static_cast<int>(profile.mode) + 1;
  auto typed = split_endpoint_url(profile.endpoint_url);
  const tt::EndpointDescription* chosen = nullptr;
  int best = -1;
  for (const auto& e : *endpoints) {
    if (e.security_policy_uri.view() != want_uri || static_cast<int>(e.security_mode) != want_mode) continue;
    int score = typed ? endpoint_url_match(*typed, e.endpoint_url.view()) : 0;
    if (score > best) {
      best = score;
      chosen = &e;
    }
  }
  if (!chosen) {
    std::vector<std::string> offered;
    for (const auto& e : *endpoints) {
      offered.push_back(fmt::format("{}/{}", e.security_policy_uri.is_null() ? "" : tail_of_uri(e.security_policy_uri.view()),
                                    stack_mode_name(e.security_mode)));
    }
    emit(event::Failed{StackError::of(fmt::format("the server offers no {}/{} endpoint (offered: {})",
                                                  policy_message_name(profile.policy), choice_name(profile.mode),
                                                  fmt::join(offered, ", ")),
                                      status::BadSecurityPolicyRejected)});
    co_return;
  }

  // The certificate a secret is encrypted to, and the one the user reviews.
  bool user_name = std::holds_alternative<identity::UserName>(profile.identity);
  bool anonymous = std::holds_alternative<identity::Anonymous>(profile.identity);
  const tt::EndpointDescription* cert_source = nullptr;
  if (!secured && user_name && chosen->user_identity_tokens) {
    for (const auto& t : *chosen->user_identity_tokens) {
      if (static_cast<int>(t.token_type) != 1) continue;
      auto uri = t.security_policy_uri.view();
      if (uri.empty() || uri == policy_uri(SecurityPolicyChoice::None)) {
        emit(event::Failure{FailureReport{"the password would be sent unencrypted: SecurityPolicy None and a user token policy None",
                                          status::BadSecurityPolicyRejected,
                                          ConnectFailure{FailureKind::PasswordUnencrypted, {}, 0}}});
        co_return;
      }
      break;
    }
  }
  bool needs_certificate = secured || !anonymous;
  if (needs_certificate) {
    if (!chosen->server_certificate.is_empty()) {
      cert_source = chosen;
    } else if (!secured) {
      for (const auto& e : *endpoints) {
        if (e.server_certificate.is_empty() || e.server.application_uri != chosen->server.application_uri) continue;
        if (!cert_source || e.security_level >= cert_source->security_level) cert_source = &e;
      }
    }
    if (!cert_source) {
      emit(event::Failure{FailureReport{"the server offers no certificate to encrypt the password with",
                                        status::BadCertificateInvalid,
                                        ConnectFailure{FailureKind::NoCertificateForPassword, {}, 0}}});
      co_return;
    }
  }

  std::string connect_url;
  auto chosen_parts = split_endpoint_url(chosen->endpoint_url.view());
  if (profile.keep_typed_host) {
    connect_url = (!typed || !chosen_parts) ? profile.endpoint_url
                                            : rewrite_endpoint_host(chosen->endpoint_url.view(), typed->host);
  } else {
    connect_url = chosen_parts ? std::string(chosen->endpoint_url.view()) : profile.endpoint_url;
  }
  tt::EndpointDescription endpoint = *chosen;
  endpoint.endpoint_url = tt::UAString(connect_url);
  if (cert_source) {
    // The certificate the user reviews is the one a secret is encrypted to and the one the
    // stack holds the server to in OpenSecureChannel and CreateSession.
    endpoint.server_certificate = cert_source->server_certificate;
    auto [tx, rx] = lumvar::async::oneshot::channel<lumvar::async::Unit>();
    TrustRequestInfo info;
    auto der = cert_source->server_certificate.view();
    info.certificate.assign(der.begin(), der.end());
    info.application_uri = std::string(chosen->server.application_uri.view());
    auto connect_parts = split_endpoint_url(connect_url);
    info.host = connect_parts ? std::string(connect_parts->host) : std::string();
    info.offered = summarize_endpoints(*endpoints);
    info.secured = secured;
    info.policy = policy_from_uri(cert_source->security_policy_uri.view());
    info.answer = std::make_shared<lumvar::async::oneshot::Sender<lumvar::async::Unit>>(std::move(tx));
    emit(event::TrustRequest{std::move(info)});
    auto go = co_await rx.receive();
    if (!go) co_return;
  }

  // Connect.
  {
    auto unreachable = co_await probe_server(connect_url,
                                             std::chrono::milliseconds(profile.advanced.request_timeout_ms));
    if (unreachable) {
      emit(event::Failed{std::move(*unreachable)});
      co_return;
    }
  }
  if (secured) {
    auto cert = tarnwick_crypto::X509Certificate::from_der(endpoint.server_certificate.view());
    if (!cert) {
      emit(event::Failed{StackError::of("BadCertificateInvalid: X509Error", status::BadCertificateInvalid)});
      co_return;
    }
    auto der = cert->to_der();
    auto path = (*folder)->path / "trusted" / tarnwick_crypto::CertificateStore::cert_file_name(*cert);
    std::function<std::optional<std::string>()> write = [path, der = std::move(der)] {
      auto written = pki::write_file_atomically(path, der);
      if (written) return std::optional<std::string>();
      return std::optional(fmt::format("cannot write {}: {}", path.string(), written.error().message()));
    };
    auto writing = pki_file_work(std::move(write), fmt::format("cannot write {}", path.string()));
    if (auto failure = co_await std::move(writing)) {
      emit(event::Failed{StackError::of(std::move(*failure), status::BadConfigurationError)});
      co_return;
    }
  }
  auto config = build_client_config(*req.config, (*folder)->path);
  const auto& a = profile.advanced;
  config.preferred_locales = a.locale_ids;
  config.session_retry_initial = std::chrono::milliseconds(a.reconnect_initial_ms);
  config.session_retry_max = std::chrono::milliseconds(a.reconnect_max_ms);
  config.request_timeout = std::chrono::milliseconds(a.request_timeout_ms);
  config.session_timeout = a.session_timeout_ms;
  config.channel_lifetime = a.channel_lifetime_ms;
  config.max_message_size = a.max_message_size;
  config.max_chunk_count = tc::ClientConfig::chunk_count_for_message_size(a.max_message_size);
  auto client = co_await make_client(std::move(config));
  if (!client) {
    emit(event::Failed{client.error()});
    co_return;
  }
  auto checked = tc::validate_endpoint_url(connect_url);
  if (!checked) {
    emit(event::Failed{stack_error_of(checked.error())});
    co_return;
  }
  auto handle = std::make_shared<SessionHandle>();
  handle->tracker = std::make_shared<PublishTracker>();
  auto tap = std::make_shared<EngineTap>(handle->tracker, req.tap_sink);
  handle->session = tc::Session::create(*client, std::move(endpoint), std::move(*identity), tap);
  handle->folder = std::move(*folder);
  auto session = handle->session;
  emit(event::SessionCreated{handle});
  handle.reset();

  auto sink = [&emit, &connect_url](const tc::SessionEvent& e) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, tc::events::ConnectStarted>) emit(event::Connecting{connect_url});
          else if constexpr (std::is_same_v<T, tc::events::Connected>)
            emit(event::Connected{v.mode.kind == tc::ConnectMode::Created});
          else if constexpr (std::is_same_v<T, tc::events::TransportLost>) emit(event::ConnectionLost{v.status.bits()});
          else if constexpr (std::is_same_v<T, tc::events::ConnectFailed>) emit(event::ConnectFailed{v.status.bits()});
        },
        e);
  };
  auto result = co_await session->event_loop().run(sink);
  if (!result) {
    emit(event::Failed{StackError::of("the session ended and could not be re-established", result.error().bits())});
  } else {
    emit(event::SessionEnded{});
  }
  LUMVAR_DEBUG(kSessionStreamTarget, "session stream finished");
}
#pragma GCC diagnostic pop

}  // namespace opc_engine::detail
