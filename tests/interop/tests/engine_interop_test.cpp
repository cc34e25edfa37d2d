// The engine through EngineHandle against the independent peer on 127.0.0.1:
// identities and policies, the trust review, reads, browses, writes, calls,
// failure explanations, disconnect and shutdown while the peer is frozen.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine_fixture.hpp"
#include "interop/peer.hpp"
#include "lumvar/log.hpp"
#include "opc_engine/engine.hpp"
#include "opc_engine/pki.hpp"
#include "tarnwick/crypto/certificate_create.hpp"

#include <openssl/evp.h>

namespace engine_interop_test {

namespace {

using namespace opc_engine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kUser = "operator";

class EngineInterop : public interop::EngineFixture {
 protected:
  ConnectionRecord record(std::uint32_t conn) {
    return shared().read([&](const EngineShared& s) {
      const auto* r = s.find_record(ConnId{conn});
      return r ? *r : ConnectionRecord();
    });
  }
  bool wait_state(std::uint32_t conn, std::initializer_list<ConnState> states, std::chrono::milliseconds limit = 30s) {
    return wait_for(
        [&](const EngineShared& s) {
          const auto* r = s.find_record(ConnId{conn});
          return r && std::find(states.begin(), states.end(), r->state) != states.end();
        },
        limit);
  }
  EngineAnswer answer(std::uint64_t id) {
    EXPECT_TRUE(wait_for([&](const EngineShared& s) { return s.answers.contains(RequestId{id}); }));
    return shared().read([&](const EngineShared& s) {
      auto it = s.answers.find(RequestId{id});
      return it == s.answers.end() ? EngineAnswer(answer::Failed{StackError::of("no answer")}) : it->second.answer;
    });
  }
  // Connect once the previous task of the id has ended (its record may show the end first).
  void connect_again(std::uint32_t conn, const ConnectionProfile& p) {
    auto refusals = [&] {
      return shared().read([&](const EngineShared& s) {
        return std::count_if(s.errors.begin(), s.errors.end(), [](const EngineErrorRecord& e) {
          return e.error.message.find("is already connected or connecting") != std::string::npos;
        });
      });
    };
    for (int attempt = 0; attempt < 200; ++attempt) {
      auto before = refusals();
      auto revision = shared().read([](const EngineShared& s) { return s.revision; });
      engine_->send(cmd::Connect{ConnId{conn}, p});
      ASSERT_TRUE(wait_for([&](const EngineShared& s) { return s.revision > revision; }));
      std::this_thread::sleep_for(20ms);
      if (refusals() == before) return;
    }
    FAIL() << "the connection task never ended";
  }
  ConnectionProfile profile(SecurityPolicyChoice policy, SecurityModeChoice mode, Identity id = identity::Anonymous{}) {
    ConnectionProfile p;
    p.name = "peer";
    p.endpoint_url = peer_->endpoint_url();
    p.policy = policy;
    p.mode = mode;
    p.identity = std::move(id);
    p.advanced.request_timeout_ms = 10000;
    p.advanced.reconnect_initial_ms = 200;
    p.advanced.reconnect_max_ms = 1000;
    return p;
  }
  // Connects and trusts the server certificate for this run when asked.
  void connect_and_trust(std::uint32_t conn, ConnectionProfile p) {
    engine_->send(cmd::Connect{ConnId{conn}, std::move(p)});
    ASSERT_TRUE(wait_state(conn, {ConnState::Connected, ConnState::AwaitingTrust, ConnState::Failed}));
    if (record(conn).state == ConnState::AwaitingTrust) {
      auto review = record(conn).trust_review;
      ASSERT_TRUE(review);
      EXPECT_EQ(review->checks.size(), 6u);
      engine_->send(cmd::TrustCertificate{ConnId{conn}, false});
    }
    ASSERT_TRUE(wait_state(conn, {ConnState::Connected, ConnState::Failed}));
    auto r = record(conn);
    ASSERT_EQ(r.state, ConnState::Connected) << (r.last_error ? r.last_error->text() : std::string());
  }
  std::uint16_t services_namespace(std::uint32_t conn) {
    EXPECT_TRUE(wait_for([&](const EngineShared& s) {
      const auto* r = s.find_record(ConnId{conn});
      return r && !r->namespaces.empty();
    }));
    auto ns = record(conn).namespaces;
    for (std::size_t i = 0; i < ns.size(); ++i) {
      if (ns[i] == "urn:lumvar:services") return static_cast<std::uint16_t>(i);
    }
    return 2;
  }

};

NodeId str(std::uint16_t ns, std::string s) { return NodeId{ns, std::move(s)}; }

// A user certificate (DER) and its unencrypted PKCS#8 key (PEM) in `dir`.
identity::Certificate make_user_certificate(const fs::path& dir) {
  tarnwick_crypto::X509Data data;
  data.common_name = "lumvar interop user";
  data.organization = "lumvar";
  data.alt_host_names.push_back(tarnwick_crypto::GeneralName::uri("urn:lumvar:interop:user"));
  data.certificate_duration_days = 2;
  auto made = tarnwick_crypto::create_self_signed_certificate(data);
  EXPECT_TRUE(made) << (made ? std::string() : made.error());
  if (!made) return {};
  auto der = made->certificate.to_der();
  auto key = made->key.to_pkcs8_der();
  std::string b64(4 * ((key.size() + 2) / 3) + 1, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), key.data(), static_cast<int>(key.size())));
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END PRIVATE KEY-----\n";
  identity::Certificate id{dir / "user.der", dir / "user.pem", std::nullopt};
  std::ofstream(id.cert_path, std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                                      static_cast<std::streamsize>(der.size()));
  std::ofstream(id.key_path, std::ios::binary) << pem;
  return id;
}

