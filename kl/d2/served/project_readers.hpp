#pragma once
// Typed views of the project module's rows (suggestions, claim-project verdicts,
// backfill runs), the served project records, and the terms of claims. The served
// records are the view's own (served_view.hpp); the serving readers map what they are
// handed one to one, in the order given.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/identity/served_lookups.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/projects/project_suggestions.hpp"
#include "kl/d2/served/served_view.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

/// The project module's own reading of a suggestion row.
using ProjectSuggestionView = ProjectSuggestion;

/// Project slug → a count the projection tallied (claims, or claim-project links).
using ProjectCounts = core::TextMap<std::uint64_t>;

struct ClaimTermsView {
  std::string key;
  std::string cited_ref;
  std::vector<std::string> terms;
  bool operator==(const ClaimTermsView&) const = default;
};

ProjectSuggestionView read_project_suggestion_view(core::fsl::RowView row);

/// Over the current suggestions whose `status` is the JSON string "open": every served
/// record says "open" without reading the row.
std::vector<SurfaceProjectSuggestion> serve_project_suggestions(std::span<const core::fsl::SharedRow> rows);
std::vector<SurfaceClaimProjectVerdict> serve_verdicts(std::span<const core::fsl::SharedRow> rows);
std::vector<SurfaceProjectBackfillRun> serve_backfill_runs(std::span<const core::fsl::SharedRow> rows);

/// One served record per project record, in the given order; a slug missing from a
/// count map counts 0.
std::vector<SurfaceProject> serve_projects(std::span<const ProjectRecord> records, const ProjectCounts& claim_counts,
                                           const ProjectCounts& linked_counts);

std::vector<ClaimTermsView> read_claim_terms(std::span<const core::fsl::SharedRow> rows);

/// The claims' terms, each worked out once: a list of claims names few terms many times
/// over, and a term's normalised wording (`normalize_words`) and its weight in one term
/// table depend on its text alone. Not thread-safe: one a range of claims.
class ClaimTermWordings {
 public:
  /// Without a table only the wordings are asked.
  explicit ClaimTermWordings(const TermTable* table = nullptr) : table_(table) {}
  const std::string& normalized(std::string_view term) { return known(term).normalized; }
  /// The term with its wording and its weight in the table (read from the table's cache,
  /// which it leaves as it is).
  SurfaceClaimTerm served(std::string term);

 private:
  struct Known {
    std::string normalized;
    std::optional<std::string> weight;
  };
  Known& known(std::string_view term);

  const TermTable* table_;
  core::TextMap<Known> known_;
};

/// Each term with its normalised wording and the term table's weight (read from the
/// table's cache, which it leaves as it is).
std::vector<SurfaceClaimTerm> serve_claim_terms(std::span<const std::string> terms, const TermTable& table);
/// The same, each term's wording and weight taken from those the claims before found.
std::vector<SurfaceClaimTerm> serve_claim_terms(std::vector<std::string> terms, ClaimTermWordings& wordings);

}  // namespace ovik_kl::d2
