#pragma once
// What follows a watch-list file job: an opened file becomes a recent entry, a tab and, when a
// connection with a session is at hand, a subscription of its items; a saved file becomes a
// recent entry and the source of the subscription it was saved from. Runs once a frame.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lumvar/app/shell/watch/jobs.hpp"
#include "lumvar/app/shell/watch/resolve.hpp"
#include "opc_engine/model.hpp"

namespace lumvar::app::shell {
class App;
struct ServerEntry;
struct ServerList;
namespace items {
struct ConnectionInfo;
struct SubscriptionView;
}  // namespace items
}  // namespace lumvar::app::shell

namespace lumvar::app::shell::watch {

struct RecentWatchList {
  std::string path;
  std::string text;  // as read, or as written
  std::expected<opc_core::WatchList, std::string> list;
  std::optional<ResolutionReport> report;
};

inline constexpr std::size_t kRecentWatchLists = 8;

struct RecentWatchLists {
  std::vector<std::string> paths;  // newest first
  std::map<std::string, RecentWatchList> entries;
  // Puts the path first (once), keeps at most eight paths, replaces an earlier entry.
  void remember(RecentWatchList entry);
  const RecentWatchList* find(std::string_view path) const;
};

namespace job {
struct Open {
  Job<OpenResult> job;
  std::string path;
};
struct Save {
  Job<SaveResult> job;
  std::string path;
  std::string server;
  opc_core::WatchList list;
  opc_engine::SubId sub;
};
}  // namespace job
using PendingWatchJob = std::variant<job::Open, job::Save>;

struct DeadbandEntry {
  opc_core::Deadband::Kind kind = opc_core::Deadband::Kind::Absolute;
  double value = 0;
  friend bool operator==(const DeadbandEntry&, const DeadbandEntry&) = default;
};
using NodeKey = std::string;  // the NodeId's text

// The command a list's resolved items make, and the labels and deadbands kept beside it (they
// are not sent to the server).
struct BuiltSubscription {
  opc_engine::cmd::CreateSubscription command;
  std::map<NodeKey, std::string> labels;
  std::map<NodeKey, DeadbandEntry> deadbands;
};
BuiltSubscription build_subscription(const opc_core::WatchList& list,
                                     const std::vector<std::expected<opc_core::NodeId, std::string>>& resolved,
                                     opc_engine::ConnId conn, opc_engine::SubId sub, std::uint32_t& last_handle);

using SubKey = std::pair<std::string, std::uint32_t>;  // (connection key, subscription id)

struct WatchState {
  std::vector<PendingWatchJob> jobs;  // in start order
  RecentWatchLists recent;
  std::map<SubKey, std::string> sources;  // the file a subscription came from or was saved to
  std::map<SubKey, std::map<NodeKey, std::string>> labels;
  std::map<SubKey, std::map<NodeKey, DeadbandEntry>> deadbands;
};

// The file name shown in notices: the last path component, or the whole text.
std::string watch_file_name(const std::string& path);

// A subscription as a watch list: its name and interval, the server's own namespace as the list's
// applicationUri, each item's node by namespace URI (through aliases the list declares), label,
// requested sampling and queue size. Items whose namespace the server's table does not name are
// left out.
opc_core::WatchList watch_list_from_subscription(const items::ConnectionInfo& conn, const items::SubscriptionView& sub);

// The list to save, or the sentence that says why it cannot be: the first item whose node the
// server's table cannot write ("{name} ({node}) cannot be saved: {reason}"), then what the
// writer refuses.
std::expected<opc_core::WatchList, std::string> watch_list_to_save(const items::ConnectionInfo& conn,
                                                                    const items::SubscriptionView& sub);

// The file name proposed for a subscription saved as a watch list: its name as a slug (letters
// and digits lower-cased, runs of anything else one "-"), "watch-list" when nothing is left.
std::string default_watch_list_name(std::string_view subscription_name);

// The frame step: handles every job that answered, in start order; leaves the others.
void watch_flow(App& app);

// The connection the watch-list band subscribes on: the server the user is on (`current`, the
// one of the last page shown that belongs to a server) while its session is up, else the first
// server whose session is up.
const ServerEntry* band_target(const ServerList& servers, std::string_view current);
// The servers a watch list can be subscribed on from its band: those whose session is up, in
// list order.
std::vector<const ServerEntry*> band_choices(const ServerList& servers);
// Subscribes a loaded watch list's items on `server`, or on the band's target when it is empty;
// an entry that holds no list subscribes nothing.
void subscribe_watch_list(App& app, const std::string& path, const std::string& server = {});

// Starts the jobs (the shell's side): a save takes a copy of the list.
void start_open(App& app, std::string path);
void start_save(App& app, std::string path, std::string server, opc_engine::SubId sub, opc_core::WatchList list);

}  // namespace lumvar::app::shell::watch
