/*
 * Seeds a small ledger and checks that the standing view, called in its default mode, returns the
 * same records as a fold over the whole ledger. The fixture's constructor writes identities,
 * merges, envelopes, claims and commitment acts into a fresh runtime, and the tests then call
 * joins_standing_view on it. One test compares the two modes over several inputs, one pins the
 * exact records, and one changes the ledger between two calls that share a StandingIndexes.
 * Records are flattened to text before comparison, so their order counts and a mismatch can be
 * read directly.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kl/d2/commitments/commitment_ids.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/read/joins_standing_view.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/marker_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::put_claim;
using testing::put_marker;
using testing::put_merge;
using testing::put_row;
using testing::TestRuntime;

// An absent field prints as a dash while a present but empty one prints as nothing, so the two
// stay apart in the expected lines.
std::string groups_text_or_dash(const std::optional<std::string>& text) { return text ? *text : "-"; }

// The columns run predicate, value, cited mail, object, due, commitment id, committer, state. A
// claim tied to no commitment ends in dashes, as in "works-on|the launch|m1|-|-|-|-|-". The state
// is dereferenced only when it is present.
std::string groups_record_line(const StandingRecord& record) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", record.predicate, record.value, record.cited_ref,
                     groups_text_or_dash(record.object), groups_text_or_dash(record.due),
                     groups_text_or_dash(record.commitment_id), groups_text_or_dash(record.committer),
                     record.state ? std::string(commitment_state_text(*record.state)) : "-");
}

std::vector<std::string> groups_lines(const std::vector<StandingRecord>& records) {
  std::vector<std::string> lines;
  for (const StandingRecord& record : records) lines.push_back(groups_record_line(record));
  return lines;
}

// The third argument is either the counterparty's free text, as for the deck, or a slug, as for
// the venue. The venue and chairs claims below name bob-old, yet their ids hash the merge master
// bob, so the view must resolve merges before it can arrive at these ids.
const std::string kDeck = hashed_commitment_id("ana", "send the deck", "Bob Stone");
const std::string kVenue = hashed_commitment_id("ana", "book the venue", "bob");
const std::string kChairs = hashed_commitment_id("ana", "order chairs", "bob");
const std::string kVendor = hashed_commitment_id("carl", "call the vendor", "Dee Park");

// A ledger whose commitments draw on claims the view never offers: the deck's group
// joins a claim of a merged-away slug and an explicitly joined claim, both cited from
// mails outside the thread; the venue is reassigned on both sides; the chairs are closed
// under an alias id of their group; a superseded claim would settle the deck.
class StandingGroups : public ::testing::Test {
 protected:
  StandingGroups()
      : rt({"IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1", "ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1",
            "PROJECT_MARKER_V2", "CLAIM_PROJECT_LINK_V1", "ARTIFACT_ENVELOPE_V2", "COMMITMENT_DUE_DATE_V1",
            "COMMITMENT_CLOSURE_V1", "COMMITMENT_ASSIGNMENT_V1", "COMMITMENT_ACCEPTANCE_V1",
            "COMMITMENT_DECLINE_V1", "COMMITMENT_COMMITTER_ASSIGNMENT_V1"}) {
    marker("ana", "Ana Ruiz", {"ana@acme.com"}, "person", {"m1", "m8"});
    marker("ana-old", "A. Ruiz");
    marker("bob", "Bob Stone", {"bob@acme.com"});
    marker("bob-old", "B. Stone");
    marker("carl", "Carl Dunn");
    marker("acme", "Acme", {}, "org");
    put_merge(rt, "ana-old", "ana");
    put_merge(rt, "bob-old", "bob");
    // The digit of the ref becomes the day, so m2 is sent on 2024-01-02; this works for one-digit
    // refs. No envelope is written for m4 or m8, so neither has a thread.
    for (const char* ref : {"m1", "m2", "m3"}) envelope(ref, "t1", fmt::format("2024-01-0{}T00:00:00.000Z", ref[1]));
    envelope("m5", "t5", "2024-01-05T00:00:00.000Z");
    envelope("m9", "t9", "2024-01-09T00:00:00.000Z");

    const auto observed = core::fsl::Epistemic::observed;
    // Names no subject or predicate kind; the tests expect it back as a commits-to of ana, which
    // is what the helper must fill in.
    claim("d2:claim:deck", R"({"value":"send the deck","attributes":{"counterparty_text":"Bob Stone"},)"
                           R"("asserted_at":"2024-01-02T00:00:00.000Z","cited_ref":"m2"})");
    // Hashes to the same group as the deck once ana-old resolves to ana. It is cited from m5 in
    // thread t5, so it is not offered for t1 itself, but its "committed" and "next Friday" are
    // what make the deck open and due next Friday.
    claim("d2:claim:deck-old",
          R"({"subject_slug":"ana-old","value":"send the deck","settledness":"committed",)"
          R"("attributes":{"counterparty_text":"Bob Stone","raw_temporal":"next Friday"},)"
          R"("asserted_at":"2024-01-05T00:00:00.000Z","cited_ref":"m5"})");
    // The row attribute names the deck's group outright, though subject and value differ from the
    // deck's, and the id is padded with a space on both sides. In the format string a doubled
    // brace prints as one, so the placeholder is the single pair between those spaces.
    claim("d2:claim:deck-joined",
          fmt::format(R"({{"subject_slug":"bob","value":"bring the slides","attributes":{{"row":" {} "}},)"
                      R"("holder":"carl","cited_ref":"m9"}})",
                      kDeck));
    claim("d2:claim:deck-settled", R"({"value":"send the deck","settledness":"resolved",)"
                                   R"("attributes":{"counterparty_text":"Bob Stone"},"cited_ref":"m2"})");
    // Takes the resolved claim out of the fold even though no successor is named. Were it still
    // read, the deck would come back done instead of open.
    put_row(rt, "d2:supersession:d2:claim:deck-settled", "claim-supersession",
            R"({"superseded":"d2:claim:deck-settled","by":"","basis":"authored","voided":false,"rationale":"r"})");

    claim("d2:claim:venue", R"({"value":"book the venue","object_slug":"bob-old","cited_ref":"m1"})");
    // A due claim joined by its row attribute. Its raw_temporal supplies the due text of the
    // venue's commits-to record, and the due record in turn takes the commitment's committer and
    // state.
    claim("d2:claim:venue-due",
          fmt::format(R"({{"predicate_kind":"due","value":"by Monday","attributes":{{"row":"{}",)"
                      R"("raw_temporal":"Monday"}},"cited_ref":"m3"}})",
                      kVenue));
    put_row(rt, kVenue + ":assignment", "commitment-assignment",
            fmt::format(R"({{"group_id":"{}","counterparty_slug":"carl"}})", kVenue), observed);
    // Moves the commitment to bob-old, which the view must report as bob. The record's object
    // still reads "Bob Stone", although the row above gives the counterparty slug carl.
    put_row(rt, kVenue + ":committer-assignment", "commitment-committer-assignment",
            fmt::format(R"({{"group_id":"{}","committer_slug":"bob-old"}})", kVenue), observed);
    put_row(rt, kVenue + ":acceptance", "commitment-acceptance", fmt::format(R"({{"group_id":"{}"}})", kVenue),
            observed);

    claim("d2:claim:chairs",
          R"({"subject_slug":"ana-old","value":"order chairs","object_slug":"bob-old","cited_ref":"m3"})");
    // This id hashes the slugs as the claim wrote them, before merging, so it differs from
    // kChairs. The closure filed under it must still reach the group for the chairs to come back
    // done.
    const std::string chairs_alias = hashed_commitment_id("ana-old", "order chairs", "bob-old");
    put_row(rt, chairs_alias + ":closure", "commitment-closure",
            fmt::format(R"({{"group_id":"{}","outcome":"completed","reason":"shipped"}})", chairs_alias), observed);

    claim("d2:claim:vendor", R"({"subject_slug":"carl","value":"call the vendor",)"
                             R"("attributes":{"counterparty_text":"Dee Park"},"cited_ref":"m5"})");
    put_row(rt, kVendor + ":decline", "commitment-decline", fmt::format(R"({{"group_id":"{}"}})", kVendor),
            observed);
    claim("d2:claim:org", R"({"subject_slug":"acme","value":"ship the order","cited_ref":"m2"})");
    claim("d2:claim:works", R"({"predicate_kind":"works-on","value":"the launch","cited_ref":"m1"})");
    claim("d2:claim:role", R"({"predicate_kind":"attribute","attributes":{"name":"decision:venue"},)"
                           R"("value":"the hall","cited_ref":"m8"})");
    // Would settle the deck if read. Inputs that list m4 in later_refs hold it back; two of the
    // compared cases leave it readable, so both modes are also tried on a resolved deck.
    claim("d2:claim:later", R"({"value":"send the deck","settledness":"resolved",)"
                            R"("attributes":{"counterparty_text":"Bob Stone"},"cited_ref":"m4"})");
  }

  // The default m0 is cited by no claim here, so a marker written with it does not tie its person
  // to a mail that carries claims.
  void marker(std::string slug, std::string label, std::vector<std::string> handles = {},
              std::string entity_kind = "person", std::vector<std::string> refs = {"m0"}) {
    put_marker(rt, testing::MarkerFixture{.slug = std::move(slug),
                                          .label = std::move(label),
                                          .entity_kind = std::move(entity_kind),
                                          .handles = std::move(handles),
                                          .aliases = {},
                                          .refs = std::move(refs)});
  }

  // The row is JSON built by plain formatting without escaping, so refs and thread keys must not
  // contain quotes or backslashes.
  void envelope(std::string_view ref, std::string_view thread, std::string_view sent_at) {
    put_row(rt, envelope_key(ref), std::string(kEnvelopeKind),
            fmt::format(R"({{"artifact_ref":"{}","thread_key":"{}","sent_at":"{}"}})", ref, thread, sent_at),
            core::fsl::Epistemic::derived, kEnvelopeVersion);
  }

  void claim(std::string_view key, std::string_view members) { put_claim(rt, key, members); }

  // Built anew for every test along with the fixture, so rows added inside one test do not show up
  // in another.
  TestRuntime rt;
};

TEST_F(StandingGroups, TheReachedGroupsGiveTheRecordsOfTheWholeLedgerFold) {
  // The cases vary one way into the ledger at a time: a merged-away slug, no people, an excluded
  // mail, another person and thread, and no thread key. The last names m20, which has neither
  // envelope nor claim.
  struct Case {
    std::vector<std::string> people;
    std::string mail;
    std::optional<std::string> thread;
    std::vector<std::string> excluded;
    std::vector<std::string> later;
  } cases[] = {
      {{"ana-old"}, "m1", "t1", {}, {"m4"}},
      {{}, "m1", "t1", {}, {}},
      {{"ana"}, "m2", "t1", {"m3"}, {"m4"}},
      {{"carl"}, "m5", "t5", {}, {"m4"}},
      {{"bob"}, "m9", std::nullopt, {}, {}},
      {{"ana"}, "m20", std::nullopt, {}, {"m4"}},
  };
  for (const Case& c : cases) {
    StandingInput input;
    input.people = c.people;
    input.mail_ref = c.mail;
    input.thread_key = c.thread;
    for (const std::string& ref : c.excluded) input.excluded_refs.insert(ref);
    for (const std::string& ref : c.later) input.later_refs.insert(ref);
    EXPECT_EQ(groups_lines(joins_standing_view(rt.runtime(), input)),
              groups_lines(joins_standing_view(rt.runtime(), input, StandingCommitments::whole_ledger)))
        << c.mail;
  }
}

// Agreement between the two modes would not show an error they share, so this test pins the
// records themselves. Their order follows standing_rank: live commitments and their due claim
// first, then the decision, then work, then the closed chairs.
TEST_F(StandingGroups, CommitmentsTakeTheClaimsAndActsOfTheirWholeGroup) {
  StandingInput input;
  input.people = {"ana"};
  input.mail_ref = "m1";
  input.thread_key = "t1";
  input.later_refs.insert("m4");
  EXPECT_EQ(groups_lines(joins_standing_view(rt.runtime(), input)),
            (std::vector<std::string>{
                // Accepted, both sides reassigned (the committer to the slug's master),
                // and due as the group's due claim says.
                "commits-to|book the venue|m1|Bob Stone|Monday|" + kVenue + "|bob|open",
                // Committed by the merged-away slug's claim, due as that claim says.
                "commits-to|send the deck|m2|Bob Stone|next Friday|" + kDeck + "|ana|open",
                // An organisation commits without a slug of its own.
                "commits-to|ship the order|m2|-|-|" + hashed_commitment_id("acme", "ship the order", "") +
                    "|acme|proposed",
                "due|by Monday|m3|-|Monday|" + kVenue + "|bob|open",
                // Where Ana was marked: unfiled, so in scope.
                "attribute|the hall|m8|-|-|-|-|-",
                "works-on|the launch|m1|-|-|-|-|-",
                // Closed under an alias id of the group.
                "commits-to|order chairs|m3|Bob Stone|-|" + kChairs + "|ana|done",
            }));
}

TEST_F(StandingGroups, TheIndexesKeptBetweenCallsFollowTheLedger) {
  StandingIndexes indexes;
  StandingInput input;
  input.people = {"ana"};
  input.mail_ref = "m1";
  input.thread_key = "t1";
  // Fills the indexes from the ledger as it stands, so the second call starts with entries that
  // the next rows make out of date.
  const std::vector<std::string> before = groups_lines(joins_standing_view(rt.runtime(), input, indexes));
  // A later mail of the thread, and the chairs' mail delivered again into another thread
  // with an earlier send time, which makes that arrival its envelope.
  envelope("m6", "t1", "2024-01-06T00:00:00.000Z");
  claim("d2:claim:m6", R"({"predicate_kind":"works-on","value":"the m6 plan","cited_ref":"m6"})");
  // Reuses the envelope key of m3, so the mail moves from t1 to t9. An index that merely appended
  // new rows would keep m3 in the old thread.
  put_row(rt, envelope_key("m3"), std::string(kEnvelopeKind),
          R"({"artifact_ref":"m3","thread_key":"t9","sent_at":"2023-12-01T00:00:00.000Z",)"
          R"("source_provider":"gmail","source_id":"g3"})",
          core::fsl::Epistemic::derived, kEnvelopeVersion);
  const std::vector<std::string> after = groups_lines(joins_standing_view(rt.runtime(), input, indexes));
  EXPECT_EQ(after, groups_lines(joins_standing_view(rt.runtime(), input)));
  // Without this, stale indexes could pass unnoticed if the added rows happened not to change the
  // answer.
  EXPECT_NE(after, before);
  EXPECT_TRUE(std::find(after.begin(), after.end(), "works-on|the m6 plan|m6|-|-|-|-|-") != after.end());
}

}  // namespace
}  // namespace ovik_kl::d2
