#pragma once
// The server list a fixture run shows: canned sites, connections and one subscription with
// values, so that the window looks the same on every run.

#include <vector>

#include "lumvar/app/shell/explorer/sections.hpp"
#include "lumvar/app/shell/server_list.hpp"

namespace lumvar::app::shell {

ServerList fixture_server_list();

// The explorer's Watch lists and Certificates sections in a fixture run. The host and
// workstation names are canned; they are shown, never contacted.
std::vector<explore::RecentWatchEntry> fixture_recent_watch_lists();
std::vector<explore::CertificateEntry> fixture_certificates();

}  // namespace lumvar::app::shell
