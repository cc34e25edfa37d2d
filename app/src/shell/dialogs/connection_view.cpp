// The connection dialog's drawing: header, the five tabs, the notices, the footer. Nothing here
// performs an action; buttons only record what was asked for.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "lumvar/app/shell/dialogs/connection_dialog.hpp"
#include "lumvar/app/shell/dialogs/endpoints.hpp"
#include "lumvar/app/shell/dialogs/modal.hpp"
#include "lumvar/app/shell/dialogs/widgets.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/theme.hpp"

namespace lumvar::app::shell::dialogs {

namespace {

using ui_kit::ActionButton;
using ui_kit::ButtonKind;
using ui_kit::Color32;
using ui_kit::FontId;
using ui_kit::Rect;
using ui_kit::Ui;

// Returned views point at string literals, so they stay valid after the call. Tabs 0 and 4 fall to
// the default and give an empty view, which the caller leaves undrawn.
std::string_view tab_subtitle(const ConnectionForm& f, int tab) {
  switch (tab) {
    case 1:
      // The policy is checked ahead of the mode: with policy "None" the subtitle is "None" even if
      // mode still holds 2. Otherwise mode 0 is "None", 1 is "Sign" and everything else reads
      // "Encrypt".
      if (f.policy == "None") return "None";
      return f.mode == 0 ? "None" : f.mode == 1 ? "Sign" : "Encrypt";
    case 2: return f.login_kind == 0 ? "anonymous" : f.login_kind == 1 ? "username" : "certificate";
    // Read-only wins over live plant if both flags are set; safety_tab clears one when the other
    // is switched on.
    case 3: return f.safety.read_only ? "read-only" : f.safety.live_plant ? "live plant" : "standard";
    default: return "";
  }
}

// Edits go straight into d.form. The change flag leaves the left column's lambda by reference, so
// the name's issue is dropped after both columns are drawn and the message is still there for the
// frame of the edit.
void general_tab(Ui& ui, ConnectionDialog& d, const DialogContext& ctx) {
  auto& f = d.form;
  bool name_changed = false;
  two_columns(
      ui,
      [&](Ui& col) {
        field_label(col, "Name");
        auto r = issue_text_field(col, f.name, "Line 3 PLC", false, issue_of(d.issues, FormField::Name));
        // The exchange clears the request as it reads it, so focus is taken once. A flag left set
        // would pull the keyboard back to this field on every frame. draw_connection_dialog reads
        // the same flag earlier in the frame to focus the window, so it must not be cleared before
        // this point.
        if (std::exchange(d.focus_name, false)) take_keyboard(r.id);
        name_changed = r.changed;
      },
      [&](Ui& col) {
        field_label(col, "Site");
        auto r = ui_kit::text_field(col, f.site, "Unsorted", false, false, false, ui_kit::AVAILABLE);
        // The menu's chevron lies over the field's right end; without this the field keeps the
        // pointer there and the chevron never takes a click.
        ImGui::SetItemAllowOverlap();
        // The chevron's hit area is the last 22 pixels of the field, at the field's full height.
        const Rect button(ImVec2(r.rect.Max.x - 22, r.rect.Min.y), r.rect.Max);
        const ImGuiID menu_id = col.make_id("site-menu");
        auto b = col.interact(button, menu_id, ui_kit::Sense::Click);
        col.painter().glyph(icon(0xE06D), ui_kit::font_icons(12), button.GetCenter(),
                            b.hovered ? col.palette().text : col.palette().text_muted);
        // OpenPopup and BeginPopup must be given the same string from the same window, because
        // ImGui matches popups by hashed id. EndPopup is called only when BeginPopup returned
        // true.
        if (b.clicked) ImGui::OpenPopup("##site-menu");
        ImGui::SetNextWindowPos(ImVec2(r.rect.Min.x, r.rect.Max.y + 2));
        if (ImGui::BeginPopup("##site-menu")) {
          // Wraps the popup, which is the current ImGui window at this point, rather than the
          // column it was opened from.
          Ui pu = Ui::window();
          pu.spacing = ImVec2(0, 0);
          ui_kit::menu_heading(pu, "Sites");
          for (const auto& s : ctx.sites) {
            if (ui_kit::menu_item(pu, icon(0xE0D7), s, std::nullopt, false, true, ui_kit::CheckMark::Plain).clicked) {
              f.site = s;
              ImGui::CloseCurrentPopup();
            }
          }
          pu.end();
          ImGui::EndPopup();
        }
        note_line(col, icon(0xE0F9), "Type a new name to start a site; the explorer groups connections by site.",
                  std::nullopt);
      });
  // Once the name has been edited its old complaint no longer describes the text, so it goes
  // without a new check here.
  if (name_changed) remove_issues(d.issues, FormField::Name);
  ui.add_space(8);
  field_label(ui, "Color");
  const Rect a = ui.available_rect();
  const auto p = ui.painter();
  for (std::size_t i = 0; i < 8; ++i) {
    // Swatches are 22 pixels square on a 28 pixel pitch. For i = 1 the square runs from x + 32 to
    // x + 54. The 4 pixel inset on the left and top leaves room for the ring around the chosen
    // one.
    const Rect sw(ImVec2(a.Min.x + 4 + static_cast<float>(i) * 28, a.Min.y + 4),
                  ImVec2(a.Min.x + 26 + static_cast<float>(i) * 28, a.Min.y + 26));
    const std::string_view hex = kSwatches[i];
    // The first character is skipped and three pairs of hex digits follow: "#3A7F10" gives 58, 127
    // and 16. std::stoi takes no string_view, hence the temporary strings, and it throws on a pair
    // that does not begin with a hex digit, so entries of kSwatches must keep this form.
    const auto colour = Color32::rgb(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(1, 2)), nullptr, 16)),
                                     static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(3, 2)), nullptr, 16)),
                                     static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(5, 2)), nullptr, 16)));
    auto r = ui.interact(sw, ui.make_id(fmt::format("swatch:{}", i)), ui_kit::Sense::Click);
    if (f.color == hex) {
      // The ring is made by painting over: a square 4 pixels larger on every side in the swatch
      // colour, then one 2 pixels larger in the panel colour, then the swatch itself. That leaves
      // a 2 pixel ring and a 2 pixel gap, and depends on this order.
      p.rect_filled(Rect(sw.Min - ImVec2(4, 4), sw.Max + ImVec2(4, 4)), 9, colour);
      p.rect_filled(Rect(sw.Min - ImVec2(2, 2), sw.Max + ImVec2(2, 2)), 7, ui.palette().panel);
    }
    p.rect_filled(sw, 5, colour);
    if (r.hovered) ui_kit::set_cursor_hand();
    if (r.clicked) f.color = std::string(hex);
  }
  // The swatches were placed by hand, so their space is claimed here: 8 * 28 + 4 = 228 wide and 30
  // high, which is the 26 of the swatch's bottom edge plus 4 for the ring.
  ui.allocate_rect(Rect(a.Min, ImVec2(a.Min.x + 8 * 28 + 4, a.Min.y + 30)));
  note_line(ui, icon(0xE0F9), "Tints the toolbar, the tab underline and the status bar, so a live plant never looks like the bench.",
            std::nullopt);
}

