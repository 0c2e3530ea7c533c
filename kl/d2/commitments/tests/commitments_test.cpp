/*
 * Checks how claims and owner acts about one promise fold into a single commitment, and how that
 * commitment is printed as JSON. Many tests write rows to a fresh ledger through CommitmentLedger
 * and fold its log; others hand JSON objects straight to assemble_commitments, which lets them set
 * sequence numbers, known identities or project lookups. Claims and acts meet through a group id
 * hashed from committer, value and counterparty, so a test has to file its acts under the id its
 * claims produce. The view tests fill a Commitment by hand and compare exact text, so the order of
 * the members counts.
 */
#include "kl/d2/commitments/commitments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "kl/core/dispatcher.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/claims/claim_keys.hpp"
#include "kl/d2/commitments/commitment_set.hpp"
#include "kl/d2/commitments/commitment_view.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::object_of;
using testing::put_claim;
using testing::put_row;
using testing::TestRuntime;

// The default claim of put_claim: ana owes "send the deck"; with this counterparty text
// the group id is minted from the three.
constexpr std::string_view kBoClaim = R"({"attributes":{"counterparty_text":"Bo"}})";

// An act filed under this id reaches the commitment of kBoClaim. The three texts must stay equal
// to those of the claim, or the act lands in a group of its own and changes nothing.
std::string bo_group() { return hashed_commitment_id("ana", "send the deck", "Bo"); }

/// Writes the act row a commitment handler would write, under a dispatched intent whose
/// trace names the requester (and the agent, when given).
class ActWriter : public core::IntentHandler {
 public:
  core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
    std::string key = fsl::row_field_text(intent.payload, "key");
    std::string kind = fsl::row_field_text(intent.payload, "kind");
    // Copied, because the intent is const and the members are moved into the new row below.
    json::object members = intent.payload.at("members").as_object();
    // Building the row under the intent's id is what ties it to the dispatch trace; rows written
    // with put_row have no such tie and yield no author.
    auto row = build_observed_row(context, intent.intent_id, key, kind, std::move(members));
    // Both ways to fail, building the row and passing the gate, end as a failed outcome with its
    // message, which dispatched_act reports as a test failure.
    if (!row) return core::HandlerOutcome::failed(row.error());
    auto written = core::gate_write(context.ledger, std::move(*row));
    if (!written) return core::HandlerOutcome::failed(written.error().display());
    return core::HandlerOutcome::answered({});
  }
};

// One ledger with its own runtime, so two instances never share rows and a test can compare
// several situations by making several ledgers. The writing helpers add rows and build folds
// whatever the log holds at that moment, so calling it again after more writes gives a new set.
class CommitmentLedger {
 public:
  // The names cover the kinds of row the helpers and tests write: claims, supersessions, identity
  // markers, merges and the six commitment acts.
  CommitmentLedger()
      : rt_({"ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1", "IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1",
             "COMMITMENT_DUE_DATE_V1", "COMMITMENT_CLOSURE_V1", "COMMITMENT_ASSIGNMENT_V1",
             "COMMITMENT_ACCEPTANCE_V1", "COMMITMENT_DECLINE_V1", "COMMITMENT_COMMITTER_ASSIGNMENT_V1"}) {
    // dispatched_act uses this same intent name, so the two strings have to be changed together.
    rt_.runtime().dispatcher.register_intent_handler("test.commitment-act", std::make_shared<ActWriter>());
  }

  TestRuntime& rt() { return rt_; }

  // The members are laid over the default claim of put_claim. Writing the same key twice gives a
  // newer form of the same claim, not a second claim.
  void claim(std::string_view key, std::string_view members) { put_claim(rt_, key, members); }

  /// An act row of `kind` under group + suffix, written without a dispatch trace.
  void act(std::string_view kind, const std::string& group, std::string_view suffix, const json::object& members = {}) {
    // The row carries the group twice, at the start of its key and in its group_id member. Writing
    // the same kind and suffix again for a group reuses the key, as the case that removes a due
    // date does.
    put_row(rt_, group + std::string(suffix), kind, js::js_stringify(with_group(group, members)),
            fsl::Epistemic::observed);
  }

  /// The same act dispatched as the owner's act, so its trace names who asked.
  void dispatched_act(std::string_view kind, const std::string& group, std::string_view suffix,
                      std::optional<core::AgentInfo> agent, const json::object& members = {}) {
    // The three members are the ones ActWriter reads back, under these names.
    json::object payload{{"key", group + std::string(suffix)}, {"kind", kind}, {"members", with_group(group, members)}};
    core::DispatchOptions options;
    // This text comes back as the actor in authored_by, and the agent, when given, beside it.
    options.requester = "owner";
    options.agent = std::move(agent);
    auto receipt = core::dispatch_intent(rt_.runtime(), "test.commitment-act", std::move(payload), options);
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on to its own
    // checks without the act.
    ASSERT_TRUE(receipt.has_value()) << receipt.error();
    ASSERT_TRUE(receipt->outcome.is_answered()) << receipt->outcome.message();
  }

  void identity(std::string_view slug, std::string_view entity_kind = "person") {
    // The slug also serves as the label. The citation and worker members hold fixed values that no
    // test here reads back.
    json::object members{{"slug", slug},          {"label", slug},         {"kind", "identity"},
                         {"entity_kind", entity_kind}, {"status", "core"}, {"contains", json::array{}},
                         {"cited_ref", "mail-1"}, {"cited_quote", "q"},   {"cited_span", json::array{0, 1}},
                         {"refs", json::array{}}, {"worker_provider", "p"}};
    put_row(rt_, "d2:identity:" + std::string(slug), "identity-marker", js::js_stringify(members));
  }

  void merge(std::string_view synonym, std::string_view master) {
    // The key is made from the synonym, so a slug that is merged away has one merge row key, while
    // a master can take in several synonyms.
    json::object members{{"synonym_slug", synonym}, {"master_slug", master}, {"rationale", "same person"}};
    put_row(rt_, "d2:identity-merge:" + std::string(synonym), "identity-merge", js::js_stringify(members),
            fsl::Epistemic::observed);
  }

  CommitmentSet build() { return build_commitments(rt_.log()); }

  /// The one commitment of the ledger, as its view object's text.
  std::string only_view() {
    CommitmentSet set = build();
    // Any count but one gives a text such as "commitments: 2", so the comparison fails with the
    // count in view and front is never called on an empty set.
    if (set.size() != 1) return "commitments: " + std::to_string(set.size());
    return js::js_stringify(commitment_to_json(set.entries().front().second));
  }

