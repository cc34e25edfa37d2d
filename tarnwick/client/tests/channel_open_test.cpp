// Opening a secure channel from the client's side without a server: refusals
// made before any byte is sent, use before connect, and how the answer to
// OpenSecureChannel is installed (channel id, server nonce, clock offset and
// the token's age on the client's own clock).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "tarnwick/client/channel.hpp"

namespace channel_open_test {

using namespace std::chrono_literals;
using namespace tarnwick_client;
using tarnwick_crypto::SecurityPolicy;
using tarnwick_types::StatusCode;
namespace fs = std::filesystem;

namespace {

// Each test gets its own directory, so the PKI files a client writes there do not carry over from
// one test to the next.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the generated name over the X's in place, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/lumvar-client-open-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal instead of throwing; an exception leaving a
    // destructor would end the whole test run.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::shared_ptr<ClientChannel> make_channel(const Client& client, tarnwick_types::EndpointDescription endpoint) {
  return std::make_shared<ClientChannel>(client.certificate_store(), SessionInfo{{}, std::move(endpoint), identity::Anonymous{}},
                                         RetrySettings{}, false, std::make_shared<SharedNodeId>(), TransportSettings{},
                                         60000, tarnwick_types::DecodingOptions{}, 2s);
}

// Runs body on an io_context of its own and blocks until it ends, for at most 100 turns of 50 ms,
// 5 s in all. Bodies store results in the caller's variables and the checks come afterwards,
// because the ASSERT macros use a plain return, which a coroutine does not allow.
template <typename F>
void run_coroutine(F body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // done is set only if body returns normally. The detached handler drops an exception, so one
    // thrown in body shows up as the failed expectation below.
    co_await body();
    done = true;
  }, asio::detached);
  for (int i = 0; i < 100 && !done; ++i) io.run_for(50ms);
  EXPECT_TRUE(done) << "did not finish in time";
}

class ChannelOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientConfig config;
    config.application_name = "OPC Lumvar";
    config.application_uri = "urn:lumvar:client";
    config.pki_dir = dir_.path / "pki";
    auto made = Client::create(config);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can dereference
    // client_ without checking it.
    ASSERT_TRUE(made);
    client_.emplace(std::move(*made));
  }
  tarnwick_types::EndpointDescription endpoint(std::string policy_uri, tarnwick_types::MessageSecurityMode mode) {
    tarnwick_types::EndpointDescription e;
    // Nothing listens there: a refusal must come before any connect.
    e.endpoint_url = tarnwick_types::UAString("opc.tcp://127.0.0.1:1");
    e.security_policy_uri = tarnwick_types::UAString(std::move(policy_uri));
    e.security_mode = mode;
    return e;
  }

  // Declared before client_ and so destroyed after it: the directory outlives the client whose
  // store is in it.
  TempDir dir_;
  std::optional<Client> client_;
};

TEST_F(ChannelOpen, RefusesBeforeConnectingWithTheCause) {
  struct Case {
    const char* name;
    tarnwick_types::EndpointDescription endpoint;
    StatusCode status;
    const char* text;
  };
  // The policy here is a known one, which leaves the certificate as the reason for the refusal.
  auto bad_cert = endpoint("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
                           tarnwick_types::MessageSecurityMode::SignAndEncrypt);
  bad_cert.server_certificate = tarnwick_types::ByteString(std::vector<std::uint8_t>{0x30, 0x03, 0x01, 0x02, 0x03});
  const Case cases[] = {
      // The policy text comes from the server's endpoint list: escaped in the error.
      {"unknown policy",
       endpoint("http://example.com/Policy#Mine\n\x1b[31m", tarnwick_types::MessageSecurityMode::SignAndEncrypt),
       StatusCode::BadSecurityPolicyRejected, "security policy \"http://example.com/Policy#Mine\\n\\x1b[31m\" is unknown"},
      {"invalid server certificate", bad_cert, StatusCode::BadCertificateInvalid, "Server certificate is invalid"},
  };
  for (const auto& c : cases) {
    auto channel = make_channel(*client_, c.endpoint);
    std::optional<Error> refused;
    run_coroutine([&]() -> asio::awaitable<void> {
      auto transport = co_await channel->connect("opc.tcp://127.0.0.1:1");
      // A connect that succeeds leaves refused empty, and the ASSERT after the run reports it
      // under the case's name.
      if (!transport) refused = transport.error();
    });
    ASSERT_TRUE(refused) << c.name;
    EXPECT_EQ(refused->status, c.status) << c.name << ": " << refused->fmt_text();
    // Looks for the cause anywhere in the context, so text around it may change without breaking
    // the test.
    EXPECT_NE(refused->context.find(c.text), std::string::npos) << c.name << ": " << refused->context;
  }
}

