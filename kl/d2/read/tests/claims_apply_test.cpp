/*
 * Feeds JSON answers with claims to a `ClaimsBatch` over a fixture runtime, then reads back the
 * rows it appended. An accepted claim becomes an entity-claim row, possibly with identity markers
 * and a project link; a refused claim, or a part of a claim that was left off, becomes an
 * abstention line. Tests that read the same claim twice use a new batch on the same runtime, so
 * what the second read knows must come from the ledger. The texts and payloads are compared in
 * full, so a change of wording or field order fails here.
 */
#include "kl/d2/read/claims_apply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/d2/projects/claim_project_linking.hpp"
#include "kl/d2/tests/support/claims_apply_fixtures.hpp"

namespace ovik_kl::d2 {
namespace {

using namespace testing;
namespace json = boost::json;

// Serves as the value of the base claim and, because the open-roles abstention is keyed by the
// claim's sentence, as part of that expected line too.
const char* const kPromise = "Ilse Varga will send the revised quarry budget to Oren by Friday.";

/// The accepted commits-to claim every refusal case starts from.
json::object base_claim() {
  json::object claim;
  claim["subject"] = "Ilse Varga";
  claim["holder"] = "Ilse Varga";
  claim["predicate_kind"] = "commits-to";
  claim["settledness"] = "committed";
  claim["value"] = kPromise;
  claim["object"] = "Oren Talby";
  claim["attribution"] = "first-party";
  claim["confidence"] = 0.9;
  claim["cited_ref"] = "mail-1";
  // The promise without its full stop, 64 characters long. It has to occur in the mail that
  // `cited_ref` names, or the claim is refused as ungrounded.
  claim["quote"] = "Ilse Varga will send the revised quarry budget to Oren by Friday";
  return claim;
}

// Wraps the claims as the text of one JSON object with a "claims" array, the form `apply` takes,
// so the tests go through its parsing as well.
std::string answer_of(const std::vector<json::object>& claims) {
  json::array list;
  for (const json::object& claim : claims) list.emplace_back(claim);
  json::object answer;
  answer["claims"] = std::move(list);
  return js::js_stringify(json::value(answer));
}

// Each case changes the accepted base claim and lists the one abstention line that must result.
// All cases go through a single `apply`, which shows that a refused claim does not stop the ones
// after it.
TEST(ClaimsApply, EveryRuleRefusesWithItsSentenceAndWritesNoClaim) {
  TestRuntime rt = claims_runtime();
  // The tracked program lets the last two cases be refused because their subject is a program, and
  // it makes "Moonshot" stand out as a name that is not tracked.
  track(rt, "Quarry Budget");
  ClaimsBatch batch;
  // Two slugs under one label make "Brindle" ambiguous, which must be refused with a different
  // sentence from an object that gives no slug at all.
  batch.known.alias_index.slot("brindle").insert("brindle-labs");
  batch.known.alias_index.slot("brindle").insert("brindle-works");
  struct Case {
    json::object overrides;
    std::vector<std::string> erased;
    std::string line;
  };
  auto with = [](std::initializer_list<std::pair<std::string_view, json::value>> members) {
    json::object object;
    for (const auto& [key, value] : members) object[key] = value;
    return object;
  };
  // The order of the checks is part of what is expected, as a claim that breaks several rules gets
  // one line only. The speculative due claim also lacks a date phrase but reports the floor. The
  // works-on claim about "Quarry Budget" has a person as its object but reports its subject. The
  // works-on claim without an object also has an empty value, and it is the object that is
  // reported.
  const std::vector<Case> cases = {
      {with({{"predicate_kind", "Commits-to"}}), {},
       "claim:ilse-varga:Commits-to | malformed-output | out-of-plane: claim kind \"Commits-to\" outside the "
       "registered enum (the plane enters only as commits-to/due with the floor)"},
      {with({{"settledness", "maybe"}}), {},
       "claim:ilse-varga:commits-to | malformed-output | settledness \"maybe\" not one of "
       "speculative/proposed/committed/resolved/contradicted"},
      {with({{"predicate_kind", "due"}, {"settledness", "speculative"}}), {},
       "claim:ilse-varga:due | malformed-output | obligation-floor: a speculative \"due\" claim cannot mint — "
       "abstain or mint nothing"},
      {with({{"settledness", "proposed"}, {"attributes", json::object{{"proposal_kind", "request"}}}}), {},
       "claim:ilse-varga:commits-to | malformed-output | proposal_kind \"request\" not one of ask/conditional/offer"},
      {with({{"predicate_kind", "due"}}), {},
       "claim:ilse-varga:due | malformed-output | a due claim with no attributes.raw_temporal date phrase is not a "
       "date claim"},
      {with({{"predicate_kind", "attribute"}}), {},
       "claim:ilse-varga:attribute | malformed-output | attribute claim missing attributes.name (the fold key needs "
       "it)"},
      {with({{"holder", "  "}}), {},
       "claim:ilse-varga:commits-to | malformed-output | empty holder — the model read the mail and can always name "
       "whose words the quote is"},
      {with({{"predicate_kind", "member-of"}, {"object", "gmail.com"}}), {},
       "claim:ilse-varga:member-of | malformed-output | \"gmail.com\" is a mail provider, not an organization — a "
       "mailbox domain is no membership"},
      // An object with no letter or digit has no slug, and no identity is minted for it.
      {with({{"predicate_kind", "member-of"}, {"object", "!!!"}}), {},
       "claim:ilse-varga:member-of | malformed-output | a member-of claim with no object names no organization"},
      {with({{"predicate_kind", "represents"}, {"object", " -- "}}), {},
       "claim:ilse-varga:represents | malformed-output | a represents claim with no object names no organization"},
      // A label two KNOWN identities carry resolves to no slug either, for another reason.
      {with({{"predicate_kind", "member-of"}, {"object", "Brindle"}}), {},
       "claim:ilse-varga:member-of | malformed-output | a member-of claim whose object \"Brindle\" names several "
       "known identities — which organization is meant is not clear"},
      {with({{"object", "ilse@brindle.io"}}), {},
       "claim:ilse-varga:commits-to | malformed-output | commits-to: subject and counterparty are the same identity "
       "— a promise needs two parties"},
      {with({{"predicate_kind", "works-on"}, {"object", "Moonshot"}}), {},
       "claim:ilse-varga:works-on | malformed-output | works-on object must name a tracked project or a @new "
       "handle, got \"Moonshot\""},
      {with({{"predicate_kind", "works-on"}, {"value", ""}}), {"object"},
       "claim:ilse-varga:works-on | malformed-output | works-on object must name a tracked project or a @new "
       "handle, got \"(empty)\""},
      {with({{"quote", "a sentence this mail never holds"}}), {},
       "claim:ilse-varga:commits-to | ungrounded | claim quote ungrounded (not-found): quote not present in primary "
       "content: \"a sentence this mail never holds\""},
      {with({{"cited_ref", "mail-9"}}), {},
       "claim:ilse-varga:commits-to | ungrounded | claim quote ungrounded (no-source): cited source file has no "
       "primary fact"},
      {with({{"value", " "}}), {},
       "claim:ilse-varga:commits-to | malformed-output | empty value — a claim is a standalone sentence"},
      {with({{"attribution", "hearsay"}}), {},
       "claim:ilse-varga:commits-to | malformed-output | attribution \"hearsay\" not one of "
       "first-party/report/imposed"},
      {{}, {"confidence"},
       "claim:ilse-varga:commits-to | malformed-output | confidence \"undefined\" is not a number 0-1"},
      {with({{"confidence", 1.0001}}), {},
       "claim:ilse-varga:commits-to | malformed-output | confidence \"1.0001\" is not a number 0-1"},
      {with({{"subject", "Pia Quorn"}}), {},
       "claim:pia-quorn:commits-to | ungrounded | subject \"Pia Quorn\" is not in the mail"},
      {with({{"subject", "Quarry Budget"}, {"predicate_kind", "works-on"}}), {},
       "claim:quarry-budget:works-on | malformed-output | works-on subject must be the person or organization doing "
       "the work — the program belongs on \"object\""},
      {with({{"subject", "Quarry Budget"}}), {},
       "claim:quarry-budget:commits-to | malformed-output | commits-to: the subject must be the person or "
       "organization promising, never the program"},
  };
  std::vector<json::object> claims;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    json::object claim = base_claim();
    // An override replaces the whole member, nested objects included. Erasing is kept apart from
    // overriding because a missing member and an empty one can read differently: the missing
    // confidence is reported as "undefined".
    for (const auto& member : c.overrides) claim[member.key()] = member.value();
    for (const std::string& key : c.erased) claim.erase(key);
    claims.push_back(std::move(claim));
    expected.push_back(c.line);
  }
  // A non-object element and a claim without any subject leave no trace.
  json::object no_subject = base_claim();
  // An empty subject leaves nothing to name the abstention by, so this claim adds no entry to
  // `expected`.
  no_subject["subject"] = "";
  claims.push_back(no_subject);