 private:
  static json::object with_group(const std::string& group, const json::object& members) {
    // The group goes in first and the given members after it, so a member named group_id would
    // replace it.
    json::object out{{"group_id", group}};
    for (const auto& member : members) out[member.key()] = member.value();
    return out;
  }

  TestRuntime rt_;
};

// Folds the parts of a commitment that the state table is about into one text, such as "done by
// owner (sent)" or "proposed due 2025-04-01 owner-dated". Parts that are absent add nothing, so an
// unexpected extra part fails the comparison just as a missing one does.
std::string state_line(const Commitment& c) {
  std::string line = std::string(commitment_state_text(c.state));
  if (c.set_by != CommitmentSetBy::none) line += " by " + std::string(commitment_set_by_text(c.set_by));
  if (c.reason) line += " (" + *c.reason + ")";
  if (c.due_date) line += " due " + *c.due_date;
  // Kept apart from the date, because the flag can be set with no date: that is how a date removed
  // by the owner shows.
  if (c.due_date_set_by_owner) line += " owner-dated";
  if (c.raw_temporal) line += " raw '" + *c.raw_temporal + "'";
  // Reads the field of the record and not the view. A case that expects a bare "open" therefore
  // shows that the fold itself leaves the kind unset once the work is accepted.
  if (c.proposal_kind) line += " " + std::string(proposal_kind_text(*c.proposal_kind));
  return line;
}

// One row of the state table: up to two claims and some acts go in, and the exact text of
// state_line comes out.
struct StateCase {
  std::string_view name;
  /// Claim members over the default claim (and a second claim of the group when given).
  std::string_view claim;
  // Empty when the group has one claim. The order of writing does not settle a conflict between
  // the two: a contradicted claim of 1 March decides over a resolved one of 2 March, although it
  // is written second.
  std::string_view second_claim;
  /// Acts in ledger order: kind, suffix, members.
  std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> acts;
  std::string_view expected;
};

// The table fixes an order of precedence. The owner's closure or decline comes first, the older of
// the two deciding; then a resolved or contradicted claim; then an acceptance or a committed
// claim, which opens the commitment; and with none of these it stays proposed.
TEST(CommitmentStates, FollowTheOwnersActsThenTheClaims) {
  const std::string_view closure = "commitment-closure";
  const std::string_view decline = "commitment-decline";
  const std::string_view acceptance = "commitment-acceptance";
  // An owner's date hides the date and the raw words taken from a claim. Of two acts with the same
  // key the later one counts, and an empty due_date removes the date without bringing the phrase
  // back, which leaves "proposed owner-dated".
  const std::string_view due = "commitment-due-date";
  // The dates follow from 5 March 2025 being a Wednesday. "by Friday" read forwards gives 7 March,
  // while "friday" on a resolved claim is read backwards and gives 28 February. With "today" said
  // on 5 March and "tomorrow" on 6 March the later claim counts, so the date is 6 + 1 = 7 March.
  const StateCase cases[] = {
      {"a proposal waits", R"({"attributes":{"counterparty_text":"Bo","proposal_kind":"ask"}})", "", {},
       "proposed ask"},
      {"a committed claim is open", R"({"settledness":"committed"})", "", {}, "open"},
      {"an acceptance opens it and hides the proposal kind",
       R"({"attributes":{"counterparty_text":"Bo","proposal_kind":"offer"}})", "", {{acceptance, ":acceptance", "{}"}},
       "open"},
      {"the older of closure and decline decides (closure first)", "", "",
       {{closure, ":closure", R"({"outcome":"completed","reason":"sent"})"}, {decline, ":decline", R"({"reason":"no"})"}},
       "done by owner (sent)"},
      {"the older of closure and decline decides (decline first)", "", "",
       {{decline, ":decline", R"({"reason":"no"})"}, {closure, ":closure", R"({"outcome":"completed"})"}},
       "declined by owner (no)"},
      {"a decline without words has no reason", "", "", {{decline, ":decline", "{}"}}, "declined by owner"},
      {"a resolved claim is done", R"({"settledness":"resolved"})", "", {}, "done by claim"},
      {"a contradicted claim beats an acceptance", R"({"settledness":"contradicted"})", "",
       {{acceptance, ":acceptance", "{}"}}, "declined by claim"},
      {"a decline beats a resolved claim", R"({"settledness":"resolved"})", "", {{decline, ":decline", "{}"}},
       "declined by owner"},
      {"the earliest settled claim decides", R"({"settledness":"resolved","asserted_at":"2025-03-02T00:00:00.000Z"})",
       R"({"settledness":"contradicted","asserted_at":"2025-03-01T00:00:00.000Z"})", {}, "declined by claim"},
      {"a phrase gives a due date forwards",
       R"({"asserted_at":"2025-03-05T10:00:00.000Z","attributes":{"counterparty_text":"Bo","raw_temporal":"by Friday"}})",
       "", {}, "proposed due 2025-03-07 raw 'by Friday'"},
      {"a settled claim reads its phrase backwards",
       R"({"settledness":"resolved","asserted_at":"2025-03-05T10:00:00.000Z","attributes":{"counterparty_text":"Bo","raw_temporal":"friday"}})",
       "", {}, "done by claim due 2025-02-28 raw 'friday'"},
      {"the latest phrase counts",
       R"({"asserted_at":"2025-03-05T10:00:00.000Z","attributes":{"counterparty_text":"Bo","raw_temporal":"today"}})",
       R"({"asserted_at":"2025-03-06T10:00:00.000Z","attributes":{"counterparty_text":"Bo","raw_temporal":"tomorrow"}})",
       {}, "proposed due 2025-03-07 raw 'tomorrow'"},
      {"a phrase without an evidence time keeps no date",
       R"({"attributes":{"counterparty_text":"Bo","raw_temporal":"tomorrow"}})", "", {},
       "proposed raw 'tomorrow'"},
      {"the owner's date replaces the phrase",
       R"({"asserted_at":"2025-03-05T10:00:00.000Z","attributes":{"counterparty_text":"Bo","raw_temporal":"by Friday"}})",
       "", {{due, ":due-date", R"({"due_date":"2025-04-01"})"}}, "proposed due 2025-04-01 owner-dated"},
      {"the owner removing the date leaves none",
       R"({"asserted_at":"2025-03-05T10:00:00.000Z","attributes":{"counterparty_text":"Bo","raw_temporal":"by Friday"}})",
       "", {{due, ":due-date", R"({"due_date":"2025-04-01"})"}, {due, ":due-date", R"({"due_date":""})"}},
       "proposed owner-dated"},
  };
  // One ledger for all cases: each case owes its own counterparty, so its rows form a
  // group of their own.
  CommitmentLedger ledger;
  auto claim_of = [](std::string_view members, const std::string& counterparty) {
    json::object claim = object_of(kBoClaim);
    // The overlay is one level deep: an attributes member of the case replaces the default
    // attributes as a whole.
    for (auto& member : object_of(members)) claim[member.key()] = member.value();
    // Has to come after the overlay, since the case's own attributes name "Bo" and would otherwise
    // put several cases into one group.
    claim["attributes"].as_object()["counterparty_text"] = counterparty;
    return js::js_stringify(claim);
  };
  std::vector<std::string> groups;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const StateCase& c = cases[i];
    const std::string counterparty = "Party " + std::to_string(i);
    // Gives keys such as d2:claim:100:1, where the last part tells the two claims of one group
    // apart.
    const std::string prefix = "d2:claim:" + std::to_string(100 + i);
    ledger.claim(prefix + ":1", claim_of(c.claim.empty() ? "{}" : c.claim, counterparty));
    if (!c.second_claim.empty()) ledger.claim(prefix + ":2", claim_of(c.second_claim, counterparty));
    // Pushed before the acts are written, because they take their group from groups.back().
    groups.push_back(hashed_commitment_id("ana", "send the deck", counterparty));
    for (const auto& [kind, suffix, members] : c.acts) ledger.act(kind, groups.back(), suffix, object_of(members));
  }
  const CommitmentSet set = ledger.build();
  // A smaller number would mean that two cases had fallen into one group and that their acts were
  // mixed.
  EXPECT_EQ(set.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Looked up by id, because the set is ordered by id and not by the order of the cases.
    const Commitment* commitment = set.find(groups[i]);
    ASSERT_NE(commitment, nullptr) << cases[i].name;
    EXPECT_EQ(state_line(*commitment), cases[i].expected) << cases[i].name;
  }
}

