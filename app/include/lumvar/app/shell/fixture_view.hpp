#pragma once
// The window's server list made from the workspace model, the canned one of a fixture run
// (six servers, the same on every run) or the one rebuilt from the engine's records.

#include <vector>

#include "lumvar/app/shell/recordings/state.hpp"
#include "lumvar/app/shell/server_list.hpp"
#include "lumvar/app/store/fixture.hpp"

namespace lumvar::app::shell {

// The canned workspace, built once per flag for the life of the process.
const store::FixtureWorkspace& canned_workspace(bool login_refused = false);

// Sites, rows, problems and the own certificate's entry of the model, in the model's order.
// `canned`: the items carry the fixture's canned values and histories.
ServerList server_list_from_model(const store::WorkspaceModel& model, bool canned);

ServerList server_list_from_fixture(const store::FixtureWorkspace& fixture);
ServerList fixture_server_list(bool login_refused = false);

// The fixture's canned recordings as the Recordings section lists them: finished, nothing lost,
// no folder on disk.
std::vector<recordings::RecordingListEntry> fixture_recording_entries();

}  // namespace lumvar::app::shell
