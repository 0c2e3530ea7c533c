/*
 * Picks mail threads that may hold claims of one program, has a model judge their open claims and
 * writes the answers as links or declined verdict rows. Candidate units flow through the plan,
 * which drops settled claims and builds one prompt item per thread, then through batching, which
 * returns indexes into the plan's entries, so that vector must stay unchanged until the batches
 * are judged. Each batch makes one model call and applies its answer in a single ledger step. The
 * basis hash joins the two ends: verdicts are written under a key that holds it, and a later plan
 * looks up the same key.
 */
#include "kl/d2/follow_up/backfill_judge.hpp"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "kl/ai/extraction.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/claims/claim_keys.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/intake/envelope_index.hpp"
#include "kl/d2/projects/claim_project_linking.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/text/mail_text.hpp"
#include "kl/d2/text/prompt_blocks.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

namespace {

// The key names "belongs", "declined", "claim", "quote" and "why" are the ones
// apply_backfill_verdicts reads, and the 16 characters match kJudgeQuoteMinUnits, so the wording
// and the code have to change together.
constexpr std::string_view kJudgeSystem =
    "You judge which claims belong to a program. You receive one program (its name, the other wordings it goes by, "
    "its description and a card of what is known) and one or more threads, each with its subject line and its "
    "claims (key, sentence, quote). Return ONE JSON object: "
    "{\"belongs\":[{\"claim\":string,\"quote\":string,\"why\":string}],\"declined\":[{\"claim\":string,\"why\":"
    "string}]}. A claim belongs when the sentence, the quote, the subject line or the mail text ties it to this "
    "program's work: its device, its schedule, its firmware, its shipments, its decisions. A claim about another "
    "program, a person's own title or contact detail, or an unrelated matter is declined. Every listed claim "
    "appears in exactly one of the two arrays, under the claim key copied EXACTLY as it was given to you. quote is "
    "copied verbatim from the claim's quote or the mail text, at least 16 characters. Decide and answer.";

/// Reading budget of one call, in tokens; a thread alone must fit it.
constexpr double kJudgeReadingBudget = 183500;
// Kept free for the answer when the plan checks whether a thread fits; judge_backfill_batch sets
// the same number as the call's max_tokens.
constexpr double kJudgeAnswerReserve = 4096;

constexpr std::string_view kJudgeStage = "d2-backfill-judge-0001";
constexpr std::string_view kJudgeOperation = "d2.backfill.judge";

// A missing field and a null one both come back as empty text, which callers treat as absent.
// Other values go through the JavaScript-style string conversion, so a number does not fail here.
std::string field_text(fsl::RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  if (value == nullptr || value->is_null()) return {};
  return js::js_to_string(*value);
}

// The last row under the key counts as the newest. An empty reference or one without rows gives
// empty text, so callers need no check of their own.
std::string newest_raw_content(const core::KlRuntime& runtime, std::string_view ref) {
  if (ref.empty()) return {};
  std::span<const fsl::SharedRow> rows = runtime.log->index().rows_for_key(ref);
  if (rows.empty()) return {};
  return field_text(*rows.back(), "raw_content");
}

// Cuts by UTF-16 units, not bytes, so that the limits agree with the lengths measured by
// utf16_length.
std::string units_cut(std::string_view text, std::size_t units) {
  return js::utf16_slice(text, 0, units);
}

std::size_t prompt_units(const PromptTexts& prompt) {
  return js::utf16_length(prompt.system) + js::utf16_length(prompt.user);
}

// Links of kind "judge", which apply_backfill_verdicts writes, are not in this list. An earlier
// answer of the model therefore cannot anchor a thread and draw in more threads through its
// participants.
bool anchors_thread(const ClaimProjectLink& link, std::string_view slug) {
  if (link.project_slug != slug) return false;
  const std::string& kind = link.evidence_kind;
  return kind == "term" || kind == "read" || kind == "authored" || kind == "name-match";
}

// Unlike anchors_thread, this accepts a link of whatever kind: once a claim is linked to the
// program, there is nothing left to ask about it.
bool linked_to(const ProjectLinkIndex& index, std::string_view claim, std::string_view slug) {
  const std::vector<ClaimProjectLink>* links = index.links.find(claim);
  if (links == nullptr) return false;
  return std::ranges::any_of(*links, [&](const ClaimProjectLink& link) { return link.project_slug == slug; });
}

// Gathers one thread while the live claims are walked. `latest` is the greatest sent_at text among
// its mails and stays empty when none has one; `anchored` never goes back to false once set.
struct ThreadRecord {
  std::vector<std::string> mails;
  std::string latest;
  std::vector<std::string> claims;
  bool anchored = false;
};

// Sorts the given list in place, then copies the front of it into units. The units own their
// texts, so they outlive the records pointed to.
void order_and_cap(std::vector<std::pair<std::string, const ThreadRecord*>>& threads, std::size_t cap,
                   std::vector<JudgeUnit>& out, std::uint64_t& truncated, std::uint8_t list) {
  // Times are compared as text, the later one first, and equal times fall back to the thread key,
  // so the cut at the cap is repeatable. A thread without a time has an empty text and sorts last.
  std::ranges::stable_sort(threads, [](const auto& a, const auto& b) {
    const auto by_time = js::js_compare_strings(a.second->latest, b.second->latest);
    if (by_time != 0) return by_time > 0;
    return js::js_less(a.first, b.first);
  });
  // The comparison guards an unsigned subtraction: 130 threads under a cap of 100 give 30, while
  // 40 threads give 0 instead of wrapping to a huge count.
  truncated = threads.size() >= cap ? threads.size() - cap : 0;
  const std::size_t kept = std::min(threads.size(), cap);
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const ThreadRecord& record = *threads[i].second;
    JudgeUnit unit{threads[i].first, record.mails, record.claims, list};
    // basis_text takes the keys in the order given, so without this sort the same claims met in
    // another order would hash differently and earlier declines would not be found.
    std::ranges::sort(unit.claim_keys, js::js_less);
    out.push_back(std::move(unit));
  }
}

}  // namespace

