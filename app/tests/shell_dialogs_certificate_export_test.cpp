// Exporting our certificate: the typed path's rules, the PEM text, and the two-file write that
// asks before replacing and leaves nothing half-written behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "lumvar/app/shell/dialogs/certificate_export.hpp"
#include "shell_test_util.hpp"

namespace d = lumvar::app::shell::dialogs;
namespace fs = std::filesystem;
using lumvar::app::shell::read_file;
using lumvar::app::shell::TempDir;

TEST(DialogsCertificateExport, PathRules) {
  TempDir dir;
  const std::string t = dir.path().string();
  struct Case {
    std::string typed;
    std::string der_or_message;  // the DER path, or the refusal
    std::string pem;             // empty for a refusal
  };
  // Only a final .pem, in any letter case, is replaced; other endings stay and get .der and .pem
  // appended. ".pem" alone is a whole file name, not an extension, so it is kept too. Spaces
  // around the path are dropped. An existing folder is refused with or without the slash, and ".."
  // counts as no file name even after a folder that does not exist.
  const Case cases[] = {
      {t + "/ours.PEM", t + "/ours.der", t + "/ours.pem"},
      {t + "/ours.crt.txt", t + "/ours.crt.txt.der", t + "/ours.crt.txt.pem"},
      {t + "/.pem", t + "/.pem.der", t + "/.pem.pem"},
      {"  " + t + "/ours  ", t + "/ours.der", t + "/ours.pem"},
      {"", "Type where to write the files.", ""},
      {"ours.pem", "Type the full path, from the root of the disk.", ""},
      {t + "/", "That is a folder: add a file name.", ""},
      {t, "That is a folder: add a file name.", ""},
      {t + "/nowhere/..", "Add a file name.", ""},
      {t + "/no/such/ours", "The folder " + t + "/no/such does not exist.", ""},
  };
  for (const auto& c : cases) {
    const auto r = d::export_file_paths(c.typed);
    if (c.pem.empty()) {
      // The word "accepted" stands in when a path was wrongly allowed, so error() is not read from
      // a result that holds paths, and the failure output says what happened.
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.der_or_message) << c.typed;
    } else {
      // The streamed text is evaluated only when the assertion fails, so r.error() is not touched
      // on success.
      ASSERT_TRUE(r) << c.typed << ": " << r.error();
      EXPECT_EQ(r->first.string(), c.der_or_message);
      EXPECT_EQ(r->second.string(), c.pem);
    }
  }
}

