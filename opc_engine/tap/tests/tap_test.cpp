// The wire tap on fixture chunk sequences: the secret of an ActivateSession
// request never leaves the tap readable, however the request is chunked.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "opc_engine/tap.hpp"
#include "tap_chunks.hpp"

namespace opc_engine {
namespace {

using namespace tap_chunks;

constexpr std::string_view kPassword = "pump-station-7-secret";

tt::ExtensionObject issued_token(std::string_view data) {
  tt::IssuedIdentityToken t;
  t.policy_id = tt::UAString("issued");
  t.token_data = tt::ByteString::from_text(data);
  return tt::ExtensionObject::from(std::move(t));
}

// Gathers what the tap emits, in order. records is declared before tap because the sink writes
// into it, so it is built first and destroyed last.
struct Collected {
  std::vector<TraceRecord> records;
  EngineTap tap{std::make_shared<PublishTracker>(), [this](TraceRecord r) { records.push_back(std::move(r)); }};

  void send(const Bytes& c, std::uint32_t request_id, bool received = false) {
    // Channel, token and sequence number are always 1, so only the request id and the direction
    // tell one sent message from another.
    tap.tap(c, 24, 1, 1, 1, request_id, received, std::chrono::steady_clock::now(), std::chrono::system_clock::now());
  }
  std::string joined_text() const {
    std::string all;
    for (const auto& r : records) all.append(r.bytes.begin(), r.bytes.end());
    return all;
  }
  // The bodies of the emitted records, concatenated: the secret must not be in there, even across a boundary.
  std::string joined_bodies() const {
    std::string all;
    for (const auto& r : records) {
      if (r.bytes.size() > 24) all.append(r.bytes.begin() + 24, r.bytes.end());
    }
    return all;
  }
};

TEST(WireTap, SingleChunkUserNameRequestIsBlankedAndOtherwiseUnchanged) {
  Collected c;
  auto body = activate_body(user_name_token(kPassword));
  auto bytes = chunk('F', 5, body);
  c.send(bytes, 5);
  ASSERT_EQ(c.records.size(), 1u);
  const auto& r = c.records[0];
  EXPECT_TRUE(r.redacted);
  EXPECT_EQ(r.bytes.size(), bytes.size());
  EXPECT_EQ(c.joined_text().find(kPassword), std::string::npos);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != r.bytes[i]) {
      ++changed;
      EXPECT_EQ(r.bytes[i], '*');
    }
  }
  // The password holds no '*', so each of its 21 bytes must differ from the original. A larger
  // count would mean neighbouring fields were overwritten, a smaller one that part of the secret
  // survived.
  EXPECT_EQ(changed, kPassword.size());
  // The length prefix is left intact, so the blanked request still decodes and its secret can be
  // located again. The unblanked bytes and the received direction must both give false.
  EXPECT_TRUE(has_redacted_password(false, r.bytes));
  EXPECT_FALSE(has_redacted_password(false, bytes));
  EXPECT_FALSE(has_redacted_password(true, r.bytes));
}

TEST(WireTap, ChunkedRequestsAreHeldUntilTheirFinalChunkAndBlankedAcrossBoundaries) {
  struct Case {
    const char* name;
    tt::ExtensionObject token;
    std::size_t chunks;
  };
  std::string long_secret(5000, 'k');
  // Places the recognisable password in the middle of a 5000-byte secret, which is spread over
  // many chunks in the last case.
  long_secret.replace(2490, kPassword.size(), kPassword);
  std::vector<Case> cases;
  cases.push_back({"user name, 3 chunks", user_name_token(kPassword), 3});
  cases.push_back({"issued token, 4 chunks", issued_token(kPassword), 4});
  // Exactly the held limit: the 64th chunk is also the final one, so the request is redacted as a
  // whole and no overflow begins.
  cases.push_back({"user name, 64 chunks", user_name_token(long_secret), 64});
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Collected c;
    auto chunks = split(activate_body(std::move(k.token)), k.chunks, 9);
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
      c.send(chunks[i], 9);
      // A received chunk in between leaves the tap at once, unredacted.
      c.send(chunk('F', 3, Bytes{1, 2, 3}), 3, true);
    }
    // Only the received chunks are out so far, one for each held chunk. With 3 chunks that is 2
    // records, and the final chunk then releases 3 more, making 5.
    EXPECT_EQ(c.records.size(), chunks.size() - 1);
    c.send(chunks.back(), 9);
    ASSERT_EQ(c.records.size(), 2 * chunks.size() - 1);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // The released records follow the received ones, so sent chunk i is at index n - 1 + i.
      // Blanking must not change its size.
      EXPECT_EQ(c.records[chunks.size() - 1 + i].bytes.size(), chunks[i].size());
    }
    // The sent bodies now lie next to each other in the joined text, so a password left readable
    // across a chunk boundary would be found here.
    EXPECT_EQ(c.joined_bodies().find(kPassword), std::string::npos);
    EXPECT_EQ(c.joined_bodies().find("kkkkkkkk"), std::string::npos);
  }
}

