// A running engine with its own PKI folder, and the peer it talks to: what every engine
// interop test starts from.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "interop/peer.hpp"
#include "opc_engine/engine.hpp"

namespace interop {

class EngineFixture : public ::testing::Test {
 protected:
  // Starts the peer into peer_; on failure says why in peer_why_ (for LUMVAR_REQUIRE_PEER).
  bool start_peer(std::string script, std::vector<std::pair<std::string, std::string>> env = {}) {
    Peer::Options o;
    o.script = std::move(script);
    o.env = std::move(env);
    auto started = Peer::start(o, &peer_why_);
    if (!started) return false;
    peer_.emplace(std::move(*started));
    return true;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/lumvar-engine-interop-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    opc_engine::StartOptions o;
    o.pki_root = dir_ / "pki";
    auto started = opc_engine::start_engine(o);
    ASSERT_TRUE(started) << started.error();
    engine_.emplace(std::move(*started));
  }
  void TearDown() override {
    engine_.reset();
    peer_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  opc_engine::EngineShared& shared() { return *engine_->shared(); }
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (shared().read([&](const opc_engine::EngineShared& s) { return pred(s); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::filesystem::path dir_;
  std::optional<Peer> peer_;
  std::string peer_why_;
  std::optional<opc_engine::EngineHandle> engine_;
};

}  // namespace interop
