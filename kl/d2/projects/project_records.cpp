/*
 * Turns project-marker rows into records and back, and answers questions about them.
 * project_markers_by_slug picks the newest row of each key and passes it to readers that replace
 * missing or unknown fields with defaults. The merge, liveness and alias functions work on the
 * resulting records without changing them. project_marker_draft writes a whole record as a new
 * row, so a caller should change a copy of the current record: what the copy lacks is missing from
 * the project's new state.
 */
#include "kl/d2/projects/project_records.hpp"

#include <algorithm>
#include <utility>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/number.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

namespace {

// Absent, null and empty all become none, so read_project_alias can take the mere presence of
// cited_ref as proof of a citation.
std::optional<std::string> truthy_text(js::ObjectView object, std::string_view field) {
  js::ValueView value = object.if_contains(field);
  if (value == nullptr || value->is_null()) return std::nullopt;
  std::string text = js::js_to_string(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

// An unknown name gives none instead of a default, because the right default depends on whether
// the alias cites something, which only the caller knows.
std::optional<AliasSource> alias_source_of(std::string_view name) {
  if (name == "owner") return AliasSource::owner;
  if (name == "read") return AliasSource::read;
  if (name == "judge") return AliasSource::judge;
  if (name == "merge") return AliasSource::merge;
  return std::nullopt;
}

// Here an unknown or empty name does get a default: a marker without a usable status counts as
// tracked.
ProjectStatus project_status_of(std::string_view name) {
  if (name == "proposed") return ProjectStatus::proposed;
  if (name == "dismissed") return ProjectStatus::dismissed;
  if (name == "untracked") return ProjectStatus::untracked;
  return ProjectStatus::tracked;
}

}  // namespace

std::string_view alias_kind_name(AliasKind kind) { return kind == AliasKind::term ? "term" : "name"; }

// These names are what gets stored, and alias_source_of has to know each of them; a name it lacks
// would be replaced by the default source on the next read. The return after the switch covers a
// value outside the enumerators.
std::string_view alias_source_name(AliasSource source) {
  switch (source) {
    case AliasSource::owner: return "owner";
    case AliasSource::read: return "read";
    case AliasSource::judge: return "judge";
    case AliasSource::merge: return "merge";
  }
  return "owner";
}

std::string_view project_source_name(ProjectSource source) {
  return source == ProjectSource::engine ? "engine" : "owner";
}

std::string_view project_status_name(ProjectStatus status) {
  switch (status) {
    case ProjectStatus::tracked: return "tracked";
    case ProjectStatus::proposed: return "proposed";
    case ProjectStatus::dismissed: return "dismissed";
    case ProjectStatus::untracked: return "untracked";
  }
  return "tracked";
}

ProjectAlias read_project_alias(js::ObjectView alias) {
  ProjectAlias read;
  read.text = core::fsl::row_field_text(alias, "text");
  read.cited_ref = truthy_text(alias, "cited_ref");
  read.cited_quote = truthy_text(alias, "cited_quote");
  js::ValueView source = alias.if_contains("source");
  std::optional<AliasSource> named;
  if (source != nullptr && source->is_string()) named = alias_source_of(std::string_view(source->get_string()));
  // The order of reading matters: cited_ref decides the default source, and the source decides the
  // default confidence. An alias with only a text and a cited_ref becomes read with 0.9; the same
  // alias with "source": "owner" becomes owner with 1.0.
  read.source = named.value_or(read.cited_ref ? AliasSource::read : AliasSource::owner);
  js::ValueView confidence = alias.if_contains("confidence");
  if (confidence != nullptr && confidence->is_number()) {
    read.confidence = js::number_as_double(*confidence);
  } else {
    read.confidence = read.source == AliasSource::read ? 0.9 : 1.0;
  }
  js::ValueView kind = alias.if_contains("kind");
  read.kind = kind != nullptr && kind->is_string() && kind->get_string() == "term" ? AliasKind::term : AliasKind::name;
  return read;
}

std::vector<ProjectAlias> read_project_aliases(js::ArrayView aliases) {
  // One static empty object serves every element that is not an object. Such an element keeps its
  // place as an alias of kind name, source owner and confidence 1.0, so the result is as long as
  // the stored array.
  static const json::object kEmpty;
  std::vector<ProjectAlias> read;
  read.reserve(aliases.size());
  for (js::ValueView alias : aliases) read.push_back(read_project_alias(alias.is_object() ? alias.get_object() : kEmpty));
  return read;
}

ProjectRecord read_project_record(fsl::RowView row) {
  ProjectRecord record;
  record.slug = fsl::row_field_text(row, "slug");
  record.label = fsl::row_field_text(row, "label");
  record.aliases = read_project_aliases(fsl::row_field_array(row, "aliases"));
  record.description = fsl::row_field_text(row, "description");
  record.excluded_terms = fsl::row_field_texts(row, "excluded_terms");
  record.cited_ref = fsl::row_field_truthy_text(row, "cited_ref");
  record.cited_quote = fsl::row_field_truthy_text(row, "cited_quote");
  record.merged_into = fsl::row_field_truthy_text(row, "merged_into");
  js::ValueView source = row.if_contains("source");
  // Only the exact string "engine" gives that source; a missing field, another type or another
  // word reads as owner.
  record.source = source != nullptr && source->is_string() && source->get_string() == "engine" ? ProjectSource::engine
                                                                                               : ProjectSource::owner;
  record.status = project_status_of(fsl::row_field_text(row, "status"));
  return record;
}

ProjectRecords project_markers_by_slug(const fsl::FslIndex& index) {
  // The newest row of each key is the project's state; a key keeps the place where it
  // first appeared. Records then go in under their own slug, a later one replacing an
  // earlier one of the same slug in its place.
  core::OrderedTextMap<const fsl::StoredRow*> newest;
  for (const fsl::SharedRow& row : fsl::rows_of_schema(index, kProjectMarkerKind)) {
    // put overwrites, so the last row of a key wins: rows A1, B1, A2 leave A2 and then B1. The
    // pointers are borrowed from the index and used only within this call.
    newest.put(std::string(fsl::row_key(*row)), row.get());
  }
  ProjectRecords records;
  for (const auto& [key, row] : newest.entries()) {
    ProjectRecord record = read_project_record(*row);
    // Copied before the call below, which moves the record and its slug with it.
    std::string slug = record.slug;
    records.put(std::move(slug), std::move(record));
  }
  return records;
}

// With a merged into b and b into c, the answer for a is c. The result need not be on file: a
// chain that points to an unknown slug ends with that slug, so callers still have to look it up.
std::string resolve_project_merge(const ProjectRecords& records, std::string_view slug) {
  std::string current(slug);
  core::TextMap<bool> visited;
  while (true) {
    const ProjectRecord* record = records.find(current);
    if (record == nullptr || !record->merged_into) return current;
    // A second visit means a cycle, and the slug where it closes is returned: a into b into a
    // gives a, and a into b into c into b gives b. Without this test the loop would not end.
    if (!visited.emplace(current, true).second) return current;
    current = *record->merged_into;
  }
}

// Wider than sorted_projects, which leaves proposed projects out.
bool is_live_project(const ProjectRecords& records, std::string_view slug) {
  const ProjectRecord* record = records.find(slug);
  return record != nullptr && !record->merged_into &&
         (record->status == ProjectStatus::tracked || record->status == ProjectStatus::proposed);
}

bool is_proposed_unmerged(const ProjectRecords& records, std::string_view slug) {
  const ProjectRecord* record = records.find(slug);
  return record != nullptr && record->status == ProjectStatus::proposed && !record->merged_into;
}

// A text without a key comes back as the empty string. Test for that before comparing, or two
// wordings without keys would count as the same project.
std::string project_match_key(std::string_view text) { return lowercase_alnum_key(text).value_or(std::string()); }

bool text_keys_absent(std::span<const std::string> keys, std::string_view text) {
  const std::string key = project_match_key(text);
  const std::string words = normalize_words(text);
  // The struck terms are compared as stored, without being normalised here, so a term takes effect
  // only if it was saved in one of these two forms. An empty list strikes nothing.
  return std::none_of(keys.begin(), keys.end(), [&](const std::string& struck) { return struck == key || struck == words; });
}

std::optional<std::vector<ProjectAlias>> project_add_alias(const ProjectRecord& record, const ProjectAlias& alias) {
  const std::string key = project_match_key(alias.text);
  // Comparison is by key, so "blue-sky" adds nothing to a project labelled "Blue Sky": both give
  // "bluesky".
  if (key.empty() || key == project_match_key(record.label)) return std::nullopt;
  for (const ProjectAlias& present : record.aliases) {
    // The alias already present stays as it is; the new one's citation and confidence are not
    // merged into it.
    if (project_match_key(present.text) == key) return std::nullopt;
  }
  if (!text_keys_absent(record.excluded_terms, alias.text)) return std::nullopt;
  // The record itself is left alone; the caller puts the returned list into its own copy and
  // writes that.
  std::vector<ProjectAlias> aliases = record.aliases;
  aliases.push_back(alias);
  return aliases;
}

json::object project_alias_json(const ProjectAlias& alias) {
  json::object out;
  out.emplace("text", alias.text);
  out.emplace("kind", alias_kind_name(alias.kind));
  out.emplace("source", alias_source_name(alias.source));
  out.emplace("confidence", js::js_number_to_json(alias.confidence));
  // An absent citation is left out instead of being written as null, and the same holds for the
  // optional members of the marker payload.
  if (alias.cited_ref) out.emplace("cited_ref", *alias.cited_ref);
  if (alias.cited_quote) out.emplace("cited_quote", *alias.cited_quote);
  return out;
}

json::array project_aliases_json(const std::vector<ProjectAlias>& aliases) {
  json::array out;
  out.reserve(aliases.size());
  for (const ProjectAlias& alias : aliases) out.emplace_back(project_alias_json(alias));
  return out;
}

// The order of the emplace calls is the stored member order, which enters the row's hash; moving a
// line would give the same record a different hash.
json::object project_marker_payload(const ProjectRecord& record) {
  json::object out;
  out.emplace("slug", record.slug);
  out.emplace("label", record.label);
  out.emplace("aliases", project_aliases_json(record.aliases));
  out.emplace("description", record.description);
  out.emplace("source", project_source_name(record.source));
  out.emplace("status", project_status_name(record.status));
  if (record.cited_ref) out.emplace("cited_ref", *record.cited_ref);
  if (record.cited_quote) out.emplace("cited_quote", *record.cited_quote);
  if (record.merged_into) out.emplace("merged_into", *record.merged_into);
  // Written even when empty, unlike the optional members above.
  json::array excluded;
  for (const std::string& term : record.excluded_terms) excluded.emplace_back(term);
  out.emplace("excluded_terms", std::move(excluded));
  return out;
}

// merge_project_into builds its marker with this key too, so both ways of writing add to the same
// history and project_markers_by_slug sees one newest row.
std::string project_key(std::string_view slug) { return std::string(kProjectKeyPrefix) + std::string(slug); }

// There is no comparison with the current state here: calling it with an unchanged record still
// asks for another row. The writer's result, errors included, goes back to the caller as it is.
DerivedWrite project_marker_draft(core::KlRuntime& runtime, std::string_view intent_id, const ProjectRecord& record,
                                  fsl::Epistemic epistemic) {
  RowDraft draft(project_key(record.slug), std::string(kProjectMarkerKind), std::string(intent_id), epistemic);
  draft.version = kProjectMarkerVersion;
  draft.payload = project_marker_payload(record);
  // Callers write a marker only when the record changed. Without the switch the skip
  // rule would drop a change whenever the newest marker is itself a derived row of the
  // same projection version (a second seed that brings a new description).
  draft.force = true;
  return write_derived_row(runtime, std::move(draft));
}

}  // namespace ovik_kl::d2
