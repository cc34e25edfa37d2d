// The PKI folder's layout and the application's own certificate and key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include <date/date.h>
#include <fmt/format.h>

#include "lumvar/atomic_file.hpp"
#include "lumvar/log.hpp"
#include "opc_engine/pki.hpp"
#include "pki/files.hpp"
#include "session.hpp"
#include "tarnwick/crypto/certificate_create.hpp"

namespace opc_engine::pki {

namespace fs = std::filesystem;

namespace {
// Lays out the PKI folder tree and keeps the application's own certificate and private key in it.
// ensure_own_certificate makes the folders, returns the stored pair if read_own_certificate
// accepts it, and otherwise archives what is there and creates a new self-signed pair.
// renew_own_certificate replaces the pair even when it is usable, but keeps the URI of the current
// certificate. The functions share no state except the files under root, so archiving has to come
// before creating.
constexpr std::string_view kOwnTarget = "opc_engine::pki";

std::string machine_host_name() {
  // The last byte is not offered to the call and stays zero, so the text is terminated even if the
  // name is cut off.
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) return {};
  return host;
}

std::string pem_text(std::string_view label, std::span<const std::uint8_t> der) {
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  std::string line(66, '\0');
  // Each 48 bytes become one line of 64 characters and EVP_EncodeBlock adds a NUL, which fits the
  // 66-byte buffer. A 100-byte key gives lines of 64, 64 and 8 characters.
  for (std::size_t at = 0; at < der.size(); at += 48) {
    auto n = std::min<std::size_t>(48, der.size() - at);
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line.data()), der.data() + at, static_cast<int>(n));
    out.append(line.data(), static_cast<std::size_t>(written));
    out += '\n';
  }
  // The buffer still holds base64 text of the key at this point.
  OPENSSL_cleanse(line.data(), line.size());
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

std::expected<void, std::error_code> write_key_file(const fs::path& path, std::string_view text) {
  return lumvar::replace_file(path, text, lumvar::FileAccess::Private);
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  // stat follows links and any failure counts as absent, so a dangling link is reported as not
  // existing.
  return ::stat(p.c_str(), &st) == 0;
}
}  // namespace

PkiSettings default_pki_settings(fs::path root) {
  PkiSettings s;
  auto host = machine_host_name();
  // Without a host name the URI becomes urn:localhost:opc-lumvar, while host_name stays empty and
  // create_own_certificate then adds no extra host.
  s.application_uri = fmt::format("urn:{}:opc-lumvar", host.empty() ? "localhost" : host);
  s.certificate_application_uri = s.application_uri;
  s.host_name = host;
  s.root = std::move(root);
  return s;
}

std::expected<void, std::error_code> pki_layout(const fs::path& root) {
  for (const char* sub : {"own/private", "trusted/certs", "trusted/crl", "rejected/certs", "issuers/certs",
                          "issuers/crl"}) {
    // Private: whoever can write the trusted folder decides which servers are trusted.
    if (auto made = lumvar::make_private_folders(root / sub); !made) return std::unexpected(made.error());
  }
  return {};
}

fs::path own_certificate_file(const fs::path& root) { return root / "own" / "cert.der"; }
fs::path own_key_path(const fs::path& root) { return root / "own" / "private" / "key.pem"; }

// Gives a value only when the certificate parses, carries at least one URI and has a regular file
// at the key path. The key's content is not read here. The first URI is taken as the application
// URI.
std::optional<OwnCertificate> read_own_certificate(const fs::path& root) {
  auto der = detail::read_small_file(own_certificate_file(root));
  if (!der) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(own_key_path(root), ec)) return std::nullopt;
  auto summary = parse_certificate_summary(*der);
  if (!summary || summary->uris.empty()) return std::nullopt;
  return OwnCertificate{std::move(*der), summary->uris.front()};
}

// Renames the files within their own folders. A missing file is skipped and a failed rename is
// only logged, so the other file is still tried.
void archive_own_certificate(const fs::path& root) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto stamp = date::format("%Y%m%dT%H%M%SZ", now);
  for (const auto& path : {own_certificate_file(root), own_key_path(root)}) {
    if (!path_exists(path)) continue;
    // Two archives in the same second keep both: the later one takes a counter.
    auto target = path;
    target += "." + stamp;
    // If cert.der.STAMP is taken, the next tries are cert.der.STAMP-1, cert.der.STAMP-2 and so on,
    // up to 999.
    for (int n = 1; path_exists(target) && n < 1000; ++n) {
      target = path;
      target += fmt::format(".{}-{}", stamp, n);
    }
    if (::rename(path.c_str(), target.c_str()) != 0) {
      LUMVAR_WARN(kOwnTarget, "cannot archive the old own certificate",
                  lumvar::log::field("error", std::string(std::strerror(errno))),
                  lumvar::log::field("path", path.string()));
    }
  }
}