TEST(WireTap, ChunksBeyondTheHeldLimitAreBlankedUpToTheFinalChunk) {
  Collected c;
  std::string secret;
  // Repeats the password 400 times, 10290 bytes in all, so that over 100 chunks the secret runs
  // well past the 64 that can be held.
  for (int i = 0; i < 400; ++i) secret += fmt::format("{}-{}|", kPassword, i);
  auto chunks = split(activate_body(user_name_token(secret)), 100, 11);
  for (const auto& ch : chunks) c.send(ch, 11);
  ASSERT_EQ(c.records.size(), 100u);
  EXPECT_EQ(c.joined_bodies().find(kPassword), std::string::npos);
  // Every chunk after the held 64 is blank after its header.
  for (std::size_t i = 64; i < 100; ++i) {
    const auto& b = c.records[i].bytes;
    EXPECT_TRUE(std::all_of(b.begin() + 24, b.end(), [](std::uint8_t x) { return x == '*'; })) << i;
    // The chunk header must survive the blanking byte for byte, since only what follows it may be
    // overwritten.
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 24, chunks[i].begin())) << i;
  }
  // The next request is the tap's ordinary business again.
  Bytes other = chunk('F', 12, encode_body(631, tt::ReadRequest{}));
  // The last chunk above was final, which ended the overflow state, so a following request with a
  // new id must pass through unchanged.
  c.send(other, 12);
  EXPECT_EQ(c.records.back().bytes, other);
  EXPECT_FALSE(c.records.back().redacted);
}

TEST(WireTap, RequestsWithoutAReadableSecretAreLeftAlone) {
  struct Case {
    const char* name;
    tt::ExtensionObject token;
  };
  // Each case ends find_secret_ranges with an empty list by a different route: a named encryption
  // algorithm, a token type without a secret, and an extension object without a body.
  std::vector<Case> cases;
  cases.push_back({"encrypted password", user_name_token(kPassword, "http://www.w3.org/2001/04/xmlenc#rsa-oaep")});
  cases.push_back({"anonymous", tt::ExtensionObject::from(tt::AnonymousIdentityToken{})});
  cases.push_back({"no token", tt::ExtensionObject()});
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Collected c;
    auto bytes = chunk('F', 1, activate_body(std::move(k.token)));
    c.send(bytes, 1);
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_FALSE(c.records[0].redacted);
    EXPECT_EQ(c.records[0].bytes, bytes);
  }
}

TEST(WireTap, AnUndecodableRequestIsBlankedFromItsBodyOn) {
  Collected c;
  auto body = activate_body(user_name_token(kPassword));
  // The missing bytes belong to the signature after the identity token, so the password itself is
  // still complete in the chunk. The decoding error alone must be enough to blank the body.
  body.resize(body.size() - 3);  // cut short: the decoder cannot read it
  auto bytes = chunk('F', 1, body);
  c.send(bytes, 1);
  ASSERT_EQ(c.records.size(), 1u);
  const auto& b = c.records[0].bytes;
  EXPECT_TRUE(c.records[0].redacted);
  EXPECT_TRUE(std::all_of(b.begin() + 28, b.end(), [](std::uint8_t x) { return x == '*'; }));
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 28, bytes.begin()));
}

