#pragma once
// Typed views of the project module's rows (suggestions, claim-project verdicts,
// backfill runs), the served project records, and the terms of claims. The serving
// readers map what they are handed one to one, in the order given.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/project_records.hpp"
#include "kl/d2/served_lookups.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

/// The project module's own reading of a suggestion row.
struct ProjectSuggestionView {
  std::string key;  // the text reading of `_key`: "" when absent
  std::string project_slug;
  std::string label;
  std::string evidence;  // "term-spread" or "read"
  std::string rationale;
  std::string cited_ref;
  std::string cited_quote;
  double claim_count = 0;
  std::string status;  // "open" when absent or null
  std::optional<std::string> offered_for;
  std::optional<std::string> into;
  std::optional<double> confidence;
  std::optional<json::object> counts;
  std::optional<std::string> kind;
};

/// A served open suggestion. Numbers are held as JSON the way an ECMAScript engine hands
/// them on (NaN and the infinities as null, whole numbers as integers).
struct SurfaceProjectSuggestion {
  std::string key;
  std::string project_slug;
  std::string label;
  std::string evidence;  // the field's text, unchanged
  std::string rationale;
  std::string cited_ref;
  std::string cited_quote;
  json::value claim_count;
  std::string status = "open";
  std::optional<std::string> offered_for;
  std::optional<json::value> confidence;
  std::optional<json::object> counts;
  std::optional<std::string> kind;
};

struct SurfaceVerdict {
  std::string id;
  std::string claim_ref;
  std::string project_slug;
  std::string verdict;
  std::string rule;
  std::optional<json::object> basis;
  std::string rationale;
  std::string ai_trace_ref;
};

struct SurfaceBackfillRun {
  std::string id;
  std::string project_slug;
  std::string trigger;
  std::string started_at;
  std::string ended_at;
  json::array tiers;  // the tier reports exactly as stored
  std::optional<std::string> error;
};

/// A served project record. The JSON writer leaves an absent cited ref or quote out.
struct SurfaceProject {
  std::string slug;
  std::string label;
  std::vector<ProjectAlias> aliases;
  std::string description;
  std::string source;  // "engine" or "owner"
  std::string status;  // "tracked", "proposed", "dismissed" or "untracked"
  std::uint64_t claim_count = 0;
  std::uint64_t linked_count = 0;
  std::optional<std::string> cited_ref;
  std::optional<std::string> cited_quote;
  bool operator==(const SurfaceProject&) const = default;
};

/// Project slug → a count the projection tallied (claims, or claim-project links).
using ProjectCounts = core::TextMap<std::uint64_t>;

struct ClaimTermsView {
  std::string key;
  std::string cited_ref;
  std::vector<std::string> terms;
  bool operator==(const ClaimTermsView&) const = default;
};

struct SurfaceClaimTerm {
  std::string text;
  std::string normalized;
  std::string weight;
  bool operator==(const SurfaceClaimTerm&) const = default;
};

ProjectSuggestionView read_project_suggestion_view(const core::fsl::Row& row);

/// Over the current suggestions whose `status` is the JSON string "open": every served
/// record says "open" without reading the row.
std::vector<SurfaceProjectSuggestion> serve_project_suggestions(std::span<const core::fsl::SharedRow> rows);
std::vector<SurfaceVerdict> serve_verdicts(std::span<const core::fsl::SharedRow> rows);
std::vector<SurfaceBackfillRun> serve_backfill_runs(std::span<const core::fsl::SharedRow> rows);

/// One served record per project record, in the given order; a slug missing from a
/// count map counts 0.
std::vector<SurfaceProject> serve_projects(std::span<const ProjectRecord> records, const ProjectCounts& claim_counts,
                                           const ProjectCounts& linked_counts);
/// The served record as JSON, members in the record's order.
json::object surface_project_json(const SurfaceProject& project);

std::vector<ClaimTermsView> read_claim_terms(std::span<const core::fsl::SharedRow> rows);
/// Each term with its normalised wording and the term table's weight (which fills the
/// table's cache).
std::vector<SurfaceClaimTerm> serve_claim_terms(std::span<const std::string> terms, TermTable& table);

}  // namespace ovik_kl::d2
