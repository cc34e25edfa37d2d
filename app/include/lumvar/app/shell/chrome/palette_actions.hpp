#pragma once
// What the command palette lists: the application's actions, the problems, every server
// with its subscriptions, the monitored nodes and the callable methods of connected servers,
// each paired with the UiAction that choosing it queues.

#include <functional>
#include <string_view>
#include <vector>

#include "lumvar/app/shell/actions.hpp"
#include "lumvar/app/shell/explorer/address_space.hpp"
#include "lumvar/app/shell/server_list.hpp"
#include "ui_kit/palette.hpp"

namespace lumvar::app::shell::chrome {

struct PaletteInputs {
  const ServerList* servers = nullptr;
  bool publishing = true;
  bool dark = false;
  // The browsed nodes of a server, when it has any.
  std::function<const explore::NodeCache*(std::string_view key)> nodes;
};

struct PaletteContent {
  std::vector<ui_kit::PaletteItem> items;
  std::vector<UiAction> actions;  // actions[i] runs when items[i] is chosen
};

PaletteContent command_palette_actions(const PaletteInputs& in);

}  // namespace lumvar::app::shell::chrome
