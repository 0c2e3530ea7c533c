/*
 * Decides which rows are served and reads their text fields. Each filter judges one row or
 * suggestion from its arguments alone and changes nothing, so filters can run in any order.
 * `live_project_slugs` builds the kind of set that `keeps_subject_record` takes, and that set
 * should come from the same project records.
 */
#include "kl/d2/identity/served_records.hpp"

#include <algorithm>
#include <array>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

using core::fsl::RowView;
using core::fsl::row_field_is_true;
using core::fsl::row_field_text;

namespace {

// An allow-list: an abstention with any other reason, or with none, is not served.
constexpr std::array<std::string_view, 5> kServedAbstentionReasons = {
    "over-size", "out-of-realm", "malformed-output", "no-grounded-facts", "unclassifiable-form"};

}  // namespace

std::string field_text_or_undefined(RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  return value == nullptr ? std::string("undefined") : js::js_to_string(*value);
}

// An empty title is still a title and is returned as "", not replaced by the fallback.
std::string title_or(RowView row, std::string_view fallback) {
  js::ValueView title = row.if_contains("title");
  return title == nullptr || title->is_null() ? std::string(fallback) : js::js_to_string(*title);
}

bool keeps_realm_membership(RowView row) {
  std::string unit_kind = row_field_text(row, "unit_kind");
  return !(row_field_text(row, "realm") == "business-ground" &&
           (unit_kind == "artifact" || unit_kind == "identity-marker"));
}

bool keeps_abstention(RowView row) {
  std::string reason = row_field_text(row, "reason");
  if (std::find(kServedAbstentionReasons.begin(), kServedAbstentionReasons.end(), reason) ==
      kServedAbstentionReasons.end()) {
    return false;
  }
  std::string subject = row_field_text(row, "subject");
  if (subject.starts_with("conflict:")) return false;
  // All three conditions must hold, so an "out-of-realm" abstention from another stage about an
  // artifact is not hidden here.
  if (row_field_text(row, "stage") == "realm" && reason == "out-of-realm" &&
      (subject.starts_with("d2:artifact:") || subject.starts_with("d2:identity:"))) {
    return false;
  }
  return !row_field_is_true(row, "retracted");
}

bool keeps_live_claim(RowView row, const SupersessionMap& superseded) {
  if (row_field_is_true(row, "retracted")) return false;
  return !superseded.contains(core::fsl::row_key(row));
}

// The order of the checks sets their rank: retired hides even an adopted record, and adoption
// keeps a record whatever the state of its project.
bool keeps_subject_record(RowView row, const ProjectRecords& projects, const OrderedTextSet& live_projects) {
  if (row_field_is_true(row, "retired")) return false;
  std::string slug = row_field_text(row, "slug");
  if (!row_field_text(row, "adopted_by").empty()) return true;
  if (!projects.contains(slug) || live_projects.contains(slug)) return true;
  // Reached only for an unadopted record whose project is on file but not live. Kinds "project"
  // and "vendor" together keep it; "project" alone, or no kinds, hides it.
  for (const std::string& kind : core::fsl::row_field_texts(row, "subject_kind")) {
    if (kind != "project") return true;
  }
  return false;
}

bool keeps_unretired(RowView row) { return !row_field_is_true(row, "retired"); }

bool keeps_identity_suggestion(const SurfaceIdentitySuggestion& suggestion, const SlugMap& merges) {
  // The size test guards the two index reads. Slugs "a" and "b" with b→a both resolve to "a", so
  // that suggestion has nothing left to propose and is dropped.
  return suggestion.slugs.size() == 2 &&
         resolve_or_self(merges, suggestion.slugs[0]) != resolve_or_self(merges, suggestion.slugs[1]);
}

ServedProjectLinks<ClaimProjectLink> served_project_links(std::span<const core::fsl::SharedRow> link_rows,
                                                          const ProjectRecords& projects) {
  // The template takes its link type from this lambda's return type. It names the first row only
  // inside `decltype`, which is not evaluated, so an empty span is fine.
  return served_project_links(link_rows, projects, [](RowView row) { return parse_claim_project_link(row); });
}

OrderedTextSet live_project_slugs(std::span<const std::string> slugs, const ProjectRecords& projects,
                                  const IsLiveProject& is_live_project) {
  OrderedTextSet live;
  for (const std::string& slug : slugs) {
    // Testing the set first spares a second liveness check for a repeated live slug.
    if (!live.contains(slug) && is_live_project(projects, slug)) live.insert(slug);
  }
  return live;
}

}  // namespace ovik_kl::d2