std::expected<OwnCertificate, std::string> create_own_certificate(const fs::path& root,
                                                                  std::string_view application_uri,
                                                                  std::string_view host_name) {
  tarnwick_crypto::X509Data data;
  data.common_name = "OPC Lumvar";
  data.organization = "OPC Lumvar";
  std::vector<std::string> extra;
  if (!host_name.empty()) extra.emplace_back(host_name);
  data.alt_host_names = tarnwick_crypto::collect_alt_host_names(application_uri, extra, false, false, false);
  data.key_size = 2048;
  data.certificate_duration_days = 730;
  auto made = tarnwick_crypto::create_self_signed_certificate(data);
  if (!made) return std::unexpected(made.error());
  auto der = made->certificate.to_der();
  if (der.empty()) return std::unexpected(std::string("the new certificate cannot be encoded"));
  auto key_der = made->key.to_pkcs8_der();  // wiped on release
  if (key_der.empty()) return std::unexpected(std::string("the new private key cannot be encoded: empty encoding"));
  std::string pem = pem_text("PRIVATE KEY", key_der);
  // Declared after pem, so it runs before pem is destroyed and wipes the key text on every return
  // below, failures included.
  struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { wipe(s); }
  } wipe_pem{pem};

  auto cert_path = own_certificate_file(root);
  auto key_path = own_key_path(root);
  // The folders are made here too, so the function does not depend on an earlier pki_layout.
  for (const auto& folder : {cert_path.parent_path(), key_path.parent_path()}) {
    if (auto made = lumvar::make_private_folders(folder); !made) {
      return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), made.error().message()));
    }
  }
  // The key goes first. With the old pair archived, a failed certificate write leaves a lone key,
  // which the next ensure_own_certificate archives before it starts over.
  if (auto w = write_key_file(key_path, pem); !w) {
    return std::unexpected(fmt::format("cannot write {}: {}", key_path.string(), w.error().message()));
  }
  if (auto w = write_file_atomically(cert_path, der); !w) {
    return std::unexpected(fmt::format("cannot write {}: {}", cert_path.string(), w.error().message()));
  }
  return OwnCertificate{std::vector<std::uint8_t>(der.begin(), der.end()), std::string(application_uri)};
}

std::expected<OwnCertificate, std::string> ensure_own_certificate(const PkiSettings& settings) {
  if (auto laid = pki_layout(settings.root); !laid) {
    return std::unexpected(
        fmt::format("cannot create the PKI folders under {}: {}", settings.root.string(), laid.error().message()));
  }
  if (auto own = read_own_certificate(settings.root)) return std::move(*own);
  // One leftover file is enough to get here. On a first run neither exists and nothing is
  // archived.
  if (path_exists(own_certificate_file(settings.root)) || path_exists(own_key_path(settings.root))) {
    LUMVAR_WARN(kOwnTarget, "the own certificate or key is unreadable or has no ApplicationUri; replacing it",
                lumvar::log::field("message", settings.root.string()));
    archive_own_certificate(settings.root);
  }
  return create_own_certificate(settings.root, settings.certificate_application_uri, settings.host_name);
}

std::expected<OwnCertificate, std::string> renew_own_certificate(const PkiSettings& settings) {
  if (auto laid = pki_layout(settings.root); !laid) {
    return std::unexpected(
        fmt::format("cannot create the PKI folders under {}: {}", settings.root.string(), laid.error().message()));
  }
  std::string uri = settings.certificate_application_uri;
  // Read before archiving, which moves the certificate away. The URI from the settings is used
  // only when no usable pair is stored.
  if (auto own = read_own_certificate(settings.root)) uri = std::move(own->application_uri);
  archive_own_certificate(settings.root);
  return create_own_certificate(settings.root, uri, settings.host_name);
}

ClientCertificateSettings own_certificate_path(const PkiSettings& settings) {
  return ClientCertificateSettings{settings.application_name, settings.application_uri,
                                   own_certificate_file(settings.root), own_key_path(settings.root)};
}

std::expected<CertificateSummary, std::string> parse_certificate_summary(std::span<const std::uint8_t> der) {
  return opc_engine::detail::summarize_certificate(der);
}

void wipe(std::string& text) {
  // Clears the whole capacity, since bytes of an earlier, longer text can remain beyond size();
  // clear() alone would only reset the length.
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

}  // namespace opc_engine::pki