// Draws the URL row first, then either a hint or the list of endpoints held in the form. Asking
// the server is left to whoever reads d.pending_button; this function changes the form, the issues
// and the notices.
void endpoint_tab(Ui& ui, ConnectionDialog& d) {
  auto& f = d.form;
  const auto& pal = ui.palette();
  field_label(ui, "Endpoint URL");
  const Rect row = ui.available_rect();
  ActionButton get{"Get endpoints"};
  const std::string glyph_get = icon(0xE497);
  get.icon = glyph_get;
  get.enabled = !d.endpoints_request;
  // The button is measured before anything is placed, and the field takes what is left less an 8
  // pixel gap: in a 500 pixel row with a 120 pixel button the field gets 372.
  const float bw = get.width(ui);
  Ui field_ui = ui.child(Rect(row.Min, ImVec2(row.Max.x - bw - 8, row.Min.y + 32)), ui_kit::Layout::top_down());
  auto r = ui_kit::text_field(field_ui, f.url, "opc.tcp://host:4840/path", true, false,
                              issue_of(d.issues, FormField::Url).has_value(), ui_kit::AVAILABLE);
  Ui button_ui = ui.child(Rect(ImVec2(row.Max.x - bw, row.Min.y), ImVec2(row.Max.x, row.Min.y + 32)),
                          ui_kit::Layout::top_down());
  const bool pressed = get.show(button_ui).clicked;
  // Both children sit at explicit rectangles inside the row, so the parent claims the 32 pixel row
  // itself and what follows starts below it.
  ui.allocate_rect(Rect(row.Min, ImVec2(row.Max.x, row.Min.y + 32)));
  // A notice about endpoints belongs to the URL it was found for, so typing drops it together with
  // the URL's issue.
  if (r.changed) {
    remove_issues(d.issues, FormField::Url);
    d.endpoint_notice.reset();
  }
  // A single-line ImGui field gives up focus when Enter is pressed, so losing focus in the same
  // frame as the key press means the URL was submitted. Clicking elsewhere also loses focus but
  // has no key press.
  const bool enter = r.lost_focus && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
  // The button is disabled while a request is running; Enter does not pass through the button and
  // needs the same test of its own.
  if (pressed || (enter && !d.endpoints_request)) d.pending_button = PendingButton::GetEndpoints;
  // The issue is looked up again rather than kept from above, because the edit handled just before
  // may have removed it. The general hint then takes its place in the same frame.
  if (auto issue = issue_of(d.issues, FormField::Url)) {
    note_line(ui, icon(0xE077), *issue, pal.danger);
  } else {
    note_line(ui, icon(0xE0F9),
              "`opc.tcp://host:port/path`, port 4840 by default. Get endpoints asks the server which security it "
              "offers; nothing secure is sent yet.",
              std::nullopt);
  }
  // Everything below dereferences f.endpoints, so this return has to stay ahead of it.
  if (!f.endpoints) {
    note_line(ui, icon(0xE497), "Get endpoints to see what the server offers; Test and Save ask the server first.",
              std::nullopt);
    return;
  }
  ui.add_space(8);
  if (f.endpoints->advertised_host) {
    section_notice(ui,
                   fmt::format("**The server advertises `{}`,** a host name that is not the address you typed. "
                               "Common on PLCs that only know their own name.",
                               *f.endpoints->advertised_host),
                   [&](Ui& inner) {
                     const std::string desc = fmt::format(
                         "Connect to {}; take only the security settings from the endpoint", endpoint_host(f.url));
                     // The switch writes keep_typed_host directly. The description is passed as a
                     // view, so the string behind it is a named local that outlives the call.
                     ui_kit::switch_row(inner, f.keep_typed_host, "Keep the address I typed", std::string_view(desc));
                   });
  }
  const auto& list = f.endpoints->endpoints;
  const std::string heading = fmt::format("{} {}", list.size(), list.size() == 1 ? "endpoint" : "endpoints");
  const std::string server = fmt::format("{} \xC2\xB7 {}", f.endpoints->application_name, f.endpoints->application_uri);
  const Rect h = ui.available_rect();
  const auto g1 = ui_kit::layout_text(heading, FontId::proportional(12), pal.text, h.GetWidth());
  // The endpoint count is laid out first and the server's name gets the remaining width less 8
  // pixels, so the count keeps its place when the name is long.
  const auto g2 = ui_kit::layout_text(server, FontId::proportional(12), pal.text_faint, h.GetWidth() - g1->size.x - 8);
  g1->paint(ui.painter(), h.Min);
  g2->paint(ui.painter(), ImVec2(h.Min.x + g1->size.x + 8, h.Min.y));
  ui.allocate_rect(Rect(h.Min, ImVec2(h.Max.x, h.Min.y + g1->size.y)));
  // Options are built in the order of the endpoint list with none left out, so the index that
  // choice_list returns can be handed to select_endpoint as it is. Filtering or sorting here would
  // break that.
  std::vector<ChoiceOption> options;
  for (const auto& e : list) {
    const auto v = policy_verdict(e);
    options.push_back({endpoint_title(e), endpoint_description(e), v.badge, v.warning, true, true});
  }
  if (auto picked = choice_list(ui, "endpoint", options, f.selected_endpoint)) {
    select_endpoint(f, *picked);
    // A result shown from an earlier test was obtained with the previous selection, so it is
    // cleared along with the change.
    clear_test_outcome(d);
  }
}

