// The server's namespace table installed in a session: built from the
// NamespaceArray in the server's own order, and left alone when the answer
// is not an array of strings.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tarnwick/client/session.hpp"

namespace session_namespaces_test {

using tarnwick_types::DataValue;
using tarnwick_types::ScalarTypeId;
using tarnwick_types::StatusCode;
using tarnwick_types::UAString;
using tarnwick_types::Variant;
namespace fs = std::filesystem;
namespace tc = tarnwick_client;

namespace {

constexpr std::string_view kUa = "http://opcfoundation.org/UA/";

Variant strings(std::vector<UAString> uris) {
  std::vector<Variant> values;
  for (auto& u : uris) values.emplace_back(std::move(u));
  return Variant::array_from_values(ScalarTypeId::String, std::move(values));
}

TEST(SessionNamespaces, InstalledInTheServersOrder) {
  char tmpl[] = "/tmp/lumvar-client-ns-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  tc::ClientConfig config;
  config.application_name = "OPC Lumvar";
  config.application_uri = "urn:lumvar:client";
  config.pki_dir = dir / "pki";
  auto client = tc::Client::create(config);
  ASSERT_TRUE(client);
  tarnwick_types::EndpointDescription endpoint;
  endpoint.endpoint_url = UAString("opc.tcp://127.0.0.1:4840");
  auto session = tc::Session::create(*client, endpoint, tc::identity::Anonymous{});
  // Until a table is installed, only the standard namespace is known.
  EXPECT_EQ(session->namespaces()->index_of(kUa), 0);
  EXPECT_EQ(session->namespaces()->size(), 1u);

  // The server lists its own namespace before one this client also knows:
  // each URI takes the server's position, whatever order the client has.
  std::vector<DataValue> answer{DataValue(strings({UAString(kUa), UAString("urn:plant:server"),
                                                   UAString("urn:shared:types"), UAString::null(),
                                                   UAString("urn:shared:types")}))};
  ASSERT_TRUE(session->install_namespace_array(answer));
  auto table = session->namespaces();
  EXPECT_EQ(table->index_of(kUa), 0);
  EXPECT_EQ(table->index_of("urn:plant:server"), 1);
  EXPECT_EQ(table->index_of(""), 3);                  // a null URI counts as empty
  EXPECT_EQ(table->index_of("urn:shared:types"), 4);  // listed twice: the later position
  EXPECT_EQ(session->encoding_context().namespaces().index_of("urn:plant:server"), 1);

  // Answers that are no table leave the installed one as it was.
  struct Case {
    const char* name;
    std::vector<DataValue> results;
    StatusCode status;
    std::string text_start;
  };
  std::vector<Variant> mixed_values;
  mixed_values.emplace_back(std::int32_t{7});
  const Case refused[] = {
      {"no result", {}, StatusCode::BadNoValue, "Server namespace array is None. The server has an issue "},
      {"no value", {DataValue()}, StatusCode::BadNoValue, "Server namespace array is None. The server has an issue "},
      {"a scalar", {DataValue(Variant(UAString(kUa)))}, StatusCode::BadNoValue,
       "Server namespace array is None. The server has an issue "},
      {"numbers", {DataValue(Variant::array_from_values(ScalarTypeId::Int32, std::move(mixed_values)))}, StatusCode::Bad,
       "Namespace array on server contains invalid data"},
  };
  for (const auto& c : refused) {
    auto r = session->install_namespace_array(c.results);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().status, c.status) << c.name;
    EXPECT_TRUE(r.error().context.starts_with(c.text_start)) << c.name << ": " << r.error().context;
    EXPECT_EQ(session->namespaces(), table) << c.name;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

}  // namespace session_namespaces_test
