#pragma once
// The strict reading of a tools/call arguments object into the tool's parameter record.
// A member the record does not declare is refused; a missing or null optional member
// reads as absent. The first problem met in the object's own key order is the one
// reported; a missing field only when every member present was acceptable.

#include <expected>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/src/agent/tools/tool_params.hpp"
#include "app/src/agent/tools/tool_result.hpp"

namespace zelto::agent {

inline constexpr std::string_view kDeserializeFailurePrefix = "failed to deserialize parameters: ";

/// Reads `arguments` (null pointer or JSON null: no arguments, read as {}) into the
/// record `spec` describes, at `record`. A failure is code -32602 with the message
/// "failed to deserialize parameters: " + the reason, and no data at all; the record is
/// then left part-filled and must not be used.
std::expected<void, ToolError> read_tool_arguments_into(const RecordSpec& spec, const json::value* arguments,
                                                        void* record);

template <ToolRecord Record>
std::expected<Record, ToolError> read_tool_arguments(const json::value* arguments) {
  Record record{};
  if (auto read = read_tool_arguments_into(record_spec<Record>(), arguments, &record); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return record;
}

}  // namespace zelto::agent
