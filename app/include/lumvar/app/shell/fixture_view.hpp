#pragma once
// What a fixture run shows: the store's canned workspace of six servers turned into the
// window's server list, so that the window looks the same on every run.

#include "lumvar/app/shell/server_list.hpp"
#include "lumvar/app/store/fixture.hpp"

namespace lumvar::app::shell {

// The canned workspace, built once per flag for the life of the process.
const store::FixtureWorkspace& canned_workspace(bool login_refused = false);

ServerList server_list_from_fixture(const store::FixtureWorkspace& fixture);
ServerList fixture_server_list(bool login_refused = false);

}  // namespace lumvar::app::shell
