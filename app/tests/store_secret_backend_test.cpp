/*
 * Exercises the places a secret can be kept, chiefly the encrypted file, against real temporary
 * folders. Opening the file backend makes or reads secret.key, and storing a value seals it,
 * base64-encodes it and writes it into secrets.enc.json. The tests change those two files behind
 * the backend's back, or open further backends over the same folder, to tell what is on disk from
 * what an instance remembers. The base64 helpers are checked first, since later tests use them to
 * build damaged entries, and the choice between memory, keychain and file comes last.
 */
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lumvar/app/platform/files.hpp"
#include "lumvar/app/store/secret_backend.hpp"
#include "store_temp_folder.hpp"

namespace lumvar::app::store::store_secret_backend_test {
namespace {

using testing::TempFolder;

std::string file_text(const std::filesystem::path& path) { return platform::read_file(path).value_or("<none>"); }
void write_text(const std::filesystem::path& path, std::string_view text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // next line of a test already sees the text. Opening it also truncates what was there before.
  std::ofstream(path, std::ios::binary) << text;
}
unsigned mode_of(const std::filesystem::path& path) {
  // Zeroed first, so that a failed stat gives mode 0 and the comparison with 0600 fails, rather
  // than reading leftover bytes.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits: a regular file with mode 0600 has st_mode 0100600 on Linux.
  return st.st_mode & 0777;
}

// The value, "<none>" when nothing is stored, or "error: " and the failure.
std::string read(SecretBackend& backend, std::string_view account) {
  auto got = backend.get(account);
  if (!got) return "error: " + got.error();
  return got->value_or("<none>");
}

// Records a failure and returns null instead of using ASSERT_TRUE, because GoogleTest's fatal
// assertions need a function that returns void.
std::unique_ptr<EncryptedFileBackend> open_file(const TempFolder& dir) {
  auto backend = EncryptedFileBackend::open(dir.path());
  EXPECT_TRUE(backend) << (backend ? "" : backend.error());
  return backend ? std::move(*backend) : nullptr;
}

TEST(StoreSecretBackend, Base64) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // The bytes FB FF split into 111110, 111111 and 1111 padded with 00, which are 62, 63 and 60:
  // '+', '/' and '8'. This reaches the two symbols outside letters and digits.
  EXPECT_EQ(base64_encode("\xFB\xFF"), "+/8=");
  // The failing rows pin the exact message. A symbol is reported by its character code and offset,
  // so '!' gives 33 at offset 4. In "Zh==" the 'h' is 33, or 100001, and a single byte uses just
  // its top two bits; the leftover 0001 is not zero, so the text is refused although its length
  // and padding are right.
  struct Case {
    const char* text;
    const char* result;  // decoded, or the message
    bool ok;
  } cases[] = {
      {"Zm9vYg==", "foob", true},
      {"Zm8=", "fo", true},
      {"", "", true},
      {"Zm9v!A==", "Invalid symbol 33, offset 4.", false},
      {"Zm9vY", "Invalid input length: 5", false},
      {"Zm9vYg", "Invalid padding", false},
      {"Zm9v====", "Invalid padding", false},
      {"Zh==", "Invalid last symbol 104, offset 1.", false},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text);
    // Fatal on purpose: the next line dereferences either the value or the error, and picking the
    // wrong one is undefined.
    ASSERT_EQ(decoded.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *decoded : decoded.error(), c.result) << c.text;
  }
}

TEST(StoreSecretBackend, FileBackendMakesItsKeyAndKeepsEntriesSealed) {
  TempFolder dir;
  auto backend = open_file(dir);
  ASSERT_TRUE(backend);
  const auto key = dir / "secret.key";
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  EXPECT_EQ(mode_of(key), 0600u);
  // Opening makes the key but no secret file; that file first appears with the first stored value.
  EXPECT_FALSE(std::filesystem::exists(dir / "secrets.enc.json"));

  ASSERT_TRUE(backend->set("a:password", "hunter2"));
  // An empty secret counts as stored. The size check and the reader below rely on it being kept
  // apart from an absent account.
  ASSERT_TRUE(backend->set("b:password", ""));
  EXPECT_EQ(mode_of(dir / "secrets.enc.json"), 0600u);
  const std::string first = file_text(dir / "secrets.enc.json");
  EXPECT_EQ(first.find("hunter2"), std::string::npos);
  auto entries = backend->read_secret_file();
  ASSERT_TRUE(entries);
  // With no plaintext the decoded entry is pure overhead, 28 bytes here.
  EXPECT_EQ(base64_decode(entries->at("b:password"))->size(), 28u);  // nonce and tag only

  // A second backend over the same folder reads the file, not the first one's cache.
  auto reader = open_file(dir);
  EXPECT_EQ(read(*reader, "a:password"), "hunter2");
  EXPECT_EQ(read(*reader, "b:password"), "");
  EXPECT_EQ(read(*reader, "c:password"), "<none>");

  // Stores the same value again, so a difference in the sealed text can't come from the plaintext.
  ASSERT_TRUE(backend->set("a:password", "hunter2"));
  auto again = backend->read_secret_file();
  EXPECT_NE(again->at("a:password"), entries->at("a:password"));  // fresh nonce per write

  ASSERT_TRUE(backend->remove("a:password"));
  // The new backend shows that the entry left the file; the next line shows that the instance that
  // removed it doesn't go on serving a remembered value.
  EXPECT_EQ(read(*open_file(dir), "a:password"), "<none>");
  EXPECT_EQ(read(*backend, "a:password"), "<none>");
}

