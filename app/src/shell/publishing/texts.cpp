#include "lumvar/app/shell/publishing/texts.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/items/rows.hpp"

namespace lumvar::app::shell::publishing {

using items::whole_ms;

namespace {

constexpr const char* kDash = "\xE2\x80\x94";  // an unanswered grid cell
constexpr const char* kDot = " \xC2\xB7 ";

Segment plain(std::string t, Role r) { return Segment{std::move(t), r, false, false}; }

}  // namespace

Segments requested_revised_text(std::string requested, std::optional<std::string> revised, std::string unit,
                                 bool differs) {
  Segments s;
  s.push_back({std::move(requested), Role::Text});
  s.push_back({" \xE2\x86\x92 ", Role::Faint});
  if (revised) {
    s.push_back({std::move(*revised), differs ? Role::Warning : Role::Text, differs});
  } else {
    s.push_back({"-", Role::Faint});
  }
  if (!unit.empty()) s.push_back({std::move(unit), Role::Text});
  return s;
}

Segments count_pair_text(std::optional<std::uint32_t> requested, std::optional<std::uint32_t> revised) {
  return requested_revised_text(requested ? fmt::format("{}", *requested) : std::string("-"),
                                revised ? std::optional<std::string>(fmt::format("{}", *revised)) : std::nullopt, "",
                                requested && revised && *requested != *revised);
}

std::string latency_text(Nanos d) {
  const double ms = static_cast<double>(d.count()) / 1e6;
  if (ms < 10) return fmt::format("{:.1f} ms", ms);
  if (ms < 1000) return fmt::format("{:.0f} ms", ms);
  return fmt::format("{:.1f} s", ms / 1000);
}

std::string last_message_text(const LastMessage& m) {
  std::string t;
  switch (m.kind) {
    case opc_engine::PublishKind::DataChange: t = fmt::format("seq {}", m.sequence); break;
    case opc_engine::PublishKind::KeepAlive: t = "keep-alive"; break;
    case opc_engine::PublishKind::StatusChange: t = fmt::format("status change{}seq {}", kDot, m.sequence); break;
  }
  return m.republished ? fmt::format("{}{}republished", t, kDot) : t;
}

std::array<InspectorSection, 2> inspector_sections(const Model& m, const std::string& connection_name) {
  std::array<InspectorSection, 2> s;
  s[0].title = "CreateSubscription";
  s[0].hint = "requested \xE2\x86\x92 revised";
  const bool differs = m.revised_ms && std::abs(*m.revised_ms - m.requested_ms) >= 0.5;
  s[0].rows.push_back({"PublishingInterval",
                       requested_revised_text(fmt::format("{}", whole_ms(m.requested_ms)),
                                              m.revised_ms ? std::optional<std::string>(fmt::format("{}", whole_ms(*m.revised_ms)))
                                                           : std::nullopt,
                                              " ms", differs)});
  s[0].rows.push_back({"MaxKeepAliveCount", count_pair_text(m.requested_keep_alive, m.revised_keep_alive)});
  s[0].rows.push_back({"LifetimeCount", count_pair_text(m.requested_lifetime, m.revised_lifetime)});
  Segments notifications{{fmt::format("{}", m.max_notifications), Role::Text}};
  if (m.max_notifications == 0) notifications.push_back({" no limit", Role::Faint});
  s[0].rows.push_back({"MaxNotificationsPerPublish", std::move(notifications)});
  s[0].rows.push_back({"Priority", {{fmt::format("{}", m.priority), Role::Text}}});
  s[0].rows.push_back({"PublishingEnabled", {{m.publishing_enabled ? "true" : "false", Role::Text}}});

  s[1].title = "Session";
  s[1].hint = connection_name;
  s[1].rows.push_back({"Outstanding Publish",
                       {{fmt::format("{} {}", m.outstanding, m.outstanding == 1 ? "request" : "requests"), Role::Text},
                        {fmt::format(" shared by {} {}", m.subscriptions,
                                     m.subscriptions == 1 ? "subscription" : "subscriptions"),
                         Role::Faint}}});
  if (m.latency_average && m.latency_p95) {
    s[1].rows.push_back(
        {"Publish latency",
         {{fmt::format("avg {}{}p95 {}", latency_text(*m.latency_average), kDot, latency_text(*m.latency_p95)),
           Role::Text}}});
  } else {
    s[1].rows.push_back({"Publish latency", {{"no answers yet", Role::Faint}}});
  }
  if (m.last) {
    s[1].rows.push_back(
        {"Last message",
         {{fmt::format("{}{}{}", last_message_text(*m.last), kDot, format_clock_time_ms(m.last->wall_ms)), Role::Text}}});
  } else {
    s[1].rows.push_back({"Last message", {{"none yet", Role::Faint}}});
  }
  s[1].rows.push_back({"Republished",
                       {{fmt::format("{} in the last minute", m.republished), Role::Text}, {" fetched again", Role::Faint}}});
  return s;
}

std::vector<Segments> inspector_notes(const Model& m) {
  std::vector<Segments> notes;
  notes.push_back({plain("A PublishRequest waits at the server until it has a message for it, so the latency is how "
                         "long requests were held: about the publishing interval times the requests outstanding.",
                         Role::Faint)});
  if (m.revised_lifetime) {
    const double lifetime = m.effective_ms() * static_cast<double>(*m.revised_lifetime);
    notes.push_back({plain("If ", Role::Faint), Segment{format_interval_ms(whole_ms(lifetime)), Role::Muted},
                     plain(" pass without a PublishRequest the server deletes the subscription.", Role::Faint)});
  }
  return notes;
}

std::vector<LegendEntry> timeline_legend(bool any_status_change, bool any_republished) {
  std::vector<LegendEntry> l{{"data change", MarkKind::Bar, Role::Accent},
                             {"keep-alive", MarkKind::HollowCircle, Role::Faint},
                             {"overflow", MarkKind::Bar, Role::Warning}};
  if (any_republished) l.push_back({"republished", MarkKind::Diamond, Role::Accent});
  if (any_status_change) l.push_back({"status change", MarkKind::FilledCircle, Role::Danger});
  l.push_back({"PublishRequest", MarkKind::Tick, Role::Text});
  return l;
}

std::string timeline_event_label(const opc_engine::PublishRecord& e) {
  const std::string latency =
      e.publish_latency
          ? fmt::format("{}{} ms", kDot, std::chrono::duration_cast<std::chrono::milliseconds>(*e.publish_latency).count())
          : std::string();
  std::string t;
  switch (e.kind) {
    case opc_engine::PublishKind::DataChange:
      t = fmt::format("seq {}{}{} {}{}{}", e.sequence_number, kDot, e.data_change_count,
                      e.data_change_count == 1 ? "value" : "values",
                      e.overflow_count != 0 ? fmt::format("{}{} overflow", kDot, e.overflow_count) : std::string(),
                      latency);
      break;
    case opc_engine::PublishKind::KeepAlive:
      t = fmt::format("keep-alive{}next seq {}{}", kDot, e.sequence_number, latency);
      break;
    case opc_engine::PublishKind::StatusChange:
      t = fmt::format("status change{}seq {}{}", kDot, e.sequence_number, latency);
      break;
  }
  return e.republished ? fmt::format("republished{}{}", kDot, t) : t;
}

std::optional<float> timeline_x(float plot_left, float plot_right, double age_s) {
  const double a = std::max(0.0, age_s);
  const double x = plot_right - (plot_right - plot_left) * std::min(a / 10, 1.5);
  if (x < plot_left) return std::nullopt;
  return static_cast<float>(x);
}

float timeline_bar_height(std::uint32_t values) { return std::min(1.2f * static_cast<float>(values) + 5, 18.0f); }

std::string timeline_lane_name(const std::optional<std::string>& name, opc_engine::SubId sub) {
  if (!name) return fmt::format("sub {}", sub.value);
  // Count code points, not bytes, so a cut never splits a character.
  std::size_t chars = 0, cut = name->size();
  for (std::size_t i = 0; i < name->size(); ++i) {
    if ((static_cast<unsigned char>((*name)[i]) & 0xC0) == 0x80) continue;
    if (chars == 13) cut = i;
    ++chars;
  }
  if (chars < 15) return *name;
  return fmt::format("{}\xE2\x80\xA6", name->substr(0, cut));
}

const std::array<GridColumn, 9> kGridColumns{{{"h", "", 34, false, true},
                                              {"item", "", 130, true, false},
                                              {"sampling", "req", 100, false, true},
                                              {"rev", "", 44, false, true},
                                              {"queue", "req", 84, false, true},
                                              {"rev", "", 44, false, true},
                                              {"filter", "", 108, false, false},
                                              {"values", "/min", 94, false, true},
                                              {"overflow", "", 72, false, true}}};

std::optional<ItemName> item_name(const items::SubscriptionView& sub, opc_engine::ItemHandle handle) {
  for (const auto& row : sub.items) {
    if (row.handle == handle) return ItemName{row.display_name, items::shown_label(row)};
  }
  return std::nullopt;
}

std::array<Segments, 9> grid_cells(const ItemRow& r, double effective_ms, const std::optional<ItemName>& name,
                                   bool selected) {
  std::array<Segments, 9> c;
  c[0] = {{fmt::format("{}", r.handle.value), selected ? Role::Text : Role::Faint}};
  if (name) {
    c[1] = {{name->display_name, Role::Text}};
    if (name->label) c[1].push_back({fmt::format(" {}", *name->label), Role::Faint});
  } else {
    c[1] = {{fmt::format("Item {}", r.handle.value), Role::Text}};
  }
  const std::string requested = fmt::format("{}", whole_ms(r.requested_sampling < 0 ? effective_ms : r.requested_sampling));
  c[2] = {{requested, Role::Faint}};
  c[4] = {{fmt::format("{}", r.requested_queue), Role::Faint}};
  if (r.revised) {
    const double s = r.revised->revised_sampling_ms > 0 ? r.revised->revised_sampling_ms : effective_ms;
    const std::string revised = fmt::format("{}", whole_ms(s));
    c[3] = {{revised, revised != requested ? Role::Warning : Role::Text}};
    c[5] = {{fmt::format("{}", r.revised->revised_queue_size),
             r.revised->revised_queue_size != r.requested_queue ? Role::Warning : Role::Text}};
  } else {
    c[3] = {{kDash, Role::Faint}};
    c[5] = {{kDash, Role::Faint}};
  }
  c[6] = {{"StatusValue", Role::Faint}};
  c[7] = r.state == opc_engine::LifecycleState::Active
             ? Segments{{format_number_grouped(static_cast<double>(r.values_60s), 0), Role::Text}}
             : Segments{{kDash, Role::Faint}};
  c[8] = r.overflow_total == 0
             ? Segments{{"0", Role::Faint}}
             : Segments{{format_number_grouped(static_cast<double>(r.overflow_total), 0), Role::Warning}};
  return c;
}

std::optional<opc_engine::ItemHandle> shown_selection(const Model& m, std::optional<opc_engine::ItemHandle> stored) {
  if (stored) {
    for (const auto& r : m.items) {
      if (r.handle == *stored) return stored;
    }
  }
  for (const auto& r : m.items) {
    if (r.overflowed_recently) return r.handle;
  }
  if (!m.items.empty()) return m.items.front().handle;
  return std::nullopt;
}

}  // namespace lumvar::app::shell::publishing
