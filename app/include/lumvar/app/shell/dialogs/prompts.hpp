#pragma once
// The small modal prompts: naming a site, acknowledging or confirming a condition on a live
// plant, adding items to a subscription. What they check and what they send is here, free of
// the window; the views only draw these states and call these steps.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvar/app/shell/alarms/model.hpp"
#include "lumvar/app/store/workspace.hpp"
#include "opc_core/value.hpp"
#include "ui_kit/theme.hpp"

namespace lumvar::app::shell::dialogs {

// A notice a prompt raises; the frame shows it after drawing.
struct PendingNotice {
  std::string title;
  std::string detail;
  char32_t glyph = 0;
};

// ---- site prompt ---------------------------------------------------------------------------

struct SitePrompt {
  std::string name;
  std::optional<std::string> renaming;  // the site being renamed; none: a new site
  std::optional<std::string> error;
  bool focus = true;
};

struct SiteWording {
  std::string_view title;
  std::string_view button;
  std::string_view notice_title;
};
SiteWording site_wording(const SitePrompt& p);

// Checks the typed name, edits the workspace and saves it. The notice on success (the prompt
// closes); otherwise the prompt's error is set and it stays open. No store: the fixture.
std::optional<PendingNotice> submit_site_prompt(SitePrompt& p, store::Store* store);

// ---- condition acknowledge and confirm -----------------------------------------------------

struct ConditionPrompt {
  alarms::ConditionMethodRequest request;
  std::string connection_name;
  std::string badge;
  ui_kit::Color32 colour = ui_kit::Color32::rgb(79, 162, 90);
  std::string typed;
  bool focus = true;
  // A live plant asks for the typed guard word; a connection that only confirms writes asks for
  // the plain confirmation.
  bool live_plant = true;
};

std::string_view condition_method_name(bool confirm);
// The word a live plant's guard asks for: the condition's name, or its NodeId text when the
// condition has no name, so the guard is never an empty word.
std::string condition_guard_word(const alarms::ConditionMethodRequest& r);
// Whether the prompt's button may send: once the guard word is typed on a live plant, at once
// otherwise.
bool condition_prompt_ready(const ConditionPrompt& p);
// "Acknowledge Pump 3 on Plant A?"
std::string condition_prompt_title(const ConditionPrompt& p);
// "Acknowledge i=9111 · EventId 0a1b…": the method and the EventId as lower-case hex.
std::string condition_sends_text(const alarms::ConditionMethodRequest& r);
// The comment in double quotation marks, or "none".
std::string condition_comment_text(std::string_view comment);

// Whether the typed answer, without white space around it, is the word exactly.
bool guard_matches(std::string_view typed, std::string_view word);

// ---- add items -------------------------------------------------------------------------------

struct AddItemsPrompt {
  std::string connection_key;
  std::string subscription_name;
  std::vector<std::string> namespaces;  // index = namespace index, as the server reported them
  std::string node_ids_text;
  std::string sampling_text = "-1";
  std::string queue_text = "1";
  std::optional<std::string> error;
  std::vector<opc_core::NodeId> monitored;
  std::uint32_t subscription_id = 0;
  bool focus = true;
};

// What "Add items" sends: every NodeId once, in line order, with one sampling interval (ms;
// -1 follows the publishing interval) and one queue size.
struct AddItemsRequest {
  std::string connection_key;
  std::vector<opc_core::NodeId> nodes;
  double sampling_ms = -1;
  std::uint32_t subscription_id = 0;
  std::uint32_t queue_size = 1;
  std::size_t already_monitored = 0;  // lines left out because the subscription has them
};

inline constexpr std::uint32_t kQueueSizeLimit = 100'000;

// Reads the prompt: lines, then the sampling interval, then the queue size; the first failure
// is the text the prompt shows.
std::expected<AddItemsRequest, std::string> check_add_items(const AddItemsPrompt& p);
// "{count} already monitored" naming the subscription, when lines were left out.
std::optional<PendingNotice> already_monitored_notice(const AddItemsRequest& r, std::string_view subscription_name);

}  // namespace lumvar::app::shell::dialogs