// Each thread has its own backend over one folder, so the test covers coordination between
// instances. If a writer saved its own remembered map without merging what the other had written,
// entries would vanish and the final count would fall short.
TEST(StoreSecretBackend, TwoWritersSharingAFolderKeepEachOthersEntries) {
  TempFolder dir;
  auto first = open_file(dir), second = open_file(dir);
  ASSERT_TRUE(first && second);
  constexpr int kEach = 40;
  auto write = [](EncryptedFileBackend& backend, const char* who) {
    for (int i = 0; i < kEach; ++i) {
      const auto account = fmt::format("{}-{}:password", who, i);
      EXPECT_TRUE(backend.set(account, account + "-secret")) << account;
      // After writing i = 3 this removes entry 2, after 7 it removes 6, and so on. The survivors
      // are thus the indexes where i % 4 is not 2, which is what the check after the join expects.
      if (i % 4 == 3) EXPECT_TRUE(backend.remove(fmt::format("{}-{}:password", who, i - 1))) << account;
    }
  };
  std::thread a([&] { write(*first, "a"); });
  std::thread b([&] { write(*second, "b"); });
  a.join();
  b.join();
  auto reader = open_file(dir);
  // Read after both threads have joined, so the map is the settled result of the interleaved
  // writes.
  auto entries = reader->read_secret_file();
  ASSERT_TRUE(entries) << entries.error();
  for (const char* who : {"a", "b"}) {
    for (int i = 0; i < kEach; ++i) {
      const auto account = fmt::format("{}-{}:password", who, i);
      const bool removed = i % 4 == 2;
      EXPECT_EQ(read(*reader, account), removed ? "<none>" : account + "-secret") << account;
    }
  }
  // 40 is a multiple of 4, so each writer loses exactly 10 entries: 2 * (40 - 10) = 60. The count
  // also catches stray entries, which the lookups by name would miss.
  EXPECT_EQ(entries->size(), 2u * (kEach - kEach / 4));
}

// Removing an unknown account succeeds and has no side effect, so callers needn't check for
// presence first.
TEST(StoreSecretBackend, RemovingWhatWasNeverStoredWritesNothing) {
  TempFolder dir;
  auto backend = open_file(dir);
  EXPECT_TRUE(backend->remove("never:password"));
  EXPECT_FALSE(std::filesystem::exists(dir / "secrets.enc.json"));
}

TEST(StoreSecretBackend, DamagedEntriesFailOnlyTheirOwnReads) {
  TempFolder dir;
  auto backend = open_file(dir);
  ASSERT_TRUE(backend->set("good:password", "fine"));
  auto entries = *backend->read_secret_file();
  std::string flipped = *base64_decode(entries["good:password"]);
  // Changes a single bit. The plaintext "fine" seals to 28 + 4 = 32 bytes, so index 13 is inside
  // the entry.
  flipped[13] ^= 0x01;
  // 11 bytes are too short to be taken apart and report kCorruptEntry, while the 20 bytes on the
  // next line get as far as authentication and fail there.
  entries["short:password"] = base64_encode(std::string(11, 'x'));
  entries["tagless:password"] = base64_encode(std::string(20, 'x'));
  entries["flipped:password"] = base64_encode(flipped);
  // Not valid base64: '*' has code 42 and stands at offset 4, so decoding fails before any
  // decryption.
  entries["symbol:password"] = "AAAA*AAA";
  ASSERT_TRUE(backend->write_secret_file(entries));

  // Opened after the damaged map was written, so its reads come from the file.
  auto fresh = open_file(dir);
  struct Case {
    const char* account;
    std::string error;
  } cases[] = {
      {"short:password", std::string(kCorruptEntry)},
      {"tagless:password", std::string(kAuthenticationFailed)},
      {"flipped:password", std::string(kAuthenticationFailed)},
      {"symbol:password", "Invalid symbol 42, offset 4."},
  };
  for (const auto& c : cases) {
    auto got = fresh->get(c.account);
    ASSERT_FALSE(got) << c.account;
    EXPECT_EQ(got.error(), c.error) << c.account;
  }
  EXPECT_EQ(read(*fresh, "good:password"), "fine");
  // Storing over a damaged entry works, so a user can recover by entering the secret again.
  ASSERT_TRUE(fresh->set("short:password", "replaced"));
  EXPECT_EQ(read(*open_file(dir), "short:password"), "replaced");
}

