#pragma once
// The project record: the state of one project as its newest "project-marker" row holds
// it. Every project act reads the records, changes a copy and writes it back as a new
// marker row, so a project's history is the list of its marker rows under one key and
// the member order of the payload (which enters the row's hash) is fixed here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/rows/derived_rows.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

namespace json = boost::json;

inline constexpr std::string_view kProjectMarkerKind = "project-marker";
inline constexpr std::string_view kProjectKeyPrefix = "d2:project:";
inline constexpr std::uint64_t kProjectMarkerVersion = 2;

enum class AliasKind : std::uint8_t { name = 0, term = 1 };
enum class AliasSource : std::uint8_t { owner = 0, read = 1, judge = 2, merge = 3 };
enum class ProjectSource : std::uint8_t { owner = 0, engine = 1 };
enum class ProjectStatus : std::uint8_t { tracked = 0, proposed = 1, dismissed = 2, untracked = 3 };

std::string_view alias_kind_name(AliasKind kind);
std::string_view alias_source_name(AliasSource source);
std::string_view project_source_name(ProjectSource source);
std::string_view project_status_name(ProjectStatus status);

/// One wording of a project.
struct ProjectAlias {
  std::string text;
  std::optional<std::string> cited_ref;
  std::optional<std::string> cited_quote;
  double confidence = 1;
  AliasKind kind = AliasKind::name;
  AliasSource source = AliasSource::owner;
  bool operator==(const ProjectAlias&) const = default;
};

struct ProjectRecord {
  /// `marker_slug` of the label at creation; never changes.
  std::string slug;
  std::string label;
  std::vector<ProjectAlias> aliases;
  std::string description;
  /// Normalised terms the owner struck, in the order struck.
  std::vector<std::string> excluded_terms;
  std::optional<std::string> cited_ref;
  std::optional<std::string> cited_quote;
  std::optional<std::string> merged_into;
  ProjectSource source = ProjectSource::owner;
  ProjectStatus status = ProjectStatus::tracked;
  bool operator==(const ProjectRecord&) const = default;
};

/// The records by slug, in the order each slug's first marker row stands on the ledger.
using ProjectRecords = core::OrderedTextMap<ProjectRecord>;

/// Reads one element of a marker's "aliases". The source defaults to "read" when the
/// alias cites a mail and to "owner" otherwise; the confidence to 0.9 for a read alias
/// and 1 for every other.
ProjectAlias read_project_alias(js::ObjectView alias);
/// Every element in order; an element that is not an object reads as the defaults.
std::vector<ProjectAlias> read_project_aliases(js::ArrayView aliases);
/// A project-marker row as a record.
ProjectRecord read_project_record(core::fsl::RowView row);

/// The record of the newest marker row of each slug, over every accepted version.
ProjectRecords project_markers_by_slug(const core::fsl::FslIndex& index);

/// Follows `merged_into` from `slug` and stops at a slug not on file, a project that is
/// not merged, or a slug already visited.
std::string resolve_project_merge(const ProjectRecords& records, std::string_view slug);

/// On file, not merged into another, and tracked or proposed.
bool is_live_project(const ProjectRecords& records, std::string_view slug);

/// On file, not merged into another, and proposed.
bool is_proposed_unmerged(const ProjectRecords& records, std::string_view slug);

/// Lower case (full Unicode mapping), then only a-z and 0-9: two wordings name the same
/// project when their match keys are equal.
std::string project_match_key(std::string_view text);

/// True unless the text's match key or its `normalize_words` form is one of the keys: a
/// wording survives a list of struck terms only when neither of its forms is struck.
bool text_keys_absent(std::span<const std::string> keys, std::string_view text);

/// The record's aliases with `alias` appended, or none when the alias adds nothing: its
/// match key is empty or already the label's or an alias's, or it (or its normalised
/// wording) is one of the struck terms.
std::optional<std::vector<ProjectAlias>> project_add_alias(const ProjectRecord& record, const ProjectAlias& alias);

/// The marker payload, members in their stored order.
json::object project_marker_payload(const ProjectRecord& record);
/// {"text", "kind", "source", "confidence", then "cited_ref", "cited_quote" when present}.
json::object project_alias_json(const ProjectAlias& alias);
/// Each alias by `project_alias_json`, in order.
json::array project_aliases_json(const std::vector<ProjectAlias>& aliases);

/// "d2:project:" + slug.
std::string project_key(std::string_view slug);

/// Writes the record as a version-2 marker row through the derived-row writer.
DerivedWrite project_marker_draft(core::KlRuntime& runtime, std::string_view intent_id, const ProjectRecord& record,
                                  core::fsl::Epistemic epistemic);

}  // namespace ovik_kl::d2
