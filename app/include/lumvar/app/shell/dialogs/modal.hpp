#pragma once
// The dialogs this folder draws into the App's one modal slot.

#include <string>

#include <imgui.h>

#include <filesystem>
#include <optional>

#include "lumvar/app/shell/alarms/model.hpp"
#include "ui_kit/ui.hpp"

namespace lumvar::app::shell {
class App;
}

namespace lumvar::app::shell::dialogs {

struct ConnectionDialog;
struct DialogContext;
struct AddItemsRequest;
struct TransferDialog;
struct CertificateExportDialog;

// Draws the connection dialog's frame for this frame: header, tab list, the tab, footer. It
// only edits the dialog and records the button asked for.
void draw_connection_dialog(ConnectionDialog& d, const DialogContext& context, ImVec2 screen, double ui_time);

// Draws the slot's dialog when it is one of this folder's and carries out what it asked for;
// false when the slot holds something else (the frame draws that).
bool draw_modal_dialogs(App& app, ImVec2 screen);

// About OPC Lumvar for this frame; false once it closes.
bool draw_about(App& app, ImVec2 screen);
// "Version 0.1.1 (abc1234)": the version, then the source revision in parentheses.
std::string about_version_line();

// The trust review over everything else, while the App holds one; its buttons go to the App.
void draw_trust_review(App& app, ImVec2 screen);

// The overlays of the modal slot that this folder draws besides the connection dialog: site
// prompt, condition prompt, add items, confirmation, crash notice. False when the slot holds
// none of them.
bool draw_overlay_dialogs(App& app, ImVec2 screen);

// Openers, called by the App when it applies the matching action; each replaces whatever the
// slot held.
void open_site_prompt(App& app, std::optional<std::string> renaming);
// Asks before an Acknowledge or Confirm is sent; going ahead queues it as already confirmed.
void open_condition_prompt(App& app, alarms::ConditionMethodRequest request);
// Nothing opens when the connection or the subscription is not known.
void open_add_items(App& app, const std::string& key, std::uint32_t sub);
void open_transfer(App& app);

// Sends CreateMonitoredItems for the prompt's NodeIds, or says why it cannot.
void send_add_items(App& app, const AddItemsRequest& request);

// The import and export window and the certificate export for one frame; false once closed.
bool connections_transfer_dialog(App& app, TransferDialog& d, ImVec2 screen);
bool export_certificate_dialog(App& app, CertificateExportDialog& d, ImVec2 screen);

// The crash report's file name as shown: no folder, bytes that are not UTF-8 replaced.
std::string crash_report_name(const std::filesystem::path& report);

// The live-plant guard's text field as drawn in this frame (for Enter and focus).
ui_kit::Response& last_guard_response();

}  // namespace lumvar::app::shell::dialogs
