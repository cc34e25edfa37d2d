// The trust review against the independent peer when the server that answers
// the session is not the one whose certificate was reviewed: a relay sends the
// endpoint query to one peer and every later connection to another with its
// own certificate. The client encrypts only to the reviewed certificate, so the
// other server cannot even open the channel: the connection fails and no
// ActivateSession (with whatever identity it would carry) ever goes out.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <fstream>

#include "engine_fixture.hpp"
#include "framed_relay.hpp"
#include "interop/peer.hpp"
#include "opc_engine/engine.hpp"
#include "own_server.hpp"
#include "tarnwick/crypto/certificate_create.hpp"

namespace engine_trust_interop_test {

namespace {

using namespace opc_engine;
using namespace std::chrono_literals;

// It is compared with the type id at the start of a message body, low byte first: 467 is 0x01D3,
// so the chunk holds 0xD3 and then 0x01.
constexpr std::uint16_t kActivateSessionRequest = 467;

class EngineTrustInterop : public interop::EngineFixture {
 protected:
  // Returns a copy, so the caller can go on reading it while the engine changes its own record. An
  // id without a record gives a default-constructed one, not an error.
  ConnectionRecord record(std::uint32_t conn) {
    return shared().read([&](const EngineShared& s) {
      const auto* r = s.find_record(ConnId{conn});
      return r ? *r : ConnectionRecord();
    });
  }
  ConnectionProfile secured(std::string url) {
    ConnectionProfile p;
    p.name = "secured";
    p.endpoint_url = std::move(url);
    p.policy = SecurityPolicyChoice::Basic256Sha256;
    p.mode = SecurityModeChoice::SignAndEncrypt;
    p.advanced.request_timeout_ms = 10000;
    p.advanced.reconnect_initial_ms = 200;
    p.advanced.reconnect_max_ms = 1000;
    return p;
  }
  // Callers list the outcome they do not want beside the one they expect, so a wrong turn ends the
  // wait at once and the assertion after it names the state. A record that does not exist yet
  // counts as still waiting.
  bool wait_state(std::uint32_t conn, std::initializer_list<ConnState> states) {
    return wait_for([&](const EngineShared& s) {
      const auto* r = s.find_record(ConnId{conn});
      return r && std::find(states.begin(), states.end(), r->state) != states.end();
    });
  }
};

bool is_activate_session_request(const TraceEntry& e) {
  const auto& b = e.record.bytes;
  // Only sent MSG chunks can match. The size check comes before the reads below, whose highest
  // index is 27.
  if (e.record.received || b.size() < 28 || b[0] != 'M' || b[1] != 'S' || b[2] != 'G') return false;
  // The body starts at byte 24: 8 bytes of message header, 4 each for channel id and token id,
  // then 4 each for sequence number and request id. There 0x01 marks the four-byte node id form,
  // followed by namespace 0 and a two-byte id: 0xD3 | (0x01 << 8) = 467.
  return b[24] == 0x01 && b[25] == 0 && (b[26] | (b[27] << 8)) == kActivateSessionRequest;
}

TEST_F(EngineTrustInterop, AServerCertificateOtherThanTheReviewedOneIsRefusedBeforeActivateSession) {
  LUMVAR_REQUIRE_PEER(start_peer("server.js"), peer_why_);
  std::string why;
  auto other = interop::Peer::start(interop::Peer::Options{}, &why);
  LUMVAR_REQUIRE_PEER(other, why);
  const auto reviewed_port = peer_->port();
  const auto other_port = other->port();
  // The hook needs the relay's port, which is known only once the relay exists, and it runs on the
  // relay's threads, hence an atomic set afterwards. It is declared before the relay so that it
  // outlives those threads.
  std::atomic<std::uint16_t> relay_port{0};
  interop::FramedRelay relay([&](int n) { return n == 0 ? reviewed_port : other_port; },
                             [&](std::vector<std::uint8_t>& chunk, bool from_server) {
                               if (!from_server) return;
                               // The endpoints name the relay, so the session comes through it too.
                               auto to = fmt::format(":{}/", relay_port.load());
                               // The colon and slash tie the match to a whole port: ":4840/" is
                               // not found inside ":14840/". Both ports are replaced because
                               // either peer may be the one answering.
                               interop::replace_in_chunk(chunk, fmt::format(":{}/", reviewed_port), to);
                               interop::replace_in_chunk(chunk, fmt::format(":{}/", other_port), to);
                             });
  relay_port = relay.port();
  auto digits = [](std::uint16_t p) { return std::to_string(p).size(); };
  // The swap is done in place and leaves texts of unequal length alone. The endpoints would then
  // lead past the relay, straight to a peer, and the test would show nothing.
  if (digits(relay.port()) != digits(reviewed_port) || digits(relay.port()) != digits(other_port)) {
    GTEST_SKIP() << "port texts of different length";
  }

  engine_->send(cmd::Connect{ConnId{1}, secured(fmt::format("opc.tcp://127.0.0.1:{}/lumvar-peer", relay.port()))});
  ASSERT_TRUE(wait_state(1, {ConnState::AwaitingTrust, ConnState::Failed}));
  ASSERT_EQ(record(1).state, ConnState::AwaitingTrust) << record(1).last_error->text();
  // The engine holds at the review until this answer, so the connection that reaches the other
  // peer comes only after it.
  engine_->send(cmd::TrustCertificate{ConnId{1}, false});
  ASSERT_TRUE(wait_state(1, {ConnState::Failed, ConnState::Connected}));
  auto r = record(1);
  ASSERT_EQ(r.state, ConnState::Failed);
  ASSERT_TRUE(r.last_error);
  EXPECT_FALSE(r.session_id) << "no session was created";
  // A lower bound, since retries may add connections. Connection 0 went to the reviewed peer, so a
  // count of 2 or more means that at least one was routed to the other.
  EXPECT_GE(relay.connections(), 2) << "the session went to the other peer";
  EXPECT_TRUE(std::none_of(r.trace.items().begin(), r.trace.items().end(), is_activate_session_request));
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

std::vector<std::uint8_t> der_of(X509* c) {
  unsigned char* out = nullptr;
  // With a null `out`, OpenSSL allocates the buffer itself, so it must be freed here. A negative
  // length on failure is clamped to 0 and yields an empty vector.
  const int n = i2d_X509(c, &out);
  std::vector<std::uint8_t> v(out, out + std::max(n, 0));
  OPENSSL_free(out);
  return v;
}

// A CA and a server certificate it signed: the server's own, with its names and usages, signed
// again by the CA in place of itself.
struct IssuedCertificate {
  std::vector<std::uint8_t> ca_der;
  std::vector<std::uint8_t> server_der;
  std::string server_key_pem;
};

// Returns nullopt when the server certificate cannot be created or parsed, or when either signing
// fails.
std::optional<IssuedCertificate> issue_server_certificate() {
  Key ca_key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  Cert ca(X509_new(), &X509_free);
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(ca.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(ca.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(ca.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(ca.get()), 86400);
  X509_set_pubkey(ca.get(), ca_key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(ca.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Lumvar Test Plant CA"), -1, -1, 0);
  // Issuer equal to subject makes the CA self-issued. Names, dates and key must all be set before
  // signing, because the signature covers them.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) <= 0) return std::nullopt;

  tarnwick_crypto::X509Data data;
  data.common_name = "Lumvar interop server";
  data.organization = "Lumvar";
  data.alt_host_names = tarnwick_crypto::collect_alt_host_names("urn:lumvar:interop:server", {}, true, false, false);
  auto own = tarnwick_crypto::create_self_signed_certificate(data);
  if (!own) return std::nullopt;
  const auto own_der = own->certificate.to_der();
  // d2i_X509 advances the pointer it is given, so it gets a separate one.
  const unsigned char* p = own_der.data();
  Cert server(d2i_X509(nullptr, &p, static_cast<long>(own_der.size())), &X509_free);
  if (!server) return std::nullopt;
  // Only issuer and signature change. The public key stays, so the private key created with the
  // self-signed certificate still fits the reissued one.
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  if (X509_sign(server.get(), ca_key.get(), EVP_sha256()) <= 0) return std::nullopt;

  IssuedCertificate out{der_of(ca.get()), der_of(server.get()), {}};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), own->key.native(), nullptr, nullptr, 0, nullptr, nullptr);
  char* text = nullptr;
  // `text` points into the BIO's own memory, so it is copied before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &text);
  out.server_key_pem.assign(text, static_cast<std::size_t>(n));
  return out;
}

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of its statement, so the file is written out before the function returns.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The review of a server certificate names the CA of the PKI's issuers folder that signed it;
// without that CA in the folder, trust is said to cover this certificate only.
TEST_F(EngineTrustInterop, TheReviewLooksForTheSigningCaInTheIssuersFolder) {
  auto issued = issue_server_certificate();
  ASSERT_TRUE(issued);
  tarnwick_server::ServerConfig c;
  c.application_name = "OPC Lumvar interop server";
  c.application_uri = "urn:lumvar:interop:server";
  c.product_uri = "urn:lumvar";
  c.pki_dir = dir_ / "server-pki";
  c.certificate_path = dir_ / "server-own" / "cert.der";
  c.private_key_path = dir_ / "server-own" / "key.pem";
  c.trust_client_certs = true;
  c.discovery_urls = {"opc.tcp://127.0.0.1/"};
  for (const char* mode : {"None", "SignAndEncrypt"}) {
    tarnwick_server::ServerEndpoint e;
    e.path = "/";
    e.security_policy = std::string(mode) == "None" ? "None" : "Basic256Sha256";
    e.security_mode = mode;
    e.user_token_ids = {"ANONYMOUS"};
    c.endpoints[mode] = e;
  }
  // Certificate and key must be on disk before the server is constructed from the configuration
  // that names them.
  write_file(*c.certificate_path,
             std::string_view(reinterpret_cast<const char*>(issued->server_der.data()), issued->server_der.size()));
  write_file(*c.private_key_path, issued->server_key_pem);
  interop::OwnServer server(c);
  ASSERT_TRUE(server.started());

  const auto ca_file = dir_ / "pki" / "issuers" / "certs" / "plant-ca.der";
  struct Case {
    bool ca_in_folder;
    const char* issuer_line;
  } cases[] = {{false, "which is not in the issuers folder"}, {true, "a CA in the certificate store's issuers folder"}};
  std::uint32_t conn = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.issuer_line);
    std::error_code ec;
    // The error code overload keeps a file that is not there, as in the first case, from throwing.
    std::filesystem::remove(ca_file, ec);
    if (k.ca_in_folder) {
      write_file(ca_file, std::string_view(reinterpret_cast<const char*>(issued->ca_der.data()), issued->ca_der.size()));
    }
    // Each case gets its own connection id, 1 and then 2, so the second does not read the first
    // one's review.
    ++conn;
    engine_->send(cmd::Connect{ConnId{conn}, secured(server.url())});
    ASSERT_TRUE(wait_state(conn, {ConnState::AwaitingTrust, ConnState::Failed}));
    auto r = record(conn);
    ASSERT_EQ(r.state, ConnState::AwaitingTrust) << (r.last_error ? r.last_error->text() : "");
    ASSERT_TRUE(r.trust_review);
    // Shows that the server presented the CA-signed certificate written above, so the issuer line
    // below is about that one.
    EXPECT_EQ(r.trust_review->certificate.der, issued->server_der);
    const auto& checks = r.trust_review->checks;
    auto line = std::find_if(checks.begin(), checks.end(), [](const CheckLine& l) { return l.text.starts_with("Issued by "); });
    ASSERT_NE(line, checks.end());
    EXPECT_NE(line->text.find(k.issuer_line), std::string::npos) << line->text;
    EXPECT_EQ(line->severity, k.ca_in_folder ? 0 : 1);
    // The review is left without a trust answer, so the second case meets the same certificate
    // still untrusted and stops at a review again.
    engine_->send(cmd::Disconnect{ConnId{conn}});
  }
}

}  // namespace

}  // namespace engine_trust_interop_test
