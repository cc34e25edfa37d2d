#include "lumvar/app/shell/explorer/space_section.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "lumvar/app/shell/explorer/paint.hpp"
#include "lumvar/app/shell/explorer/space_caches.hpp"
#include "lumvar/app/shell/node/node_store.hpp"
#include "lumvar/app/shell/node/notation.hpp"
#include "lumvar/app/shell/node/value_text.hpp"
#include "opc_core/node_id_text.hpp"
#include "opc_core/status.hpp"
#include "ui_kit/context.hpp"
#include "ui_kit/palette.hpp"

namespace lumvar::app::shell::explore {

using ui_kit::Color32;
using ui_kit::FontId;

std::optional<opc_engine::ConnId> live_conn(const App& app, std::string_view key) {
  if (!app.engine_running() || !app.live->shared) return std::nullopt;
  const ConnectionView* v = app.live->view(key);
  if (!v) return std::nullopt;
  return v->conn;
}

const SpaceState::CacheEntry& cache_for(App& app, std::string_view key) {
  auto& caches = app.nav.space.caches;
  auto it = caches.find(key);
  if (it == caches.end()) it = caches.emplace(std::string(key), SpaceState::CacheEntry{}).first;
  SpaceState::CacheEntry& e = it->second;
  const auto conn = live_conn(app, key);
  if (!conn) {
    if (e.conn != 0) e = SpaceState::CacheEntry{};
    return e;
  }
  app.live->shared->read([&](const opc_engine::EngineShared& s) {
    const auto* rec = s.find_record(*conn);
    if (!rec) return 0;
    if (e.conn != conn->value || e.revision != rec->tree_revision) {
      // While a wide folder's pages arrive the tree moves on with each one: the cache takes what
      // changed since it was made, never the whole tree again.
      const bool updated = e.conn == conn->value &&
                           update_node_cache(*e.cache, rec->nodes, rec->tree_changes, e.revision, rec->tree_revision);
      // A whole copy that takes long is made again only once the window has had four times as
      // long for its frames, the frames between showing the last one.
      const auto now = app.now();
      // A new session's tree is taken at once: it is small, and the copy held is another tree's.
      const bool same_tree = e.conn == conn->value && e.tree_started == rec->tree_started;
      if (updated) {
        e.revision = rec->tree_revision;
      } else if (same_tree && now < e.next_copy) {
        app.repaint_after(std::chrono::duration<double>(e.next_copy - now).count());
      } else {
        const auto start = std::chrono::steady_clock::now();
        e.cache = std::make_shared<NodeCache>(node_cache_from_tree(rec->nodes, rec->tree_revision));
        e.conn = conn->value;
        e.revision = rec->tree_revision;
        e.tree_started = rec->tree_started;
        const auto took = std::chrono::steady_clock::now() - start;
        e.next_copy = took < SpaceState::kSlowCopy ? now : now + 5 * took;
      }
    }
    if (e.namespaces != rec->namespaces) e.namespaces = rec->namespaces;
    return 0;
  });
  return e;
}

void palette_tree_matches(App& app) {
  auto& ps = app.nav.space.palette;
  auto& items = app.palette.items;
  if (!app.palette.open || ps.base > items.size()) {
    ps.query.reset();
    return;
  }
  const std::string query(trim(app.palette.query));
  if (query.size() < 2) {
    if (ps.query && !ps.query->empty()) {
      items.resize(ps.base);
      app.palette_actions.resize(ps.base);
      ps.query = std::string();
    }
    return;
  }
  std::vector<const ServerEntry*> shown;
  std::uint64_t trees = 0;
  for (const auto& s : app.servers.servers) {
    if (s.not_ready || !live_conn(app, s.key)) continue;
    const auto& entry = cache_for(app, s.key);
    trees = trees * 1099511628211ull + entry.revision + entry.conn;
    shown.push_back(&s);
  }
  if (ps.query == query && ps.trees == trees) return;
  ps.query = query;
  ps.trees = trees;
  items.resize(ps.base);
  app.palette_actions.resize(ps.base);
  // A node the palette lists already (a subscribed item) is not listed twice.
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& a : app.palette_actions) {
    const auto* open = std::get_if<action::OpenTab>(&a);
    const auto* n = open ? std::get_if<tab::Node>(&open->tab) : nullptr;
    if (n) listed.emplace(n->server, n->node_text);
  }
  for (const ServerEntry* s : shown) {
    const auto& entry = cache_for(app, s->key);
    if (entry.cache->nodes.empty()) continue;
    const SearchIndex& index = ps.indexes[s->key].get(s->key, *entry.cache, entry.namespaces);
    const SearchResult result = search_nodes(index, query);
    std::size_t added = 0;
    for (const auto& id : *result.matches) {
      if (added == app.palette.max_per_section) break;
      std::string text = node::node_id_index_text(id);
      if (!listed.emplace(s->key, text).second) continue;
      const CachedNode* n = entry.cache->find(id);
      const std::string label = n && !n->label.empty() ? n->label : text;
      auto item = ui_kit::PaletteItem::make("Nodes", paint::glyph_text(class_icon(n)), label,
                                            fmt::format("{} \xC2\xB7 {}", text, s->name));
      item.dot = s->colour;
      const node::BrowsePath* path = n && n->path ? &*n->path : nullptr;
      for (std::uint8_t notation : {std::uint8_t{1}, std::uint8_t{2}}) {
        item.haystack += ' ';
        item.haystack += ui_kit::unicode_lower(node::node_id_display_text(entry.namespaces, id, path, notation));
      }
      if (n && n->browse_name != label) item.haystack += ' ' + ui_kit::unicode_lower(n->browse_name);
      items.push_back(std::move(item));
      app.palette_actions.push_back(action::OpenTab{tab::Node{s->key, std::move(text)}});
      ++added;
    }
  }
}

