// The application's walkers over user and file text share the stack's one UTF-8 decoder: bytes that
// are not UTF-8 never turn into a code point (a space, a letter) that was not written.

#include <gtest/gtest.h>

#include "lumvar/app/shell/dialogs/modal.hpp"
#include "lumvar/app/shell/explorer/address_space.hpp"
#include "lumvar/app/shell/write/value_entry.hpp"

namespace shell_utf8_walkers_test {

using namespace lumvar::app::shell;

TEST(Utf8Walkers, BytesThatAreNotUtf8StayWhatTheyAre) {
  // A lead byte with two non-continuation bytes: their low bits alone read as U+2000, a space.
  const std::string fake_space = "\xE2\xC0\xC0" "5";
  EXPECT_EQ(write::trim_space(fake_space), fake_space);
  EXPECT_EQ(write::trim_space("\xE2\x80\x80" "5"), "5");  // the real U+2000 is trimmed
  // The overlong form of "A" is not "A", so a search does not fold it to "a".
  EXPECT_EQ(explore::fold_lower("\xC1\x81"), "\xC1\x81");
  EXPECT_EQ(explore::fold_lower("\xE2\x82(X"), "\xE2\x82(x");
  // A crash report's file name with an overlong form shows replacement characters, not raw bytes.
  EXPECT_EQ(dialogs::crash_report_name("crash-\xC0\xAF.txt"), "crash-\xEF\xBF\xBD\xEF\xBF\xBD.txt");
  EXPECT_EQ(dialogs::crash_report_name("crash-\xC3\xA9.txt"), "crash-\xC3\xA9.txt");
}

}  // namespace shell_utf8_walkers_test
