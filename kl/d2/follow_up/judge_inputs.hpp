#pragma once
// The judge input task of a follow-up pass: under the engine lock, before any model is
// called, it settles what the term passes can settle without a model (retired words,
// hard stops, waiting words decided again) and gathers what the term judge is shown: one
// input per tracked program with candidates, and the mailbox-wide ask and judged lists.
// The table of term-judge operations that the links phase drives is filled here.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/follow_up/follow_up_phases.hpp"
#include "kl/d2/follow_up/term_passes.hpp"
#include "kl/d2/read/judge_thread_context.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// One term of a program's mail that the judge may be asked about.
struct CandidateTerm {
  std::string normalized;
  /// As the claim wrote it.
  std::string term;
  std::string cited_ref;
  std::string cited_quote;

  bool operator==(const CandidateTerm&) const = default;
};

/// The terms of the program's claims, once per normalised form and in claim order,
/// without the program's own names, its struck terms and `excluded`. A claim of a
/// thread that several programs share counts only when it is linked to the program.
/// Cited ref and quote are those of the first claim (read from `ledger`).
std::vector<CandidateTerm> candidate_project_terms(const JudgeThreadContext& context, const core::fsl::FslIndex& ledger,
                                                   std::string_view slug, const core::OrderedTextSet& excluded);

/// Whether the listed program `slug` with its name words `names` names the word: a name
/// is the word, holds it as whole words, or sits in it as whole words.
bool project_names_word(const JudgeThreadContext& context, std::string_view word, std::string_view slug,
                        const std::vector<std::string>& names);

/// What the judge is shown.
struct JudgeInputs {
  std::vector<ProgramTermInput> programs;
  /// At most `kMailboxCandidateLimit`.
  std::vector<MailboxTermCandidate> mailbox_ask;
  std::vector<JudgedMailboxTerm> mailbox_judged;
};

using JudgeContextBuilder = std::function<JudgeThreadContext(const core::KlRuntime&)>;

/// The judge input task: the link index given (or one built for the step), the judge
/// context (built again after a retirement), the stored verdicts, then the program and
/// mailbox passes. Counts the retired words into `report.terms_retired`.
std::expected<JudgeInputs, core::GateError> judge_inputs_task(core::KlRuntime& runtime, std::string_view intent_id,
                                                              const ProjectLinkIndex* index, TermPassReport& report,
                                                              const JudgeContextBuilder& build_context =
                                                                  judge_thread_context);

/// The program's term judging: the judge input task, the per-program calls, the
/// mailbox-wide re-application, call and answers.
TermJudgeOperations term_judge_operations();

}  // namespace ovik_kl::d2