TEST_F(ChannelOpen, CloseAndSendBeforeConnect) {
  auto channel = make_channel(*client_, endpoint("http://opcfoundation.org/UA/SecurityPolicy#None",
                                                 tarnwick_types::MessageSecurityMode::None));
  // Two layers: an empty optional means send never came back, while a Reply that tests false
  // carries the error. Both are checked before error() is read.
  std::optional<Reply> reply;
  run_coroutine([&]() -> asio::awaitable<void> {
    co_await channel->close_channel();  // nothing to close: returns at once
    tarnwick_types::ReadRequest request;
    // The channel's state exists before any connect, so a request can be given its header here.
    request.request_header = channel->state()->new_request_header(1s);
    RequestMessage message(std::move(request));
    reply = co_await channel->send(std::move(message), 1s);
  });
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().status, StatusCode::BadNotConnected);
}

// A channel state as the transport sees it once a first token is installed.
struct StateFixture {
  // Builds a ChannelState with no transport or server, so a response can be applied to it
  // directly. The state is given the same secure_channel pointer the fixture keeps, which is how
  // the tests see what a response installed.
  explicit StateFixture(bool track_clock_offset, SecurityPolicy policy = SecurityPolicy::None,
                        tarnwick_core::MessageSecurityMode mode = tarnwick_core::MessageSecurityMode::None) {
    auto context = std::make_shared<tarnwick_core::SharedEncodingContext>();
    secure_channel = std::make_shared<LockedSecureChannel>(
        tarnwick_core::SecureChannel(std::nullopt, std::nullopt, tarnwick_core::ChannelRole::Client, context));
    secure_channel->channel.set_security_policy(policy);
    secure_channel->channel.set_security_mode(mode);
    // Keys under a signing policy are derived from the nonces of both sides, so the client's must
    // exist before a response is applied. Policy None derives no keys.
    if (policy != SecurityPolicy::None) secure_channel->channel.create_random_nonce();
    state = std::make_shared<ChannelState>(secure_channel, std::make_shared<SharedNodeId>(), track_clock_offset);
  }
  // An answer that policy None accepts as it stands; tests change the one field they are about.
  // The lifetime is in milliseconds, 60 s, which the renewal test's 45 s relies on.
  static tarnwick_types::OpenSecureChannelResponse response(std::uint32_t channel_id) {
    tarnwick_types::OpenSecureChannelResponse r;
    r.response_header.timestamp = tarnwick_types::DateTime::now();
    r.security_token.channel_id = channel_id;
    r.security_token.token_id = 1;
    r.security_token.created_at = tarnwick_types::DateTime::now();
    r.security_token.revised_lifetime = 60000;
    return r;
  }
  SharedSecureChannel secure_channel;
  std::shared_ptr<ChannelState> state;
};

TEST(ChannelStateOpenResponse, KeepsTheChannelIdOnceSet) {
  StateFixture f(false);
  ASSERT_TRUE(f.state->apply_open_secure_channel_response(StateFixture::response(7)));
  EXPECT_EQ(f.secure_channel->channel.secure_channel_id(), 7u);
  // A renewal answered under another channel id is refused and changes nothing.
  auto renewed = StateFixture::response(8);
  // A new token id makes a partial install visible: had the refused answer been taken in before
  // the channel id was checked, token_id() would read 2 below.
  renewed.security_token.token_id = 2;
  auto applied = f.state->apply_open_secure_channel_response(renewed);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().status, StatusCode::BadSecureChannelIdInvalid);
  EXPECT_EQ(f.secure_channel->channel.secure_channel_id(), 7u);
  EXPECT_EQ(f.secure_channel->channel.token_id(), 1u);
}

