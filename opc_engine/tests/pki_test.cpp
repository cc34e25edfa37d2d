// The PKI folder: layout, own certificate and its renewal, trusted and rejected folders.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <future>

#include "opc_engine/pki.hpp"
#include "tarnwick/crypto/certificate_create.hpp"

namespace opc_engine::pki {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, deleted with everything in it at the end. Removal takes an
// error code, so a failed clean-up does not throw out of the destructor.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/lumvar-pki-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as empty, so comparing it with a certificate fails the check
// instead of throwing.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Replaces what the file held. The length comes from the view, so DER content with zero bytes is
// written whole.
void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}
// Names of files and of folders alike, sorted because a directory is listed in no particular
// order; the tests compare whole lists and pick entries by position.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Both URIs start out equal; the renewal test sets the certificate's one apart to see which of
// them ends up in a renewed certificate.
PkiSettings settings_at(const fs::path& root, std::string host = "plant-pc") {
  PkiSettings s;
  s.application_uri = "urn:plant-pc:opc-lumvar";
  s.certificate_application_uri = s.application_uri;
  s.host_name = std::move(host);
  s.root = root;
  return s;
}

// The private key of the own certificate matches its public key.
bool key_matches(const fs::path& root, std::span<const std::uint8_t> cert_der) {
  // Reads the key back from disk, so this checks the stored pair and not what the engine holds in
  // memory. A missing file, a missing PEM block or an undecodable body counts as no match.
  auto text = read_bytes(own_key_path(root));
  auto block = find_pem_block(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), "PRIVATE KEY");
  if (!block) return false;
  auto der = decode_pem_body(block->body);
  if (!der) return false;
  // The d2i functions move the pointer they are given past what they read, so they get copies and
  // the buffers' own pointers stay untouched.
  const unsigned char* p = der->bytes.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->bytes.size()));
  const unsigned char* c = cert_der.data();
  X509* cert = d2i_X509(nullptr, &c, static_cast<long>(cert_der.size()));
  // EVP_PKEY_eq returns 1 for equal keys and 0 or a negative number otherwise, hence the
  // comparison with 1. The public key it is given still belongs to the certificate and is not
  // freed separately.
  bool eq = key && cert && EVP_PKEY_eq(key, X509_get0_pubkey(cert)) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  return eq;
}

TEST(OwnCertificate, FirstStartLaysOutTheFoldersAndWritesAMatchingPair) {
  TempDir dir;
  // Neither folder of this path exists yet, so the layout has to create the parents as well.
  auto root = dir.path() / "deep" / "pki";
  auto own = ensure_own_certificate(settings_at(root));
  ASSERT_TRUE(own) << own.error();
  for (const char* sub : {"own/private", "trusted/certs", "trusted/crl", "rejected/certs", "issuers/certs", "issuers/crl"}) {
    EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
  }
  EXPECT_EQ(own->application_uri, "urn:plant-pc:opc-lumvar");
  EXPECT_EQ(read_bytes(own_certificate_file(root)), own->der);
  struct stat st {};
  ASSERT_EQ(::stat(own_key_path(root).c_str(), &st), 0);
  // The mask removes the file type bits from the mode; what remains must let the owner alone read
  // and write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(key_matches(root, own->der));

  auto s = parse_certificate_summary(own->der);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->common_name, "OPC Lumvar");
  EXPECT_NE(s->subject.find("O=OPC Lumvar"), std::string::npos) << s->subject;
  EXPECT_EQ(s->subject.find("C="), std::string::npos) << s->subject;
  EXPECT_EQ(s->rsa_key_bits, 2048u);
  // 730 days of 24 hours are 17520 hours, or two years of 365 days. Counting in hours would also
  // show a validity that is off by part of a day.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(s->not_after - s->not_before).count(), 730 * 24);
  EXPECT_EQ(s->uris, std::vector<std::string>{"urn:plant-pc:opc-lumvar"});
  EXPECT_EQ(s->dns_names, std::vector<std::string>{"plant-pc"});
  EXPECT_TRUE(s->ip_addresses.empty());

  // A second start reads what is there and writes nothing.
  auto again = ensure_own_certificate(settings_at(root));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->der, own->der);
  // The exact list shows that the second start neither archived the pair nor left a temporary file
  // behind.
  EXPECT_EQ(names_in(root / "own"), (std::vector<std::string>{"cert.der", "private"}));

  // The system's own verifier accepts the certificate against itself.
  auto pem = dir.path() / "own.pem";
  // The certificate is self-signed, so it serves as its own authority in the CA file. The command
  // converts it to PEM first, and && carries a failure of either step into the exit code.
  auto cmd = fmt::format("openssl x509 -inform der -in '{}' -out '{}' && openssl verify -CAfile '{}' '{}' >/dev/null",
                         own_certificate_file(root).string(), pem.string(), pem.string(), pem.string());
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(OwnCertificate, HostNameBecomesAnAddressOrANameOrNothing) {
  struct Case {
    std::string host;
    std::vector<std::string> dns, ip;
  };
  // An IPv4 or IPv6 literal has to become an address entry and not a DNS name, and an empty host
  // gives neither. The URI must be present in all three cases. The plain name is covered by the
  // first-start test.
  for (const auto& c : std::vector<Case>{{"10.1.2.3", {}, {"10.1.2.3"}},
                                        {"fd00::7", {}, {"fd00::7"}},
                                        {"", {}, {}}}) {
    TempDir dir;
    auto own = ensure_own_certificate(settings_at(dir.path(), c.host));
    ASSERT_TRUE(own) << own.error();
    auto s = parse_certificate_summary(own->der);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->uris, std::vector<std::string>{"urn:plant-pc:opc-lumvar"}) << c.host;
    EXPECT_EQ(s->dns_names, c.dns) << c.host;
    EXPECT_EQ(s->ip_addresses, c.ip) << c.host;
  }
}

