// The backfill judge's prompt, basis hash, batching, plan and verdicts: the pure pieces
// on hand-built records, the plan and the verdicts over a real ledger.

#include "kl/d2/follow_up/backfill_judge.hpp"

#include <algorithm>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/projects/claim_project_linking.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/text/mail_text.hpp"
#include "kl/d2/text/text_ops.hpp"
#include "kl/js/hex_text.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::put_claim;
using testing::put_row;
using testing::TestRuntime;

// Only the first `size` bytes of the buffer are turned to hex: EVP_MAX_MD_SIZE is room for the
// longest digest, while SHA-256 fills 32 bytes, which gives the 64 characters compared below.
std::string backfill_sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return js::hex_lower(std::span<const unsigned char>(digest, size));
}

// The description stays empty here, which is why the prompts below show "(none)" for it and the
// basis text holds `"description":""`. Each call makes its own SharedLinkIndex, but a copied
// context shares the pointer, so links added through one copy show up in the other.
JudgeContext osprey_context() {
  JudgeContext context;
  context.slug = "osprey-rollout";
  context.label = "Osprey Rollout";
  context.aliases = {"OR-2", "Osprey"};
  context.card = "Rev C boards ship in May";
  context.links = std::make_shared<SharedLinkIndex>();
  context.intent_id = "pass-1";
  context.run_number = 1;
  return context;
}

TEST(BackfillJudgePrompt, SystemAndUserTextBytes) {
  // Length and hash pin the system text together: the length is in UTF-16 units, the hash over the
  // bytes. Any change of wording, even one that keeps the length, needs a new hash here.
  EXPECT_EQ(js::utf16_length(backfill_judge_system_text()), 890U);
  EXPECT_EQ(backfill_sha256_hex(backfill_judge_system_text()),
            "1caa01623d579bab346f3fa0b137f560eb4088eaf8f2e0679706a039de5a2cde");

  const JudgeContext context = osprey_context();
  // The mail is `nullopt`, so the expected user text goes straight from the subject line to the
  // claims, with no mail section.
  const JudgeThreadItem thread{"Osprey rev C", {{"k-1", "Rev C ships in May", "rev C will ship in May"}}, std::nullopt};
  const PromptTexts one = program_claims_prompt(context, std::span(&thread, 1));
  EXPECT_EQ(one.system, backfill_judge_system_text());
  EXPECT_EQ(one.user,
            "PROGRAM: Osprey Rollout (slug osprey-rollout)\n"
            "ALSO CALLED: OR-2, Osprey\n"
            "DESCRIPTION: (none)\n"
            "CARD: Rev C boards ship in May\n"
            "=== thread 1 ===\n"
            "SUBJECT LINE: Osprey rev C\n"
            "CLAIMS:\n"
            "  {\"claim\":\"k-1\",\"sentence\":\"Rev C ships in May\",\"quote\":\"rev C will ship in May\"}\n"
            "=== end ===\n"
            "\n"
            "Return the JSON now.");

  JudgeContext bare = osprey_context();
  bare.aliases.clear();
  bare.card.clear();
  // With two threads the blocks follow each other directly: "=== thread 2 ===" stands on the line
  // right after the first "=== end ===", and the numbering starts at 1.
  const std::vector<JudgeThreadItem> two = {thread, {"Second", {{"k-2", "a", "b"}}, ""}};
  const std::string user = program_claims_prompt(bare, two).user;
  EXPECT_NE(user.find("ALSO CALLED: (nothing else)\nDESCRIPTION: (none)\nCARD: (none)\n"), std::string::npos);
  EXPECT_NE(user.find("=== end ===\n=== thread 2 ===\nSUBJECT LINE: Second\n"), std::string::npos);
}

