/*
 * Holds the wording of the refine cycle's two model prompts and of the abstention records that say
 * why an answer, or a part of it, was not used. The prompt builders number the claims and lay out
 * sources or facts as text; the record builders cut model text short and pair it with a reason and
 * a subject. Nothing is written to the ledger until a finished record is handed to the outcome
 * writer. The claim index check is the counterpart of the numbering in the contradiction prompt,
 * so those two must change together.
 */
#include "kl/d2/conflicts/reproject_prompts.hpp"

#include <cmath>

#include <fmt/format.h>

#include "kl/d2/follow_up/backfill_judge.hpp"
#include "kl/js/number.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

// The text leans on what the user part lays out: it speaks of the subject, the context sources and
// the standing claims "below", so the headings in reproject_article_prompt must keep matching it.
// The member names in the JSON shape are what the model is told to answer with; renaming one here
// changes the answers. The raw string delimiter lets quotes and parentheses stand unescaped, and
// line breaks inside it are part of the prompt.
const std::string_view kReprojectSystemText = R"ZT(You are a KNOWLEDGE-LAYER projector RE-PROJECTING one article after a RELATED article was edited. You project ONE article (a uniform retrieval unit) from the SOURCES below, grounded in verbatim quotes.

GROUNDING (enforced by a downstream validator — ungrounded items are DROPPED): every fact/marker MUST carry a "quote" copied VERBATIM (character-for-character) from the SOURCE TEXT shown below, long enough to be unambiguous (at least ~6 words). Do NOT paraphrase the quote. If you cannot support a claim with a verbatim quote from the source, OMIT it — never invent a quote. "source_file" must be the exact path shown.

You are given the SUBJECT article's source AND one or more CONTEXT sources (the edited related article's current primary). A fact may quote EITHER the subject OR a context source — set "source_file" to the exact path you quoted; the validator locates the quote in THAT file.

PRESERVE AUTHORED CLAIMS: the STANDING AUTHORED CLAIMS listed below are human/agent assertions you MUST honor. Weave the prose AROUND them; never contradict or drop one; they are inputs, not yours to overrule.

REPORT CONFLICTS: if a CONTEXT source would CONTRADICT a standing authored claim, do NOT resolve it — keep the claim and record the contradiction in "conflicts" with the verbatim context quote that contradicts it (no fabricated conflict — quote the source). Leave conflicts [] when there is none.

Return ONE JSON object, no other prose:
{"title": string, "tldr": string (<= 3 sentences), "facts": [{"text": string, "source_file": string, "quote": string (verbatim)}], "tags": [string] (3-10 flat lowercase tags), "article": string (coherent prose, <= 1500 words), "conflicts": [{"authored_claim": string (the claim contradicted, copied from the list), "contradicting_quote": string (verbatim from a context source), "source_file": string, "rationale": string}]})ZT";

// Asks for a claim by number, not by its text, and counts from 0. That holds only as long as
// contradiction_check_prompt numbers its list from 0 and listed_claim_index reads the answer in
// the same way.
const std::string_view kContradictionCheckSystemText = R"ZT(You CHECK for CONTRADICTIONS between a set of STANDING AUTHORED CLAIMS and an article's current GROUNDED facts. Each grounded fact carries a "quote" copied VERBATIM from a primary source. Your ONLY job: for EACH standing claim that the grounded facts CONTRADICT (assert the OPPOSITE of — a real logical contradiction, not a mere difference in topic or emphasis), return one entry.

You MUST NOT fabricate: "contradicting_quote" MUST be a span copied VERBATIM (character-for-character) from ONE of the grounded facts' quotes shown below, and "source_file" MUST be that fact's source_file. A downstream validator locates the quote in the cited primary — an invented quote is DROPPED. Do NOT paraphrase.