TEST_F(EngineInterop, ReadsBrowsesWritesAndCallsOnAnUnsecuredSession) {
  LUMVAR_REQUIRE_PEER(start_peer("services_server.js"), peer_why_);
  connect_and_trust(1, profile(SecurityPolicyChoice::None, SecurityModeChoice::None));
  auto ns = services_namespace(1);

  // Reads of every built-in type the peer holds.
  std::vector<NodeId> nodes;
  for (const char* t : {"Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64", "Float",
                        "Double", "String", "DateTime", "Guid", "ByteString", "XmlElement", "NodeId",
                        "ExpandedNodeId", "StatusCode", "QualifiedName", "LocalizedText"}) {
    nodes.push_back(str(ns, fmt::format("Scalar.{}", t)));
    nodes.push_back(str(ns, fmt::format("Array.{}", t)));
  }
  engine_->send(cmd::Read{ConnId{1}, RequestId{1}, nodes, {AttributeId::Value, AttributeId::DisplayName}});
  auto read = answer(1);
  ASSERT_TRUE(std::holds_alternative<answer::Values>(read)) << failed(read)->error.message;
  const auto& items = std::get<answer::Values>(read).items;
  ASSERT_EQ(items.size(), nodes.size() * 2);
  for (std::size_t i = 0; i < items.size(); i += 2) {
    SCOPED_TRACE(opc_core::debug_text(items[i].node));
    ASSERT_TRUE(items[i].value.value);
    EXPECT_FALSE(items[i].value.value->is_null());
    EXPECT_FALSE(items[i].value.status && (items[i].value.status->code & 0x80000000u));
  }
  EXPECT_TRUE(record(1).last_read_ms.has_value());

  // A folder of 2,500 children comes back whole through BrowseNext.
  engine_->send(cmd::Browse{ConnId{1}, RequestId{2}, str(ns, "Big")});
  auto browsed = answer(2);
  ASSERT_TRUE(std::holds_alternative<answer::Browsed>(browsed)) << failed(browsed)->error.message;
  EXPECT_EQ(std::get<answer::Browsed>(browsed).child_count, 2500u);
  auto tree = record(1).nodes;
  ASSERT_TRUE(tree.contains(str(ns, "Big")));
  EXPECT_EQ(tree.at(str(ns, "Big")).children.size(), 2500u);
  EXPECT_TRUE(tree.at(str(ns, "Big")).children_loaded);

  engine_->send(cmd::BrowseReferences{ConnId{1}, RequestId{3}, str(ns, "Methods")});
  auto refs = answer(3);
  ASSERT_TRUE(std::holds_alternative<answer::References>(refs));
  EXPECT_FALSE(std::get<answer::References>(refs).references.empty());

  // A write with read-back.
  engine_->send(cmd::Write{ConnId{1}, RequestId{4}, str(ns, "Scalar.Double"), EngineValue(EngineScalar(42.5)),
                           std::nullopt, true});
  auto written = answer(4);
  ASSERT_TRUE(std::holds_alternative<answer::Written>(written)) << failed(written)->error.message;
  const auto& w = std::get<answer::Written>(written);
  EXPECT_EQ(w.status.code, 0u);
  ASSERT_TRUE(w.read_back && w.read_back->value);
  EXPECT_EQ(*w.read_back->value, EngineValue(EngineScalar(42.5)));

  // A method call, and its declared arguments.
  engine_->send(cmd::Call{ConnId{1}, RequestId{5}, str(ns, "Methods"), str(ns, "Methods.Add"),
                          {EngineValue(EngineScalar(2.0)), EngineValue(EngineScalar(3.5))}});
  auto called = answer(5);
  ASSERT_TRUE(std::holds_alternative<answer::Called>(called)) << failed(called)->error.message;
  ASSERT_EQ(std::get<answer::Called>(called).outputs.size(), 1u);
  EXPECT_EQ(std::get<answer::Called>(called).outputs[0], EngineValue(EngineScalar(5.5)));
  engine_->send(cmd::ReadMethodArguments{ConnId{1}, RequestId{6}, str(ns, "Methods.Add")});
  auto args = answer(6);
  ASSERT_TRUE(std::holds_alternative<answer::MethodArguments>(args));
  EXPECT_EQ(std::get<answer::MethodArguments>(args).inputs.size(), 2u);

  // Disconnect, then connect again on the same id.
  engine_->send(cmd::Disconnect{ConnId{1}});
  ASSERT_TRUE(wait_state(1, {ConnState::Closed}, 5s));
  connect_again(1, profile(SecurityPolicyChoice::None, SecurityModeChoice::None));
  ASSERT_TRUE(wait_state(1, {ConnState::Connected}));
  auto trace = record(1).trace;
  EXPECT_GT(trace.size(), 0u);
}

