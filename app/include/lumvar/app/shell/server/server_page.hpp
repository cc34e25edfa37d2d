#pragma once
// The server page: the standard Server nodes of a connected server, read when the page is
// first shown and again every 5 s while it stays on screen.

#include <imgui.h>

#include "lumvar/app/shell/app.hpp"

namespace lumvar::app::shell::server {

// Sends the read of the Server nodes unless one is in flight; without `refresh` only when
// nothing was asked yet.
void apply_read_server_info(App& app, const action::ReadServerInfo& a);
// The frame's step: answered reads are merged into their ServerInfo.
void server_frame_step(App& app);
// True when the page draws for this tab (a live run with the connection in the list).
bool has_server_page(const App& app, const tab::Server& t);
void server_page(App& app, ImVec2 min, ImVec2 max, const tab::Server& t);

// The server's application URI as its certificate names it (the first URI of the certificate
// the connection accepted); none without one.
std::optional<std::string> application_uri_of(const opc_engine::ConnectionRecord& record);

}  // namespace lumvar::app::shell::server
