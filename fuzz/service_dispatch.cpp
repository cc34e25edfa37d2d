// Service requests of an activated session, from bytes: the first byte picks the request type,
// the second the caller (anonymous or a user), the rest is the request body. The body is decoded
// as the server decodes it and handed to the server's node services over the standard address
// space, with one session's continuation points kept across inputs. Nothing may crash, leak or
// run without bound.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "tarnwick/core/request_message.hpp"
#include "tarnwick/server/node_services.hpp"
#include "tarnwick/server/server.hpp"

using namespace tarnwick_server;
using tarnwick_types::ObjectId;

namespace {

// Encoding ids of the requests the node services answer.
constexpr std::array<std::uint32_t, 21> kRequests = {
    631,  // Read
    673,  // Write
    664,  // HistoryRead
    700,  // HistoryUpdate
    712,  // Call
    527,  // Browse
    533,  // BrowseNext
    554,  // TranslateBrowsePathsToNodeIds
    560,  // RegisterNodes
    566,  // UnregisterNodes
    615,  // QueryFirst
    621,  // QueryNext
    488,  // AddNodes
    494,  // AddReferences
    500,  // DeleteNodes
    506,  // DeleteReferences
    751,  // CreateMonitoredItems
    763,  // ModifyMonitoredItems
    769,  // SetMonitoringMode
    781,  // DeleteMonitoredItems
    847,  // DeleteSubscriptions
};

struct Harness {
  asio::io_context io;
  std::shared_ptr<ServiceHandlers> services;
  tarnwick_types::EncodingContext context;

  Harness() {
    ServerConfig config;
    config.application_uri = "urn:lumvar:fuzz";
    config.pki_dir = std::filesystem::temp_directory_path() / "lumvar-fuzz-dispatch-pki";
    config.discovery_urls = {"opc.tcp://127.0.0.1/"};
    ServerEndpoint none;
    none.path = "/";
    none.security_policy = "None";
    none.security_mode = "None";
    none.user_token_ids = {"ANONYMOUS"};
    config.endpoints["none"] = none;
    // Small operation limits keep each input's work bounded.
    config.operational_limits.max_nodes_per_read = 64;
    config.operational_limits.max_nodes_per_browse = 16;
    config.operational_limits.max_references_per_browse_node = 64;
    auto built = ServerBuilder(std::move(config)).build();
    if (!built) std::abort();
    services = std::make_shared<NodeServices>(built->second.info());
    asio::co_spawn(io, services->init(), [](std::exception_ptr e) {
      if (e) std::abort();
    });
    io.run();
    io.restart();
    tarnwick_types::DecodingOptions options;
    options.max_array_length = 64;
    options.max_string_length = 512;
    options.max_byte_string_length = 1024;
    context = tarnwick_types::EncodingContext(options);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  if (size < 2 || size > 16384) return 0;
  const std::uint32_t id = kRequests[data[0] % kRequests.size()];
  tarnwick_types::BinaryReader reader(std::span<const std::uint8_t>(data + 2, size - 2));
  auto request = tarnwick_core::decode_request_message(reader, static_cast<ObjectId>(id), h.context);
  if (!request || !h.services->serves(request->kind())) return 0;
  UserToken user{(data[1] & 1) ? std::string("operator") : std::string(kAnonymousTokenId)};
  const std::uint32_t handle = request->request_handle();
  ServiceCall call{1, nullptr, std::move(user), 1, handle, std::move(*request)};
  bool done = false;
  auto serve = [&]() -> asio::awaitable<void> {
    auto response = co_await h.services->call(std::move(call));
    (void)response;
    done = true;
  };
  asio::co_spawn(h.io, serve(), [](std::exception_ptr e) {
    if (e) std::abort();  // a service's failure is a status, never an exception
  });
  for (int i = 0; i < 200 && !done; ++i) h.io.run_for(std::chrono::milliseconds(5));
  if (!done) std::abort();  // every request of a node service completes on its own
  h.io.restart();
  return 0;
}