  std::string answer = answer_of(claims);
  // The first '[' opens the claims array, so the list becomes `[42,{...},...]`: a wrong element at
  // the front must not cost the claims behind it.
  answer.insert(answer.find('[') + 1, "42,");
  auto written = batch.apply(rt, answer);
  ASSERT_TRUE(written) << written.error().display();
  // Refusals are not errors: `apply` succeeds and answers an empty list.
  EXPECT_TRUE(written->empty());
  // The whole list is compared, in the order of the claims, so a stray line for the number or for
  // the claim without a subject would fail here.
  EXPECT_EQ(abstention_lines(rt), expected);
  EXPECT_TRUE(rows_of(rt, "entity-claim").empty());
  // Refused claims must not mint their parties either, such as "Pia Quorn" or the organizations
  // named as objects.
  EXPECT_TRUE(rows_of(rt, "identity-marker").empty());
}

TEST(ClaimsApply, AnUnknownCounterpartyIsKeptAsTextAndLeavesTheRolesOpen) {
  TestRuntime rt = claims_runtime();
  ClaimsBatch batch;
  json::object claim = base_claim();
  // No known identity goes by this name. Unlike an unclear member-of object, an unknown
  // counterparty does not refuse the promise; the claim is written and an abstention notes that
  // the roles are open.
  claim["object"] = "the county office";
  claim["title"] = " Revised quarry budget ";
  // Of the four entries one is kept: the second repeats the first in another case, the third is
  // not found, and the null is no text.
  claim["terms"] = json::array{"quarry budget", "Quarry Budget", "moon rocks", nullptr};
  // "offer" is an allowed proposal kind, but this claim is committed and not proposed, so it is
  // dropped along with `row`. The unrelated `note` passes through with its number intact.
  claim["attributes"] = json::object{{"proposal_kind", "offer"}, {"row", "d2:commitment:x"}, {"note", 1}};
  auto written = batch.apply(rt, answer_of({claim}));
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_EQ(written->size(), 1u);

  const auto rows = rows_of(rt, "entity-claim");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(core::fsl::row_field_text(*rows[0], "_key"), written->front().key);
  EXPECT_EQ(core::fsl::row_field_text(*rows[0], "_version"), "6");
  EXPECT_EQ(core::fsl::row_field_text(*rows[0], "_epistemic"), "inferred");
  EXPECT_EQ(core::fsl::row_field_text(*rows[0], "_intent_id"), kClaimsIntent);
  // The counterparty stays text (no object slug), proposal_kind and row are gone, the
  // repeated and absent terms are dropped, the mail's Date header dates the claim.
  EXPECT_EQ(payload_text(*rows[0]),
            R"({"subject_slug":"ilse-varga","subject_label":"Ilse Varga","holder":"ilse-varga",)"
            R"("predicate_kind":"commits-to","attributes":{"note":1,"counterparty_text":"the county office"},)"
            R"("settledness":"committed","value":"Ilse Varga will send the revised quarry budget to Oren by Friday.",)"
            R"("title":"Revised quarry budget","attribution":"first-party","confidence":0.9,)"
            R"("terms":["quarry budget"],"asserted_at":"2024-01-15T09:00:00.000Z","cited_ref":"mail-1",)"
            R"("cited_quote":"Ilse Varga will send the revised quarry budget to Oren by Friday",)"
            R"("cited_span":[257,321],"realm":"business-ground","worker_provider":"scripted"})");
  EXPECT_EQ(abstention_lines(rt),
            std::vector<std::string>{"commitment-roles:mail-1:" + std::string(kPromise) +
                                     " | ungrounded | commitment-roles: the email names the parties, but their "
                                     "distinct identities are not yet established."});
  // The open roles are recorded as an abstention only and queue no retry.
  EXPECT_TRUE(rows_of(rt, "abstention-retry").empty());
}

TEST(ClaimsApply, TheSameUnknownPartyInTwoClaimsIsMintedOnce) {
  TestRuntime rt = claims_runtime();
  ClaimsBatch batch;
  json::object lead;
  lead["subject"] = "Quilla Marsh";
  lead["holder"] = "Ilse Varga";
  lead["predicate_kind"] = "member-of";
  lead["settledness"] = "committed";
  // The claim has no object, so the organization is taken from the value: "Brindle Labs" gives the
  // slug `brindle-labs`.
  lead["value"] = "Brindle Labs";
  lead["attribution"] = "report";
  // A numeric string is accepted as a confidence, and the null further down is read as 0, whereas
  // a missing confidence is refused.
  lead["confidence"] = "0.7";
  lead["cited_ref"] = "mail-1";
  lead["quote"] = "Quilla Marsh is the new site lead at Brindle Labs";
  // The copy keeps subject, holder and quote, so both claims bring the same unknown person to the
  // batch.
  json::object visit = lead;
  visit["predicate_kind"] = "attribute";
  visit["attributes"] = json::object{{"name", "visit"}};
  visit["value"] = "Quilla Marsh will visit.";
  visit["confidence"] = nullptr;

  auto written = batch.apply(rt, answer_of({lead, visit}));
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_EQ(written->size(), 2u);
  EXPECT_EQ(written->front().object_slug, "brindle-labs");
  EXPECT_EQ(written->front().object_label, "Brindle Labs");

  std::vector<std::string> minted;
  for (const auto& row : rows_of(rt, "identity-marker")) {
    minted.push_back(core::fsl::row_field_text(*row, "slug") + " " + core::fsl::row_field_text(*row, "entity_kind"));
  }
  // Two rows for two claims: the person is minted once, with the kind `other`, and the
  // organization gets `org` from its place in a member-of claim. The subject is minted before the
  // object.
  EXPECT_EQ(minted, (std::vector<std::string>{"quilla-marsh other", "brindle-labs org"}));
  // Minted identities also join the batch's own markers, where later claims of the same answer can
  // find them.
  ASSERT_NE(batch.markers.markers.find("quilla-marsh"), nullptr);
  EXPECT_EQ(batch.markers.markers.find("brindle-labs")->entity_kind, EntityKind::org);
  const auto claims = rows_of(rt, "entity-claim");
  EXPECT_EQ(core::fsl::row_field_text(*claims[0], "confidence"), "0.7");
  EXPECT_EQ(core::fsl::row_field_text(*claims[1], "confidence"), "0");
  // Being unknown is no ground for refusal when the mail names the party.
  EXPECT_TRUE(abstention_lines(rt).empty());
}

// Only a free attribute moves to the one who said it. "Pia Quorn is a member of Tern
// Basin", said by Oren, must not become Oren's membership: relational claims about a
// subject the mail never names are refused and leave nothing behind.
TEST(ClaimsApply, ASubjectTheMailNeverNamesIsFiledOnItsHolderOnlyForAFreeAttribute) {
  auto pia_claim = [](std::string_view predicate) {
    json::object claim;
    claim["subject"] = "Pia Quorn";
    // An address instead of a name: the free attribute below ends up on `oren-talby`, so the
    // holder is resolved through the known handles.
    claim["holder"] = "oren@brindle.io";
    claim["predicate_kind"] = predicate;
    claim["settledness"] = "committed";
    // The object suits each predicate, a tracked program for works-on and an organization
    // otherwise, so the missing subject is the only ground for refusal.
    claim["object"] = predicate == "works-on" ? "Quarry Budget" : "Tern Basin";
    claim["value"] = "Works the Tern Basin permits.";
    claim["attribution"] = "report";
    claim["confidence"] = 1;
    claim["cited_ref"] = "mail-1";
    claim["quote"] = "The drilling permits for Tern Basin are still pending";
    return claim;
  };
  for (std::string_view predicate : {"member-of", "represents", "works-on"}) {
    TestRuntime rt = claims_runtime();
    track(rt, "Quarry Budget");
    ClaimsBatch batch;
    auto written = batch.apply(rt, answer_of({pia_claim(predicate)}));
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_TRUE(written->empty()) << predicate;
    EXPECT_EQ(abstention_lines(rt), std::vector<std::string>{"claim:pia-quorn:" + std::string(predicate) +
                                                             " | ungrounded | subject \"Pia Quorn\" is not in the mail"});
    EXPECT_TRUE(rows_of(rt, "entity-claim").empty()) << predicate;
    EXPECT_TRUE(rows_of(rt, "identity-marker").empty()) << predicate;
    // Still two markers in the batch: neither "Pia Quorn" nor "Tern Basin" was added in memory,
    // just as no row was written.
    EXPECT_EQ(batch.markers.markers.size(), 2u) << predicate;
  }

  TestRuntime rt = claims_runtime();
  ClaimsBatch batch;
  json::object free = pia_claim("attribute");
  free.erase("object");
  // An attribute claim needs a name for its fold key; without it the claim would be refused before
  // the move to the holder could be seen.
  free["attributes"] = json::object{{"name", "permits"}};
  auto written = batch.apply(rt, answer_of({free}));
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_EQ(written->size(), 1u);
  // Slug, label and key all carry the holder, so nothing in the written claim's identity points at
  // the unnamed subject.
  EXPECT_EQ(written->front().subject_slug, "oren-talby");
  EXPECT_EQ(written->front().subject_label, "Oren Talby");
  EXPECT_TRUE(written->front().key.starts_with("d2:claim:oren-talby:attribute:")) << written->front().key;
  // The claim is written and an abstention is filed as well. The line keeps the original subject
  // in its key and says where the fact went.
  EXPECT_EQ(abstention_lines(rt),
            std::vector<std::string>{"claim:pia-quorn:attribute | ungrounded | subject \"Pia Quorn\" is not in the "
                                     "mail; the fact is filed on Oren Talby, who said it"});
  // The subject is not minted once the claim moved to its holder.
  EXPECT_TRUE(rows_of(rt, "identity-marker").empty());
}

TEST(ClaimsApply, ASingleValuedAttributeReadAgainIsNotWrittenAgain) {
  TestRuntime rt = claims_runtime();
  json::object claim;
  claim["subject"] = "Ilse Varga";
  claim["holder"] = "Ilse Varga";
  claim["predicate_kind"] = "attribute";
  // `title` holds one value per person, so reading the same value again adds nothing to the
  // ledger.
  claim["attributes"] = json::object{{"name", "title"}};
  claim["settledness"] = "committed";
  claim["value"] = "Her title is Site Lead";
  claim["attribution"] = "first-party";
  claim["confidence"] = 1;
  claim["cited_ref"] = "mail-1";
  claim["quote"] = "Site Lead";  // nine units: the attribute's own value may be this short
  claim["project"] = "Quarry Budget";
  track(rt, "Quarry Budget");
  ClaimsBatch first;
  auto once = first.apply(rt, answer_of({claim}));
  ASSERT_TRUE(once) << once.error().display();
  EXPECT_EQ(once->size(), 1u);
  // A new batch has no memory of the first one, so the repeat must be recognized from the rows
  // already written.
  ClaimsBatch again;
  auto twice = again.apply(rt, answer_of({claim}));
  ASSERT_TRUE(twice) << twice.error().display();
  // The second read succeeds with an empty list, as a known fact is not a failure.
  EXPECT_TRUE(twice->empty());
  EXPECT_EQ(rows_of(rt, "entity-claim").size(), 1u);
  // Only the first read reached the project step: its quote does not name the program.
  EXPECT_EQ(rows_of(rt, "abstention").size(), 1u);

  // The short quote passed for an attribute but fails for other kinds: "Site Lead" has 9
  // characters, below the minimum of 16. The object is a tracked program, so the claim gets past
  // the object rule and reaches the quote check.
  claim["predicate_kind"] = "works-on";
  claim["object"] = "Quarry Budget";
  ClaimsBatch works;
  auto longer = works.apply(rt, answer_of({claim}));
  ASSERT_TRUE(longer);
  EXPECT_EQ(abstention_lines(rt).back(),
            "claim:ilse-varga:works-on | ungrounded | claim quote ungrounded (too-short): quote normalizes to 9 chars "
            "(< 16); not a substantive citation");
}

// A program link is a step of its own after the claim. All three claims are written, but just the
// one whose quote names the tracked program is linked; the other two each leave an abstention
// saying why.
TEST(ClaimsApply, ProgramLinksFollowWhatTheMailNamesAndWhatTheOwnerUnlinked) {
  TestRuntime rt = claims_runtime();
  const std::string slug = track(rt, "Quarry Budget");
  json::object named = base_claim();
  // Written in lower case on purpose: the name still resolves to the tracked slug, while the
  // link's basis keeps the wording as the answer gave it.
  named["project"] = "quarry budget";
  json::object unnamed = base_claim();
  unnamed["project"] = "Quarry Budget";
  // This quote is in the mail, so the claim itself stands, but it does not mention the program,
  // and that keeps the link off.
  unnamed["quote"] = "The drilling permits for Tern Basin are still pending";
  unnamed["value"] = "The drilling permits are pending.";
  json::object unknown = base_claim();
  unknown["project"] = "Moonshot";

  ClaimsBatch batch;
  auto written = batch.apply(rt, answer_of({named, unnamed, unknown}));
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_EQ(written->size(), 3u);
  const auto links = rows_of(rt, "claim-project-link");
  ASSERT_EQ(links.size(), 1u);
  // The link key joins the claim's key and the program's slug, so one claim has a separate link
  // for each program.
  EXPECT_EQ(core::fsl::row_field_text(*links[0], "_key"), "d2:link:" + written->at(0).key + ":" + slug);
  // The evidence repeats the claim's citation. The span's end is exclusive: 321 - 257 = 64, the
  // length of the quote.
  EXPECT_EQ(payload_text(*links[0]),
            R"({"claim_ref":")" + written->at(0).key + R"(","project_slug":"quarry-budget","rule":"read/v1",)"
            R"("evidence":{"kind":"read","cited_ref":"mail-1",)"
            R"("cited_quote":"Ilse Varga will send the revised quarry budget to Oren by Friday",)"
            R"("cited_span":[257,321],"rationale":""},"basis":{"known_slug":"quarry-budget",)"
            R"("project_ref":"quarry budget"},"retracted":false})");
  const std::string off = "project:quarry-budget | ungrounded | 1 fact the read put on this project stays off it: the "
                          "mail names the program in none of the quote, its subject line and the heading above the "
                          "quote. Latest: " +
                          written->at(1).key + " (\"The drilling permits are pending.\")";
  const std::string nothing = "claim:ilse-varga:commits-to | ungrounded | project \"Moonshot\" names no tracked project";
  std::vector<std::string> lines = abstention_lines(rt);
  // Only the presence of the two lines is checked, which leaves their order open.
  EXPECT_NE(std::ranges::find(lines, off), lines.end());
  EXPECT_NE(std::ranges::find(lines, nothing), lines.end());

  // A second read keeps a second fact off the program: the count goes to 2.
  ClaimsBatch again;
  // A new sentence under the same quote makes a different claim, so the program's tally has to
  // grow instead of repeating itself.
  unnamed["value"] = "The county holds the permits.";
  ASSERT_TRUE(again.apply(rt, answer_of({unnamed})));
  const auto program_rows = [&] {
    std::vector<core::fsl::SharedRow> kept;
    for (const auto& row : rows_of(rt, "abstention")) {
      if (core::fsl::row_field_text(*row, "subject") == "project:quarry-budget") kept.push_back(row);
    }
    return kept;
  }();
  // The tally is kept by appending: the earlier row with its count stays, and a newer row for the
  // same subject carries the new total.
  ASSERT_EQ(program_rows.size(), 2u);
  EXPECT_EQ(core::fsl::row_field_text(*program_rows[1], "count"), "2");
  // The sentence follows the count: "1 fact ... stays" in the first row becomes "2 facts ... stay"
  // here.
  EXPECT_TRUE(core::fsl::row_field_text(*program_rows[1], "detail")
                  .starts_with("2 facts the read put on this project stay off it: "));
}

TEST(ClaimsApply, AProgramTheOwnerUnlinkedStaysOff) {
  TestRuntime rt = claims_runtime();
  const std::string slug = track(rt, "Quarry Budget");
  json::object claim = base_claim();
  claim["object"] = "Oren Talby";
  claim["project"] = "Quarry Budget";
  ClaimsBatch first;
  auto written = first.apply(rt, answer_of({claim}));
  ASSERT_TRUE(written && written->size() == 1u);
  const std::string key = written->front().key;
  // The owner unlinks the claim: the link row is retracted by the owner's act.
  ProjectLinkIndex index = build_project_link_index(rt.log().index());
  // The link is copied out of the index and handed to the retraction as the standing one.
  ClaimProjectLink standing = index.links.find(key)->front();
  ASSERT_TRUE(retract_claim_project_link(rt.runtime(), "owner-unlink", standing, "unlinked", "owner"));

  // The same claim comes again through a new batch, so the owner's decision has to be read from
  // the ledger; it outweighs a quote that does name the program.
  ClaimsBatch again;
  ASSERT_TRUE(again.apply(rt, answer_of({claim})));
  EXPECT_EQ(abstention_lines(rt).back(),
            "project:" + slug + " | declined-by-owner | " + key +
                " stays off this project: the owner unlinked it, so the read's read/v1 link was not written");
  // One row for the first link and one for its retraction. A third would mean that the read had
  // put the link back against the owner's act.
  EXPECT_EQ(rows_of(rt, "claim-project-link").size(), 2u);
}

}  // namespace
}  // namespace ovik_kl::d2