TEST(StoreSecretBackend, KeyOfTheWrongLengthOrUnreadableIsNeverReplaced) {
  // One byte under and one byte over the 32 that a key has, to catch a check that tests one side
  // only.
  for (std::size_t size : {31u, 33u}) {
    TempFolder dir;
    const std::string key(size, 'k');
    write_text(dir / "secret.key", key);
    auto backend = EncryptedFileBackend::open(dir.path());
    ASSERT_FALSE(backend);
    EXPECT_EQ(backend.error(), kCorruptKey);
    // The content is compared, not just the size: replacing the key would make the entries sealed
    // with it unreadable for good.
    EXPECT_EQ(file_text(dir / "secret.key"), key);
  }
  // A key that exists but cannot be read is not a missing key.
  TempFolder dir;
  // A folder in the key's place exists but can't be read as a file. The child inside it would be
  // gone if the backend had cleared the path to make a new key.
  std::filesystem::create_directories(dir / "secret.key" / "inside");
  auto backend = EncryptedFileBackend::open(dir.path());
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error(), "Is a directory");
  EXPECT_TRUE(std::filesystem::exists(dir / "secret.key" / "inside"));
}

TEST(StoreSecretBackend, SecretFileReadsEmptyOnlyWhenMissing) {
  TempFolder dir;
  auto backend = open_file(dir);
  std::filesystem::create_directories(dir / "secrets.enc.json" / "inside");
  EXPECT_FALSE(backend->read_secret_file());
  // Storing has to fail when the existing file can't be read. Treating the failure as an empty map
  // would write back just the new entry and lose the others.
  EXPECT_FALSE(backend->set("a:password", "x"));
  EXPECT_TRUE(std::filesystem::exists(dir / "secrets.enc.json" / "inside"));

  TempFolder damaged;
  auto other = open_file(damaged);
  write_text(damaged / "secrets.enc.json", "{\"a:password\": ");
  auto set = other->set("b:password", "x");
  ASSERT_FALSE(set);
  // The truncated text is 15 characters long, hence column 15.
  EXPECT_EQ(set.error(), "EOF while parsing a value at line 1 column 15");
  EXPECT_EQ(file_text(damaged / "secrets.enc.json"), "{\"a:password\": ");
  // Well-formed JSON with the wrong value type; the 5 is the 16th character. The same backend
  // reports this new error, so the earlier failure isn't remembered.
  write_text(damaged / "secrets.enc.json", "{\"a:password\": 5}");
  EXPECT_EQ(other->get("a:password").error(), "invalid type: integer `5`, expected a string at line 1 column 16");
}

TEST(StoreSecretBackend, LostKeyMakesANewOneAndOldEntriesFailAuthentication) {
  TempFolder dir;
  ASSERT_TRUE(open_file(dir)->set("a:password", "old"));
  // The sealed entry stays while its key goes. The next open makes a new key, and the old entry
  // then reports a failure instead of passing for one that was never stored.
  std::filesystem::remove(dir / "secret.key");
  auto backend = open_file(dir);
  auto got = backend->get("a:password");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kAuthenticationFailed);
}

TEST(StoreSecretBackend, ChoiceOfStore) {
  // Without a folder the result is the memory store, even though the keychain check passed in as
  // the second argument succeeds.
  auto memory = open_secret_store(std::nullopt, [] { return std::expected<void, std::string>{}; });
  ASSERT_TRUE(memory);
  EXPECT_NE(dynamic_cast<MemoryBackend*>(memory->get()), nullptr);
  ASSERT_TRUE((*memory)->set("a:password", "x"));
  EXPECT_EQ(read(*(*memory), "a:password"), "x");

  TempFolder dir;
  auto keychain = open_secret_store(dir.path(), [] { return std::expected<void, std::string>{}; });
  ASSERT_TRUE(keychain);
  EXPECT_NE(dynamic_cast<KeychainBackend*>(keychain->get()), nullptr);
  // When the keychain is chosen, no key file is left in the folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "secret.key"));

  const auto no_keychain = [] { return std::expected<void, std::string>(std::unexpected("no bus")); };
  // The folder "nested" doesn't exist yet, so the fallback to the encrypted file has to create it
  // before writing the key.
  auto file = open_secret_store(dir / "nested", no_keychain);
  ASSERT_TRUE(file);
  EXPECT_NE(dynamic_cast<EncryptedFileBackend*>(file->get()), nullptr);
  EXPECT_EQ(std::filesystem::file_size(dir / "nested" / "secret.key"), 32u);

  write_text(dir / "bad" , "");
  // With the keychain refused and no usable folder, opening fails outright rather than falling
  // back to memory, where secrets would be lost at exit.
  auto failed = open_secret_store(dir / "bad", no_keychain);  // a file where the folder should be
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace lumvar::app::store::store_secret_backend_test