TEST(OwnCertificate, UnusablePairsAreArchivedAndReplaced) {
  TempDir dir;
  const auto& root = dir.path();
  auto first = ensure_own_certificate(settings_at(root));
  ASSERT_TRUE(first);

  // Key missing: the certificate is archived under a stamp and a new pair made.
  fs::remove(own_key_path(root));
  // A leftover temporary file beside the key's place must not stop the new key from being written,
  // and must be gone afterwards.
  write_bytes(own_key_path(root).string() + ".tmp", "left over from a crash");
  auto second = ensure_own_certificate(settings_at(root));
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->der, first->der);
  EXPECT_TRUE(key_matches(root, second->der));
  EXPECT_FALSE(fs::exists(own_key_path(root).string() + ".tmp"));
  auto own_files = names_in(root / "own");
  // Sorted, these are cert.der, its archived copy and the private folder, so position 1 is the
  // archive. Its stamp begins with 20 and is 16 characters long.
  ASSERT_EQ(own_files.size(), 3u);
  EXPECT_TRUE(own_files[1].starts_with("cert.der.20")) << own_files[1];
  EXPECT_EQ(own_files[1].size(), std::string("cert.der.").size() + 16);
  EXPECT_EQ(read_bytes(root / "own" / own_files[1]), first->der);

  // A certificate without a URI among its alternative names counts as unusable.
  tarnwick_crypto::X509Data data;
  data.common_name = "no uri";
  data.alt_host_names = {tarnwick_crypto::GeneralName::dns("plant-pc")};
  auto made = tarnwick_crypto::create_self_signed_certificate(data);
  ASSERT_TRUE(made);
  auto der = made->certificate.to_der();
  // Only the certificate is replaced; the key on disk still belongs to the second pair. The key
  // check on the third pair therefore shows that both files were made anew.
  ASSERT_TRUE(write_file_atomically(own_certificate_file(root), der));
  EXPECT_FALSE(read_own_certificate(root));
  auto third = ensure_own_certificate(settings_at(root));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->application_uri, "urn:plant-pc:opc-lumvar");
  EXPECT_TRUE(key_matches(root, third->der));
}

TEST(OwnCertificate, RenewalKeepsTheUriAndNeverOverwritesAnArchive) {
  TempDir dir;
  const auto& root = dir.path();
  auto old_settings = settings_at(root);
  // The first certificate carries the old URI, while the renewals below are given settings with
  // the new one. The URI in the existing certificate has to win over the settings.
  old_settings.certificate_application_uri = "urn:old:opc-lumvar";
  auto first = ensure_own_certificate(old_settings);
  ASSERT_TRUE(first);
  // Two renewals within a second: both earlier pairs stay archived.
  auto second = renew_own_certificate(settings_at(root));
  auto third = renew_own_certificate(settings_at(root));
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(second->application_uri, "urn:old:opc-lumvar");
  EXPECT_EQ(third->application_uri, "urn:old:opc-lumvar");
  EXPECT_NE(second->der, first->der);
  EXPECT_NE(third->der, second->der);
  EXPECT_TRUE(key_matches(root, third->der));
  std::vector<std::vector<std::uint8_t>> archived;
  // The trailing dot leaves out the current cert.der. Archives are compared by content because
  // their names depend on the time of the renewal.
  for (const auto& name : names_in(root / "own")) {
    if (name.starts_with("cert.der.")) archived.push_back(read_bytes(root / "own" / name));
  }
  ASSERT_EQ(archived.size(), 2u);
  // Each earlier certificate must be there exactly once; an archive written over another would
  // lose the first one.
  EXPECT_TRUE(std::ranges::count(archived, first->der) == 1 && std::ranges::count(archived, second->der) == 1);
  EXPECT_EQ(names_in(root / "own" / "private").size(), 3u);  // key.pem and two archives
}