void apply_space_action(App& app, const action::ShowAddressSpace& a) {
  app.nav.space.connection = a.server;
  app.nav.side_section = SideSection::AddressSpace;
  app.nav.side_open = true;
}

std::string_view space_search(const SpaceState& s, std::string_view key) {
  const auto it = s.searches.find(key);
  return it == s.searches.end() ? std::string_view() : std::string_view(it->second);
}

void apply_space_action(App& app, const action::SetSpaceSearch& a) {
  if (a.text.empty()) app.nav.space.searches.erase(a.server);
  else app.nav.space.searches[a.server] = a.text;
}

void browse_once(App& app, const std::string& server, const opc_core::NodeId& node) {
  SpaceState& s = app.nav.space;
  const auto conn = live_conn(app, server);
  if (!conn) return;
  const std::pair<std::string, std::string> key{server, node::node_id_index_text(node)};
  bool loaded = false;
  bool in_flight = false;
  std::uint64_t tree = 0;
  std::optional<std::chrono::steady_clock::time_point> up_since;
  app.live->shared->read([&](const opc_engine::EngineShared& sh) {
    if (const auto* rec = sh.find_record(*conn)) {
      const auto n = rec->nodes.find(node);
      loaded = n != rec->nodes.end() && n->second.children_loaded;
      tree = rec->tree_started;
      if (rec->state == opc_engine::ConnState::Connected) up_since = rec->since;
    }
    if (const auto p = s.pending.find(key); p != s.pending.end()) {
      in_flight = !sh.answers.contains(p->second.request) && app.now() - p->second.sent <= node::kPageReadDeadline;
      if (!in_flight) s.pending.erase(p);
    }
    return 0;
  });
  if (loaded || in_flight) return;
  const auto request = app.nodes.next_request();
  s.pending[key] = {request, app.now(), tree, up_since};
  (void)app.send(opc_engine::cmd::Browse{*conn, request, node});
}

namespace {

// The server's answer to a folder's failed Browse, with what its status means where the
// standard's table says.
std::string browse_failure_text(const opc_engine::StackError& e) {
  std::string out = opc_core::fmt_status_error(e.message, e.status);
  out += '.';
  if (const auto meaning = e.status ? opc_core::status_code_description(*e.status) : std::nullopt;
      meaning && !meaning->empty()) {
    out += ' ';
    out += *meaning;
  }
  return out;
}

}  // namespace

