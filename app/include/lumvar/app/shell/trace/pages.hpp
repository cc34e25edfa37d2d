#pragma once
// The wire pages' state, owned by the application object, and their drawing entry points:
// the Trace page of a connection, the Trace view over any model, and the chunk decoder page.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "lumvar/app/shell/actions.hpp"
#include "lumvar/app/shell/decoder/decoder.hpp"
#include "lumvar/app/shell/recordings/state.hpp"
#include "lumvar/app/shell/trace/model.hpp"

namespace lumvar::app::shell {

class App;

struct WirePages {
  // One trace per connection key, made on the first frame its Trace page is drawn.
  std::map<std::string, trace::TraceModel> traces;
  decoder::ChunkDecoderState decoder = decoder::initial_decoder_state();
  recordings::RecordingsState recordings;
};

// Draws `model` newest first with its inspector; queues copy and open-in-decoder actions.
void trace_view(std::vector<UiAction>& actions, ImDrawList* dl, ImVec2 min, ImVec2 max, std::string_view key,
                trace::TraceModel& model, std::optional<std::uint32_t> scope);

// The Trace tab of a connection (or, with a scope, of one of its subscriptions): copies the
// engine's new chunk records into the connection's model, then draws the view.
void trace_page(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max, const std::string& key,
                std::optional<std::uint32_t> scope);

void chunk_decoder_page(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max);

}  // namespace lumvar::app::shell
