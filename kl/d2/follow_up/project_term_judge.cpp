/*
 * Asks a model about candidate words and turns its answer into a map keyed by the normalised term.
 * For one program, `term_judge_program` builds the call, awaits it, and then hands each answered
 * candidate to `apply_term_verdict` inside one host step. A failed call or an answer without a
 * term list comes back as the outcome's problem, while the error result is kept for the host and
 * ledger step. The two call counters are raised through references while the call runs, so they
 * are complete before the verdicts are applied.
 */
#include "kl/d2/follow_up/project_term_judge.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>

#include "kl/ai/extraction.hpp"
#include "kl/ai/request.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/follow_up/batched_step.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/d2/text/utf16_views.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

namespace {

// One line, 2971 characters; its bytes are part of every call's trace.
constexpr std::string_view kTermJudgeSystemText =
    R"~(You judge which WORDS may file a fact under a program. You receive one program (its name, the other names it )~"
    R"~(goes by, its description) or "PROGRAM: none", and a list of candidate terms, each with one sentence of the )~"
    R"~(mail that used it. Answer two questions about every term. Step 1, MEANING, judged by what the term means in )~"
    R"~(the language, with no regard to this mailbox: "coined" = a name or code somebody made up for ONE specific )~"
    R"~(thing (a code name, a model number, a ticket id, a build number, a serial number, a file name, a named )~"
    R"~(meeting series); "known" = a name the whole world uses (an operating system, a public product or service, a )~"
    R"~(company, a person's name, a place, a standard, a job title); "common" = ordinary language any team could )~"
    R"~(write about any project ("spec sheet", "pilot build", "pricing", a date, a time, a quantity, a status word). )~"
    R"~(A bare number, a device serial, a tracking number or a phone number is "common": it names a unit or a parcel, )~"
    R"~(never a program. Step 2, only for a "coined" term and only when a program is given. The candidates come from )~"
    R"~(this program's own mail threads, so a coined thing worked on there is the program's own by default: "owns" = )~"
    R"~(the coined thing IS this program, or it is a thing the program's people work on inside its threads (a ticket, )~"
    R"~(a build, a firmware or file, a meeting series, a device revision, a part number); "other" = the sentence )~"
    R"~(itself shows the thing belongs to a different program or product: another program's or product's name stands )~"
    R"~(beside it, or the sentence says it is separate. A sentence that names no program (a notification line, a )~"
    R"~(sender line) is NOT a sign of "other"; answer "owns" for it. When no program is given, or the term is not )~"
    R"~("coined", owns is "". Step 3, only for a "coined" term: KIND, what the one specific thing is: "project" = a )~"
    R"~(piece of work people do together over time, with a goal, that threads of mail are about (a program, a launch, )~"
    R"~(a pilot, a migration, a product line under development); "ticket" = an issue, a request or a case with an id; )~"
    R"~("meeting" = a meeting, a call, a sync, or a reference to one by its date; "release" = a version, a build, a )~"
    R"~(firmware or a drop; "defect" = a bug, a fault or a return; "document" = a file, a sheet, a deck, a spec or a )~"
    R"~(form; "app" = a shipped application or service by name; "other" = a coined thing of no kind above (a serial, )~"
    R"~(a part number, a code word for a place). A project name may carry a date or a number; the kind is what the )~"
    R"~(thing IS, never how the words look. When the term is not "coined", kind is "". kind is answered whether or )~"
    R"~(not a program is given. confidence is your own number from 0 to 1. Every listed term appears once, under the )~"
    R"~(term copied EXACTLY as it was given to you. Return ONE JSON object and nothing else: )~"
    R"~({"terms":[{"term":string,"meaning":"coined"|"known"|"common","owns":"owns"|"other"|"","kind":"project"|"ticket)~"
    R"~("|"meeting"|"release"|"defect"|"document"|"app"|"other"|"","confidence":number}]})~";

// Takes the place of the whole program block. The system text names the words "PROGRAM: none", so
// the two texts have to change together.
constexpr std::string_view kNoProgramLine = "PROGRAM: none \u2014 judge meaning and kind; owns is \"\"";
// The three limits count UTF-16 units, as `units_prefix` does; a character above U+FFFF uses up
// two of them.
constexpr std::size_t kSentenceUnits = 160;
constexpr std::size_t kListlessUnits = 100;
constexpr std::size_t kTermJudgeFailureUnits = 160;

