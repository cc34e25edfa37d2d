#pragma once
// The Publishing view of a subscription page.

#include <optional>

#include <imgui.h>

#include "lumvar/app/shell/items/rows.hpp"

namespace lumvar::app::shell {
class App;
}

namespace lumvar::app::shell::publishing {

void publishing_tab(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max, const items::ConnectionInfo& conn,
                    const items::SubscriptionView& sub, std::optional<opc_engine::ItemHandle>& selected);

}  // namespace lumvar::app::shell::publishing
