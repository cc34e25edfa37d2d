// What the interop tests of our server and simulator set up alike: a folder of their own, and
// the part of our server's configuration every one of them shares.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include "tarnwick/server/server.hpp"

namespace interop {

// A fresh folder under /tmp, removed with everything in it.
struct TempDir {
  explicit TempDir(const std::string& name = "interop") {
    std::string tmpl = "/tmp/lumvar-" + name + "-XXXXXX";
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// Our server named `name`, with a key pair made in its own PKI folder under `dir`, trusting every
// client certificate and found at the loopback address; endpoints and users are the test's.
inline tarnwick_server::ServerConfig loopback_server_config(std::string name, const std::filesystem::path& dir) {
  tarnwick_server::ServerConfig c;
  c.application_name = std::move(name);
  c.application_uri = "urn:lumvar:interop:server";
  c.product_uri = "urn:lumvar";
  c.pki_dir = dir / "server-pki";
  c.create_sample_keypair = true;
  c.trust_client_certs = true;
  c.discovery_urls = {"opc.tcp://127.0.0.1/"};
  return c;
}

// An endpoint at "/" for the policy and mode, open to the given user tokens.
inline tarnwick_server::ServerEndpoint root_endpoint(std::string policy, std::string mode,
                                                     std::set<std::string> user_token_ids) {
  tarnwick_server::ServerEndpoint e;
  e.path = "/";
  e.security_policy = std::move(policy);
  e.security_mode = std::move(mode);
  e.user_token_ids = std::move(user_token_ids);
  return e;
}

}  // namespace interop