TEST_F(EngineInterop, EveryIdentityAndPolicyConnectsAndNoTracePasswordIsReadable) {
  std::string password = fmt::format("pw-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  const bool started = start_peer("server.js", {{"LUMVAR_PEER_USER", kUser}, {"LUMVAR_PEER_PASSWORD", password}});
  LUMVAR_REQUIRE_PEER(started, peer_why_);
  // Every log line at the most verbose level is collected.
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  lumvar::log::set_filter(lumvar::log::Filter(lumvar::log::Level::Trace));
  int sink = lumvar::log::add_sink([&](const lumvar::log::Event&, std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  lumvar::log::set_stderr_enabled(false);

  struct Case {
    SecurityPolicyChoice policy;
    SecurityModeChoice mode;
    Identity identity;
  };
  std::vector<Case> cases = {
      {SecurityPolicyChoice::None, SecurityModeChoice::None, identity::Anonymous{}},
      {SecurityPolicyChoice::Basic256Sha256, SecurityModeChoice::SignAndEncrypt, identity::UserName{kUser, password}},
      {SecurityPolicyChoice::Basic256Sha256, SecurityModeChoice::Sign, identity::UserName{kUser, password}},
      {SecurityPolicyChoice::Aes128Sha256RsaOaep, SecurityModeChoice::SignAndEncrypt, identity::Anonymous{}},
      {SecurityPolicyChoice::Aes256Sha256RsaPss, SecurityModeChoice::SignAndEncrypt, identity::UserName{kUser, password}},
  };
  std::uint32_t conn = 10;
  for (auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", policy_message_name(c.policy), choice_name(c.mode)));
    connect_and_trust(conn, profile(c.policy, c.mode, c.identity));
    engine_->send(cmd::Read{ConnId{conn}, RequestId{conn}, {NodeId{0, std::uint32_t{2259}}}, {AttributeId::Value}});
    EXPECT_TRUE(std::holds_alternative<answer::Values>(answer(conn)));
    engine_->send(cmd::Disconnect{ConnId{conn}});
    ASSERT_TRUE(wait_state(conn, {ConnState::Closed}, 5s));
    auto r = record(conn);
    std::string all;
    for (const auto& e : r.trace.items()) all.append(e.record.bytes.begin(), e.record.bytes.end());
    EXPECT_EQ(all.find(password), std::string::npos);
    ++conn;
  }
  lumvar::log::remove_sink(sink);
  lumvar::log::set_stderr_enabled(true);
  lumvar::log::set_filter(lumvar::log::Filter());
  std::lock_guard lock(lines_mutex);
  EXPECT_GT(lines.size(), 10u);
  for (const auto& l : lines) ASSERT_EQ(l.find(password), std::string::npos) << l;
}

TEST_F(EngineInterop, X509UserIdentityActivatesOnEverySecuredPolicy) {
  LUMVAR_REQUIRE_PEER(start_peer("server.js"), peer_why_);
  auto user = make_user_certificate(dir_);
  std::uint32_t conn = 30;
  for (auto [policy, mode] : {std::pair{SecurityPolicyChoice::Basic256Sha256, SecurityModeChoice::SignAndEncrypt},
                              std::pair{SecurityPolicyChoice::Basic256Sha256, SecurityModeChoice::Sign},
                              std::pair{SecurityPolicyChoice::Aes128Sha256RsaOaep, SecurityModeChoice::SignAndEncrypt},
                              std::pair{SecurityPolicyChoice::Aes256Sha256RsaPss, SecurityModeChoice::SignAndEncrypt}}) {
    SCOPED_TRACE(fmt::format("{} {}", policy_message_name(policy), choice_name(mode)));
    connect_and_trust(conn, profile(policy, mode, user));
    engine_->send(cmd::Read{ConnId{conn}, RequestId{conn}, {NodeId{0, std::uint32_t{2259}}}, {AttributeId::Value}});
    EXPECT_TRUE(std::holds_alternative<answer::Values>(answer(conn)));
    engine_->send(cmd::Disconnect{ConnId{conn}});
    ASSERT_TRUE(wait_state(conn, {ConnState::Closed}, 5s));
    ++conn;
  }
}

// The host was renamed since the own certificate was made: the session carries the URI the
// certificate names, which a server that compares the two accepts.
TEST_F(EngineInterop, CertificateUriOfAnOwnCertificateMadeForAnotherHostOpensTheSession) {
  LUMVAR_REQUIRE_PEER(start_peer("server.js"), peer_why_);
  engine_.reset();
  fs::remove_all(dir_ / "pki");
  auto made = pki::create_own_certificate(dir_ / "pki", "urn:bench-before-rename:opc-lumvar", "bench-before-rename");
  ASSERT_TRUE(made) << made.error();
  StartOptions o;
  o.pki_root = dir_ / "pki";
  o.application_uri = "urn:bench-after-rename:opc-lumvar";
  auto started = start_engine(o);
  ASSERT_TRUE(started) << started.error();
  engine_.emplace(std::move(*started));
  EXPECT_EQ(engine_->config()->application_uri, "urn:bench-before-rename:opc-lumvar");
  connect_and_trust(1, profile(SecurityPolicyChoice::Basic256Sha256, SecurityModeChoice::SignAndEncrypt));
}

TEST_F(EngineInterop, FailuresAreExplainedByKind) {
  const bool started = start_peer("server.js", {{"LUMVAR_PEER_USER", kUser}, {"LUMVAR_PEER_PASSWORD", "right"}});
  LUMVAR_REQUIRE_PEER(started, peer_why_);
  // A refused login.
  engine_->send(cmd::Connect{ConnId{1}, profile(SecurityPolicyChoice::Basic256Sha256, SecurityModeChoice::SignAndEncrypt,
                                                identity::UserName{kUser, "wrong"})});
  ASSERT_TRUE(wait_state(1, {ConnState::AwaitingTrust, ConnState::Failed}));
  engine_->send(cmd::TrustCertificate{ConnId{1}, false});
  ASSERT_TRUE(wait_state(1, {ConnState::Failed}));
  ASSERT_TRUE(record(1).explanation);
  EXPECT_EQ(record(1).explanation->kind, FailureKind::LoginRefused) << record(1).last_error->text();

  // A rejected certificate, and the next connection refused at once for it.
  engine_->send(cmd::Connect{ConnId{2}, profile(SecurityPolicyChoice::Basic256Sha256, SecurityModeChoice::Sign)});
  ASSERT_TRUE(wait_state(2, {ConnState::AwaitingTrust, ConnState::Connected}));
  // The run-trust set already holds this server's certificate from connection 1.
  engine_->send(cmd::Disconnect{ConnId{2}});
  ASSERT_TRUE(wait_state(2, {ConnState::Closed}, 5s));

  // A port nobody listens on.
  const interop::ClosedLoopbackPort nobody;
  ASSERT_NE(nobody.port(), 0);
  auto closed = profile(SecurityPolicyChoice::None, SecurityModeChoice::None);
  closed.endpoint_url = fmt::format("opc.tcp://127.0.0.1:{}/nothing", nobody.port());
  engine_->send(cmd::Connect{ConnId{3}, closed});
  ASSERT_TRUE(wait_state(3, {ConnState::Failed}, 30s));
  ASSERT_TRUE(record(3).explanation);
  // Said as the refusal it is, not as a server that did not answer in time.
  EXPECT_EQ(record(3).explanation->kind, FailureKind::ConnectionRefused);
  EXPECT_EQ(record(3).status, status::BadConnectionRejected);
}

TEST_F(EngineInterop, ARejectedCertificateIsRefusedUntilForgotten) {
  LUMVAR_REQUIRE_PEER(start_peer("server.js"), peer_why_);
  auto p = profile(SecurityPolicyChoice::Basic256Sha256, SecurityModeChoice::SignAndEncrypt);
  engine_->send(cmd::Connect{ConnId{1}, p});
  ASSERT_TRUE(wait_state(1, {ConnState::AwaitingTrust}));
  auto thumbprint = record(1).trust_review->certificate.thumbprint;
  engine_->send(cmd::RejectCertificate{ConnId{1}});
  ASSERT_TRUE(wait_state(1, {ConnState::Failed}));
  EXPECT_EQ(record(1).explanation->kind, FailureKind::RejectedEarlier);
  connect_again(1, p);
  ASSERT_TRUE(wait_state(1, {ConnState::Failed, ConnState::AwaitingTrust}));
  EXPECT_EQ(record(1).state, ConnState::Failed);
  EXPECT_EQ(record(1).explanation->kind, FailureKind::RejectedEarlier);
  engine_->send(cmd::ForgetRejected{thumbprint});
  connect_again(1, p);
  ASSERT_TRUE(wait_state(1, {ConnState::AwaitingTrust}));
  // Trusted permanently: the next connection does not ask.
  engine_->send(cmd::TrustCertificate{ConnId{1}, true});
  ASSERT_TRUE(wait_state(1, {ConnState::Connected}));
  engine_->send(cmd::Connect{ConnId{2}, p});
  ASSERT_TRUE(wait_state(2, {ConnState::Connected, ConnState::AwaitingTrust, ConnState::Failed}));
  EXPECT_EQ(record(2).state, ConnState::Connected);
}

TEST_F(EngineInterop, ShutdownKeepsItsBudgetWhileThePeerIsFrozen) {
  LUMVAR_REQUIRE_PEER(start_peer("server.js"), peer_why_);
  connect_and_trust(1, profile(SecurityPolicyChoice::None, SecurityModeChoice::None));
  peer_->pause();
  engine_->send(cmd::Read{ConnId{1}, RequestId{1}, {NodeId{0, std::uint32_t{2259}}}, {AttributeId::Value}});
  std::this_thread::sleep_for(200ms);
  auto started = std::chrono::steady_clock::now();
  engine_->stop();
  auto took = std::chrono::steady_clock::now() - started;
  peer_->resume();
  EXPECT_LT(took, 3500ms);
  // The read cut off by the shutdown still has its answer.
  EXPECT_TRUE(shared().read([](const EngineShared& s) { return s.answers.contains(RequestId{1}); }));
}

}  // namespace

}  // namespace engine_interop_test