TEST(BackfillJudgeBasis, HashTextAndWhatChangesIt) {
  JudgeContext context = osprey_context();
  const std::vector<std::string> claims = {"k-1", "k-2"};
  // The basis is a two-element array: the program with its keys in alphabetical order, then the
  // claim keys of the unit. The card is no part of it. Key order and spacing matter, since the
  // hash is taken over this text and is stored in the keys of the verdict rows.
  EXPECT_EQ(basis_text(context, claims),
            R"([{"aliases":["OR-2","Osprey"],"description":"","label":"Osprey Rollout","slug":"osprey-rollout"},["k-1","k-2"]])");
  const std::string hash = basis_hash(context, claims);
  EXPECT_EQ(hash, "0ec60883962f88bf1b714b42be4a70a0a74f0438afd9930d171f3820c1ea68ae");
  // A new card leaves the hash alone, so claims that were declined are not judged again just
  // because the card was rewritten. A changed description does give a new hash and so opens them
  // again.
  context.card = "another card";
  EXPECT_EQ(basis_hash(context, claims), hash);
  context.description = "boards";
  EXPECT_NE(basis_hash(context, claims), hash);
}

TEST(BackfillJudgeBasis, RejudgeFilterKeepsFreshAndChangedBasis) {
  const JudgeContext context = osprey_context();
  const JudgeUnit unit{"t-1", {"m-1"}, {"k-1", "k-2"}, 0};
  const std::string same = basis_hash(context, unit.claim_keys);
  DeclinedVerdictHashes declined;
  // Both claims of the unit were declined under its present basis, and only then is the whole unit
  // filtered out. The hash covers the full claim list of the unit, not a single claim.
  declined.slot("k-1").insert(same);
  declined.slot("k-2").insert(same);
  const core::OrderedTextSet none;
  EXPECT_TRUE(filter_units_to_rejudge(context, {unit}, none, declined).empty());
  // One fresh claim is enough to bring back the unit, although k-1 and k-2 both still carry the
  // matching hash.
  core::OrderedTextSet fresh;
  fresh.insert("k-2");
  EXPECT_EQ(filter_units_to_rejudge(context, {unit}, fresh, declined).size(), 1U);
  // k-2 now holds two hashes, the present one and another, and the unit comes back even so: having
  // the present hash among the declined ones does not by itself keep a unit out.
  declined.slot("k-2").insert("an-older-basis");
  EXPECT_EQ(filter_units_to_rejudge(context, {unit}, none, declined).size(), 1U);
  // A unit never declined and not fresh is not judged again either.
  EXPECT_TRUE(filter_units_to_rejudge(context, {JudgeUnit{"t-2", {}, {"k-9"}, 0}}, none, declined).empty());
}

TEST(BackfillJudgeCall, TheRequestNamesTheRunTierAndBatch) {
  // The arguments are slug, run, tier, batch and thread count, with four different numbers so that
  // a swapped pair would show. The intent id takes slug, run, tier and batch (1-2-0); the trace id
  // carries the run padded to four digits, and the thread count appears in the payload alone.
  const ai::ModelCallRequest request = backfill_judge_request("osprey-rollout", 1, 2, 0, 3);
  EXPECT_EQ(request.intent_id, "d2-backfill-judge-osprey-rollout-1-2-0");
  EXPECT_EQ(request.trace_id, "d2-backfill-judge-0001");
  EXPECT_EQ(request.intent_kind, "d2.backfill.judge");
  // The metadata keeps its keys in this order.
  EXPECT_EQ(js::js_stringify(request.payload), R"({"slug":"osprey-rollout","tier":2,"threads":3})");
  EXPECT_EQ(backfill_judge_request("lantern-pilot", 2, 3, 2, 1).intent_id, "d2-backfill-judge-lantern-pilot-2-3-2");
}

// One key serves as thread key and as the sole claim key. The mail is made of one-byte letters, so
// `mail_units` is its length in bytes as well as in UTF-16 units and steers the size estimate
// directly.
JudgePlanEntry backfill_entry_with_mail(std::string key, std::size_t mail_units) {
  JudgePlanEntry entry;
  entry.unit = {key, {}, {key}, 0};
  entry.kept.insert(key);
  entry.item = {"Subject " + key, {{key, "s", "q"}}, std::string(mail_units, 'm')};
  return entry;
}

