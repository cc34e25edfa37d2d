// node-opcua's client (test-only) against our server's services over the workshop namespace
// (workshop_space.hpp): every built-in type read as scalar and array and written back, Browse
// with BrowseNext, path translation, method calls, paged history, 1,000 counters followed for
// 10 s and deadband filters (peer/workshop_client.js).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "loopback_setup.hpp"
#include "own_server.hpp"
#include "workshop_space.hpp"

namespace server_workshop_interop_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace workshop;

// How the peer shows each type's two values.
const std::map<std::string, std::pair<std::string, std::string>> kShown = {
    {"Boolean", {"true", "false"}},
    {"SByte", {"-7", "8"}},
    {"Byte", {"200", "3"}},
    {"Int16", {"-30000", "12"}},
    {"UInt16", {"60000", "5"}},
    {"Int32", {"-2000000000", "77"}},
    {"UInt32", {"4000000000", "9"}},
    {"Int64", {"-1234567890123", "42"}},
    {"UInt64", {"12345678901234567890", "7"}},
    {"Float", {"1.5", "-0.25"}},
    {"Double", {"-2.25", "3.125"}},
    {"String", {"Grüße", "second"}},
    {"DateTime", {"2024-05-06T07:08:09.123Z", "2001-02-03T04:05:06.000Z"}},
    {"Guid", {"72962b91-fa75-4ae6-8d28-b404dc7daf63", "00000001-0002-0003-0405-060708090a0b"}},
    {"ByteString", {"AAEC/w==", "CQ=="}},
    {"XmlElement", {"<a>1</a>", "<b/>"}},
    {"NodeId", {"ns=2;s=Tag", "ns=1;i=7"}},
    {"ExpandedNodeId", {"ns=1;i=42", "ns=3;s=x"}},
    {"StatusCode", {"BadOutOfRange", "BadTimeout"}},
    {"QualifiedName", {"2:Name", "0:Zero"}},
    {"LocalizedText", {"en-US|Hello", "|bare"}},
    {"ExtensionObject", {"1..9", "-1..1"}},
    {"DataValue", {"dv:Int32:5", "dv:String:s"}},
    {"Variant", {"Int32:1", "String:two"}},
    {"DiagnosticInfo", {"diag:3:", "diag:-1:more"}},
};

std::unique_ptr<WorkshopServer> start_server(const fs::path& dir, const std::string& password) {
  auto c = interop::loopback_server_config("OPC Lumvar interop server", dir);
  // node-opcua sends a readable password on the unencrypted channel.
  c.allow_clear_text_passwords = true;
  c.endpoints["none"] = interop::root_endpoint("None", "None", {"operator"});
  c.user_tokens["operator"] = ts::ServerUserToken{"operator", password, std::nullopt, std::nullopt, false};
  return std::make_unique<WorkshopServer>(std::move(c));
}

std::string random_password() {
  std::random_device rd;
  return "pw-" + std::to_string(rd()) + "-" + std::to_string(rd());
}

