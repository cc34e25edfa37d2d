/*
 * Feeds encoded OPC UA messages to decode_traced_message and checks the one-line summary, status
 * and subscription facts it extracts. Fixture helpers build a structure, msg turns it into bytes,
 * and the flag passed along tells whether the message is a request. Bodies that cannot be read
 * take two different routes: a message cut short is a problem with a detail text, while an
 * encrypted one is merely left undecoded. Grouping services by name is tested separately at the
 * end.
 */
#include <gtest/gtest.h>

#include "lumvar/app/shell/trace/decode.hpp"
#include "opc_core/status.hpp"
#include "shell_trace_fixtures.hpp"

namespace lumvar::app::shell::trace {
namespace {

using namespace trace_fixtures;
// Named here, so the shell's items namespace never hides it.
using trace_fixtures::items;
using opc_core::EngineValue;
using opc_core::NodeId;

constexpr std::uint32_t kBadNodeIdUnknown = 0x80340000;

// One row of the summary table; what appears in the failure message, and request is handed to the
// decoder as the direction.
struct SummaryCase {
  const char* what;
  Structure body;
  bool request;
  std::string summary;
};

TEST(TraceDecode, SummariesByService) {
  Structure browse = default_structure("BrowseResponse");
  // Two results of 5 and 7 references must add up to "12 references". The continuation point sits
  // on the second result alone, and that is enough for "more".
  for (int refs : {5, 7}) {
    Structure result = default_structure("BrowseResult");
    for (int i = 0; i < refs; ++i) items(result, "References").push_back(EngineScalar{default_structure("ReferenceDescription")});
    if (refs == 7) field(result, "ContinuationPoint") = EngineScalar{std::optional<Bytes>(Bytes{1, 2})};
    items(browse, "Results").push_back(EngineScalar{result});
  }
  opc_core::VariantArray doubles{opc_core::BuiltinType::Double, std::vector<EngineScalar>{1.0, 2.0, 3.0}, std::nullopt};
  Structure create_sub = default_structure("CreateSubscriptionRequest");
  // The summary rounds to whole milliseconds, so 250.4 reads "250 ms".
  field(create_sub, "RequestedPublishingInterval") = EngineScalar{250.4};
  Structure opn = default_structure("OpenSecureChannelRequest");
  // In OPC UA, request type 1 renews an existing channel, where 0 would issue a new one.
  field(opn, "RequestType") = EngineScalar{std::int32_t{1}};
  Structure items_failed = default_structure("CreateMonitoredItemsResponse");
  // The failed item sits between two good ones, so a decoder that looks at just the first or last
  // result would miss it.
  for (std::uint32_t s : {0u, kBadNodeIdUnknown, 0u}) {
    Structure r = default_structure("MonitoredItemCreateResult");
    field(r, "StatusCode") = EngineScalar{opc_core::StatusCode{s}};
    items(items_failed, "Results").push_back(EngineScalar{r});
  }

  // Attribute 13 is Value in OPC UA. With no nodes there is no attribute to name, hence the
  // question mark. A keep-alive reads "next seq" because it uses up no sequence number and
  // announces the one the next notification will have. A service without its own rule gets an
  // empty summary.
  const std::vector<SummaryCase> cases = {
      {"read of one node", read_request({string_node(2, "Pump1.Speed")}, 13), true, "ns=2;s=Pump1.Speed · Value"},
      {"read of three nodes", read_request({NodeId{}, NodeId{}, NodeId{}}, 13), true, "3 nodes · Value"},
      {"read of nothing", read_request({}, 13), true, "0 nodes · ?"},
      {"two values", read_response({data_value(EngineValue{EngineScalar{1.0}}, std::nullopt), data_value(std::nullopt, std::nullopt)}), false, "2 values"},
      {"an array value", read_response({data_value(EngineValue{doubles}, std::nullopt)}), false, "Double[3]"},
      {"a text value", read_response({data_value(EngineValue{EngineScalar{std::optional<std::string>("on")}}, std::nullopt)}), false, "\"on\""},
      {"an empty value", read_response({data_value(std::nullopt, 0)}), false, "null"},
      {"references with more", browse, false, "12 references · more"},
      {"one acknowledgement", publish_request({{3, 10}}), true, "ack sub 3 seq 10"},
      {"two acknowledgements", publish_request({{3, 10}, {3, 11}}), true, "2 acknowledged"},
      {"no acknowledgement", publish_request({}), true, "no acknowledgements"},
      {"keep-alive", publish_response(7, 42, {}), false, "sub 7 · keep-alive · next seq 42"},
      {"data and status change", publish_response(7, 41, {0, 0, 0}, true), false, "sub 7 · seq 41 · 3 values · status change"},
      {"an overflow", publish_response(7, 43, {0x00000480}), false, "sub 7 · seq 43 · 1 value · 1 overflow"},
      {"publishing interval rounded", create_sub, true, "publishing 250 ms"},
      {"channel renewal", opn, true, "renew"},
      {"one item failed", items_failed, false, "3 items · 1 failed"},
      {"a service without a rule", default_structure("CloseSessionRequest"), true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_traced_message(msg(c.body), c.request).summary, c.summary) << c.what;
  }
}

TEST(TraceDecode, StatusAndProblemComeFromTheWorstCodeUnlessTheServiceFailed) {
  // A lone value with a bad code has its status label as the summary instead of a value text.
  auto bad_value = decode_traced_message(msg(read_response({data_value(std::nullopt, kBadNodeIdUnknown)})), false);
  EXPECT_EQ(bad_value.summary, opc_core::status_code_label(kBadNodeIdUnknown));
  EXPECT_EQ(bad_value.status, kBadNodeIdUnknown);
  EXPECT_TRUE(bad_value.problem);
  EXPECT_EQ(bad_value.request_handle, 55u);

  // An Uncertain code first, a Bad one later: the Bad one wins; a failed service beats both.
  auto mixed = read_response({data_value(std::nullopt, 0x40000000), data_value(std::nullopt, 0x80020000)});
  EXPECT_EQ(decode_traced_message(msg(mixed), false).status, 0x80020000u);
  // The second argument sets the result of the service as a whole, which takes precedence over the
  // codes of single values.
  auto failed = read_response({data_value(std::nullopt, 0x40000000)}, 0x800D0000);
  EXPECT_EQ(decode_traced_message(msg(failed), false).status, 0x800D0000u);

  auto good = decode_traced_message(msg(read_response({data_value(EngineValue{EngineScalar{1.0}}, 0)})), false);
  EXPECT_EQ(good.status, 0u);
  EXPECT_FALSE(good.problem);
  // Requests never carry a status.
  EXPECT_FALSE(decode_traced_message(msg(read_request({NodeId{}}, 13)), true).status);

  // An overflow is flagged as a problem although the reported status stays 0, so callers cannot
  // derive problem from status alone.
  auto overflow = decode_traced_message(msg(publish_response(7, 43, {0x00000480})), false);
  EXPECT_TRUE(overflow.problem);
  EXPECT_EQ(overflow.status, 0u);
}

TEST(TraceDecode, PublishFactsForTheSubscriptionScope) {
  auto acks = decode_traced_message(msg(publish_request({{3, 10}, {3, 11}})), true);
  // One id is kept for each acknowledgement, so two for subscription 3 give {3, 3}; duplicates are
  // not merged.
  EXPECT_EQ(acks.subscription_ids, (std::vector<std::uint32_t>{3, 3}));
  auto keep_alive = decode_traced_message(msg(publish_response(7, 42, {})), false);
  EXPECT_TRUE(keep_alive.keep_alive);
  EXPECT_EQ(keep_alive.sequence_number, 42u);
  EXPECT_EQ(keep_alive.subscription_ids, (std::vector<std::uint32_t>{7}));
  // A single data value is enough for the message not to count as a keep-alive.
  EXPECT_FALSE(decode_traced_message(msg(publish_response(7, 41, {0})), false).keep_alive);
}

TEST(TraceDecode, CutShortAndUndecodedMessages) {
  Bytes whole = msg(read_request({string_node(2, "Pump1.Speed")}, 13));
  // Dropping 1 and then 3 bytes from the end checks that the text reports the exact shortfall, in
  // both the singular and the plural form.
  for (std::size_t missing : {1u, 3u}) {
    Bytes cut(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(missing));
    auto s = decode_traced_message(cut, true);
    // Must stop the test on failure, because detail is dereferenced in the checks below.
    ASSERT_TRUE(s.detail) << missing;
    EXPECT_TRUE(s.problem);
    EXPECT_EQ(s.summary, "does not decode: " + *s.detail);
    EXPECT_TRUE(s.detail->starts_with("message ends at byte ")) << *s.detail;
    EXPECT_TRUE(s.detail->ends_with(missing == 1 ? "needs 1 more byte" : "needs 3 more bytes")) << *s.detail;
  }
  // An OpenSecureChannel whose body is encrypted: the asymmetric header, then ciphertext.
  Bytes rest;
  // The fields follow the wire order: channel id 0, the policy URI, then two lengths of -1, which
  // mark a null sender certificate and a null receiver thumbprint.
  test_chunks::put_u32(rest, 0);
  test_chunks::put_str(rest, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
  test_chunks::put_i32(rest, -1);
  test_chunks::put_i32(rest, -1);
  // A fixed formula fills the body, so each run sees the same 40 bytes.
  for (int i = 0; i < 40; ++i) rest.push_back(static_cast<std::uint8_t>(0x9D * i + 7));
  auto opn = decode_traced_message(test_chunks::frame("OPN", 'F', rest), true);
  // A body that is unreadable because it is encrypted is normal traffic and must not be flagged.
  EXPECT_FALSE(opn.problem) << opn.summary;
  EXPECT_EQ(opn.summary, "asymmetric, body not decoded");
}

TEST(TraceDecode, ServiceGroups) {
  // A name is matched whole, with or without its Request or Response ending: "BrowseNextRequest"
  // is in group 2, but the fragments "Pub", "Wri" and "Brow" fall to group 3. So does
  // "RepublishRequest", even though it contains "publish", and so does a message without a name.
  const std::vector<std::pair<std::optional<std::string_view>, std::uint8_t>> cases = {
      {"Publish", 0}, {"PublishResponse", 0}, {"Read", 1}, {"Write", 1}, {"Browse", 2}, {"Call", 2},
      {"BrowseNextRequest", 2}, {"Pub", 3}, {std::nullopt, 3}, {"RepublishRequest", 3}, {"HistoryReadRequest", 3},
      {"Wri", 3}, {"Brow", 3}};
  for (const auto& [name, group] : cases) EXPECT_EQ(service_group(name), group) << name.value_or("(none)");
}

}  // namespace
}  // namespace lumvar::app::shell::trace
