#pragma once
// The one way a name is tied to a live project, and the one way the engine adds a
// wording to a project on the ledger. Names are compared by their compact keys (lower
// case, only a-z and 0-9; `project_match_key`), so labels that differ only in case,
// spacing or punctuation name one project.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/gate.hpp"
#include "kl/d2/projects/project_records.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// Which comparison found the project.
enum class NameMatchRule : std::uint8_t { slug = 0, alias = 1, label = 2 };

struct ProjectNameMatch {
  std::string slug;
  NameMatchRule rule = NameMatchRule::slug;
  bool operator==(const ProjectNameMatch&) const = default;
};

/// The first live project (tracked or proposed, not merged), in map order, that the
/// trimmed name names: by a slug equal to the name or its `marker_slug`; else, over all
/// projects again, by an alias with the name's compact key; else by a label with it.
std::optional<ProjectNameMatch> match_live_project(const ProjectRecords& records, std::string_view name);

/// Adds the wording to the project on file under exactly `slug` and writes its marker
/// again (inferred for an engine project, observed for the owner's); false when there is
/// no such project or the wording adds nothing.
std::expected<bool, core::GateError> add_project_alias(core::KlRuntime& runtime, std::string_view intent_id,
                                                       std::string_view slug, const ProjectAlias& alias);

/// The compact key of a wording: `project_match_key` under the name the term passes use.
inline std::string compact_key(std::string_view text) { return project_match_key(text); }

/// The record's aliases with `alias` appended, or none when it adds nothing
/// (`project_add_alias` under the name the term passes use).
inline std::optional<std::vector<ProjectAlias>> with_added_alias(const ProjectRecord& record,
                                                                 const ProjectAlias& alias) {
  return project_add_alias(record, alias);
}

/// Strikes every alias of the project on file under exactly `slug` whose normalised
/// wording is the term's, and writes its marker again (inferred for an engine project,
/// observed for the owner's); false when there is no such project or no alias matched.
/// The term does not join the excluded terms.
std::expected<bool, core::GateError> remove_project_term(core::KlRuntime& runtime, std::string_view intent_id,
                                                         std::string_view slug, std::string_view term);

}  // namespace ovik_kl::d2
