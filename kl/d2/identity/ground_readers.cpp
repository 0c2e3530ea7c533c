#include "kl/d2/identity/ground_readers.hpp"

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/orderings.hpp"

namespace ovik_kl::d2 {

using core::fsl::map_rows;
using core::fsl::RowView;
using core::fsl::row_field_is_true;
using core::fsl::row_field_text;
using core::fsl::row_field_texts;
using core::fsl::row_key;
using core::fsl::SharedRow;

namespace {

constexpr std::string_view kPendingIdentityClaimsPrefix = "d2-identity-claims-pending-";

}  // namespace

ArtifactView read_artifact_view(RowView row) {
  return {std::string(row_key(row)), row_field_text(row, "prospect_ref"), row_field_text(row, "raw_content")};
}

ProspectView read_prospect_view(RowView row) {
  return {std::string(row_key(row)), row_field_text(row, "name"),   row_field_text(row, "org"),
          row_field_text(row, "role"), row_field_text(row, "status"), row_field_texts(row, "handles")};
}

std::vector<SurfaceMeeting> serve_meetings(std::span<const SharedRow> rows) {
  return map_rows<SurfaceMeeting>(rows, [](RowView row) {
    return SurfaceMeeting{std::string(row_key(row)), row_field_text(row, "title"), row_field_text(row, "when"),
                          row_field_texts(row, "attendees"), row_field_text(row, "notes")};
  });
}

std::vector<SurfaceNote> serve_notes(std::span<const SharedRow> rows) {
  return map_rows<SurfaceNote>(rows, [](RowView row) {
    return SurfaceNote{std::string(row_key(row)), row_field_text(row, "title"), row_field_text(row, "body"),
                       row_field_texts(row, "refs")};
  });
}

std::vector<SurfaceProspect> serve_prospects(std::span<const SharedRow> rows, ArtifactsByProspect artifacts) {
  return map_rows<SurfaceProspect>(rows, [&](RowView row) {
    SurfaceProspect prospect{std::string(row_key(row)), row_field_text(row, "name"), row_field_text(row, "org"),
                             row_field_text(row, "role"), row_field_text(row, "status"), {}};
    // Moved, not copied: the rows are current rows, one a key, so no other prospect takes
    // this list (and a copy would hold every mail text twice while the view is built).
    if (auto* listed = artifacts.find(prospect.id)) prospect.artifacts = std::move(*listed);
    return prospect;
  });
}

std::vector<SurfaceRealmMembership> serve_realm_memberships(std::span<const SharedRow> rows) {
  return map_rows<SurfaceRealmMembership>(rows, [](RowView row) {
    return SurfaceRealmMembership{row_field_text(row, "unit_ref"), row_field_text(row, "unit_kind"),
                                  row_field_text(row, "realm"), row_field_is_true(row, "member"),
                                  row_field_text(row, "status")};
  });
}

std::vector<SurfaceAbstention> serve_abstentions(std::span<const SharedRow> rows) {
  return map_rows<SurfaceAbstention>(rows, [](RowView row) {
    return SurfaceAbstention{row_field_text(row, "stage"), row_field_text(row, "reason"),
                             row_field_text(row, "subject"), row_field_text(row, "detail")};
  });
}

std::vector<SharedRow> abstentions_of_stage_subject(std::vector<SharedRow> rows, std::string_view stage,
                                                    std::string_view subject, std::optional<std::string_view> key) {
  std::erase_if(rows, [&](const SharedRow& row) {
    return row_field_text(*row, "stage") != stage || row_field_text(*row, "subject") != subject ||
           (key && row_key(*row) != *key);
  });
  return rows;
}

std::vector<std::string> pending_identity_claims_subjects(std::span<const SharedRow> rows) {
  std::vector<std::string> subjects;
  for (const SharedRow& row : rows) {
    if (!row_field_text(*row, "_intent_id").starts_with(kPendingIdentityClaimsPrefix)) continue;
    std::string subject = row_field_text(*row, "subject");
    if (!subject.empty()) subjects.push_back(std::move(subject));
  }
  return subjects;
}

ThreadArtifactOrder order_thread_artifacts(const ThreadArtifactGroups& groups) {
  ThreadArtifactOrder ordered;
  for (const auto& [thread, pairs] : groups.entries()) {
    std::vector<ThreadArtifact> sorted = pairs;
    core::stable_sort_by_text(sorted, [](const ThreadArtifact& pair) { return pair.sent_at; });
    std::vector<std::string> refs;
    refs.reserve(sorted.size());
    for (ThreadArtifact& pair : sorted) refs.push_back(std::move(pair.artifact_ref));
    ordered.put(thread, std::move(refs));
  }
  return ordered;
}

}  // namespace ovik_kl::d2