// Threads are built from the live claims, not from the envelopes, so a thread without a live claim
// is never a candidate. Anchored threads are found first, and their participants then decide which
// other threads are recalled.
BackfillCandidates gather_backfill_candidates(const core::KlRuntime& runtime, std::string_view slug,
                                              const ProjectLinkIndex& links, const ClaimEvidenceContext& evidence) {
  const fsl::FslIndex& index = runtime.log->index();
  const core::OrderedTextMap<fsl::SharedRow> envelopes = envelopes_by_artifact(index);
  core::TextMap<std::string> thread_of_ref;
  std::vector<fsl::SharedRow> envelope_rows;
  envelope_rows.reserve(envelopes.size());
  for (const auto& [ref, row] : envelopes.entries()) {
    envelope_rows.push_back(row);
    std::string thread = field_text(*row, "thread_key");
    // Envelopes without a thread key stay out of this map; claims citing them fall back to the
    // cited reference below.
    if (!thread.empty()) thread_of_ref.insert_or_assign(ref, std::move(thread));
  }
  const core::OrderedTextMap<std::vector<std::string>> grouped = envelopes_by_thread(envelope_rows);
  const ProspectHandleSet owner = prospects_by_handle(*runtime.log);

  core::OrderedTextMap<ThreadRecord> threads;
  for (const fsl::SharedRow& claim : evidence.live_claims) {
    const std::string key = field_text(*claim, "_key");
    const std::string cited = field_text(*claim, "cited_ref");
    const auto mapped = thread_of_ref.find(cited);
    // A reference with no known thread serves as its own thread key, so claims citing the same
    // mail still meet in one record. Claims that cite nothing meet under the empty key.
    const std::string thread_key = mapped != thread_of_ref.end() ? mapped->second : cited;
    ThreadRecord* record = threads.find(thread_key);
    if (record == nullptr) {
      ThreadRecord fresh;
      if (const std::vector<std::string>* mails = grouped.find(thread_key)) {
        fresh.mails = *mails;
      } else if (!cited.empty()) {
        fresh.mails.push_back(cited);
      }
      for (const std::string& mail : fresh.mails) {
        const fsl::SharedRow* envelope = envelopes.find(mail);
        if (envelope == nullptr) continue;
        std::string sent = field_text(**envelope, "sent_at");
        if (js::js_compare_strings(sent, fresh.latest) > 0) fresh.latest = std::move(sent);
      }
      threads.put(thread_key, std::move(fresh));
      // Looked up again because `fresh` has been moved into the map; the claim and the anchor flag
      // must land on the stored record.
      record = threads.find(thread_key);
    }
    record->claims.push_back(key);
    // One anchoring claim is enough, so the links of the thread's later claims are not searched.
    if (!record->anchored) {
      if (const std::vector<ClaimProjectLink>* current = links.links.find(key)) {
        record->anchored =
            std::ranges::any_of(*current, [&](const ClaimProjectLink& link) { return anchors_thread(link, slug); });
      }
    }
  }

  // Holds pointers into `threads`, which must not be added to from here until both lists have been
  // turned into units.
  std::vector<std::pair<std::string, const ThreadRecord*>> sorted;
  sorted.reserve(threads.size());
  for (const auto& [key, record] : threads.entries()) sorted.emplace_back(key, &record);
  std::ranges::sort(sorted, [](const auto& a, const auto& b) { return js::js_less(a.first, b.first); });

  // Collects into a set, so a person who appears on several mails of a thread counts once towards
  // the two shared participants.
  auto participants = [&](const ThreadRecord& record) {
    core::OrderedTextSet out;
    for (const std::string& mail : record.mails) {
      const std::vector<HeaderAddress>* addresses = evidence.addresses.find(mail);
      if (addresses == nullptr) continue;
      for (const HeaderAddress& address : *addresses) {
        // The owner's own addresses would otherwise count as shared people wherever the owner
        // takes part, and one further common address would be enough for recall.
        if (!owner.contains(address.address)) out.insert(address.address);
      }
    }
    return out;
  };

  core::OrderedTextSet program_people;
  std::vector<std::pair<std::string, const ThreadRecord*>> anchored;
  for (const auto& entry : sorted) {
    if (!entry.second->anchored) continue;
    anchored.push_back(entry);
    const core::OrderedTextSet people = participants(*entry.second);
    for (const std::string& address : people.texts()) program_people.insert(address);
  }
  // This needs a second pass: `program_people` must be complete before a thread is measured
  // against it, or the result would depend on the order of the thread keys.
  std::vector<std::pair<std::string, const ThreadRecord*>> recall;
  for (const auto& entry : sorted) {
    if (entry.second->anchored) continue;
    std::size_t shared = 0;
    const core::OrderedTextSet people = participants(*entry.second);
    for (const std::string& address : people.texts()) shared += program_people.contains(address) ? 1 : 0;
    // With addresses A, B and C on the anchored threads, a thread with B, C and D shares two and
    // is recalled, while one with only B and D shares one and is left out.
    if (shared >= 2) recall.push_back(entry);
  }

  BackfillCandidates out;
  // The last argument becomes JudgeUnit::list, from which apply_backfill_verdicts later names the
  // candidate rule. The two lists cannot overlap, since recall skips anchored threads.
  order_and_cap(anchored, kThreadUnitCap, out.thread_units, out.thread_truncated, 0);
  order_and_cap(recall, kRecallUnitCap, out.recall_units, out.recall_truncated, 1);
  return out;
}

