/*
 * Converts connection profiles to and from JSON, for the workspace file and the export file.
 * Reading starts with json::parse and descends from read_document through read_profile to the
 * readers of nested records, with read_struct mapping keys to field indexes. The first failure
 * travels back up with its position, and finish makes it a message. Workspace text is read in Text
 * mode; exports are read in Value mode, after repeated keys have been collapsed. Writing builds
 * ordered JSON under the same key names, so the name tables, index-based slots and writers have to
 * change together.
 */
#include "lumvar/app/store/profile.hpp"

#include <array>
#include <charconv>
#include <functional>
#include <span>

#include <fmt/format.h>

namespace lumvar::app::store {

namespace {

using json::Value;
using Fail = std::optional<ReadFailure>;

// A Fail that holds something means failure and an empty one means success, hence the pattern `if
// (auto f = ...) return f` throughout.
Fail failure(std::string message, json::Position at) { return ReadFailure{std::move(message), at}; }

// Points at the end of the offending value, as the parser recorded it.
Fail invalid_type(const Value& found, std::string_view expected) {
  return failure(fmt::format("invalid type: {}, expected {}", json::describe(found), expected), found.end);
}

// Only Text mode adds the position. In Value mode the message stands alone, though the failure
// still carries one.
std::string finish(const ReadFailure& f, ReadMode mode) {
  if (mode == ReadMode::Value) return f.message;
  return fmt::format("{} at line {} column {}", f.message, f.at.line, f.at.column);
}

Fail read_string(const Value& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.text;
  return std::nullopt;
}

// An explicit null clears out. A key that is absent never gets here, so the field then keeps
// whatever it held before.
Fail read_optional_string(const Value& v, std::optional<std::string>& out) {
  if (v.kind == Value::Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.text;
  return std::nullopt;
}

Fail read_bool(const Value& v, bool& out) {
  if (v.kind != Value::Kind::Bool) return invalid_type(v, "a boolean");
  out = v.boolean;
  return std::nullopt;
}

// Accepts whole numbers from 0 to 4294967295, spelled without fraction or exponent; `1.0` is
// refused although its value is whole. On failure out is untouched.
Fail read_u32(const Value& v, std::uint32_t& out) {
  if (v.kind != Value::Kind::Number) return invalid_type(v, "u32");
  if (v.text.find_first_of(".eE") != std::string::npos)
    return failure(fmt::format("invalid type: floating point `{}`, expected u32", v.text), v.end);
  std::uint64_t parsed = 0;
  const bool negative = v.text.front() == '-';
  // from_chars does not take a minus sign for unsigned types, so it is stepped over and judged
  // below. Parsing into 64 bits lets 4294967296 be read and then refused by the range test; still
  // longer numbers set ec.
  const auto [ptr, ec] = std::from_chars(v.text.data() + (negative ? 1 : 0), v.text.data() + v.text.size(), parsed);
  const bool zero = ec == std::errc{} && parsed == 0;
  // `-0` passes as 0, while any other negative number is refused.
  if (ec != std::errc{} || parsed > 0xFFFFFFFFu || (negative && !zero))
    return failure(fmt::format("invalid value: integer `{}`, expected u32", v.text), v.end);
  out = static_cast<std::uint32_t>(parsed);
  return std::nullopt;
}

Fail read_string_list(const Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  // Filled on the side, so out keeps its old content if an item turns out not to be a string.
  std::vector<std::string> list;
  list.reserve(v.items.size());
  for (const auto& item : v.items) {
    std::string text;
    if (auto f = read_string(item, text)) return f;
    list.push_back(std::move(text));
  }
  out = std::move(list);
  return std::nullopt;
}

using FieldSetter = std::function<Fail(std::size_t, const Value&)>;

// One record in either form: an object whose listed keys are read (others skipped, a key met
// twice refused in Text mode), or an array of the values in field order.
Fail read_struct(const Value& v, std::string_view name, std::span<const std::string_view> fields, ReadMode mode,
                 const FieldSetter& set) {
  // The array form is positional: item 0 goes to the first listed field, and so on. A shorter
  // array is accepted and leaves the remaining fields as they were.
  if (v.is_array()) {
    if (v.items.size() > fields.size()) {
      if (mode == ReadMode::Value)
        return failure(fmt::format("invalid length {}, expected fewer elements in array", v.items.size()), v.end);
      // Points at the first surplus item: with 4 fields and 6 items that is items[4]. The length
      // is checked before any setter runs, so a record that is too long changes nothing.
      return failure("trailing characters", v.items[fields.size()].end);
    }
    for (std::size_t i = 0; i < v.items.size(); ++i)
      if (auto f = set(i, v.items[i])) return f;
    return std::nullopt;
  }
  if (!v.is_object()) return invalid_type(v, fmt::format("struct {}", name));
  // One flag per listed field. Missing fields are not reported, so the caller must fill in
  // defaults before the call.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& member : v.members) {
    const auto it = std::find(fields.begin(), fields.end(), member.key);
    if (it == fields.end()) continue;
    const auto index = static_cast<std::size_t>(it - fields.begin());
    // Applies to listed keys only, since unknown ones were skipped above. read_export_file does
    // not reach this, because collapse_duplicates has already left one member per key.
    if (seen[index]) return failure(fmt::format("duplicate field `{}`", member.key), member.key_end);
    seen[index] = true;
    if (auto f = set(index, member.value)) return f;
  }
  return std::nullopt;
}

// Order is part of the format here and in the tables below: read_struct hands out the index, and
// arrays are read by it. Moving a name without moving its slot would put values into the wrong
// field.
constexpr std::array<std::string_view, 4> kSafetyFields{"live_plant", "read_only", "confirm_writes", "read_back"};
constexpr std::array<std::string_view, 9> kAdvancedFields{
    "session_timeout_ms", "request_timeout_ms", "publishing_ms",        "keep_alive_count", "lifetime_count",
    "max_message_mb",     "channel_lifetime_ms", "reconnect_initial_ms", "reconnect_max_ms"};
constexpr std::array<std::string_view, 16> kProfileFields{
    "id",     "name", "site",  "color",  "url",        "keep_typed_host",  "advertised_endpoint_url", "policy",
    "mode",   "login", "safety", "advanced", "locale_ids", "password_missing", "last_trusted_thumbprint",
    "last_trusted_on"};
// The position of a name is the numeric value of its SecurityMode, in both directions:
// mode_from_name casts the index, and profile_json looks the name up by the enum.
constexpr std::array<std::string_view, 3> kModeNames{"None", "Sign", "SignAndEncrypt"};

Fail read_safety(const Value& v, Safety& out, ReadMode mode) {
  // Pointers in the order of kSafetyFields. They refer into out, so fields read before a failure
  // keep their new values.
  std::array<bool*, 4> slots{&out.live_plant, &out.read_only, &out.confirm_writes, &out.read_back};
  return read_struct(v, "Safety", kSafetyFields, mode,
                     [&](std::size_t i, const Value& value) { return read_bool(value, *slots[i]); });
}

Fail read_advanced(const Value& v, Advanced& out, ReadMode mode) {
  // Must follow kAdvancedFields entry by entry; since the slots share one type, the compiler would
  // not notice a swap.
  std::array<std::uint32_t*, 9> slots{&out.session_timeout_ms,  &out.request_timeout_ms,  &out.publishing_ms,
                                      &out.keep_alive_count,    &out.lifetime_count,      &out.max_message_mb,
                                      &out.channel_lifetime_ms, &out.reconnect_initial_ms, &out.reconnect_max_ms};
  return read_struct(v, "Advanced", kAdvancedFields, mode,
                     [&](std::size_t i, const Value& value) { return read_u32(value, *slots[i]); });
}

// The value passed as at only supplies the position for the failure; the name is compared exactly,
// including case.
Fail mode_from_name(const Value& at, const std::string& name, SecurityMode& out) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    if (name == kModeNames[i]) {
      out = static_cast<SecurityMode>(i);
      return std::nullopt;
    }
  }
  return failure(fmt::format("unknown variant `{}`, expected one of `None`, `Sign`, `SignAndEncrypt`", name), at.end);
}

