/*
 * Checks what creating a client does to the disk and to its certificate store. Each test points a
 * configuration at a fresh temporary directory, calls Client::create and looks at the result and
 * the directory. A refused configuration yields a list of messages and no files; an accepted one
 * yields a store whose directories exist and whose flags follow the configuration.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tarnwick/client/client.hpp"

namespace client_construction_test {

using tarnwick_client::Client;
using tarnwick_client::ClientConfig;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/lumvar-client-pki-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

ClientConfig config_in(const fs::path& pki) {
  ClientConfig c;
  c.application_name = "OPC Lumvar";
  c.application_uri = "urn:lumvar:client";
  // A subdirectory that does not exist yet, so finding it afterwards shows that create made it.
  c.pki_dir = pki / "pki";
  return c;
}

TEST(ClientConstruction, InvalidConfigurationCreatesNothing) {
  TempDir dir;
  auto c = config_in(dir.path);
  c.application_uri.clear();
  auto client = Client::create(c);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), std::vector<std::string>{"Application uri is empty"});
  EXPECT_FALSE(fs::exists(dir.path / "pki"));
}

TEST(ClientConstruction, OpensTheStoreWithOrWithoutASampleCertificate) {
  TempDir dir;
  auto c = config_in(dir.path);
  auto plain = Client::create(c);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(fs::is_directory(dir.path / "pki/trusted"));
  EXPECT_TRUE(fs::is_directory(dir.path / "pki/rejected"));
  EXPECT_FALSE(plain->certificate_store()->store.read_own_cert());
  // This flag is the inverse of verify_server_certificates, which is left at its default here and
  // set to true below.
  EXPECT_TRUE(plain->certificate_store()->store.skip_verify_certs);
  EXPECT_FALSE(plain->certificate_store()->store.trust_unknown_certs);

  // The second client reuses the same directory. The first left no certificate there, so the one
  // read below was made by this call.
  c.create_sample_certificate = true;
  c.verify_server_certificates = true;
  c.trust_server_certificates = true;
  auto sample = Client::create(c);
  ASSERT_TRUE(sample);
  const auto& store = sample->certificate_store()->store;
  EXPECT_TRUE(store.read_own_cert());
  EXPECT_TRUE(store.read_own_pkey());
  EXPECT_FALSE(store.skip_verify_certs);
  EXPECT_TRUE(store.trust_unknown_certs);
}

}  // namespace

}  // namespace client_construction_test
