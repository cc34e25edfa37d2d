/*
 * Builds and draws the explorer's panels for watch lists and certificates. Plain functions first
 * turn app state, the PKI folder or fixture data into entries; the section functions then paint
 * the entries and queue an action for a click. Certificate files are read by a background job, and
 * its last result stays in app.certificate_scan for later frames to draw from. The engine's own
 * and accepted certificates are copied out through shared->read on each call. Groups refer to
 * entries by index, so the entries must not change while groups are in use.
 */
#include "lumvar/app/shell/explorer/sections.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/dialogs/certificate.hpp"
#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/explorer/row.hpp"
#include "lumvar/app/shell/fixture_view.hpp"
#include "lumvar/app/shell/job.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/watch/flow.hpp"
#include "opc_engine/pki.hpp"
#include "ui_kit/context.hpp"

namespace lumvar::app::shell::explore {

using ui_kit::Color32;
using ui_kit::FontId;

// Keeps the order of recent.paths. A path whose list is not loaded still gets an entry, with 0
// items.
std::vector<RecentWatchEntry> recent_watch_entries(const watch::WatchState& state) {
  std::vector<RecentWatchEntry> out;
  for (const auto& path : state.recent.paths) {
    RecentWatchEntry e{path, watch::watch_file_name(path), {}, 0};
    if (const auto* r = state.recent.find(path); r && r->list) {
      // The limit keeps the narrowing cast from wrapping for a huge list.
      e.items = static_cast<std::uint32_t>(std::min<std::size_t>(r->list->items.size(), UINT32_MAX));
    }
    // Looks for the connection that uses this file. The first source with the path wins, and
    // without one the connection keeps its default value.
    for (const auto& [key, source] : state.sources) {
      if (source == path) {
        e.connection = key.first;
        break;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string watch_lists_line(bool fixture) {
  return fixture ? "~/plant-watch \xC2\xB7 git main" : "Recent watch lists";
}

// Runs inside the background job, so it works from the path alone and touches no app state. The
// certs folder under each of the three list folders is read.
std::vector<FolderCertificate> scan_pki_certificates(const std::filesystem::path& root) {
  std::vector<FolderCertificate> out;
  const std::pair<CertificateKind, const char*> lists[] = {{CertificateKind::Rejected, "rejected"},
                                                           {CertificateKind::TrustedServer, "trusted"},
                                                           {CertificateKind::Issuer, "issuers"}};
  for (const auto& [kind, folder] : lists) {
    for (const auto& f : opc_engine::pki::list_certificate_files(root / folder / "certs")) {
      // A file that does not parse as a certificate is left out, and the scan goes on.
      if (auto s = opc_engine::pki::parse_certificate_summary(f.der)) out.push_back({kind, std::move(*s)});
    }
  }
  return out;
}

namespace {

std::int64_t seconds_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The first four colon-separated pairs of the SHA-1 thumbprint, then "...".
std::string short_sha1(const std::string& colon_sha1) {
  std::size_t at = std::string::npos;
  std::size_t from = 0;
  // After four rounds at is the fourth colon: "AA:BB:CC:DD:EE" gives 11 and so "AA:BB:CC:DD...".
  // With fewer colons the loop stops early and the whole text is kept, still followed by the dots.
  for (int group = 0; group < 4; ++group) {
    at = colon_sha1.find(':', from);
    if (at == std::string::npos) break;
    from = at + 1;
  }
  return fmt::format("{}...", at == std::string::npos ? colon_sha1 : colon_sha1.substr(0, at));
}

// Prefers the common name, then the full subject, then a placeholder, so a row never has an empty
// title.
std::string title_of(const opc_engine::CertificateSummary& c) {
  if (c.common_name) return "CN=" + *c.common_name;
  return c.subject.empty() ? std::string("(no subject)") : c.subject;
}

}  // namespace

// Returns exactly one row for the own certificate, placed first, then the folder's certificates by
// kind. The time is passed in, so the result depends on the arguments alone.
std::vector<CertificateEntry> certificate_entries(const std::optional<opc_engine::CertificateSummary>& own,
                                                  const std::vector<FolderCertificate>& folder,
                                                  const AcceptedCertificates& accepted, const ServerList& servers,
                                                  std::int64_t now_seconds) {
  std::vector<CertificateEntry> out;
  // The entry held by the server list wins over the engine's certificate. It asks for attention
  // when the engine supplied none.
  if (const auto& entry = servers.own_certificate) {
    // The workspace model's entry, while there are rows to hold one.
    out.push_back({entry->title, entry->detail, std::nullopt, !own, CertificateKind::Own});
  } else if (own) {
    const auto s = dialogs::certificate_summary(*own);
    out.push_back({own->subject, fmt::format("to {} \xC2\xB7 SHA-1 {}", s.valid_to, short_sha1(s.sha1)), std::nullopt,
                   false, CertificateKind::Own});
  } else {
    out.push_back({"No own certificate", "Secured connections cannot open without one", std::nullopt, true,
                   CertificateKind::Own});
  }
  // One pass for each kind orders the rows without relying on the order of folder.
  for (const CertificateKind kind : {CertificateKind::Rejected, CertificateKind::TrustedServer, CertificateKind::Issuer}) {
    for (const auto& f : folder) {
      if (f.kind != kind) continue;
      const auto s = dialogs::certificate_summary(f.summary);
      // A rejected certificate starts with attention set, and the date checks below can only add
      // to that.
      CertificateEntry e{title_of(f.summary), {}, std::nullopt, kind == CertificateKind::Rejected, kind};
      // Ties the certificate to the first accepted entry with the same thumbprint whose server is
      // still in the list. A certificate that matches none has no connection and no name in front
      // of its detail.
      for (const auto& [key, thumbprint] : accepted) {
        if (thumbprint == f.summary.thumbprint && find_server(servers, key)) {
          e.connection = key;
          break;
        }
      }
      const ServerEntry* row = e.connection ? find_server(servers, *e.connection) : nullptr;
      const std::string lead = row ? row->name + " \xC2\xB7 " : std::string();
      // Whole days, rounded towards zero: 100000 seconds left give 1 day.
      const std::int64_t left = (seconds_of(f.summary.not_after) - now_seconds) / 86400;
      // Compares seconds instead of left, because a certificate that expired an hour ago still has
      // left at 0.
      if (seconds_of(f.summary.not_after) < now_seconds) {
        e.detail = fmt::format("{}expired {}", lead, s.valid_to);
        e.attention = true;
      } else if (kind != CertificateKind::Issuer && left < 60) {
        // Reached from 59 days down to 0; at exactly 60 days the plain end date is shown. Issuers
        // skip this warning and are marked only once expired.
        e.detail = fmt::format("{}{} days left", lead, left);
        e.attention = true;
      } else {
        e.detail = fmt::format("{}to {}", lead, s.valid_to);
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Sorts indices into entries under four headings and drops the empty ones. The caller must look
// the indices up in the same vector.
std::vector<CertificateGroup> certificate_groups(const std::vector<CertificateEntry>& entries) {
  std::vector<CertificateGroup> groups = {
      {CertificateKind::Own, "Application instance", "", 0xE4A3, {}},
      {CertificateKind::Rejected, "Rejected", "waiting for review", 0xE1FE, {}},
      {CertificateKind::TrustedServer, "Trusted servers", "", 0xE241, {}},
      {CertificateKind::Issuer, "Issuers", "", 0xE241, {}},
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The kind serves as the index, so the table above must follow the order of the enum values. A
    // value beyond 3 lands under Issuers instead of outside the vector.
    groups[std::min<std::size_t>(static_cast<std::size_t>(entries[i].kind), 3)].entries.push_back(i);
  }
  // Has to wait until the entries are placed, because removing a group shifts the positions used
  // as indices above.
  std::erase_if(groups, [](const CertificateGroup& g) { return g.entries.empty(); });
  for (auto& g : groups) {
    // These two show their size as the hint; the other two keep the text from the table.
    if (g.kind == CertificateKind::TrustedServer || g.kind == CertificateKind::Issuer) {
      g.hint = fmt::format("{}", g.entries.size());
    }
  }
  return groups;
}

namespace {

constexpr std::string_view kDot = " \xC2\xB7 ";

void panel_frame(ImDrawList* dl, ImVec2 min, ImVec2 max) {
  const ui_kit::Palette& pal = ui_kit::palette();
  paint::fill(dl, min, max, pal.panel);
  dl->AddLine(ImVec2(std::floor(max.x) - 0.5f, min.y), ImVec2(std::floor(max.x) - 0.5f, max.y),
              ui_kit::to_im_color(pal.border));
}

void header_title(ImDrawList* dl, ImVec2 min, std::string_view title) {
  const FontId f = ui_kit::font_semibold(13);
  paint::text(dl, f, ImVec2(min.x + 12, min.y + 17.5f - paint::measure(f, "A").y / 2), ui_kit::palette().text, title);
}

// A 28 px (or smaller) icon button; true when clicked.
bool icon_button(const char* id, ImVec2 at, float size, char32_t icon, const char* tooltip) {
  const ui_kit::Palette& pal = ui_kit::palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  bool hovered = false;
  // The hit area is invisible, so the hover fill and the icon are painted after it, using the
  // hover state it reports.
  const bool clicked = paint::hit(id, at, ImVec2(at.x + size, at.y + size), &hovered);
  if (hovered) paint::fill(dl, at, ImVec2(at.x + size, at.y + size), pal.hover, 6);
  paint::tooltip(at, ImVec2(at.x + size, at.y + size), hovered, tooltip);
  const std::string g = paint::glyph_text(icon);
  const FontId f = ui_kit::font_icons(size >= 28 ? 14 : 12);
  const ImVec2 m = paint::measure(f, g);
  paint::text(dl, f, ImVec2(at.x + size / 2 - m.x / 2, at.y + size / 2 - m.y / 2), hovered ? pal.text : pal.text_muted, g);
  return clicked;
}

// Draws one line cut to the width and returns the y below its 22 pixels, so that calls can be
// chained.
float section_line(ImDrawList* dl, ImVec2 min, float width, float y, std::string_view s, bool mono) {
  const FontId f = mono ? ui_kit::font_mono(11) : FontId::proportional(11);
  paint::text(dl, f, ImVec2(min.x + 12, y + 11 - paint::measure(f, "A").y / 2), ui_kit::palette().text_faint,
              paint::elide(f, s, width - 24));
  return y + 22;
}

// Unlike section_line this wraps the text, so the returned y depends on the number of lines. The
// text starts 10 pixels lower than y.
float section_note(ImDrawList* dl, ImVec2 min, float width, float y, std::string_view s) {
  y += 10;
  paint::text(dl, FontId::proportional(12), ImVec2(min.x + 12, y), ui_kit::palette().text_faint, s, width - 24);
  return y + paint::measure(FontId::proportional(12), s, width - 24).y;
}

// Runs body at once inside a transparent child window, so a lambda may capture locals by
// reference. Item spacing is zero there, and rows stack by their own heights.
template <class Body>
void scroll_area(const char* id, ImVec2 min, ImVec2 max, Body&& body) {
  ImGui::SetCursorScreenPos(min);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  // The body is skipped when the child is not visible, but EndChild and the two pops must still
  // run to keep ImGui's stacks balanced.
  if (ImGui::BeginChild(id, ImVec2(std::max(1.0f, max.x - min.x), std::max(1.0f, max.y - min.y)), false)) body();
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
}

// The first line holds the title, the second an optional colour chip, the connection name and the
// detail. The icon stands to the left of the title.
struct TwoLineRow {
  std::optional<Color32> chip;
  char32_t icon = 0;
  Color32 icon_colour;
  std::string title;
  std::string connection_name;
  std::string detail;
  bool title_mono = false;
  bool detail_mono = false;
};

// The 44 px row of the Certificates section; answers (clicked, hovered).
std::pair<bool, bool> two_line_row(const char* id, const TwoLineRow& r) {
  const ui_kit::Palette& pal = ui_kit::palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float w = ImGui::GetContentRegionAvail().x;
  // The hit area below moves the cursor on by these 44 pixels; the painting that follows does not
  // move it.
  const ImVec2 a = ImGui::GetCursorScreenPos(), b(a.x + w, a.y + 44);
  bool hovered = false;
  const bool clicked = paint::hit(id, a, b, &hovered);
  if (hovered) paint::fill(dl, a, b, pal.dark ? Color32::rgb(38, 40, 44) : Color32::rgb(244, 246, 250));
  const std::string g = paint::glyph_text(r.icon);
  const ImVec2 gm = paint::measure(ui_kit::font_icons(14), g);
  paint::text(dl, ui_kit::font_icons(14), ImVec2(a.x + 20 - gm.x / 2, a.y + 14 - gm.y / 2), r.icon_colour, g);
  const FontId tf = r.title_mono ? ui_kit::font_mono(12) : FontId::proportional(13);
  paint::text(dl, tf, ImVec2(a.x + 36, a.y + 14 - paint::measure(tf, "A").y / 2), pal.text, paint::elide(tf, r.title, w - 48));
  float x = a.x + 36;
  if (r.chip) {
    paint::fill(dl, ImVec2(x, a.y + 27), ImVec2(x + 8, a.y + 35), *r.chip, 2);
    x += 14;
  }
  // The separator appears only when there is a name to set apart from the detail.
  const std::string second = r.connection_name.empty() ? r.detail : r.connection_name + std::string(kDot) + r.detail;
  const FontId df = r.detail_mono ? ui_kit::font_mono(11) : FontId::proportional(11);
  // The width left shrinks with the chip: w minus 48 without it, w minus 62 with it.
  paint::text(dl, df, ImVec2(x, a.y + 31 - paint::measure(df, "A").y / 2), pal.text_faint,
              paint::elide(df, second, a.x + w - 12 - x));
  return {clicked, hovered};
}

// The kit's section header inside a scroll area: the title, then the hint in faint text.
void group_header(std::string_view title, std::string_view hint) {
  const ui_kit::Palette& pal = ui_kit::palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const FontId f = ui_kit::font_semibold(11);
  paint::text(dl, f, ImVec2(a.x + 12, a.y + 16 - paint::measure(f, "A").y / 2), pal.text_muted, title);
  if (!hint.empty()) {
    const float x = a.x + 12 + paint::measure(f, title).x + 6;
    paint::text(dl, FontId::proportional(11), ImVec2(x, a.y + 16 - paint::measure(FontId::proportional(11), "A").y / 2),
                pal.text_faint, hint);
  }
  // Painting does not move the cursor, so this item reserves the header's 28 pixels.
  ImGui::Dummy(ImVec2(1, 28));
}

}  // namespace

void watch_lists_section(App& app, ImVec2 min, ImVec2 max) {
  const ui_kit::Palette& pal = ui_kit::palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float width = max.x - min.x;
  panel_frame(dl, min, max);
  dl->PushClipRect(min, max, true);
  header_title(dl, min, "Watch lists");
  // Counted from the right edge: 1 pixel of border, 6 of margin and the 28 pixel button.
  if (icon_button("##open-watch-list", ImVec2(max.x - 1 - 6 - 28, min.y + 4), 28, 0xE247, "Open watch list")) {
    app.queue(action::ItemsOp{items::op::OpenWatchList{}});
  }
  float y = min.y + 36;
  const std::vector<RecentWatchEntry> entries =
      app.fixture() ? fixture_recent_watch_lists() : recent_watch_entries(app.watch);
  y = section_line(dl, min, width, y, watch_lists_line(app.fixture()), app.fixture());
  if (entries.empty()) {
    section_note(dl, min, width, y,
                 "No watch lists yet. \"Save as watch list\" on a subscription writes one; the folder button opens one.");
    // This early exit needs its own pop to match the clip rectangle pushed above.
    dl->PopClipRect();
    return;
  }
  const Tab* front = app.nav.active_tab();
  // Stays null when no tab is active or the active one is not a watch list, and then no row is
  // marked as selected.
  const auto* front_list = front ? std::get_if<tab::WatchList>(front) : nullptr;
  scroll_area("##watch-lists", ImVec2(min.x, y), ImVec2(max.x - 1, max.y), [&] {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const RecentWatchEntry& e = entries[i];
      ExplorerRow row;
      row.lead = IconLead{0xE36B};
      row.label = e.title;
      row.monospace = true;
      const ServerEntry* s = find_server(app.servers, e.connection);
      // Kind 7 falls into the default case of explorer_row, a colour swatch before the text.
      // Without a known server the swatch gets a default colour.
      row.trailing.push_back({7, s ? s->colour : Color32{}, fmt::format("{}", e.items), {}});
      row.selected = front_list && front_list->path == e.path;
      ImGui::PushID(static_cast<int>(i));
      const RowResponse r = explorer_row("##watch", row);
      ImGui::PopID();
      if (r.clicked) app.queue(action::OpenTab{tab::WatchList{e.path}});
    }
  });
  (void)pal;
  dl->PopClipRect();
}

// The file name serves as both path and title, since the canned data has no folder to strip.
std::vector<RecentWatchEntry> fixture_recent_watch_lists() {
  std::vector<RecentWatchEntry> out;
  for (const auto& w : canned_workspace().watch_lists) out.push_back({w.file, w.file, w.row, w.items});
  return out;
}

std::vector<CertificateEntry> fixture_certificates() {
  std::vector<CertificateEntry> out;
  for (const auto& c : canned_workspace().certificates) {
    // The number is cast unchecked; certificate_groups limits it when it picks a group.
    out.push_back({c.title, c.detail, c.connection, c.attention, static_cast<CertificateKind>(c.kind)});
  }
  return out;
}

namespace {

// What the Certificates section keeps between frames: the folder's certificates, read in the
// background when the section shows and again every ten seconds while it stays in view.
void refresh_folder(App& app, FolderScan& st, const std::filesystem::path& pki) {
  // Called on each frame the section is drawn. Each call either looks at the running job or
  // considers starting a new one, so two scans never overlap.
  if (st.scan) {
    auto polled = st.scan->poll();
    if (auto* v = std::get_if<1>(&polled)) {
      st.folder = std::move(*v);
      st.scan.reset();
    } else if (std::holds_alternative<JobFailed>(polled)) {
      st.scan.reset();
    }
    return;
  }
  // The interval counts from the start of the last scan: one begun at 100 that takes 3 seconds
  // allows the next at 110, not 113.
  if (app.ui_time - st.scanned_at < 10) return;
  st.scanned_at = app.ui_time;
  // The path is captured by value because the job goes on after this function has returned.
  std::function<std::vector<FolderCertificate>()> work = [pki] { return scan_pki_certificates(pki); };
  // The job gets its own copy of the callback, or an empty one when there is no live state to
  // repaint.
  auto repaint = std::make_shared<const std::function<void()>>(app.live && app.live->repaint ? app.live->repaint
                                                                                             : std::function<void()>());
  st.scan = spawn_job<std::vector<FolderCertificate>>(std::move(repaint), "opc-pki-scan", std::move(work));
}

// Pairs each server key with the thumbprint its connection accepted. Servers without a view, a
// record or an accepted certificate are left out, and without a running engine the list is empty.
AcceptedCertificates accepted_certificates(const App& app) {
  AcceptedCertificates out;
  // app.live is dereferenced only after engine_running has said yes, so the order of the two tests
  // matters.
  if (!app.engine_running() || !app.live->shared) return out;
  for (const auto& s : app.servers.servers) {
    const ConnectionView* v = app.live->view(s.key);
    if (!v) continue;
    // The record belongs to the shared state, so its thumbprint is copied into out inside the
    // callback and no pointer leaves it.
    app.live->shared->read([&](const opc_engine::EngineShared& sh) {
      if (const auto* rec = sh.find_record(v->conn); rec && rec->accepted_certificate) {
        out.emplace_back(s.key, rec->accepted_certificate->thumbprint);
      }
      return 0;
    });
  }
  return out;
}

std::optional<opc_engine::CertificateSummary> own_certificate(const App& app) {
  if (!app.engine_running() || !app.live->shared) return std::nullopt;
  // The lambda returns by value, so the caller gets a copy and not a reference into the shared
  // state.
  return app.live->shared->read([](const opc_engine::EngineShared& sh) { return sh.own_certificate; });
}

}  // namespace

void certificates_section(App& app, ImVec2 min, ImVec2 max) {
  FolderScan& folder_scan = app.certificate_scan;
  const ui_kit::Palette& pal = ui_kit::palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float width = max.x - min.x;
  panel_frame(dl, min, max);
  dl->PushClipRect(min, max, true);
  header_title(dl, min, "Certificates");
  if (icon_button("##export-own-certificate", ImVec2(max.x - 1 - 6 - 28, min.y + 4), 28, 0xE19E,
                  "Export our certificate (DER and PEM)")) {
    app.queue(action::ExportOwnCertificate{});
  }
  float y = min.y + 36;
  if (app.data_dir) {
    const std::filesystem::path pki = *app.data_dir / "pki";
    const ImVec2 a(min.x, y), b(max.x - 1, y + 22);
    // Leaves 6 pixels to the right of the 20 pixel copy button.
    const float copy_x = b.x - 16 - 10;
    bool hovered = false;
    // Ends 2 pixels before the copy button, so the two hit areas do not overlap and neither click
    // has to cancel the other.
    const bool clicked = paint::hit("##pki-folder", a, ImVec2(copy_x - 2, b.y), &hovered);
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    paint::tooltip(a, ImVec2(copy_x - 2, b.y), hovered, "Show in the file manager");
    const FontId f = ui_kit::font_mono(11);
    // The shortened path is for display only; the actions below get the full one.
    paint::text(dl, f, ImVec2(a.x + 12, a.y + 11 - paint::measure(f, "A").y / 2), hovered ? pal.text_muted : pal.text_faint,
                paint::elide(f, home_relative_path(pki.string()), copy_x - 4 - (a.x + 12)));
    if (clicked) app.queue(action::RevealPath{pki.string()});
    if (icon_button("##copy-pki", ImVec2(copy_x, a.y + 1), 20, 0xE09E, "Copy the path")) {
      app.queue(action::CopyText{pki.string(), "PKI folder path"});
    }
    // Comes before the entries are built, so a scan that has just finished shows in this same
    // frame. Fixture mode does not read the disk.
    if (!app.fixture()) refresh_folder(app, folder_scan, pki);
    y += 22;
  } else {
    y = section_line(dl, min, width, y, "This system has no per-user data folder.", false);
  }
  const std::int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Without a data folder no scan is started here, and the own certificate still gets its row.
  const std::vector<CertificateEntry> entries =
      app.fixture() ? fixture_certificates()
                    : certificate_entries(own_certificate(app), folder_scan.folder, accepted_certificates(app),
                                          app.servers, now_s);
  const auto groups = certificate_groups(entries);
  scroll_area("##certificates", ImVec2(min.x, y), ImVec2(max.x - 1, max.y), [&] {
    for (const auto& g : groups) {
      group_header(g.title, g.hint);
      for (const std::size_t i : g.entries) {
        const CertificateEntry& e = entries[i];
        TwoLineRow row;
        row.icon = g.icon;
        row.icon_colour = e.attention ? pal.warning : pal.text_muted;
        row.title = e.title;
        row.title_mono = true;
        // connection_name stays empty because certificate_entries has already put the server's
        // name in the detail; setting it too would show the name twice.
        if (const ServerEntry* s = e.connection ? find_server(app.servers, *e.connection) : nullptr) row.chip = s->colour;
        row.detail = e.detail;
        row.detail_mono = e.kind == CertificateKind::Own;
        // The index counts through the whole entry list, so the ids stay unique across groups.
        ImGui::PushID(static_cast<int>(i));
        (void)two_line_row("##certificate", row);
        ImGui::PopID();
      }
    }
  });
  dl->PopClipRect();
}

}  // namespace lumvar::app::shell::explore