// A unit variant is written as its name; the externally tagged form {"Sign": null} reads too.
Fail read_mode(const Value& v, SecurityMode& out) {
  if (v.is_string()) return mode_from_name(v, v.text, out);
  if (v.is_object()) {
    if (v.members.size() != 1) return invalid_type(v, "enum SecurityMode");
    const auto& member = v.members.front();
    // A blank value that just carries the end of the key, so an unknown name is reported at the
    // key and not at the null after it.
    json::Value key_at;
    key_at.end = member.key_end;
    if (auto f = mode_from_name(key_at, member.key, out)) return f;
    if (member.value.kind != Value::Kind::Null) return invalid_type(member.value, "unit variant");
    return std::nullopt;
  }
  return invalid_type(v, "enum SecurityMode");
}

// Assigning the chosen alternative also resets its fields, so nothing from an earlier login
// survives in out.
Fail login_of_kind(const Value& kind_value, Login& out) {
  if (!kind_value.is_string()) return invalid_type(kind_value, "variant identifier");
  const std::string& kind = kind_value.text;
  if (kind == "Anonymous") out = login::Anonymous{};
  else if (kind == "UserName") out = login::UserName{};
  else if (kind == "Certificate") out = login::Certificate{};
  else
    return failure(
        fmt::format("unknown variant `{}`, expected one of `Anonymous`, `UserName`, `Certificate`", kind),
        kind_value.end);
  return std::nullopt;
}

