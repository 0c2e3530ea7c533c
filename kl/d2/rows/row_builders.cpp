/*
 * Converts project wordings between their stored JSON and `ProjectTerm`, and builds a few other
 * small records. Reading is lenient: missing or unknown values take defaults. Writing spells out
 * text, kind, source and confidence, so an older entry that is read and written again carries its
 * defaults explicitly.
 */
#include "kl/d2/rows/row_builders.hpp"

#include <cmath>
#include <cstdint>

#include "kl/core/fsl/row.hpp"
#include "kl/js/json.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {
namespace {

// `project_act_index` returns the position in this list, so reordering or inserting in the middle
// changes the numbers callers get.
constexpr std::array<std::string_view, 8> kProjectActs = {
    "track-project", "update-project", "untrack-project",           "link-claim",
    "unlink-claim",  "merge-project",  "accept-project-suggestion", "dismiss-project-suggestion"};

// Nothing for an unknown text, which lets the caller choose a default that depends on the
// citation.
std::optional<ProjectTermSource> source_of(std::string_view text) {
  if (text == "owner") return ProjectTermSource::owner;
  if (text == "read") return ProjectTermSource::read;
  if (text == "judge") return ProjectTermSource::judge;
  if (text == "merge") return ProjectTermSource::merge;
  return std::nullopt;
}

// Absent and null give ""; any other value goes through the JavaScript string conversion, so the
// number 5 reads as "5".
std::string text_or_empty(js::ObjectView entry, std::string_view field) {
  js::ValueView value = entry.if_contains(field);
  if (value == nullptr || value->is_null()) return std::string();
  return js::js_to_string(*value);
}

// Whole confidences are stored as integers, as the ECMAScript writer's numbers read back.
json::value confidence_value(double confidence) {
  // The bound is 2^53: below it a whole double is exact and fits the integer, so the cast is well
  // defined. 1.0 is stored as 1, while 0.9 stays a double.
  if (std::isfinite(confidence) && std::trunc(confidence) == confidence && std::fabs(confidence) < 9.007199254740992e15) {
    return json::value(static_cast<std::int64_t>(confidence));
  }
  return json::value(confidence);
}

}  // namespace

std::string_view project_term_kind_text(ProjectTermKind kind) { return kind == ProjectTermKind::term ? "term" : "name"; }

std::string_view project_term_source_text(ProjectTermSource source) {
  switch (source) {
    case ProjectTermSource::owner:
      return "owner";
    case ProjectTermSource::read:
      return "read";
    case ProjectTermSource::judge:
      return "judge";
    case ProjectTermSource::merge:
      return "merge";
  }
  return "owner";
}

ProjectTerm project_term_from_json(js::ObjectView entry) {
  ProjectTerm term;
  term.cited_ref = core::fsl::row_field_truthy_text(entry, "cited_ref");
  term.cited_quote = core::fsl::row_field_truthy_text(entry, "cited_quote");
  std::optional<std::string> source_text = core::fsl::row_field_truthy_text(entry, "source");
  std::optional<ProjectTermSource> source = source_text ? source_of(*source_text) : std::nullopt;
  // The citation must be read before this line, and the source settled before the confidence, as
  // each default rests on the step before. An entry with only a text and a `cited_ref` becomes
  // read with 0.9; with the source "owner" as well, it becomes owner with 1.0.
  term.source = source.value_or(term.cited_ref ? ProjectTermSource::read : ProjectTermSource::owner);
  js::ValueView confidence = entry.if_contains("confidence");
  // A confidence stored as text is not parsed; it gets the default.
  if (confidence != nullptr && confidence->is_number()) {
    term.confidence = js::number_as_double(*confidence);
  } else {
    term.confidence = term.source == ProjectTermSource::read ? 0.9 : 1.0;
  }
  term.text = text_or_empty(entry, "text");
  term.kind = text_or_empty(entry, "kind") == "term" ? ProjectTermKind::term : ProjectTermKind::name;
  return term;
}

ProjectTerm project_term_from_read(std::string text, std::string cited_ref, std::string cited_quote) {
  // The values are given by position, so they must follow the order of the members in
  // `ProjectTerm`.
  return ProjectTerm{std::move(text), ProjectTermKind::name, ProjectTermSource::read, 0.9, std::move(cited_ref),
                     std::move(cited_quote)};
}

ProjectTerm project_term_merged(const ProjectTerm& term) {
  ProjectTerm merged = term;
  merged.source = ProjectTermSource::merge;
  return merged;
}

json::object project_term_json(const ProjectTerm& term) {
  json::object out;
  out.reserve(6);
  out.emplace("text", term.text);
  out.emplace("kind", project_term_kind_text(term.kind));
  out.emplace("source", project_term_source_text(term.source));
  out.emplace("confidence", confidence_value(term.confidence));
  // A missing citation leaves its key out instead of writing null.
  if (term.cited_ref) out.emplace("cited_ref", *term.cited_ref);
  if (term.cited_quote) out.emplace("cited_quote", *term.cited_quote);
  return out;
}

std::optional<std::size_t> project_act_index(std::string_view act_name) {
  for (std::size_t i = 0; i < kProjectActs.size(); ++i) {
    if (kProjectActs[i] == act_name) return i;
  }
  return std::nullopt;
}

json::object tension_side_json(std::string_view cited_ref, std::string_view summary) {
  json::object out;
  out.reserve(2);
  out.emplace("cited_ref", cited_ref);
  out.emplace("summary", summary);
  return out;
}

void push_by_class(ClassedTexts& lists, int text_class, std::string text) {
  // Negative classes go to the last slot too: -1 and 7 both land in list 3, so the index stays
  // within the array.
  const std::size_t slot = text_class >= 0 && text_class <= 2 ? static_cast<std::size_t>(text_class) : 3;
  lists.lists[slot].push_back(std::move(text));
}

DueDateParts due_date_parts(const js::RegexMatch& match) {
  DueDateParts parts{std::string(match.group(1)), std::string(match.group(2)), std::nullopt};
  if (match.has_group(3)) parts.third = std::string(match.group(3));
  return parts;
}

}  // namespace ovik_kl::d2
