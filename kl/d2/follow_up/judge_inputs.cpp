/*
 * Settles the term questions that need no model, gathers what the judge is to be shown, and fills
 * the table of callbacks that runs the judging. The gathered material travels between the
 * callbacks as one shared object inside an `std::any`, so they read and change the same ask list
 * and tally. Their order therefore counts: the ask list is cut after the programs have answered,
 * the prompt is built from the cut list, and the answers are applied to that same list.
 */
#include "kl/d2/follow_up/judge_inputs.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/follow_up/project_term_judge.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/term_normaliser.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;
namespace json = boost::json;

namespace {

/// What the links phase hands from one slot to the next: the judge inputs, the mailbox
/// ask list as finally cut, and the budget and tally the mailbox steps share.
struct TermJudgeMaterial {
  JudgeInputs inputs;
  // Empty until `mailbox_candidates` fills it; the prompt and the answer step both read it, so
  // neither can run sooner.
  std::vector<MailboxTermCandidate> ask;
  MailboxTally tally;
  /// The part of the tally already counted into the report.
  MailboxTally reported;
};

// Hands out another owner of the same object, not a copy, so a change made in one callback is seen
// by the next. The cast throws `std::bad_any_cast` when `material` is empty or holds another type.
std::shared_ptr<TermJudgeMaterial> material_of(const TermJudgeInputs& inputs) {
  return std::any_cast<std::shared_ptr<TermJudgeMaterial>>(inputs.material);
}

/// Counts what the mailbox steps did since the last call into the report.
void report_mailbox_tally(TermJudgeMaterial& material, TermPassReport& report) {
  const MailboxTally& now = material.tally;
  MailboxTally& seen = material.reported;
  // Only the growth since the last call is added, because the tally keeps running. If `asked`
  // stands at 3 on the first call and at 5 on the second, the report gains 3 and then 2, not 8 in
  // all.
  report.asked += now.asked - seen.asked;
  report.dropped += now.dropped - seen.dropped;
  report.waiting += now.held_back - seen.held_back;
  report.suggestions_dropped += now.suggestions_dropped - seen.suggestions_dropped;
  seen = now;
}

/// The entries of a mailbox-wide prompt's TERMS block: one line each.
std::uint64_t prompt_term_lines(std::string_view user) {
  constexpr std::string_view kStart = "\nTERMS:\n";
  constexpr std::string_view kEnd = "\n\nReturn the JSON now.";
  const std::size_t start = user.find(kStart);
  // A prompt without the heading or without this exact closing text counts as no terms, so both
  // markers must follow the wording of the prompt.
  if (start == std::string_view::npos || !user.ends_with(kEnd)) return 0;
  const std::string_view lines = user.substr(start + kStart.size(), user.size() - kEnd.size() - start - kStart.size());
  if (lines.empty()) return 0;
  // Newlines stand between entries, not after the last, so two entries hold one newline and count
  // as 2. An entry that itself held a newline would count more than once.
  return static_cast<std::uint64_t>(std::ranges::count(lines, '\n')) + 1;
}

}  // namespace

std::vector<CandidateTerm> candidate_project_terms(const JudgeThreadContext& context, const fsl::FslIndex& ledger,
                                                   std::string_view slug, const core::OrderedTextSet& excluded) {
  std::vector<CandidateTerm> out;
  const ProjectRecord* record = context.project_markers.find(slug);
  const core::OrderedTextSet* threads = context.program_threads.find(slug);
  if (record == nullptr || threads == nullptr) return out;
  core::OrderedTextSet names;
  names.insert(normalize_words(record->label));
  for (const ProjectAlias& alias : record->aliases) names.insert(normalize_words(alias.text));
  core::OrderedTextSet struck;
  // Struck terms go in as stored, and `excluded` is used as given, while the lookup uses the
  // normalised word; both must hold normalised forms to match.
  for (const std::string& term : record->excluded_terms) struck.insert(term);

  core::OrderedTextSet taken;
  for (const JudgeClaim& claim : context.claims) {
    if (!threads->contains(claim.thread_key)) continue;
    const core::OrderedTextSet* sharing = context.thread_programs.find(claim.thread_key);
    // In a thread of programs `a` and `b`, a claim linked only to `b` gives `a` no terms. With a
    // single program on the thread no link is asked for.
    if (sharing != nullptr && sharing->size() > 1 && !claim.linked_programs.contains(slug)) continue;
    fsl::SharedRow row;
    for (const std::string& term : claim.terms) {
      std::string normalized = normalize_words(term);
      // The insert into `taken` stands last because it has an effect: it is reached only by a word
      // that passed the other tests, and it fails for one already listed. The first claim to use a
      // word thus supplies its wording and citation.
      if (normalized.empty() || names.contains(normalized) || struck.contains(normalized) ||
          excluded.contains(normalized) || !taken.insert(normalized)) {
        continue;
      }
      // Looked up only once a term of the claim is kept, then reused for its further terms.
      // Without a row the candidate still goes out, with empty ref and quote.
      if (!row) row = fsl::latest_row_by_key(ledger, claim.claim_key);
      CandidateTerm candidate{std::move(normalized), term, {}, {}};
      if (row) {
        candidate.cited_ref = fsl::row_field_text(*row, "cited_ref");
        candidate.cited_quote = fsl::row_field_text(*row, "cited_quote");
      }
      out.push_back(std::move(candidate));
    }
  }
  return out;
}

