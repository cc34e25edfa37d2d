/*
 * Writes one certificate as a DER and a PEM file that share a base name, and turns the outcome
 * into a message for the dialog. A typed path is first resolved to the two names, then both files
 * are written under temporary names and renamed into place, with the DER put back if the PEM
 * fails. The result is one of three cases: written, already there, or failed. take_export_result
 * feeds that case back into the dialog state, where "already there" arms the Replace button for a
 * second try.
 */
#include "lumvar/app/shell/dialogs/certificate_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "ui_kit/palette.hpp"

namespace lumvar::app::shell::dialogs {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);  // follows links
}

bool certificate_extension(std::string_view ext) {
  if (ext.size() != 3) return false;
  std::string lower(ext);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "der" || lower == "pem" || lower == "crt" || lower == "cer";
}

bool normal_name(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// The temporary file is made fresh: a leftover is removed first and the new one is created
// exclusively, so a link planted at that name is never written through.
std::expected<void, std::string> write_fresh(const fs::path& path, std::span<const std::uint8_t> bytes) {
  (void)::unlink(path.c_str());
  // The mode 0666 is narrowed by the process umask, and O_CLOEXEC keeps the descriptor out of
  // programs started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(e)));
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the caller renames the file, so a disk error shows up while the old
  // file is still in place.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(e)));
  }
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::expected<void, std::string> rename_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

// Accepts a full path with or without a certificate extension and derives both names from it:
// "/tmp/own.pem" and "/tmp/own" both give "/tmp/own.der" and "/tmp/own.pem". The error text is
// meant for the user. It looks at the disk for folders but creates nothing.
std::expected<ExportPaths, std::string> export_file_paths(std::string_view typed) {
  const std::string text(ui_kit::unicode_trim(typed));
  if (text.empty()) return std::unexpected("Type where to write the files.");
  if (text.front() != '/') return std::unexpected("Type the full path, from the root of the disk.");
  if (text.back() == '/' || text.back() == '\\' || is_folder(text)) {
    return std::unexpected("That is a folder: add a file name.");
  }
  std::string base = text;
  const std::string name = fs::path(text).filename().string();
  if (normal_name(name)) {
    const std::size_t dot = name.rfind('.');
    // Other endings belong to the name, so "own.txt" becomes "own.txt.der". With dot > 0 a name
    // such as ".pem" is kept whole instead of being cut to nothing.
    if (dot != std::string::npos && dot > 0 && certificate_extension(std::string_view(name).substr(dot + 1))) {
      base.resize(base.size() - (name.size() - dot));
    }
  }
  const fs::path base_path(base);
  // Checked again after the cut: "/tmp/..pem" loses ".pem" and leaves "/tmp/.", which names no
  // file.
  if (!normal_name(base_path.filename().string())) return std::unexpected("Add a file name.");
  const fs::path parent = base_path.parent_path();
  if (!parent.empty() && !is_folder(parent)) {
    return std::unexpected(fmt::format("The folder {} does not exist.", parent.string()));
  }
  return ExportPaths{fs::path(base + ".der"), fs::path(base + ".pem")};
}

// Packs three bytes into 24 bits and emits four characters of 6 bits. Missing bytes count as zero
// and their places become '=': the single byte 0x41 gives "QQ==".
std::string pem_certificate(std::span<const std::uint8_t> der) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  b64.reserve((der.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < der.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{der[i]} << 16) | (i + 1 < der.size() ? std::uint32_t{der[i + 1]} << 8 : 0) |
                            (i + 2 < der.size() ? std::uint32_t{der[i + 2]} : 0);
    b64 += kAlphabet[(n >> 18) & 63];
    b64 += kAlphabet[(n >> 12) & 63];
    b64 += i + 1 < der.size() ? kAlphabet[(n >> 6) & 63] : '=';
    b64 += i + 2 < der.size() ? kAlphabet[n & 63] : '=';
  }
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // Lines hold 64 characters; append stops at the end of the text, so the last line may be
  // shorter.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

CertificateExportResult export_certificate_files(std::string_view path_text, std::span<const std::uint8_t> der,
                                                 bool overwrite) {
  auto paths = export_file_paths(path_text);
  if (!paths) return cert_export::Failed{paths.error()};
  const auto& [der_path, pem_path] = *paths;
  // Both names are looked up before anything is written, so one question to the user covers both
  // files.
  if (!overwrite) {
    std::string found;
    for (const auto* p : {&der_path, &pem_path}) {
      if (!present(*p)) continue;
      if (!found.empty()) found += " and ";
      found += p->string();
    }
    if (!found.empty()) return cert_export::Exists{found};
  }
  const std::string pem = pem_certificate(der);
  // The temporary files sit beside their targets, so each rename stays in one folder and swaps the
  // file in a single step.
  const fs::path der_tmp = der_path.string() + ".tmp", pem_tmp = pem_path.string() + ".tmp";
  auto written = write_fresh(der_tmp, der);
  if (written) {
    written = write_fresh(pem_tmp, std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()));
  }
  // The two files go together: the old DER is kept under a third name until the PEM is in
  // place, so a PEM that cannot be renamed brings the old DER back rather than leaving a new
  // DER beside an old PEM.
  const fs::path der_old = der_path.string() + ".old";
  (void)::unlink(der_old.c_str());
  // A hard link gives the old DER a second name without moving it, so der_path keeps its file
  // until the rename replaces it.
  const bool kept_old = written && ::link(der_path.c_str(), der_old.c_str()) == 0;
  bool der_replaced = false;
  if (written) {
    written = rename_over(der_tmp, der_path);
    der_replaced = written.has_value();
  }
  if (written) written = rename_over(pem_tmp, pem_path);
  std::error_code ec;
  if (!written) {
    fs::remove(der_tmp, ec);
    fs::remove(pem_tmp, ec);
    // Only the DER can need undoing, since the PEM rename is the last step that can fail. With a
    // kept copy it is renamed back; otherwise the new DER is removed.
    if (der_replaced) {
      const bool undone = kept_old ? rename_over(der_old, der_path).has_value() : ::unlink(der_path.c_str()) == 0;
      if (!undone) {
        if (kept_old) fs::remove(der_old, ec);
        return cert_export::Failed{fmt::format("Only {} was written; {} was not: {}", der_path.string(),
                                               pem_path.string(), written.error())};
      }
    }
    if (kept_old) fs::remove(der_old, ec);
    return cert_export::Failed{fmt::format("Could not write the files: {}", written.error())};
  }
  if (kept_old) fs::remove(der_old, ec);
  return cert_export::Written{der_path.string(), pem_path.string()};
}