// The passphrase flag matters only in the default case, where the password's text adds that it is
// never in the workspace file. The named store kinds give the same text for both secrets.
std::string_view storage_text(SecretStoreKind kind, bool passphrase) {
  switch (kind) {
    case SecretStoreKind::Keychain: return "Kept in the system keychain, never in the workspace file.";
    case SecretStoreKind::EncryptedFile:
      return "No system keychain here: kept in an encrypted file in the config folder (weaker than a keychain), never "
             "in the workspace file.";
    case SecretStoreKind::Memory: return "Kept in memory for this run only.";
    default:
      return passphrase ? "Kept in the system credential store." : "Kept in the system credential store, never in the workspace file.";
  }
}

// Shows three ways to log in, then the fields for the chosen one. Fields of the other kinds are
// hidden, not cleared, so switching back brings the typed values up again.
void identity_tab(Ui& ui, ConnectionDialog& d, const DialogContext& ctx, const std::function<void(std::uint8_t)>& browse) {
  auto& f = d.form;
  const auto& pal = ui.palette();
  if (d.login_prompt) callout(ui, *d.login_prompt, pal.warning, icon(0xE193), 0.12f);
  const EndpointOption* chosen = f.chosen_endpoint();
  // With no endpoint chosen there is nothing to compare against, so every kind counts as offered.
  // Otherwise the endpoint's token list is searched; a token's kind uses the same numbers as
  // login_kind and the option index.
  auto offered = [&](std::uint8_t kind) {
    if (!chosen) return true;
    return std::any_of(chosen->tokens.begin(), chosen->tokens.end(), [&](const auto& t) { return t.kind == kind; });
  };
  std::string user_desc =
      "The password is encrypted with the server's certificate when the endpoint's token policy allows it.";
  // The password's text depends on how it would travel. A token policy other than "None" is named
  // as the encryption. With "None" the channel decides: mode 2 says it goes inside the encrypted
  // channel, while mode 0 or 1 says it is not sent. For the other login kinds the general sentence
  // above stays.
  if (f.login_kind == 1) {
    const std::string policy = user_token_policy(f);
    if (policy != "None") {
      user_desc = fmt::format("Encrypted with the server's certificate (policy {}) before it is sent.", policy);
    } else if (f.mode != 2) {
      user_desc = "Not sent on this endpoint: the token policy is None and the channel is not Sign & Encrypt.";
    } else {
      user_desc = "Sent inside the encrypted channel.";
    }
  }
  std::vector<ChoiceOption> options = {
      {"Anonymous", "No user. The server decides what an anonymous session may do.", {}, false, false, true},
      {"User name and password", user_desc, {}, false, false, true},
      {"User certificate", "An X.509 certificate and private key; the server maps it to a role.", {}, false, false, true},
  };
  // An unoffered kind is disabled and labelled but stays in the list, which keeps the option index
  // equal to the login kind. The form's current choice is not changed here even if the new
  // endpoint does not offer it.
  for (std::uint8_t k = 0; k < 3; ++k) {
    if (!offered(k)) {
      options[k].badge = "not offered";
      options[k].enabled = false;
    }
  }
  // Values above 2 are shown as the certificate option, in line with the test for login_kind >= 2
  // below and with tab_subtitle.
  if (auto picked = choice_list(ui, "identity", options, std::min<std::uint8_t>(f.login_kind, 2))) {
    f.login_kind = static_cast<std::uint8_t>(*picked);
    clear_test_outcome(d);
  }
  ui.add_space(8);
  if (f.login_kind >= 2) {
    two_columns(
        ui,
        [&](Ui& col) {
          field_label(col, "Certificate");
          auto r = issue_text_field(col, f.cert_path, "~/certs/ops-user.der", true, issue_of(d.issues, FormField::CertPath));
          if (r.changed) remove_issues(d.issues, FormField::CertPath);
          // The callback only stores the number in d.pending_browse. The certificate stores 3 and
          // the private key below stores 4, so the two requests can be told apart later.
          if (ActionButton{"Browse\xE2\x80\xA6"}.show(col).clicked) browse(3);
        },
        [&](Ui& col) {
          field_label(col, "Private key");
          auto r = issue_text_field(col, f.key_path, "~/certs/ops-user.pem", true, issue_of(d.issues, FormField::KeyPath));
          if (r.changed) remove_issues(d.issues, FormField::KeyPath);
          if (ActionButton{"Browse\xE2\x80\xA6"}.show(col).clicked) browse(4);
        });
    field_label(ui, "Key passphrase");
    // A stored passphrase is announced through the placeholder; the field's own text stays
    // whatever is in f.key_passphrase. An empty field therefore does not mean that nothing is
    // saved.
    ui_kit::text_field(ui, f.key_passphrase,
                       f.passphrase_saved ? "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2 (saved)"
                                          : "only if the key is encrypted",
                       false, true, false, ui_kit::AVAILABLE);
    note_line(ui, icon(0xE10B), storage_text(ctx.secret_store, true), std::nullopt);
  } else if (f.login_kind == 1) {
    two_columns(
        ui,
        [&](Ui& col) {
          field_label(col, "User name");
          auto r = issue_text_field(col, f.user, "operator", false, issue_of(d.issues, FormField::User));
          if (r.changed) remove_issues(d.issues, FormField::User);
        },
        [&](Ui& col) {
          field_label(col, "Password");
          ui_kit::text_field(col, f.password,
                             f.password_saved ? "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2 (saved)" : "",
                             false, true, false, ui_kit::AVAILABLE);
          note_line(col, icon(0xE10B), storage_text(ctx.secret_store, false), std::nullopt);
        });
    // The refusal is asked for afresh each frame from the current form, so it follows a change of
    // endpoint or mode without any state to reset.
    if (auto refusal = cleartext_password_refusal(f)) callout(ui, *refusal, pal.danger, icon(0xE077), 0.1f);
  }
}

