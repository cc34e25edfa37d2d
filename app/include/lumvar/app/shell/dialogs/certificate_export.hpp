#pragma once
// Writing our own client certificate for a server operator: the typed path becomes a DER and a
// PEM file, both written beside their targets first and renamed over them only when both are
// complete. Window-free; the dialog runs the job on a thread of its own.

#include <cstdint>
#include <optional>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lumvar/app/platform/file_dialog.hpp"
#include "lumvar/app/shell/job.hpp"

namespace lumvar::app::shell::dialogs {

// The two files a typed path names: the path less a certificate extension ("der", "pem",
// "crt", "cer", any case) with ".der" and ".pem" added; or the message that says what is
// wrong with the text.
using ExportPaths = std::pair<std::filesystem::path, std::filesystem::path>;
std::expected<ExportPaths, std::string> export_file_paths(std::string_view text);

// "-----BEGIN CERTIFICATE-----", the Base64 text in lines of 64, "-----END CERTIFICATE-----".
std::string pem_certificate(std::span<const std::uint8_t> der);

namespace cert_export {
struct Written {
  std::string der;
  std::string pem;
};
struct Exists {
  std::string paths;  // DER first, joined by " and "
};
struct Failed {
  std::string message;
};
}  // namespace cert_export
using CertificateExportResult = std::variant<cert_export::Written, cert_export::Exists, cert_export::Failed>;

// The job: checks the path, refuses to replace a file unless `overwrite`, then writes both.
CertificateExportResult export_certificate_files(std::string_view path_text, std::span<const std::uint8_t> der,
                                                 bool overwrite);

// The result line the dialog shows, and whether it reports a success.
struct ExportMessage {
  std::string text;
  bool ok = false;
};
ExportMessage certificate_export_message(const CertificateExportResult& result);

// The "Export our certificate" dialog's state, owned by whoever opened it.
struct CertificateExportDialog {
  std::optional<platform::PendingFileDialog> pending_file_dialog;
  std::optional<Job<CertificateExportResult>> write;
  std::string path;
  std::optional<std::pair<std::string, std::expected<ExportPaths, std::string>>> last_check;
  std::optional<ExportMessage> message;
  bool replace_armed = false;
  bool focus_path = true;
  bool export_requested = false;
  platform::FileDialogRunner file_runner;  // empty: the platform's panel
};

// One frame's step after a job answered: the message and whether Replace is armed next.
void take_export_result(CertificateExportDialog& d, const JobPoll<CertificateExportResult>& answer);

}  // namespace lumvar::app::shell::dialogs
