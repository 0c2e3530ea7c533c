/*
 * Drives the read stages from a batch of mails to the model call each stage would make, and
 * through the ways a batch ends without one. A prospect read carries the shared state: batches,
 * markers, the remaining count and the abstained flag, which builds and failure handlers update in
 * place. Identity comes first, since claims are built only for a batch marked as answered, and
 * joins look at the claims written for it. A build result has two layers: the outer one tells of
 * an error, the inner one is empty when there is nothing to ask. The remaining tests cover the
 * pieces the builds rest on, such as the answer budget, the choice of known entries and the error
 * texts.
 */
#include "kl/d2/read/read_stages.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/intake/header_addresses.hpp"
#include "kl/d2/tests/support/contact_ledger.hpp"
#include "kl/d2/tests/support/read_stage_fixtures.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/d2/text/utf16_views.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::abstention_rows;
using testing::AbstentionLine;
using testing::marker;
using testing::prospect_read;
using testing::two_mail_batch;

// "<subject>|<attempts>" of each current abstention-retry counter, in the order its key
// was first written.
std::vector<std::string> stage_retry_counters(const core::KlRuntime& runtime) {
  std::vector<std::string> counters;
  for (const core::fsl::SharedRow& row : core::fsl::current_rows_of_schema(runtime.log->index(), "abstention-retry")) {
    counters.push_back(core::fsl::row_field_text(*row, "subject") + "|" +
                       core::fsl::row_field_text(*row, "attempts"));
  }
  return counters;
}

// The cases fit an estimate of one token for four units, rounded up, taken from 183500. The rest
// is capped at 8192 and refused below 4096. For 702000 units the estimate is 175500, which leaves
// 8000. For 690000 it leaves 11000, so the cap applies. In the last case the extra unit raises the
// estimate from 179404 to 179405, leaving 4095, one too few.
TEST(ReadingBudget, AnswerLimitFollowsThePromptEstimate) {
  struct Case {
    std::size_t units;
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {40000, 8192},
      {690000, 8192},
      {4 * (183500 - 8192), 8192},
      {702000, 8000},
      {4 * (183500 - 5000), 5000},
      {4 * (183500 - 4096), 4096},      // the estimate plus the floor is exactly the ceiling
      {4 * (183500 - 4096) + 1, std::nullopt},  // one unit more does not fit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    // The split between system and user text does not matter; a character outside the
    // BMP counts two units.
    std::string user(c.units - 2 - 10, 'x');
    // Four bytes that count as two units. With the 10 units of system text and c.units - 12 of x,
    // the prompt comes to exactly c.units, which the boundary cases depend on.
    user += "\xF0\x9F\x98\x80";
    EXPECT_EQ(reading_budget(std::string(10, 's'), user), c.limit);
  }
}

TEST(SelectKnownEntries, RanksHandlesBeforeNamesThenRefsThenSlug) {
  // The last number of each marker breaks ties within a rank. bo-kim leads with only 1 because its
  // address is in the batch. The name matches and the header marker share the next rank, so
  // ann-lee with 5, cy-park with 3 and brindle with 2 follow in that order.
  std::vector<MarkerRecord> candidates{
      marker("ann-lee", "Ann Lee", EntityKind::person, {}, 5),
      marker("bo-kim", "Bo Kim", EntityKind::person, {"bo@kim.example"}, 1),
      marker("brindle", "Brindle Corp", EntityKind::org, {}, 2),
      marker("io", "Io Co", EntityKind::org, {}, 9),          // a token of two units is no name match
      marker("cy-park", "Cy Park", EntityKind::person, {}, 3),  // not named, but a header marker
      marker("dee-wu", "Dee Wu", EntityKind::person, {}, 7),  // nowhere in the batch
  };
  // This listing gives ann-lee the org member with Brindle's label in the expected text below.
  candidates[2].contains.insert("ann-lee");
  ReadBatch batch = two_mail_batch("Ann Lee of Brindle wrote to io.", {"bo@kim.example"});
  core::OrderedTextSet slugs;
  slugs.insert("cy-park");

  KnownSelection selection = select_known_entries(candidates, batch.addresses, batch.text, slugs);

  std::vector<std::string> order;
  for (const KnownEntry& entry : selection.entries) order.push_back(js::js_stringify(record_json(entry)));
  EXPECT_EQ(order, (std::vector<std::string>{
                       R"({"slug":"bo-kim","label":"Bo Kim","entity_kind":"person","aliases":["Bo Kim"],"handles":["bo@kim.example"]})",
                       R"({"slug":"ann-lee","label":"Ann Lee","entity_kind":"person","aliases":["Ann Lee"],"handles":[],"org":"Brindle Corp"})",
                       R"({"slug":"cy-park","label":"Cy Park","entity_kind":"person","aliases":["Cy Park"],"handles":[]})",
                       R"({"slug":"brindle","label":"Brindle Corp","entity_kind":"org","aliases":["Brindle Corp"],"handles":[]})",
                   }));
  // Only entries cut by the cap are counted. io and dee-wu are missing from the selection too, but
  // they never qualified, so the count stays at 0.
  EXPECT_EQ(selection.left_out, 0u);
}