TEST(CommitmentStates, EqualSequenceNumbersGoToTheClosure) {
  const std::string group = bo_group();
  json::object claim = object_of(R"({"_key":"d2:claim:1","predicate_kind":"commits-to","subject_slug":"ana",)"
                                 R"("value":"send the deck","attributes":{"counterparty_text":"Bo"}})");
  // Built by hand so that closure and decline can carry the same _seq of 7. The table above covers
  // the two unequal orders; here neither act is older, and the closure has to win.
  json::object closure = object_of(R"({"_key":"x:closure","_seq":7,"outcome":"completed","reason":"sent"})");
  json::object decline = object_of(R"({"_key":"x:decline","_seq":7,"reason":"no"})");
  closure["group_id"] = group;
  decline["group_id"] = group;
  CommitmentInputs inputs;
  inputs.claims = {claim};
  inputs.closures = {closure};
  inputs.declines = {decline};
  std::vector<Commitment> out = assemble_commitments(inputs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(state_line(out[0]), "done by owner (sent)");
  // The refs name the rows that were folded in, so the decline is listed although it did not
  // decide the state.
  EXPECT_EQ(out[0].refs, (std::vector<std::string>{"d2:claim:1", "x:closure", "x:decline"}));
}

TEST(CommitmentAssembly, GroupsWithoutACommitsToClaimGiveNothing) {
  CommitmentLedger ledger;
  EXPECT_TRUE(ledger.build().empty());
  // Both claims name the same parties as the acceptance below. A due date, an attribute and an
  // acceptance can add to a commitment but cannot start one; that takes a commits-to claim.
  ledger.claim("d2:claim:1", R"({"predicate_kind":"due","attributes":{"counterparty_text":"Bo"}})");
  ledger.claim("d2:claim:2", R"({"predicate_kind":"attribute","attributes":{"counterparty_text":"Bo"}})");
  ledger.act("commitment-acceptance", bo_group(), ":acceptance");
  EXPECT_TRUE(ledger.build().empty());
}

TEST(CommitmentAssembly, ActsWrittenBeforeAnIdentityMergeStillApply) {
  CommitmentLedger ledger;
  ledger.claim("d2:claim:1", R"({"subject_slug":"ana-old","attributes":{"counterparty_text":"Bo"}})");
  // The act is filed under the id hashed from the old slug. Once the merge is written the fold
  // hashes "ana" instead, so the acceptance applies only if its old group id is led over to the
  // new one.
  const std::string old_group = hashed_commitment_id("ana-old", "send the deck", "Bo");
  ledger.act("commitment-acceptance", old_group, ":acceptance");
  ledger.identity("ana");
  ledger.merge("ana-old", "ana");

  CommitmentSet set = ledger.build();
  ASSERT_EQ(set.size(), 1u);
  const Commitment& c = set.entries().front().second;
  EXPECT_EQ(c.id, bo_group());
  EXPECT_EQ(c.state, CommitmentState::open);
  EXPECT_EQ(c.committer, (CommitmentParty{"ana", "Ana"}));
  // The id is the new one, yet the act keeps the key it was written with, old group included.
  EXPECT_EQ(c.refs, (std::vector<std::string>{"d2:claim:1", old_group + ":acceptance"}));
}

TEST(CommitmentAssembly, OnlyLiveClaimsInTheirNewestFormCount) {
  CommitmentLedger ledger;
  // Replaced by the next line, which has the same key and no settledness. If this older form still
  // counted, the state below would be "open" instead of "proposed".
  ledger.claim("d2:claim:1", R"({"settledness":"committed","attributes":{"counterparty_text":"Bo"}})");
  ledger.claim("d2:claim:1", R"({"cited_quote":"newest","attributes":{"counterparty_text":"Bo"}})");
  // Retracted, so its "resolved" must not make the commitment done, nor its quote appear among the
  // citations.
  ledger.claim("d2:claim:2", R"({"retracted":true,"settledness":"resolved","cited_quote":"gone",)"
                             R"("attributes":{"counterparty_text":"Bo"}})");
  // Taken out by the supersession row below. Its "contradicted" would otherwise turn the state
  // into declined.
  ledger.claim("d2:claim:3", R"({"settledness":"contradicted","cited_quote":"replaced",)"
                             R"("attributes":{"counterparty_text":"Bo"}})");
  put_row(ledger.rt(), "d2:supersession:3", "claim-supersession",
          R"({"superseded":"d2:claim:3","by":"d2:claim:1","basis":"authored","rationale":"r"})",
          fsl::Epistemic::observed);

  std::vector<std::string> live;
  // Checks the choice of rows by itself first, so that a failure in the view below can be told
  // from a failure in picking the claims.
  for (const fsl::SharedRow& row : commitment_claim_rows(ledger.rt().log())) live.emplace_back(fsl::row_key(*row));
  EXPECT_EQ(live, (std::vector<std::string>{"d2:claim:1"}));

  EXPECT_EQ(ledger.only_view(),
            R"({"id":")" + bo_group() +
                R"(","committer":{"slug":"ana","label":"Ana"},"to":{"label":"Bo"},"direction":"other",)"
                R"("title":"send the deck","state":"proposed","citations":[{"ref":"mail-1","quote":"newest"}],)"
                R"("hearsay":false,"refs":["d2:claim:1"]})");
}

