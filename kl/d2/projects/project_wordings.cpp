/*
 * Resolves a name to a live project and edits the aliases a project carries. The lookup works on
 * records the caller supplies and writes nothing. The two edits take their own snapshot from the
 * log, change a copy of the record and write the whole marker again, and they skip the write when
 * nothing would change. They expect an exact slug and follow no merges, so a free-form name has to
 * be resolved first.
 */
#include "kl/d2/projects/project_wordings.hpp"

#include "kl/core/boot.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

std::optional<ProjectNameMatch> match_live_project(const ProjectRecords& records, std::string_view name) {
  std::string_view trimmed = js::js_trim(name);
  if (trimmed.empty()) return std::nullopt;
  const std::string slugged = marker_slug(trimmed);
  for (const auto& [slug, record] : records.entries()) {
    if (is_live_project(records, slug) && (slug == trimmed || slug == slugged)) {
      return ProjectNameMatch{slug, NameMatchRule::slug};
    }
  }
  const std::string key = project_match_key(trimmed);
  if (key.empty()) return std::nullopt;
  // Aliases of all projects come before any label, so a later project's alias beats an earlier
  // project's label.
  for (const auto& [slug, record] : records.entries()) {
    if (!is_live_project(records, slug)) continue;
    for (const ProjectAlias& alias : record.aliases) {
      if (project_match_key(alias.text) == key) return ProjectNameMatch{slug, NameMatchRule::alias};
    }
  }
  for (const auto& [slug, record] : records.entries()) {
    if (is_live_project(records, slug) && project_match_key(record.label) == key) {
      return ProjectNameMatch{slug, NameMatchRule::label};
    }
  }
  return std::nullopt;
}

std::expected<bool, core::GateError> add_project_alias(core::KlRuntime& runtime, std::string_view intent_id,
                                                       std::string_view slug, const ProjectAlias& alias) {
  const ProjectRecords records = project_markers_by_slug(runtime.log->index());
  const ProjectRecord* record = records.find(slug);
  if (record == nullptr) return false;
  std::optional<std::vector<ProjectAlias>> aliases = project_add_alias(*record, alias);
  // No list means the wording adds nothing, so no marker is written.
  if (!aliases) return false;
  ProjectRecord updated = *record;
  updated.aliases = std::move(*aliases);
  core::fsl::Epistemic epistemic =
      updated.source == ProjectSource::engine ? core::fsl::Epistemic::inferred : core::fsl::Epistemic::observed;
  auto written = project_marker_draft(runtime, intent_id, updated, epistemic);
  if (!written) return std::unexpected(written.error());
  return true;
}

std::expected<bool, core::GateError> remove_project_term(core::KlRuntime& runtime, std::string_view intent_id,
                                                         std::string_view slug, std::string_view term) {
  const ProjectRecords records = project_markers_by_slug(runtime.log->index());
  const ProjectRecord* record = records.find(slug);
  if (record == nullptr) return false;
  const std::string struck = normalize_words(term);
  ProjectRecord updated = *record;
  // Compares normalised words, not the compact keys used for matching, and strikes all equal
  // aliases at once. The label is untouched, so a name equal to it still finds the project.
  const std::size_t removed = std::erase_if(
      updated.aliases, [&](const ProjectAlias& alias) { return normalize_words(alias.text) == struck; });
  if (removed == 0) return false;
  core::fsl::Epistemic epistemic =
      updated.source == ProjectSource::engine ? core::fsl::Epistemic::inferred : core::fsl::Epistemic::observed;
  auto written = project_marker_draft(runtime, intent_id, updated, epistemic);
  if (!written) return std::unexpected(written.error());
  return true;
}

}  // namespace ovik_kl::d2