/// Trimmed by the Unicode White_Space property, each inner run of it one space (the
/// ECMAScript set differs: U+0085 is white space here, U+FEFF is not).
std::string collapse_unicode_white_space(std::string_view text) {
  // A run of white space is only noted, and the next visible character writes the one space owed.
  // At the start nothing is owed because `out` is empty, and at the end nothing comes to write it:
  // "  a \t b " becomes "a b".
  std::string out;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // The decoder moves `pos` past the character, which is the only way the loop advances; the
    // bytes from `start` to `pos` are then copied as they stand.
    const char32_t c = js::decode_utf8(text, pos);
    if (js::is_unicode_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string units_prefix(std::string_view text, std::size_t units) {
  // A cut counted in units can fall between the two halves of a surrogate pair, and a lone half
  // has no UTF-8 form, hence the lossy way back.
  return js::utf16_to_string_lossy(utf16_prefix(text, units));
}

// The match is exact, so "Coined" or "coined " gives nothing and `read_term_answers` drops that
// element.
std::optional<TermMeaning> meaning_of(std::string_view word) {
  if (word == "coined") return TermMeaning::coined;
  if (word == "known") return TermMeaning::known;
  if (word == "common") return TermMeaning::common;
  return std::nullopt;
}

}  // namespace

std::string_view term_judge_system_text() { return kTermJudgeSystemText; }

std::pair<std::string, std::string> program_words_prompt(const TermJudgeProgramBlock* program,
                                                         std::span<const TermPromptEntry> entries) {
  std::string user;
  if (program != nullptr) {
    user += "PROGRAM: ";
    user += program->label;
    user += "\nALSO CALLED: ";
    // An empty name list is written out in words, as is an empty description below, so both
    // headings stay in the prompt with text after them.
    if (program->other_names.empty()) {
      user += "(nothing else)";
    } else {
      for (std::size_t i = 0; i < program->other_names.size(); ++i) {
        if (i != 0) user += ", ";
        user += program->other_names[i];
      }
    }
    user += "\nDESCRIPTION: ";
    user += program->description.empty() ? std::string_view("(none)") : std::string_view(program->description);
  } else {
    user += kNoProgramLine;
  }
  user += "\nTERMS:\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) user += '\n';
    user += "- ";
    // Each entry has to stay on one line: a line break kept inside a term would read as the start
    // of another entry. The model copies this collapsed form, and `read_term_answers` normalises
    // it again before matching.
    user += collapse_unicode_white_space(entries[i].term);
    user += " :: ";
    const std::string_view sentence = js::trim_unicode_white_space(entries[i].sentence);
    // The cut comes before the quoting, so it can't split an escape or lose the closing quote. The
    // printed text may therefore exceed the limit: 160 units holding two quote marks come out as
    // 164.
    js::js_stringify_value(user, json::value(units_prefix(sentence, kSentenceUnits)));
  }
  user += "\n\nReturn the JSON now.";
  return {std::string(kTermJudgeSystemText), std::move(user)};
}

TermAnswerMap read_term_answers(js::ArrayView terms) {
  TermAnswerMap answers;
  for (js::ValueView element : terms) {
    if (!element.is_object()) continue;
    js::ObjectView item = element.get_object();
    js::ValueView raw_term = item.if_contains("term");
    // The key is normalised because `term_judge_program` looks answers up by `candidate.term`, not
    // by the wording shown to the model. A missing or null term becomes empty text and is dropped
    // below.
    const std::string term =
        normalize_words(raw_term == nullptr || raw_term->is_null() ? std::string() : js::js_to_string(*raw_term));
    js::ValueView raw_meaning = item.if_contains("meaning");
    if (raw_meaning == nullptr || raw_meaning->is_null()) continue;
    const std::optional<TermMeaning> meaning = meaning_of(js::js_to_string(*raw_meaning));
    if (!meaning) continue;
    // The first usable element for a term wins. An element with an unknown meaning was skipped
    // above and holds no place: if "falcon" comes first with "maybe" and then with "coined", the
    // second is kept.
    if (term.empty() || answers.contains(term)) continue;

    TermAnswer answer;
    answer.meaning = *meaning;
    js::ValueView confidence = item.if_contains("confidence");
    // A confidence that is missing or given as text, such as "0.9", counts as 0; a number outside
    // the range is pulled to its nearer end, so 1.7 becomes 1.
    answer.confidence = confidence != nullptr && confidence->is_number() ? confidence->to_number<double>() : 0.0;
    answer.confidence = std::clamp(answer.confidence, 0.0, 1.0);
    const std::string owns = core::fsl::row_field_text(item, "owns");
    // Any text but the two exact words, the empty one included, reads as no statement about
    // ownership.
    answer.owns = owns == "owns" ? TermOwnership::owns : owns == "other" ? TermOwnership::other : TermOwnership::none;
    answer.kind = parse_term_kind(core::fsl::row_field_text(item, "kind"));
    answers.put(term, answer);
  }
  return answers;
}