TEST(BackfillJudgeBatches, CloseAtEightThreadsOrPastTheEstimate) {
  const JudgeContext context = osprey_context();
  std::vector<JudgePlanEntry> small;
  // Nine tiny entries stay far below the size limit, so the count alone closes the first batch:
  // eight go in and the ninth starts a new one. Batches hold positions in the entry list, not
  // copies of the entries.
  for (int i = 0; i < 9; ++i) small.push_back(backfill_entry_with_mail("k-" + std::to_string(i), 10));
  const auto batches = batch_judge_threads(small, context);
  ASSERT_EQ(batches.size(), 2U);
  EXPECT_EQ(batches[0], (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(batches[1], (std::vector<std::size_t>{8}));

  // Here the size decides. Entries of 24000 and 24000 units do not share a batch, while 24000 and
  // 10 do, so the result is {0} and {1, 2}. The order of the entries is kept; a later small one is
  // not moved forward to fill the first batch.
  const std::vector<JudgePlanEntry> large = {backfill_entry_with_mail("a", 24000), backfill_entry_with_mail("b", 24000),
                                             backfill_entry_with_mail("c", 10)};
  EXPECT_EQ(batch_judge_threads(large, context),
            (std::vector<std::vector<std::size_t>>{{0}, {1, 2}}));
  // No entries give no batches, rather than one empty batch that would lead to a call without
  // threads.
  EXPECT_TRUE(batch_judge_threads({}, context).empty());
}

// Fixture for the thread item, the plan and the verdicts. GoogleTest builds a new object for each
// test, so rows and abstentions of one test are not seen by the next, but they do pile up within a
// test that plans more than once.
class BackfillJudgeLedger : public ::testing::Test {
 protected:
  BackfillJudgeLedger()
      : rt_({"ENTITY_CLAIM_V6", "PROJECT_MARKER_V2", "CLAIM_PROJECT_LINK_V1", "CLAIM_PROJECT_VERDICT_V1",
             "ARTIFACT_V1", "ABSTENTION_V1"}) {}

  // The row key is the mail ref itself, the same string that units list in their mails and claims
  // cite. `raw` is the whole message with its header lines; subject and body are taken out of it
  // later.
  void mail(std::string_view ref, std::string_view raw) {
    put_row(rt_, ref, "artifact",
            js::js_stringify(boost::json::object{{"prospect_ref", "d2:prospect:p"}, {"raw_content", raw}}));
  }
  // The three texts of a claim are its sentence, its quote and the ref of the mail it cites. If a
  // key is given twice, the last text wins.
  JudgeContext context_with(std::initializer_list<std::pair<std::string, JudgeClaimText>> claims) {
    JudgeContext context = osprey_context();
    for (const auto& [key, text] : claims) context.claims.insert_or_assign(key, text);
    return context;
  }
  // Gives each abstention as "subject | detail", whichever plan call wrote it, so a test that
  // expects none must look before a later call adds one.
  std::vector<std::string> abstention_details() {
    std::vector<std::string> out;
    for (const auto& row : fsl::current_rows_of_schema(rt_.log().index(), "abstention")) {
      out.push_back(fsl::row_field_text(*row, "subject") + " | " + fsl::row_field_text(*row, "detail"));
    }
    return out;
  }

  TestRuntime rt_;
};

TEST_F(BackfillJudgeLedger, ThreadItemShowsMailOnlyForFewClaimsAndCutsIt) {
  const JudgeContext context = context_with({{"k-1", {"Rev C", "rev c", "m-1"}}});
  core::OrderedTextSet kept;
  kept.insert("k-1");
  // A body whose normalised mail text is exactly `units` long.
  auto raw_of = [](std::size_t units) {
    // Each body line is 16 units long, so the search starts at units / 16 lines and takes lines
    // away until the normalised text is at least 4 units short; single letters then fill it up to
    // the exact length. `units` must leave room for the normalised text without body lines,
    // because `lines` is unsigned and would wrap below zero.
    std::string body;
    std::string raw;
    for (std::size_t lines = units / 16;; --lines) {
      body.clear();
      for (std::size_t i = 0; i < lines; ++i) body += "the boards ship\n";
      raw = "Subject: Osprey rev C\n\n" + body;
      if (js::utf16_length(normalize_mail_text(raw)) + 4 <= units) break;
    }
    while (js::utf16_length(normalize_mail_text(raw)) < units) raw += "x";
    return raw;
  };
  // The two mails sit on either side of the cut: 6000 units are shown whole, 6001 are cut to 6000
  // and marked as truncated.
  mail("m-6000", raw_of(6000));
  mail("m-6001", raw_of(6001));
  JudgeThreadItem item = judge_thread_item(rt_.runtime(), {"t", {"m-6000"}, {"k-1"}, 0}, kept, context);
  EXPECT_EQ(item.subject, "Osprey rev C");
  ASSERT_TRUE(item.mail.has_value());
  EXPECT_EQ(*item.mail, normalize_mail_text(raw_of(6000)));
  EXPECT_EQ(js::utf16_length(*item.mail), 6000U);
  // The unit has two claim keys but only k-1 is kept. What decides whether mail is shown is the
  // number of claims in the thread, not the number still to be judged. The `substr` below counts
  // bytes, which matches UTF-16 units only because the text is plain ASCII.
  item = judge_thread_item(rt_.runtime(), {"t", {"m-6001"}, {"k-1", "k-2"}, 0}, kept, context);
  ASSERT_TRUE(item.mail.has_value());
  EXPECT_EQ(*item.mail, normalize_mail_text(raw_of(6001)).substr(0, 6000) + "\n[mail truncated]");
  // Two claim keys: the thread's last three mails, oldest first.
  for (const char* ref : {"m-a", "m-b", "m-c", "m-d"}) mail(ref, std::string("Subject: Osprey\n\nbody of ") + ref);
  item = judge_thread_item(rt_.runtime(), {"t", {"m-a", "m-b", "m-c", "m-d"}, {"k-1", "k-2"}, 0}, kept, context);
  ASSERT_TRUE(item.mail.has_value());
  EXPECT_EQ(*item.mail, normalize_mail_text("Subject: Osprey\n\nbody of m-b") + "\n\n" +
                            normalize_mail_text("Subject: Osprey\n\nbody of m-c") + "\n\n" +
                            normalize_mail_text("Subject: Osprey\n\nbody of m-d"));
  // Three claim keys in the thread: no mail, whatever was kept.
  item = judge_thread_item(rt_.runtime(), {"t", {"m-6000"}, {"k-1", "k-2", "k-3"}, 0}, kept, context);
  EXPECT_FALSE(item.mail.has_value());
  core::OrderedTextSet missing;
  missing.insert("k-gone");
  // A kept key must have its text in `context.claims`; otherwise the item cannot be built and the
  // call throws. The plan keeps to this by leaving out unknown keys such as k-outside in the next
  // test before it builds the item.
  EXPECT_THROW(judge_thread_item(rt_.runtime(), {"t", {}, {"k-gone"}, 0}, missing, context), InternalFault);
}

TEST_F(BackfillJudgeLedger, PlanSkipsLinkedDeclinedAndUnlinkedAndRecordsOverSize) {
  // Each claim takes a different way out: k-linked has a link, k-unlinked was taken off the
  // program, k-outside has no text in the context, and k-open alone remains. For k-big the 800000
  // letters alone come to 4096 + 800000 / 4 = 204096 tokens, above the limit of 183500.
  JudgeContext context = context_with({{"k-linked", {"a", "a", "m-1"}},
                                       {"k-unlinked", {"b", "b", "m-1"}},
                                       {"k-open", {"c", "c", "m-1"}},
                                       {"k-big", {std::string(800000, 'x'), "q", "m-9"}}});
  ClaimProjectLink linked;
  linked.key = "d2:link:k-linked:osprey-rollout";
  linked.claim_ref = "k-linked";
  linked.project_slug = "osprey-rollout";
  group_record_by_key(context.links->index, linked);
  context.links->index.unlinked.slot("k-unlinked").insert("osprey-rollout");

  const std::vector<JudgeUnit> units = {{"t-1", {}, {"k-linked", "k-open", "k-outside", "k-unlinked"}, 0},
                                        {"t-big", {}, {"k-big"}, 0}};
  PlanTally tally;
  auto plan = backfill_judge_plan(rt_.runtime(), units, context, "provider-x", tally);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->size(), 1U);
  EXPECT_EQ((*plan)[0].kept.texts(), std::vector<std::string>{"k-open"});
  // The hash is taken over all four claim keys of the unit, not just the kept k-open. Hashing only
  // the kept ones would change the basis whenever a claim is linked, and earlier declines would no
  // longer match.
  EXPECT_EQ((*plan)[0].basis_hash, basis_hash(context, units[0].claim_keys));
  // candidates = kept + unlinked (declined); the linked and unknown claims are not counted.
  EXPECT_EQ(tally.candidates, 3U);
  // The three candidates are k-open, k-big and k-unlinked, so a thread that is too large still
  // counts as a candidate besides counting as failed. It leaves an abstention and does not make
  // the plan itself fail.
  EXPECT_EQ(tally.declined, 1U);
  EXPECT_EQ(tally.failed, 1U);
  EXPECT_EQ(abstention_details(),
            std::vector<std::string>{
                "project:osprey-rollout | thread t-big does not fit one judge prompt (1 claims); it was not sent"});

  // Declined under the same basis: not shown again.
  put_row(rt_, "d2:verdict:k-open:osprey-rollout:" + (*plan)[0].basis_hash, "claim-project-verdict",
          R"({"claim_ref":"k-open","project_slug":"osprey-rollout","verdict":"declined","rule":"judge-thread/v1",)"
          R"("basis":{"tier":2},"rationale":"r","ai_trace_ref":"t"})",
          fsl::Epistemic::inferred);
  PlanTally again;
  // Only t-1 is planned again, so t-big adds no second abstention. The decline is found through
  // the ledger row just written, whose key ends in the basis hash, and with k-open gone the thread
  // has nothing left to ask.
  auto second = backfill_judge_plan(rt_.runtime(), std::span(units).first(1), context, "provider-x", again);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->empty());
}

