// A strict reader of the small YAML subset that watch lists use: one document of block
// mappings and sequences, single-line flow collections, plain and quoted scalars, comments.
// Everything else is refused with the line it is on.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace opc_core {

struct YamlNode {
  enum class Kind : std::uint8_t { Scalar, Mapping, Sequence, Null };
  Kind kind = Kind::Null;
  std::string scalar;
  std::vector<std::pair<std::string, YamlNode>> mapping;  // keys unique, in file order
  std::vector<YamlNode> sequence;
  std::size_t line = 1;

  // Declared here and defaulted below, where the entry type is complete.
  YamlNode() noexcept;
  YamlNode(const YamlNode&);
  YamlNode(YamlNode&&) noexcept;
  YamlNode& operator=(const YamlNode&);
  YamlNode& operator=(YamlNode&&) noexcept;
  ~YamlNode();

  const YamlNode* find(std::string_view key) const;
};

inline YamlNode::YamlNode() noexcept = default;
inline YamlNode::YamlNode(const YamlNode&) = default;
inline YamlNode::YamlNode(YamlNode&&) noexcept = default;
inline YamlNode& YamlNode::operator=(const YamlNode&) = default;
inline YamlNode& YamlNode::operator=(YamlNode&&) noexcept = default;
inline YamlNode::~YamlNode() = default;

struct WatchListError {
  enum class Kind : std::uint8_t { Message, Unsupported, Missing, KeyMessage, Version };
  Kind kind = Kind::Message;
  std::size_t line = 0;
  std::string key;   // Missing, KeyMessage
  std::string text;  // Message, KeyMessage text; Unsupported what; Version number
  std::string message() const;
};

// Documents nesting deeper than this many collections are refused.
inline constexpr std::size_t kYamlMaxDepth = 64;

std::expected<YamlNode, WatchListError> read_yaml_document(std::string_view text);

}  // namespace opc_core