// Live plant and read-only exclude each other, though both may be off. The other two switches are
// independent of them.
void safety_tab(Ui& ui, ConnectionDialog& d) {
  auto& s = d.form.safety;
  ui.add_space(4);
  const auto g = ui_kit::layout_text("Guards for this connection", FontId::proportional(12), ui.palette().text_muted,
                                     ui.available_width());
  const auto r = ui.allocate(ImVec2(g->size.x, g->size.y), ui_kit::Sense::Hover);
  g->paint(ui.painter(), r.rect.Min);
  const bool live_changed = ui_kit::switch_row(ui, s.live_plant, "Live plant",
                                               std::string_view("Writes and method calls ask for the node's name; the "
                                                                "connection colour tints the toolbar and status bar"))
                                .changed;
  const bool read_only_changed =
      ui_kit::switch_row(ui, s.read_only, "Read-only",
                         std::string_view("Hide every write, method call and acknowledge for this connection"))
          .changed;
  ui_kit::switch_row(ui, s.read_back, "Read back after write",
                     std::string_view("Read Value with MaxAge 0 after each write and compare"));
  ui_kit::switch_row(ui, s.confirm_writes, "Confirm every write",
                     std::string_view("Show the Variant and the node before sending, even on the bench"));
  // Runs after the switches are drawn and looks at which one moved, so the newest choice wins:
  // turning on read-only while live plant is on clears live plant. The values alone could not tell
  // which was set last. Turning a switch off leaves the other as it is.
  if (read_only_changed && s.read_only) s.live_plant = false;
  if (live_changed && s.live_plant) s.read_only = false;
}