TEST_F(BackfillJudgeLedger, AThreadWhosePromptFillsTheBudgetExactlyIsPlannedAndOneUnitMoreIsNot) {
  const JudgeUnit unit{"t-edge", {}, {"k-edge"}, 0};
  core::OrderedTextSet kept;
  kept.insert("k-edge");
  // 4096 + L / 4 = 183500 tokens: a prompt of L = 717616 UTF-16 units.
  auto context_of_size = [&](std::size_t units) {
    JudgeContext context = context_with({{"k-edge", {"", "q", "m-9"}}});
    // The prompt is first measured with an empty sentence, then the sentence is filled with the
    // missing units. An "x" needs no JSON escape, so each adds exactly one unit and the prompt
    // comes out at `units`. The unit has no mails, so nothing else adds to the size.
    const PromptTexts bare = program_claims_prompt(context, std::vector<JudgeThreadItem>{
                                                                judge_thread_item(rt_.runtime(), unit, kept, context)});
    const std::size_t base = js::utf16_length(bare.system) + js::utf16_length(bare.user);
    context.claims.insert_or_assign("k-edge", JudgeClaimText{std::string(units - base, 'x'), "q", "m-9"});
    return context;
  };
  PlanTally fits;
  auto planned = backfill_judge_plan(rt_.runtime(), std::span(&unit, 1), context_of_size(717616), "provider-x", fits);
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(planned->size(), 1U);
  EXPECT_EQ(fits.failed, 0U);
  EXPECT_TRUE(abstention_details().empty());

  PlanTally over;
  // One unit more gives 717617 / 4 = 179404.25, so 183500.25 tokens. The quarter has to count: an
  // estimate rounded down would still be 183500 and let the thread in.
  planned = backfill_judge_plan(rt_.runtime(), std::span(&unit, 1), context_of_size(717617), "provider-x", over);
  ASSERT_TRUE(planned.has_value());
  EXPECT_TRUE(planned->empty());
  EXPECT_EQ(over.failed, 1U);
  EXPECT_EQ(abstention_details(),
            std::vector<std::string>{
                "project:osprey-rollout | thread t-edge does not fit one judge prompt (1 claims); it was not sent"});
}