TEST(SelectKnownEntries, AnOrganisationWithoutALabelGivesNoOrg) {
  std::vector<MarkerRecord> candidates{
      marker("ann-lee", "Ann Lee", EntityKind::person, {}, 1),
      marker("unnamed-org", "", EntityKind::org, {}, 1),
  };
  // The organisation lists Ann but has an empty label, so the org member is left out of her record
  // altogether and not written as an empty string.
  candidates[1].contains.insert("ann-lee");
  ReadBatch batch = two_mail_batch("Ann Lee wrote.", {});
  KnownSelection selection = select_known_entries(candidates, batch.addresses, batch.text, {});
  ASSERT_FALSE(selection.entries.empty());
  EXPECT_EQ(js::js_stringify(record_json(selection.entries.front())),
            R"({"slug":"ann-lee","label":"Ann Lee","entity_kind":"person","aliases":["Ann Lee"],"handles":[]})");
}

TEST(SelectKnownEntries, AnEntrysOrganisationIsTheFirstCandidateOrgListingIt) {
  // Three organisations list Ann. zeta comes first here although alpha sorts first by slug and
  // nowhere has the highest number, so only a choice by candidate order gives Zeta Ltd.
  std::vector<MarkerRecord> candidates{
      marker("zeta", "Zeta Ltd", EntityKind::org, {"desk@zeta.example"}, 1),
      marker("ann", "Ann Lee", EntityKind::person, {"ann@lee.example"}, 3),
      marker("alpha", "Alpha Co", EntityKind::org, {"desk@alpha.example"}, 2),
      marker("nowhere", "Nowhere Org", EntityKind::org, {}, 9),  // not KNOWN, still an org that lists Ann
  };
  candidates[3].contains.insert("ann");
  candidates[0].contains.insert("ann");
  candidates[2].contains.insert("ann");
  candidates[2].contains.insert("alpha");  // an org is never its own organisation
  ReadBatch batch = two_mail_batch("hello", {"desk@zeta.example", "ann@lee.example", "desk@alpha.example"});

  KnownSelection selection = select_known_entries(candidates, batch.addresses, batch.text, {});
  std::vector<std::string> orgs;
  // The dash stands for an entry without an organisation, which keeps that apart from an
  // organisation with an empty label.
  for (const KnownEntry& entry : selection.entries) orgs.push_back(entry.slug + ":" + entry.org.value_or("-"));
  // Candidate order, not slug order, picks Ann's organisation.
  EXPECT_EQ(orgs, (std::vector<std::string>{"ann:Zeta Ltd", "alpha:-", "zeta:-"}));
}