TEST(CommitmentAssembly, TheSetIsKeyedByIdInAscendingOrder) {
  CommitmentLedger ledger;
  // Four counterparties for the same committer and value give four groups. They are written out of
  // order, and as the ids are hashed, the order of the names says nothing about the order of the
  // set.
  const std::vector<std::string> counterparties = {"Cy", "Bo", "Di", "Al"};
  for (std::size_t i = 0; i < counterparties.size(); ++i) {
    json::object members{{"attributes", json::object{{"counterparty_text", counterparties[i]}}}};
    ledger.claim("d2:claim:" + std::to_string(i), js::js_stringify(members));
  }
  const CommitmentSet set = ledger.build();
  std::vector<std::string> ids;
  for (const auto& [id, commitment] : set.entries()) {
    // The key of an entry repeats the id inside the commitment; find relies on the two being the
    // same.
    EXPECT_EQ(id, commitment.id);
    ids.push_back(id);
  }
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end(), js::js_less);
  // The count comes along with the order, because a set that had lost or joined groups could still
  // be sorted.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids, sorted);
}

TEST(CommitmentAssembly, PicksFollowTheEvidenceTimeThenTheKey) {
  CommitmentLedger ledger;
  // Has the same time as claim a but the larger key, so it loses the title. It still provides the
  // correspondence, because a pick is made for each member and claim a has none to offer.
  ledger.claim("d2:claim:b", R"({"title":"Title B","asserted_at":"2025-01-02T00:00:00.000Z",)"
                             R"("correspondence":"known","attributes":{"counterparty_text":"Bo"}})");
  ledger.claim("d2:claim:a", R"({"title":"Title A","asserted_at":"2025-01-02T00:00:00.000Z",)"
                             R"("attributes":{"counterparty_text":"Bo"}})");
  // Has the smallest key of the three but no evidence time, so its title and its "personal" must
  // both lose.
  ledger.claim("d2:claim:0", R"({"title":"Title 0","correspondence":"personal",)"
                             R"("attributes":{"counterparty_text":"Bo"}})");
  CommitmentSet set = ledger.build();
  ASSERT_EQ(set.size(), 1u);
  const Commitment& c = *set.find(bo_group());
  // Equal times: the smaller key; a claim without a time never keeps a pick from one
  // with it, and never takes one.
  EXPECT_EQ(c.title, "Title A");
  EXPECT_EQ(c.correspondence, "known");
  EXPECT_EQ(c.made_at, "2025-01-02T00:00:00.000Z");
}

TEST(CommitmentAssembly, RequesterAndHearsayComeFromTheHolder) {
  CommitmentLedger ledger;
  // The holder cy is neither the committer nor the counterparty. That makes cy the requester, and
  // makes the commitment hearsay even though the attribution says first-party.
  ledger.claim("d2:claim:1", R"({"holder":"cy","object_slug":"bo","attribution":"first-party"})");
  CommitmentSet set = ledger.build();
  ASSERT_EQ(set.size(), 1u);
  const Commitment& c = set.entries().front().second;
  EXPECT_EQ(c.requester, (CommitmentParty{"cy", "cy"}));
  EXPECT_TRUE(c.hearsay);
  EXPECT_EQ(c.to, (CommitmentParty{"bo", "bo"}));

  CommitmentLedger counterparty_holds;
  // Now the counterparty bo holds the claim at first hand, so it is no hearsay. The next ledger
  // changes just the attribution to "report", and that alone makes it hearsay again.
  counterparty_holds.claim("d2:claim:1", R"({"holder":"bo","object_slug":"bo","attribution":"first-party"})");
  // The set returned by build is a temporary that lives to the end of this expression, which is
  // long enough to read one flag out of it.
  EXPECT_FALSE(counterparty_holds.build().entries().front().second.hearsay);
  CommitmentLedger reported;
  reported.claim("d2:claim:1", R"({"holder":"bo","object_slug":"bo","attribution":"report"})");
  EXPECT_TRUE(reported.build().entries().front().second.hearsay);
}

