/*
 * Checks how an application identity is joined, how per-user folders follow from an Environment,
 * and which byte strings count as UTF-8. The environments are filled in by hand rather than read
 * from the process, and one is changed step by step, so later checks in a case build on the
 * earlier assignments.
 */
#include <gtest/gtest.h>

#include "lumvar/app/platform/folders.hpp"

namespace lumvar::app::platform::platform_folders_test {
namespace {

TEST(PlatformFolders, IdentityJoinsNonEmptyPartsAndDashesBlanks) {
  EXPECT_EQ(application_identity("com", "tolvenhart", "opc-lumvar"), "com.tolvenhart.opc-lumvar");
  // An empty part goes together with its dot, leaving one dot here instead of two, and a blank
  // inside a part becomes a dash.
  EXPECT_EQ(application_identity("", "tolven hart", "opc lumvar"), "tolven-hart.opc-lumvar");
}

TEST(PlatformFolders, XdgVariablesAndTheirFallbacks) {
  Environment env;
  env.home = "/home/ada";
  auto folders = user_folders(env);
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->config, "/home/ada/.config/com.tolvenhart.opc-lumvar");
  EXPECT_EQ(folders->data, "/home/ada/.local/share/com.tolvenhart.opc-lumvar");
  EXPECT_EQ(folders->state, "/home/ada/.local/state/com.tolvenhart.opc-lumvar");
  EXPECT_EQ(folders->cache, "/home/ada/.cache/com.tolvenhart.opc-lumvar");

  env.xdg_config_home = "/x/conf";
  env.xdg_data_home = "relative/data";  // not absolute: ignored
  // Set but empty counts as not set, so state still falls back to .local/state under home.
  env.xdg_state_home = "";
  folders = user_folders(env);
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->config, "/x/conf/com.tolvenhart.opc-lumvar");
  EXPECT_EQ(folders->data, "/home/ada/.local/share/com.tolvenhart.opc-lumvar");
  EXPECT_EQ(folders->state, "/home/ada/.local/state/com.tolvenhart.opc-lumvar");

  auto dirs = config_dir(env);
  ASSERT_TRUE(dirs);
  EXPECT_EQ(dirs->config, "/x/conf/com.tolvenhart.opc-lumvar");
  EXPECT_EQ(dirs->data, "/home/ada/.local/share/com.tolvenhart.opc-lumvar");
}

TEST(PlatformFolders, OverrideIsUsedUnchangedForBothAndNoHomeGivesNothing) {
  Environment env;
  EXPECT_FALSE(user_folders(env));
  EXPECT_FALSE(config_dir(env));
  // Home is still unset here, so the override alone is enough. It is taken as typed: relative,
  // with its trailing slash and no identity appended.
  env.config_dir_override = "rel/dir/";
  EXPECT_EQ(config_dir(env), (ConfigFolders{"rel/dir/", "rel/dir/"}));
}

TEST(PlatformFolders, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace lumvar::app::platform::platform_folders_test