// The variant's own fields, by index: user; cert_path, key_path.
std::vector<std::string*> login_slots(Login& login) {
  // The pointers refer into the alternative currently held, so they are valid only until login is
  // given another one. That is why login_of_kind has to run first. The order must match
  // login_field_names.
  if (auto* user = std::get_if<login::UserName>(&login)) return {&user->user};
  if (auto* cert = std::get_if<login::Certificate>(&login)) return {&cert->cert_path, &cert->key_path};
  return {};
}

std::vector<std::string_view> login_field_names(const Login& login) {
  if (std::holds_alternative<login::UserName>(login)) return {"user"};
  if (std::holds_alternative<login::Certificate>(login)) return {"cert_path", "key_path"};
  return {};
}

Fail read_login(const Value& v, Login& out, ReadMode mode) {
  if (v.is_array()) {
    if (v.items.empty()) return failure("missing field `kind`", v.end);
    // Item 0 is the kind and the rest are its fields in order: `["Certificate", "a", "b"]` sets
    // cert_path to a and key_path to b.
    if (auto f = login_of_kind(v.items.front(), out)) return f;
    auto slots = login_slots(out);
    // One item is the kind, hence the minus 1; the empty array was refused above, so this cannot
    // wrap. `["Anonymous", "x"]` has 1 item against 0 slots and fails at items[1].
    if (v.items.size() - 1 > slots.size()) {
      if (mode == ReadMode::Value)
        return failure(fmt::format("invalid length {}, expected fewer elements in array", v.items.size()), v.end);
      return failure("trailing characters", v.items[slots.size() + 1].end);
    }
    for (std::size_t i = 1; i < v.items.size(); ++i)
      if (auto f = read_string(v.items[i], *slots[i - 1])) return f;
    return std::nullopt;
  }
  if (!v.is_object()) return invalid_type(v, "internally tagged enum Login");
  // "kind" may stand anywhere: find it first, then read the other keys as the variant's.
  const json::Member* kind = nullptr;
  for (const auto& member : v.members) {
    if (member.key != "kind") continue;
    // A second kind is refused even if it repeats the same value, because the scan runs over the
    // whole object before deciding.
    if (kind != nullptr) return failure("duplicate field `kind`", member.key_end);
    kind = &member;
  }
  if (kind == nullptr) return failure("missing field `kind`", v.end);
  if (auto f = login_of_kind(kind->value, out)) return f;
  // This kind has no fields, so the other keys are left unread, whatever their type.
  if (std::holds_alternative<login::Anonymous>(out)) return std::nullopt;
  auto slots = login_slots(out);
  auto names = login_field_names(out);
  const std::string variant = std::holds_alternative<login::UserName>(out) ? "UserName" : "Certificate";
  std::vector<bool> seen(names.size(), false);
  for (const auto& member : v.members) {
    const auto it = std::find(names.begin(), names.end(), member.key);
    // Skips unknown keys and also kind itself, which is in neither name list. Fields that are not
    // given stay as login_of_kind left them.
    if (it == names.end()) continue;
    const auto index = static_cast<std::size_t>(it - names.begin());
    if (seen[index]) return failure(fmt::format("duplicate field `{}`", member.key), member.key_end);
    seen[index] = true;
    if (auto f = read_string(member.value, *slots[index])) return f;
  }
  return std::nullopt;
}