TEST(SelectKnownEntries, CapsAtFortyAndSaysHowManyWereLeftOut) {
  // One count at the cap and one just above it: 40 must pass whole and without a message, 41 must
  // lose exactly one.
  for (std::size_t count : {std::size_t{40}, std::size_t{41}}) {
    SCOPED_TRACE(count);
    std::vector<MarkerRecord> candidates;
    ReadBatch batch = two_mail_batch("hello", {});
    // Counts down from count - 1 to 0 without letting the unsigned index wrap, since the test
    // comes before the decrement. Candidates therefore arrive in reverse slug order, and p00 can
    // only come first if the selection sorts them.
    for (std::size_t i = count; i-- > 0;) {
      std::string address = fmt::format("p{:02}@example.com", i);
      // Label and number are the same for all, and each is reached by its own address, so the slug
      // is the only thing left to rank by. With 41 candidates that makes p40 the one dropped.
      candidates.push_back(marker(fmt::format("p{:02}", i), "P", EntityKind::person, {address}, 1));
      batch.addresses.insert(address);
    }
    KnownSelection selection = select_known_entries(candidates, batch.addresses, batch.text, {});
    ASSERT_EQ(selection.entries.size(), 40u);
    EXPECT_EQ(selection.entries.front().slug, "p00");
    EXPECT_EQ(selection.entries.back().slug, "p39");
    EXPECT_EQ(selection.left_out, count - 40);

    ::testing::internal::CaptureStderr();
    report_known_cap(selection.left_out, batch);
    // Nothing is printed when none were left out. With 41 candidates the line says "1 candidates",
    // as the wording does not change for a single one.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              count == 40 ? "" : "d2 read: KNOWN capped at 40 for batch d2-artifact-m1 \u2014 1 candidates left out\n");
  }
}