TEST(DialogsCertificateExport, PemLines) {
  // No bytes give no body line, not an empty one.
  EXPECT_EQ(d::pem_certificate({}), "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  const std::vector<std::uint8_t> one{0x30, 0x82, 0x01};
  EXPECT_EQ(d::pem_certificate(one), "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  // Two bytes need one "=". FF EE gives 63, 62 and 56, so both special characters of the standard
  // alphabet, "/" and "+", appear.
  const std::vector<std::uint8_t> two{0xFF, 0xEE};
  EXPECT_EQ(d::pem_certificate(two), "-----BEGIN CERTIFICATE-----\n/+4=\n-----END CERTIFICATE-----\n");
  // 48 bytes are exactly 64 characters: one full line, no short or empty line after it.
  const std::vector<std::uint8_t> full(48, 0);
  EXPECT_EQ(d::pem_certificate(full),
            "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') + "\n-----END CERTIFICATE-----\n");
  // One byte more than a full line goes alone on a second line, padded with "==".
  const std::vector<std::uint8_t> more(49, 0);
  EXPECT_EQ(d::pem_certificate(more), "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') +
                                          "\nAA==\n-----END CERTIFICATE-----\n");
}

TEST(DialogsCertificateExport, WritesBothAsksBeforeReplacingAndMentionsOnlyWhatExists) {
  TempDir dir;
  const std::vector<std::uint8_t> der{0x30, 0x03, 0x02, 0x01, 0x05};
  const std::string typed = (dir.path() / "ours.pem").string();
  { std::ofstream(dir.path() / "ours.pem") << "old"; }
  // The last argument is the permission to replace. Without it a single existing file stops the
  // export before anything is written, which is why no DER may appear beside the old PEM.
  const auto exists = d::export_certificate_files(typed, der, false);
  ASSERT_TRUE(std::holds_alternative<d::cert_export::Exists>(exists));
  EXPECT_EQ(std::get<d::cert_export::Exists>(exists).paths, (dir.path() / "ours.pem").string());
  EXPECT_EQ(d::certificate_export_message(exists).text,
            (dir.path() / "ours.pem").string() + " exists already. Press Replace to overwrite it, or type another name.");
  EXPECT_FALSE(fs::exists(dir.path() / "ours.der"));

  { std::ofstream(dir.path() / "ours.der") << "old"; }
  const auto both = d::export_certificate_files(typed, der, false);
  // When both names are taken, both are listed, DER first, whichever of them was typed.
  EXPECT_EQ(std::get<d::cert_export::Exists>(both).paths,
            (dir.path() / "ours.der").string() + " and " + (dir.path() / "ours.pem").string());

  const auto written = d::export_certificate_files(typed, der, true);
  ASSERT_TRUE(std::holds_alternative<d::cert_export::Written>(written));
  // The DER has to arrive byte for byte, and the PEM must be the text pem_certificate gives for
  // the same bytes.
  EXPECT_EQ(read_file(dir.path() / "ours.der"), std::string(der.begin(), der.end()));
  EXPECT_EQ(read_file(dir.path() / "ours.pem"), d::pem_certificate(der));
  const auto message = d::certificate_export_message(written);
  EXPECT_TRUE(message.ok);
  EXPECT_EQ(message.text,
            "Wrote " + (dir.path() / "ours.der").string() + " and " + (dir.path() / "ours.pem").string() + ".");
  // Exactly the two results remain, so no temporary file outlives a successful export.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);
}

TEST(DialogsCertificateExport, ALeftoverLinkIsNotWrittenThroughAndAFailureLeavesNoTemporaryFile) {
  TempDir dir;
  const std::vector<std::uint8_t> der{0x30, 0x00};
  // A link planted at the temporary name: the export replaces the link, never its target.
  { std::ofstream(dir.path() / "victim") << "keep"; }
  fs::create_symlink(dir.path() / "victim", dir.path() / "ours.der.tmp");
  // Permission to replace is false here, yet the export goes through: something left at a
  // temporary name does not count as an existing certificate file.
  ASSERT_TRUE(std::holds_alternative<d::cert_export::Written>(
      d::export_certificate_files((dir.path() / "ours").string(), der, false)));
  EXPECT_EQ(read_file(dir.path() / "victim"), "keep");

  // Root ignores the folder's mode, so the write below would succeed. The link check above has
  // already run by then.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  ::chmod(locked.c_str(), 0555);
  const auto failed = d::export_certificate_files((locked / "ours").string(), der, false);
  ::chmod(locked.c_str(), 0755);
  // The folder's mode is restored before this line, because a failed ASSERT leaves the test at
  // once and would otherwise leave the folder read-only.
  ASSERT_TRUE(std::holds_alternative<d::cert_export::Failed>(failed));
  // rfind from position 0 tests for a prefix; the reason after it is left open.
  EXPECT_EQ(std::get<d::cert_export::Failed>(failed).message.rfind("Could not write the files: ", 0), 0u);
  EXPECT_TRUE(fs::is_empty(locked));
}

// A PEM that cannot take its place leaves the old pair as it was: never a new DER beside an old
// PEM. Here the PEM name is a folder with a file in it, which no rename replaces.
TEST(DialogsCertificateExport, BothFilesOrNeither) {
  // Undoing means something different in each round: an old DER must come back with its content,
  // while a DER that was not there before must be gone again.
  for (const bool old_der : {true, false}) {
    TempDir dir;
    const std::vector<std::uint8_t> der{0x30, 0x00};
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the export looks at it.
    if (old_der) std::ofstream(dir.path() / "ours.der") << "old";
    fs::create_directory(dir.path() / "ours.pem");
    { std::ofstream(dir.path() / "ours.pem" / "inside") << "x"; }
    // Replacing is allowed, so the export gets past the question about existing files and fails
    // only when it puts the PEM in place.
    const auto failed = d::export_certificate_files((dir.path() / "ours").string(), der, true);
    ASSERT_TRUE(std::holds_alternative<d::cert_export::Failed>(failed)) << old_der;
    EXPECT_EQ(std::get<d::cert_export::Failed>(failed).message.rfind("Could not write the files: ", 0), 0u);
    if (old_der) {
      EXPECT_EQ(read_file(dir.path() / "ours.der"), "old");
    } else {
      EXPECT_FALSE(fs::exists(dir.path() / "ours.der"));
    }
    // Nothing else is left behind: the old DER's copy and the temporary files are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), old_der ? 2 : 1);
  }
}