bool project_names_word(const JudgeThreadContext& context, std::string_view word, std::string_view slug,
                        const std::vector<std::string>& names) {
  if (std::ranges::find(context.programs, slug) == context.programs.end()) return false;
  // Both directions are tried: for the name `north harbour`, the word `harbour` matches as a part
  // of it, and `north harbour plan` matches because it holds the name.
  return std::ranges::any_of(names, [word](const std::string& name) {
    return name == word || contains_word(word, name) || contains_word(name, word);
  });
}

std::expected<JudgeInputs, core::GateError> judge_inputs_task(core::KlRuntime& runtime, std::string_view intent_id,
                                                              const ProjectLinkIndex* index, TermPassReport& report,
                                                              const JudgeContextBuilder& build_context) {
  // The steps below work on their own copy, so nothing they do to the links reaches the caller's
  // index.
  ProjectLinkIndex links = index != nullptr ? *index : build_project_link_index(runtime.log->index());
  JudgeThreadContext context = build_context(runtime);
  auto retired = retire_stopped_terms(runtime, intent_id, context, links, report);
  if (!retired) return std::unexpected(std::move(retired.error()));
  report.terms_retired += *retired;
  // The programs' words changed: the context must see them as they are now.
  if (*retired != 0) context = build_context(runtime);

  // Read once, after the retirement, and shared by the three steps, so they all decide from the
  // same verdicts.
  const TermVerdictMap verdicts = project_term_verdicts(runtime.log->index());
  auto suggestions = program_term_candidates(runtime, intent_id, context, verdicts, links, report);
  if (!suggestions) return std::unexpected(std::move(suggestions.error()));
  auto programs = redecide_waiting_terms(runtime, intent_id, context, verdicts, *suggestions, report);
  if (!programs) return std::unexpected(std::move(programs.error()));
  auto mailbox = mailbox_term_candidates(runtime, intent_id, context, verdicts, links, report);
  if (!mailbox) return std::unexpected(std::move(mailbox.error()));

  JudgeInputs inputs;
  inputs.programs = std::move(*programs);
  inputs.mailbox_ask = std::move(suggestions->mailbox.ask);
  // Suggestions stay ahead of the mailbox pass's own candidates, and the cut takes from the end.
  // If the suggestions alone reach the limit, no other candidate is left. The judged list is not
  // cut.
  for (MailboxTermCandidate& candidate : mailbox->ask) inputs.mailbox_ask.push_back(std::move(candidate));
  if (inputs.mailbox_ask.size() > kMailboxCandidateLimit) inputs.mailbox_ask.resize(kMailboxCandidateLimit);
  inputs.mailbox_judged = std::move(suggestions->mailbox.judged);
  for (JudgedMailboxTerm& item : mailbox->judged) inputs.mailbox_judged.push_back(std::move(item));
  return inputs;
}