// A claim can carry several hashes because the verdict's row key contains the hash: a decline
// under a new basis is a row of its own and does not replace the older one. Rows without a claim
// reference or a hash are passed over, as there is nothing to compare.
DeclinedVerdictHashes declined_verdict_hashes(const core::KlRuntime& runtime, std::string_view slug) {
  DeclinedVerdictHashes out;
  for (const fsl::SharedRow& row : fsl::current_rows_of_schema(runtime.log->index(), kClaimProjectVerdictKind)) {
    js::ValueView project = row->if_contains("project_slug");
    js::ValueView verdict = row->if_contains("verdict");
    if (project == nullptr || !project->is_string() || project->as_string() != slug) continue;
    if (verdict == nullptr || !verdict->is_string() || verdict->as_string() != "declined") continue;
    const std::string claim = field_text(*row, "claim_ref");
    js::ValueView basis = row->if_contains("basis");
    if (claim.empty() || basis == nullptr || !basis->is_object()) continue;
    js::ValueView hash = basis->as_object().if_contains("basis_hash");
    if (hash == nullptr || hash->is_null()) continue;
    core::OrderedTextSet* set = out.find(claim);
    if (set == nullptr) {
      out.put(claim, core::OrderedTextSet{});
      set = out.find(claim);
    }
    set->insert(js::js_to_string(*hash));
  }
  return out;
}

// Aliases and claim keys are written in the order given, so both must arrive sorted for the text
// to be stable. As the keys are those of the whole thread, a thread going from claims [a, b] to
// [a, b, c] gets a new basis for a and b as well, which reopens their declines.
std::string basis_text(const JudgeContext& context, std::span<const std::string> claim_keys) {
  json::array aliases;
  for (const std::string& alias : context.aliases) aliases.emplace_back(alias);
  json::object program;
  program.emplace("slug", context.slug);
  program.emplace("label", context.label);
  program.emplace("description", context.description);
  program.emplace("aliases", std::move(aliases));
  json::array claims;
  for (const std::string& key : claim_keys) claims.emplace_back(key);
  json::array basis;
  basis.emplace_back(std::move(program));
  basis.emplace_back(std::move(claims));
  return value_text(basis);
}