TEST(CommitmentAssembly, ReadsClaimsAsTheReadStoresThem) {
  CommitmentLedger ledger;
  // These claims go through claim_row_draft and write_derived_row instead of put_claim, so the
  // fold is checked on rows in the form the read writes them.
  ClaimFields ask;
  ask.subject_slug = "teo";
  ask.subject_label = "Teo";
  ask.holder = "mira";
  ask.predicate_kind = "commits-to";
  ask.attributes = object_of(R"({"proposal_kind":"ask"})");
  ask.settledness = "proposed";
  ask.value = "Teo sends Mira the flap drawings.";
  ask.title = "The flap drawings";
  ask.correspondence = "known";
  ask.attribution = "first-party";
  ask.confidence = 0.9;
  ask.object_slug = "mira";
  ask.asserted_at = "2025-03-05T10:00:00.000Z";
  ask.cited_ref = "d2:artifact:m1";
  ask.cited_quote = "Could you send the flap drawings?";
  ask.cited_end = 10;
  ask.worker_provider = "p";
  // Copying the ask keeps committer, counterparty and value equal, and so the group. The promise
  // then differs in its holder, its kind, its phrase and its quote.
  ClaimFields promise = ask;
  promise.holder = "teo";
  promise.predicate_kind = "due";
  promise.attributes = object_of(R"({"raw_temporal":"by Friday"})");
  promise.settledness = "committed";
  // With no title and no correspondence on the promise, the view has to take both from the ask.
  promise.title.clear();
  promise.correspondence.reset();
  // An hour after the ask. The view keeps 10:00 as made_at, while "by Friday" is read from this
  // claim's own time, a Wednesday, and gives 2025-03-07.
  promise.asserted_at = "2025-03-05T11:00:00.000Z";
  promise.cited_quote = "I will send it by Friday";
  std::vector<std::string> keys;
  std::optional<std::string> group;
  for (const ClaimFields& claim : {ask, promise}) {
    auto written = write_derived_row(ledger.rt().runtime(), claim_row_draft(claim, "read"));
    // A write can fail, or succeed without giving a row. Both are ruled out here, before
    // ***written goes through the result, the optional and the shared pointer.
    ASSERT_TRUE(written.has_value() && written->has_value());
    keys.emplace_back(fsl::row_key(***written));
    // The lookup returns each slug unchanged, as no identities are merged here. Each round
    // overwrites the group; that the two claims agree on it is shown by only_view, which accepts
    // just one commitment.
    group = commitment_group_id(***written, [](std::string_view slug) { return std::string(slug); });
  }
  // The keys come from the draft and are not known to the test in advance, so they are sorted into
  // the order in which the view lists its refs.
  std::sort(keys.begin(), keys.end(), js::js_less);
  ASSERT_TRUE(group.has_value());
  // The promise commits the asked-for work: open, so the proposal kind is no longer shown.
  EXPECT_EQ(ledger.only_view(),
            R"({"id":")" + *group +
                R"(","committer":{"slug":"teo","label":"Teo"},"to":{"slug":"mira","label":"mira"},)"
                R"("requester":{"slug":"mira","label":"mira"},"direction":"other","correspondence":"known",)"
                R"("title":"The flap drawings","due_date":"2025-03-07","raw_temporal":"by Friday","state":"open",)"
                R"("made_at":"2025-03-05T10:00:00.000Z","citations":[)"
                R"({"ref":"d2:artifact:m1","quote":"Could you send the flap drawings?"},)"
                R"({"ref":"d2:artifact:m1","quote":"I will send it by Friday"}],"hearsay":false,"refs":[")" +
                keys[0] + R"(",")" + keys[1] + R"("]})");
}

// ---- Parties against known identities (the served projection's inputs) -------------

std::vector<Commitment> assemble_with(std::string_view claim_json, std::span<const KnownIdentity> known,
                                      std::span<const std::string> owners = {}) {
  // Runs the fold on one claim without a ledger, so the result has at most one commitment. The
  // spans merely view the caller's lists, which have to live until the fold returns.
  json::object claim = object_of(claim_json);
  CommitmentInputs inputs;
  inputs.claims = {claim};
  inputs.known_identities = known;
  inputs.owner_slugs = owners;
  return assemble_commitments(inputs);
}

KnownIdentity known(std::string slug, std::string label, std::string kind = "person",
                    std::vector<std::string> aliases = {}, std::vector<std::string> handles = {}) {
  // The kind is the third parameter but the fourth member of KnownIdentity, after the aliases, so
  // the arguments are not passed on in the order they came.
  return KnownIdentity{std::move(slug), std::move(label), std::move(aliases), std::move(kind), std::move(handles)};
}

TEST(CommitmentParties, TheCounterpartyTextFindsOneKnownIdentityByItsNameTokens) {
  struct Case {
    std::string_view counterparty;
    std::vector<KnownIdentity> known;
    std::string_view expected_to;
  };
  // Names match on their whole set of tokens, whatever the case and order, and a leading "The" is
  // dropped unless it is the whole name. So "group harbor" finds "Harbor Group" but "Harbor" alone
  // does not. An alias counts like the label. Two identities with the same tokens give no match,
  // and "!!" has no tokens, so it must not match the blank label. Without a match the text itself
  // stays as the label, with no slug.
  const Case cases[] = {
      {"The Harbor Group", {known("harbor", "Harbor Group", "org")}, R"({"slug":"harbor","label":"Harbor Group"})"},
      {"group harbor", {known("harbor", "Harbor Group", "org")}, R"({"slug":"harbor","label":"Harbor Group"})"},
      {"The", {known("the-band", "the", "org")}, R"({"slug":"the-band","label":"the"})"},
      {"Harbor", {known("harbor", "Harbor Group", "org")}, R"({"label":"Harbor"})"},
      {"Bo Lee", {known("bo", "Robert", "person", {"bo lee"})}, R"({"slug":"bo","label":"Robert"})"},
      {"Bo Lee", {known("bo", "Bo Lee"), known("bo-2", "Lee Bo")}, R"({"label":"Bo Lee"})"},
      {"!!", {known("blank", "")}, R"({"label":"!!"})"},
  };
  for (const Case& c : cases) {
    json::object claim{{"_key", "d2:claim:1"}, {"predicate_kind", "commits-to"}, {"subject_slug", "ana"},
                       {"value", "v"}, {"attributes", json::object{{"counterparty_text", c.counterparty}}}};
    std::vector<Commitment> out = assemble_with(js::js_stringify(claim), c.known);
    ASSERT_EQ(out.size(), 1u) << c.counterparty;
    EXPECT_EQ(js::js_stringify(commitment_party_json(out[0].to)), c.expected_to) << c.counterparty;
  }
}