Fail read_profile(const Value& v, Profile& p, ReadMode mode) {
  // Clears p first, so keys absent from the input take their defaults, and nothing the caller had
  // in p is kept.
  p = default_profile();
  return read_struct(v, "Profile", kProfileFields, mode, [&](std::size_t i, const Value& value) -> Fail {
    // The case numbers are positions in kProfileFields, for example 9 for login. read_struct
    // passes only indexes inside that table, so the default stands for 15, last_trusted_on.
    switch (i) {
      case 0: return read_string(value, p.id);
      case 1: return read_string(value, p.name);
      case 2: return read_string(value, p.site);
      case 3: return read_string(value, p.color);
      case 4: return read_string(value, p.url);
      case 5: return read_bool(value, p.keep_typed_host);
      case 6: return read_optional_string(value, p.advertised_endpoint_url);
      case 7: return read_string(value, p.policy);
      case 8: return read_mode(value, p.mode);
      case 9: return read_login(value, p.login, mode);
      case 10: return read_safety(value, p.safety, mode);
      case 11: return read_advanced(value, p.advanced, mode);
      case 12: return read_string_list(value, p.locale_ids);
      case 13: return read_bool(value, p.password_missing);
      case 14: return read_optional_string(value, p.last_trusted_thumbprint);
      default: return read_optional_string(value, p.last_trusted_on);
    }
  });
}

// One bad profile fails the whole list, and out is replaced only after the last one has been read.
Fail read_profile_list(const Value& v, std::vector<Profile>& out, ReadMode mode) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<Profile> list;
  list.reserve(v.items.size());
  for (const auto& item : v.items) {
    Profile p;
    if (auto f = read_profile(item, p, mode)) return f;
    list.push_back(std::move(p));
  }
  out = std::move(list);
  return std::nullopt;
}

// The key names must match login_field_names, and the kind names those in login_of_kind, or the
// result could not be read back.
nlohmann::ordered_json login_json(const Login& login) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::visit(
      [&](const auto& l) {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, login::Anonymous>) {
          out["kind"] = "Anonymous";
        } else if constexpr (std::is_same_v<T, login::UserName>) {
          out["kind"] = "UserName";
          out["user"] = l.user;
        } else {
          out["kind"] = "Certificate";
          out["cert_path"] = l.cert_path;
          out["key_path"] = l.key_path;
        }
      },
      login);
  return out;
}

// An empty optional is written as null instead of leaving the key out; read_optional_string turns
// the null back into an empty optional.
nlohmann::ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json profile_json(const Profile& p) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["site"] = p.site;
  o["color"] = p.color;
  o["url"] = p.url;
  o["keep_typed_host"] = p.keep_typed_host;
  o["advertised_endpoint_url"] = optional_json(p.advertised_endpoint_url);
  o["policy"] = p.policy;
  // The lookup is unchecked, so mode must be one of the three named values.
  o["mode"] = std::string(kModeNames[static_cast<std::size_t>(p.mode)]);
  o["login"] = login_json(p.login);
  // ordered_json keeps its members in a vector, so adding a key to o may move them and leave this
  // reference dangling. Finish with safety before o["advanced"] is created, and with adv before
  // the next key is added.
  auto& safety = o["safety"] = nlohmann::ordered_json::object();
  safety["live_plant"] = p.safety.live_plant;
  safety["read_only"] = p.safety.read_only;
  safety["confirm_writes"] = p.safety.confirm_writes;
  safety["read_back"] = p.safety.read_back;
  auto& adv = o["advanced"] = nlohmann::ordered_json::object();
  const auto& a = p.advanced;
  // Paired by position with kAdvancedFields in the loop below, as in read_advanced.
  const std::array<std::uint32_t, 9> values{a.session_timeout_ms,  a.request_timeout_ms,   a.publishing_ms,
                                            a.keep_alive_count,    a.lifetime_count,       a.max_message_mb,
                                            a.channel_lifetime_ms, a.reconnect_initial_ms, a.reconnect_max_ms};
  for (std::size_t i = 0; i < values.size(); ++i) adv[std::string(kAdvancedFields[i])] = values[i];
  serialize_string_list(o, "locale_ids", p.locale_ids);
  o["password_missing"] = p.password_missing;
  o["last_trusted_thumbprint"] = optional_json(p.last_trusted_thumbprint);
  o["last_trusted_on"] = optional_json(p.last_trusted_on);
  return o;
}

