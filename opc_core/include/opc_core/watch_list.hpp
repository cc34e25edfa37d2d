// Watch-list files (".uawatch.yaml"): one subscription and its monitored items, with NodeIds
// stored by namespace URI (through declared aliases), never by namespace index.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opc_core/node_id_text.hpp"
#include "opc_core/value.hpp"
#include "opc_core/yaml.hpp"

namespace opc_core {

struct NodeRef {
  enum class Kind : std::uint8_t { Plain, Alias, Uri };
  Kind kind = Kind::Plain;
  std::string namespace_text;  // the alias (Alias) or the URI (Uri); empty for Plain
  NodeIdentifier identifier = std::uint32_t{0};
  friend bool operator==(const NodeRef&, const NodeRef&) = default;
};

struct Deadband {
  enum class Kind : std::uint8_t { None, Absolute, Percent };
  Kind kind = Kind::None;
  double value = 0;
  friend bool operator==(const Deadband&, const Deadband&) = default;
};

struct WatchItem {
  NodeRef node;
  std::optional<std::string> label;
  std::optional<double> sampling;  // milliseconds
  std::optional<std::uint32_t> queue;
  Deadband deadband;
  friend bool operator==(const WatchItem&, const WatchItem&) = default;
};

struct WatchList {
  std::string applicationUri;
  std::vector<std::pair<std::string, std::string>> namespaces;  // (alias, URI) in file order
  std::string name;
  double publishingInterval = 0;  // milliseconds
  std::optional<std::uint32_t> keepAliveCount;
  std::optional<std::uint32_t> lifetimeCount;
  std::vector<WatchItem> items;
  friend bool operator==(const WatchList&, const WatchList&) = default;
};

struct WatchWriteError {
  std::string key;
  std::string message;
};

// The path, ": " and the problem on failure.
std::expected<WatchList, std::string> parse_watch_list_yaml(const std::filesystem::path& path);
// The same conversion from text already read.
std::expected<WatchList, WatchListError> parse_watch_list_text(std::string_view text);
std::expected<std::string, WatchWriteError> write_watch_list_yaml(const WatchList& list);
void write_yaml_scalar(std::string& out, std::string_view text);

bool is_watch_alias(std::string_view text);
std::expected<NodeRef, std::string> parse_node_ref(std::string_view text);
std::expected<NodeIdentifier, std::string> parse_plain_identifier(std::string_view text);
std::string node_ref_text(const NodeRef& ref);
// May declare a new alias in the list.
std::expected<NodeRef, NodeIdTextError> node_id_to_node_ref(WatchList& list, NamespaceTable table, const NodeId& id);

}  // namespace opc_core
