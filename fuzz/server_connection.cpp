// Bytes from a client of our server: one whole connection (HEL, then OPN, MSG
// and CLO chunks) through the server's connection task and session controller
// over a loopback socket. Nothing may crash, leak or wait without bound.
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "lumvar/log.hpp"
#include "support/target.hpp"
#include "tarnwick/server/server.hpp"
#include "tarnwick/server/server_object_services.hpp"

namespace server_connection {

using namespace tarnwick_server;

namespace {

struct Harness {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  ServerShared shared;
  TransportConfig transport;

  Harness() {
    ServerConfig config;
    config.application_uri = "urn:lumvar:fuzz";
    config.pki_dir = std::filesystem::temp_directory_path() / "lumvar-fuzz-server-pki";
    config.discovery_urls = {"opc.tcp://127.0.0.1/"};
    config.hello_timeout = 1;
    config.error_linger_ms = 50;
    config.max_chunk_count = 8;
    ServerEndpoint none;
    none.path = "/";
    none.security_policy = "None";
    none.security_mode = "None";
    none.user_token_ids = {"ANONYMOUS", "user"};
    config.endpoints["none"] = none;
    config.user_tokens["user"] = ServerUserToken{"user", "secret", std::nullopt, std::nullopt, false};
    config.allow_clear_text_passwords = true;
    ServerBuilder builder(std::move(config));
    builder.service_builder([](const std::shared_ptr<ServerInfo>& info) {
      return std::make_shared<ServerObjectServices>(info, std::vector<std::string>{"http://opcfoundation.org/UA/"});
    });
    auto built = std::move(builder).build();
    if (!built) std::abort();
    // The handle and server are dropped: only the shared records are needed.
    auto& [server, handle] = *built;
    shared = ServerShared{handle.info(), handle.sessions(), nullptr, nullptr};
    shared.services = std::make_shared<ServerObjectServices>(handle.info(), std::vector<std::string>{"urn:a"});
    handle.info()->port.store(acceptor.local_endpoint().port());
    transport = TransportConfig::from(*handle.info()->config);
  }
};

// The fuzzer's timer signal may interrupt a blocking call. The kernel goes on
// connecting, so the connect is repeated until it reports the socket connected
// (or a real failure); an interrupted accept is simply asked again.
void connect_through_signals(asio::ip::tcp::socket& client, const asio::ip::tcp::endpoint& to) {
  std::error_code ec;
  client.connect(to, ec);
  while (ec == asio::error::interrupted || ec == asio::error::already_started || ec == asio::error::in_progress) {
    pollfd p{client.native_handle(), POLLOUT, 0};
    (void)::poll(&p, 1, 100);
    client.connect(to, ec);
  }
  if (ec && ec != asio::error::already_connected) std::abort();
}

asio::ip::tcp::socket accept_through_signals(asio::ip::tcp::acceptor& acceptor) {
  while (true) {
    std::error_code ec;
    asio::ip::tcp::socket socket = acceptor.accept(ec);
    if (!ec) return socket;
    if (ec != asio::error::interrupted) std::abort();
  }
}

}  // namespace

LUMVAR_FUZZ_TARGET(server_connection) {
  static Harness h;
  if (size > 60000) return 0;  // stays inside the socket buffers
  // Channel ids start afresh, so a seed that names channel 1 in its MSG chunks reaches the
  // services behind the handshake.
  h.shared.info->secure_channel_ids.set_next(1);
  asio::ip::tcp::socket client(h.io);
  connect_through_signals(client, h.acceptor.local_endpoint());
  asio::ip::tcp::socket server = accept_through_signals(h.acceptor);
  asio::write(client, asio::buffer(data, size));
  client.shutdown(asio::ip::tcp::socket::shutdown_send);
  bool done = false;
  asio::co_spawn(h.io,
                 connection_task(std::move(server), 0, h.shared, std::make_shared<CloseCommand>(), h.transport,
                                 "127.0.0.1", std::nullopt),
                 [&done](std::exception_ptr) { done = true; });
  for (int i = 0; i < 1000 && !done; ++i) h.io.run_for(std::chrono::milliseconds(5));
  if (!done) std::abort();  // a connection whose input ended must end too
  h.io.restart();
  // Sessions made by the input do not carry over to the next one.
  std::unique_lock lock(h.shared.sessions->mutex());
  std::vector<NodeId> ids;
  h.shared.sessions->for_each([&](const SessionRef& s) { ids.push_back(s->session_id); });
  for (const auto& id : ids) h.shared.sessions->remove(id);
  return 0;
}

}  // namespace server_connection