TEST(IdentityStageBuild, AsksWithinTheBudgetUnderTheStagePromptId) {
  testing::TestRuntime test({"ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
  auto read = prospect_read(two_mail_batch("Short mail.", {}));
  read->known_markers = {marker("ann-lee", "Ann Lee", EntityKind::person, {"ann@lee.example"}, 1)};
  // Puts the marker's address in the batch. The mail text does not name Ann, so this is what
  // brings her into the known entries.
  read->batches[0].addresses.insert("ann@lee.example");

  auto built = identity_stage_build(test.runtime(), *read, 0);

  // Both layers are checked before the double dereference below: the first for an error, the
  // second for a build that found nothing to ask.
  ASSERT_TRUE(built && *built);
  const StageCall* call = own_stage_call(**built, ReadStageKind::identity);
  ASSERT_NE(call, nullptr);
  // A call is handed out only under its own stage kind; asking for another kind gives null.
  EXPECT_EQ(own_stage_call(**built, ReadStageKind::claims), nullptr);
  // The id is made of the stage prefix, the prospect key and the first mail's key with dashes for
  // colons, and a fingerprint of the batch's refs. Taking the refs in keeps batches that start
  // with the same mail but hold different ones apart.
  std::string id = "d2-identity-v4-d2-prospect-p1-d2-artifact-m1-" + refs_fingerprint(read->batches[0].refs);
  EXPECT_EQ(call->intent_id, id);
  EXPECT_EQ(call->answer_limit, 8192u);
  EXPECT_EQ(call->request.intent_id, id);
  EXPECT_EQ(call->request.trace_id, "d2-s3-recognition-0001");
  EXPECT_EQ(call->request.intent_kind, "d2.read-identity");
  // The batch number in the payload is 2 although the build was asked for index 0, so it is not
  // the index.
  EXPECT_EQ(js::js_stringify(call->request.payload), R"({"prospect":"d2:prospect:p1","batch":2})");
  ASSERT_EQ(call->known.size(), 1u);
  EXPECT_NE(call->user.find(R"({"slug":"ann-lee")"), std::string::npos);
  EXPECT_TRUE(abstention_rows(test.runtime()).empty());
}

TEST(IdentityStageBuild, APromptThatDoesNotFitAbstainsOverSize) {
  testing::TestRuntime test({"ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
  // The mail alone is estimated at 183500 tokens, the whole ceiling, so nothing is left for an
  // answer whatever else the prompt holds.
  auto read = prospect_read(two_mail_batch(std::string(4 * 183500, 'x'), {}));
  // Five mails are outstanding before the build. The two in this batch are settled by abstaining,
  // so 3 must be left.
  read->read->state.remaining = 5;
  std::vector<std::uint64_t> progress;
  read->progress = [&](std::uint64_t remaining) { progress.push_back(remaining); };

  ::testing::internal::CaptureStderr();
  auto built = identity_stage_build(test.runtime(), *read, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Not fitting is an outcome and not an error, so the outer result holds and only the inner one
  // is empty. Testing just the outer layer would take this for a call to make.
  ASSERT_TRUE(built);
  EXPECT_FALSE(*built);
  std::string id = "d2-identity-v4-d2-prospect-p1-d2-artifact-m1-" + refs_fingerprint(read->batches[0].refs);
  std::string detail = "prompt-too-large: YOU + KNOWN + observation left less than 4096 tokens for the answer";
  // The prospect gets a row besides the two mails, all under the intent id the call would have
  // had. Only the mails count towards the remaining total.
  EXPECT_EQ(abstention_rows(test.runtime()), (std::vector<AbstentionLine>{
                                                 {"identity:d2:prospect:p1", "over-size", detail, id},
                                                 {"identity:d2:artifact:m1", "over-size", detail, id},
                                                 {"identity:d2:artifact:m2", "over-size", detail, id},
                                             }));
  // Progress is reported once for the whole batch with the new total, not once per mail.
  EXPECT_EQ(progress, std::vector<std::uint64_t>{3});
  EXPECT_TRUE(read->read->state.abstained);
  EXPECT_EQ(read->read->state.remaining, 3u);
  // Counted, so that a batch that never fits settles instead of being read again forever.
  EXPECT_EQ(stage_retry_counters(test.runtime()),
            (std::vector<std::string>{"identity:d2:prospect:p1|1", "identity:d2:artifact:m1|1",
                                      "identity:d2:artifact:m2|1"}));
}

TEST(ClaimsStageBuild, APromptThatDoesNotFitAbstainsOverSizeAndAsksNothing) {
  testing::TestRuntime test({"ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
  // 720000 units are estimated at 180000 tokens, which leaves 3500, under the floor of 4096 before
  // any other prompt text is added.
  auto read = prospect_read(two_mail_batch(std::string(720000, 'x'), {}));
  // Without this the build would return empty before measuring the prompt, and no abstention would
  // be written.
  read->batches[0].identity_answered = true;
  read->read->state.remaining = 2;
  std::vector<std::uint64_t> progress;
  read->progress = [&](std::uint64_t remaining) { progress.push_back(remaining); };

  ::testing::internal::CaptureStderr();
  auto built = claims_stage_build(test.runtime(), *read, 0, read_stage_views());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ASSERT_TRUE(built);
  EXPECT_FALSE(*built);
  std::string id = "d2-read-v4-d2-prospect-p1-d2-artifact-m1-" + refs_fingerprint(read->batches[0].refs);
  std::string detail =
      "prompt-too-large: YOU + KNOWN + KNOWN PROJECTS + observation left less than 4096 tokens for the answer";
  // The subjects start with identity here too, although the claims stage abstains, and the retry
  // counters below use the same subjects. The stage shows only in the intent id and in the detail,
  // which also names the known projects.
  EXPECT_EQ(abstention_rows(test.runtime()), (std::vector<AbstentionLine>{
                                                 {"identity:d2:prospect:p1", "over-size", detail, id},
                                                 {"identity:d2:artifact:m1", "over-size", detail, id},
                                                 {"identity:d2:artifact:m2", "over-size", detail, id},
                                             }));
  EXPECT_EQ(stage_retry_counters(test.runtime()),
            (std::vector<std::string>{"identity:d2:prospect:p1|1", "identity:d2:artifact:m1|1",
                                      "identity:d2:artifact:m2|1"}));
  EXPECT_EQ(progress, std::vector<std::uint64_t>{0});
  EXPECT_EQ(read->read->state.remaining, 0u);
}

TEST(ClaimsStageBuild, ReadsOnlyAnsweredBatchesWithTheNamedMarkersAndTheOwnersSentMail) {
  testing::ContactLedger ledger;
  testing::TestRuntime& test = ledger.test_runtime();
  auto read = prospect_read(two_mail_batch("A mail about nothing in particular.", {}));
  // The claims build takes its markers from the read's index, not from the known_markers list that
  // the identity test fills.
  read->read->start.index.markers.put("cy-park", marker("cy-park", "Cy Park", EntityKind::person, {"cy@park.example"}, 1));
  read->read->start.index.markers.put("dee-wu", marker("dee-wu", "Dee Wu", EntityKind::person, {}, 1));
  read->read->start.index.markers.put("owner", marker("owner", "Owen Er", EntityKind::person, {"owner@example.com"}, 1));
  // The sent counts come from the ledger's contacts: the owner wrote to Cy twice (once to
  // each of two mails), and was written to by Cy.
  ledger.prospect("p1", {"owner@example.com"});
  ledger.marker("cy-park", "Cy Park", "person", {"cy@park.example"});
  ledger.marker("owner", "Owen Er", "person", {"owner@example.com"});
  auto entry = [](std::string_view header, std::string_view address) {
    return boost::json::object{{"header", header}, {"address", address}};
  };
  // The first two mails go from the owner to Cy, once as to and once as cc, and both count. The
  // third goes the other way and must not, so the expected sent count is 2. The entries have to be
  // in the log before the build that reads them.
  ledger.addresses("d2:artifact:o1", {entry("from", "owner@example.com"), entry("to", "cy@park.example")});
  ledger.addresses("d2:artifact:o2", {entry("from", "owner@example.com"), entry("cc", "cy@park.example")});
  ledger.addresses("d2:artifact:o3", {entry("from", "cy@park.example"), entry("to", "owner@example.com")});

  // A batch whose identity call has not been answered gives an empty result without an error, so
  // the caller can ask again later.
  auto unanswered = claims_stage_build(test.runtime(), *read, 0, read_stage_views());
  ASSERT_TRUE(unanswered);
  EXPECT_FALSE(*unanswered);

  read->batches[0].identity_answered = true;
  // Only cy-park is named, so dee-wu stays out of the known entries although the index holds it.
  // The owner stays out as well and appears in the prompt as the YOU line.
  read->batches[0].named_slugs = {"cy-park"};
  auto built = claims_stage_build(test.runtime(), *read, 0, read_stage_views());
  ASSERT_TRUE(built && *built);
  const StageCall* call = own_stage_call(**built, ReadStageKind::claims);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->intent_id, "d2-read-v4-d2-prospect-p1-d2-artifact-m1-" + refs_fingerprint(read->batches[0].refs));
  EXPECT_EQ(call->request.intent_kind, "d2.read-mail");
  ASSERT_EQ(call->known.size(), 1u);
  EXPECT_EQ(call->known[0].slug, "cy-park");
  EXPECT_EQ(call->known[0].sent, 2u);
  EXPECT_NE(call->user.find(R"("slug":"owner")"), std::string::npos);  // the YOU line
  // A finished build leaves its context on the read, where it outlives the call.
  EXPECT_NE(read->read->claims_context, nullptr);
}

TEST(JoinsStageBuild, AsksNothingWithoutNewCommitments) {
  testing::TestRuntime test({"ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
  auto read = prospect_read(two_mail_batch("mail", {}));
  auto built = joins_stage_build(test.runtime(), *read, 0, read_stage_views());
  ASSERT_TRUE(built);
  EXPECT_FALSE(*built);

  // A written claim alone does not start the stage. This one is an attribute and not a commitment,
  // so there is still nothing to join and no call is counted.
  WrittenClaim fact;
  fact.key = "d2:claim:1";
  fact.predicate_kind = "attribute";
  read->batches[0].written_claims = {fact};
  built = joins_stage_build(test.runtime(), *read, 0, read_stage_views());
  ASSERT_TRUE(built);
  EXPECT_FALSE(*built);
  EXPECT_EQ(read->read->state.joins_calls, 0u);
}

TEST(FailedBatch, PassingFaultsStayPendingOtherFailuresAbstain) {
  struct Case {
    const char* title;
    ai::AiError error;
    std::string line;
    std::vector<AbstentionLine> rows;
  };
  const std::string id = "d2-identity-v4-x";
  const std::string timeout = "timed out: TimeoutError: d2 worker: call timed out after 60000 ms";
  const std::string refused = "Error: AI backend returned HTTP 400: bad request";
  // The expected details differ by cause: a timeout reads "the read timed out", a refusal "model
  // refused the read". A 503 yields no rows, because the mails are left for a later read.
  Case cases[] = {
      {"a 503 after retries", ai::AiError::http(503, "busy"),
       "d2 read/identity: batch d2-artifact-m1 failed after retries; 2 mails stay pending: Error: AI backend "
       "returned HTTP 503: busy\n",
       {}},
      {"timed out", ai::AiError::timed_out(60000), "d2 read/identity: batch d2-artifact-m1 unread; 2 mails abstain: " + timeout + "\n",
       {{"identity:d2:prospect:p1", "unclassifiable-form", "the read " + timeout, id},
        {"identity:d2:artifact:m1", "unclassifiable-form", "the read " + timeout, id},
        {"identity:d2:artifact:m2", "unclassifiable-form", "the read " + timeout, id}}},
      {"refused", ai::AiError::http(400, "bad request"),
       "d2 read/identity: batch d2-artifact-m1 unread; 2 mails abstain: " + refused + "\n",
       {{"identity:d2:prospect:p1", "unclassifiable-form", "model refused the read: " + refused, id},
        {"identity:d2:artifact:m1", "unclassifiable-form", "model refused the read: " + refused, id},
        {"identity:d2:artifact:m2", "unclassifiable-form", "model refused the read: " + refused, id}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh log and read for each case, so the counters start at one and the failed calls at
    // zero.
    testing::TestRuntime test({"ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
    auto read = prospect_read(two_mail_batch("mail", {}));
    ::testing::internal::CaptureStderr();
    // An error with a kind is only reported and its mails stay pending. Of the cases here that is
    // the 503; the timeout and the 400 have no kind and go on to abstain. Those need the runtime
    // and the intent id, since they write rows.
    if (ai::ai_error_kind(c.error)) {
      report_failed_batch(*read, ReadStageKind::identity, read->batches[0], c.error);
    } else {
      ASSERT_TRUE(abstain_unread_batch(test.runtime(), *read, ReadStageKind::identity, read->batches[0], id, c.error));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(abstention_rows(test.runtime()), c.rows);
    // Every abstention carries the retry counter, so the mail settles after its cap.
    std::vector<std::string> counters;
    // The first field of an abstention line is its subject. Each subject expects one attempt, and
    // a case without rows expects no counters at all.
    for (const AbstentionLine& row : c.rows) counters.push_back(std::get<0>(row) + "|1");
    EXPECT_EQ(stage_retry_counters(test.runtime()), counters);
    // This holds for the 503 too, so the flag does not prove that an abstention row was written.
    EXPECT_TRUE(read->read->state.abstained);
    // Neither batch was read: both stay pending, and only the one left pending without
    // an abstention counts as a failed call.
    EXPECT_EQ(read->read->unread_refs.texts(), read->batches[0].refs);
    EXPECT_EQ(read->read->state.failed_calls, c.rows.empty() ? 1u : 0u);
  }
}

TEST(ErrorExcerpt, CutsTheDisplayTextAtUtf16Units) {
  // The prefix is 11 units long and the letters bring it to 157. A cut at 158 splits the pair, and
  // the lone half turns into the replacement character. Without an explicit limit the excerpt
  // keeps the pair and one letter more, 160 units in all.
  ai::AiError error = ai::AiError::failure("TypeError: " + std::string(146, 'a') + "\xF0\x9F\x98\x80" + "tail");
  // 11 + 146 units, then the pair's two halves as units 158 and 159.
  EXPECT_EQ(error_excerpt(error, 158), "TypeError: " + std::string(146, 'a') + "\xEF\xBF\xBD");
  EXPECT_EQ(error_excerpt(error), "TypeError: " + std::string(146, 'a') + "\xF0\x9F\x98\x80" + "t");
  // An error whose text starts with AbortError is worded as a timeout, although it was built as a
  // general failure.
  EXPECT_EQ(unread_detail(ai::AiError::failure("AbortError: stop")), "timed out: AbortError: stop");
}

TEST(KnownProjects, ListsTheTrackedUnmergedProjectsBySlug) {
  ProjectRecords records;
  auto put = [&](std::string slug, ProjectStatus status, std::optional<std::string> merged) {
    ProjectRecord record;
    record.slug = slug;
    record.label = "L-" + slug;
    record.description = "about " + slug;
    record.status = status;
    record.merged_into = std::move(merged);
    record.aliases.push_back(ProjectAlias{"alias " + slug, std::nullopt, std::nullopt});
    records.put(slug, std::move(record));
  };
  // zeta is stored before alpha, so the expected order has to come from sorting by slug. "gone" is
  // tracked but merged into alpha, and "maybe" is only proposed, so neither is listed.
  put("zeta", ProjectStatus::tracked, std::nullopt);
  put("alpha", ProjectStatus::tracked, std::nullopt);
  put("gone", ProjectStatus::tracked, "alpha");
  put("maybe", ProjectStatus::proposed, std::nullopt);
  EXPECT_EQ(known_projects(records), (std::vector<KnownProject>{{"alpha", "L-alpha", {"alias alpha"}, "about alpha"},
                                                                {"zeta", "L-zeta", {"alias zeta"}, "about zeta"}}));
}

}  // namespace
}  // namespace ovik_kl::d2

namespace ovik_kl::d2 {
namespace {

// The builds the pipeline runs keep their KNOWN candidates filed for the read; over
// batches that reach markers by address, name and slug, and an organisation that
// holds one of them, they ask what a fresh build asks.
TEST(KeptStageBuilds, AskWhatAFreshBuildAsks) {
  testing::TestRuntime test({"ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
  auto read = prospect_read(two_mail_batch("Lee met the Brindle team and Park; Wu wrote.", {"bo@kim.example"}));
  ReadBatch second = two_mail_batch("Kim and Io Co wrote again.", {"owner@example.com"});
  // The second batch needs its own refs, because they are part of the intent ids.
  second.refs = {"d2:artifact:m3", "d2:artifact:m4"};
  read->batches.push_back(std::move(second));
  read->known_markers = {marker("ann-lee", "Ann Lee", EntityKind::person, {"ann@lee.example"}, 2),
                         marker("bo-kim", "Bo Kim", EntityKind::person, {"bo@kim.example"}, 3),
                         marker("brindle", "Brindle Corp", EntityKind::org, {}, 1),
                         marker("cy-park", "Cy Park", EntityKind::person, {}, 1),
                         marker("io", "Io Co", EntityKind::org, {}, 1),
                         marker("owner", "Owen Er", EntityKind::person, {"owner@example.com"}, 1)};
  // Brindle holds bo-kim, so an entry's organisation has to come out the same in kept and fresh
  // builds.
  read->known_markers[2].contains.insert("bo-kim");
  // The same markers go into both places: the identity build reads known_markers, the claims build
  // reads the index.
  for (const MarkerRecord& record : read->known_markers) read->read->start.index.markers.put(record.slug, record);
  read->batches[1].header_marker_slugs.insert("cy-park");
  // Needed for the claims builds below, which give an empty result for an unanswered batch.
  for (ReadBatch& batch : read->batches) batch.identity_answered = true;

  // Both builds are made once, outside the loop, and used for each batch in turn. Whatever they
  // keep from the first batch is thus in play when the second is compared with a fresh build.
  PipelineStage::Build identity = make_identity_build(read);
  PipelineStage::Build claims = make_claims_build(read, ReadStageViews{});
  for (std::size_t batch = 0; batch < read->batches.size(); ++batch) {
    SCOPED_TRACE(batch);
    auto kept = identity(test.runtime(), batch);
    auto fresh = identity_stage_build(test.runtime(), *read, batch);
    ASSERT_TRUE(kept && *kept && fresh && *fresh);
    const StageCall* kept_call = own_stage_call(**kept, ReadStageKind::identity);
    const StageCall* fresh_call = own_stage_call(**fresh, ReadStageKind::identity);
    ASSERT_TRUE(kept_call != nullptr && fresh_call != nullptr);
    // Keeps the comparison from passing on two empty lists.
    EXPECT_FALSE(fresh_call->known.empty());
    EXPECT_EQ(kept_call->known, fresh_call->known);
    EXPECT_EQ(kept_call->user, fresh_call->user);

    auto kept_claims = claims(test.runtime(), batch);
    auto fresh_claims = claims_stage_build(test.runtime(), *read, batch, ReadStageViews{});
    ASSERT_TRUE(kept_claims && *kept_claims && fresh_claims && *fresh_claims);
    const StageCall* kept_claims_call = own_stage_call(**kept_claims, ReadStageKind::claims);
    const StageCall* fresh_claims_call = own_stage_call(**fresh_claims, ReadStageKind::claims);
    ASSERT_TRUE(kept_claims_call != nullptr && fresh_claims_call != nullptr);
    EXPECT_EQ(kept_claims_call->known, fresh_claims_call->known);
    EXPECT_EQ(kept_claims_call->user, fresh_claims_call->user);
    // The read's markers change between the batches.
    read->read->start.index.markers.put("dee-wu", marker("dee-wu", "Dee Wu", EntityKind::person, {}, 1));
  }
}

}  // namespace
}  // namespace ovik_kl::d2