// One input of a number row. The text pointer refers to a string in the form, so typing edits the
// form directly and that string must outlive the call. The field value ties the input to its
// issues.
struct NumberCell {
  const char* label;
  std::string* text;
  const char* hint;
  FormField field;
};

// Lays out one or two inputs under a shared label, with one line below for either an issue or the
// help text. Edited fields are added to changed and their issues are left alone, because shown is
// a view of an issue's text and is still needed for that line.
void number_cell(Ui& ui, ConnectionDialog& d, const char* label, std::vector<NumberCell> cells, const char* help,
                 std::vector<FormField>& changed) {
  field_label(ui, label);
  std::optional<std::string_view> shown;
  const Rect row = ui.available_rect();
  const float w = row.GetWidth();
  // Rounding down keeps the second cell on whole pixels and the first takes the remainder. With w
  // = 301 the second is 146 and the first 301 - 146 - 8 = 147, which with the gap fills the row
  // exactly.
  const float second = cells.size() == 2 ? std::floor((w - 8) / 2) : 0;
  float x = row.Min.x;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const float cw = cells.size() == 1 ? w : (i == 0 ? w - second - 8 : second);
    Ui c = ui.child(Rect(ImVec2(x, row.Min.y), ImVec2(x + cw, row.Min.y + 32)), ui_kit::Layout::top_down());
    const auto issue = issue_of(d.issues, cells[i].field);
    // With two bad cells both fields are marked, but the line below has room for one message and
    // the leftmost wins.
    if (issue && !shown) shown = issue;
    if (ui_kit::text_field(c, *cells[i].text, cells[i].hint, true, false, issue.has_value(), ui_kit::AVAILABLE).changed) {
      changed.push_back(cells[i].field);
    }
    x += cw + 8;
  }
  ui.allocate_rect(Rect(row.Min, ImVec2(row.Max.x, row.Min.y + 32)));
  if (shown) note_line(ui, icon(0xE077), *shown, ui.palette().danger);
  else note_line(ui, icon(0xE0F9), help, std::nullopt);
}

// Values are kept as the text typed; nothing is parsed or checked here. The cells share one list
// of changed fields, which is worked off after the last row.
void advanced_tab(Ui& ui, ConnectionDialog& d) {
  auto& f = d.form;
  std::vector<FormField> changed;
  auto row = [&](auto left, auto right) {
    two_columns(ui, left, right);
    ui.add_space(8);
  };
  row([&](Ui& c) { number_cell(c, d, "Session timeout (minutes)", {{"", &f.session_timeout_min, "60", FormField::SessionTimeout}}, "The server may revise it down", changed); },
      [&](Ui& c) { number_cell(c, d, "Request timeout (seconds)", {{"", &f.request_timeout_s, "10", FormField::RequestTimeout}}, "TimeoutHint in every RequestHeader", changed); });
  row([&](Ui& c) { number_cell(c, d, "Default publishing interval (ms)", {{"", &f.publishing_ms, "500", FormField::PublishingInterval}}, "For subscriptions made without their own", changed); },
      [&](Ui& c) {
        // The two counts share a row because the rule in the help text joins them. The hints
        // satisfy it exactly: 3 * 10 = 30.
        number_cell(c, d, "Keep-alive / lifetime count",
                    {{"", &f.keep_alive_count, "10", FormField::KeepAliveCount}, {"", &f.lifetime_count, "30", FormField::LifetimeCount}},
                    "Lifetime at least 3 \xC3\x97 keep-alive", changed);
      });
  row([&](Ui& c) { number_cell(c, d, "Max message size (MB)", {{"", &f.max_message_mb, "16", FormField::MaxMessageSize}}, "The largest message sent or accepted", changed); },
      [&](Ui& c) {
        number_cell(c, d, "Reconnect pause, first / longest (s)",
                    {{"", &f.reconnect_first_s, "1", FormField::ReconnectFirst}, {"", &f.reconnect_max_s, "30", FormField::ReconnectMax}},
                    "Doubles from the first pause to the longest", changed);
      });
  row([&](Ui& c) {
        field_label(c, "Locale");
        // The locale is free text, so it does not go through number_cell. The help line gives way
        // when there is an issue, which issue_text_field has already been handed.
        const auto issue = issue_of(d.issues, FormField::Locales);
        if (issue_text_field(c, f.locales, "en", true, issue).changed) changed.push_back(FormField::Locales);
        if (!issue) {
          note_line(c, icon(0xE0F9), "LocaleIds for DisplayName and Description, in order of preference, separated by commas",
                    std::nullopt);
        }
      },
      [&](Ui& c) { number_cell(c, d, "Secure channel lifetime (minutes)", {{"", &f.channel_lifetime_min, "60", FormField::ChannelLifetime}}, "Renewed at 75 %; the server may revise it", changed); });
  // Issues are removed once no cell is still using their text. The messages therefore vanish on
  // the frame after the edit.
  for (auto field : changed) remove_issues(d.issues, field);
}

