#pragma once
// The term passes of the project term judge: what may be settled about a program's words
// without a model, what the judge of each program is shown, and what an answer leads
// to. The decision is code, never the model's: the judge says what a word means, whose
// it is, what kind of thing it names and how sure it is; the counts off the mail decide
// whether the word joins the program (adopt), goes to the owner (ask), waits for more
// mail (wait) or is never asked again (drop). Every decision is a verdict row, so a word
// is judged by the model once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/term_verdicts.hpp"
#include "kl/d2/read/batching.hpp"
#include "kl/d2/read/judge_thread_context.hpp"
#include "kl/d2/text/term_candidates.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// The judge's reading of one term; a stored verdict gives the same four values back.
struct TermAnswer {
  /// Within 0 and 1.
  double confidence = 0;
  TermKind kind = TermKind::none;
  TermMeaning meaning = TermMeaning::none;
  TermOwnership owns = TermOwnership::none;

  bool operator==(const TermAnswer&) const = default;
};

/// Normalised term → answer, in the order of the answer.
using TermAnswerMap = core::OrderedTextMap<TermAnswer>;

/// One candidate term of one program.
struct TermCandidate {
  std::string term;
  std::string wording;
  std::string cited_ref;
  std::string cited_quote;
  /// The suggestion that offered the word for the program.
  std::optional<std::string> suggestion_key;
  /// The word's mailbox-wide form, when a suggestion brought it.
  std::optional<MailboxTermCandidate> mailbox;
  TermCounts counts;
  double score = 0;

  bool operator==(const TermCandidate&) const = default;
};

/// What the judge of one program is shown.
struct ProgramTermInput {
  std::string slug;
  std::string label;
  /// The texts of its aliases: the other names it goes by.
  std::vector<std::string> other_names;
  std::string description;
  /// At most `kProgramCandidateLimit`.
  std::vector<TermCandidate> candidates;
};

inline constexpr std::size_t kProgramCandidateLimit = 60;
/// New questions the mailbox pass may open for the owner in one follow-up pass.
inline constexpr std::uint64_t kMailboxOfferBudget = 5;
/// The least threads a mailbox-wide word must reach.
inline constexpr std::uint64_t kMailboxLeastThreads = 3;

/// A mailbox candidate with its stored "@mailbox" answer's confidence and decision.
struct JudgedMailboxTerm {
  MailboxTermCandidate candidate;
  double confidence = 0;
  TermDecision decision = TermDecision::wait;
};

/// The words still to ask the mailbox-wide judge, and those its stored answers decide.
struct MailboxTermLists {
  std::vector<MailboxTermCandidate> ask;
  std::vector<JudgedMailboxTerm> judged;
};

/// What the mailbox steps of one pass share: the budget of new questions and one tally.
struct MailboxTally {
  std::uint64_t asked = 0;
  std::uint64_t dropped = 0;
  std::uint64_t held_back = 0;
  std::uint64_t suggestions_dropped = 0;
  std::uint64_t budget = kMailboxOfferBudget;
};

// ---------------------------------------------------------------------------------------
// The decision

/// Decides one answered term of a program and carries the decision out: the alias, the
/// suggestion rows, then the verdict row (none when `previous` equals the decision).
/// Counts into the tally; the first write error ends it.
std::expected<TermDecision, core::GateError> apply_term_verdict(core::KlRuntime& runtime, std::string_view intent_id,
                                                                std::string_view slug, std::string_view label,
                                                                const TermCandidate& candidate,
                                                                const TermAnswer& answer,
                                                                std::optional<TermDecision> previous,
                                                                TermJudgeTally& tally, ProjectLinkIndex* index);

/// The answer a stored verdict gave.
TermAnswer stored_term_answer(const TermVerdict& verdict);

// ---------------------------------------------------------------------------------------
// The mailbox-wide words

/// A verdict under "@mailbox": counts outside = the candidate's threads and identity
/// exactly for the "identity" stop, score 0, owns none.
TermVerdict mailbox_term_verdict(const MailboxTermCandidate& candidate, TermMeaning meaning, TermKind kind,
                                 TermDecision decision, std::optional<std::string> stop, double confidence);