// The length must match exactly: 16 and 0 are too short, and 33 shows that a longer nonce is
// refused too, not cut to size. Each length gets a fresh fixture, so no case sees a channel id or
// token from the one before.
TEST(ChannelStateOpenResponse, ChecksTheServerNonceLengthUnderSigning) {
  struct Case {
    std::size_t nonce_length;
    bool accepted;
  };
  // Basic256Sha256 nonces are 32 bytes.
  for (auto c : {Case{32, true}, Case{16, false}, Case{0, false}, Case{33, false}}) {
    StateFixture f(false, SecurityPolicy::Basic256Sha256, tarnwick_core::MessageSecurityMode::Sign);
    auto r = StateFixture::response(7);
    r.server_nonce = tarnwick_types::ByteString(std::vector<std::uint8_t>(c.nonce_length, 0x5a));
    auto applied = f.state->apply_open_secure_channel_response(r);
    EXPECT_EQ(applied.has_value(), c.accepted) << c.nonce_length;
  }
}

TEST(ChannelStateOpenResponse, ClockOffsetFollowsTheServerTimestampUnlessNull) {
  StateFixture f(true);
  auto ahead = StateFixture::response(7);
  ahead.response_header.timestamp = tarnwick_types::DateTime::now().add_duration(std::chrono::hours(1));
  ASSERT_TRUE(f.state->apply_open_secure_channel_response(ahead));
  auto offset = f.state->client_offset();
  // The offset is the server's time less the client's, about 60 min here; a minute either way
  // absorbs the time the test itself takes.
  EXPECT_GT(offset, 59min);
  EXPECT_LT(offset, 61min);
  // A null timestamp says nothing about the server's clock: the offset stays.
  auto renewed = StateFixture::response(7);
  renewed.response_header.timestamp = tarnwick_types::DateTime::null();
  ASSERT_TRUE(f.state->apply_open_secure_channel_response(renewed));
  // Exact equality, because the stored value must be left alone. Taken as a real time, a null
  // DateTime (the year 1601) would throw the offset back by centuries.
  EXPECT_EQ(f.state->client_offset(), offset);
}

TEST(ChannelStateOpenResponse, RenewalIsDueAtThreeQuartersOfTheLifetimeOnTheClientsClock) {
  // The server's CreatedAt (0, or an hour behind) plays no part.
  for (auto created : {tarnwick_types::DateTime::null(),
                       tarnwick_types::DateTime::now().add_duration(-std::chrono::hours(1))}) {
    StateFixture f(false);
    EXPECT_FALSE(f.state->token_renewal_due(Clock::now())) << "no token yet";
    auto r = StateFixture::response(7);
    r.security_token.created_at = created;
    // before and after enclose the unknown instant t at which the token was installed. before + 44
    // s is then earlier than t + 45 s, and after + 45 s is no earlier than it, so both checks hold
    // however long the call takes.
    auto before = Clock::now();
    ASSERT_TRUE(f.state->apply_open_secure_channel_response(r));
    auto after = Clock::now();
    // Fails if the age were counted from CreatedAt: a token an hour old would already be past its
    // 45 s.
    EXPECT_FALSE(f.state->token_renewal_due(after));
    EXPECT_FALSE(f.state->token_renewal_due(before + 44s));  // 60 s lifetime: due at 45 s
    EXPECT_TRUE(f.state->token_renewal_due(after + 45s));
    // The same instant that was due a line earlier no longer is, so the change comes from the
    // dropped token and not from the time.
    f.state->forget_token();
    EXPECT_FALSE(f.state->token_renewal_due(after + 45s));
  }
}

}  // namespace

}  // namespace channel_open_test