TEST_F(BackfillJudgeLedger, VerdictsLinkGroundedQuotesAndRecordDeclines) {
  mail("m-1", "Subject: Osprey\n\nfirst mail");
  mail("m-2", "Subject: Re: Osprey\n\nWe said the rev C boards will ship in May, as planned.");
  JudgeContext context = context_with({{"k-1", {"Rev C ships", "rev c boards", "m-1"}},
                                       {"k-2", {"Lunch", "lunch on friday", "m-1"}},
                                       {"k-3", {"Short", "short", "m-1"}},
                                       {"k-4", {"Own quote", "the claim's own quote text", "m-1"}}});
  JudgePlanEntry entry;
  // The last value, 1, marks a unit from the recall list, and it comes back as the candidate rule
  // "participants" in the basis of the link.
  entry.unit = {"t-1", {"m-1", "m-2"}, {"k-1", "k-2", "k-3", "k-4"}, 1};
  for (const char* key : {"k-1", "k-2", "k-3", "k-4"}) entry.kept.insert(key);
  entry.basis_hash = basis_hash(context, entry.unit.claim_keys);
  entry.item = {"Osprey", {{"k-4", "Own quote", "the claim's own quote text"}},
                "We said the rev C boards will ship in May, as planned."};
  // The grounding text is derived from the item, so the item must be complete first. It includes
  // the claim's own quote for k-4, which stands in neither mail.
  entry.grounding = thread_grounding_text(entry.item);
  const std::vector<JudgePlanEntry> entries = {entry};
  // Maps a claim key to the position of its entry in `entries`. The answer also names k-unknown,
  // which is missing here, so the judge cannot bring in a claim it was not asked about.
  core::TextMap<std::size_t> claim_entries{{"k-1", 0}, {"k-2", 0}, {"k-3", 0}, {"k-4", 0}};
  const std::string long_why(400, 'w');
  // The answer mixes cases on purpose: k-1 has spaces around its quote and is both accepted and
  // declined, k-3 gives a fragment of only 15 units, k-4 quotes its claim in other letter case,
  // and k-2 is declined twice.
  const auto answer = js::parse_json(
      R"({"belongs":[{"claim":"k-1","quote":" rev C boards will ship in May ","why":")" + long_why +
      R"("},{"claim":"k-3","quote":"oards will ship","why":"short"},{"claim":"k-4","quote":"The claim's OWN quote text","why":"own"},)"
      R"({"claim":"k-unknown","quote":"rev C boards will ship in May","why":"x"}],)"
      R"("declined":[{"claim":"k-2","why":")" + long_why + R"("},{"claim":"k-1","why":"both"},{"claim":"k-2","why":")" + long_why +
      R"("}]})");
  ASSERT_TRUE(answer.has_value());
  JudgeTally tally;
  auto applied = apply_backfill_verdicts(
      rt_.runtime(), VerdictStep{*answer, claim_entries, entries, tally, context, 3, "meta:ai-trace:x", "judge-recall/v1"});
  ASSERT_TRUE(applied.has_value()) << applied.error().display();
  // The 2 agrees with the links for k-1 and k-4, and the 3 with the three declined entries, the
  // repeated k-2 included, although only two verdict rows remain at the end.
  EXPECT_EQ(tally, (JudgeTally{2, 3, 0, 1, 0, 0}));

  const ProjectLinkIndex& index = context.links->index;
  const std::vector<ClaimProjectLink> first = map_get_cloned_list(index.links, "k-1");
  ASSERT_EQ(first.size(), 1U);
  // k-1 cites m-1, but its link cites m-2, the mail in which the judge's quote was found.
  EXPECT_EQ(first[0].cited_ref, "m-2");
  const std::string raw = "Subject: Re: Osprey\n\nWe said the rev C boards will ship in May, as planned.";
  // Spans count UTF-16 units in the raw message, headers included. The header and blank line take
  // 21 units and "We said the " 12, so the quote runs from 33 to 62, end exclusive.
  const double start = static_cast<double>(js::utf16_length(raw.substr(0, raw.find("rev C"))));
  EXPECT_EQ(first[0].cited_span, (std::pair<double, double>{start, start + 29}));
  EXPECT_EQ(first[0].cited_quote, "rev C boards will ship in May");
  EXPECT_EQ(first[0].rationale, std::string(300, 'w'));
  EXPECT_EQ(js::js_stringify(first[0].basis),
            R"({"tier":3,"candidate_rule":"participants","ai_trace_ref":"meta:ai-trace:x","basis_hash":")" +
                entry.basis_hash + R"("})");
  const std::vector<ClaimProjectLink> own = map_get_cloned_list(index.links, "k-4");
  ASSERT_EQ(own.size(), 1U);
  // The quote for k-4 is in no mail, so the link falls back to the mail the claim cites and has
  // the empty span 0 to 0.
  EXPECT_EQ(own[0].cited_ref, "m-1");
  EXPECT_EQ(own[0].cited_span, (std::pair<double, double>{0, 0}));

  // One current verdict row per claim and basis, the why cut to 300 units.
  std::vector<std::string> verdicts;
  // Each row becomes its key, the first five letters of the rationale and its length. The rows are
  // sorted before the comparison, so their order in the ledger does not matter.
  for (const auto& row : fsl::current_rows_of_schema(rt_.log().index(), "claim-project-verdict")) {
    verdicts.push_back(fsl::row_field_text(*row, "_key") + " " + fsl::row_field_text(*row, "rationale").substr(0, 5) +
                       " " + std::to_string(fsl::row_field_text(*row, "rationale").size()));
  }
  std::ranges::sort(verdicts);
  EXPECT_EQ(verdicts, (std::vector<std::string>{"d2:verdict:k-1:osprey-rollout:" + entry.basis_hash + " both 4",
                                                "d2:verdict:k-2:osprey-rollout:" + entry.basis_hash + " wwwww 300"}));
}

