#include "lumvar/app/shell/publishing/tab.hpp"

#include <cfloat>
#include <cmath>
#include <shared_mutex>

#include <fmt/format.h>

#include "lumvar/app/shell/app.hpp"
#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/publishing/model.hpp"
#include "opc_core/status.hpp"
#include "ui_kit/fonts.hpp"

namespace lumvar::app::shell::publishing {

using ui_kit::Color32;
using ui_kit::FontId;

namespace {

void text(ImDrawList* dl, const FontId& f, ImVec2 pos, Color32 c, std::string_view s, float wrap = 0) {
  ImFont* ft = ui_kit::font_for(f);
  if (!ft) return;
  dl->AddText(ft, f.size, ImVec2(std::round(pos.x), std::round(pos.y)), ui_kit::to_im_color(c), s.data(),
              s.data() + s.size(), wrap);
}
float width(const FontId& f, std::string_view s) {
  ImFont* ft = ui_kit::font_for(f);
  return ft ? ft->CalcTextSizeA(f.size, FLT_MAX, 0, s.data(), s.data() + s.size()).x : 0;
}
void hline(ImDrawList* dl, float x0, float x1, float y, Color32 c) {
  dl->AddLine(ImVec2(x0, y + 0.5f), ImVec2(x1, y + 0.5f), ui_kit::to_im_color(c));
}
Color32 warning(const ui_kit::Palette& pal) { return pal.dark ? Color32::rgb(226, 180, 92) : Color32::rgb(163, 107, 0); }
Color32 info(const ui_kit::Palette& pal) { return pal.dark ? Color32::rgb(107, 155, 250) : Color32::rgb(42, 99, 214); }

void empty_state(ImDrawList* dl, ImVec2 min, ImVec2 max, char32_t icon, std::string_view title,
                 std::string_view message, const ui_kit::Palette& pal) {
  const float cx = (min.x + max.x) / 2;
  float y = (min.y + max.y) / 2 - 50;
  const std::string g = glyph(icon);
  text(dl, ui_kit::font_icons(28), ImVec2(cx - width(ui_kit::font_icons(28), g) / 2, y), pal.text_faint, g);
  y += 44;
  text(dl, ui_kit::font_semibold(15), ImVec2(cx - width(ui_kit::font_semibold(15), title) / 2, y), pal.text, title);
  y += 28;
  const float wrap = std::min(460.0f, max.x - min.x - 40);
  text(dl, FontId::proportional(13), ImVec2(cx - std::min(wrap, width(FontId::proportional(13), message)) / 2, y),
       pal.text_muted, message, wrap);
}

float banner(ImDrawList* dl, ImVec2 min, float right, Color32 accent, const Banner& b, const ui_kit::Palette& pal,
             bool* clicked) {
  const float h = b.queue_size ? 78 : 56;
  dl->AddRectFilled(min, ImVec2(right, min.y + h), ui_kit::to_im_color(ui_kit::mix_color(accent, pal.bg, 0.09f)));
  text(dl, ui_kit::font_icons(13), ImVec2(min.x + 14, min.y + 10), accent, glyph(0xE193));
  text(dl, ui_kit::font_semibold(12), ImVec2(min.x + 36, min.y + 9), pal.text, b.title);
  text(dl, FontId::proportional(12), ImVec2(min.x + 36, min.y + 26), pal.text_muted, b.message, right - min.x - 60);
  if (b.queue_size) {
    const std::string label = fmt::format("Queue size {}", *b.queue_size);
    const ImVec2 a(min.x + 36, min.y + h - 30), z(a.x + width(ui_kit::font_medium(12), label) + 20, a.y + 24);
    ImGui::SetCursorScreenPos(a);
    *clicked = ImGui::InvisibleButton("##queue-size", ImVec2(z.x - a.x, z.y - a.y));
    dl->AddRectFilled(a, z, ui_kit::to_im_color(ImGui::IsItemHovered() ? pal.accent_hover : pal.accent), 6);
    text(dl, ui_kit::font_medium(12), ImVec2(a.x + 10, a.y + 5), pal.on_accent, label);
  }
  hline(dl, min.x, right, min.y + h - 1, pal.border);
  return h;
}

}  // namespace

void publishing_tab(App& app, ImDrawList* dl, ImVec2 min, ImVec2 max, const items::ConnectionInfo& conn,
                    const items::SubscriptionView& sub, std::optional<opc_engine::ItemHandle>& selected) {
  const ui_kit::Palette& pal = ui_kit::palette();
  std::optional<Model> model;
  if (app.engine_running() && app.live->shared) {
    if (const auto* view = app.live->view(conn.key)) {
      const auto unix_s = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      std::shared_lock lock(app.live->shared->mutex);
      if (const auto* rec = app.live->shared->find_record(view->conn)) {
        for (const auto& s : rec->subscriptions) {
          if (s.sub == sub.sub) model = build_model(*rec, s, std::chrono::steady_clock::now(), unix_s);
        }
      }
    }
  }
  if (!model) {
    empty_state(dl, min, max, 0xE038, "No publish loop",
                "The fixture has no session to publish on. Run without OPC_LUMVAR_FIXTURE to see the bench simulator's.",
                pal);
    return;
  }
  if (model->state == opc_engine::LifecycleState::Failed) {
    empty_state(dl, min, max, 0xE084, "The server refused the subscription", opc_core::status_code_label(model->status),
                pal);
    return;
  }
  app.repaint_after(1.0 / 30);
  // Stat strip: six tiles side by side.
  const auto tiles = stats(*model);
  const float tw = (max.x - min.x - 24) / 6;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const ImVec2 a(min.x + 12 + tw * static_cast<float>(i), min.y + 12);
    const auto& t = tiles[i];
    text(dl, FontId::proportional(11), ImVec2(a.x + 8, a.y), pal.text_muted, t.label);
    text(dl, ui_kit::font_semibold(15), ImVec2(a.x + 8, a.y + 16), t.accent ? warning(pal) : pal.text, t.value);
    dl->PushClipRect(a, ImVec2(a.x + tw - 6, a.y + 70), true);
    text(dl, FontId::proportional(11), ImVec2(a.x + 8, a.y + 40), pal.text_faint, t.detail, tw - 16);
    dl->PopClipRect();
  }
  float y = min.y + 82;
  hline(dl, min.x, max.x, y - 1, pal.border);
  bool unused = false;
  if (model->connection_ended) {
    y += banner(dl, ImVec2(min.x, y), max.x, info(pal),
                {"The connection ended.", "These are the last numbers the session had.", std::nullopt, std::nullopt}, pal,
                &unused);
  }
  if (auto b = revised_banner(*model)) y += banner(dl, ImVec2(min.x, y), max.x, info(pal), *b, pal, &unused);
  auto name_of = [&](opc_engine::ItemHandle h) -> std::optional<std::string> {
    for (const auto& r : sub.items) {
      if (r.handle == h) return r.display_name;
    }
    return std::nullopt;
  };
  if (auto b = overflow_banner(*model, name_of)) {
    bool clicked = false;
    y += banner(dl, ImVec2(min.x, y), max.x, warning(pal), *b, pal, &clicked);
    if (clicked && b->queue_size && b->item) {
      app.queue(action::ItemsOp{items::op::SetQueueSize{conn.key, sub.sub, *b->item, *b->queue_size}});
    }
  }
  // Items: requested against revised sampling and queues, values and overflows.
  const char* heads[] = {"h", "display name", "sampling", "revised", "queue", "revised", "values 60 s", "overflows"};
  const float cols[] = {0, 50, 300, 390, 480, 540, 610, 700};
  y += 8;
  for (int i = 0; i < 8; ++i) text(dl, ui_kit::font_medium(11), ImVec2(min.x + 12 + cols[i], y), pal.text_muted, heads[i]);
  y += 20;
  hline(dl, min.x, max.x, y, pal.border);
  std::optional<opc_engine::ItemHandle> shown_sel;
  for (const auto& r : model->items) {
    if (selected && r.handle == *selected) shown_sel = r.handle;
  }
  if (!shown_sel) {
    for (const auto& r : model->items) {
      if (r.overflowed_recently && !shown_sel) shown_sel = r.handle;
    }
  }
  if (!shown_sel && !model->items.empty()) shown_sel = model->items.front().handle;
  dl->PushClipRect(ImVec2(min.x, y), max, true);
  for (const auto& r : model->items) {
    if (y > max.y) break;
    const ImVec2 a(min.x, y + 1), z(max.x, y + 24);
    ImGui::PushID(static_cast<int>(r.handle.value));
    ImGui::SetCursorScreenPos(a);
    if (ImGui::InvisibleButton("##publishing-row", ImVec2(z.x - a.x, z.y - a.y))) selected = r.handle;
    ImGui::PopID();
    if (shown_sel && *shown_sel == r.handle) dl->AddRectFilled(a, z, ui_kit::to_im_color(pal.selection));
    const auto mono = ui_kit::font_mono(12);
    const float ty = y + 6;
    const std::string revised_s = r.revised ? format_interval_ms(items::whole_ms(r.revised->revised_sampling_ms)) : "-";
    const std::string revised_q = r.revised ? fmt::format("{}", r.revised->revised_queue_size) : "-";
    const std::string cells[] = {fmt::format("{}", r.handle.value),
                                 name_of(r.handle).value_or(fmt::format("Item {}", r.handle.value)),
                                 r.requested_sampling < 0 ? std::string("publishing")
                                                          : format_interval_ms(items::whole_ms(r.requested_sampling)),
                                 revised_s,
                                 fmt::format("{}", r.requested_queue),
                                 revised_q,
                                 fmt::format("{}", r.values_60s),
                                 fmt::format("{}", r.overflow_total)};
    for (int i = 0; i < 8; ++i) {
      const Color32 c = (i == 7 && r.overflowed_recently) ? warning(pal) : (i == 1 ? pal.text : pal.text_muted);
      text(dl, i == 1 ? FontId::proportional(13) : mono, ImVec2(min.x + 12 + cols[i], ty), c, cells[i]);
    }
    y += 24;
    hline(dl, min.x, max.x, y, pal.border);
  }
  dl->PopClipRect();
}

}  // namespace lumvar::app::shell::publishing
