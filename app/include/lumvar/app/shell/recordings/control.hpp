#pragma once
// The App's side of recordings: the toggle that starts or stops the one running recording,
// and the per-frame poll that follows it and takes in scan results and reader answers.

#include <functional>
#include <optional>
#include <string>

namespace lumvar::app::shell {

class App;

// Starts a recording of the key's connection (or of the active or first connected server),
// or stops the running one. Refusals are notices.
void start_recording(App& app, std::optional<std::string> key);

// Once per frame: the folder scan, reader answers, the explorer list, closed tabs, and the
// running recording's status. `repaint` is handed to the threads it starts.
void poll_recording_status(App& app, const std::function<void()>& repaint);
void follow_recording(App& app, const std::function<void()>& repaint);

}  // namespace lumvar::app::shell
