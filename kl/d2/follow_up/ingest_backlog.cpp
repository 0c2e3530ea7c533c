#include "kl/d2/follow_up/ingest_backlog.hpp"

#include <boost/json.hpp>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/follow_up/identity_pass.hpp"
#include "kl/d2/projects/project_acts.hpp"
#include "kl/d2/projects/project_listing.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;
namespace json = boost::json;

namespace {

// A run left claims unjudged when one of its tiers counts failed judgements.
bool left_claims_unjudged(fsl::RowView run) {
  for (js::ValueView tier : fsl::row_field_array(run, "tiers")) {
    std::optional<js::ObjectView> fields = tier.if_object();
    if (!fields) continue;
    js::ValueView failed = fields->if_contains("failed");
    if (failed != nullptr && failed->is_number() && failed->to_number<double>() > 0) return true;
  }
  return false;
}

bool has_rows_of(const fsl::FslIndex& index, std::string_view schema) {
  for (std::uint64_t version : fsl::known_schema_versions(schema)) {
    if (!index.rows_of_schema_version(schema, version).empty()) return true;
  }
  return false;
}

}  // namespace

IngestBacklog ingest_backlog(const core::KlRuntime& runtime, IngestDoor& door) {
  const fsl::FslIndex& index = runtime.log->index();
  IngestBacklog backlog;
  backlog.unread = pending_read_refs(runtime).size();

  // A project counts as searched when its newest run ended without an error and judged
  // every claim it took up. A run that stopped short or left claims unjudged left mail
  // unsearched, also when an earlier run was clean (a failed run for a new alias, say),
  // so the project is queued again.
  core::TextMap<fsl::SharedRow> newest_runs;
  for (const fsl::SharedRow& run : fsl::rows_of_schema(index, "project-backfill-run")) {
    newest_runs.insert_or_assign(fsl::row_field_text(*run, "project_slug"), run);
  }
  core::OrderedTextSet searched;
  for (const auto& [slug, run] : newest_runs) {
    if (!fsl::row_field_truthy_text(*run, "error") && !left_claims_unjudged(*run)) searched.insert(slug);
  }
  // Projects the ingest door seeded from a source's list are searched by the pass that
  // follows their batch.
  core::OrderedTextSet seeded;
  for (const fsl::SharedRow& marker : fsl::current_rows_of_schema(index, kProjectMarkerKind)) {
    if (fsl::row_intent_id(*marker) == kIngestProjectsIntent) seeded.insert(fsl::row_field_text(*marker, "slug"));
  }
  for (const ProjectRecord& project : sorted_projects(index)) {
    if (searched.contains(project.slug) || seeded.contains(project.slug)) continue;
    door.door_queue_backfill(project.slug, BackfillTrigger::TrackProject, std::nullopt);
    ++backlog.projects_queued;
  }

  if (has_rows_of(index, "artifact")) {
    backlog.records_behind =
        fsl::max_seq_of_schema(index, "subject-record") < fsl::max_seq_of_schema(index, "identity-pass");
  }

  if (backlog.unread != 0 || backlog.records_behind) door.door_queue_backlog();
  return backlog;
}

}  // namespace ovik_kl::d2