std::string basis_hash(const JudgeContext& context, std::span<const std::string> claim_keys) {
  // "sha256:" + 64 hex digits.
  return fsl::sha256_prefixed(basis_text(context, claim_keys)).substr(7);
}

// A unit without a fresh claim and without any earlier decline is dropped too. With a current hash
// H2, a claim declined under H1 keeps its unit, one declined only under H2 does not, and one
// declined under both H1 and H2 keeps it, because a single differing hash is enough.
std::vector<JudgeUnit> filter_units_to_rejudge(const JudgeContext& context, std::vector<JudgeUnit> units,
                                               const core::OrderedTextSet& fresh_claims,
                                               const DeclinedVerdictHashes& declined) {
  // The predicate answers "erase": false keeps the unit for judging, true drops it.
  std::erase_if(units, [&](const JudgeUnit& unit) {
    if (std::ranges::any_of(unit.claim_keys, [&](const std::string& key) { return fresh_claims.contains(key); })) {
      return false;
    }
    // Hashed only after the fresh-claim test, since a fresh claim settles the matter without it.
    const std::string hash = basis_hash(context, unit.claim_keys);
    for (const std::string& key : unit.claim_keys) {
      const core::OrderedTextSet* hashes = declined.find(key);
      if (hashes == nullptr) continue;
      for (const std::string& earlier : hashes->texts()) {
        if (earlier != hash) return false;
      }
    }
    return true;
  });
  return units;
}

std::string_view backfill_judge_system_text() { return kJudgeSystem; }

// The plan and the batching measure their sizes on the output of this same function, so a change
// in wording here moves their estimates along with it.
PromptTexts program_claims_prompt(const JudgeContext& context, std::span<const JudgeThreadItem> threads) {
  std::string user = "PROGRAM: " + context.label + " (slug " + context.slug + ")\nALSO CALLED: ";
  if (context.aliases.empty()) {
    user += "(nothing else)";
  } else {
    for (std::size_t i = 0; i < context.aliases.size(); ++i) {
      if (i > 0) user += ", ";
      user += context.aliases[i];
    }
  }
  user += "\nDESCRIPTION: ";
  user += context.description.empty() ? std::string_view("(none)") : std::string_view(context.description);
  user += "\nCARD: ";
  user += context.card.empty() ? std::string_view("(none)") : std::string_view(context.card);
  user += '\n';
  const std::vector<std::string> blocks = render_thread_blocks(threads);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) user += '\n';
    user += blocks[i];
  }
  user += "\n\nReturn the JSON now.";
  return {std::string(kJudgeSystem), std::move(user)};
}

// Each kept key must be in context.claims. The plan filters by that map before calling, and a key
// that is missing all the same is raised as an internal fault.
JudgeThreadItem judge_thread_item(const core::KlRuntime& runtime, const JudgeUnit& unit,
                                  const core::OrderedTextSet& kept, const JudgeContext& context) {
  JudgeThreadItem item;
  item.subject = subject_line(unit.mails.empty() ? std::string() : newest_raw_content(runtime, unit.mails.front()));
  for (const std::string& key : kept.texts()) {
    const auto claim = context.claims.find(key);
    if (claim == context.claims.end()) throw InternalFault("an open claim is a live claim");
    item.claims.push_back({key, claim->second.value, claim->second.cited_quote});
  }
  // The test is on all the thread's claims, not on the kept ones: a thread with five claims of
  // which one is still open shows no mail text.
  if (unit.claim_keys.size() < kMailClaimLimit) {
    std::string joined;
    // Starts at the third mail from the end: with five mails the loop reads indexes 2, 3 and 4,
    // and with three or fewer it starts at 0.
    const std::size_t first = unit.mails.size() > 3 ? unit.mails.size() - 3 : 0;
    for (std::size_t i = first; i < unit.mails.size(); ++i) {
      std::span<const fsl::SharedRow> rows = runtime.log->index().rows_for_key(unit.mails[i]);
      if (rows.empty()) continue;
      js::ValueView raw = rows.back()->if_contains("raw_content");
      if (raw == nullptr || raw->is_null()) continue;
      std::string text = normalize_mail_text(js::js_to_string(*raw));
      if (text.empty()) continue;
      if (!joined.empty()) joined += "\n\n";
      joined += text;
    }
    // The cut keeps the front of the joined text, so the last of the shown mails is the first to
    // lose text; the marker tells the model that something is missing.
    if (js::utf16_length(joined) > kJudgeMailUnits) joined = units_cut(joined, kJudgeMailUnits) + "\n[mail truncated]";
    item.mail = std::move(joined);
  }
  return item;
}

