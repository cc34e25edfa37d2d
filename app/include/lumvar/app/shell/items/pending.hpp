#pragma once
// Pending item operations and their resolution, window-free: each frame the shell hands the
// engine's answers and records to these steps, which give held values and notices.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumvar/app/platform/file_dialog.hpp"
#include "lumvar/app/shell/items/csv.hpp"
#include "lumvar/app/shell/items/model.hpp"
#include "lumvar/app/shell/items/ops.hpp"
#include "lumvar/app/shell/toast.hpp"
#include "opc_core/watch_list.hpp"
#include "opc_engine/shared.hpp"

namespace lumvar::app::shell {
class App;
}

namespace lumvar::app::shell::items {

using Instant = std::chrono::steady_clock::time_point;

// How long a request waits for an answer the engine may have dropped from its bounded queue.
inline constexpr std::chrono::seconds kAnswerDeadline{30};

struct PendingRead {
  std::string server;
  opc_engine::SubId sub;
  std::vector<opc_engine::ItemHandle> handles;
  Instant started{};
  opc_engine::RequestId request;
};

struct HeldBatch {
  std::string server;
  opc_engine::SubId sub;
  std::vector<std::pair<opc_engine::ItemHandle, HeldValue>> values;
};

struct PendingIntervalChange {
  std::string name;
  double requested_ms = 0;
  opc_engine::MonoTime sent_at{};  // engine errors from before the send are not its answer
  opc_engine::ConnId conn;
  opc_engine::SubId sub;
  Instant started{};
  // The server held none of the subscription, and the change was kept for it: told once.
  bool kept_told = false;
};

// Items sent to be added to a subscription, followed in its record: the notice says what the
// server made of them, and while the engine keeps them for a subscription the server does not
// hold, that they are kept.
struct PendingItemsAdd {
  std::string what;    // the notices' subject: "Filter 2 DP", "3 items"
  std::string name;    // the subscription's
  std::string detail;  // the notice's once the server holds every one of them
  opc_engine::ConnId conn;
  opc_engine::SubId sub;
  std::vector<opc_engine::ItemHandle> handles;
  // Since when the items wait for the server's answer: the send, or the last time they were seen
  // kept (the server answers only once it holds the subscription again).
  Instant waiting_since{};
  bool kept_told = false;
};

enum class Poll : std::uint8_t { Waiting, Done };

// Resolves a Read now: answer -> held values and a notice; no answer past the deadline -> a
// failure notice.
Poll on_read_now_done(const PendingRead& r, const std::unordered_map<opc_engine::RequestId, opc_engine::AnswerEntry>& answers,
                      Instant now, std::vector<HeldBatch>& batches, std::vector<Notice>& notices);

// Resolves an interval change against the engine's subscription record and error queue.
Poll on_modify_subscription_done(PendingIntervalChange& p, const std::vector<opc_engine::ConnectionRecord>& records,
                                 const std::deque<opc_engine::EngineErrorRecord>& errors, Instant now,
                                 std::vector<Notice>& notices);

// Resolves items added against the subscription's record: Active with a server id, added;
// Failed, not added with the status; Pending while the subscription is kept, kept (told once, and
// followed on); none of these past the deadline, a failure.
Poll on_add_items_done(PendingItemsAdd& p, const std::vector<opc_engine::ConnectionRecord>& records, Instant now,
                       std::vector<Notice>& notices);

// A save or open panel that is still open, with what its answer is for.
struct PendingDialog {
  enum class Kind : std::uint8_t { ExportCsv, SaveWatchList, OpenWatchList };
  Kind kind = Kind::ExportCsv;
  platform::PendingFileDialog dialog;
  std::string server;
  opc_engine::SubId sub;
  std::string text;  // the CSV text
  std::size_t rows = 0;
  opc_core::WatchList list;
};

struct ItemOps {
  std::vector<PendingDialog> dialogs;
  platform::FileDialogRunner dialog_runner;  // empty: the platform's panel
  std::vector<PendingRead> reads;
  std::vector<PendingIntervalChange> interval_changes;
  std::vector<PendingItemsAdd> item_adds;
  std::vector<Job<CsvJobResult>> csv_jobs;
  std::uint64_t next_request = 1u << 20;  // apart from the shell's own request ids
};

// The shell's side: applies one queued op (sending through the app) and, each frame,
// resolves what is pending and stores held values in the page states.
void apply_op(App& app, Op& op);
void poll_ops(App& app);

}  // namespace lumvar::app::shell::items