TermJudgeOperations term_judge_operations() {
  TermJudgeOperations operations;
  operations.judge_inputs_task = [](core::KlRuntime& runtime, std::string_view pass_id, const ProjectLinkIndex& index,
                                    TermPassReport& report) -> std::expected<TermJudgeInputs, std::string> {
    auto gathered = judge_inputs_task(runtime, pass_id, &index, report);
    if (!gathered) return std::unexpected(gathered.error().display());
    auto material = std::make_shared<TermJudgeMaterial>();
    material->inputs = std::move(*gathered);
    TermJudgeInputs inputs;
    // The slugs keep the order of the gathered programs, because the program call takes its input
    // from that list by index.
    for (const ProgramTermInput& program : material->inputs.programs) inputs.programs.push_back(program.slug);
    inputs.material = material;
    return inputs;
  };

  operations.term_judge_program =
      [](ai::WorkerConfig worker, std::shared_ptr<ai::RuntimeHost> host, std::shared_ptr<const TermJudgeInputs> inputs,
         std::size_t index, std::string pass_id) -> boost::asio::awaitable<std::expected<TermJudgeProgramAnswer, std::string>> {
    // Held in the coroutine's frame for the whole call, since the awaited judge is given a program
    // from inside this object.
    const std::shared_ptr<TermJudgeMaterial> material = material_of(*inputs);
    auto judged =
        co_await term_judge_program(std::move(worker), std::move(host), material->inputs.programs[index], pass_id);
    if (!judged) co_return std::unexpected(std::move(judged.error()));
    TermJudgeProgramAnswer answer;
    answer.tally = std::move(judged->tally);
    answer.words = std::move(judged->live_terms);
    answer.problem = std::move(judged->problem);
    co_return answer;
  };

  // After every program answered: the stored mailbox answers are decided again before
  // the mailbox-wide call, sharing its budget of new questions.
  operations.term_judge_verdicts_task = [](core::KlRuntime& runtime, const TermJudgeInputs& inputs,
                                           std::vector<TermJudgeProgramAnswer>&, std::string_view pass_id,
                                           TermPassReport& report) -> std::expected<void, std::string> {
    const std::shared_ptr<TermJudgeMaterial> material = material_of(inputs);
    auto reapplied = reapply_mailbox_verdicts(runtime, pass_id, material->inputs.mailbox_judged, material->tally);
    // The report is brought up to date before the error is looked at, so steps tallied before a
    // failure still count.
    report_mailbox_tally(*material, report);
    if (!reapplied) return std::unexpected(reapplied.error().display());
    return {};
  };

  // The words the programs' judges found to be another program's coined name join the
  // ask list once each, and the list is cut again. A word some program's judge kept in
  // this pass is not asked mailbox-wide unless a suggestion of it stands.
  operations.mailbox_candidates = [](const TermJudgeInputs& inputs, const std::vector<TermJudgeProgramAnswer>&,
                                     const TermJudgeDetails& handed_back,
                                     const core::OrderedTextSet& judged_words) -> std::vector<std::string> {
    const std::shared_ptr<TermJudgeMaterial> material = material_of(inputs);
    // Starts again from the gathered list, so a second call does not build on the result of the
    // first.
    material->ask = material->inputs.mailbox_ask;
    drop_judged_candidates(material->ask, judged_words);
    TermJudgeDetails returned = handed_back;
    drop_judged_candidates(returned, judged_words);
    core::OrderedTextSet terms;
    for (const MailboxTermCandidate& candidate : material->ask) terms.insert(candidate.term);
    for (const MailboxTermCandidate& candidate : returned) {
      // A returned word goes in only if its term is new, and at the end, so the cut below removes
      // returned words before gathered ones.
      if (terms.insert(candidate.term)) material->ask.push_back(candidate);
    }
    if (material->ask.size() > kMailboxCandidateLimit) material->ask.resize(kMailboxCandidateLimit);
    std::vector<std::string> candidates;
    for (const MailboxTermCandidate& candidate : material->ask) candidates.push_back(candidate.term);
    return candidates;
  };

  operations.program_words_prompt = [](std::optional<std::string_view>, const std::vector<std::string>&,
                                       const TermJudgeInputs& inputs) -> std::string {
    const std::shared_ptr<TermJudgeMaterial> material = material_of(inputs);
    std::vector<TermPromptEntry> entries;
    // Built from the shared ask list rather than from the words passed in, since the list also has
    // each term's wording and quote.
    for (const MailboxTermCandidate& candidate : material->ask) entries.push_back({candidate.wording, candidate.cited_quote});
    return program_words_prompt(nullptr, entries).second;
  };

  operations.run_term_judge = [](ai::WorkerConfig worker, std::shared_ptr<ai::RuntimeHost> host, std::string prompt,
                                 std::string prompt_id, std::string program) -> boost::asio::awaitable<TermJudgeCallResult> {
    json::object metadata;
    metadata.emplace("slug", program);
    // Counted before the prompt is moved into the call; after the move its content could no longer
    // be relied on.
    metadata.emplace("terms", prompt_term_lines(prompt));
    TermJudgeCall call{std::move(metadata), std::string(term_judge_system_text()), std::move(prompt),
                       std::move(prompt_id), std::move(worker), std::move(host)};
    std::uint64_t answered = 0;
    std::uint64_t failed = 0;
    auto answers = co_await run_term_judge(std::move(call), answered, failed);
    if (!answers) co_return std::unexpected(std::move(answers.error()));
    // The verdict step reads the answers again from their list, in the same order.
    json::array terms;
    for (const auto& [term, answer] : answers->entries()) {
      json::object item;
      item.emplace("term", term);
      item.emplace("meaning", term_meaning_text(answer.meaning));
      item.emplace("owns", term_ownership_text(answer.owns));
      item.emplace("kind", term_kind_text(answer.kind));
      item.emplace("confidence", answer.confidence);
      terms.push_back(std::move(item));
    }
    co_return terms;
  };

  operations.mailbox_term_verdicts_task = [](core::KlRuntime& runtime, const TermJudgeInputs& inputs,
                                             const std::vector<std::string>&, const json::array& terms,
                                             std::string_view pass_id,
                                             TermPassReport& report) -> std::expected<void, std::string> {
    const std::shared_ptr<TermJudgeMaterial> material = material_of(inputs);
    // Takes the ask list as cut for the prompt, not the gathered one, and goes on with the tally
    // of the earlier mailbox step, so the budget is not reset between them.
    auto applied = apply_mailbox_answers(runtime, pass_id, material->ask, read_term_answers(terms), material->tally);
    report_mailbox_tally(*material, report);
    if (!applied) return std::unexpected(applied.error().display());
    return {};
  };
  return operations;
}

}  // namespace ovik_kl::d2