ExportMessage certificate_export_message(const CertificateExportResult& result) {
  if (const auto* w = std::get_if<cert_export::Written>(&result)) {
    return {fmt::format("Wrote {} and {}.", w->der, w->pem), true};
  }
  if (const auto* e = std::get_if<cert_export::Exists>(&result)) {
    return {fmt::format("{} exists already. Press Replace to overwrite it, or type another name.", e->paths), false};
  }
  return {std::get<cert_export::Failed>(result).message, false};
}

// A pending answer leaves the dialog as it is. Any other answer ends the job, sets the message and
// decides afresh whether the next press may overwrite: only Exists arms that.
void take_export_result(CertificateExportDialog& d, const JobPoll<CertificateExportResult>& answer) {
  if (std::holds_alternative<JobPending>(answer)) return;
  d.write.reset();
  // JobFailed means the job itself gave no result; a write that failed arrives as an ordinary
  // result below.
  if (const auto* failed = std::get_if<JobFailed>(&answer)) {
    d.message = ExportMessage{failed->text, false};
    d.replace_armed = false;
    return;
  }
  const auto& result = std::get<CertificateExportResult>(answer);
  d.message = certificate_export_message(result);
  d.replace_armed = std::holds_alternative<cert_export::Exists>(result);
}

}  // namespace lumvar::app::shell::dialogs
