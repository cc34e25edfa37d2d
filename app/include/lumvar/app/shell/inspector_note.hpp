#pragma once
// A note of an inspector panel as data, so the models that choose the notes stay window-free;
// inspector_details.hpp draws it.

#include <string>
#include <vector>

namespace lumvar::app::shell::details {

// A piece of a note: plain text, or a name in the monospace face.
struct NoteSegment {
  std::string text;
  bool mono = false;
  friend bool operator==(const NoteSegment&, const NoteSegment&) = default;
};
// An icon and its segments; an alerting note is drawn wholly in the danger colour.
struct Note {
  char32_t glyph = 0;
  bool alerting = false;
  std::vector<NoteSegment> segments;
  std::string text() const;  // the segments joined
  friend bool operator==(const Note&, const Note&) = default;
};

}  // namespace lumvar::app::shell::details
