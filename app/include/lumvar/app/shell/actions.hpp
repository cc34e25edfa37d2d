#pragma once
// UiAction: one user gesture, queued while the window draws and applied in order after
// drawing. Drawing code never changes application state itself.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "lumvar/app/shell/items/ops.hpp"
#include "lumvar/app/shell/tabs.hpp"

namespace lumvar::app::shell {

namespace action {
struct OpenTab { Tab tab; };
struct SelectTab { std::uint64_t index = 0; };
struct CloseTab { std::uint64_t index = 0; };
struct CloseOtherTabs { std::uint64_t index = 0; };
struct CloseAllTabs {};
struct ToggleExpanded { std::string key; };  // "s:<site id>" or "c:<server key>"
struct ToggleSideSection { std::uint8_t section = 0; };
struct OpenPalette {};
struct ToggleTheme {};
struct TogglePublishing {};
struct SetNodeIdMode { std::uint8_t mode = 0; };
struct CopyText { std::string text; std::string what; };
struct ShowAbout {};
struct OpenLicenceNotices {};
// The maker's website in the system's browser (About).
struct OpenWebsite {};
struct RevealPath { std::string path; };
struct SetNavText { std::string text; };
struct NewConnection { std::optional<std::string> site; };
struct SwitchSimFault { std::uint8_t fault = 0; bool enabled = false; };
struct EditConnection { std::string server; std::uint8_t section = 0; };
struct ConnectServer { std::string server; };
struct DisconnectServer { std::string server; };
struct DuplicateConnection { std::string server; };
struct AskDeleteConnection { std::string server; };
struct DeleteConnection { std::string server; };
struct RevealConnection { std::string server; };
struct DeleteSite { std::string site; };
// A traced message handed to the chunk decoder page, as hex text.
struct OpenInChunkDecoder { std::string hex; };
// The subscription page's requests (Read now, CSV export, interval and queue changes).
struct ItemsOp { items::Op op; };
struct ShowAddressSpace { std::string server; };
struct ToggleNode { std::string server; opc_core::NodeId node; };
// The address-space search typed for one connection (its key): each connection keeps its own.
struct SetSpaceSearch { std::string text; std::string server; };
struct ReadNode { std::string server; std::string node_text; bool again = false; };
// Starts a recording (of the active or first connected server, or the given one) or stops it.
struct ToggleRecording {};
struct ToggleServerRecording { std::string server; };
// Shows the trust prompt again for the certificate the connection waits on.
struct ReviewCertificate { std::string server; };
// Reads the standard Server nodes for the server page: the first time, or again with `refresh`.
struct ReadServerInfo { std::string server; bool refresh = false; };
// Reads the server overview again (`force`) or only when it was never read.
struct RefreshServer { std::string server; bool force = false; };
// The dialogs' openers.
struct NewSite {};
struct RenameSite { std::string site; };
struct OpenAddItems { std::string server; std::uint32_t sub = 0; };
struct ImportExport {};
// Selects the server, shows the Servers section, opens its Objects folder and browses it once.
struct BrowseServer { std::string server; };
// Subscribes a loaded watch list's items on the connection the watch-list band names.
// `server`: the connection chosen on the band; empty, the band's target.
struct SubscribeWatchList { std::string path; std::string server = {}; };
// The node page's buttons: the node as an item of one of the connection's subscriptions, and
// the connection's history page with the node filled in.
struct AddNodeToSubscription { std::string server; std::string node_text; std::string display_name; opc_engine::SubId sub; };
struct OpenHistory { std::string server; std::string node_text; };
struct ExportOwnCertificate {};
}  // namespace action

using UiAction = std::variant<action::OpenTab, action::SelectTab, action::CloseTab, action::CloseOtherTabs,
                              action::CloseAllTabs, action::ToggleExpanded, action::ToggleSideSection,
                              action::OpenPalette, action::ToggleTheme, action::TogglePublishing,
                              action::SetNodeIdMode, action::CopyText, action::ShowAbout,
                              action::OpenLicenceNotices, action::RevealPath, action::SetNavText,
                              action::NewConnection, action::SwitchSimFault, action::EditConnection,
                              action::ConnectServer, action::DisconnectServer, action::DuplicateConnection,
                              action::AskDeleteConnection, action::DeleteConnection, action::RevealConnection,
                              action::DeleteSite, action::OpenInChunkDecoder, action::ItemsOp,
                              action::ShowAddressSpace, action::ToggleNode, action::SetSpaceSearch, action::ReadNode,
                              action::ToggleRecording, action::ToggleServerRecording,
                              action::ReviewCertificate, action::ReadServerInfo, action::RefreshServer,
                              action::NewSite, action::RenameSite, action::OpenAddItems, action::ImportExport,
                              action::OpenWebsite, action::BrowseServer, action::SubscribeWatchList,
                              action::AddNodeToSubscription, action::OpenHistory,
                              action::ExportOwnCertificate>;

// Side panel sections, in the activity bar's order.
enum class SideSection : std::uint8_t { Problems = 0, Servers, AddressSpace, WatchLists, Certificates, Recordings };

}  // namespace lumvar::app::shell
