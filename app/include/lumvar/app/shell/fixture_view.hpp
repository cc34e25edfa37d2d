#pragma once
// The server list a fixture run shows: canned sites, connections and one subscription with
// values, so that the window looks the same on every run.

#include "lumvar/app/shell/server_list.hpp"

namespace lumvar::app::shell {

ServerList fixture_server_list();

}  // namespace lumvar::app::shell