// Drawn above the tab's own content whichever tab is open, so a failed save or an untrusted
// certificate is seen without changing tabs.
void notices(Ui& ui, ConnectionDialog& d, const DialogContext& ctx) {
  const auto& pal = ui.palette();
  if (d.save_error) callout(ui, *d.save_error, pal.danger, icon(0xE077), 0.1f);
  if (d.server_untrusted) {
    // Without a thumbprint the bracketed part is an empty string and the sentence still reads
    // correctly. The two buttons below are disabled in that case.
    const std::string thumb = ctx.own_thumbprint ? fmt::format(" (SHA-1 `{}`)", *ctx.own_thumbprint) : std::string();
    section_notice(ui,
                   fmt::format("**The server does not trust OPC Lumvar yet.** Add our certificate{} to the server's "
                               "list of trusted clients, then test again.",
                               thumb),
                   [&](Ui& inner) {
                     const Rect a = inner.available_rect();
                     Ui row = inner.child(Rect(a.Min, ImVec2(a.Max.x, a.Min.y + 28)), ui_kit::Layout::left_to_right());
                     const std::string copy_glyph = icon(0xE09E), export_glyph = icon(0xE19E);
                     ActionButton copy{"Copy our thumbprint"};
                     copy.icon = copy_glyph;
                     copy.small = true;
                     copy.enabled = ctx.own_thumbprint.has_value();
                     ActionButton exp{"Export our certificate\xE2\x80\xA6"};
                     exp.icon = export_glyph;
                     exp.small = true;
                     exp.enabled = ctx.own_thumbprint.has_value();
                     if (copy.show(row).clicked) d.pending_button = PendingButton::CopyThumbprint;
                     if (exp.show(row).clicked) d.pending_button = PendingButton::ExportCertificate;
                     // The buttons were drawn in a child row, so the notice claims the area they
                     // really used, not the 28 pixels reserved for them.
                     inner.allocate_rect(row.min_rect());
                   });
  }
  if (d.endpoint_notice) {
    const std::string action = d.endpoint_notice->action;
    section_notice(ui, fmt::format("**{}**", d.endpoint_notice->message), [&](Ui& inner) {
      ActionButton b{action};
      b.small = true;
      const Rect a = inner.available_rect();
      Ui row = inner.child(Rect(a.Min, ImVec2(a.Max.x, a.Min.y + 28)), ui_kit::Layout::left_to_right());
      // Whatever the button's label says, a click is recorded as UseOffered. A new kind of notice
      // with another action would need its own value here.
      if (b.show(row).clicked) d.pending_button = PendingButton::UseOffered;
      inner.allocate_rect(row.min_rect());
    });
  }
}