// A kept index brought up to date list after list answers as one filed afresh from the
// list: identities are added, renamed, given aliases, moved to other places and taken
// away, as the read's marker index does between its batches.
TEST(CommitmentParties, AKeptIndexAnswersAsAFreshOneAfterEachUpdate) {
  // Each list puts a different strain on the index. The second makes "Bo Lee" ambiguous by adding
  // "Lee Bo"; the third renames bo but keeps the old name as an alias, so it stays ambiguous; the
  // fourth changes the places and puts "The" before a name. Then identities go away, down to an
  // empty list, before bo returns under the first name.
  const std::vector<std::vector<KnownIdentity>> states = {
      {known("bo", "Bo Lee"), known("cy", "Cy Moss")},
      {known("bo", "Bo Lee"), known("cy", "Cy Moss"), known("bo-2", "Lee Bo")},
      {known("bo", "Robert", "person", {"bo lee"}), known("cy", "Cy Moss"), known("bo-2", "Lee Bo")},
      {known("bo-2", "Lee Bo"), known("cy", "The Cy Moss"), known("bo", "Robert", "person", {"bo lee"})},
      {known("cy", "Cy Moss")},
      {},
      {known("dee", "Dee Fox"), known("bo", "Bo Lee")},
  };
  const std::string_view names[] = {"Bo Lee", "lee bo", "Robert", "Cy Moss", "the cy moss", "Dee Fox", "!!"};
  const std::string_view slugs[] = {"bo", "bo-2", "cy", "dee"};
  // Lives through the whole loop, so an entry left behind by an earlier list would show up as a
  // difference from the fresh index.
  KnownIdentityIndex kept;
  for (std::size_t state = 0; state < std::size(states); ++state) {
    kept.update(states[state]);
    const KnownIdentityIndex fresh(states[state]);
    for (std::string_view name : names)
      EXPECT_EQ(kept.single_named(name), fresh.single_named(name)) << state << " " << name;
    // Slugs are asked for even where the current list lacks them: bo is gone from the fifth list,
    // and a stale entry for it would be found here.
    for (std::string_view slug : slugs) {
      EXPECT_EQ(kept.by_slug(slug), fresh.by_slug(slug)) << state << " " << slug;
    }
  }
  // And a fold handed the kept index gives what a fold filing its own does.
  json::object claim{{"_key", "d2:claim:1"}, {"predicate_kind", "commits-to"}, {"subject_slug", "ana"},
                     {"value", "v"}, {"attributes", json::object{{"counterparty_text", "Bo Lee"}}}};
  CommitmentInputs inputs;
  inputs.claims = {claim};
  inputs.known_identities = states.back();
  const std::vector<Commitment> own = assemble_commitments(inputs);
  // The index has to describe the same list as known_identities. It does, because the last round
  // of the loop updated it with states.back().
  inputs.known_index = &kept;
  const std::vector<Commitment> shared = assemble_commitments(inputs);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(js::js_stringify(commitment_party_json(shared[0].to)), R"({"slug":"bo","label":"Bo Lee"})");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(shared[0].to, own[0].to);
  EXPECT_EQ(shared[0].committer, own[0].committer);
}

TEST(CommitmentAssembly, AGroupCitesEachPassageOnceInOrderAndNamesEachClaimOnce) {
  // The claims of one group (same committer, value and counterparty), folded in key
  // order. Where two cite passages whose reference and quote join to the same text, the
  // claim folded last gives the citation, whether the claims cite out of order or in it.
  using Claim = std::array<std::string_view, 3>;  // key, reference, quote
  struct Case {
    std::vector<Claim> claims;
    std::vector<CommitmentCitation> citations;
  };
  // "mail-a\nx" with "y" and "mail-a" with "x\ny" both join to "mail-a\nx\ny", so they count as
  // one passage. Claim 3 is folded after claim 2 and its pair is the one kept. The first case
  // lists claim 4 before claim 1 to show that the order of the input does not matter.
  const std::vector<Case> cases = {
      {{{"d2:claim:4", "mail-b", "later"},
        {"d2:claim:1", "mail-b", "later"},
        {"d2:claim:2", "mail-a\nx", "y"},
        {"d2:claim:3", "mail-a", "x\ny"}},
       {{"mail-a", "x\ny"}, {"mail-b", "later"}}},
      {{{"d2:claim:1", "mail-a", "x"},
        {"d2:claim:2", "mail-a", "x"},
        {"d2:claim:3", "mail-b\nx", "y"},
        {"d2:claim:4", "mail-b", "x\ny"},
        {"d2:claim:5", "mail-c", "z"}},
       {{"mail-a", "x"}, {"mail-b", "x\ny"}, {"mail-c", "z"}}},
  };
  for (const Case& c : cases) {
    std::vector<json::object> rows;
    for (const auto& [key, ref, quote] : c.claims) {
      // Committer and value are the same and no counterparty is named, which puts these rows into
      // one group.
      rows.push_back(json::object{{"_key", key}, {"predicate_kind", "commits-to"}, {"subject_slug", "ana"},
                                  {"value", "v"}, {"cited_ref", ref}, {"cited_quote", quote}});
    }
    CommitmentInputs inputs;
    inputs.claims = row_refs(rows);
    const std::vector<Commitment> out = assemble_commitments(inputs);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].citations, c.citations);
    std::vector<std::string> refs;
    // The expected refs run from 1 upwards in both cases. A claim whose citation was replaced by a
    // later one is still named.
    for (std::size_t i = 1; i <= c.claims.size(); ++i) refs.push_back("d2:claim:" + std::to_string(i));
    EXPECT_EQ(out[0].refs, refs);
  }
}

TEST(CommitmentParties, AKnownOrganisationCommitsWithoutASlug) {
  // An organisation loses its slug as the committer and keeps the label. As the counterparty it
  // keeps both, as the Harbor Group cases show.
  const std::vector<KnownIdentity> identities = {known("acme", "Acme Corp", "org"), known("me", "Me")};
  const std::vector<std::string> owners = {"me"};
  std::vector<Commitment> out = assemble_with(
      R"({"_key":"k","predicate_kind":"commits-to","subject_slug":"acme","object_slug":"me","value":"v"})", identities,
      owners);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].committer, (CommitmentParty{std::nullopt, "Acme Corp"}));
  EXPECT_EQ(out[0].to, (CommitmentParty{"me", "Me"}));
  // The owner is the one it is owed to, hence "theirs". Without owner slugs, as in the ledger
  // tests, the direction reads "other".
  EXPECT_EQ(out[0].direction, "theirs");

  // An "other" identity with a handle keeps its slug, and the owner's own commitment is mine.
  const std::vector<KnownIdentity> others = {known("me", "Me", "other", {}, {"me@example.com"})};
  out = assemble_with(R"({"_key":"k","predicate_kind":"commits-to","subject_slug":"me","value":"v"})", others, owners);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].committer, (CommitmentParty{"me", "Me"}));
  EXPECT_EQ(out[0].direction, "mine");
}

