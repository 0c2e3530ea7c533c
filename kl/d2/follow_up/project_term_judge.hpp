#pragma once
// The project term judge's model call: for a list of candidate words, one call asks what
// each word means in the language at large, whether a coined word is the program's own,
// what kind of thing it names, and how sure the model is. The prompt, the reading of the
// answer and the per-program task live here; what an answer leads to is
// `apply_term_verdict`'s.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "kl/ai/host.hpp"
#include "kl/ai/worker.hpp"
#include "kl/d2/follow_up/follow_up_phases.hpp"
#include "kl/d2/follow_up/term_passes.hpp"
#include "kl/js/json_view.hpp"

namespace ovik_kl::d2 {

inline constexpr std::string_view kTermJudgeStage = "d2-term-judge-0001";
inline constexpr std::string_view kTermJudgeOperation = "d2.term.judge";
inline constexpr std::uint64_t kTermJudgeAnswerTokens = 4096;

/// The one system text of every term-judge call.
std::string_view term_judge_system_text();

/// One candidate as the prompt shows it: the word as the mail writes it and one sentence
/// that used it.
struct TermPromptEntry {
  std::string term;
  std::string sentence;
};

/// The program the words are judged for.
struct TermJudgeProgramBlock {
  std::string label;
  std::vector<std::string> other_names;
  std::string description;
};

/// (system text, user text); without a program, the mailbox-wide form.
std::pair<std::string, std::string> program_words_prompt(const TermJudgeProgramBlock* program,
                                                         std::span<const TermPromptEntry> entries);

/// The answer map of a "terms" list: elements that are no object, carry no meaning word,
/// normalise to nothing or repeat a term are skipped.
TermAnswerMap read_term_answers(js::ArrayView terms);

/// The answer map of an answer text, or the "listless" problem (the text cut to 100
/// UTF-16 units) when it holds no object with a "terms" list.
std::expected<TermAnswerMap, TermJudgeCallProblem> term_judge_answer(std::string_view text);

/// Everything one call needs.
struct TermJudgeCall {
  boost::json::object metadata;
  std::string system;
  std::string user;
  std::string prompt_id;
  ai::WorkerConfig worker;
  std::shared_ptr<ai::RuntimeHost> host;
};

/// The call of one program's judge: its prompt over the candidates' wordings and quotes,
/// prompt id "d2-term-judge-" + slug + "-" + intent id, and metadata {"slug", "terms"}.
TermJudgeCall program_term_call(const ProgramTermInput& input, std::string_view intent_id, ai::WorkerConfig worker,
                                std::shared_ptr<ai::RuntimeHost> host);

/// One call of the judge worker (its own attempts apply): answered +1 when an answer
/// arrives, failed +1 when the call failed (the problem's text its display text, cut to
/// 160 UTF-16 units) or the answer holds no terms list.
boost::asio::awaitable<std::expected<TermAnswerMap, TermJudgeCallProblem>> run_term_judge(TermJudgeCall call,
                                                                                        std::uint64_t& answered,
                                                                                        std::uint64_t& failed);

/// One program's judging.
struct TermJudgeProgramOutcome {
  /// Its last two counters are the call's answered and failed.
  TermJudgeTally tally;
  /// The candidates' terms whose decision is not drop, in candidate order.
  std::vector<std::string> live_terms;
  std::optional<TermJudgeCallProblem> problem;
};

/// Builds the program's prompt, calls the judge with the lock released, then applies
/// every answered candidate in one ledger step through the host; the error is that
/// step's (what earlier candidates wrote stays).
boost::asio::awaitable<std::expected<TermJudgeProgramOutcome, std::string>> term_judge_program(
    ai::WorkerConfig worker, std::shared_ptr<ai::RuntimeHost> host, const ProgramTermInput& input,
    std::string intent_id);

}  // namespace ovik_kl::d2
