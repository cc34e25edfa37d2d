// recording.json: the description of a recording, written whole and replaced by a rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumvar/atomic_file.hpp"
#include "opc_engine/recording.hpp"

namespace opc_engine::recording {

// These texts go into the file and must stay the ones manifest_state_from_text accepts.
std::string_view manifest_state_text(ManifestState s) {
  switch (s) {
    case ManifestState::Recording: return "recording";
    case ManifestState::Complete: return "complete";
    case ManifestState::Failed: return "failed";
  }
  // Reached only by a value outside the three enumerators.
  return "recording";
}

// The match is exact, case included; nullopt makes the reader refuse the whole description.
std::optional<ManifestState> manifest_state_from_text(std::string_view text) {
  if (text == "recording") return ManifestState::Recording;
  if (text == "complete") return ManifestState::Complete;
  if (text == "failed") return ManifestState::Failed;
  return std::nullopt;
}

// Codes count from 1 while the table counts from 0: code 1 is "Boolean", 11 is "Double" and 25 is
// "DiagnosticInfo". The order of the table is therefore part of the result.
std::optional<std::string> element_type_name(std::uint8_t type_code) {
  static constexpr std::string_view names[] = {
      "Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64",
      "Float", "Double", "String", "DateTime", "Guid", "ByteString", "XmlElement", "NodeId",
      "ExpandedNodeId", "StatusCode", "QualifiedName", "LocalizedText", "ExtensionObject",
      "DataValue", "Variant", "DiagnosticInfo"};
  if (type_code < 1 || type_code > 25) return std::nullopt;
  return std::string(names[type_code - 1]);
}

// A scalar's kind counts from 0 and an array's element type from 1, so only the scalar is shifted:
// kind 10 becomes code 11, "Double", and an array whose element type is 11 becomes "Double[]". A
// missing or null value has no name, which lets the recorder try again with a later one.
std::optional<std::string> data_type_name(const std::optional<EngineValue>& value) {
  if (!value || value->is_null()) return std::nullopt;
  if (const auto* s = value->scalar()) {
    auto kind = static_cast<std::uint8_t>(s->kind());
    if (kind >= 25) return std::nullopt;  // Structure and Array have no standard name
    return element_type_name(static_cast<std::uint8_t>(kind + 1));
  }
  // What is neither null nor a scalar is taken to be an array here, so array() is used without a
  // test.
  auto element = element_type_name(static_cast<std::uint8_t>(value->array()->element_type));
  if (!element) return std::nullopt;
  return *element + "[]";
}

namespace {

using Json = nlohmann::ordered_json;

// An absent value is written as null, so the key is still there in the file.
template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The ordered JSON type keeps keys in the order they are assigned, so the order of these lines is
// the order in the file. A key added here needs its branch in Reader as well, since the reader
// skips unknown keys without a word.
Json manifest_to_json(const Manifest& m) {
  Json items = Json::array();
  for (const auto& item : m.items) {
    Json i;
    i["node"] = item.node;
    i["name"] = item.name;
    i["data_type"] = optional_json(item.data_type);
    if (item.initial) {
      Json initial;
      initial["value"] = item.initial->value;
      initial["status"] = item.initial->status;
      i["initial"] = std::move(initial);
    } else {
      i["initial"] = nullptr;
    }
    i["unit"] = item.unit;
    items.push_back(std::move(i));
  }
  Json j;
  j["version"] = m.version;
  j["name"] = m.name;
  j["server"] = m.server;
  j["server_name"] = m.server_name;
  j["endpoint_url"] = m.endpoint_url;
  j["policy"] = m.policy;
  j["mode"] = m.mode;
  j["started_ms"] = m.started_ms;
  j["ended_ms"] = optional_json(m.ended_ms);
  j["state"] = manifest_state_text(m.state);
  j["error"] = optional_json(m.error);
  j["namespaces"] = m.namespaces;
  j["items"] = std::move(items);
  j["values"] = m.values;
  j["chunks"] = m.chunks;
  j["messages"] = m.messages;
  j["dropped_values"] = m.dropped_values;
  j["dropped_chunks"] = m.dropped_chunks;
  return j;
}

}  // namespace

// Indented by two spaces, with text beyond ASCII left as it is.
std::string manifest_json(const Manifest& m) {
  // Invalid UTF-8 in a server's texts is replaced rather than refused: the file must be written.
  return manifest_to_json(m).dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Over the file's own blocks: on a full disk the rename's temporary file finds no room, while
// text no longer than what the file already holds needs none. Not crash-safe as the rename is,
// which is why it is only the fallback.
std::expected<void, std::string> overwrite_in_place(const std::filesystem::path& path, std::string_view text,
                                                    const lumvar::WriteCall& write) {
  // Neither created nor truncated at open: only an existing file is written over, and it keeps its
  // blocks for the new text. A symbolic link in its place is refused.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string_view rest = text;
  while (!rest.empty()) {
    // A write call given by the caller stands in for the system's; an empty one means the system's
    // own. It may take only part of the text, and the loop goes on with the rest.
    auto n = write ? write(fd, rest.data(), rest.size()) : ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as a failure, or the loop could spin without progress. No errno
    // belongs to that case, so EIO is reported.
    if (n <= 0) {
      auto e = std::string(std::strerror(n == 0 ? EIO : errno));
      ::close(fd);
      return std::unexpected(e);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Shrinking needs no room; what is left of a longer old text would spoil the JSON.
  bool ok = ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 && ::fsync(fd) == 0;
  // The text is taken before close, which may change errno.
  auto e = ok ? std::string() : std::string(std::strerror(errno));
  ::close(fd);
  if (!ok) return std::unexpected(e);
  return {};
}

}  // namespace

// Success means that either the replacement or the overwrite in place went through. When both
// fail, the caller gets the cause of the first, as the fallback's own error would hide why the
// replacement did not work.
std::expected<void, std::string> write_recording_manifest(const std::filesystem::path& folder, const Manifest& m,
                                                          const lumvar::WriteCall& write) {
  auto text = manifest_json(m);
  auto path = folder / "recording.json";
  // The recording holds decrypted traffic: only the user may read it. A temporary file of this
  // write's own: one name shared by every writer could be cut or renamed into place half-written
  // by another program that replaces the same description.
  auto written =
      lumvar::replace_file(path, text, lumvar::FileAccess::Private, lumvar::unique_temporary_beside(path), write);
  if (written) return {};
  auto cause = written.error().message();
  if (auto in_place = overwrite_in_place(path, text, write); in_place) return {};
  return std::unexpected(cause);
}

namespace {

// Turns parsed JSON into a Manifest. Each method returns false on the first mismatch and leaves
// its text in error, and the callers stop there. Targets may be partly filled by then, so a
// manifest is usable only after a true result.
struct Reader {
  std::string error;

  // Keeps the first message, and returns false so that a check can report and leave in one
  // statement.
  bool fail(std::string e) {
    if (error.empty()) error = std::move(e);
    return false;
  }
  bool text(const Json& v, std::string_view key, std::string& out) {
    if (!v.is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
    out = v.get<std::string>();
    return true;
  }
  // Null clears the target, while a wrong type is refused like any other text. A key missing from
  // the file never gets here and leaves the target at its default.
  bool optional_text(const Json& v, std::string_view key, std::optional<std::string>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    std::string s;
    if (!text(v, key, s)) return false;
    out = std::move(s);
    return true;
  }
  template <class T>
  bool number(const Json& v, std::string_view key, T& out) {
    // Asked first because is_number_integer is true for unsigned numbers as well. The parser
    // stores non-negative integers as unsigned, so the branch below meets the negative ones: -5 is
    // accepted for started_ms, which may lie before 1970, but refused for an unsigned target. A
    // number with a fraction part, even 1.0, matches neither branch and is a type error.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return fail(fmt::format("invalid value for `{}`: {} is out of range", key, u));
      }
      out = static_cast<T>(u);
      return true;
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        return fail(fmt::format("invalid value for `{}`: {} is out of range", key, i));
      } else {
        out = static_cast<T>(i);
        return true;
      }
    }
    return fail(fmt::format("invalid type for `{}`: expected an integer", key));
  }
  // One entry that is not a string refuses the whole list; the message then names the list's key,
  // not the entry's position.
  bool text_list(const Json& v, std::string_view key, std::vector<std::string>& out) {
    if (!v.is_array()) return fail(fmt::format("invalid type for `{}`: expected a list", key));
    out.clear();
    for (const auto& e : v) {
      std::string s;
      if (!text(e, key, s)) return false;
      out.push_back(std::move(s));
    }
    return true;
  }
  // Keys may come in any order. Unknown ones are ignored, and missing ones leave the defaults of a
  // fresh ManifestItem.
  bool item(const Json& v, ManifestItem& out) {
    if (!v.is_object()) return fail("invalid type for `items`: expected an object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      const auto& k = it.key();
      const auto& x = it.value();
      bool ok = true;
      if (k == "node") ok = text(x, k, out.node);
      else if (k == "name") ok = text(x, k, out.name);
      else if (k == "data_type") ok = optional_text(x, k, out.data_type);
      else if (k == "unit") ok = text(x, k, out.unit);
      else if (k == "initial") {
        if (x.is_null()) {
          out.initial.reset();
        } else if (!x.is_object()) {
          ok = fail("invalid type for `initial`: expected an object");
        } else {
          Initial initial;
          // The loop ends at the first bad member, since ok is part of its condition; the check
          // after the key chain then refuses the item.
          for (auto jt = x.begin(); ok && jt != x.end(); ++jt) {
            if (jt.key() == "value") ok = text(jt.value(), "value", initial.value);
            else if (jt.key() == "status") ok = text(jt.value(), "status", initial.status);
          }
          out.initial = std::move(initial);
        }
      }
      if (!ok) return false;
    }
    return true;
  }
  bool manifest(const Json& j, Manifest& m) {
    if (!j.is_object()) return fail("invalid type: expected a recording description object");
    // Zeroed so that a file without a version fails the version check in read_recording_manifest
    // instead of passing with a default.
    m.version = 0;
    for (auto it = j.begin(); it != j.end(); ++it) {
      const auto& k = it.key();
      const auto& v = it.value();
      bool ok = true;
      if (k == "version") ok = number(v, k, m.version);
      else if (k == "name") ok = text(v, k, m.name);
      else if (k == "server") ok = text(v, k, m.server);
      else if (k == "server_name") ok = text(v, k, m.server_name);
      else if (k == "endpoint_url") ok = text(v, k, m.endpoint_url);
      else if (k == "policy") ok = text(v, k, m.policy);
      else if (k == "mode") ok = text(v, k, m.mode);
      else if (k == "started_ms") ok = number(v, k, m.started_ms);
      else if (k == "ended_ms") {
        if (v.is_null()) m.ended_ms.reset();
        else {
          // Read into a plain integer first, as number() fills no optional. On a failed read the
          // value set here does not matter: the manifest is given up below.
          std::int64_t e = 0;
          ok = number(v, k, e);
          m.ended_ms = e;
        }
      } else if (k == "state") {
        std::string s;
        ok = text(v, k, s);
        if (ok) {
          auto state = manifest_state_from_text(s);
          if (!state) {
            ok = fail(fmt::format("unknown variant `{}`, expected one of `recording`, `complete`, `failed`", s));
          } else {
            m.state = *state;
          }
        }
      } else if (k == "error") ok = optional_text(v, k, m.error);
      else if (k == "namespaces") ok = text_list(v, k, m.namespaces);
      else if (k == "items") {
        if (!v.is_array()) ok = fail("invalid type for `items`: expected a list");
        // Each item is built apart and appended only when it was read whole, so the order of the
        // file is kept.
        for (std::size_t i = 0; ok && i < v.size(); ++i) {
          ManifestItem item_value;
          ok = item(v[i], item_value);
          if (ok) m.items.push_back(std::move(item_value));
        }
      } else if (k == "values") ok = number(v, k, m.values);
      else if (k == "chunks") ok = number(v, k, m.chunks);
      else if (k == "messages") ok = number(v, k, m.messages);
      else if (k == "dropped_values") ok = number(v, k, m.dropped_values);
      else if (k == "dropped_chunks") ok = number(v, k, m.dropped_chunks);
      if (!ok) return false;
    }
    return true;
  }
};

}  // namespace

// The checks run in a fixed order: JSON syntax, duplicate keys, the type of each field, then the
// version. A file of another version whose fields also have other types is therefore reported by
// its first mismatched field, not by its version.
std::expected<Manifest, std::string> read_recording_manifest(std::string_view bytes) {
  // A key given twice is refused: the parser would otherwise keep only the last.
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> duplicate;
  // One set of keys is kept for each object still open: pushed at its start, popped at its end. So
  // {"name": "a", "name": "b"} is caught, while two entries of `items` may each have their own
  // "node".
  auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    (void)depth;
    if (event == Json::parse_event_t::object_start) {
      seen.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (event == Json::parse_event_t::key && !seen.empty()) {
      auto key = parsed.get<std::string>();
      // Only the first repeated key is kept for the message.
      if (!seen.back().insert(key).second && !duplicate) duplicate = key;
    }
    // True keeps the parsed value; false would make the parser leave it out of the result.
    return true;
  };
  Json j;
  try {
    j = Json::parse(bytes.begin(), bytes.end(), check);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
  Manifest m;
  Reader reader;
  if (!reader.manifest(j, m)) return std::unexpected(reader.error);
  // A missing version arrives here as 0 and is refused like any other number than 1.
  if (m.version != 1) {
    return std::unexpected(
        fmt::format("recording format version {} is not supported (this reads version {})", m.version, 1));
  }
  return m;
}

}  // namespace opc_engine::recording