void browse_deadline_step(App& app) {
  SpaceState& s = app.nav.space;
  if (s.pending.empty() || !app.live || !app.live->shared) return;
  const auto now = app.now();
  // The folders whose Browse came to nothing, each with why: an answer that is a failure, or
  // none by the deadline. Either way nothing is loading any more.
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> ended;
  app.live->shared->read([&](const opc_engine::EngineShared& sh) {
    for (auto it = s.pending.begin(); it != s.pending.end();) {
      if (const auto a = sh.answers.find(it->second.request); a != sh.answers.end()) {
        const auto* failed = opc_engine::failed(a->second.answer);
        const ConnectionView* v = failed ? app.live->view(it->first.first) : nullptr;
        const auto* rec = v ? sh.find_record(v->conn) : nullptr;
        // A failure told once its session has ended or its connection was lost (the request cut
        // off, a readiness wait that saw the session go) is the loss's: the folder stays open, and
        // is asked for again when the connection is back. The first attempt to reconnect is made
        // at once, so the same session may be back before a frame looks: the time the connection
        // came up tells.
        const auto& p = it->second;
        if (rec && rec->state == opc_engine::ConnState::Connected && rec->tree_started == p.tree &&
            (!p.up_since || *p.up_since == rec->since)) {
          ended.emplace_back(it->first, browse_failure_text(failed->error));
        } else if (rec) {
          s.cut_off.insert(it->first);
        }
        it = s.pending.erase(it);
      } else if (now - it->second.sent > node::kPageReadDeadline) {
        ended.emplace_back(it->first, node::no_answer_text());
        it = s.pending.erase(it);
      } else {
        ++it;
      }
    }
    return 0;
  });
  for (const auto& [key, why] : ended) s.expanded.erase(key);
  if (ended.size() == 1) {
    app.notify_failure(fmt::format("{} was not browsed", ended.front().first.second),
                       ended.front().second + " Open the folder again to retry.");
  } else if (ended.size() > 1) {
    // One notice for all: one each would show only the last.
    std::string detail;
    for (const auto& [key, why] : ended) detail += fmt::format("{}: {} ", key.second, why);
    app.notify_failure(fmt::format("{} folders were not browsed", ended.size()), detail + "Open them again to retry.");
  }
  // An answer wakes the window; a browse that gets none must still reach its deadline.
  if (!s.pending.empty()) app.repaint_after(1.0);
}

namespace {

// The folders of `folders` that belong to connection key `key`.
std::vector<opc_core::NodeId> folders_of(const ExpandedNodes& folders, const std::string& key) {
  std::vector<opc_core::NodeId> out;
  for (auto it = folders.lower_bound({key, std::string()}); it != folders.end() && it->first == key; ++it) {
    if (auto node = opc_core::parse_node_id_text(it->second)) out.push_back(std::move(*node));
  }
  return out;
}

}  // namespace

void browse_again_step(App& app) {
  if (!app.engine_running() || !app.live || !app.live->shared) return;
  SpaceState& s = app.nav.space;
  std::vector<std::string> fresh, back;
  app.live->shared->read([&](const opc_engine::EngineShared& sh) {
    for (const auto& v : app.live->views) {
      const auto* r = sh.find_record(v.conn);
      // Browses sent before the session is up would wait for it, and a trust prompt left
      // open would see them past their deadline and the folders closed.
      if (!r || r->state != opc_engine::ConnState::Connected) continue;
      const std::pair tree{v.conn.value, r->tree_started};
      const auto [it, first] = s.browsed_trees.try_emplace(v.key, tree);
      if (first || it->second != tree) {
        it->second = tree;
        fresh.push_back(v.key);
      } else if (const auto cut = s.cut_off.lower_bound({v.key, std::string()});
                 cut != s.cut_off.end() && cut->first == v.key) {
        back.push_back(v.key);
      }
    }
    return 0;
  });
  const auto forget_cut_off = [&](const std::string& key) {
    std::erase_if(s.cut_off, [&](const auto& f) { return f.first == key; });
  };
  for (const auto& key : fresh) {
    // What was asked of the session before is answered there, or never: it tells nothing of this one.
    std::erase_if(s.pending, [&](const auto& p) { return p.first.first == key; });
    forget_cut_off(key);
    for (const auto& node : folders_of(s.expanded, key)) browse_once(app, key, node);
  }
  // The same session back keeps its tree: only what the loss cut off is asked again, and once.
  for (const auto& key : back) {
    auto cut = folders_of(s.cut_off, key);
    forget_cut_off(key);
    for (const auto& node : cut) {
      if (s.expanded.contains({key, node::node_id_index_text(node)})) browse_once(app, key, node);
    }
  }
}

