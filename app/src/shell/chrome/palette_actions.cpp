/*
 * Builds the command palette's entries together with the action each one triggers. The general
 * commands come first, then the problems, then each server with its subscriptions, exports and
 * nodes, and last the methods of all servers that qualify. Every section writes through one
 * Builder, and the lists are built afresh from PaletteInputs on each call. Node caches are
 * optional: without one, nodes lose only their cached browse path as search text, and methods are
 * left out.
 */
#include "lumvar/app/shell/chrome/palette_actions.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "lumvar/app/shell/format.hpp"
#include "lumvar/app/shell/glyph.hpp"
#include "lumvar/app/shell/node/notation.hpp"
#include "lumvar/app/shell/node/value_text.hpp"
#include "lumvar/app/store/status_model.hpp"
#include "opc_core/node_id_text.hpp"

namespace lumvar::app::shell::chrome {

namespace {


// Keeps items and actions the same length and in the same order, so the index of a chosen item
// finds its action. Entries must go in through add, because pushing to one list alone would shift
// every later pair.
struct Builder {
  PaletteContent out;
  void add(ui_kit::PaletteItem item, UiAction a) {
    out.items.push_back(std::move(item));
    out.actions.push_back(std::move(a));
  }
};

void actions_section(Builder& b, const PaletteInputs& in) {
  b.add(ui_kit::PaletteItem::make("Actions", glyph(0xE13D), "New connection\xE2\x80\xA6", "", "Ctrl N"),
        action::NewConnection{});
  // Named as the explorer lists the page it opens.
  b.add(ui_kit::PaletteItem::make("Actions", glyph(0xE1F2), "Decode a UA TCP chunk", "Decoder"),
        action::OpenTab{tab::Decoder{}});
  // Icon and label name what the command will do, the opposite of the current state.
  b.add(ui_kit::PaletteItem::make("Actions", glyph(in.publishing ? 0xE12E : 0xE13C),
                                  in.publishing ? "Pause publishing" : "Resume publishing", ""),
        action::TogglePublishing{});
  // The position in this table is also the mode sent with SetNodeIdMode, and other_notations uses
  // the same numbers: 1 for the namespace URI, 2 for the browse path. Reordering the names would
  // make entries switch to the wrong notation.
  static constexpr std::string_view kNotations[] = {"namespace index", "namespace uri", "browse path"};
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto item = ui_kit::PaletteItem::make("Actions", glyph(0xE0EF), fmt::format("Show NodeIds as {}", kNotations[i]), "");
    item.search_only = true;
    b.add(std::move(item), action::SetNodeIdMode{i});
  }
  b.add(ui_kit::PaletteItem::make("Actions", glyph(in.dark ? 0xE178 : 0xE11E),
                                  in.dark ? "Switch to light theme" : "Switch to dark theme", ""),
        action::ToggleTheme{});
  b.add(ui_kit::PaletteItem::make("Actions", glyph(0xE0F9), "About OPC Lumvar", ""), action::ShowAbout{});
}

void problems_section(Builder& b, const ServerList& list) {
  for (const auto& p : list.problems) {
    // A problem whose server is not in the list is still shown, without a server name or coloured
    // dot.
    const ServerEntry* row = find_server(list, p.server);
    const char32_t icon = p.severity == 0 ? 0xE084 : p.severity == 1 ? 0xE193 : 0xE0F9;
    auto item = ui_kit::PaletteItem::make("Problems", glyph(icon), fmt::format("{}: {}", p.title, p.subtitle),
                                          row ? row->name : std::string());
    if (row) item.dot = row->colour;
    b.add(std::move(item), action::OpenTab{problem_target(p)});
  }
}

// The texts the node is copied as in the other notations (namespace URI, browse path), for the
// search to find it by what a user pastes; the index form is in the entry's own texts.
std::string other_notations(const ServerEntry& s, const explore::NodeCache* cache, const std::string& node_text) {
  // Text that does not parse as a NodeId adds nothing, and the entry can still be found by its own
  // label.
  const auto id = opc_core::parse_node_id_text(node_text);
  if (!id) return {};
  // Stands in when the server has no namespace table; namespaces refers to it, so it has to live
  // until the loop is done.
  const std::vector<std::string> none;
  const auto& namespaces = s.namespaces ? *s.namespaces : none;
  const explore::CachedNode* known = cache ? cache->find(*id) : nullptr;
  const node::BrowsePath* path = known && known->path ? &*known->path : nullptr;
  std::string out;
  for (std::uint8_t notation : {std::uint8_t{1}, std::uint8_t{2}}) {
    // The space keeps each notation apart from the text before it, as the result is appended
    // straight to the haystack.
    out += ' ';
    out += ui_kit::unicode_lower(node::node_id_display_text(namespaces, *id, path, notation));
  }
  return out;
}

void server_sections(Builder& b, const ServerEntry& s, const explore::NodeCache* cache) {
  auto server = ui_kit::PaletteItem::make("Servers", glyph(0xE153), s.name, s.url);
  server.badge = ui_kit::Badge{s.colour, s.badge.value_or(store::initials(s.name))};
  b.add(std::move(server), action::OpenTab{tab::Server{s.key}});
  for (const auto& sub : s.subscriptions) {
    if (sub.skip) continue;
    // \xC2\xB7 is a middle dot in UTF-8. Keep the space after it: a hex escape takes in every hex
    // digit that follows.
    auto item = ui_kit::PaletteItem::make(
        "Subscriptions", glyph(sub.events ? 0xE059 : 0xE106), sub.name,
        fmt::format("{} items \xC2\xB7 {} \xC2\xB7 {}", sub.items.size(), format_interval_ms(sub.revised_ms), s.name));
    item.dot = s.colour;
    // An event subscription opens the server's alarms tab, which needs only the server key; a data
    // subscription opens its own tab by id.
    Tab target = sub.events ? Tab{tab::Alarms{s.key}} : Tab{tab::Subscription{s.key, sub.sub}};
    b.add(std::move(item), action::OpenTab{std::move(target)});
  }
  // With a tone other than 0 the server and its subscriptions stay listed, but exports and nodes
  // are left out. command_palette_actions applies the same test to methods.
  if (s.tone != 0) return;
  for (const auto& sub : s.subscriptions) {
    if (sub.skip || sub.events) continue;
    // The subscription's id tells apart two of one name (a watch list opened twice).
    auto item = ui_kit::PaletteItem::make(
        "Actions", glyph(0xE0B2), fmt::format("Export CSV of {}", sub.name),
        fmt::format("{} \xC2\xB7 subscription {} \xC2\xB7 {}", count_noun(sub.items.size(), "item", "items"),
                    sub.sub.value, s.name));
    item.search_only = true;
    items::op::ExportCsv e{s.key, sub.sub, {}};
    // The handles are collected while the palette is built, so the export covers the items the
    // subscription had at that moment.
    for (const auto& it : sub.items) e.handles.push_back(it.handle);
    b.add(std::move(item), action::ItemsOp{std::move(e)});
  }
  std::set<std::string> listed;
  for (const auto& sub : s.subscriptions) {
    if (sub.skip || sub.events) continue;
    for (const auto& it : sub.items) {
      // A node monitored by several subscriptions of this server is listed once, under the display
      // name found first. The set is local to the call, so the same node text on another server
      // gets its own entry.
      if (!listed.insert(it.node_text).second) continue;
      const std::string label =
          it.display_name.empty() ? it.node_text : fmt::format("{} \xC2\xB7 {}", it.display_name, it.node_text);
      auto item = ui_kit::PaletteItem::make("Nodes", glyph(0xE17F), label,
                                            fmt::format("{} \xC2\xB7 {}", it.node_text, s.name));
      item.dot = s.colour;
      item.haystack += other_notations(s, cache, it.node_text);
      b.add(std::move(item), action::OpenTab{tab::Node{s.key, it.node_text}});
    }
  }
}

void methods_section(Builder& b, const ServerEntry& s, const explore::NodeCache& cache) {
  for (const auto& p : cache.methods()) {
    const explore::CachedNode* object = cache.find(p.object);
    const explore::CachedNode* method = cache.find(p.method);
    // The name falls back to the id text when the object is not cached or has no label; the null
    // test comes first, so label is read only on a found node.
    const std::string& object_name = !object || object->label.empty() ? p.object_text : object->label;
    const std::string& method_name = !method || method->label.empty() ? p.method_text : method->label;
    auto item = ui_kit::PaletteItem::make("Methods", glyph(0xE22D),
                                          fmt::format("Call method\xE2\x80\xA6 {} \xC2\xB7 {}", object_name, method_name),
                                          fmt::format("{} \xC2\xB7 {}", p.method_text, s.name));
    item.dot = s.colour;
    // Choosing the entry opens the method's node tab; the call itself is not made from here.
    b.add(std::move(item), action::OpenTab{tab::Node{s.key, p.method_text}});
  }
}

}  // namespace

PaletteContent command_palette_actions(const PaletteInputs& in) {
  Builder b;
  // in.servers must not be null, whereas in.nodes may be unset and may return null for a server.
  const ServerList& list = *in.servers;
  actions_section(b, in);
  problems_section(b, list);
  for (const auto& s : list.servers) server_sections(b, s, in.nodes ? in.nodes(s.key) : nullptr);
  for (const auto& s : list.servers) {
    if (s.tone != 0 || s.guard == 2 || !in.nodes) continue;
    if (const explore::NodeCache* cache = in.nodes(s.key)) methods_section(b, s, *cache);
  }
  // A member of a local variable is not moved automatically on return, so without std::move both
  // lists would be copied.
  return std::move(b.out);
}

}  // namespace lumvar::app::shell::chrome