TEST(OwnCertificate, FolderFailureIsReported) {
  TempDir dir;
  // A file where the root folder belongs makes creation fail for every user, even one whom folder
  // permissions would not stop.
  write_bytes(dir.path() / "blocked", "a file where a folder should be");
  auto own = ensure_own_certificate(settings_at(dir.path() / "blocked"));
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().starts_with("cannot create the PKI folders under " + (dir.path() / "blocked").string() + ": "))
      << own.error();
}

// ---- trusted and rejected folders ----

CertificateSummary fake(std::optional<std::string> cn) {
  CertificateSummary s;
  // Fixed bytes give every name in the table below the same thumbprint. They need not form a real
  // certificate, since these tests use them only to compute it.
  s.der = {0x30, 0x03, 0x02, 0x01, 0x07};
  s.common_name = std::move(cn);
  return s;
}

TEST(CertificateFiles, NamesDropUnsafeCharactersAndKeepTheThumbprint) {
  auto t = sha1_thumbprint(fake(std::nullopt).der);
  // A SHA-1 digest of 20 bytes gives 40 hex digits, and the next check requires the letters among
  // them to be upper case.
  ASSERT_EQ(t.size(), 40u);
  EXPECT_EQ(std::ranges::count_if(t, [](char c) { return c >= 'a' && c <= 'f'; }), 0);
  std::string sixty_four(64, 'x');
  struct Case {
    std::optional<std::string> cn;
    std::string name;
  };
  // Dropped characters leave no substitute: removing the slash from "Line / PLC" leaves two
  // spaces. A name with nothing left falls back to the thumbprint alone. The cut to 64 characters
  // comes before trimming, so two leading spaces and 64 x keep only 62 x. The name with a zero
  // byte needs its explicit length of 8, as U+0085 takes two bytes in UTF-8.
  for (const auto& c : std::vector<Case>{
           {"Line / PLC", fmt::format("Line  PLC [{}].der", t)},
           {std::nullopt, fmt::format("{}.der", t)},
           {" /:*? \t", fmt::format("{}.der", t)},
           {"../../etc/passwd", fmt::format("....etcpasswd [{}].der", t)},
           {std::string("a\0b\x7f" "c\u0085d", 8), fmt::format("abcd [{}].der", t)},
           {"  " + sixty_four + "yyy", fmt::format("{} [{}].der", std::string(62, 'x'), t)},
           {"Zähler <Halle 3>", fmt::format("Zähler Halle 3 [{}].der", t)},
       }) {
    EXPECT_EQ(certificate_file_name(fake(c.cn)), c.name) << (c.cn ? *c.cn : "none");
  }
}

// The two certificates are made once for the whole suite and only read afterwards; the folder is
// new for each test, so no test sees another's files.
class TrustFolders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (auto* slot : {&a_, &b_}) {
      tarnwick_crypto::X509Data data;
      data.common_name = slot == &a_ ? "Plant A" : "Plant B";
      // The tests compare certificates by content alone, so a small key, which is quicker to
      // generate, is enough.
      data.key_size = 1024;
      data.alt_host_names = {tarnwick_crypto::GeneralName::uri("urn:plant")};
      auto made = tarnwick_crypto::create_self_signed_certificate(data);
      ASSERT_TRUE(made);
      auto der = made->certificate.to_der();
      auto s = parse_certificate_summary(der);
      ASSERT_TRUE(s);
      *slot = std::move(*s);
    }
  }
  // Encodes the same certificate as PEM, giving a file whose bytes differ from the DER form
  // although the certificate is equal. That separates matching by content from comparing raw
  // files.
  static std::string pem_of(const CertificateSummary& s) {
    const unsigned char* p = s.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(s.der.size()));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    // The data pointer leads into the BIO's own memory, so the text is copied out before the BIO
    // is freed.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    X509_free(x);
    return out;
  }
  TempDir dir_;
  static inline CertificateSummary a_, b_;
};

