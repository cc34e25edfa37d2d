#pragma once
// Text that another party controls (a peer's reason string, a URI from the
// wire, a file name) made safe for one log line or one error text: control
// characters can neither break the line nor drive the terminal, and the text
// cannot grow without bound.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumvar {

// The bound used where a caller names none: long enough for any reason or URI
// a reader wants to see, short enough that one message cannot flood a log.
inline constexpr std::size_t kOutsideTextLimit = 512;

// Appends `text` to `out` with every control character written as an escape:
// \n, \r and \t by name, other bytes below 0x20 and DEL as \xNN, the C1
// controls (U+0080..U+009F) as \u00NN, and bytes that are not well-formed
// UTF-8 as \xNN. Printable text, including the rest of Unicode, is kept. An
// escape sequence therefore reaches the output only as inert text. A backslash
// is doubled unless `keep_backslash` (text whose backslashes are the writer's
// own, such as a log message that may quote already escaped text).
void append_escaped(std::string& out, std::string_view text, bool keep_backslash = false);

// The escaped form of at most `max_bytes` of `text` (cut on a character
// boundary); a cut text ends with "...(N more bytes)".
std::string escape_outside_text(std::string_view text, std::size_t max_bytes = kOutsideTextLimit);

// True when append_escaped would change the text.
bool needs_escape(std::string_view text, bool keep_backslash = false);

}  // namespace lumvar
