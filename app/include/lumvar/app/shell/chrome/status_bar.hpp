#pragma once
// The status bar along the window's bottom edge: what its segments say about the context
// (the front tab's connection, or the whole workspace) and how wide each is for a given bar
// width. The segment list is window-free; drawing measures the texts through the kit.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/shell/server_list.hpp"
#include "lumvar/app/shell/tabs.hpp"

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
};

// The row the front tab belongs to, when there is one.
const ServerEntry* context_row(const Tab* front, const ServerList& servers);

// The segments, laid out into `bar_width`: the spacer takes what is left; when the bar is
// too narrow the endpoint gives up width first (down to 64), then the context.
std::vector<Segment> status_segments(float bar_width, const StatusInputs& in, const MeasureText& measure);

}  // namespace lumvar::app::shell::chrome