// Fixture for gathering threads. Envelopes, addresses and claims are ledger rows, while links go
// straight into `links_`, so a test can remove a link without touching the ledger.
class BackfillCandidateLedger : public ::testing::Test {
 protected:
  BackfillCandidateLedger()
      : rt_({"ENTITY_CLAIM_V6", "ARTIFACT_ENVELOPE_V2", "ARTIFACT_ADDRESSES_V1", "PROSPECT_V1"}) {}

  void envelope(std::string_view ref, std::string_view thread, std::string_view sent_at) {
    put_row(rt_, "d2:envelope:" + std::string(ref), "artifact-envelope",
            js::js_stringify(boost::json::object{{"artifact_ref", ref}, {"sent_at", sent_at}, {"thread_key", thread}}),
            fsl::Epistemic::observed, 2);
  }
  void addresses(std::string_view ref, std::initializer_list<std::string_view> list) {
    boost::json::array items;
    for (std::string_view address : list) items.push_back(boost::json::object{{"header", "to"}, {"address", address}});
    put_row(rt_, "d2:addresses:" + std::string(ref), "artifact-addresses",
            js::js_stringify(boost::json::object{{"artifact_ref", ref}, {"addresses", std::move(items)}}),
            fsl::Epistemic::observed);
  }
  /// A claim of the mail; with a link kind, linked to the program by a link of that kind.
  void claim(std::string_view key, std::string_view ref, std::string_view link_kind = "") {
    // An empty `ref` makes a claim that cites no mail; it ends up under the empty thread key with
    // no mails. The link kind matters, because not each kind makes a thread a candidate.
    put_claim(rt_, key, R"({"cited_ref":")" + std::string(ref) + R"("})");
    if (link_kind.empty()) return;
    ClaimProjectLink link;
    link.key = "d2:link:" + std::string(key) + ":osprey-rollout";
    link.claim_ref = key;
    link.project_slug = "osprey-rollout";
    link.evidence_kind = link_kind;
    group_record_by_key(links_, link);
  }
  // The evidence context is built anew from the ledger on each call, so rows and links changed
  // between two calls both take effect.
  BackfillCandidates gather() {
    return gather_backfill_candidates(rt_.runtime(), "osprey-rollout", links_, claim_evidence_context(rt_.runtime()));
  }
  static std::vector<std::string> unit_lines(const std::vector<JudgeUnit>& units) {
    std::vector<std::string> out;
    for (const JudgeUnit& unit : units) {
      std::string line = unit.thread_key + " " + std::to_string(unit.list) + " mails:";
      for (const std::string& mail : unit.mails) line += " " + mail;
      line += " claims:";
      for (const std::string& key : unit.claim_keys) line += " " + key;
      out.push_back(line);
    }
    return out;
  }

