#pragma once
// The twelve MCP tool definitions: each tool's name, the description its agent client's
// model reads, the input schema of its parameter record and its behaviour hints. All of
// it is constant; the input schema is the per-thread cached object itself, shared by
// reference count, so building a connection's definitions on a warm thread generates and
// copies no schema.

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "app/src/agent/tools/input_schemas.hpp"
#include "app/src/agent/tools/tool_params.hpp"

namespace zelto::agent {

namespace json = boost::json;

/// The behaviour hints of a tool. An absent member is left out of the JSON form.
struct ToolAnnotations {
  std::optional<std::string> title;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
  bool operator==(const ToolAnnotations&) const = default;
};

/// One tool's definition. A finished definition is never changed, so it may be read from
/// any thread.
struct Tool {
  /// Lower case with underscores; unique among the twelve; the routing key.
  std::string name;
  std::string description;
  /// The cache's own object (`cached_input_schema`), never a copy.
  std::shared_ptr<const json::object> input_schema;
  ToolAnnotations annotations;
  /// The parameter record a call's arguments read into.
  ToolRecordKind record = ToolRecordKind::list_projects;
};

/// {"name", "description", "inputSchema", "annotations"} in this order; the annotations
/// write "title", "readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint" in
/// this order, absent ones left out.
json::object tool_definition_json(const Tool& tool);
json::object tool_annotations_json(const ToolAnnotations& annotations);

Tool add_note_tool_definition();
Tool answer_commitment_tool_definition();
Tool find_contact_tool_definition();
Tool get_project_tool_definition();
Tool get_source_tool_definition();
Tool list_commitments_tool_definition();
Tool list_projects_tool_definition();
Tool record_fact_tool_definition();
Tool retract_fact_tool_definition();
Tool search_tool_definition();
Tool track_project_tool_definition();
Tool untrack_project_tool_definition();

/// The twelve, built anew, in ascending byte order of their names.
std::array<Tool, kToolRecordCount> tool_definitions();

}  // namespace zelto::agent
