/*
 * Decides what becomes of words that may name a program: each reading is weighed with a score from
 * thread counts into adopt, ask, wait or drop, the effect is written, and a verdict row keeps the
 * outcome for later passes. On the program side, program_term_candidates places waiting
 * suggestions first, and its handled terms and candidates then feed redecide_waiting_terms, so
 * that order is required. On the mailbox side, mailbox_term_candidates splits words into those
 * already read, for reapply_mailbox_verdicts, and those to ask about, for apply_mailbox_answers;
 * both draw on the question budget in MailboxTally. A failed write returns its error at once.
 */
#include "kl/d2/follow_up/term_passes.hpp"

#include <algorithm>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/follow_up/follow_up_readers.hpp"
#include "kl/d2/follow_up/judge_inputs.hpp"
#include "kl/d2/projects/claim_project_linking.hpp"
#include "kl/d2/projects/name_match_terms.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/projects/project_suggestions.hpp"
#include "kl/d2/projects/project_wordings.hpp"
#include "kl/d2/read/mailbox_terms.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/term_filters.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/number.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;
namespace fsl = core::fsl;

namespace {

// Least confidence at which a coined word owned by the program counts as such. The bound is
// inclusive: 0.6 can still wait, 0.59 is dropped.
constexpr double kCoinedFloor = 0.6;
// Adoption needs this confidence together with kAdoptScore. Confidence 0.9 with score 0.5 does not
// adopt, though it may still lead to a question.
constexpr double kAdoptConfidence = 0.85;
constexpr double kAdoptScore = 0.6;
// Lower score bound for putting a question; it applies to words of kind project seen in at least
// two threads of the program.
constexpr double kAskScore = 0.34;

// Turns an empty citation into an absent value, so rows and aliases carry no citation rather than
// an empty one.
std::optional<std::string> text_if_any(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

/// A suggestion's newest row counts as open when its status is "open", absent, or not
/// a text; a missing row never does.
bool suggestion_is_open(const fsl::FslIndex& index, std::string_view key) {
  const fsl::SharedRow row = fsl::latest_row_by_key(index, key);
  if (!row) return false;
  js::ValueView status = row->if_contains("status");
  // Looser than suggestion_waits: a status that is, say, a number counts as open here but not
  // there. A "candidate" status is not open.
  return status == nullptr || !status->is_string() || status->get_string() == "open";
}

/// "open" or "candidate" (a missing status counts as "open"); a missing row is neither.
bool suggestion_waits(const fsl::FslIndex& index, std::string_view key) {
  const fsl::SharedRow row = fsl::latest_row_by_key(index, key);
  if (!row) return false;
  js::ValueView status = row->if_contains("status");
  // Null is treated like a missing status, while any other value that is not text falls through to
  // the last line and does not wait.
  if (status == nullptr || status->is_null()) return true;
  return status->is_string() && (status->get_string() == "open" || status->get_string() == "candidate");
}

// A merged record is refused even if its own status still reads tracked, so no word is attached to
// a program that has been folded into another.
bool is_tracked_unmerged(const ProjectRecords& records, std::string_view slug) {
  const ProjectRecord* record = records.find(slug);
  return record != nullptr && record->status == ProjectStatus::tracked && !record->merged_into;
}

// For the label "Atlas", kind none gives "a term of Atlas"; any other kind puts its own text in
// place of "term".
std::string fold_rationale(TermKind kind, std::string_view label) {
  if (kind == TermKind::none) return "a term of " + std::string(label);
  return "a " + std::string(term_kind_text(kind)) + " of " + std::string(label);
}

// With wording "Kite", label "Atlas", confidence 0.7 and counts 3 and 1 this reads: the engine
// reads "Kite" as a word of Atlas (confidence 0.7; in 3 threads of the program, 1 elsewhere).
std::string ask_rationale(const TermCandidate& candidate, std::string_view label, double confidence) {
  std::string text = "the engine reads \"";
  text += candidate.wording;
  text += "\" as a word of ";
  text += label;
  text += " (confidence ";
  // Written in JavaScript number form, which gives 0.7 where std::to_string would give 0.700000.
  js::append_js_number(text, confidence);
  text += "; in ";
  text += std::to_string(candidate.counts.inside);
  text += " threads of the program, ";
  text += std::to_string(candidate.counts.outside);
  text += " elsewhere)";
  return text;
}

/// The key of the suggestion a wording would have, found the way an offer finds its
/// project: the first record whose label, else one of whose aliases, has the wording's
/// compact key, followed to the survivor of its merges. None when no record matches.
std::optional<std::string> wording_suggestion_key(const ProjectRecords& records, std::string_view wording) {
  const std::string key = compact_key(wording);
  // Without this exit, a wording with an empty key would match the first record whose label also
  // reduces to nothing.
  if (key.empty()) return std::nullopt;
  for (const auto& [slug, record] : records.entries()) {
    bool matches = compact_key(record.label) == key;
    // The loop condition tests matches first, so aliases are not looked at once the label fits,
    // and the search ends at the first fitting alias.
    for (std::size_t i = 0; !matches && i < record.aliases.size(); ++i) matches = compact_key(record.aliases[i].text) == key;
    if (matches) return std::string(kProjectSuggestionKeyPrefix) + resolve_project_merge(records, record.slug);
  }
  return std::nullopt;
}

/// Whether the stored answer, with the fresh score, would now be decided otherwise than
/// wait.
bool wait_is_over(const TermVerdict& verdict, const TermCounts& counts) {
  // The score comes from the fresh counts, not from the one stored in the verdict; new threads are
  // what can end a wait. The tests below mirror the thresholds in apply_term_verdict and must
  // change together with them.
  const double score = term_score(counts);
  // A reading that is not coined and owned would now be dropped, so it is over as well; the same
  // holds for one under the floor.
  if (verdict.meaning != TermMeaning::coined || verdict.owns != TermOwnership::owns) return true;
  if (verdict.confidence < kCoinedFloor) return true;
  if (verdict.confidence >= kAdoptConfidence && score >= kAdoptScore) return true;
  // A project word at confidence 0.7 and score 0.4 stays waiting with one inside thread and
  // becomes a question with two.
  return verdict.kind == TermKind::project && counts.inside >= 2 && score >= kAskScore;
}

// Records a drop made without any reading: meaning, owns, kind and confidence keep the defaults of
// TermVerdict, and the stop text tells why. stored_verdict skips such rows, so a stop is not
// replayed as an answer.
std::expected<void, core::GateError> write_stop_verdict(core::KlRuntime& runtime, std::string_view intent_id,
                                                        std::string_view slug, const TermCandidate& candidate,
                                                        std::string stop) {
  TermVerdict verdict;
  verdict.slug = std::string(slug);
  verdict.term = candidate.term;
  verdict.wording = candidate.wording;
  verdict.counts = candidate.counts;
  verdict.score = candidate.score;
  verdict.decision = TermDecision::drop;
  verdict.stop = std::move(stop);
  verdict.cited_ref = text_if_any(candidate.cited_ref);
  verdict.cited_quote = text_if_any(candidate.cited_quote);
  auto written = term_verdict_row(runtime, intent_id, verdict);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Passes on only whether the write succeeded; callers have no use for what term_verdict_row
// returns.
std::expected<void, core::GateError> write_mailbox_verdict(core::KlRuntime& runtime, std::string_view intent_id,
                                                           const TermVerdict& verdict) {
  auto written = term_verdict_row(runtime, intent_id, verdict);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

/// The tracked programs of the context that it holds a record for, in its order.
std::vector<std::string> tracked_programs(const JudgeThreadContext& context) {
  std::vector<std::string> slugs;
  for (const std::string& slug : context.programs) {
    if (is_tracked_unmerged(context.project_markers, slug)) slugs.push_back(slug);
  }
  return slugs;
}

/// The normalised words of a program (label and aliases) as the context holds them.
const std::vector<std::string>* program_words(const JudgeThreadContext& context, std::string_view slug) {
  // The returned pointer refers into the context and lasts as long as it does. A program without
  // an entry gives null, which callers must test before use.
  for (const auto& [program, words] : context.program_names) {
    if (program == slug) return &words;
  }
  return nullptr;
}

// The match is symmetric, so argument order does not matter: a longer phrase matches a word it
// contains, and that word matches the phrase.
bool word_matches_term(std::string_view word, std::string_view term) {
  return word == term || contains_word(term, word) || contains_word(word, term);
}

}  // namespace

// Lets an earlier reading run through apply_term_verdict again with new counts and without a new
// question. The old decision is not part of the answer; callers hand it over separately as
// previous.
TermAnswer stored_term_answer(const TermVerdict& verdict) {
  return TermAnswer{verdict.confidence, verdict.kind, verdict.meaning, verdict.owns};
}

// The first rule that fits names the stop, so a word with both other_programs above zero and
// identity set yields "other-program". Callers compare this text with the stored stop to avoid
// repeating a row; changing the order would therefore write new rows for known words.
std::optional<std::string> term_hard_stop(std::string_view term, const TermCounts& counts) {
  if (is_trivial_term(term)) return "numeric";
  if (counts.other_programs > 0) return "other-program";
  if (counts.names_another) return "names-another";
  if (counts.identity) return "identity";
  return std::nullopt;
}

// The values are given by position, so reordering the fields of TermCounts would shift numbers and
// flags without a compile error.
TermCounts term_counts_of(const TermHits& hits) {
  return TermCounts{hits.hits, hits.other, hits.other_programs, hits.names_another, hits.identity};
}

// Works in three steps: choose a decision from answer and score, carry it out, then store it.
// Carrying it out can change the decision, so the returned value may differ from what the
// thresholds gave. A previous equal to the final decision suppresses the row but not the effects.
// index may be null and is used only when a suggestion is folded.
std::expected<TermDecision, core::GateError> apply_term_verdict(core::KlRuntime& runtime, std::string_view intent_id,
                                                                std::string_view slug, std::string_view label,
                                                                const TermCandidate& candidate,
                                                                const TermAnswer& answer,
                                                                std::optional<TermDecision> previous,
                                                                TermJudgeTally& tally, ProjectLinkIndex* index) {
  // Recomputed here for the decision, while the row at the end stores candidate.score; the caller
  // must have filled that from the same counts for the two to agree.
  const double score = term_score(candidate.counts);
  const bool coined_own = answer.meaning == TermMeaning::coined && answer.owns == TermOwnership::owns &&
                          answer.confidence >= kCoinedFloor;
  TermDecision decision = TermDecision::drop;
  if (coined_own) {
    // With a coined, owned reading of kind project: confidence 0.9 and score 0.65 adopts; 0.9 and
    // 0.5 with three inside threads asks; the same with one inside thread waits; confidence 0.5
    // never reaches this point and drops.
    if (answer.confidence >= kAdoptConfidence && score >= kAdoptScore) {
      decision = TermDecision::adopt;
    } else if (answer.kind == TermKind::project && candidate.counts.inside >= 2 && score >= kAskScore) {
      decision = TermDecision::ask;
    } else {
      decision = TermDecision::wait;
    }
  }

  switch (decision) {
    case TermDecision::adopt: {
      ProjectAlias alias;
      alias.text = candidate.wording;
      alias.kind = AliasKind::term;
      alias.source = AliasSource::judge;
      alias.confidence = answer.confidence;
      alias.cited_ref = text_if_any(candidate.cited_ref);
      alias.cited_quote = text_if_any(candidate.cited_quote);
      auto took = add_project_alias(runtime, intent_id, slug, alias);
      if (!took) return std::unexpected(std::move(took.error()));
      if (*took) {
        tally.adopted.emplace_back(std::string(slug), candidate.wording);
      } else {
        // The alias was not taken, so the stored verdict must say drop rather than claim an
        // adoption. A word with a suggestion is not counted as dropped, because it is counted as
        // folded just below.
        decision = TermDecision::drop;
        if (!candidate.suggestion_key) ++tally.dropped;
      }
      // Runs whether or not the alias was taken: the program owns the word either way, so its
      // separate proposal is folded into that program.
      if (candidate.suggestion_key) {
        auto folded = fold_project_suggestion(runtime, intent_id, *candidate.suggestion_key, slug, answer.kind,
                                              fold_rationale(answer.kind, label), index);
        if (!folded) return std::unexpected(std::move(folded.error()));
        ++tally.folded;
      }
      break;
    }
    case TermDecision::ask: {
      const std::string rationale = ask_rationale(candidate, label, answer.confidence);
      // A word that already has a suggestion is asked through that same row, reopened and tied to
      // this program. Making a new offer instead would go through the label lookup again.
      if (candidate.suggestion_key) {
        SuggestionUpdate update;
        update.key = *candidate.suggestion_key;
        update.status = "open";
        update.kind = TermKind::project;
        update.rationale = rationale;
        update.offered_for = std::string(slug);
        update.confidence = answer.confidence;
        update.counts = term_counts_to_json(candidate.counts);
        auto written = write_project_suggestion(runtime, intent_id, update);
        if (!written) return std::unexpected(std::move(written.error()));
        ++tally.asked;
        break;
      }
      const fsl::FslIndex& ledger = runtime.log->index();
      // The word did not come from a suggestion, but one with the same compact key may exist. The
      // lookup reads the current log, so it also sees rows written earlier in this pass.
      if (auto key = wording_suggestion_key(project_markers_by_slug(ledger), candidate.wording)) {
        const fsl::SharedRow row = fsl::latest_row_by_key(ledger, *key);
        if (row) {
          js::ValueView status = row->if_contains("status");
          const std::optional<std::string> offered_for = fsl::row_field_truthy_text(*row, "offered_for");
          // Stricter than suggestion_is_open: here the status must be the text "open", and a
          // missing one does not count.
          const bool open = status != nullptr && status->is_string() && status->get_string() == "open";
          // A question already put for another program, or for none, is left as it stands and this
          // word waits. One already offered for this program goes on to the offer below.
          if (open && (!offered_for || *offered_for != slug)) {
            ++tally.waiting;
            decision = TermDecision::wait;
            break;
          }
        }
      }
      ProjectOffer offer;
      offer.label = candidate.wording;
      offer.cited_ref = candidate.cited_ref;
      offer.cited_quote = candidate.cited_quote;
      offer.rationale = rationale;
      offer.offered_for = std::string(slug);
      offer.confidence = answer.confidence;
      offer.counts = json::value(term_counts_to_json(candidate.counts));
      auto offered = offer_project_suggestion(runtime, intent_id, offer);
      if (!offered) return std::unexpected(std::move(offered.error()));
      // Any outcome other than suggested means no question was put, so both tally and verdict
      // record a wait and the word can be weighed again later.
      if (offered->outcome == OfferOutcome::suggested) {
        ++tally.asked;
      } else {
        ++tally.waiting;
        decision = TermDecision::wait;
      }
      break;
    }
    case TermDecision::wait: {
      ++tally.waiting;
      // A question on view is withdrawn to candidate, since the evidence no longer supports
      // asking. A suggestion that is not open needs no new row.
      if (candidate.suggestion_key && suggestion_is_open(runtime.log->index(), *candidate.suggestion_key)) {
        auto back = suggestion_back_to_candidate(runtime, intent_id, *candidate.suggestion_key, answer.kind);
        if (!back) return std::unexpected(std::move(back.error()));
      }
      break;
    }
    case TermDecision::drop: {
      // The word is a real name but belongs elsewhere, and its kind is project or unknown. It may
      // still be a program of its own, so this is a drop for this program only.
      const bool anothers = answer.meaning == TermMeaning::coined && answer.owns == TermOwnership::other &&
                            (answer.kind == TermKind::project || answer.kind == TermKind::none);
      if (anothers && candidate.mailbox) {
        // The caller receives the mailbox form to judge it across the mailbox, and the suggestion
        // is left undropped for that purpose.
        tally.handed_back.push_back(*candidate.mailbox);
        if (!candidate.suggestion_key) ++tally.dropped;
      } else if (candidate.suggestion_key) {
        // No other use for the word remains, so its suggestion is closed with the reading as the
        // reason.
        auto dropped = drop_project_suggestion(runtime, intent_id, *candidate.suggestion_key, answer.kind,
                                               judge_reading_text(answer.meaning, answer.kind));
        if (!dropped) return std::unexpected(std::move(dropped.error()));
        ++tally.suggestions_dropped;
      } else {
        ++tally.dropped;
      }
      break;
    }
  }

  // Compared after the switch because the effects may have changed the decision. An ask that ended
  // as wait, with previous wait, adds no row.
  if (previous && *previous == decision) return decision;
  TermVerdict verdict;
  verdict.slug = std::string(slug);
  verdict.term = candidate.term;
  verdict.wording = candidate.wording;
  verdict.meaning = answer.meaning;
  verdict.owns = answer.owns;
  verdict.kind = answer.kind;
  verdict.confidence = answer.confidence;
  verdict.counts = candidate.counts;
  verdict.score = candidate.score;
  verdict.decision = decision;
  verdict.cited_ref = text_if_any(candidate.cited_ref);
  verdict.cited_quote = text_if_any(candidate.cited_quote);
  auto written = term_verdict_row(runtime, intent_id, verdict);
  if (!written) return std::unexpected(std::move(written.error()));
  return decision;
}

// ---------------------------------------------------------------------------------------
// The mailbox-wide words

TermVerdict mailbox_term_verdict(const MailboxTermCandidate& candidate, TermMeaning meaning, TermKind kind,
                                 TermDecision decision, std::optional<std::string> stop, double confidence) {
  TermVerdict verdict;
  // Mailbox-wide verdicts share the verdict map with program verdicts; this reserved slug keeps
  // the two apart.
  verdict.slug = std::string(kMailboxProgram);
  verdict.term = candidate.term;
  verdict.wording = candidate.wording;
  verdict.meaning = meaning;
  verdict.kind = kind;
  verdict.confidence = confidence;
  // No program owns the word at this level, so its threads are stored as outside and inside keeps
  // its default.
  verdict.counts.outside = candidate.threads;
  // Must be read before stop is moved into the verdict two lines below.
  verdict.counts.identity = stop && *stop == "identity";
  verdict.decision = decision;
  verdict.stop = std::move(stop);
  verdict.cited_ref = text_if_any(candidate.cited_ref);
  verdict.cited_quote = text_if_any(candidate.cited_quote);
  return verdict;
}

std::expected<MailboxTermLists, core::GateError> mailbox_term_candidates(core::KlRuntime& runtime,
                                                                         std::string_view intent_id,
                                                                         const JudgeThreadContext& context,
                                                                         const TermVerdictMap& verdicts,
                                                                         const ProjectLinkIndex& index,
                                                                         TermPassReport& report) {
  // The three views serve different exits: settled words are skipped, known stops prevent repeated
  // rows, and waiting words are taken up again with their stored answer.
  const core::OrderedTextSet settled = settled_terms_for(verdicts, kMailboxProgram);
  const core::OrderedTextMap<std::string> stops = term_stops_for(verdicts, kMailboxProgram);
  const core::OrderedTextMap<TermVerdict> waiting = waiting_verdicts_for(verdicts, kMailboxProgram);
  MailboxTermLists lists;
  for (MailboxTermCandidate& candidate : mailbox_term_table(runtime, kMailboxLeastThreads, index)) {
    if (settled.contains(candidate.term)) continue;
    // A waiting verdict of kind none falls through on purpose of its data: without a kind there is
    // nothing to re-apply, so the word is put up for a new reading.
    if (const TermVerdict* stored = waiting.find(candidate.term); stored != nullptr && stored->kind != TermKind::none) {
      lists.judged.push_back({std::move(candidate), stored->confidence, stored->decision});
      continue;
    }
    // Continues instead of breaking, so words further down the table that have a stored reading
    // still reach the judged list. Once the limit is reached, new words get neither a question nor
    // a stop row.
    if (lists.ask.size() >= kMailboxCandidateLimit) continue;
    std::optional<std::string> stop;
    if (is_trivial_term(candidate.term)) {
      stop = "numeric";
    } else {
      // A loose match suffices: a word that contains a name, or is contained in one, is stopped.
      for (const std::string& name : context.identity_names.texts()) {
        if (word_matches_term(name, candidate.term)) {
          stop = "identity";
          break;
        }
      }
    }
    if (!stop) {
      lists.ask.push_back(std::move(candidate));
      continue;
    }
    // The same stop is already stored, so another row would add nothing. A different stop is
    // written and replaces the reason.
    if (const std::string* known = stops.find(candidate.term); known != nullptr && *known == *stop) continue;
    auto written = write_mailbox_verdict(
        runtime, intent_id,
        mailbox_term_verdict(candidate, TermMeaning::none, TermKind::none, TermDecision::drop, stop, 0));
    if (!written) return std::unexpected(std::move(written.error()));
    ++report.stop_verdicts;
  }
  return lists;
}

namespace {

/// Offers the word as a new program suggestion and records the mailbox verdict: true
/// when a new question was opened.
std::expected<bool, core::GateError> offer_mailbox_term(core::KlRuntime& runtime, std::string_view intent_id,
                                                        const MailboxTermCandidate& candidate, TermKind kind,
                                                        MailboxTally& tally, double confidence) {
  // The caller must check the budget first and take one off when this returns true; only the asked
  // and dropped counts are kept here.
  TermSpreadOffer spread;
  spread.offer.label = candidate.wording;
  spread.offer.cited_ref = candidate.cited_ref;
  spread.offer.cited_quote = candidate.cited_quote;
  spread.offer.term_spread = true;
  spread.offer.claim_count = static_cast<double>(candidate.claims);
  spread.claims = candidate.claims;
  spread.threads = candidate.threads;
  auto offered = offer_spread_suggestion(runtime, intent_id, std::move(spread));
  if (!offered) return std::unexpected(std::move(offered.error()));
  // An offer that is not accepted as a new suggestion is recorded as a drop, not a wait, so the
  // stored decision differs from that of a word held back for lack of budget.
  const bool asked = offered->outcome == OfferOutcome::suggested;
  if (asked) {
    ++tally.asked;
  } else {
    ++tally.dropped;
  }
  // The verdict is written here for both outcomes, so callers must not write a second one after
  // this call.
  auto written = write_mailbox_verdict(
      runtime, intent_id,
      mailbox_term_verdict(candidate, TermMeaning::coined, kind, asked ? TermDecision::ask : TermDecision::drop,
                           std::nullopt, confidence));
  if (!written) return std::unexpected(std::move(written.error()));
  return asked;
}

/// Puts the word's existing suggestion to the owner again, or holds it back.
std::expected<TermDecision, core::GateError> reopen_mailbox_suggestion(core::KlRuntime& runtime,
                                                                       std::string_view intent_id,
                                                                       const MailboxTermCandidate& candidate,
                                                                       std::string_view key, MailboxTally& tally,
                                                                       double confidence) {
  // Read before any write below, since it decides later whether this call opened a question or
  // merely refreshed one.
  const bool open = suggestion_is_open(runtime.log->index(), key);
  // One conversation is too little to ask about. An open question is taken back, a closed one
  // stays closed, and the budget is untouched in both cases.
  if (candidate.threads <= 1) {
    ++tally.held_back;
    if (open) {
      auto back = suggestion_back_to_candidate(runtime, intent_id, key, TermKind::project);
      if (!back) return std::unexpected(std::move(back.error()));
    }
    return TermDecision::wait;
  }
  std::string rationale = candidate.rationale;
  // Only reopening costs budget; a question already open is refreshed for free and keeps its
  // rationale as it is. A reopened one over four threads gains the suffix " (in 4 conversations)".
  if (!open) {
    if (tally.budget == 0) {
      ++tally.held_back;
      return TermDecision::wait;
    }
    rationale += " (in " + std::to_string(candidate.threads) + " conversations)";
  }
  SuggestionUpdate update;
  update.key = std::string(key);
  update.status = "open";
  update.kind = TermKind::project;
  update.rationale = std::move(rationale);
  update.confidence = confidence;
  // The threads go in the first position here, unlike the mailbox verdict, which stores them as
  // outside.
  update.counts = term_counts_to_json(TermCounts{candidate.threads, 0, 0, false, false});
  auto written = write_project_suggestion(runtime, intent_id, update);
  if (!written) return std::unexpected(std::move(written.error()));
  // An open question was counted when it was first put, so counting it again would use up budget
  // without asking anything new.
  if (!open) {
    ++tally.asked;
    --tally.budget;
  }
  return TermDecision::ask;
}

}  // namespace

std::expected<void, core::GateError> reapply_mailbox_verdicts(core::KlRuntime& runtime, std::string_view intent_id,
                                                              const std::vector<JudgedMailboxTerm>& judged,
                                                              MailboxTally& tally) {
  // Items are served in list order until the budget runs out, so earlier words have first claim on
  // new questions.
  for (const JudgedMailboxTerm& item : judged) {
    if (!item.candidate.suggestion_key) {
      // No row is written, so the stored verdict stands and the word can be tried again in a later
      // pass.
      if (tally.budget == 0) {
        ++tally.held_back;
        continue;
      }
      auto opened = offer_mailbox_term(runtime, intent_id, item.candidate, TermKind::project, tally, item.confidence);
      if (!opened) return std::unexpected(std::move(opened.error()));
      // An offer that opened nothing costs nothing, leaving the place for the next word. The offer
      // has already stored its verdict, hence the continue.
      if (*opened) --tally.budget;
      continue;
    }
    auto decided = reopen_mailbox_suggestion(runtime, intent_id, item.candidate, *item.candidate.suggestion_key,
                                             tally, item.confidence);
    if (!decided) return std::unexpected(std::move(decided.error()));
    // The stored decision still holds, so no row is added; the suggestion itself may have been
    // refreshed all the same.
    if (*decided == item.decision) continue;
    auto written = write_mailbox_verdict(runtime, intent_id,
                                         mailbox_term_verdict(item.candidate, TermMeaning::coined, TermKind::project,
                                                              *decided, std::nullopt, item.confidence));
    if (!written) return std::unexpected(std::move(written.error()));
  }
  return {};
}

std::expected<void, core::GateError> apply_mailbox_answers(core::KlRuntime& runtime, std::string_view intent_id,
                                                           const std::vector<MailboxTermCandidate>& ask,
                                                           const TermAnswerMap& answers, MailboxTally& tally) {
  for (const MailboxTermCandidate& candidate : ask) {
    const TermAnswer* answer = answers.find(candidate.term);
    // A word the answers leave out is passed over without a verdict, so it is not settled and can
    // be asked about again.
    if (answer == nullptr) continue;
    const bool coined = answer->meaning == TermMeaning::coined;
    // Stays empty when offer_mailbox_term handles the word, because that call writes the verdict
    // itself.
    std::optional<TermVerdict> verdict;
    // Either an ordinary word, or a coined one whose kind is known and is not project; neither can
    // become a program.
    if (!coined || (answer->kind != TermKind::project && answer->kind != TermKind::none)) {
      if (candidate.suggestion_key) {
        SuggestionUpdate update;
        update.key = *candidate.suggestion_key;
        update.status = "dropped";
        update.kind = answer->kind;
        update.rationale = judge_reading_text(answer->meaning, answer->kind);
        auto written = write_project_suggestion(runtime, intent_id, update);
        if (!written) return std::unexpected(std::move(written.error()));
        ++tally.suggestions_dropped;
      } else {
        ++tally.dropped;
      }
      verdict = mailbox_term_verdict(candidate, answer->meaning, answer->kind, TermDecision::drop, std::nullopt,
                                     answer->confidence);
    } else if (answer->kind == TermKind::none) {
      // Coined but of unknown kind: too little to ask about, so an open question is withdrawn. The
      // wait stored below with kind none makes mailbox_term_candidates offer the word for reading
      // again.
      if (candidate.suggestion_key && suggestion_is_open(runtime.log->index(), *candidate.suggestion_key)) {
        auto back = suggestion_back_to_candidate(runtime, intent_id, *candidate.suggestion_key, TermKind::none);
        if (!back) return std::unexpected(std::move(back.error()));
      }
      verdict = mailbox_term_verdict(candidate, TermMeaning::coined, TermKind::none, TermDecision::wait, std::nullopt,
                                     answer->confidence);
      ++tally.held_back;
    } else if (candidate.suggestion_key) {
      // An existing suggestion is reopened whatever the budget says at this point; the callee
      // checks the budget itself and returns wait if none is left.
      auto decided = reopen_mailbox_suggestion(runtime, intent_id, candidate, *candidate.suggestion_key, tally,
                                               answer->confidence);
      if (!decided) return std::unexpected(std::move(decided.error()));
      verdict = mailbox_term_verdict(candidate, TermMeaning::coined, TermKind::project, *decided, std::nullopt,
                                     answer->confidence);
    } else if (tally.budget > 0) {
      auto opened = offer_mailbox_term(runtime, intent_id, candidate, TermKind::project, tally, answer->confidence);
      if (!opened) return std::unexpected(std::move(opened.error()));
      if (*opened) --tally.budget;
    } else {
      // Only the budget is lacking. Storing kind project with the confidence lets a later pass
      // take the word from the judged list and ask without a new reading.
      verdict = mailbox_term_verdict(candidate, TermMeaning::coined, TermKind::project, TermDecision::wait,
                                     std::nullopt, answer->confidence);
      ++tally.held_back;
    }
    if (verdict) {
      auto written = write_mailbox_verdict(runtime, intent_id, *verdict);
      if (!written) return std::unexpected(std::move(written.error()));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// The program words

std::expected<std::uint64_t, core::GateError> retire_stopped_terms(core::KlRuntime& runtime,
                                                                   std::string_view intent_id,
                                                                   const JudgeThreadContext& context,
                                                                   ProjectLinkIndex& index, TermPassReport& report) {
  // Counts words actually removed and drives nothing else. For each one the order is: remove the
  // alias, retract the links it produced, then store the stop.
  std::uint64_t retired = 0;
  for (const std::string& slug : tracked_programs(context)) {
    const ProjectRecord* record = context.project_markers.find(slug);
    if (record == nullptr) continue;
    for (const ProjectAlias& alias : record->aliases) {
      // Aliases from any other source are left alone, even if a stop would apply to them.
      if (alias.source != AliasSource::judge) continue;
      TermCandidate word;
      word.term = normalize_words(alias.text);
      word.wording = alias.text;
      word.cited_ref = alias.cited_ref.value_or("");
      word.cited_quote = alias.cited_quote.value_or("");
      // Counted afresh, since threads or programs added after the adoption can bring up a stop
      // that did not apply then.
      word.counts = term_counts_of(count_term_hits(context, slug, word.term, {}));
      word.score = term_score(word.counts);
      std::optional<std::string> stop = term_hard_stop(word.term, word.counts);
      if (!stop) continue;
      auto removed = remove_project_term(runtime, intent_id, slug, word.term);
      if (!removed) return std::unexpected(std::move(removed.error()));
      // Nothing was removed, so no links are retracted and no stop is recorded for this word.
      if (!*removed) continue;

      const NameMatchTerm match = name_match_term(word.term);
      for (auto& [claim, links] : index.links.entries()) {
        for (std::size_t i = 0; i < links.size();) {
          const ClaimProjectLink& link = links[i];
          // Only links of this program that the name rule made from this very word are retracted.
          // Links resting on another word or another rule stay.
          if (link.project_slug != slug || link.rule != "name-match/v1" ||
              !name_match_is_term(match.words, match.key, link.basis)) {
            // The index advances only when a link is kept. After an erase at position 1 of three
            // links, the former third one sits at 1 and must be examined next.
            ++i;
            continue;
          }
          // Has to come before the erase, because link refers to the element being erased. The
          // erase then keeps the index in step with the retraction.
          auto retracted = retract_claim_project_link(runtime, intent_id, link, "term-retired", std::nullopt);
          if (!retracted) return std::unexpected(std::move(retracted.error()));
          links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      auto written = write_stop_verdict(runtime, intent_id, slug, word, std::move(*stop));
      if (!written) return std::unexpected(std::move(written.error()));
      ++retired;
      ++report.stop_verdicts;
    }
  }
  return retired;
}

namespace {

/// A waiting suggestion the program pass sorts out.
struct KeptSuggestion {
  ProjectSuggestion suggestion;
  // The label after normalize_words. Program words and verdict terms are compared with it, so it
  // must keep that form.
  std::string term;
  TermKind kind = TermKind::none;
};

MailboxTermCandidate suggestion_as_mailbox(const KeptSuggestion& kept, std::uint64_t threads) {
  MailboxTermCandidate candidate;
  candidate.wording = kept.suggestion.label;
  candidate.term = kept.term;
  candidate.cited_ref = kept.suggestion.cited_ref;
  candidate.cited_quote = kept.suggestion.cited_quote;
  candidate.rationale = kept.suggestion.rationale;
  candidate.suggestion_key = kept.suggestion.key;
  // A negative count has no place in the unsigned field, so anything not above zero becomes 0.
  candidate.claims = kept.suggestion.claim_count > 0 ? static_cast<std::uint64_t>(kept.suggestion.claim_count) : 0;
  // The figure that reopen_mailbox_suggestion later tests: with 0 or 1 the suggestion is held back
  // instead of asked.
  candidate.threads = threads;
  return candidate;
}

/// The stored verdict of a program for a term that a suggestion may re-apply: the
/// newest without a stop and with a kind.
const TermVerdict* stored_verdict(const TermVerdictMap& verdicts, std::string_view slug, std::string_view term) {
  const std::vector<TermVerdict>* list = verdicts.find(slug);
  if (list == nullptr) return nullptr;
  const TermVerdict* found = nullptr;
  for (const TermVerdict& verdict : *list) {
    // Later matches overwrite earlier ones, so the newest wins as long as the list runs from
    // oldest to newest. The pointer refers into the verdict map.
    if (verdict.term == term && !verdict.stop && verdict.kind != TermKind::none) found = &verdict;
  }
  return found;
}

}  // namespace

std::expected<void, core::GateError> screen_candidate_by_mailbox_verdict(core::KlRuntime& runtime,
                                                                        std::string_view intent_id,
                                                                        const TermVerdictMap& verdicts,
                                                                        const MailboxTermCandidate& candidate,
                                                                        MailboxTermLists& lists,
                                                                        TermPassReport& report) {
  // The first usable mailbox verdict for the term settles the matter and returns. If none is
  // found, the candidate goes to the ask list at the end.
  if (const std::vector<TermVerdict>* list = verdicts.find(kMailboxProgram)) {
    for (const TermVerdict& verdict : *list) {
      // A stop holds no reading, and a verdict without a kind is undecided, so neither can answer
      // for this candidate.
      if (verdict.term != candidate.term || verdict.stop || verdict.kind == TermKind::none) continue;
      if (verdict.meaning == TermMeaning::coined && verdict.kind == TermKind::project) {
        // Already read as a program of its own, so the stored confidence and decision are reused
        // by the mailbox pass and no new answer is needed.
        lists.judged.push_back({candidate, verdict.confidence, verdict.decision});
        return {};
      }
      // Read as something other than a program and no suggestion is open to close, so the stored
      // verdict is enough.
      if (!candidate.suggestion_key) return {};
      auto dropped = drop_project_suggestion(runtime, intent_id, *candidate.suggestion_key, verdict.kind,
                                             judge_reading_text(verdict.meaning, verdict.kind));
      if (!dropped) return std::unexpected(std::move(dropped.error()));
      ++report.suggestions_dropped;
      return {};
    }
  }
  lists.ask.push_back(candidate);
  return {};
}

std::expected<ProgramSuggestionTerms, core::GateError> program_term_candidates(
    core::KlRuntime& runtime, std::string_view intent_id, const JudgeThreadContext& context,
    const TermVerdictMap& verdicts, ProjectLinkIndex& index, TermPassReport& report) {
  // Each suggestion takes the first exit that fits: stopped, folded into a proposal with the same
  // words, folded into the program that bears the name, or placed with one tracked program. One
  // that cannot be placed is left unchanged.
  ProgramSuggestionTerms out;
  const fsl::FslIndex& ledger = runtime.log->index();
  // Both lists are taken once, before the loop writes anything. Where a write made in an earlier
  // turn matters, the code below reads the log's index again.
  const ProjectRecords records = project_markers_by_slug(ledger);
  const std::vector<ProjectSuggestion> suggestions = current_project_suggestions(ledger);
  std::vector<KeptSuggestion> kept;
  core::OrderedTextSet kept_keys;
  for (const ProjectSuggestion& suggestion : suggestions) {
    if (!shown_to_term_judge(suggestion, records)) continue;
    kept.push_back({suggestion, normalize_words(suggestion.label), parse_term_kind(suggestion.kind.value_or(""))});
    // Tells the same-words search which proposals get a turn of their own; the others can be
    // folded into at any position.
    kept_keys.insert(suggestion.key);
  }
  report.suggestions_considered += kept.size();
  const std::vector<std::string> tracked = tracked_programs(context);

  for (const KeptSuggestion& s : kept) {
    const ProjectSuggestion& suggestion = s.suggestion;
    std::optional<std::string> stop;
    if (is_trivial_term(s.term)) {
      stop = "numeric";
    } else if (context.identity_names.contains(s.term)) {
      // An exact match is required here, unlike in mailbox_term_candidates, so a suggestion that
      // merely contains an identity name is not stopped.
      stop = "identity";
    }
    if (stop) {
      // A stop needs two rows: one closes the suggestion, the other stores the mailbox verdict, so
      // the same word is known as stopped when it turns up in the mailbox table.
      SuggestionUpdate update;
      update.key = suggestion.key;
      update.status = "dropped";
      update.rationale = *stop;
      auto written = write_project_suggestion(runtime, intent_id, update);
      if (!written) return std::unexpected(std::move(written.error()));
      auto verdict = write_mailbox_verdict(
          runtime, intent_id,
          mailbox_term_verdict(suggestion_as_mailbox(s, 0), TermMeaning::none, TermKind::none, TermDecision::drop,
                               stop, 0));
      if (!verdict) return std::unexpected(std::move(verdict.error()));
      ++report.stop_verdicts;
      ++report.suggestions_dropped;
      continue;
    }

    // Same words as another waiting proposal: a later kept one is left to fold into
    // this one when its own turn comes.
    bool folded = false;
    // With kept A before kept B and the same words, A skips B on its turn, and B then finds A and
    // folds into it. Without the flag A would fold into B first.
    bool after = false;
    for (const ProjectSuggestion& other : suggestions) {
      if (other.key == suggestion.key) {
        after = true;
        continue;
      }
      if (after && kept_keys.contains(other.key)) continue;
      const std::string other_term = normalize_words(other.label);
      if (other_term.empty() || !word_matches_term(other_term, s.term)) continue;
      // Read anew because an earlier turn may have dropped or folded the other proposal; folding
      // into it then would tie this one to something closed. The project check below is fresh for
      // the same reason.
      if (!suggestion_waits(runtime.log->index(), other.key)) continue;
      if (!is_proposed_unmerged(project_markers_by_slug(runtime.log->index()), other.project_slug)) continue;
      auto counted = count_suggestion_claim(runtime, intent_id, other.key);
      if (!counted) return std::unexpected(std::move(counted.error()));
      auto fold = fold_project_suggestion(runtime, intent_id, suggestion.key, other.project_slug, s.kind,
                                          "the same words as " + other.label, &index);
      if (!fold) return std::unexpected(std::move(fold.error()));
      ++report.folded;
      folded = true;
      break;
    }
    if (folded) continue;

    // Already a tracked program's name.
    std::vector<std::string> named;
    for (const std::string& slug : tracked) {
      const std::vector<std::string>* words = program_words(context, slug);
      // Exact equality, as the fold is final; the looser match is used further down merely to pick
      // a program to ask about.
      if (words != nullptr && std::ranges::find(*words, s.term) != words->end()) named.push_back(slug);
    }
    // Two programs with the same name leave it open which is meant, so the search for a target
    // goes on.
    if (named.size() == 1) {
      const TermVerdict* stored = stored_verdict(verdicts, named.front(), s.term);
      // Not null: named holds slugs from tracked_programs, which admits only programs with a
      // record in this same context.
      const ProjectRecord* program = context.project_markers.find(named.front());
      auto fold = fold_project_suggestion(runtime, intent_id, suggestion.key, named.front(),
                                          stored != nullptr ? stored->kind : TermKind::none,
                                          program->label + " already goes by this name", &index);
      if (!fold) return std::unexpected(std::move(fold.error()));
      ++report.folded;
      continue;
    }

    // The program the word belongs to.
    std::optional<std::string> target;
    // The program named in an earlier question takes precedence, but only while it is still
    // tracked and unmerged.
    if (suggestion.offered_for && std::ranges::find(tracked, *suggestion.offered_for) != tracked.end()) {
      target = *suggestion.offered_for;
    }
    if (!target) {
      std::vector<std::string> matching;
      for (const std::string& slug : tracked) {
        const std::vector<std::string>* words = program_words(context, slug);
        if (words == nullptr) continue;
        if (std::ranges::any_of(*words, [&](const std::string& word) { return word_matches_term(word, s.term); })) {
          matching.push_back(slug);
        }
      }
      // A word that loosely fits two programs picks neither, and the threads below get to decide.
      if (matching.size() == 1) target = matching.front();
    }
    const core::OrderedTextSet own_threads = program_threads(context, suggestion.project_slug);
    if (!target && !own_threads.empty()) {
      std::optional<std::string> agreed;
      bool agree = true;
      // The threads must agree without exception. If T1 belongs to a and T2 to a, the target is a;
      // if T2 belongs to both a and b, there is none. Untracked programs are ignored in this
      // count.
      for (const std::string& thread : own_threads.texts()) {
        const core::OrderedTextSet* programs = context.thread_programs.find(thread);
        std::vector<std::string> owners;
        if (programs != nullptr) {
          for (const std::string& slug : programs->texts()) {
            if (std::ranges::find(tracked, slug) != tracked.end()) owners.push_back(slug);
          }
        }
        // A thread with no tracked program also breaks the agreement, including one that has no
        // entry at all.
        if (owners.size() != 1 || (agreed && *agreed != owners.front())) {
          agree = false;
          break;
        }
        agreed = owners.front();
      }
      if (agree) target = agreed;
    }
    if (!target) continue;
    const std::string& program = *target;

    // Marked before the outcome is known, so redecide_waiting_terms passes over the term for this
    // program even when a stored verdict settles it below.
    out.handled.slot(program).insert(s.term);
    TermCandidate candidate;
    candidate.term = s.term;
    candidate.wording = suggestion.label;
    candidate.cited_ref = suggestion.cited_ref;
    candidate.cited_quote = suggestion.cited_quote;
    candidate.suggestion_key = suggestion.key;
    // Carried along so that apply_term_verdict can hand the word back to the mailbox if it proves
    // to be another program's.
    candidate.mailbox = suggestion_as_mailbox(s, own_threads.size());
    candidate.counts = term_counts_of(count_term_hits(context, program, s.term, own_threads));
    // The proposed program bears this very word as its label. Without leaving it out, the
    // suggestion would count as naming another program and speak against itself.
    const std::vector<std::string> excluded = {program, suggestion.project_slug};
    // Replaces the flag from count_term_hits and must be set before the score is taken from the
    // counts.
    candidate.counts.names_another = names_another_program(context, s.term, excluded);
    candidate.score = term_score(candidate.counts);

    const TermVerdict* stored = stored_verdict(verdicts, program, s.term);
    // No usable reading for this program yet, so the word joins the candidates to be asked about.
    if (stored == nullptr) {
      out.candidates.slot(program).push_back(std::move(candidate));
    } else if (stored->meaning == TermMeaning::coined && stored->owns == TermOwnership::other &&
               stored->kind == TermKind::project) {
      // The stored reading gives the word to another program, so it is not weighed here again; the
      // mailbox verdicts decide about its suggestion.
      auto screened =
          screen_candidate_by_mailbox_verdict(runtime, intent_id, verdicts, *candidate.mailbox, out.mailbox, report);
      if (!screened) return std::unexpected(std::move(screened.error()));
    } else {
      const ProjectRecord* record = context.project_markers.find(program);
      TermJudgeTally tally;
      // The old answer meets the new counts, and passing the stored decision limits the new row to
      // a real change. A private tally collects the effects before they are added to the report.
      auto decided = apply_term_verdict(runtime, intent_id, program, record->label, candidate,
                                        stored_term_answer(*stored), stored->decision, tally, &index);
      if (!decided) return std::unexpected(std::move(decided.error()));
      tally.handed_back.clear();
      absorb_tally(report, std::move(tally));
    }
  }
  return out;
}

std::expected<std::vector<ProgramTermInput>, core::GateError> redecide_waiting_terms(
    core::KlRuntime& runtime, std::string_view intent_id, const JudgeThreadContext& context,
    const TermVerdictMap& verdicts, const ProgramSuggestionTerms& suggestions, TermPassReport& report) {
  std::vector<ProgramTermInput> inputs;
  for (const std::string& slug : tracked_programs(context)) {
    const ProjectRecord* record = context.project_markers.find(slug);
    if (record == nullptr) continue;
    const core::OrderedTextSet settled = settled_terms_for(verdicts, slug);
    const core::OrderedTextMap<std::string> stops = term_stops_for(verdicts, slug);
    const core::OrderedTextMap<TermVerdict> waiting = waiting_verdicts_for(verdicts, slug);
    const core::OrderedTextMap<std::size_t> counts_table = program_term_counts(context, slug);
    // Null when no suggestion was placed with this program; then every candidate term is weighed
    // here.
    const core::OrderedTextSet* handled = suggestions.handled.find(slug);

    std::vector<TermCandidate> fresh;
    for (const CandidateTerm& term : candidate_project_terms(context, runtime.log->index(), slug, settled)) {
      // Its suggestion already had its turn in program_term_candidates; weighing the word again
      // could ask the same question twice.
      if (handled != nullptr && handled->contains(term.normalized)) continue;
      TermCandidate candidate;
      candidate.term = term.normalized;
      candidate.wording = term.term;
      candidate.cited_ref = term.cited_ref;
      candidate.cited_quote = term.cited_quote;
      candidate.counts = term_counts_of(count_term_hits(context, slug, candidate.term, {}));
      candidate.score = term_score(candidate.counts);
      if (std::optional<std::string> stop = term_hard_stop(candidate.term, candidate.counts)) {
        // Keeps a word that stays stopped from gaining the same row in each pass.
        if (const std::string* known = stops.find(candidate.term); known != nullptr && *known == *stop) continue;
        auto written = write_stop_verdict(runtime, intent_id, slug, candidate, std::move(*stop));
        if (!written) return std::unexpected(std::move(written.error()));
        ++report.stop_verdicts;
        continue;
      }
      if (const TermVerdict* stored = waiting.find(candidate.term)) {
        // The fresh counts would still give wait, so only the report is touched and no row or
        // question results.
        if (!wait_is_over(*stored, candidate.counts)) {
          ++report.waiting;
          continue;
        }
        TermJudgeTally tally;
        // The index can be null because these candidates have no suggestion key, and the index is
        // needed only to fold a suggestion.
        auto decided = apply_term_verdict(runtime, intent_id, slug, record->label, candidate,
                                          stored_term_answer(*stored), TermDecision::wait, tally, nullptr);
        if (!decided) return std::unexpected(std::move(decided.error()));
        tally.handed_back.clear();
        absorb_tally(report, std::move(tally));
        continue;
      }
      fresh.push_back(std::move(candidate));
    }
    auto carried = [&counts_table](const TermCandidate& candidate) {
      const std::size_t* count = counts_table.find(candidate.term);
      // A word missing from the table counts as 0 and sorts behind those that have a count.
      return count != nullptr ? *count : 0;
    };
    // Stable, so words with equal counts keep the order candidate_project_terms gave them and the
    // cut below is repeatable.
    std::ranges::stable_sort(fresh, [&](const TermCandidate& a, const TermCandidate& b) {
      return carried(a) > carried(b);
    });

    ProgramTermInput input;
    input.slug = slug;
    input.label = record->label;
    for (const ProjectAlias& alias : record->aliases) input.other_names.push_back(alias.text);
    input.description = record->description;
    // Words from suggestions go first, ahead of the sorted fresh ones, because the cut takes from
    // the end. With a limit of 10, 4 offered and 9 fresh words, the 6 fresh words with the highest
    // counts remain.
    if (const std::vector<TermCandidate>* offered = suggestions.candidates.find(slug)) input.candidates = *offered;
    for (TermCandidate& candidate : fresh) input.candidates.push_back(std::move(candidate));
    if (input.candidates.size() > kProgramCandidateLimit) input.candidates.resize(kProgramCandidateLimit);
    // A program with nothing to ask about yields no input, so the result may be shorter than the
    // list of programs, or empty.
    if (!input.candidates.empty()) inputs.push_back(std::move(input));
  }
  return inputs;
}

}  // namespace ovik_kl::d2
