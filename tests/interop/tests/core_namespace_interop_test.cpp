// node-opcua's client (test-only) looks at our server's standard address space as any generic
// client does: Root -> Objects -> Server and back, the object type hierarchy from both ends, the
// namespace metadata, a method's arguments, a derived structure's definition with a value read
// field by field as it lists them, the type dictionaries, and a browse path. What it sees is held against our
// own generated tables.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "own_server.hpp"
#include "tarnwick/core_namespace/core_namespace.hpp"

namespace core_namespace_interop_test {

namespace {

namespace fs = std::filesystem;
namespace tcn = tarnwick_core_namespace;
using tarnwick_types::NodeId;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/lumvar-ns0-interop-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

tarnwick_server::ServerConfig ns0_config(const fs::path& dir) {
  tarnwick_server::ServerConfig c;
  c.application_name = "OPC Lumvar namespace 0 interop server";
  c.application_uri = "urn:lumvar:interop:server";
  c.product_uri = "urn:lumvar";
  c.pki_dir = dir / "server-pki";
  c.create_sample_keypair = true;
  c.trust_client_certs = true;
  c.discovery_urls = {"opc.tcp://127.0.0.1/"};
  tarnwick_server::ServerEndpoint e;
  e.path = "/";
  e.security_policy = "None";
  e.security_mode = "None";
  e.user_token_ids = {"ANONYMOUS"};
  c.endpoints["none"] = e;
  return c;
}

// What the generated tables hold for the checks below.
struct FromTables {
  std::size_t object_types = 0;
  std::size_t binary_dictionary = 0;
  std::size_t xml_dictionary = 0;
};

FromTables from_tables() {
  FromTables t;
  tcn::CoreNodesIter it;
  while (auto item = it.next()) {
    if (item->node.as_node().node_class() == tarnwick_types::NodeClass::ObjectType) ++t.object_types;
    const auto* v = item->node.get_if<tarnwick_nodes::Variable>();
    if (!v || !v->value.value) continue;
    const auto* bytes = v->value.value->get_if<tarnwick_types::ByteString>();
    if (!bytes) continue;
    if (item->node.node_id() == NodeId(0, 7617u)) t.binary_dictionary = bytes->size();
    if (item->node.node_id() == NodeId(0, 8252u)) t.xml_dictionary = bytes->size();
  }
  return t;
}

bool contains(const nlohmann::json& list, const std::string& name) {
  for (const auto& n : list) {
    if (n == name) return true;
  }
  return false;
}

TEST(NodeClientCoreNamespace, SeesTheStandardAddressSpaceAsTheTablesHoldIt) {
  const FromTables tables = from_tables();
  ASSERT_GT(tables.binary_dictionary, 100000u);
  TempDir dir;
  interop::OwnServer server(ns0_config(dir.path), true);
  ASSERT_TRUE(server.started());
  auto r = interop::run_node_script("ns0_client.js", {server.url()});
  LUMVAR_REQUIRE_PEER(r, r.error());
  const auto& j = *r;
  ASSERT_FALSE(j.contains("error")) << j.dump();
  for (const char* step : {"browse", "types", "metadata", "arguments", "definition", "dictionaries", "translate"}) {
    EXPECT_EQ(j["steps"].value(step, ""), "Good") << step << ": " << j["steps"].value(step, "");
  }

  EXPECT_TRUE(contains(j["root"], "Objects") && contains(j["root"], "Types") && contains(j["root"], "Views")) << j["root"];
  EXPECT_TRUE(contains(j["objects"], "Server")) << j["objects"];
  EXPECT_TRUE(contains(j["server"], "ServerStatus") && contains(j["server"], "NamespaceArray")) << j["server"];
  EXPECT_TRUE(contains(j["serverParents"], "Objects")) << j["serverParents"];

  // Every object type is reached from BaseObjectType, and each names its supertype back.
  EXPECT_EQ(j.value("objectTypes", 0u), tables.object_types);
  EXPECT_EQ(j.value("objectTypeParentMismatches", -1), 0);

  const auto& m = j["metadata"];
  EXPECT_EQ(m["statuses"], nlohmann::json({"Good", "Good", "Good", "Good", "Good"}));
  EXPECT_EQ(m.value("uri", ""), tcn::kNamespaceUri);
  EXPECT_EQ(m.value("version", ""), tcn::kNamespaceVersion);
  EXPECT_EQ(m.value("publicationDate", ""), "2025-01-08T00:00:00.000Z");
  EXPECT_EQ(m.value("isSubset", true), false);
  EXPECT_EQ(m["staticNodeIdTypes"], nlohmann::json({0}));

  // Server.GetMonitoredItems takes one UInt32 scalar.
  const auto& a = j["inputArguments"];
  EXPECT_EQ(a.value("status", ""), "Good");
  ASSERT_EQ(a["args"].size(), 1u) << a.dump();
  EXPECT_EQ(a["args"][0].value("name", ""), "SubscriptionId");
  EXPECT_EQ(a["args"][0].value("dataType", ""), "ns=0;i=7");
  EXPECT_EQ(a["args"][0].value("valueRank", 0), -1);

  // UserNameIdentityToken: the direct supertype and the inherited field first, so a decoder
  // made from the definition alone reads the bytes node-opcua's own class writes.
  const auto& d = j["definition"];
  EXPECT_EQ(d.value("status", ""), "Good");
  EXPECT_EQ(d.value("baseDataType", ""), "ns=0;i=316");
  EXPECT_EQ(d.value("defaultEncodingId", ""), "ns=0;i=324");
  EXPECT_EQ(d["fields"], nlohmann::json({"PolicyId", "UserName", "Password", "EncryptionAlgorithm"}));
  const auto& v = j["decoded"];
  EXPECT_EQ(v["fields"], nlohmann::json({{"PolicyId", "username_basic256"},
                                         {"UserName", "operator"},
                                         {"Password", {1, 2, 3, 250}},
                                         {"EncryptionAlgorithm", "http://www.w3.org/2001/04/xmlenc#rsa-oaep"}}))
      << v.dump();
  EXPECT_EQ(v.value("unread", -1), 0);

  ASSERT_EQ(j["dictionaries"].size(), 2u);
  EXPECT_EQ(j["dictionaries"][0].value("status", ""), "Good");
  EXPECT_EQ(j["dictionaries"][0].value("bytes", 0u), tables.binary_dictionary);
  EXPECT_EQ(j["dictionaries"][1].value("bytes", 0u), tables.xml_dictionary);

  EXPECT_EQ(j["translate"].value("status", ""), "Good");
  EXPECT_EQ(j["translate"]["targets"], nlohmann::json({"ns=0;i=2258"}));
}

}  // namespace

}  // namespace core_namespace_interop_test
