/*
 * Turns what was typed into the site, condition and add-items prompts into an accepted result or
 * an error text, without drawing anything. The site path edits the store in place, saves it and
 * returns a notice; a refusal leaves its reason in the prompt. The condition path builds the texts
 * shown before sending and decides, by the guard word, whether sending is allowed. The add-items
 * path leaves its prompt untouched and returns a request or an error, so sending is a separate
 * step.
 */
#include "lumvar/app/shell/dialogs/prompts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "lumvar/app/shell/history/model.hpp"
#include "opc_core/node_id_text.hpp"
#include "ui_kit/palette.hpp"

namespace lumvar::app::shell::dialogs {

namespace {

std::string_view trim_ascii(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_site(const store::Store& store, std::string_view name) {
  return std::any_of(store.sites.begin(), store.sites.end(),
                     [&](const std::string& s) { return store::equal_ignoring_ascii_case(s, name); });
}

}  // namespace

SiteWording site_wording(const SitePrompt& p) {
  if (p.renaming) return {"Rename site", "Rename", "Site renamed"};
  return {"New site", "Create site", "Site created"};
}

// Returns a notice only when the change is saved. Every other way out sets p.error and returns
// nothing, with the sites as they were.
std::optional<PendingNotice> submit_site_prompt(SitePrompt& p, store::Store* store) {
  const std::string name(trim_ascii(p.name));
  if (!store) {
    p.error = "This run shows the fixture: sites are not saved.";
    return std::nullopt;
  }
  // A save that fails takes the edit back: the explorer never shows a site that is not on disk.
  const std::vector<std::string> sites_before = store->sites;
  // Kept by position, which is enough because nothing here adds, removes or reorders profiles.
  std::vector<std::string> profile_sites_before;
  for (const auto& profile : store->profiles) profile_sites_before.push_back(profile.site);
  if (p.renaming) {
    const std::string& old = *p.renaming;
    // Only another site's name is taken: a rename that changes the letter case passes.
    const bool taken = std::any_of(store->sites.begin(), store->sites.end(), [&](const std::string& s) {
      return store::equal_ignoring_ascii_case(s, name) && !store::equal_ignoring_ascii_case(s, old);
    });
    if (taken) {
      p.error = "A site with that name exists.";
      return std::nullopt;
    }
    if (name.empty()) {
      p.error = "Give the site a name.";
      return std::nullopt;
    }
    for (auto& s : store->sites) {
      if (s == old) s = name;
    }
    // Profiles refer to their site by name, so they have to follow the rename or they would point
    // at a site that is gone.
    for (auto& profile : store->profiles) {
      if (profile.site == old) profile.site = name;
    }
  } else {
    if (name.empty()) {
      p.error = "Give the site a name.";
      return std::nullopt;
    }
    if (is_site(*store, name)) {
      p.error = "A site with that name exists.";
      return std::nullopt;
    }
    store->sites.push_back(name);
  }
  if (auto saved = store->save(); !saved) {
    store->sites = sites_before;
    for (std::size_t i = 0; i < store->profiles.size() && i < profile_sites_before.size(); ++i) {
      store->profiles[i].site = profile_sites_before[i];
    }
    p.error = fmt::format("The workspace could not be saved: {}", saved.error());
    return std::nullopt;
  }
  return PendingNotice{std::string(site_wording(p).notice_title), name, 0xE226};
}

std::string_view condition_method_name(bool confirm) { return confirm ? "Confirm" : "Acknowledge"; }

std::string condition_prompt_title(const ConditionPrompt& p) {
  return fmt::format("{} {} on {}?", condition_method_name(p.request.confirm), p.request.source_name,
                     p.connection_name);
}

// Each byte becomes two hex digits, leading zero included: the bytes 0x0a and 0xff read "0aff".
std::string condition_sends_text(const alarms::ConditionMethodRequest& r) {
  std::string hex;
  hex.reserve(r.event_id.size() * 2);
  for (const auto b : r.event_id) hex += fmt::format("{:02x}", static_cast<unsigned>(b));
  return fmt::format("{} {} \xC2\xB7 EventId {}", condition_method_name(r.confirm), r.confirm ? "i=9113" : "i=9111",
                     hex);
}

std::string condition_comment_text(std::string_view comment) {
  return comment.empty() ? std::string("none") : fmt::format("\"{}\"", comment);
}

// Blanks around the typed text are forgiven, but letter case is not.
bool guard_matches(std::string_view typed, std::string_view word) { return ui_kit::unicode_trim(typed) == word; }

// A blank display name would leave nothing to type, so the condition's NodeId takes its place.
std::string condition_guard_word(const alarms::ConditionMethodRequest& r) {
  if (!ui_kit::unicode_trim(r.display_name).empty()) return r.display_name;
  return opc_core::fmt_node_id_text(r.condition_id);
}

bool condition_prompt_ready(const ConditionPrompt& p) {
  return !p.live_plant || guard_matches(p.typed, condition_guard_word(p.request));
}

std::expected<AddItemsRequest, std::string> check_add_items(const AddItemsPrompt& p) {
  AddItemsRequest r;
  r.connection_key = p.connection_key;
  r.subscription_id = p.subscription_id;
  const opc_core::NamespaceTable table(p.namespaces);
  const std::string_view text = p.node_ids_text;
  std::size_t line_number = 0;
  // The test is "at most the size" so that a last line without a line break is read too. For
  // "a\nb", start goes 0, 2, 4, and 4 is past the size of 3.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t found = text.find('\n', start);
    const std::size_t end = found == std::string_view::npos ? text.size() : found;
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;  // blank lines and comments count too
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = ui_kit::unicode_trim(line);
    if (line.empty() || line.front() == '#') continue;
    auto node = history::parse_node_id_entry(line, table);
    // The first line that cannot be parsed refuses the whole request, so nothing is added in part.
    if (!node) return std::unexpected(fmt::format("Line {}: {}", line_number, node.error()));
    // Nodes already monitored are counted for the notice; a node typed twice is kept once and not
    // counted.
    if (std::find(p.monitored.begin(), p.monitored.end(), *node) != p.monitored.end()) {
      ++r.already_monitored;
    } else if (std::find(r.nodes.begin(), r.nodes.end(), *node) == r.nodes.end()) {
      r.nodes.push_back(std::move(*node));
    }
  }
  if (r.nodes.empty()) {
    if (r.already_monitored > 0) return std::unexpected(fmt::format("{} is monitoring these already.", p.subscription_name));
    return std::unexpected("Type the NodeId of a variable, one per line, for example ns=2;s=Storage.T301.Level.");
  }
  {
    const std::string_view t = trim_ascii(p.sampling_text);
    double v = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text has to be used up, so "100ms" is refused. from_chars also reads "inf" and
    // "nan", which is why the value must be finite.
    if (t.empty() || ec != std::errc{} || ptr != t.data() + t.size() || !std::isfinite(v) || v < -1) {
      return std::unexpected(
          "Sampling interval is -1 (the publishing interval), 0 (as fast as the server can) or a number of "
          "milliseconds.");
    }
    r.sampling_ms = v;
  }
  {
    std::string_view t = trim_ascii(p.queue_text);
    // from_chars takes no plus sign, so one is removed first: "+5" reads as 5, while "++5" fails
    // the digits test.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::uint32_t v = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    const bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A number too large for 32 bits is reported through ec, and the range test refuses 0 and
    // anything over the limit.
    if (!digits || ec != std::errc{} || ptr != t.data() + t.size() || v < 1 || v > kQueueSizeLimit) {
      return std::unexpected("Queue size is a whole number from 1 to 100,000.");
    }
    r.queue_size = v;
  }
  return r;
}

std::optional<PendingNotice> already_monitored_notice(const AddItemsRequest& r, std::string_view subscription_name) {
  if (r.already_monitored == 0) return std::nullopt;
  return PendingNotice{fmt::format("{} already monitored", r.already_monitored), std::string(subscription_name),
                       0xE0F9};
}

}  // namespace lumvar::app::shell::dialogs
