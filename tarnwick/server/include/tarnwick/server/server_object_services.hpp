#pragma once
// The smallest service layer a server can run with: Read of the Server
// object's computed values (NamespaceArray, ServerStatus and its State and
// CurrentTime, the diagnostics summary). Every other service is unsupported.

#include <memory>
#include <string>
#include <vector>

#include "tarnwick/server/message_handler.hpp"

namespace tarnwick_server {

class ServerObjectServices : public ServiceHandlers {
 public:
  ServerObjectServices(std::shared_ptr<ServerInfo> info, std::vector<std::string> namespace_uris);

  bool serves(RequestMessage::Kind kind) const override { return kind == RequestMessage::Kind::Read; }
  asio::awaitable<ResponseMessage> call(ServiceCall call) override;

  // The value of one Server object variable, or nothing for any other node.
  std::optional<DataValue> value_of(const tarnwick_types::NodeId& node) const;

 private:
  std::shared_ptr<ServerInfo> info_;
  std::vector<std::string> namespace_uris_;
};

}  // namespace tarnwick_server
