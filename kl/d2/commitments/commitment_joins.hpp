#pragma once
// Commitment joins: which commitment that a batch has just stated continues a
// commitment row already on file between the same people, and which pairs cannot both
// hold. `joins_inputs` builds what the joins stage is shown (the NEW and STANDING
// lines) and the lookups its answer is checked against; `apply_joins_answer` applies
// the answer:
// - a join that passes every check points the new commitment claims at the standing row
//   (their `attributes.row` becomes its key), so readers fold them into it;
// - a contradiction that passes the same checks becomes a claim tension;
// - every element that fails a check is refused with a recognition abstention on
//   "row:<row>" that names the check.
//
// What must hold:
// - A claim is only ever joined to a row that was offered, whose committer is the
//   claim's own, and that an earlier mail states: a commitment never continues itself
//   or a later mail.
// - Redirects made by one answer are followed, so two joins in a row land where the
//   last one points; a join that is already in place writes nothing.
// - Refusals are recorded, never raised; only a failed write stops the apply.
//
// Both operations run under the engine lock that the read holds for a stage's build
// and apply; they take no lock of their own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/claims/claim_keys.hpp"
#include "kl/d2/claims/claim_tensions.hpp"
#include "kl/d2/claims/prompt_records.hpp"
#include "kl/d2/commitments/commitments.hpp"
#include "kl/d2/identity/marker_index.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// One standing commitment candidate on file between the batch's people.
struct StandingCandidate {
  std::string predicate_kind;
  std::string sentence;
  /// The mail that states it.
  std::string mail_ref;
  std::optional<std::string> object;
  std::optional<std::string> due;
  /// The commitment row key.
  std::optional<std::string> row_key;
  std::optional<std::string> committer;
  std::optional<CommitmentState> state;

  bool operator==(const StandingCandidate&) const = default;
};

/// What the standing view is asked for one batch.
struct StandingQuery {
  /// The `subject_slug` of every NEW commitment, as stated, each once.
  const core::OrderedTextSet& people;
  /// The batch's mail refs, in batch order.
  std::span<const std::string> batch_refs;
  /// Mails of the batch whose rows are never offered.
  const core::OrderedTextSet& excluded_mails;
  /// The refs of every later batch: their rows are not on file yet.
  std::span<const std::string> later_refs;
};

/// The standing commitments on file for a query, in the view's order. The joins build
/// gives it the read's markers, merges, claim index and the batch's header markers.
using StandingView = std::function<std::vector<StandingCandidate>(core::KlRuntime& runtime, const StandingQuery& query)>;

/// What the joins build hands over for one batch.
struct JoinsRequest {
  /// The claims the claims apply wrote for the batch.
  std::span<const WrittenClaim> written_claims;
  /// The batch's mail refs, in batch order.
  std::span<const std::string> batch_refs;
  std::span<const std::string> later_refs;
  /// The read's marker index: a committer's label is that of the marker its slug names
  /// after the index's merges; the slug itself without one.
  const MarkerIndex* markers = nullptr;
  StandingView standing_view;
};

/// What the joins stage is shown and checked against.
struct JoinsInputs {
  /// One line per NEW commitment, in the order of the written claims.
  std::vector<JudgeNewRow> new_lines;
  /// One line per kept standing candidate, in candidate order.
  std::vector<JudgeStandingRow> standing_lines;
  /// Row key -> the canonical committer slug of that row.
  core::OrderedTextMap<std::string> standing_committers;
  /// Claim key -> the NEW commitment, in NEW order.
  core::OrderedTextMap<WrittenClaim> new_claims;
  /// Row key -> the mail that states it.
  core::OrderedTextMap<std::string> standing_mails;
  /// Mail ref -> its index in the batch.
  core::OrderedTextMap<std::size_t> mail_positions;
  /// Row key -> the batch position of the mail stating it, for rows of the batch's mails.
  core::OrderedTextMap<std::size_t> row_positions;
};

/// The NEW and STANDING lines of a batch, or none when the batch states no "commits-to"
/// or "due" claim or no standing line survives (then the batch needs no joins call).
std::optional<JoinsInputs> joins_inputs(core::KlRuntime& runtime, const JoinsRequest& request);

/// Points a claim at a commitment row: a new version of the claim's newest row with its
/// payload fields in order and `attributes.row` set to `row` (a fresh `attributes`
/// object when the old one is missing or not an object), under the old row's `_version`
/// (5 when that is not an exactly representable non-negative integer), epistemic class
/// "inferred", written even when the key's newest row has the same projection version.
/// False, with nothing written, when the key has no row.
std::expected<bool, core::GateError> write_claim_join_row(core::KlRuntime& runtime, std::string_view intent_id,
                                                          std::string_view claim_key, std::string_view row);

/// Applies a parsed joins answer (`joins`: objects with `claim` and `row`;
/// `contradictions`: objects with `claim`, `row` and `why`): the number of claims the
/// joins rewrote, or the first failed write. The batch's mail texts and the folded-quote
/// counter go to the tensions made from contradictions, which are grounded there.
std::expected<std::uint64_t, core::GateError> apply_joins_answer(core::KlRuntime& runtime,
                                                                 std::string_view worker_provider,
                                                                 std::string_view intent_id,
                                                                 const boost::json::object& answer,
                                                                 const JoinsInputs& inputs,
                                                                 GroundingTexts& mail_texts,
                                                                 std::uint64_t& folded_quotes);

}  // namespace ovik_kl::d2
