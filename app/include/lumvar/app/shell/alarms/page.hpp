#pragma once
// The "Alarms & events" page of one connection: the retained conditions with their inspector
// (Acknowledge and Confirm), the event log, ConditionRefresh and the event filter panel.

#include <imgui.h>

#include <string>

#include "lumvar/app/shell/alarms/actions.hpp"

namespace lumvar::app::shell {
class App;
}

namespace lumvar::app::shell::alarms {

// Draws nothing when the connection has no alarms record.
void alarms_page(App& app, AlarmsPages& pages, ImDrawList* dl, ImVec2 min, ImVec2 max, const std::string& key);

// The frame's step after the pages: the event subscriptions, the queued actions, the answers.
void alarms_frame_step(App& app, AlarmsPages& pages);

}  // namespace lumvar::app::shell::alarms