TEST(NodeClientWorkshop, ServicesAndSubscriptionsOverTheWorkshop) {
  interop::TempDir dir("workshop-interop");
  const std::string password = random_password();
  auto server = start_server(dir.path, password);
  ASSERT_TRUE(server->started()) << server->why();
  server->start_ticking();

  json types = json::array();
  for (const auto& b : built_ins()) types.push_back(b.name);
  json options = {{"pki", (dir.path / "node-pki").string()}, {"user", "operator"}, {"password", password},
                  {"types", types}, {"tickSeconds", 10}};
  auto r = interop::run_node_script("workshop_client.js", {server->url(), options.dump()});
  LUMVAR_REQUIRE_PEER(r, r.error());
  const json& j = *r;
  ASSERT_FALSE(j.contains("error")) << j.dump();

  // Every type as it was built, then as the peer wrote it: scalar = the array's second element,
  // array reversed; the address space holds what the peer sent.
  for (const auto& b : built_ins()) {
    SCOPED_TRACE(b.name);
    const auto& [first, second] = kShown.at(b.name);
    const std::string scalar = std::string("Scalar") + b.name, array = std::string("Array") + b.name;
    const std::string type = b.type == ua::ScalarTypeId::Variant ? "Variant" : b.name;
    if (has_scalar(b)) {
      EXPECT_EQ(j["reads"][scalar], json({{"type", type}, {"value", first}}));
      EXPECT_EQ(j["writes"][scalar], "Good");
      EXPECT_EQ(j["readBack"][scalar], json({{"type", type}, {"value", second}}));
      EXPECT_EQ(server->value_of(kScalarBase + static_cast<std::uint32_t>(b.type)), b.second);
    }
    EXPECT_EQ(j["reads"][array], json({{"type", type}, {"value", {first, second}}}));
    EXPECT_EQ(j["writes"][array], "Good");
    EXPECT_EQ(j["readBack"][array], json({{"type", type}, {"value", {second, first}}}));
    EXPECT_EQ(server->value_of(kArrayBase + static_cast<std::uint32_t>(b.type)), array_of(b, true));
  }

  // 2,500 children in pages of the server's size, each once.
  const json& browse = j["browse"];
  EXPECT_EQ(browse.value("status", ""), "Good") << browse.dump();
  EXPECT_EQ(browse.value("unique", 0), 2500) << browse.dump();
  EXPECT_GT(browse["pages"].size(), 1u) << browse.dump();
  EXPECT_TRUE(browse.value("first", false) && browse.value("last", false)) << browse.dump();

  EXPECT_EQ(j["translate"], json::parse(R"([
    {"status":"Good","targets":["ns=2;i=100042"]},
    {"status":"Good","targets":["ns=2;i=5000"]},
    {"status":"BadNoMatch","targets":[]}])")) << j["translate"].dump();

  EXPECT_EQ(j["calls"], json::parse(R"([
    {"status":"Good","inputs":[],"outputs":[6.5]},
    {"status":"BadInvalidArgument","inputs":["Good","BadTypeMismatch"],"outputs":[]},
    {"status":"BadTooManyArguments","inputs":[],"outputs":[]},
    {"status":"BadInvalidState","inputs":[],"outputs":[]},
    {"status":"BadMethodInvalid","inputs":[],"outputs":[]}])")) << j["calls"].dump();

  // 25 samples in pages of 10; a released continuation point cannot be used again.
  const json& history = j["history"];
  ASSERT_EQ(history["pages"].size(), 3u) << history.dump();
  json all = json::array();
  for (const auto& page : history["pages"]) {
    EXPECT_EQ(page.value("status", ""), "Good") << history.dump();
    for (const auto& v : page["values"]) all.push_back(v);
  }
  json expected = json::array();
  for (std::size_t i = 0; i < kHistorySamples; ++i) expected.push_back(static_cast<double>(i));
  EXPECT_EQ(all, expected) << history.dump();
  EXPECT_EQ(history["pages"][0]["more"], true);
  EXPECT_EQ(history["pages"][2]["more"], false);
  EXPECT_EQ(history.value("released", ""), "Good") << history.dump();
  EXPECT_EQ(history.value("reused", ""), "BadContinuationPointInvalid") << history.dump();

  // Absolute deadband 5 and 10 % of the range 0..200 over the writes 2, 7, 8, 13, 20, 16, 45.
  EXPECT_EQ(j["deadband"], json::parse(R"({"absolute":[0,7,13,20,45],"percent":[0,45]})")) << j["deadband"].dump();

  // 1,000 counters stepping every 100 ms, followed for 10 s: every step arrives, in order. A
  // peer that falls behind its items' queues (ten steps a second, twenty kept) on a slow run
  // loses the oldest and is told so by the Overflow bit on the value after the gap; a gap it is
  // not told of, or a notification message it never saw, is lost by the server.
  const json& ticks = j["ticks"];
  EXPECT_EQ(ticks.value("items", 0), 1000) << ticks.dump();
  EXPECT_EQ(ticks.value("gaps", -1), 0) << ticks.dump();
  EXPECT_EQ(ticks.value("sequenceGaps", -1), 0) << ticks.dump();
  RecordProperty("gaps_told_by_overflow", std::to_string(ticks.value("toldGaps", 0)));
  EXPECT_EQ(ticks.value("repeats", -1), 0) << ticks.dump();
  EXPECT_GE(ticks.value("minCount", 0), 80) << ticks.dump();
  EXPECT_EQ(ticks["statuses"], json({"Good"})) << ticks.dump();
  EXPECT_EQ(j["steps"].value("close", ""), "Good") << j.dump();
}

}  // namespace

}  // namespace server_workshop_interop_test
