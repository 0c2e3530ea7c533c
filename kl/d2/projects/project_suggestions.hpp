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

#include <boost/json.hpp>

#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"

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
boost::json::object suggestion_payload_from_row(const core::fsl::Row& row);

/// Offers the program: matches the label's compact key against every project's label
/// and aliases (followed to the survivor of merges), or writes a new proposed project,
/// then writes or counts the suggestion row. A label whose slug would be empty writes
/// nothing (closed), and a new label whose slug is already a project's joins that
/// project instead of overwriting its record.
std::expected<OfferResult, core::GateError> offer_project_suggestion(core::KlRuntime& runtime,
                                                                     std::string_view intent_id,
                                                                     const ProjectOffer& offer);

}  // namespace ovik_kl::d2