TEST(CommitmentParties, OwnerAssignmentsReplaceBothParties) {
  CommitmentLedger ledger;
  ledger.claim("d2:claim:1", kBoClaim);
  // Filed under the id of the claim's own parties, since an assignment changes who is shown and
  // not which group the act belongs to. The slug given here is merged away below, after the act is
  // written.
  ledger.act("commitment-assignment", bo_group(), ":assignment", object_of(R"({"counterparty_slug":"bo-old"})"));
  ledger.act("commitment-committer-assignment", bo_group(), ":committer-assignment",
             object_of(R"({"committer_slug":"cy"})"));
  ledger.identity("bo");
  ledger.merge("bo-old", "bo");
  CommitmentSet set = ledger.build();
  ASSERT_EQ(set.size(), 1u);
  const Commitment& c = set.entries().front().second;
  // The assigned bo-old is followed through the merge to bo, while cy, for whom no identity is
  // written, serves as its own label.
  EXPECT_EQ(c.to, (CommitmentParty{"bo", "bo"}));
  EXPECT_EQ(c.committer, (CommitmentParty{"cy", "cy"}));
  EXPECT_EQ(c.refs, (std::vector<std::string>{"d2:claim:1", bo_group() + ":assignment",
                                                bo_group() + ":committer-assignment"}));
}

TEST(CommitmentProjects, AProjectNeedsEveryClaimOfTheGroupInIt) {
  json::object a = object_of(R"({"_key":"k1","predicate_kind":"commits-to","subject_slug":"ana","value":"v"})");
  json::object b = object_of(R"({"_key":"k2","predicate_kind":"due","subject_slug":"ana","value":"v"})");
  CommitmentInputs inputs;
  // Listed out of key order on purpose: the label has to come from k1 even though k2 is handed in
  // first.
  inputs.claims = {b, a};
  inputs.project_lookup = [](std::string_view key) -> std::optional<CommitmentProject> {
    // The slugs agree and the labels do not. That still counts as one project, so the slug alone
    // decides whether the claims belong together.
    return CommitmentProject{"atlas", key == "k1" ? "Atlas" : "Atlas (other label)"};
  };
  std::vector<Commitment> out = assemble_commitments(inputs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].project, (CommitmentProject{"atlas", "Atlas"}));

  // Now k2 has no project. One claim outside is enough to leave the whole group without one, so a
  // project is never shown on the word of part of the claims.
  inputs.project_lookup = [](std::string_view key) -> std::optional<CommitmentProject> {
    if (key == "k1") return CommitmentProject{"atlas", "Atlas"};
    return std::nullopt;
  };
  EXPECT_EQ(assemble_commitments(inputs)[0].project, std::nullopt);
}

// ---- Who recorded the deciding act --------------------------------------------------

TEST(CommitmentActRefs, NameTheRequesterOfTheDecidingAct) {
  {
    CommitmentLedger ledger;
    ledger.claim("d2:claim:1", kBoClaim);
    // Sent through the dispatcher so that its trace holds both the requester and the agent; act
    // would leave authored_by empty.
    ledger.dispatched_act("commitment-acceptance", bo_group(), ":acceptance", core::AgentInfo{"helper", "1.2"});
    EXPECT_EQ(js::js_stringify(record_json(*ledger.build().entries().front().second.authored_by)),
              R"({"actor":"owner","agent":{"name":"helper","version":"1.2"}})");
  }
  {
    CommitmentLedger ledger;
    ledger.claim("d2:claim:1", kBoClaim);
    // A requester without an agent: the agent key is then left out of the record and not printed
    // as null.
    ledger.dispatched_act("commitment-closure", bo_group(), ":closure", std::nullopt,
                          object_of(R"({"outcome":"completed"})"));
    EXPECT_EQ(js::js_stringify(record_json(*ledger.build().entries().front().second.authored_by)),
              R"({"actor":"owner"})");
  }
  {
    // A decline whose intent left no dispatch trace.
    CommitmentLedger ledger;
    ledger.claim("d2:claim:1", kBoClaim);
    ledger.act("commitment-decline", bo_group(), ":decline");
    // Kept in a variable because c refers into it; a reference into a temporary set would dangle
    // after this statement.
    const CommitmentSet set = ledger.build();
    const Commitment& c = set.entries().front().second;
    EXPECT_EQ(c.state, CommitmentState::declined);
    EXPECT_FALSE(c.authored_by.has_value());
  }
  {
    // Open only because a claim committed, and done only by a claim: no owner act.
    CommitmentLedger ledger;
    ledger.claim("d2:claim:1", R"({"settledness":"committed","attributes":{"counterparty_text":"Bo"}})");
    // Dispatched with a requester on purpose. The date act has a known author, but it does not
    // decide the state, so that author must not be reported.
    ledger.dispatched_act("commitment-due-date", bo_group(), ":due-date", std::nullopt,
                          object_of(R"({"due_date":"2025-01-01"})"));
    EXPECT_FALSE(ledger.build().entries().front().second.authored_by.has_value());
  }
}

// ---- The view object -----------------------------------------------------------------

TEST(CommitmentView, PrintsItsKeysInOrderAndLeavesAbsentOnesOut) {
  Commitment c;
  c.id = "d2:commitment:acme:0000ABCD";
  c.committer = {std::nullopt, "Acme"};
  c.to = {"me", "Me"};
  c.requester = CommitmentParty{"cy", "Cy"};
  c.direction = "theirs";
  c.correspondence = "known";
  c.project = CommitmentProject{"atlas", "Atlas"};
  c.title = "ship it";
  // The view has no key for the value; if it ever got one, the exact comparison below would fail.
  c.value = "not shown";
  // Set without a due date. The view still prints due_date_set_by, which is how a reader can tell
  // a date the owner removed from one that never was.
  c.due_date_set_by_owner = true;
  c.state = CommitmentState::proposed;
  c.proposal_kind = ProposalKind::ask;
  c.authored_by = AuthoredBy{"owner", std::nullopt};
  c.made_at = "2025-01-02T00:00:00.000Z";
  c.refs = {"a", "b"};
  const std::string expected =
      R"({"id":"d2:commitment:acme:0000ABCD","committer":{"label":"Acme"},"to":{"slug":"me","label":"Me"},)"
      R"("requester":{"slug":"cy","label":"Cy"},"direction":"theirs","correspondence":"known",)"
      R"("project":{"slug":"atlas","label":"Atlas"},"title":"ship it","due_date_set_by":"owner",)"
      R"("state":"proposed","proposal_kind":"ask","authored_by":{"actor":"owner"},)"
      R"("made_at":"2025-01-02T00:00:00.000Z","citations":[],"hearsay":false,"refs":["a","b"]})";
  EXPECT_EQ(js::js_stringify(commitment_to_json(c)), expected);
  // Printing the same record a second time has to give the same text.
  EXPECT_EQ(js::js_stringify(commitment_to_json(c)), expected);

  // The proposal kind is still set on c, but the view prints it for a proposed commitment and
  // drops it once the state is done.
  c.state = CommitmentState::done;
  c.set_by = CommitmentSetBy::owner;
  c.reason = "sent";
  c.due_date = "2025-02-01";
  c.raw_temporal = "by Friday";
  c.hearsay = true;
  c.citations = {{"mail-1", "we will ship"}};
  EXPECT_EQ(js::js_stringify(commitment_to_json(c)),
            R"({"id":"d2:commitment:acme:0000ABCD","committer":{"label":"Acme"},"to":{"slug":"me","label":"Me"},)"
            R"("requester":{"slug":"cy","label":"Cy"},"direction":"theirs","correspondence":"known",)"
            R"("project":{"slug":"atlas","label":"Atlas"},"title":"ship it","due_date":"2025-02-01",)"
            R"("due_date_set_by":"owner","raw_temporal":"by Friday","state":"done","set_by":"owner",)"
            R"("reason":"sent","authored_by":{"actor":"owner"},"made_at":"2025-01-02T00:00:00.000Z",)"
            R"("citations":[{"ref":"mail-1","quote":"we will ship"}],"hearsay":true,"refs":["a","b"]})");
}

