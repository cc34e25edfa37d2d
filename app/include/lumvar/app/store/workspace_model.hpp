#pragma once
// The GUI's read-only model of the workspace: sites, one row per saved connection (and the
// bench simulator's), the problems they raise, the own certificate's entry and each
// connection's node cache with browse paths. Rebuilt from the store, the opened connections
// and the engine's records; unchanged node caches are kept from the previous rebuild.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumvar/app/store/status_model.hpp"
#include "lumvar/app/store/workspace.hpp"
#include "opc_core/value.hpp"
#include "opc_engine/shared.hpp"

namespace lumvar::app::store {

struct BrowseStep {
  std::uint16_t namespace_index = 0;
  std::string name;
  bool operator==(const BrowseStep&) const = default;
};
using BrowseSteps = std::vector<BrowseStep>;

// Paths deeper than this are not followed: a server whose references loop would otherwise
// give ever longer paths.
inline constexpr std::size_t kBrowsePathLimit = 32;

struct NodeEntry {
  std::string label;
  std::string browse_name;
  std::optional<std::string> type_definition_name;
  std::vector<opc_core::NodeId> children;
  bool children_loaded = false;
  std::uint8_t node_class = 0;  // 1 Object ... 8 View, 0 Unspecified
  std::optional<BrowseSteps> path;  // from the Objects folder; none when the walk did not reach it
};

struct BrowsePathIndex {
  std::uint64_t generation = 0;
  std::unordered_map<opc_core::NodeId, NodeEntry, opc_core::NodeIdHasher> nodes;

  const NodeEntry* find(const opc_core::NodeId& id) const {
    const auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : &it->second;
  }
};

// What the rebuild keeps between calls so that unchanged node caches are not walked again.
struct ModelCache {
  struct Browse {
    std::uint64_t tree_revision = 0;
    std::size_t tree_size = 0;
    std::uint64_t entry_stamp = 0;
    std::shared_ptr<const BrowsePathIndex> index;
  };
  std::uint64_t rebuilds = 0;  // the last generation handed out
  std::map<std::uint32_t, Browse> browse;  // by ConnId
};

// The node cache of one connection: the cached index while the record's browse cache and the
// entry's stamp are unchanged, else a fresh walk depth first from the Objects folder.
std::shared_ptr<const BrowsePathIndex> browse_path_index(ModelCache& cache, const opc_engine::ConnectionRecord& record,
                                                         std::uint64_t entry_stamp);

struct SiteEntry {
  std::string slug;
  std::string name;
  bool operator==(const SiteEntry&) const = default;
};

struct ConnectionRow {
  std::string id;
  std::string name;
  std::string initials;
  Rgba colour;
  std::uint64_t site = 0;
  std::uint8_t login_kind = 0;  // 0 anonymous, 1 user name, 2 certificate
  std::string login_text;
  std::uint8_t guard = 0;  // 0 none, 1 live plant, 2 read only
  bool confirm_writes = true;
  bool read_back = true;
  bool bench = false;
  bool saved = false;
  std::string status;
  bool connected = false;
  StatusTone tone = StatusTone::Idle;
  std::optional<std::string> failure;
  std::string endpoint_url;
  std::string host;
  std::uint16_t port = 4840;
  std::string policy;
  std::uint8_t mode = 0;  // 0 None, 1 Sign, 2 SignAndEncrypt
  std::optional<std::uint64_t> connected_for_ms;
  std::optional<std::uint32_t> round_trip_ms;
  std::uint32_t unacked_alarms = 0;
  std::vector<SubscriptionSummary> subscriptions;
  std::shared_ptr<const std::vector<std::string>> namespaces;
  std::shared_ptr<const BrowsePathIndex> paths;
};

struct ClientCertificateEntry {
  std::string title;
  std::string detail;
  bool operator==(const ClientCertificateEntry&) const = default;
};

struct WorkspaceModel {
  std::vector<SiteEntry> sites;
  std::vector<ConnectionRow> rows;
  std::vector<Problem> problems;
  std::optional<ClientCertificateEntry> client_certificate;
  std::optional<std::string> bench_status;
  std::uint64_t revision = 0;

  const ConnectionRow* row(std::string_view id) const {
    for (const auto& r : rows)
      if (r.id == id) return &r;
    return nullptr;
  }
};

// A connection the application opened: which saved profile, under which ConnId, with the
// session's overrides.
struct OpenedConnection {
  std::string profile_id;
  opc_engine::ConnId conn;
  std::uint64_t stamp = 0;              // moves when what the entry adds to the node cache changes
  std::optional<std::uint8_t> guard;    // replaces the profile's guard
  std::optional<std::pair<bool, bool>> safety;  // confirm writes, read back
  std::map<std::uint32_t, std::string> names;    // subscription names by SubId
  std::map<std::uint32_t, std::string> sources;  // watch-list files by SubId
};

struct ModelInputs {
  std::optional<std::string> bench_status;
  std::span<const OpenedConnection> opened;
  std::span<const opc_engine::ConnectionRecord> records;
  const Store* store = nullptr;
  bool bench_present = false;
  std::optional<opc_engine::CertificateSummary> own_certificate;
  // The monotonic clock for the connected time; absent: the system's.
  std::optional<opc_engine::MonoTime> mono_now;
};

WorkspaceModel rebuild_workspace_model(ModelCache& cache, const ModelInputs& in);

// The own certificate as the Certificates section lists it; without one it says so rather
// than naming a certificate that does not exist.
ClientCertificateEntry client_certificate_entry(const std::optional<opc_engine::CertificateSummary>& own);

// "User <name>", "X.509 <subject>" or "Anonymous".
std::string login_label(std::uint8_t login_kind, std::string_view login_text);

}  // namespace lumvar::app::store