// The right-hand buttons are laid out first because their width decides how much is left for the
// test button and its status line.
void footer(Ui& ui, const Rect& area, ConnectionDialog& d, double ui_time) {
  const auto& pal = ui.palette();
  const Rect inner(ImVec2(area.Min.x + 18, area.Min.y), ImVec2(area.Max.x - 14, area.Max.y));
  Ui right = ui.child(inner, ui_kit::Layout::right_to_left(), ImGui::GetID("footer-right"));
  const bool saving = d.save_job.has_value();
  ActionButton save_connect{"Save and connect"};
  save_connect.kind = ButtonKind::Primary;
  save_connect.enabled = !saving;
  ActionButton save{"Save"};
  save.enabled = !saving;
  ActionButton cancel{"Cancel"};
  cancel.kind = ButtonKind::Ghost;
  cancel.enabled = !saving;
  // The layout runs from right to left, so the first button shown stands furthest right: on screen
  // the order is Cancel, Save, Save and connect.
  if (save_connect.show(right).clicked) d.pending_button = PendingButton::SaveAndConnect;
  if (save.show(right).clicked) d.pending_button = PendingButton::Save;
  if (cancel.show(right).clicked) d.pending_button = PendingButton::Cancel;
  const float strip_left = right.min_rect().Min.x - 24;
  Ui left = ui.child(Rect(inner.Min, ImVec2(strip_left, inner.Max.y)), ui_kit::Layout::left_to_right(),
                     ImGui::GetID("footer-left"));
  ActionButton test{"Test connection"};
  // A test waits for the previous one to finish, and also for a running secret read or endpoint
  // request.
  test.enabled = d.phase == TestPhase::Idle && !d.secret_read && !d.endpoints_request;
  auto t = test.show(left);
  ui_kit::show_tooltip(t, "Connects with these values and closes the session; nothing is saved",
                       ui_kit::TooltipPlacement::BELOW);
  if (t.clicked) d.pending_button = PendingButton::Test;
  if (!d.test_status) return;
  const float x0 = t.rect.Max.x + 4, x1 = strip_left - 12;
  const float mid = inner.GetCenter().y;
  const auto p = ui.painter();
  const auto& s = *d.test_status;
  if (s.busy) {
    // Four quarter turns a second, so the icon steps instead of gliding. At ui_time 2.6 the floor
    // of 10.4 is 10, and 10 % 4 = 2 gives half a turn.
    const int turn = static_cast<int>(std::floor(ui_time * 4)) % 4;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Remembering the vertex count before the glyph is drawn lets the loop below turn the glyph's
    // vertices and nothing else. This needs p to paint into this same draw list, with nothing
    // drawn in between.
    const int start = dl->VtxBuffer.Size;
    p.glyph(icon(0xE145), ui_kit::font_icons(14), ImVec2(x0 + 7, mid), pal.text_muted);
    const float angle = static_cast<float>(turn) * 1.5707963f;
    const float c = std::cos(angle), sn = std::sin(angle);
    for (int i = start; i < dl->VtxBuffer.Size; ++i) {
      ImVec2& v = dl->VtxBuffer[i].pos;
      // Each vertex is taken relative to the icon's centre, rotated and moved back. On a quarter
      // turn an offset of (5, 0) becomes (0, 5), which is clockwise since y grows downwards.
      const ImVec2 o(v.x - (x0 + 7), v.y - mid);
      v = ImVec2(x0 + 7 + o.x * c - o.y * sn, mid + o.x * sn + o.y * c);
    }
    // The text starts 21 pixels after x0, past the icon. The clamp keeps the width from going
    // negative when the card is narrow.
    const auto g = ui_kit::layout_text(s.title, FontId::proportional(12), pal.text_muted, std::max(0.0f, x1 - x0 - 21));
    g->paint(p, ImVec2(x0 + 21, std::round(mid - g->size.y / 2)));
    return;
  }
  const Color32 tone = s.ok ? pal.success : pal.danger;
  p.glyph(icon(s.ok ? 0xE226 : 0xE077), ui_kit::font_icons(14), ImVec2(x0 + 7, mid), tone);
  ui_kit::LayoutJob job = ui_kit::LayoutJob::single_line(s.title, ui_kit::TextFormat{FontId::proportional(12), tone},
                                                         std::max(0.0f, x1 - x0 - 21));
  // Title and detail are one layout job, so they are shortened together as a single line. On
  // success the detail is muted; on failure it keeps the danger colour.
  if (!s.detail.empty()) {
    job.append(" \xC2\xB7 " + s.detail, 0, ui_kit::TextFormat{FontId::proportional(12), s.ok ? pal.text_muted : pal.danger});
  }
  const auto g = ui_kit::layout(job);
  const Rect line(ImVec2(x0 + 21, std::round(mid - g.size.y / 2)), ImVec2(x1, std::round(mid + g.size.y / 2)));
  g.paint(p, line.Min);
  auto hover = ui.interact(line, ui.make_id("status-line"), ui_kit::Sense::Hover);
  // The tooltip repeats the full text only when the line had to be cut; otherwise it would add
  // nothing.
  if (g.elided) {
    ui_kit::show_tooltip(hover, s.detail.empty() ? s.title : fmt::format("{} \xC2\xB7 {}", s.title, s.detail),
                         ui_kit::TooltipPlacement::BELOW);
  }
}

}  // namespace