  TestRuntime rt_;
  ProjectLinkIndex links_;
};

TEST_F(BackfillCandidateLedger, AnchoredAndRecallThreadsInTheirOrder) {
  put_row(rt_, "d2:prospect:box", "prospect", R"({"name":"Owner","handles":["me@x.io"]})");
  envelope("m-a1", "t-a", "2024-03-01T00:00:00Z");
  envelope("m-a2", "t-a", "2024-03-02T00:00:00Z");
  envelope("m-0", "t-0", "2024-03-02T00:00:00Z");
  envelope("m-b", "t-b", "2024-02-01T00:00:00Z");
  envelope("m-c", "t-c", "2024-02-05T00:00:00Z");
  envelope("m-d", "t-d", "2024-04-01T00:00:00Z");
  // p1 and p2 are on different mails of t-a, yet t-b is recalled for sharing both: people are
  // pooled over a thread, not compared mail by mail.
  addresses("m-a1", {"me@x.io", "p1@x.io"});
  addresses("m-a2", {"p2@x.io"});
  addresses("m-b", {"p1@x.io", "p2@x.io", "me@x.io"});
  addresses("m-c", {"p1@x.io", "me@x.io"});
  addresses("m-d", {"p1@x.io"});
  // k-a2 has no link, but k-a1 in the same thread does, and the unit takes in all claims of the
  // thread. The newest mail of t-a was sent at the same moment as that of t-0, so the thread key
  // breaks the tie.
  claim("k-a2", "m-a2");
  claim("k-a1", "m-a1", "name-match");
  claim("k-0", "m-0", "term");
  claim("k-b", "m-b");
  claim("k-c", "m-c");
  // Links of the kinds "judge" and "pair" do not anchor a thread, so t-d is missing from the
  // thread list although both of its claims are linked.
  claim("k-d", "m-d", "judge");
  claim("k-d2", "m-d", "pair");
  claim("k-loose", "m-loose", "read");
  claim("k-none", "", "authored");

  const BackfillCandidates candidates = gather();
  // Newest first, ties by thread key; the unenveloped threads (no send time) last.
  EXPECT_EQ(unit_lines(candidates.thread_units),
            (std::vector<std::string>{"t-0 0 mails: m-0 claims: k-0", "t-a 0 mails: m-a1 m-a2 claims: k-a1 k-a2",
                                      " 0 mails: claims: k-none", "m-loose 0 mails: m-loose claims: k-loose"}));
  // t-b shares p1 and p2; t-c only p1 (the owner's address does not count); t-d only p1.
  EXPECT_EQ(unit_lines(candidates.recall_units), (std::vector<std::string>{"t-b 1 mails: m-b claims: k-b"}));
  EXPECT_EQ(candidates.thread_truncated, 0U);
}

