/*
 * Turns the project module's rows into the records the view serves, and gives claim terms their
 * wording and weight. The row readers keep no state and make one record per row. `serve_projects`
 * starts from project records already read and joins two count maps to them by slug. Terms come
 * out of `read_claim_terms` as the rows hold them; `serve_claim_terms` passes each through a
 * `ClaimTermWordings`, which remembers what it worked out. That object holds only a pointer to the
 * term table, so the table must outlive it.
 */
#include "kl/d2/served/project_readers.hpp"

#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {

using core::fsl::map_rows;
using core::fsl::RowView;
using core::fsl::row_field_array;
using core::fsl::row_field_number;
using core::fsl::row_field_object;
using core::fsl::row_field_optional_number;
using core::fsl::row_field_text;
using core::fsl::row_field_texts;
using core::fsl::row_field_truthy_text;
using core::fsl::row_key;
using core::fsl::SharedRow;

ProjectSuggestionView read_project_suggestion_view(RowView row) { return project_suggestion_record(row); }

std::vector<SurfaceProjectSuggestion> serve_project_suggestions(std::span<const SharedRow> rows) {
  return map_rows<SurfaceProjectSuggestion>(rows, [](RowView row) {
    SurfaceProjectSuggestion served;
    served.key = std::string(row_key(row));
    served.project_slug = row_field_text(row, "project_slug");
    served.label = row_field_text(row, "label");
    served.evidence = row_field_text(row, "evidence");
    served.rationale = row_field_text(row, "rationale");
    served.cited_ref = row_field_text(row, "cited_ref");
    served.cited_quote = row_field_text(row, "cited_quote");
    // A missing count is served as 0, while a missing `confidence` below stays absent, so the two
    // cases can be told apart there.
    served.claim_count = row_field_number(row, "claim_count", 0);
    served.status = "open";
    served.offered_for = row_field_truthy_text(row, "offered_for");
    served.confidence = row_field_optional_number(row, "confidence");
    served.counts = row_field_object(row, "counts");
    served.kind = row_field_truthy_text(row, "kind");
    return served;
  });
}

std::vector<SurfaceClaimProjectVerdict> serve_verdicts(std::span<const SharedRow> rows) {
  return map_rows<SurfaceClaimProjectVerdict>(rows, [](RowView row) {
    // The members are filled by position and most are plain texts, so two swapped lines would
    // still compile. A missing `basis` becomes an empty object, unlike a suggestion's `counts`,
    // which is passed on as read.
    return SurfaceClaimProjectVerdict{std::string(row_key(row)),
                                      row_field_text(row, "claim_ref"),
                                      row_field_text(row, "project_slug"),
                                      row_field_text(row, "verdict"),
                                      row_field_text(row, "rule"),
                                      row_field_object(row, "basis").value_or(json::object{}),
                                      row_field_text(row, "rationale"),
                                      row_field_text(row, "ai_trace_ref")};
  });
}

std::vector<SurfaceProjectBackfillRun> serve_backfill_runs(std::span<const SharedRow> rows) {
  return map_rows<SurfaceProjectBackfillRun>(rows, [](RowView row) {
    // Filled by position as well: the order here has to follow the struct's members.
    return SurfaceProjectBackfillRun{std::string(row_key(row)),     row_field_text(row, "project_slug"),
                                     row_field_text(row, "trigger"),  row_field_text(row, "started_at"),
                                     row_field_text(row, "ended_at"), row_field_array(row, "tiers"),
                                     row_field_truthy_text(row, "error")};
  });
}

std::vector<SurfaceProject> serve_projects(std::span<const ProjectRecord> records, const ProjectCounts& claim_counts,
                                           const ProjectCounts& linked_counts) {
  auto count_of = [](const ProjectCounts& counts, const std::string& slug) {
    auto found = counts.find(slug);
    return found == counts.end() ? std::uint64_t{0} : found->second;
  };
  // Text that is present but empty is served as absent, so a citation that is served has content.
  auto non_empty = [](const std::optional<std::string>& text) {
    return text && !text->empty() ? text : std::nullopt;
  };
  std::vector<SurfaceProject> served;
  served.reserve(records.size());
  for (const ProjectRecord& record : records) {
    // The two counts are neighbours of the same type: claims come first, then links.
    served.push_back({record.slug, record.label, record.aliases, record.description,
                      std::string(project_source_name(record.source)), std::string(project_status_name(record.status)),
                      count_of(claim_counts, record.slug), count_of(linked_counts, record.slug),
                      non_empty(record.cited_ref), non_empty(record.cited_quote)});
  }
  return served;
}

std::vector<ClaimTermsView> read_claim_terms(std::span<const SharedRow> rows) {
  return map_rows<ClaimTermsView>(rows, [](RowView row) {
    return ClaimTermsView{std::string(row_key(row)), row_field_text(row, "cited_ref"), row_field_texts(row, "terms")};
  });
}

// Entries go by the raw text, so two spellings with the same normalised wording get one each. The
// weight is left unset here, which lets `normalized` work without a table.
ClaimTermWordings::Known& ClaimTermWordings::known(std::string_view term) {
  auto found = known_.find(term);
  if (found == known_.end()) found = known_.emplace(std::string(term), Known{normalize_words(term), std::nullopt}).first;
  return found->second;
}

SurfaceClaimTerm ClaimTermWordings::served(std::string term) {
  if (table_ == nullptr) throw InternalFault("a claim term is weighed without a term table");
  Known& known_term = known(term);
  // Weighed at the first request and kept for the object's life, by the normalised wording rather
  // than the raw term. An object kept across a `ClaimTermTally::update` would go on serving the
  // weights from before it.
  if (!known_term.weight) known_term.weight = cached_term_weight(*table_, known_term.normalized);
  // Moving `term` is harmless to the entry, whose key is a copy.
  return {std::move(term), known_term.normalized, *known_term.weight};
}

// The wordings last for this one call, so repeats are shared within the list but not with other
// claims; the overload below shares them across calls.
std::vector<SurfaceClaimTerm> serve_claim_terms(std::span<const std::string> terms, const TermTable& table) {
  ClaimTermWordings wordings(&table);
  return serve_claim_terms(std::vector<std::string>(terms.begin(), terms.end()), wordings);
}

// Takes the list by value so that each text can be moved into its record. Repeated terms stay: a
// list naming one term twice gives two records from one lookup of its weight.
std::vector<SurfaceClaimTerm> serve_claim_terms(std::vector<std::string> terms, ClaimTermWordings& wordings) {
  std::vector<SurfaceClaimTerm> served;
  served.reserve(terms.size());
  for (std::string& term : terms) served.push_back(wordings.served(std::move(term)));
  return served;
}

}  // namespace ovik_kl::d2