// Draws one frame of the dialog from d and ctx. Requests are left in d.pending_button and
// d.pending_browse for the caller, and each field holds one value, so the last widget to write in
// a frame wins.
void draw_connection_dialog(ConnectionDialog& d, const DialogContext& ctx, ImVec2 screen, double ui_time) {
  const auto browse = [&d](std::uint8_t which) { d.pending_browse = which; };
  const std::string title = d.form.editing ? fmt::format("Edit {}", d.form.editing->name) : "New connection";
  // The card shrinks with the window: on a screen 700 wide it becomes 668, and from 812 upwards it
  // stays at 780.
  const float w = std::min(780.0f, screen.x - 32), h = std::min(640.0f, screen.y - 32);
  Card card = begin_card("##lumvar-connection-dialog", screen, w, h, title, std::nullopt, {}, true);
  // Recorded before the tabs and footer are drawn, so a button clicked there in the same frame
  // would replace it.
  if (card.close_clicked || card.dismissed) d.pending_button = PendingButton::Cancel;
  const auto& pal = ui_kit::palette();
  Ui ui = Ui::window();
  const auto p = ui.painter();
  // Tab list.
  const Rect list(ImVec2(card.body.Min.x + 1, card.body.Min.y), ImVec2(card.body.Min.x + 196, card.body.Max.y));
  p.rect_filled(list, 0, pal.sunken);
  p.line(ImVec2(list.Max.x - 0.5f, list.Min.y), ImVec2(list.Max.x - 0.5f, list.Max.y), 1, pal.border);
  static constexpr const char* labels[] = {"General", "Endpoint", "Identity", "Safety", "Advanced"};
  static constexpr char32_t glyphs[] = {0xE154, 0xE0E8, 0xE468, 0xE158, 0xE29A};
  // Read once before the loop. A click below changes d.tab, but the highlight and the content keep
  // to this value until the next frame, so the two agree. The clamp matches the five entries of
  // labels and glyphs.
  const int current = std::min<int>(static_cast<int>(d.tab), 4);
  for (int i = 0; i < 5; ++i) {
    const Rect item(ImVec2(list.Min.x + 8, list.Min.y + 10 + static_cast<float>(i) * 34),
                    ImVec2(list.Max.x - 8, list.Min.y + 42 + static_cast<float>(i) * 34));
    auto r = ui.interact(item, ui.make_id(fmt::format("tab:{}", i)), ui_kit::Sense::Click);
    const bool selected = i == current;
    if (selected) p.rect_filled(item, 6, pal.selection);
    else if (r.hovered) p.rect_filled(item, 6, pal.hover);
    const Color32 c = selected || r.hovered ? pal.text : pal.text_muted;
    const float mid = item.GetCenter().y;
    p.glyph(icon(glyphs[i]), ui_kit::font_icons(14), ImVec2(item.Min.x + 17, mid), c);
    const auto lg = ui_kit::layout_text(labels[i], FontId::proportional(13), c, 100);
    lg->paint(p, ImVec2(item.Min.x + 34, std::round(mid - lg->size.y / 2)));
    const auto sub = tab_subtitle(d.form, i);
    if (!sub.empty()) {
      const auto sg = ui_kit::layout_text(sub, FontId::proportional(11), pal.text_faint, 80);
      sg->paint(p, ImVec2(item.Max.x - 10 - sg->size.x, std::round(mid - sg->size.y / 2)));
    }
    // Issues are kept per field; issue_tab says which tab holds it. The dot lets a problem be
    // found while another tab is open.
    const bool has_issue = std::any_of(d.issues.begin(), d.issues.end(), [&](const FormIssue& is) {
      return static_cast<int>(issue_tab(is.field)) == i;
    });
    if (has_issue) p.circle_filled(ImVec2(item.Min.x + 23, mid - 6), 3, pal.danger);
    if (r.clicked) d.tab = static_cast<DialogTab>(i);
    if (r.has_focus) {
      const auto& io = ImGui::GetIO();
      auto key = [&](ImGuiKey k) { return ImGui::IsKeyPressed(io.KeyMap[k], false); };
      int next = -1;
      // Both directions wrap around. Adding 4 modulo 5 steps back by one without going negative:
      // from 0 it gives 4, from 3 it gives 2.
      if (key(ImGuiKey_DownArrow)) next = (i + 1) % 5;
      if (key(ImGuiKey_UpArrow)) next = (i + 4) % 5;
      if (key(ImGuiKey_Home)) next = 0;
      if (key(ImGuiKey_End)) next = 4;
      if (next >= 0) d.tab = static_cast<DialogTab>(next);
    }
  }
  // Content, scrolled per tab.
  const Rect content(ImVec2(list.Max.x, card.body.Min.y), ImVec2(card.body.Max.x - 1, card.body.Max.y));
  // The child placed here has the tab number in its name, so ImGui keeps a separate scroll
  // position for each tab.
  ImGui::SetCursorScreenPos(content.Min);
  // Flattened for the keys: Tab goes on from the tab's last field to the footer's buttons.
  ImGui::BeginChild(fmt::format("##conn-tab-{}", current).c_str(), content.GetSize(), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened);
  // The child lies over its full-window parent: it must come first when ImGui looks for the
  // window under the pointer, or its fields never get a click.
  ui_kit::raise_window();
  // The window is focused before general_tab hands the keyboard to the name field. The flag stays
  // set here, since general_tab still has to read it.
  if (d.focus_name && d.tab == DialogTab::General) ImGui::SetWindowFocus();
  ImGui::SetCursorPos(ImVec2(22, 18));
  ImGui::PushItemWidth(content.GetWidth() - 44);
  Ui body = Ui::window();
  // The width is the content less a 22 pixel margin on both sides. The extra 100000 in height lets
  // a tab run past the visible area and be scrolled.
  body.set_max_rect(Rect(body.max_rect().Min, ImVec2(body.max_rect().Min.x + content.GetWidth() - 44, body.max_rect().Max.y + 100000)));
  body.spacing = ImVec2(8, 12);
  notices(body, d, ctx);
  switch (current) {
    case 0: general_tab(body, d, ctx); break;
    case 1: endpoint_tab(body, d); break;
    case 2: identity_tab(body, d, ctx, browse); break;
    case 3: safety_tab(body, d); break;
    default: advanced_tab(body, d); break;
  }
  body.add_space(22);
  // The bottom is pulled back from that allowance to what was really laid out before the Ui is
  // ended.
  body.set_max_rect(Rect(body.max_rect().Min, ImVec2(body.max_rect().Max.x, body.min_rect().Max.y)));
  body.end();
  ImGui::PopItemWidth();
  // ImGui wants EndChild after every BeginChild, whatever BeginChild returned, so there is no
  // condition around it.
  ImGui::EndChild();
  // Drawn after the child is closed, so the footer belongs to the card's window and does not
  // scroll with the tab. Its ids and its draw list come from the current window, which makes this
  // position matter.
  footer(ui, card.footer, d, ui_time);
  end_card();
}

}  // namespace lumvar::app::shell::dialogs
