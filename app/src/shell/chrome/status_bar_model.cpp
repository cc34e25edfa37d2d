/*
 * Decides what the status bar says and how wide each part is, without drawing anything.
 * status_segments builds the list in display order from the server list and the front tab,
 * measuring through a callback, then stretches the spacer or shrinks segments to fit the bar. The
 * remaining functions supply the tooltip text and the timing of the publishing flash, with the
 * previous state and the current time passed in by the caller.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lumvar/app/shell/chrome/status_bar.hpp"
#include "lumvar/app/shell/format.hpp"
#include "opc_engine/shared.hpp"

namespace lumvar::app::shell::chrome {

// Null means there is no front tab, its tab has no server, or the server is not in the list;
// status_segments then shows the workspace texts.
const ServerEntry* context_row(const Tab* front, const ServerList& servers) {
  if (!front) return nullptr;
  const auto key = tab_server(*front);
  return key ? find_server(servers, *key) : nullptr;
}

namespace {

std::string security_text(const ServerEntry& row) {
  // From tone 4 upward the state text replaces the security mode.
  if (row.tone >= 4) return row.state_text;
  switch (row.mode) {
    case 0: return "No security";
    case 1: return fmt::format("{} \xC2\xB7 Sign", row.policy);
    default: return fmt::format("{} \xC2\xB7 Sign & Encrypt", row.policy);
  }
}

// The result points into the row's own subscriptions, so it is valid only while the server list
// stays unchanged.
const SubscriptionEntry* front_subscription(const Tab* front, const ServerEntry* row) {
  const auto* t = front ? std::get_if<tab::Subscription>(front) : nullptr;
  if (!t || !row) return nullptr;
  for (const auto& s : row->subscriptions) {
    if (s.sub == t->sub) return &s;
  }
  return nullptr;
}

}  // namespace

std::vector<Segment> status_segments(float bar_width, const StatusInputs& in, const MeasureText& measure) {
  const ServerList& list = *in.servers;
  const ServerEntry* row = context_row(in.front, list);
  const bool wide = bar_width > 960;
  std::vector<Segment> out;
  auto add = [&](SegmentKind k, std::string text, float extra, SegmentFont f = SegmentFont::Label) {
    // The text must be measured before it is moved into the segment.
    const float w = measure(text, f) + extra;
    out.push_back(Segment{k, std::move(text), {}, w});
  };
  if (row) {
    add(SegmentKind::Context, row->name, 14, SegmentFont::Name);
    out.back().security = security_text(*row);
    // Together with the 14 above this adds 34: the 21 px before the name, a gap of 6 and 7 px at
    // the end, as status_bar draws it.
    out.back().width += measure(out.back().security, SegmentFont::Label) + 20;
  } else {
    add(SegmentKind::Context, "Workspace", 14, SegmentFont::Name);
  }
  if (!list.servers.empty()) {
    const auto good = std::count_if(list.servers.begin(), list.servers.end(), [](const ServerEntry& s) { return s.tone == 0; });
    add(SegmentKind::Connected, fmt::format("{} of {} connected", good, list.servers.size()), 32);
  }
  std::string publishing = "Publishing paused";
  if (in.publishing) {
    const SubscriptionEntry* sub = front_subscription(in.front, row);
    // An event subscription shows no interval, and neither does a tab that is not a subscription.
    publishing = sub && !sub->events ? fmt::format("Publishing \xC2\xB7 {}", format_interval_ms(sub->revised_ms)) : "Publishing";
  }
  add(SegmentKind::Publishing, std::move(publishing), 26);
  if (wide && row && row->tone == 0) {
    std::string user = row->login_text;
    if (in.connected_for_ms) user += " \xC2\xB7 " + format_duration_ms(*in.connected_for_ms);
    add(SegmentKind::User, std::move(user), 32);
  }
  const auto counted = std::count_if(list.problems.begin(), list.problems.end(),
                                     [](const ProblemEntry& p) { return p.severity <= 1; });
  add(SegmentKind::Problems, fmt::format("{} {}", counted, counted == 1 ? "problem" : "problems"), 32);
  if (wide && row && (row->guard == 1 || row->guard == 2)) {
    add(SegmentKind::Guard, row->guard == 2 ? "Read-only" : "Live plant: writes ask for the name", 34);
  }
  out.push_back(Segment{SegmentKind::Spacer, {}, {}, 0});
  if (row) add(SegmentKind::Endpoint, row->url, 14, SegmentFont::Mono);
  if (wide && row && row->tone == 0 && row->round_trip_ms) {
    add(SegmentKind::RoundTrip, fmt::format("{} ms", static_cast<std::int64_t>(std::llround(*row->round_trip_ms))), 32);
  }
  if (!row) {
    add(SegmentKind::Totals,
        fmt::format("{} \xC2\xB7 {}", count_noun(list.servers.size(), "server", "servers"),
                    count_noun(list.sites.size(), "site", "sites")),
        14);
  }
  static constexpr std::string_view kNotations[] = {"Namespace index", "Namespace URI", "Browse path"};
  // Notation values above 2 are read as the last name, which keeps the index inside the table.
  add(SegmentKind::Notation, std::string(kNotations[std::min<std::uint8_t>(in.notation, 2)]), 32);

  // Layout.
  const float available = bar_width - 16;
  // The list is never empty here, so size() - 1 cannot wrap around. Eight segments count 14 px of
  // gaps.
  float needed = 2.0f * static_cast<float>(out.size() - 1);
  for (const auto& s : out) needed += s.width;
  auto find = [&](SegmentKind k) {
    return std::find_if(out.begin(), out.end(), [k](const Segment& s) { return s.kind == k; });
  };
  if (needed <= available) {
    // Giving all the slack to the spacer pushes the segments after it against the right edge.
    find(SegmentKind::Spacer)->width = available - needed;
    return out;
  }
  // The URL gives way first, down to 64, then the context, down to 0. With 100 missing and a URL
  // 120 wide, the URL gives 56 and the context 44. Whatever is still missing is left to the
  // caller's clipping.
  float missing = needed - available;
  if (auto url = find(SegmentKind::Endpoint); url != out.end() && url->width > 64) {
    const float give = std::min(missing, url->width - 64);
    url->width -= give;
    missing -= give;
  }
  if (missing > 0 && row) {
    auto ctx = find(SegmentKind::Context);
    ctx->width -= std::min(missing, ctx->width);
  }
  return out;
}

std::optional<std::string> user_tooltip(std::string_view login_text, std::optional<std::int64_t> connected_for_ms) {
  if (!connected_for_ms) return std::nullopt;
  return fmt::format("Session as {}, open for {}", login_text, format_duration_ms(*connected_for_ms));
}

std::uint64_t publish_activity(const opc_engine::ConnectionRecord& record) {
  std::uint64_t n = record.events_total;
  for (const auto& sub : record.subscriptions) {
    for (const auto& item : sub.items) n += item.notifications;
  }
  return n;
}

PublishFlash next_publish_flash(const std::optional<PublishFlash>& before, std::uint64_t activity, bool publishing,
                                double now) {
  // Minus infinity means no flash yet: the first call only records a baseline, and the first rise
  // after it flashes at once.
  PublishFlash f{activity, -std::numeric_limits<double>::infinity(), publishing};
  if (before) {
    // Flashes start at least 4 s apart. After one at 10 s, a rise at 12 s is only recorded, and
    // one at 14 s flashes again. A falling total just becomes the new baseline.
    f.flash_at = activity > before->activity && now - before->flash_at >= 4.0 ? now : before->flash_at;
    // Resuming flashes at once, but only if something has flashed before.
    if (!before->publishing && publishing && std::isfinite(f.flash_at)) f.flash_at = now;
  }
  return f;
}

bool flash_visible(const PublishFlash& f, double now) { return f.publishing && now - f.flash_at < kFlashSeconds; }

}  // namespace lumvar::app::shell::chrome
