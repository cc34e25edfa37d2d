#pragma once
// The subscription page's requests: what the page queues (as one UiAction kind wrapping
// these), and the pending records of "Read now", interval changes and CSV writes that
// later frames resolve into held values and notices.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "opc_engine/model.hpp"

namespace lumvar::app::shell::items {

namespace op {
struct ReadNow {
  std::string server;
  opc_engine::SubId sub;
};
struct ExportCsv {
  std::string server;
  opc_engine::SubId sub;
  std::vector<opc_engine::ItemHandle> handles;
};
struct SetPublishingInterval {
  std::string server;
  opc_engine::SubId sub;
  std::uint32_t ms = 0;
};
struct SetQueueSize {
  std::string server;
  opc_engine::SubId sub;
  opc_engine::ItemHandle item;
  std::uint32_t size = 0;
};
// Asks for a file and writes the subscription's items to it as a watch list.
struct SaveWatchList {
  std::string server;
  opc_engine::SubId sub;
};
// Asks for a watch-list file and opens it.
struct OpenWatchList {};
}  // namespace op
using Op = std::variant<op::ReadNow, op::ExportCsv, op::SetPublishingInterval, op::SetQueueSize, op::SaveWatchList,
                        op::OpenWatchList>;

}  // namespace lumvar::app::shell::items