// The view's text is written straight from the record: byte for byte the compact text of
// the view object, for every optional member present or absent and for texts that need
// escapes, one by one and as the blocks of a long list.
TEST(CommitmentView, TheWrittenTextIsTheCompactTextOfTheObject) {
  std::vector<Commitment> cases;
  // The smallest record: two empty labels and no optional member. It checks that the commas come
  // out right when most keys are left out.
  Commitment bare;
  bare.id = "d2:commitment:a:00000001";
  bare.committer = {std::nullopt, ""};
  bare.to = {std::nullopt, ""};
  cases.push_back(bare);
  Commitment full = bare;
  // The texts from here on cover the cases of JSON escaping: quotes, backslashes, control
  // characters with and without a short form, characters of two and four bytes in UTF-8, U+2028
  // and 0x7f. What each one becomes is not spelled out; the compact text of the view object is the
  // measure.
  full.committer = {"ana", "Ana \"the\" Quill\\"};
  full.to = {"me", "Me\n\t\x01\x1f"};
  // A hex escape takes in as many hex digits as follow it. It ends here because m is not one.
  full.requester = CommitmentParty{std::nullopt, "R\xC3\xA9my"};
  full.direction = "theirs";
  full.correspondence = "known";
  full.project = CommitmentProject{"atlas", "Atlas \xF0\x9F\x9A\x80"};
  full.title = "ship \u2028 it\x7f";
  full.due_date = "2025-02-01";
  full.due_date_set_by_owner = true;
  full.raw_temporal = "by \"Friday\"";
  full.state = CommitmentState::proposed;
  full.proposal_kind = ProposalKind::conditional;
  full.set_by = CommitmentSetBy::claim;
  full.reason = "\b\f\r";
  full.authored_by = AuthoredBy{"owner", core::AgentInfo{"zelto", "1.2"}};
  full.made_at = "2025-01-02T00:00:00.000Z";
  // The second citation is empty in both parts and is still written, as is the empty entry among
  // the refs; an empty text is not an absent one.
  full.citations = {{"mail-1", "we \"will\" ship"}, {"", ""}};
  full.hearsay = true;
  full.refs = {"a", "", "c\\d"};
  cases.push_back(full);
  // Each optional member left out of the full record in turn, and the states whose
  // proposal kind is not shown.
  for (int variant = 0; variant < 12; ++variant) {
    // Starts from the full record each time, so the changes of the variants do not add up.
    Commitment c = full;
    // The loop bound and the labels go together: a number without a case would quietly test the
    // full record once more.
    switch (variant) {
      case 0: c.committer.slug.reset(); break;
      case 1: c.to.slug.reset(); c.requester.reset(); break;
      case 2: c.correspondence.reset(); c.project.reset(); break;
      case 3: c.due_date.reset(); c.due_date_set_by_owner = false; break;
      case 4: c.raw_temporal.reset(); break;
      // The proposal kind stays set here and in the next case, so both writers have to drop it
      // because of the state.
      case 5: c.state = CommitmentState::open; break;
      case 6: c.state = CommitmentState::done; c.set_by = CommitmentSetBy::owner; break;
      case 7: c.proposal_kind.reset(); c.set_by = CommitmentSetBy::none; break;
      case 8: c.reason.reset(); break;
      case 9: c.authored_by = AuthoredBy{"agent", std::nullopt}; break;
      case 10: c.authored_by.reset(); c.made_at.reset(); break;
      case 11: c.citations.clear(); c.refs.clear(); c.hearsay = false; break;
    }
    cases.push_back(c);
  }
  std::string expected_list;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string written;
    append_commitment_json(written, cases[i]);
    // The object form is the reference and the direct writer is held to it, so a key added to one
    // has to be added to the other in the same place.
    EXPECT_EQ(written, js::compact_json_text(commitment_to_json(cases[i]))) << "case " << i;
  }
  // A list longer than a round of blocks on any number of threads.
  std::vector<Commitment> many;
  // Two records and twelve variants make 14, so 700 entries repeat the set 50 times and records of
  // very different length fall on either side of a block's edge.
  for (std::size_t i = 0; i < 700; ++i) many.push_back(cases[i % cases.size()]);
  for (std::size_t i = 0; i < many.size(); ++i) {
    // Commas go between the entries and no brackets go around them: the writer leaves those to its
    // caller.
    if (i != 0) expected_list += ',';
    expected_list += js::compact_json_text(commitment_to_json(many[i]));
  }
  std::string list;
  // Records are fetched by index and the text arrives in blocks, which are joined in the order
  // they come. A comma lost or doubled between two blocks, or blocks in the wrong order, would
  // break the comparison. The stated return type makes the first lambda hand out a reference and
  // not a copy.
  write_commitments_json(
      many.size(), [&](std::size_t i) -> const Commitment& { return many[i]; },
      [&](std::string_view block) { list += block; });
  EXPECT_EQ(list, expected_list);
}

}  // namespace
}  // namespace ovik_kl::d2