std::expected<TermAnswerMap, TermJudgeCallProblem> term_judge_answer(std::string_view text) {
  const std::optional<json::value> answer = ai::extract_json_answer(text);
  // `terms` points into `answer`, so `answer` has to live until the list is read. An empty list is
  // still a list and gives an empty map, not the listless problem.
  js::ValueView terms = answer && answer->is_object() ? answer->get_object().if_contains("terms") : nullptr;
  if (terms == nullptr || !terms->is_array()) {
    return std::unexpected(TermJudgeCallProblem{TermJudgeCallProblem::Kind::listless, units_prefix(text, kListlessUnits)});
  }
  return read_term_answers(terms->get_array());
}

// The counters are references held across the suspension, so the caller must keep them alive until
// the awaitable finishes; the call itself is taken by value and lives in the coroutine frame.
boost::asio::awaitable<std::expected<TermAnswerMap, TermJudgeCallProblem>> run_term_judge(TermJudgeCall call,
                                                                                        std::uint64_t& answered,
                                                                                        std::uint64_t& failed) {
  ai::WorkerCall worker_call;
  worker_call.max_tokens = kTermJudgeAnswerTokens;
  worker_call.system = std::move(call.system);
  worker_call.user = std::move(call.user);
  worker_call.request =
      ai::build_model_call_request(kTermJudgeStage, call.prompt_id, kTermJudgeOperation, std::move(call.metadata));
  const ai::WorkerResult result =
      co_await ai::run_model_call_judge(std::move(worker_call), std::move(call.worker), std::move(call.host));
  if (!result) {
    ++failed;
    co_return std::unexpected(
        TermJudgeCallProblem{TermJudgeCallProblem::Kind::failed, units_prefix(ai::fmt_ai_error(result.error()), kTermJudgeFailureUnits)});
  }
  ++answered;
  auto answers = term_judge_answer(result->text);
  // The call was already counted as answered, so a listless answer raises both counters, and their
  // sum is not the number of calls.
  if (!answers) ++failed;
  co_return answers;
}

TermJudgeCall program_term_call(const ProgramTermInput& input, std::string_view intent_id, ai::WorkerConfig worker,
                                std::shared_ptr<ai::RuntimeHost> host) {
  std::vector<TermPromptEntry> entries;
  entries.reserve(input.candidates.size());
  // The prompt carries the wording from the mail; the candidate's `term` stays behind and serves
  // to match the answer.
  for (const TermCandidate& candidate : input.candidates) entries.push_back({candidate.wording, candidate.cited_quote});
  const TermJudgeProgramBlock block{input.label, input.other_names, input.description};
  auto [system, user] = program_words_prompt(&block, entries);

  json::object metadata;
  metadata.emplace("slug", input.slug);
  metadata.emplace("terms", static_cast<std::uint64_t>(entries.size()));
  return TermJudgeCall{std::move(metadata), std::move(system), std::move(user),
                       "d2-term-judge-" + input.slug + "-" + std::string(intent_id), std::move(worker),
                       std::move(host)};
}

boost::asio::awaitable<std::expected<TermJudgeProgramOutcome, std::string>> term_judge_program(
    ai::WorkerConfig worker, std::shared_ptr<ai::RuntimeHost> host, const ProgramTermInput& input,
    std::string intent_id) {
  // `host` is copied into the call, not moved, because the ledger step below needs it again.
  // `input` is held by reference and must outlive the awaitable.
  TermJudgeCall call = program_term_call(input, intent_id, std::move(worker), host);
  TermJudgeProgramOutcome outcome;
  auto answers = co_await run_term_judge(std::move(call), outcome.tally.answered_calls, outcome.tally.failed_calls);
  if (!answers) {
    // A model problem is a normal outcome here: the counters and the problem are returned,
    // `live_terms` stays empty and no verdict is applied.
    outcome.problem = std::move(answers.error());
    co_return outcome;
  }

  // The verdicts' rows reach the ledger as one gate batch.
  auto applied = ai::run_on_host(*host, [&](core::KlRuntime& runtime) {
    return batched_step(runtime, [&]() -> std::expected<void, std::string> {
      for (const TermCandidate& candidate : input.candidates) {
        const TermAnswer* answer = answers->find(candidate.term);
        // A candidate the model left out gets no verdict and does not count as live.
        if (answer == nullptr) continue;
        auto decided = apply_term_verdict(runtime, intent_id, input.slug, input.label, candidate, *answer,
                                          std::nullopt, outcome.tally, nullptr);
        if (!decided) return std::unexpected(decided.error().display());
        if (*decided != TermDecision::drop) outcome.live_terms.push_back(candidate.term);
      }
      return {};
    });
  });
  // Two layers can fail: the outer result is the host's, the inner one is the step's own. In both
  // cases the outcome, with its tally and live terms, is not returned.
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  if (!*applied) co_return std::unexpected(std::move(applied->error()));
  co_return outcome;
}

}  // namespace ovik_kl::d2