// The top level of workspace.json and of the export file: version, two lists, other keys
// skipped.
template <typename Document>
Fail read_document(const Value& v, std::string_view name, std::span<const std::string_view> fields,
                   std::size_t first_list, Document& out, ReadMode mode) {
  // Relies on the field list ending in sites and profiles, with first_list as the index of sites.
  // For the workspace file that is 1, after version; for the export it is 2, after format and
  // version.
  return read_struct(v, name, fields, mode, [&](std::size_t i, const Value& value) -> Fail {
    if (i < first_list) {
      if (fields[i] == "version") return read_u32(value, out.version);
      return std::nullopt;  // "format": checked by the caller
    }
    if (i == first_list) return read_string_list(value, out.sites);
    return read_profile_list(value, out.profiles, mode);
  });
}

}  // namespace

Profile default_profile() { return Profile{}; }

void serialize_string_list(nlohmann::ordered_json& document, const char* key, const std::vector<std::string>& list) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& text : list) array.push_back(text);
  document[key] = std::move(array);
}

void serialize_profiles(nlohmann::ordered_json& document, const std::vector<Profile>& profiles) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& p : profiles) array.push_back(profile_json(p));
  document["profiles"] = std::move(array);
}

// Indents by two spaces and keeps non-ASCII characters as they are. With the replace handler
// invalid UTF-8 becomes U+FFFD, where the default handler would throw.
std::string pretty(const nlohmann::ordered_json& document) {
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reads a value that is already parsed. Repeated keys are not collapsed here, so a listed key that
// occurs twice fails in either mode.
std::expected<Profile, std::string> deserialize_profile(const json::Value& value, ReadMode mode) {
  Profile p;
  if (auto f = read_profile(value, p, mode)) return std::unexpected(finish(*f, mode));
  return p;
}

std::expected<std::vector<Profile>, std::string> deserialize_profiles(const json::Value& array, ReadMode mode) {
  std::vector<Profile> out;
  if (auto f = read_profile_list(array, out, mode)) return std::unexpected(finish(*f, mode));
  return out;
}

// Works on the tree as parsed, so `{"version":1,"version":1}` is refused as a duplicate field.
// Keys that are absent leave the WorkspaceFile defaults in place.
std::expected<WorkspaceFile, std::string> read_workspace_file(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  static constexpr std::array<std::string_view, 3> kFields{"version", "sites", "profiles"};
  WorkspaceFile file;
  if (auto f = read_document(*parsed, "File", kFields, 1, file, ReadMode::Text))
    return std::unexpected(finish(*f, ReadMode::Text));
  return file;
}

std::string write_workspace_file(const std::vector<std::string>& sites, const std::vector<Profile>& profiles) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = 1;
  serialize_string_list(doc, "sites", sites);
  serialize_profiles(doc, profiles);
  return pretty(doc);
}

std::expected<ExportFile, std::string> read_export_file(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(fmt::format("not a connections file: {}", parsed.error().text()));
  // Has to precede the search for format, so that the last of several format keys is the one
  // compared and the duplicate check in read_struct stays quiet.
  const Value value = json::collapse_duplicates(std::move(*parsed));
  const auto is_format = [](const json::Member& m) { return m.key == "format"; };
  const auto format = value.is_object() ? std::find_if(value.members.begin(), value.members.end(), is_format)
                                        : value.members.end();
  // The order of these tests matters: format is dereferenced only once it is known to point at a
  // member. An export must be an object, so the positional array form is refused at this level.
  if (!value.is_object() || format == value.members.end() || !format->value.is_string() ||
      format->value.text != kExportFormat)
    return std::unexpected(std::string("not an OPC Lumvar connections file"));
  static constexpr std::array<std::string_view, 4> kFields{"format", "version", "sites", "profiles"};
  ExportFile file;
  if (auto f = read_document(value, "Export", kFields, 2, file, ReadMode::Value))
    return std::unexpected(fmt::format("not a connections file: {}", finish(*f, ReadMode::Value)));
  // Tested after the whole document has been read, so a field of the wrong type is reported before
  // a version that is too high. Version 1 passes, 2 does not.
  if (file.version > 1)
    return std::unexpected(fmt::format("the file is version {}, this OPC Lumvar reads up to {}", file.version, 1));
  return file;
}

std::string write_export_file(const std::vector<std::string>& sites, const std::vector<Profile>& profiles) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["format"] = std::string(kExportFormat);
  // Must not exceed the highest version read_export_file accepts, or files written here could not
  // be imported again.
  doc["version"] = 1;
  serialize_string_list(doc, "sites", sites);
  serialize_profiles(doc, profiles);
  return pretty(doc);
}

}  // namespace lumvar::app::store
