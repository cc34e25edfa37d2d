#pragma once
// The status bar along the window's bottom edge: what its segments say about the context
// (the front tab's connection, or the whole workspace) and how wide each is for a given bar
// width. The segment list is window-free; drawing measures the texts through the kit.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/shell/server_list.hpp"
#include "lumvar/app/shell/tabs.hpp"

namespace opc_engine {
struct ConnectionRecord;
}

namespace lumvar::app::shell::chrome {

enum class SegmentKind : std::uint8_t {
  Context = 0,
  Connected = 1,
  Publishing = 2,
  User = 3,
  Problems = 4,
  Guard = 5,
  Spacer = 6,
  Endpoint = 7,
  RoundTrip = 8,
  Totals = 9,
  Notation = 10,
};

// The fonts a segment's texts are laid out in.
enum class SegmentFont : std::uint8_t { Label, Name, Mono };
using MeasureText = std::function<float(std::string_view text, SegmentFont font)>;

struct Segment {
  SegmentKind kind = SegmentKind::Spacer;
  std::string text;
  std::string security;  // the context row's security or status text
  float width = 0;
};

struct StatusInputs {
  const Tab* front = nullptr;
  const ServerList* servers = nullptr;
  bool publishing = true;
  std::uint8_t notation = 0;  // 0 namespace index, 1 namespace URI, 2 browse path
  std::optional<std::int64_t> connected_for_ms;  // how long the context row's session has been open
};

// The user segment's tooltip: "Session as {login}, open for {duration}", only while the
// session's age is known.
std::optional<std::string> user_tooltip(std::string_view login_text, std::optional<std::int64_t> connected_for_ms);

// The notifications a connection has received: data changes of its items and events. A
// keep-alive carries none, so it never counts.
std::uint64_t publish_activity(const opc_engine::ConnectionRecord& record);

// The publishing dot's flash: when notifications arrive (at most every 4 s), or when
// publishing resumes after a flash was seen, the dot shows a halo for 0.7 s.
struct PublishFlash {
  std::uint64_t activity = 0;
  double flash_at = -std::numeric_limits<double>::infinity();
  bool publishing = true;
};
inline constexpr double kFlashSeconds = 0.7;
// The state for this frame from the previous frame's (none on the first frame).
PublishFlash next_publish_flash(const std::optional<PublishFlash>& before, std::uint64_t activity, bool publishing,
                                double now);
// Whether the halo shows at `now`.
bool flash_visible(const PublishFlash& f, double now);

// The row the front tab belongs to, when there is one.
const ServerEntry* context_row(const Tab* front, const ServerList& servers);

// The segments, laid out into `bar_width`: the spacer takes what is left; when the bar is
// too narrow the endpoint gives up width first (down to 64), then the context.
std::vector<Segment> status_segments(float bar_width, const StatusInputs& in, const MeasureText& measure);

}  // namespace lumvar::app::shell::chrome