/// The mailbox table's words sorted out against the "@mailbox" verdicts: settled ones
/// skipped, waiting ones with a kind judged, hard stops written, the rest (at most 60)
/// to ask.
std::expected<MailboxTermLists, core::GateError> mailbox_term_candidates(core::KlRuntime& runtime,
                                                                         std::string_view intent_id,
                                                                         const JudgeThreadContext& context,
                                                                         const TermVerdictMap& verdicts,
                                                                         const ProjectLinkIndex& index,
                                                                         TermPassReport& report);

/// Decides the judged words again from their stored answers (no model call).
std::expected<void, core::GateError> reapply_mailbox_verdicts(core::KlRuntime& runtime, std::string_view intent_id,
                                                              const std::vector<JudgedMailboxTerm>& judged,
                                                              MailboxTally& tally);

/// Carries out the mailbox-wide judge's answers for the ask list.
std::expected<void, core::GateError> apply_mailbox_answers(core::KlRuntime& runtime, std::string_view intent_id,
                                                           const std::vector<MailboxTermCandidate>& ask,
                                                           const TermAnswerMap& answers, MailboxTally& tally);

// ---------------------------------------------------------------------------------------
// The program words

/// The first hard stop of a counted term: "numeric", "other-program", "names-another",
/// "identity"; none when none applies.
std::optional<std::string> term_hard_stop(std::string_view term, const TermCounts& counts);

/// The counts of `count_term_hits` as verdict counts.
TermCounts term_counts_of(const TermHits& hits);

/// Takes judge-adopted words that a hard stop now hits off their programs, retracts the
/// name-match links they made ("term-retired") and writes a stop verdict for each:
/// the number retired.
std::expected<std::uint64_t, core::GateError> retire_stopped_terms(core::KlRuntime& runtime,
                                                                   std::string_view intent_id,
                                                                   const JudgeThreadContext& context,
                                                                   ProjectLinkIndex& index, TermPassReport& report);

/// What the suggestion step of the program pass hands on.
struct ProgramSuggestionTerms {
  /// Program slug → its suggestion candidates.
  core::OrderedTextMap<std::vector<TermCandidate>> candidates;
  /// Program slug → the terms the step handled.
  core::OrderedTextMap<core::OrderedTextSet> handled;
  /// The mailbox lists the step fed.
  MailboxTermLists mailbox;
};

/// Sorts out an engine proposal that its program's judge read as another program's
/// coined project, by the first "@mailbox" verdict of its term that has a kind and no
/// stop: a coined project joins the judged list with that verdict's confidence and
/// decision; any other reading drops the proposal's suggestion (counted as a suggestion
/// dropped; nothing happens without a suggestion key); with no such verdict it joins the
/// ask list.
std::expected<void, core::GateError> screen_candidate_by_mailbox_verdict(core::KlRuntime& runtime,
                                                                        std::string_view intent_id,
                                                                        const TermVerdictMap& verdicts,
                                                                        const MailboxTermCandidate& candidate,
                                                                        MailboxTermLists& lists,
                                                                        TermPassReport& report);

/// Sorts out the engine's waiting program proposals: stops dropped, labels another
/// proposal or a tracked program carries folded there, the rest filed as candidates of
/// the tracked program they belong to (or decided again at once from a stored answer).
std::expected<ProgramSuggestionTerms, core::GateError> program_term_candidates(
    core::KlRuntime& runtime, std::string_view intent_id, const JudgeThreadContext& context,
    const TermVerdictMap& verdicts, ProjectLinkIndex& index, TermPassReport& report);

/// The terms of each tracked program's mail tested against the hard stops, stored waits
/// decided again from fresh counts, and the rest made candidates: one input per program
/// that has candidates.
std::expected<std::vector<ProgramTermInput>, core::GateError> redecide_waiting_terms(
    core::KlRuntime& runtime, std::string_view intent_id, const JudgeThreadContext& context,
    const TermVerdictMap& verdicts, const ProgramSuggestionTerms& suggestions, TermPassReport& report);

}  // namespace ovik_kl::d2
