#pragma once
// What the tool handlers share: the size checks every handler runs on its text
// arguments before anything else (so a refused call takes no rate-limit token), the
// owner filter of list_commitments, the record of one project in list_projects, and
// the rule by which find_contact decides that a contact matches.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "app/src/agent/tools/tool_params.hpp"
#include "app/src/agent/tools/tool_result.hpp"
#include "kl/d2/served/served_view.hpp"

namespace zelto::agent {

namespace json = boost::json;

/// Slugs, refs and ids.
inline constexpr std::size_t kRefByteLimit = 1024;
/// Every other text, and each entry of a list.
inline constexpr std::size_t kTextByteLimit = 65536;
inline constexpr std::size_t kTrackProjectAliasLimit = 20;
inline constexpr std::size_t kAddNoteRefLimit = 50;

/// Passes when `bytes` (the UTF-8 length) is at most `limit`; otherwise "<field> is
/// <bytes> bytes; the limit is <limit>" with data {"field", "bytes", "kind":
/// "malformed"}.
std::expected<void, ToolError> check_text_size(std::string_view field, std::size_t bytes, std::size_t limit);

/// The count first ("<field> has <n> items; the limit is <max>", data {"field",
/// "count", "kind": "malformed"}), before any entry is measured; then each entry in
/// order against 65536 bytes under the same field name.
std::expected<void, ToolError> check_text_list(std::string_view field, std::span<const std::string> texts,
                                               std::size_t max_items);

/// Each tool's own limits, checked first thing in the call in the order of its fields;
/// an absent optional argument is not measured.
std::expected<void, ToolError> check_tool_arguments(const ListProjects& params);
std::expected<void, ToolError> check_tool_arguments(const GetProject& params);
std::expected<void, ToolError> check_tool_arguments(const ListCommitments& params);
std::expected<void, ToolError> check_tool_arguments(const FindContact& params);
std::expected<void, ToolError> check_tool_arguments(const Search& params);
std::expected<void, ToolError> check_tool_arguments(const GetSource& params);
std::expected<void, ToolError> check_tool_arguments(const RecordFact& params);
std::expected<void, ToolError> check_tool_arguments(const AnswerCommitment& params);
std::expected<void, ToolError> check_tool_arguments(const AddNote& params);
std::expected<void, ToolError> check_tool_arguments(const TrackProject& params);
std::expected<void, ToolError> check_tool_arguments(const UntrackProject& params);
std::expected<void, ToolError> check_tool_arguments(const RetractFact& params);

/// The commitments list_commitments keeps by owner.
struct OwnerFilter {
  enum class Kind : std::uint8_t {
    /// No owner argument: every row.
    none,
    /// Rows that the contact `slug` made or asked for.
    slug,
    /// The mailbox owner was asked for and no slug is known for it: no row passes.
    owner_unknown,
  };
  Kind kind = Kind::none;
  std::string slug;
  bool operator==(const OwnerFilter&) const = default;
};

/// Exactly "me" (byte for byte) names the mailbox owner, whose slug the caller found in
/// the served view (or not); any other text, "" and "Me" included, is a slug.
OwnerFilter owner_filter(const std::optional<std::string>& owner, const std::optional<std::string>& owner_slug);

/// {"slug", "label", "description", "aliases" (their texts), "claim_count",
/// "linked_count", "state"}, in this order; the counts unsigned.
json::object project_summary(const ovik_kl::d2::SurfaceProject& project);

/// Whether the label, then an alias, then a handle, lower-cased with the full Unicode
/// mapping, contains `prepared_query` (the query as the tool body trimmed and
/// lower-cased it).
bool contact_matches(std::string_view prepared_query, const ovik_kl::d2::SurfaceIdentity& contact);

}  // namespace zelto::agent
