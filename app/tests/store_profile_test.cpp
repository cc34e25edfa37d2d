/*
 * Fixes the JSON format of stored profiles: which forms are read, the exact words of each refusal
 * and the exact layout that is written. Text is parsed by json::parse and then read by
 * deserialize_profiles in one of two modes, where Text reports places and refuses repeated keys,
 * and Value does neither. The workspace and export functions wrap a profile list in a top level of
 * their own. Existing files depend on these forms, so a changed expectation here means a changed
 * file format.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lumvar/app/store/profile.hpp"

namespace lumvar::app::store::store_profile_test {
namespace {

// Value mode collapses repeated keys before reading, so the last one wins. Text mode reads the
// parsed tree as it is, where a repeat is still visible and becomes an error. Syntax errors come
// back through the same string as type errors, so a test need not tell them apart.
std::expected<std::vector<Profile>, std::string> read_text(std::string_view text, ReadMode mode = ReadMode::Text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  if (mode == ReadMode::Value) return deserialize_profiles(json::collapse_duplicates(std::move(*parsed)), mode);
  return deserialize_profiles(*parsed, mode);
}

// Puts the record into a list, as the reader takes only lists. A failed read is recorded with its
// text and an empty Profile is returned, so a loop over many records goes on to the next.
Profile read_one(std::string_view record) {
  auto list = read_text(fmt::format("[{}]", record));
  EXPECT_TRUE(list) << (list ? "" : list.error());
  return list && !list->empty() ? list->front() : Profile{};
}

// A missing key takes its default instead of being an error, which lets files without newer keys
// still load.
TEST(StoreProfile, EmptyObjectIsTheDefaultProfile) {
  const Profile p = read_one("{}");
  EXPECT_EQ(p, default_profile());
  EXPECT_EQ(p.site, "Unsorted");
  EXPECT_EQ(p.color, "#4FA25A");
  EXPECT_TRUE(p.keep_typed_host);
  EXPECT_EQ(p.policy, "Basic256Sha256");
  EXPECT_EQ(p.mode, SecurityMode::SignAndEncrypt);
  EXPECT_TRUE(std::holds_alternative<login::Anonymous>(p.login));
  EXPECT_EQ(p.locale_ids, std::vector<std::string>{"en"});
  EXPECT_EQ(p.advanced.session_timeout_ms, 3600000u);
  EXPECT_TRUE(p.safety.confirm_writes);
}

TEST(StoreProfile, AcceptedForms) {
  struct Case {
    const char* record;
    Profile expected;
  };
  // Builds the expectation from the default profile, so each case states only what its record
  // changes and also checks that the other fields stay untouched.
  auto with = [](auto edit) {
    Profile p = default_profile();
    edit(p);
    return p;
  };
  // The login tag may come after the other keys, and keys the chosen login does not use are
  // ignored, as are unknown keys at the top. Keys are case-sensitive, so "Name" counts as unknown.
  // A login or a mode may also be written as an array or as an object with a null value.
  const Case cases[] = {
      {R"({"login": {"user": "ada", "kind": "UserName"}})", with([](Profile& p) { p.login = login::UserName{"ada"}; })},
      {R"({"login": {"kind": "UserName"}})", with([](Profile& p) { p.login = login::UserName{}; })},
      {R"({"login": {"kind": "Certificate", "key_path": "k"}})",
       with([](Profile& p) { p.login = login::Certificate{"", "k"}; })},
      {R"({"login": {"kind": "Anonymous", "user": "stray"}})", default_profile()},
      {R"({"login": ["UserName", "bob"]})", with([](Profile& p) { p.login = login::UserName{"bob"}; })},
      {R"({"mode": {"Sign": null}})", with([](Profile& p) { p.mode = SecurityMode::Sign; })},
      {R"({"mode": "None"})", with([](Profile& p) { p.mode = SecurityMode::None; })},
      {R"({"advanced": {"max_message_mb": 0}})", with([](Profile& p) { p.advanced.max_message_mb = 0; })},
      {R"({"advanced": {"max_message_mb": 4294967295}})",
       with([](Profile& p) { p.advanced.max_message_mb = 4294967295u; })},
      {R"({"advertised_endpoint_url": null})", default_profile()},
      {R"({"extra": {"deep": [1, {"x": null}]}, "name": "n"})", with([](Profile& p) { p.name = "n"; })},
      {R"({"locale_ids": []})", with([](Profile& p) { p.locale_ids.clear(); })},
      {R"({"Name": "case matters"})", default_profile()},
      {R"(["a", "b"])", with([](Profile& p) {
         // A record given as an array fills the fields in their order, and those past its end keep
         // their defaults. This makes the order of fields part of the format.
         p.id = "a";
         p.name = "b";
       })},
      {R"({"safety": [true], "advanced": [1, 2]})", with([](Profile& p) {
         // Nested records follow the same rule: one value sets the first safety field, two values
         // set the first two timeouts.
         p.safety.live_plant = true;
         p.advanced.session_timeout_ms = 1;
         p.advanced.request_timeout_ms = 2;
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(read_one(c.record), c.expected) << c.record;
}

TEST(StoreProfile, FailuresCarryTheirExactWordsAndPlace) {
  struct Case {
    const char* list;
    const char* message;
  };
  // The place is where the offending token ends, counted from 1. In the case with 4294967296 the
  // number starts at column 33 and its tenth digit is column 42. A repeated key is placed at the
  // end of the second key, a missing "kind" at the closing brace of the login. The long array has
  // 17 elements for 16 fields, so the text reader stops at the last one.
  const Case cases[] = {
      {R"([5])", "invalid type: integer `5`, expected struct Profile at line 1 column 2"},
      {R"([{"id": 5}])", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"([{"keep_typed_host": "yes"}])", "invalid type: string \"yes\", expected a boolean at line 1 column 26"},
      {R"([{"locale_ids": "en"}])", "invalid type: string \"en\", expected a sequence at line 1 column 20"},
      {R"([{"advanced": {"publishing_ms": -1}}])", "invalid value: integer `-1`, expected u32 at line 1 column 34"},
      {R"([{"advanced": {"publishing_ms": 4294967296}}])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 42"},
      {R"([{"advanced": {"publishing_ms": 1.5}}])",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 35"},
      {R"([{"safety": 1}])", "invalid type: integer `1`, expected struct Safety at line 1 column 13"},
      {R"([{"advanced": "x"}])", "invalid type: string \"x\", expected struct Advanced at line 1 column 17"},
      {"[{\"name\": \"a\",\n \"name\": \"b\"}]", "duplicate field `name` at line 2 column 7"},
      {R"([{"mode": "sign"}])",
       "unknown variant `sign`, expected one of `None`, `Sign`, `SignAndEncrypt` at line 1 column 16"},
      {R"([{"login": "Anonymous"}])",
       "invalid type: string \"Anonymous\", expected internally tagged enum Login at line 1 column 22"},
      {R"([{"login": {"user": "u"}}])", "missing field `kind` at line 1 column 24"},
      {R"([{"login": {"kind": "UserName", "kind": "UserName"}}])", "duplicate field `kind` at line 1 column 38"},
      {R"([{"login": {"kind": "Root"}}])",
       "unknown variant `Root`, expected one of `Anonymous`, `UserName`, `Certificate` at line 1 column 26"},
      {R"([["1","2","3","4","5",true,null,"p","None",{"kind":"Anonymous"},{},{},[],false,null,null,0]])",
       "trailing characters at line 1 column 90"},
      {R"([{"id": "a"} x])", "expected `,` or `]` at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto read = read_text(c.list);
    ASSERT_FALSE(read) << c.list;
    EXPECT_EQ(read.error(), c.message) << c.list;
  }
}

TEST(StoreProfile, ValueReaderKeepsTheLastDuplicateAndGivesNoPlace) {
  // In Text mode this input is refused as a duplicate field.
  auto read = read_text(R"([{"name": "first", "name": "second"}])", ReadMode::Value);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->front().name, "second");

  // The numbers would also be wrong for the string fields, yet the length is what gets reported,
  // so it is checked before the elements are read.
  read = read_text(R"([[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]])", ReadMode::Value);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "invalid length 17, expected fewer elements in array");
}

TEST(StoreProfile, NestingLimitIs127Levels) {
  // Each level is one opening bracket, so 127 is the deepest accepted input. The limit keeps
  // nested input from using up the stack.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse(nested(127)));
  auto deep = json::parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(StoreProfile, WrittenRecordsReadBackEqualWithEveryKeyInOrder) {
  // Between them the two profiles move most kinds of value off their defaults, including quotes
  // and a non-ASCII letter that must survive escaping, and the largest 32-bit number.
  Profile a = default_profile();
  a.id = "lab-plc";
  a.name = "Lab \"PLC\" ü";
  a.login = login::Certificate{"/c.der", "/k.pem"};
  a.mode = SecurityMode::Sign;
  a.advertised_endpoint_url = "opc.tcp://x:4840";
  a.locale_ids = {"de", "en"};
  a.last_trusted_thumbprint = "AA:BB";
  Profile b = default_profile();
  b.id = "b";
  b.login = login::UserName{"ada"};
  b.advanced.max_message_mb = 4294967295u;

  const std::string text = write_workspace_file({"Unsorted"}, {a, b});
  auto file = read_workspace_file(text);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->profiles, (std::vector<Profile>{a, b}));

  // The default profile shows that nothing is left out when it equals its default or is null. The
  // entries with values also fix the indentation of two spaces per level.
  const std::string plain = write_workspace_file({}, {default_profile()});
  const char* keys[] = {"\"id\"",       "\"name\"",   "\"site\"",     "\"color\"",
                        "\"url\"",      "\"keep_typed_host\"",       "\"advertised_endpoint_url\": null",
                        "\"policy\"",   "\"mode\": \"SignAndEncrypt\"", "\"login\": {\n        \"kind\": \"Anonymous\"\n      }",
                        "\"safety\"",   "\"advanced\"", "\"locale_ids\": [\n        \"en\"\n      ]",
                        "\"password_missing\": false", "\"last_trusted_thumbprint\": null", "\"last_trusted_on\": null"};
  std::size_t at = 0;
  // Each search starts where the previous key was found, so a key written too early is not found
  // again. The quotes in the search text keep "url" from matching inside
  // "advertised_endpoint_url".
  for (const char* key : keys) {
    const auto found = plain.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in\n" << plain;
    at = found;
  }
}

TEST(StoreProfile, EmptyStoreIsFiveLines) {
  // Empty lists stay on one line, and no newline follows the closing brace.
  EXPECT_EQ(write_workspace_file({}, {}), "{\n  \"version\": 1,\n  \"sites\": [],\n  \"profiles\": []\n}");
}

TEST(StoreProfile, ExportFileTopLevel) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // A missing version and version 0 are both accepted; anything above 1 is refused. The format
  // must match exactly, so a trailing space fails, and a format of the wrong type gets the same
  // answer as a foreign file instead of a type error.
  const Case cases[] = {
      {R"({"format": "opc-lumvar-connections"})", nullptr},
      {R"({"format": "opc-lumvar-connections", "version": 0})", nullptr},
      {R"({"format": "opc-lumvar-connections ", "version": 1})", "not an OPC Lumvar connections file"},
      {R"([{"format": "opc-lumvar-connections"}])", "not an OPC Lumvar connections file"},
      {R"({"format": 1})", "not an OPC Lumvar connections file"},
      {R"({"format": "opc-lumvar-connections", "version": 2})",
       "the file is version 2, this OPC Lumvar reads up to 1"},
      {R"({"format": "opc-lumvar-connections", "profiles": [{"id": 3}]})",
       "not a connections file: invalid type: integer `3`, expected a string"},
      {R"({"format": )", "not a connections file: EOF while parsing a value at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto read = read_export_file(c.text);
    if (c.error == nullptr) {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
  Profile p = default_profile();
  p.id = "x";
  // Reads back what was just written, so writer and reader must agree on the format name and
  // version.
  auto round = read_export_file(write_export_file({"S"}, {p}));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->profiles, std::vector<Profile>{p});
  EXPECT_EQ(round->sites, std::vector<std::string>{"S"});
}

}  // namespace
}  // namespace lumvar::app::store::store_profile_test