// Leaves each unit with the claims that still need an answer, then checks that the thread fits a
// prompt by itself. Units with nothing open yield no entry, so the result can be shorter than
// `units`.
std::expected<std::vector<JudgePlanEntry>, core::GateError> backfill_judge_plan(core::KlRuntime& runtime,
                                                                               std::span<const JudgeUnit> units,
                                                                               const JudgeContext& context,
                                                                               std::string_view worker_provider,
                                                                               PlanTally& tally) {
  std::vector<JudgePlanEntry> entries;
  const fsl::FslIndex& index = runtime.log->index();
  for (const JudgeUnit& unit : units) {
    // Taken over all the unit's claim keys before any are filtered out, as filter_units_to_rejudge
    // does, so the hash does not shift when one of the claims gets linked.
    std::string hash = basis_hash(context, unit.claim_keys);
    core::OrderedTextSet kept;
    std::uint64_t declined_skipped = 0;
    {
      // The block ends the lock before the item is built and an abstention written, as neither
      // needs the link index.
      std::lock_guard lock(context.links->mutex);
      const ProjectLinkIndex& links = context.links->index;
      for (const std::string& key : unit.claim_keys) {
        // Drops keys that are not among the live claims; judge_thread_item would throw on them.
        if (!context.claims.contains(key)) continue;
        if (linked_to(links, key, context.slug)) continue;
        // The same key format as the one written by apply_backfill_verdicts. Once the program's
        // wording or the thread's claims change, the hash differs, the lookup finds nothing and
        // the claim is open again.
        std::span<const fsl::SharedRow> verdicts =
            index.rows_for_key(fmt::format("d2:verdict:{}:{}:{}", key, context.slug, hash));
        if (!verdicts.empty()) {
          js::ValueView verdict = verdicts.back()->if_contains("verdict");
          // A decline on this same basis leaves the claim out without touching the tally.
          if (verdict != nullptr && verdict->is_string() && verdict->as_string() == "declined") continue;
        }
        if (const core::OrderedTextSet* unlinked = links.unlinked.find(key);
            unlinked != nullptr && unlinked->contains(context.slug)) {
          // Here the link index itself records the claim as unlinked from this program. Such a
          // claim is not asked about but is counted, both as a candidate and as declined.
          ++declined_skipped;
          continue;
        }
        kept.insert(key);
      }
    }
    // Example: of five keys, one is linked, one declined on this basis, one unlinked and two open.
    // That adds 3 to candidates and 1 to declined, and two claims go on to the prompt.
    tally.candidates += kept.size() + declined_skipped;
    tally.declined += declined_skipped;
    if (kept.empty()) continue;

    JudgeThreadItem item = judge_thread_item(runtime, unit, kept, context);
    const PromptTexts prompt = program_claims_prompt(context, std::span(&item, 1));
    // A quarter token per unit: after the reserve of 4096, 179404 tokens remain, so a prompt of up
    // to 717616 UTF-16 units passes.
    if (0.25 * static_cast<double>(prompt_units(prompt)) + kJudgeAnswerReserve <= kJudgeReadingBudget) {
      // Must be taken before the next statement, which moves the item into the entry.
      std::string grounding = thread_grounding_text(item);
      entries.push_back({unit, std::move(kept), std::move(hash), std::move(item), std::move(grounding)});
      continue;
    }
    tally.failed += kept.size();
    Abstention abstention;
    abstention.stage = AbstentionStage::recognition;
    abstention.reason = AbstentionReason::over_size;
    abstention.subject = "project:" + context.slug;
    abstention.detail = fmt::format("thread {} does not fit one judge prompt ({} claims); it was not sent",
                                    unit.thread_key, kept.size());
    abstention.worker_provider = std::string(worker_provider);
    // A failed write returns at once and the entries planned so far are discarded, though the
    // tally keeps what was added.
    if (auto recorded = record_abstention(runtime, context.intent_id, abstention, false); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
  }
  return entries;
}

// Fills batches greedily in entry order, so the candidates' ranking carries over into the batches.
// The results are positions in `entries`, not copies.
std::vector<std::vector<std::size_t>> batch_judge_threads(std::span<const JudgePlanEntry> entries,
                                                          const JudgeContext& context) {
  std::vector<std::vector<std::size_t>> batches;
  std::vector<std::size_t> current;
  std::vector<JudgeThreadItem> items;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bool close = false;
    if (current.size() >= kJudgeBatchThreads) {
      close = true;
    } else if (!current.empty()) {
      // Added on trial so that the estimate covers the whole prompt, system text and program part
      // included, then removed again because the entry may belong to the next batch. An entry that
      // opens a batch is not measured: one of 20000 tokens still goes out, and the entry after it
      // closes that batch.
      items.push_back(entries[i].item);
      const double estimate = 0.25 * static_cast<double>(prompt_units(program_claims_prompt(context, items)));
      items.pop_back();
      close = estimate > kJudgeBatchTokens;
    }
    if (close) {
      batches.push_back(std::move(current));
      // The vector has just been moved from; clearing it gives a known empty state before the next
      // index goes in.
      current.clear();
      items.clear();
    }
    current.push_back(i);
    items.push_back(entries[i].item);
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

// The claim's own mail is tried first, so a quote repeated in replies is credited to the mail the
// claim cites. The views point into the entry and the caller's text and are used only within this
// call.
QuoteLocation locate_quote_in_thread(const core::KlRuntime& runtime, std::string_view quote,
                                     const JudgePlanEntry& entry, std::string_view first_ref) {
  std::vector<std::string_view> refs;
  refs.push_back(first_ref);
  for (const std::string& mail : entry.unit.mails) {
    if (mail != first_ref) refs.push_back(mail);
  }
  for (std::string_view ref : refs) {
    if (ref.empty()) continue;
    if (auto span = find_normalized_quote(quote, newest_raw_content(runtime, ref))) {
      return {std::string(ref), span->first, span->second};
    }
  }
  // A quote accepted against the entry's grounding text need not be found in a raw mail, so a miss
  // still yields a reference, and the link can be written with an empty span.
  return {std::string(first_ref), 0, 0};
}

// Handles the links first, then the declines. An answer that is not a JSON object, or lacks one of
// the arrays, skips the matching loop and is no error.
std::expected<void, core::GateError> apply_backfill_verdicts(core::KlRuntime& runtime, const VerdictStep& step) {
  const JudgeContext& context = step.context;
  const json::object* answer = step.answer.if_object();
  auto member_text = [](js::ObjectView element, std::string_view name) {
    js::ValueView value = element.if_contains(name);
    return value == nullptr || value->is_null() ? std::string() : js::js_to_string(*value);
  };
  auto candidate_rule = [](const JudgePlanEntry& entry) {
    return entry.unit.list == 0 ? std::string_view("tier-1 link") : std::string_view("participants");
  };
  auto array_of = [&](std::string_view name) -> std::optional<js::ArrayView> {
    if (answer == nullptr) return std::nullopt;
    js::ValueView value = answer->if_contains(name);
    return value != nullptr ? value->if_array() : std::nullopt;
  };

  if (std::optional<js::ArrayView> belongs = array_of("belongs")) {
    for (js::ValueView value : *belongs) {
      // Backs the view when an element is not an object, so it must live as long as `element`.
      // Such an element reads as having no claim.
      const json::object empty;
      js::ObjectView element = value.is_object() ? value.as_object() : js::ObjectView(empty);
      const std::string claim = member_text(element, "claim");
      const auto entry_index = step.claim_entries.find(claim);
      // Keys the model invented or altered are not among the batch's open claims and are ignored,
      // without a row or a count.
      if (entry_index == step.claim_entries.end()) continue;
      const JudgePlanEntry& entry = step.entries[entry_index->second];
      const std::string quote(js::js_trim(member_text(element, "quote")));
      // The quote must be long enough to mean something and must occur, after normalizing, in the
      // text prepared for this thread. A 12-unit quote fails even if it is genuine; the claim then
      // counts as failed and gets no link.
      if (quote.empty() || js::utf16_length(quote) < kJudgeQuoteMinUnits ||
          entry.grounding.find(normalize_quote_text(quote)) == std::string::npos) {
        ++step.tally.failed;
        continue;
      }
      const std::string why = units_cut(member_text(element, "why"), kJudgeWhyUnits);
      const auto text = context.claims.find(claim);
      const QuoteLocation location = locate_quote_in_thread(
          runtime, quote, entry, text != context.claims.end() ? std::string_view(text->second.cited_ref) : "");

      ClaimProjectLink link;
      link.claim_ref = claim;
      link.project_slug = context.slug;
      link.rule = std::string(step.rule);
      link.evidence_kind = "judge";
      link.cited_ref = location.cited_ref;
      link.cited_quote = quote;
      link.cited_span = {static_cast<double>(location.start), static_cast<double>(location.end)};
      link.rationale = why;
      link.basis.emplace("tier", step.tier);
      link.basis.emplace("candidate_rule", candidate_rule(entry));
      link.basis.emplace("ai_trace_ref", step.trace_ref);
      link.basis.emplace("basis_hash", entry.basis_hash);

      // Taken per link, after the quote search, and held during the write because the writer is
      // handed the index itself.
      std::lock_guard lock(context.links->mutex);
      auto applied = apply_claim_project_link(runtime, context.intent_id, link, &context.links->index, true);
      if (!applied) return std::unexpected(std::move(applied.error()));
      switch (*applied) {
        case LinkOutcome::linked: ++step.tally.linked; break;
        // A refusal by the link writer counts with the declines, though no verdict row is written
        // for it here.
        case LinkOutcome::refused: ++step.tally.declined; break;
        case LinkOutcome::outranked: ++step.tally.outranked; break;
      }
    }
  }

  // A decline needs no quote: a known claim key is enough for a verdict row.
  if (std::optional<js::ArrayView> declined = array_of("declined")) {
    struct Kept {
      std::string claim;
      std::string why;
      std::size_t entry;
    };
    std::vector<Kept> kept;
    for (js::ValueView value : *declined) {
      const json::object empty;
      js::ObjectView element = value.is_object() ? value.as_object() : js::ObjectView(empty);
      std::string claim = member_text(element, "claim");
      const auto entry_index = step.claim_entries.find(claim);
      if (entry_index == step.claim_entries.end()) continue;
      kept.push_back({std::move(claim), units_cut(member_text(element, "why"), kJudgeWhyUnits), entry_index->second});
    }
    for (const Kept& verdict : kept) {
      const JudgePlanEntry& entry = step.entries[verdict.entry];
      json::object basis;
      basis.emplace("tier", step.tier);
      basis.emplace("candidate_rule", candidate_rule(entry));
      basis.emplace("basis_hash", entry.basis_hash);
      json::object fields;
      fields.emplace("claim_ref", verdict.claim);
      fields.emplace("project_slug", context.slug);
      fields.emplace("verdict", "declined");
      fields.emplace("rule", step.rule);
      fields.emplace("basis", std::move(basis));
      fields.emplace("rationale", verdict.why);
      fields.emplace("ai_trace_ref", step.trace_ref);
      // The hash is the one computed in the plan, so the next plan on an unchanged basis finds
      // this row and leaves the claim out.
      RowDraft draft(fmt::format("d2:verdict:{}:{}:{}", verdict.claim, context.slug, entry.basis_hash),
                     std::string(kClaimProjectVerdictKind), context.intent_id, fsl::Epistemic::inferred);
      auto written = write_derived_row(runtime, std::move(draft).with_fields(std::move(fields)));
      if (!written) return std::unexpected(std::move(written.error()));
      // Counted after the write, so a row that failed is not in the tally.
      ++step.tally.declined;
    }
  }
  return {};
}

// The hook runs under the lock, so reports arrive with rising counts even when batches finish at
// the same time. It must not call advance on the same object, since std::mutex is not recursive.
void JudgeProgress::advance(std::uint64_t by) {
  std::lock_guard lock(mutex);
  done += by;
  if (hook) hook(done, total);
}

std::string backfill_judge_prompt_id(std::string_view slug, std::uint64_t run_number, std::uint32_t tier,
                                     std::size_t batch_index) {
  return fmt::format("d2-backfill-judge-{}-{}-{}-{}", slug, run_number, tier, batch_index);
}

Abstention judge_without_json_abstention(std::string_view slug, std::string_view cut_answer, std::uint64_t claims,
                                         std::string_view worker_provider) {
  Abstention abstention;
  abstention.stage = AbstentionStage::recognition;
  abstention.reason = AbstentionReason::malformed_output;
  abstention.subject = fmt::format("project:{}", slug);
  abstention.detail = fmt::format("the judge answered without JSON (got {}); {} claims stay unjudged", cut_answer,
                                  claims);
  abstention.worker_provider = std::string(worker_provider);
  return abstention;
}

ai::ModelCallRequest backfill_judge_request(std::string_view slug, std::uint64_t run_number, std::uint32_t tier,
                                            std::size_t batch_index, std::size_t threads) {
  json::object metadata;
  metadata.emplace("slug", slug);
  metadata.emplace("tier", tier);
  metadata.emplace("threads", static_cast<std::uint64_t>(threads));
  return ai::build_model_call_request(kJudgeStage, backfill_judge_prompt_id(slug, run_number, tier, batch_index),
                                      kJudgeOperation, std::move(metadata));
}

// The task is taken by value so that the coroutine frame owns its shared pointers; the references
// taken from them stay valid across the wait for the model.
boost::asio::awaitable<std::expected<JudgeTally, std::string>> judge_backfill_batch(JudgeBatchTask task) {
  const JudgeContext& context = *task.context;
  const std::vector<JudgePlanEntry>& entries = *task.entries;
  JudgeTally tally;

  const std::string prompt_id = backfill_judge_prompt_id(context.slug, context.run_number, task.tier, task.batch_index);

  std::vector<JudgeThreadItem> items;
  std::uint64_t claims = 0;
  for (std::size_t index : task.batch) {
    items.push_back(entries[index].item);
    // Counts the open claims, not all claims of the threads, as these are what a failed call
    // leaves unjudged.
    claims += entries[index].kept.size();
  }
  PromptTexts prompt = program_claims_prompt(context, items);

  ai::WorkerCall call;
  call.max_tokens = 4096;
  call.system = std::move(prompt.system);
  call.user = std::move(prompt.user);
  call.request =
      backfill_judge_request(context.slug, context.run_number, task.tier, task.batch_index, task.batch.size());
  const ai::WorkerResult result = co_await ai::run_model_call_judge(std::move(call), task.worker, task.host);

  // Carries only an error. Its default value means success, and the counts returned at the end
  // come from `tally`.
  std::expected<JudgeTally, std::string> outcome;
  if (!result) {
    tally.failed += claims;
    std::cerr << fmt::format("d2 backfill: the judge call for '{}' failed; {} claims stay unjudged: {}\n",
                             context.slug, claims, units_cut(ai::fmt_ai_error(result.error()), 160));
  } else {
    ++tally.model_calls;
    // A negative count cast to unsigned would turn into a huge number, so anything not above zero
    // adds nothing.
    tally.input_tokens += result->response.tokens_in > 0 ? static_cast<std::uint64_t>(result->response.tokens_in) : 0;
    std::optional<json::value> answer = ai::extract_json_answer(result->text);
    if (!answer) {
      tally.failed += claims;
      const Abstention abstention =
          judge_without_json_abstention(context.slug, units_cut(result->text, 100), claims, task.worker.name);
      auto recorded = ai::run_on_host(*task.host, [&](core::KlRuntime& runtime) {
        return record_abstention(runtime, context.intent_id, abstention, false);
      });
      // There are two layers of failure: the outer one is the host step itself, the inner one the
      // ledger write. Both end as plain text in the outcome.
      if (!recorded) {
        outcome = std::unexpected(recorded.error());
      } else if (!*recorded) {
        outcome = std::unexpected(recorded->error().display());
      }
    } else {
      core::TextMap<std::size_t> claim_entries;
      for (std::size_t index : task.batch) {
        // Only the kept claims are entered, so an answer about a claim the plan left out finds no
        // entry and is skipped.
        for (const std::string& key : entries[index].kept.texts()) claim_entries.insert_or_assign(key, index);
      }
      // Built from the prompt id that the request carries, so links and verdict rows point back to
      // this call.
      const std::string trace_ref = "meta:ai-trace:" + prompt_id;
      // The verdicts' rows reach the ledger as one gate batch.
      auto applied = ai::run_on_host(*task.host, [&](core::KlRuntime& runtime) {
        return core::gate_batched(*runtime.log, [&] {
          // The step holds references to locals of this coroutine, and the verdicts are counted
          // straight into `tally`. If the step fails, those counts are not returned.
          return apply_backfill_verdicts(
              runtime, VerdictStep{*answer, claim_entries, entries, tally, context, task.tier, trace_ref, task.rule});
        });
      });
      if (!applied) {
        outcome = std::unexpected(applied.error());
      } else if (!*applied) {
        outcome = std::unexpected(applied->error().display());
      }
    }
  }
  // Placed before the error return so that a failed batch also moves the progress on; otherwise
  // the done count would never reach the total.
  if (task.progress) task.progress->advance(task.batch.size());
  if (!outcome) co_return outcome;
  co_return tally;
}

}  // namespace ovik_kl::d2
