#pragma once
// The claims on file that the joins read is shown as STANDING rows: for the people that
// a mail's new commitments concern, every live claim in scope of the mail's thread, each
// with the commitment it belongs to, in a fixed order (live commitments first, then
// decisions, then who works on what, then the rest; each by mail, then key).
//
// Scope: a claim is in scope when the mail that states it is the mail read, one of its
// thread, or a mail where one of the people was marked that shares a project with the
// thread (or is filed under no project at all); a claim filed under one of the thread's
// projects is in scope wherever it was stated.
//
// What must hold:
// - Claims of the later units of the batch are not on file yet: they are neither
//   candidates nor part of any commitment.
// - Claims of the excluded mails are never offered.
// - A superseded claim is never a candidate.
// - The view reads the ledger as it stands when it is asked (after the claims apply of
//   the same batch), writes nothing and keeps nothing.

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/commitments/commitment_joins.hpp"
#include "kl/d2/commitments/commitments.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// What the joins stage asks the view for one read unit.
struct StandingInput {
  /// The identity slugs whose standing rows are wanted (as stated; their masters are
  /// added).
  std::vector<std::string> people;
  /// The first mail of the unit.
  std::string mail_ref;
  /// Mails whose claims never appear.
  core::OrderedTextSet excluded_refs;
  /// Mails of the units after this one: their claims are not read at all.
  core::OrderedTextSet later_refs;
  /// The mail's thread; none reads the mail alone.
  std::optional<std::string> thread_key;
};

/// One claim on file, as the joins stage is shown it.
struct StandingRecord {
  std::string predicate;
  std::string value;
  std::string cited_ref;
  std::optional<std::string> object;
  std::optional<std::string> due;
  /// For "commits-to" and "due" claims that a commitment stands on: its id, its
  /// committer (the claim's subject identity when the committer has no slug) and state.
  std::optional<std::string> commitment_id;
  std::optional<std::string> committer;
  std::optional<CommitmentState> state;
  bool operator==(const StandingRecord&) const = default;
};

/// The claim's `attributes` when that is a JSON object.
std::optional<js::ObjectView> attributes_object(core::fsl::RowView claim);

/// 0: a "commits-to" or "due" claim of a proposed or open commitment; 1: an attribute
/// named "decision:..."; 2: "works-on"; 3: everything else.
int standing_rank(std::string_view predicate_kind, std::string_view attribute_name, const Commitment* commitment);

/// The standing records of the input, in standing order (possibly empty). Never fails on
/// data.
std::vector<StandingRecord> joins_standing_view(const core::KlRuntime& runtime, const StandingInput& input);

/// The record as a standing candidate of the joins build: the sentence is the claim's
/// value, the mail its cited ref, the row key the commitment id.
StandingCandidate standing_candidate(const StandingRecord& record);

/// The view as the joins build asks for it. A query names the batch's mails but not
/// their thread, so the thread is the one the envelope of the batch's first mail names
/// (none without an envelope or with an empty thread key); the people are the query's.
StandingView standing_view_for_read();

}  // namespace ovik_kl::d2