Reply with ONE JSON object, no other prose:
{"conflicts": [{"claim_index": integer (0-based, into the STANDING CLAIMS list below), "contradicting_quote": string (verbatim from a grounded fact's quote), "source_file": string, "rationale": string (why it contradicts)}]}
If NOTHING contradicts, return {"conflicts": []}.)ZT";

namespace {

// Stands in for an empty list, so that the model sees an explicit "none" under the heading and not
// a gap. The indent matches that of the list entries.
constexpr std::string_view kNone = "  (none)";

// The common form of the records about a re-projected article: stage "article", the last optional
// member left unset, and the retry flag on. The judge's record further down does not come through
// here, as it needs the flag off.
OutcomeRecord article_record(AbstentionReason reason, std::string subject, std::string detail,
                             std::string_view provider) {
  return OutcomeRecord{Abstention{AbstentionStage::article, reason, std::move(subject), std::move(detail),
                                  std::string(provider), std::nullopt},
                       true};
}

// The prefix keeps abstentions about a conflict apart from those about the article itself, whose
// subject is the bare slug or begins with it.
std::string conflict_subject(std::string_view slug) { return fmt::format("conflict:{}", slug); }

}  // namespace

// Counts UTF-16 units, not bytes or characters: an accented letter takes one unit, most emoji take
// two or more. The limits passed by the record builders below are all in this measure.
std::string first_units(std::string_view text, std::size_t count) { return js::utf16_slice(text, 0, count); }

// Contexts and claims are built as blocks first and then set into the user text in a fixed order:
// subject, contexts, claims, closing request. With no context the block is empty and only the
// blank lines around it remain; with no claim the placeholder appears.
PromptTexts reproject_article_prompt(const ContextSource& subject, std::span<const ContextSource> contexts,
                                     std::span<const std::string> claims) {
  std::string context_block;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i > 0) context_block.push_back('\n');
    context_block += fmt::format(
        "------- CONTEXT SOURCE: {} (an edited related article's current primary; quote verbatim) -------\n{}\n"
        "------- END CONTEXT SOURCE -------",
        contexts[i].source_file, contexts[i].text);
  }
  std::string claims_block;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (i > 0) claims_block.push_back('\n');
    // Numbered from 1, unlike the contradiction prompt. This is harmless to the answer's shape,
    // since here the model names a contradicted claim by copying its text and never by its number.
    claims_block += fmt::format("  {}. {}", i + 1, claims[i]);
  }
  if (claims.empty()) claims_block = kNone;

  std::string user = "SUBJECT FILE: " + subject.source_file;
  user += "\n------- SUBJECT SOURCE TEXT (quote verbatim from this) -------\n" + subject.text;
  user += "\n------- END SUBJECT SOURCE TEXT -------\n\n" + context_block;
  user +=
      "\n\nSTANDING AUTHORED CLAIMS (preserve each; regenerate prose around them; report any context "
      "contradiction):\n" +
      claims_block;
  user += "\n\nRe-project the SUBJECT into one grounded article (5-12 facts). Report conflicts honestly. Return the "
          "JSON now.";
  return PromptTexts{std::string(kReprojectSystemText), std::move(user)};
}

// Both lists are rendered one entry per line and put under their headings. An empty list becomes
// the placeholder, so the prompt keeps its form even when there is nothing to compare.
PromptTexts contradiction_check_prompt(std::span<const std::string> claims, std::span<const CheckFact> facts) {
  std::string claims_block;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (i > 0) claims_block.push_back('\n');
    // The printed number is the position in the span itself. For two claims the list shows 0 and
    // 1, and an answer of 1 means claims[1]; the caller must therefore resolve the index against
    // the same list in the same order.
    claims_block += fmt::format("  {}. {}", i, claims[i]);
  }
  if (claims.empty()) claims_block = kNone;
  std::string facts_block;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (i > 0) facts_block.push_back('\n');
    // Text, file and quote stand on one line because the model must return the quote together with
    // the file of that same fact.
    facts_block += fmt::format("  - {} \u00b7 {} \u00b7 quote: \"{}\"", facts[i].text, facts[i].source_file,
                               facts[i].quote);
  }
  if (facts.empty()) facts_block = kNone;
  std::string user = fmt::format(
      "STANDING AUTHORED CLAIMS (0-based index):\n{}\n\nGROUNDED FACTS (text \u00b7 source_file \u00b7 verbatim quote "
      "\u2014 copy the quote EXACTLY when reporting a contradiction):\n{}\n\nReport every standing claim the grounded "
      "facts contradict. Return the JSON now.",
      claims_block, facts_block);
  return PromptTexts{std::string(kContradictionCheckSystemText), std::move(user)};
}

// Used when the call itself failed; there is no answer to show, so the cut error text is the
// detail. It shares its reason with an unparseable answer, and only the detail's wording tells
// them apart.
OutcomeRecord model_failure_record(std::string_view slug, std::string_view error, std::string_view provider) {
  return article_record(AbstentionReason::malformed_output, std::string(slug),
                        "re-projection worker threw: " + first_units(error, 120), provider);
}

OutcomeRecord unparseable_article_record(std::string_view slug, std::string_view answer, std::string_view provider) {
  return article_record(AbstentionReason::malformed_output, std::string(slug),
                        fmt::format("re-projection returned no parseable article (got {})", first_units(answer, 120)),
                        provider);
}

// The start of the fact's text goes into the subject, so several dropped facts of one article can
// be told apart. Two facts that agree in their first 40 units still get the same subject.
OutcomeRecord ungrounded_fact_record(std::string_view slug, std::string_view fact_text, std::string_view failure_word,
                                     std::string_view failure_message, std::string_view provider) {
  return article_record(AbstentionReason::ungrounded, fmt::format("{}: {}", slug, first_units(fact_text, 40)),
                        fmt::format("{}: {}", failure_word, failure_message), provider);
}