void apply_space_action(App& app, const action::ToggleNode& a) {
  SpaceState& s = app.nav.space;
  const std::pair<std::string, std::string> key{a.server, node::node_id_index_text(a.node)};
  if (s.expanded.erase(key)) return;
  s.expanded.insert(key);
  browse_once(app, a.server, a.node);
}

void apply_space_action(App& app, const action::BrowseServer& a) {
  // Never collapses the folder: a second BrowseServer only asks again while nothing is known.
  app.nav.space.expanded.insert({a.server, node::node_id_index_text(kObjectsFolder)});
  browse_once(app, a.server, kObjectsFolder);
  app.nav.selected_server = a.server;
  app.nav.side_section = SideSection::Servers;
  app.nav.side_open = true;
}

namespace {

constexpr float kRow = 24;

std::optional<std::string> selected_node(const App& app, std::string_view key) {
  const Tab* t = app.nav.active_tab();
  const auto* n = t ? std::get_if<tab::Node>(t) : nullptr;
  if (!n || n->server != key) return std::nullopt;
  return n->node_text;
}

// A wrapped note under the header.
float note(ImDrawList* dl, ImVec2 min, float width, float y, std::string_view s, const ui_kit::Palette& pal) {
  y += 10;
  paint::text(dl, FontId::proportional(12), ImVec2(min.x + 12, y), pal.text_faint, s, width - 24);
  return y + paint::measure(FontId::proportional(12), s, width - 24).y;
}

float section_line(ImDrawList* dl, ImVec2 min, float width, float y, std::string_view s, bool mono,
                   const ui_kit::Palette& pal) {
  const FontId f = mono ? ui_kit::font_mono(11) : FontId::proportional(11);
  const std::string shown = paint::elide(f, s, width - 24);
  paint::text(dl, f, ImVec2(min.x + 12, y + 11 - paint::measure(f, "A").y / 2), pal.text_faint, shown);
  return y + 22;
}

// The rows of a scrolling list, laying out only those in view.
template <class Draw>
void row_list(const char* id, ImVec2 min, ImVec2 max, std::size_t count, Draw&& draw) {
  ImGui::SetCursorScreenPos(min);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  if (ImGui::BeginChild(id, ImVec2(std::max(1.0f, max.x - min.x), std::max(1.0f, max.y - min.y)), false)) {
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(count), kRow);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) draw(static_cast<std::size_t>(i));
    }
    clipper.End();
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
}

}  // namespace