TEST(WireTap, PublishRequestsArePairedWithTheirResponses) {
  Collected c;
  auto tracker = std::make_shared<PublishTracker>();
  // Uses its own tap so that the test can inspect the tracker; the one inside Collected is out of
  // reach.
  EngineTap tap(tracker, [&](TraceRecord r) { c.records.push_back(std::move(r)); });
  auto t0 = std::chrono::steady_clock::now();
  auto wall = std::chrono::system_clock::now();
  tap.tap(chunk('F', 40, encode_body(826, tt::PublishRequest{})), 24, 1, 1, 1, 40, false, t0, wall);
  tt::PublishResponse response;
  response.subscription_id = 12;
  response.notification_message.sequence_number = 7;
  // Times are passed in rather than taken from the clock, so the latency is exactly 800 ms.
  tap.tap(chunk('F', 40, encode_body(829, response)), 24, 1, 1, 2, 40, true, t0 + std::chrono::milliseconds(800), wall);
  // A fault answering another pending request.
  tap.tap(chunk('F', 41, encode_body(826, tt::PublishRequest{})), 24, 1, 1, 3, 41, false, t0, wall);
  // A fault with a pending request id ends the wait as OtherAnswer. It adds no latency sample,
  // which is why just one sample is expected below although two requests were answered.
  tap.tap(chunk('F', 41, encode_body(397, tt::ServiceFault{})), 24, 1, 1, 4, 41, true, t0, wall);
  ASSERT_EQ(c.records.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<publish::Sent>(c.records[0].publish));
  EXPECT_EQ(std::get<publish::Sent>(c.records[0].publish).in_flight, 1u);
  ASSERT_TRUE(std::holds_alternative<publish::Answered>(c.records[1].publish));
  EXPECT_EQ(std::get<publish::Answered>(c.records[1].publish).latency, std::chrono::milliseconds(800));
  EXPECT_EQ(std::get<publish::Answered>(c.records[1].publish).in_flight, 0u);
  EXPECT_TRUE(std::holds_alternative<publish::OtherAnswer>(c.records[3].publish));
  ASSERT_EQ(tracker->samples.size(), 1u);
  EXPECT_EQ(tracker->samples[0].subscription_id, 12u);
  EXPECT_EQ(tracker->samples[0].sequence_number, 7u);
  EXPECT_TRUE(tracker->in_flight.empty());
}

TEST(WireTap, CreateSessionResponseGivesTheSessionFacts) {
  Collected c;
  tt::CreateSessionResponse r;
  r.session_id = tt::NodeId(1, 99u);
  r.revised_session_timeout = 30000;
  r.server_certificate = tt::ByteString(Bytes{1, 2, 3});
  tt::EndpointDescription good;
  good.security_policy_uri = tt::UAString("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
  good.security_mode = tt::MessageSecurityMode::SignAndEncrypt;
  good.server_certificate = tt::ByteString(Bytes{1, 2, 3});
  tt::EndpointDescription invalid = good;
  // Invalid is 0 on the wire, below the accepted range of 1 to 3, so this endpoint must be left
  // out of the summary.
  invalid.security_mode = tt::MessageSecurityMode::Invalid;
  r.server_endpoints = std::vector<tt::EndpointDescription>{good, invalid};
  c.send(chunk('F', 2, encode_body(464, r)), 2, true);
  ASSERT_EQ(c.records.size(), 1u);
  const auto& rec = c.records[0];
  ASSERT_TRUE(rec.session_created);
  EXPECT_EQ(rec.session_created->server_certificate, (Bytes{1, 2, 3}));
  ASSERT_EQ(rec.session_created->server_endpoints.size(), 1u);
  // SignAndEncrypt is 3 on the wire and is stored one lower.
  EXPECT_EQ(rec.session_created->server_endpoints[0].security_mode, 2);
  EXPECT_EQ(rec.revised_session_timeout, 30000.0);
  ASSERT_TRUE(rec.session_id);
  EXPECT_EQ(rec.session_id->namespace_index, 1);
}

}  // namespace
}  // namespace opc_engine