TEST_F(TrustFolders, TrustingAndRejectingKeepTheFoldersExclusiveByContent) {
  const auto& root = dir_.path();
  ASSERT_TRUE(pki_layout(root));
  auto rejected = root / "rejected" / "certs";
  auto trusted = root / "trusted" / "certs";
  // A as PEM under another name in rejected, B beside it, and a file that is no certificate.
  write_bytes(rejected / "old-a.PEM", pem_of(a_));
  write_bytes(rejected / "b.der", std::string(b_.der.begin(), b_.der.end()));
  write_bytes(rejected / "notes.der", "not a certificate");
  // The match has to come from the decoded certificate: the file has an upper-case extension, PEM
  // content and an unrelated name. B's certificate and the unreadable notes must not appear.
  ASSERT_EQ(matching_certificate_files(rejected, a_.der), std::vector<fs::path>{rejected / "old-a.PEM"});

  ASSERT_TRUE(trust_certificate(root, a_));
  ASSERT_TRUE(trust_certificate(root, a_));  // the same file again
  auto a_name = certificate_file_name(a_);
  // The file name is derived from the certificate, so trusting it twice writes the same file and
  // leaves one entry.
  EXPECT_EQ(names_in(trusted), std::vector<std::string>{a_name});
  EXPECT_EQ(read_bytes(trusted / a_name), a_.der);
  // Trusting A took its copy out of rejected although that copy had another name; the other two
  // files stay.
  EXPECT_EQ(names_in(rejected), (std::vector<std::string>{"b.der", "notes.der"}));

  // Copies of A in trusted under any of the four extensions go when A is rejected.
  write_bytes(trusted / "copy.CRT", pem_of(a_));
  write_bytes(trusted / "copy.cer", std::string(a_.der.begin(), a_.der.end()));
  // The same bytes as A but under an extension that is not recognised. Rejecting A leaves this
  // file in place, and the search for A in trusted afterwards must not count it.
  write_bytes(trusted / "copy.txt", std::string(a_.der.begin(), a_.der.end()));
  write_bytes(trusted / "b.der", std::string(b_.der.begin(), b_.der.end()));
  ASSERT_TRUE(reject_certificate(root, a_));
  EXPECT_EQ(names_in(trusted), (std::vector<std::string>{"b.der", "copy.txt"}));
  EXPECT_TRUE(folder_holds_certificate(rejected, a_.der));
  EXPECT_FALSE(folder_holds_certificate(trusted, a_.der));
}

TEST_F(TrustFolders, WriteFailureIsReturned) {
  const auto& root = dir_.path();
  ASSERT_TRUE(pki_layout(root));
  // A regular file takes the folder's place, so nothing can be written beneath it and the error
  // has to reach the caller.
  fs::remove_all(root / "trusted" / "certs");
  write_bytes(root / "trusted" / "certs", "a file in the folder's place");
  auto saved = trust_certificate(root, a_);
  ASSERT_FALSE(saved);
}

// A FIFO, a device and a symbolic link to a FIFO among the certificates are passed over at
// once: opening a FIFO to read waits for a writer, which would hold the worker past its bound.
TEST_F(TrustFolders, FilesThatAreNotRegularArePassedOverWithoutWaiting) {
  const auto& root = dir_.path();
  ASSERT_TRUE(pki_layout(root));
  auto trusted = root / "trusted" / "certs";
  write_bytes(trusted / "b.der", std::string(b_.der.begin(), b_.der.end()));
  ASSERT_EQ(::mkfifo((trusted / "pipe.der").c_str(), 0600), 0);
  fs::create_symlink(trusted / "pipe.der", trusted / "to-pipe.pem");
  // This device never reports an end, so a reader that took it for a certificate file would go on
  // reading without limit.
  fs::create_symlink("/dev/zero", trusted / "zero.crt");
  // The own certificate's place taken by a FIFO too.
  ASSERT_EQ(::mkfifo(own_certificate_file(root).c_str(), 0600), 0);
  write_bytes(own_key_path(root), "key");

  // The reading runs on a thread of its own so that the test can stop waiting after 5 seconds. The
  // future of std::async waits for its task when destroyed, so a stuck reader has to be released
  // before the test can return.
  auto listing = std::async(std::launch::async, [&] {
    auto files = list_certificate_files(trusted);
    auto own = read_own_certificate(root);
    return std::pair{std::move(files), own.has_value()};
  });
  if (listing.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let a reader stuck in open() see a writer come and go, until it is through, so the test
    // can end.
    while (listing.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      // A non-blocking open for writing succeeds only while a reader holds the FIFO open; closing
      // it again gives that reader an end of file. Both FIFOs are tried on each round, because the
      // task may be released from one and then block on the other.
      for (const auto& fifo : {trusted / "pipe.der", own_certificate_file(root)}) {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
    FAIL() << "reading the PKI folder waited on a FIFO";
  }
  auto [files, own] = listing.get();
  // Only B's regular file is listed, and the FIFO in the place of the own certificate counts as
  // having none.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, trusted / "b.der");
  EXPECT_FALSE(own);
}

}  // namespace
}  // namespace opc_engine::pki