void address_space_section(App& app, ImVec2 min, ImVec2 max) {
  const ui_kit::Palette& pal = ui_kit::palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float width = max.x - min.x;
  paint::fill(dl, min, max, pal.panel);
  dl->AddLine(ImVec2(max.x - 0.5f, min.y), ImVec2(max.x - 0.5f, max.y), ui_kit::to_im_color(pal.border));
  dl->PushClipRect(min, max, true);
  SpaceState& s = app.nav.space;
  // Until a server is chosen for the section, it follows the server of the tab in front, so
  // picking a server in the explorer (which opens its page) picks it here too.
  std::string key = s.connection;
  if (key.empty()) {
    const Tab* front = app.nav.active_tab();
    if (const auto server_key = front ? tab_server(*front) : std::nullopt) key = std::string(*server_key);
  }
  const ServerEntry* server = find_server(app.servers, key);
  const SpaceState::CacheEntry& entry = cache_for(app, key);
  const NodeCache& cache = *entry.cache;
  // Header.
  const auto title = paint::measure(ui_kit::font_semibold(13), "Address space");
  paint::text(dl, ui_kit::font_semibold(13), ImVec2(min.x + 12, min.y + 17.5f - title.y / 2), pal.text, "Address space");
  if (server && !cache.nodes.empty()) {
    paint::text_right(dl, FontId::proportional(11), max.x - 6, min.y + 17.5f, pal.text_faint,
                      fmt::format("{} nodes", cache.nodes.size()));
  }
  float y = min.y + 36;
  if (!server) {
    note(dl, min, width, y, "Pick a server in the explorer to browse its address space.", pal);
    dl->PopClipRect();
    return;
  }
  y = section_line(dl, min, width, y, fmt::format("{} \xC2\xB7 {}", server->name, server->url), false, pal);
  if (app.fixture()) {
    // A fixture run has no session at all, so its servers are never browsed.
    note(dl, min, width, y,
         "This server is the fixture's: there is no session to browse. Open the app without OPC_LUMVAR_FIXTURE to "
         "browse the bench simulator.",
         pal);
    dl->PopClipRect();
    return;
  }
  if (server->not_ready) {
    note(dl, min, width, y, "Browsing needs an active session. The tree appears when the connection is up.", pal);
    dl->PopClipRect();
    return;
  }
  // Search field.
  const std::string search(space_search(s, key));
  char buffer[256];
  const std::size_t n = std::min(search.size(), sizeof(buffer) - 1);
  std::memcpy(buffer, search.data(), n);
  buffer[n] = '\0';
  ImGui::SetCursorScreenPos(ImVec2(min.x + 8, y + 4));
  ImGui::PushItemWidth(width - 16);
  // One field per connection: a field being edited never hands its text to the next connection.
  ImGui::PushID(key.c_str());
  ImGui::InputTextWithHint("##space-search", "Browse name, NodeId", buffer, sizeof(buffer));
  ImGui::PopID();
  ImGui::PopItemWidth();
  if (std::string_view(buffer) != search) app.queue(action::SetSpaceSearch{buffer, key});
  y += 4 + ImGui::GetFrameHeight() + 4;
  const auto selected = selected_node(app, key);
  const std::string_view query = trim(search);
  if (query.empty()) {
    // The walk runs again only when the tree or the opened nodes changed.
    const std::vector<TreeRow>& rows = s.tree_rows.get(entry.cache, key, s.expanded);
    row_list("##space-tree", ImVec2(min.x, y), ImVec2(max.x - 1, max.y), rows.size(), [&](std::size_t i) {
      const TreeRow& r = rows[i];
      const std::string text = node::node_id_index_text(r.id);
      const bool opened = s.expanded.contains({key, text});
      const ExplorerRow row = tree_explorer_row(cache, r, opened, selected);
      ImGui::PushID(static_cast<int>(i));
      const RowResponse resp = explorer_row(text.c_str(), row);
      ImGui::PopID();
      // A click opens or closes a folder; a right-click opens any node's page, a folder's too.
      if (resp.secondary) {
        app.queue(action::OpenTab{tab::Node{key, text}});
        return;
      }
      if (!resp.clicked) return;
      if (row.expander < 2) {
        app.queue(action::ToggleNode{key, r.id});
      } else {
        app.queue(action::OpenTab{tab::Node{key, text}});
      }
    });
  } else {
    const SearchResult& result = s.search_cache.get(key, cache, entry.namespaces, search);
    y = section_line(dl, min, width, y, search_line(result, cache.nodes.size()), false, pal);
    const auto matches = result.matches;  // the result may be replaced while the rows draw
    row_list("##space-search-rows", ImVec2(min.x, y), ImVec2(max.x - 1, max.y), matches->size(), [&](std::size_t i) {
      const opc_core::NodeId& id = (*matches)[i];
      const CachedNode* cn = cache.find(id);
      if (!cn) {
        ImGui::Dummy(ImVec2(1, kRow));
        return;
      }
      const std::string text = node::node_id_index_text(id);
      ImGui::PushID(static_cast<int>(i));
      const RowResponse resp = explorer_row(text.c_str(), search_explorer_row(cache, id, query, selected));
      ImGui::PopID();
      if (cn->path) paint::tooltip(resp.min, resp.max, resp.hovered, opc_core::browse_path_text(*cn->path));
      if (resp.clicked) app.queue(action::OpenTab{tab::Node{key, text}});
    });
  }
  dl->PopClipRect();
}

}  // namespace lumvar::app::shell::explore
