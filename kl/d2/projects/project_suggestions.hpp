#pragma once
// The engine never tracks a program on its own say-so: it offers it. An offered program
// is a "project-suggestion" row under "d2:project-suggestion:" + its slug and, when no
// project of that name exists yet, a proposed project. A repeated offer of an open (or
// candidate) suggestion only counts one more claim; a label that names a project the
// owner tracks, dismissed or untracked writes nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_records.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::string_view kProjectSuggestionKind = "project-suggestion";
inline constexpr std::string_view kProjectSuggestionKeyPrefix = "d2:project-suggestion:";
inline constexpr std::uint64_t kProjectSuggestionVersion = 4;

/// What a label names, when a judge said so; `none` is written as "".
enum class TermKind : std::uint8_t { project, ticket, meeting, release, defect, document, app, other, none };

std::string_view term_kind_text(TermKind kind);

/// What a caller offers.
struct ProjectOffer {
  std::string label;
  std::string cited_ref;
  std::string cited_quote;
  std::string rationale;
  /// The program this label was offered as a wording of.
  std::optional<std::string> offered_for;
  /// Evidence "term-spread" instead of "read".
  bool term_spread = false;
  /// A fresh suggestion starts as "candidate" instead of "open".
  bool candidate = false;
  std::optional<TermKind> kind;
  /// The count to store instead of counting one more.
  std::optional<double> claim_count;
  std::optional<double> confidence;
  std::optional<boost::json::value> counts;
};

/// The code is the value: suggested 0 (a row was written), tracked 1 (the label names a
/// tracked project), closed 2 (it names a dismissed or untracked project).
enum class OfferOutcome : std::uint8_t { suggested = 0, tracked = 1, closed = 2 };

struct OfferResult {
  std::string slug;
  OfferOutcome outcome = OfferOutcome::suggested;
  bool operator==(const OfferResult&) const = default;
};

/// A suggestion row of any version re-read in the stored member order.
boost::json::object suggestion_payload_from_row(core::fsl::RowView row);

/// Offers the program: matches the label's compact key against every project's label
/// and aliases (followed to the survivor of merges), or writes a new proposed project,
/// then writes or counts the suggestion row. A label whose slug would be empty writes
/// nothing (closed), and a new label whose slug is already a project's takes the first
/// free slug + "-2", "-3", ... so that the project on file keeps its record.
std::expected<OfferResult, core::GateError> offer_project_suggestion(core::KlRuntime& runtime,
                                                                     std::string_view intent_id,
                                                                     const ProjectOffer& offer);

/// One current suggestion as the project module reads it.
struct ProjectSuggestion {
  /// The text reading of `_key`: "" when absent.
  std::string key;
  std::string project_slug;
  std::string label;
  /// "term-spread" or "read".
  std::string evidence;
  std::string rationale;
  std::string cited_ref;
  std::string cited_quote;
  double claim_count = 0;
  /// "open" when absent or null.
  std::string status;
  std::optional<std::string> offered_for;
  std::optional<std::string> into;
  std::optional<double> confidence;
  std::optional<boost::json::object> counts;
  std::optional<std::string> kind;
};

/// "term-spread" when the row's "evidence" is that string, else "read".
std::string suggestion_evidence(core::fsl::RowView row);

/// A suggestion row read as a record.
ProjectSuggestion project_suggestion_record(core::fsl::RowView row);

/// The newest row of every suggestion key, in the order the keys first appeared.
std::vector<ProjectSuggestion> current_project_suggestions(const core::fsl::FslIndex& index);

/// Whether the term judge is shown the suggestion: it still waits ("open" with no `into`,
/// or "candidate") and its proposed project is on file, proposed and not merged.
bool shown_to_term_judge(const ProjectSuggestion& suggestion, const ProjectRecords& records);

/// Writes the suggestion under `key` again with one more claim counted; nothing when the
/// key has no row.
std::expected<void, core::GateError> count_suggestion_claim(core::KlRuntime& runtime, std::string_view intent_id,
                                                            std::string_view key);

/// What a judge's rewrite of an existing suggestion sets.
struct SuggestionUpdate {
  std::string key;
  std::string status;
  TermKind kind = TermKind::none;
  std::string rationale;
  /// None removes "offered_for" (the payload's last member moves into its place).
  std::optional<std::string> offered_for;
  /// Written only when given; an integral value as an integer.
  std::optional<double> confidence;
  std::optional<boost::json::object> counts;
};

/// Rewrites the suggestion under the key with the update (forced); nothing when the key
/// has no row. A "dropped" suggestion whose project is still proposed dismisses it.
std::expected<void, core::GateError> write_project_suggestion(core::KlRuntime& runtime, std::string_view intent_id,
                                                              const SuggestionUpdate& update);

/// `write_project_suggestion` with status "dropped" and no offered_for.
std::expected<void, core::GateError> drop_project_suggestion(core::KlRuntime& runtime, std::string_view intent_id,
                                                             std::string_view key, TermKind kind,
                                                             std::string_view rationale);

/// Writes the suggestion as "folded" into `into`, then merges its project into `into`
/// (the index changed in place when given). Nothing when the key has no row.
std::expected<void, core::GateError> fold_project_suggestion(core::KlRuntime& runtime, std::string_view intent_id,
                                                             std::string_view key, std::string_view into,
                                                             TermKind kind, std::string_view rationale,
                                                             ProjectLinkIndex* index);

/// Takes an open suggestion back out of Review: status "candidate" with the kind, its
/// own rationale and offered_for; nothing when the key has no row.
std::expected<void, core::GateError> suggestion_back_to_candidate(core::KlRuntime& runtime,
                                                                  std::string_view intent_id, std::string_view key,
                                                                  TermKind kind);

}  // namespace ovik_kl::d2
