#pragma once
// The Publishing view of a subscription page.

#include <optional>
#include <span>
#include <vector>

#include <imgui.h>

#include "lumvar/app/shell/items/rows.hpp"
#include "lumvar/app/shell/publishing/model.hpp"

namespace lumvar::app::shell {
class App;
}

namespace lumvar::app::shell::publishing {

// The statistic tiles laid out in a strip `strip` wide: six side by side when every word of
// every tile fits a sixth of it, else three or two to a row. A detail wraps between words only,
// and each row is as tall as its longest detail, so no tile is cut.
struct TileLayout {
  std::size_t columns = 6;
  float tile_width = 0;
  float text_width = 0;           // the width the texts of a tile wrap at
  std::vector<float> row_heights;  // from a tile's top edge to its row's end
  float height = 0;               // every row, without the strip's margins
};
TileLayout stat_tile_layout(std::span<const Stat> tiles, float strip);

void publishing_tab(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max, const items::ConnectionInfo& conn,
                    const items::SubscriptionView& sub, std::optional<opc_engine::ItemHandle>& selected);

}  // namespace lumvar::app::shell::publishing
