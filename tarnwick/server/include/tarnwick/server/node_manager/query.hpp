#pragma once
// What the Query services hand the node managers: the parsed node types and filter of one
// QueryFirst (or of the QueryNext resuming it), the data sets found so far and the limits.

#include <cstddef>
#include <vector>

#include "tarnwick/nodes/events/filter.hpp"
#include "tarnwick/server/node_manager/items.hpp"

namespace tarnwick_server {

struct ParsedQueryDataDescription {
  tarnwick_types::RelativePath relative_path;
  AttributeId attribute_id = AttributeId::Value;
  NumericRange index_range;
};

struct ParsedNodeTypeDescription {
  ExpandedNodeId type_definition_node;
  bool include_sub_types = false;
  std::vector<ParsedQueryDataDescription> data_to_return;
};

struct QueryRequest {
  std::vector<ParsedNodeTypeDescription> node_types;
  tarnwick_nodes::ParsedContentFilter filter;
  std::vector<tarnwick_types::QueryDataSet> data_sets;
  std::size_t max_data_sets = 0;
  std::size_t max_references = 0;
  // A manager's state handed back by QueryNext, and the state it leaves for the next call.
  ContinuationPoint input_continuation_point;
  ContinuationPoint next_continuation_point;
  std::size_t start_node_manager = 0;
  StatusCode status = StatusCode::Good;
  // The page's room for data sets, shared by the managers in turn; null: unbounded. A manager
  // takes each data set's encoded size from it and, at the first that no longer fits, stops and
  // leaves its continuation point there, as a history read does.
  ResponseBudget* budget = nullptr;
};

}  // namespace tarnwick_server