TEST_F(BackfillCandidateLedger, ThreadListIsCappedAtOneHundred) {
  for (int i = 0; i < 130; ++i) {
    const std::string n = fmt::format("{:03}", i);
    // The seconds repeat after 60, so seconds 0 to 9 have three threads each and 10 to 59 have
    // two. The 100 newest are exactly those of seconds 10 to 59, and the 30 of seconds 0 to 9 fall
    // off. Second 59 belongs to t-059 and t-119, and the lower key comes first.
    envelope("m-" + n, "t-" + n, "2024-01-01T00:00:" + fmt::format("{:02}", i % 60) + "Z");
    claim("k-" + n, "m-" + n, "name-match");
  }
  // An oldest anchored thread falls off the list, but its people still recall a thread.
  addresses("m-000", {"px@x.io", "py@x.io"});
  envelope("m-r", "t-r", "2024-01-01T00:00:00Z");
  addresses("m-r", {"px@x.io", "py@x.io"});
  claim("k-r", "m-r");
  BackfillCandidates candidates = gather();
  EXPECT_EQ(candidates.thread_units.size(), 100U);
  EXPECT_EQ(candidates.thread_truncated, 30U);
  EXPECT_EQ(candidates.thread_units.front().thread_key, "t-059");
  EXPECT_FALSE(std::ranges::any_of(candidates.thread_units,
                                   [](const JudgeUnit& unit) { return unit.thread_key == "t-000"; }));
  EXPECT_EQ(unit_lines(candidates.recall_units), std::vector<std::string>{"t-r 1 mails: m-r claims: k-r"});
  // Taking away the links of k-000 to k-030 leaves 130 - 31 = 99 anchored threads, one below the
  // cap, so nothing is cut off any more.
  links_.links.erase("k-000");
  for (int i = 1; i < 31; ++i) links_.links.erase(fmt::format("k-{:03}", i));
  candidates = gather();
  EXPECT_EQ(candidates.thread_units.size(), 99U);
  EXPECT_EQ(candidates.thread_truncated, 0U);
}

}  // namespace
}  // namespace ovik_kl::d2
