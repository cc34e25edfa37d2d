#pragma once
// The explorer's Watch lists and Certificates sections: what they list (window-free, built
// from the shell's state and the PKI folder) and how they draw it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>

#include "lumvar/app/shell/job.hpp"
#include "lumvar/app/shell/server_list.hpp"
#include "opc_engine/shared.hpp"
#include "ui_kit/theme.hpp"

namespace lumvar::app::shell {
class App;
namespace watch {
struct WatchState;
}
}  // namespace lumvar::app::shell

namespace lumvar::app::shell::explore {

// One recently used watch-list file, most recent first.
struct RecentWatchEntry {
  std::string path;
  std::string title;
  std::string connection;  // the connection of a subscription made from or saved to it; may be empty
  std::uint32_t items = 0;
  bool operator==(const RecentWatchEntry&) const = default;
};
std::vector<RecentWatchEntry> recent_watch_entries(const watch::WatchState& state);

// The line above the entries: the fixture's canned workspace line in fixture mode, else
// "Recent watch lists" (a live list whose file name has no folder is still a live list).
std::string watch_lists_line(bool fixture);

enum class CertificateKind : std::uint8_t { Own = 0, Rejected = 1, TrustedServer = 2, Issuer = 3 };

struct CertificateEntry {
  std::string title;
  std::string detail;
  std::optional<std::string> connection;
  bool attention = false;
  CertificateKind kind = CertificateKind::Own;
  bool operator==(const CertificateEntry&) const = default;
};

// A certificate of the PKI folder's trusted, rejected or issuers list.
struct FolderCertificate {
  CertificateKind kind = CertificateKind::TrustedServer;
  opc_engine::CertificateSummary summary;
};
// Reads the three lists of the PKI folder (files that do not parse are left out). File work:
// the section runs it as a background job.
std::vector<FolderCertificate> scan_pki_certificates(const std::filesystem::path& pki_root);

// The PKI folder's certificates as the Certificates section last read them: scanned off the
// frame, again at most every 10 s while the section is shown.
struct FolderScan {
  std::optional<Job<std::vector<FolderCertificate>>> scan;
  std::vector<FolderCertificate> folder;
  double scanned_at = -1e9;  // UI clock, seconds
};

// Which connection accepted which certificate: (connection key, SHA-1 thumbprint).
using AcceptedCertificates = std::vector<std::pair<std::string, std::string>>;

// The section's list: the own certificate first (or the note that there is none), then the
// folder's certificates, rejected before trusted before issuers. A server certificate with
// fewer than 60 days left needs attention and says how many; a rejected one always does.
std::vector<CertificateEntry> certificate_entries(const std::optional<opc_engine::CertificateSummary>& own,
                                                  const std::vector<FolderCertificate>& folder,
                                                  const AcceptedCertificates& accepted, const ServerList& servers,
                                                  std::int64_t now_seconds);

struct CertificateGroup {
  CertificateKind kind;
  std::string title;
  std::string hint;
  char32_t icon = 0;
  std::vector<std::size_t> entries;  // into the list, in list order
};
// The groups in the order own, rejected, trusted servers, issuers; empty groups left out.
std::vector<CertificateGroup> certificate_groups(const std::vector<CertificateEntry>& entries);

// The two sections in a fixture run. The host and workstation names are canned; they are
// shown, never contacted.
std::vector<RecentWatchEntry> fixture_recent_watch_lists();
std::vector<CertificateEntry> fixture_certificates();

void watch_lists_section(App& app, ImVec2 min, ImVec2 max);
void certificates_section(App& app, ImVec2 min, ImVec2 max);

}  // namespace lumvar::app::shell::explore