// For a conflict reported within the article answer: its claim is free text, and this text matched
// no standing claim. The "volunteered" and "dedicated" labels are what separates the two sources
// of conflicts in the details.
OutcomeRecord unmatched_volunteered_record(std::string_view slug, std::string_view claim_text,
                                           std::string_view provider) {
  return article_record(
      AbstentionReason::malformed_output, conflict_subject(slug),
      fmt::format("L4 unmatched-claim (volunteered): \"{}\" names no standing claim on '{}'", first_units(claim_text, 80),
                  slug),
      provider);
}

// The claim was recognised but its quote was not found in the cited file. Quote and claim are cut
// to different lengths, 80 and 60 units, while the file path is kept whole so that it can be
// looked up.
OutcomeRecord ungrounded_volunteered_record(std::string_view slug, std::string_view quote,
                                            std::string_view source_file, std::string_view claim_text,
                                            std::string_view provider) {
  return article_record(AbstentionReason::ungrounded, conflict_subject(slug),
                        fmt::format("L3 ungrounded-conflict (volunteered): quote \"{}\" not located in {}; claim \"{}\"",
                                    first_units(quote, 80), source_file, first_units(claim_text, 60)),
                        provider);
}

// Takes the index as the raw JSON value, because what the model sent may be no number at all and
// the record should show it as it came.
OutcomeRecord unmatched_dedicated_record(std::string_view slug, js::ValueView claim_index,
                                         std::string_view provider) {
  // A missing member and a JSON null both print as nothing, where a plain conversion would print
  // the word "null" for the latter. The null pointer test must come first, since the second test
  // reads through the view.
  const std::string index =
      claim_index == nullptr || claim_index->is_null() ? std::string() : js::js_to_string(*claim_index);
  return article_record(
      AbstentionReason::malformed_output, conflict_subject(slug),
      fmt::format("L4 unmatched-claim (dedicated): claim_index {} names no unflagged claim on '{}'", index, slug),
      provider);
}

OutcomeRecord ungrounded_dedicated_record(std::string_view slug, std::string_view quote,
                                          std::string_view source_file, std::string_view claim_text,
                                          std::string_view provider) {
  return article_record(AbstentionReason::ungrounded, conflict_subject(slug),
                        fmt::format("L3 ungrounded-conflict (dedicated): quote \"{}\" not located in {}; claim \"{}\"",
                                    first_units(quote, 80), source_file, first_units(claim_text, 60)),
                        provider);
}

// The outcome for a neighbour whose new version took over nothing from the seed and showed no
// conflict. The existing article is left as it is, and this record is the trace of that decision.
OutcomeRecord not_coupled_record(std::string_view slug, std::string_view provider) {
  return article_record(AbstentionReason::not_coupled, std::string(slug),
                        "re-derivation imported no grounded fact from the edited seed and raised no conflict \u2192 "
                        "neighbor not rewritten",
                        provider);
}

// Differs from the case above in its reason: here no fact at all was grounded, and without an
// authored claim there would be nothing to build an article from.
OutcomeRecord nothing_to_preserve_record(std::string_view slug, std::string_view provider) {
  return article_record(AbstentionReason::no_grounded_facts, std::string(slug),
                        "re-projection grounded 0 facts and there is no authored claim to preserve; neighbor not "
                        "rewritten",
                        provider);
}

// The answer must arrive already cut, as the parameter's name says; no shortening happens here.
// The wording comes from the backfill judge's own builder, and the retry flag is off, unlike in
// the other records of this file.
OutcomeRecord judge_without_json_record(std::string_view program_slug, std::string_view cut_answer,
                                        std::uint64_t claim_count, std::string_view provider) {
  return OutcomeRecord{judge_without_json_abstention(program_slug, cut_answer, claim_count, provider), false};
}

// The record carries its retry flag with it, so a caller need not know which kind of outcome it is
// passing on. The result of the write, error included, goes back unchanged.
std::expected<std::string, core::GateError> write_outcome_record(core::KlRuntime& runtime, std::string_view intent_id,
                                                                 const OutcomeRecord& record) {
  return record_abstention(runtime, intent_id, record.abstention, record.with_retry);
}

// Accepts only whole numbers from 0 up to count - 1. With count 3, the values 0, 1 and 2 pass,
// while 3, -1, 1.5 and NaN give nothing; with count 0 no value passes.
std::optional<std::size_t> listed_claim_index(js::ValueView claim_index, std::size_t count) {
  const double number = js::js_to_number(claim_index);
  if (std::isnan(number) || number < 0 || std::floor(number) != number) return std::nullopt;
  // Also stops infinity, which equals its own floor and so gets past the line above. The range
  // must be settled before the cast, because converting a double that does not fit the integer
  // type is undefined behaviour.
  if (number >= static_cast<double>(count)) return std::nullopt;
  return static_cast<std::size_t>(number);
}

}  // namespace ovik_kl::d2
