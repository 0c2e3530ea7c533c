/*
 * Checks the lookup tables that build_claims_read_context derives from ledger rows: who owns a
 * handle or address, which marker is merged into which, which project a claim or mail belongs to,
 * how mails form threads and which commitments are open. A test writes its rows through
 * ClaimsLedger, calls build() and compares the tables as flat text. The text helpers walk each map
 * in its own key order, so an expected string pins the order of the keys as well as their content.
 * The last test leaves the context aside and exercises the project label function alone, writing
 * more rows between two rounds of lookups.
 */
#include "kl/d2/read/claims_read_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/marker_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::MarkerFixture;
using testing::put_claim;
using testing::put_marker;
using testing::put_merge;
using testing::put_row;
using testing::TestRuntime;

/// A ledger of every row kind the context reads, written through the real gate.
class ClaimsLedger {
 public:
  // The list goes beyond what the helpers below write: merges are added by a test through
  // put_merge, and kinds such as COMMITMENT_CLOSURE_V1 are named though no test here writes such a
  // row.
  ClaimsLedger()
      : rt_({"IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1", "PROSPECT_V1", "ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1",
             "PROJECT_MARKER_V2", "CLAIM_PROJECT_LINK_V1", "CLAIM_PROJECT_VERDICT_V1", "ARTIFACT_ENVELOPE_V2",
             "SUBJECT_RECORD_V1", "COMMITMENT_DUE_DATE_V1", "COMMITMENT_CLOSURE_V1", "COMMITMENT_ASSIGNMENT_V1",
             "COMMITMENT_ACCEPTANCE_V1", "COMMITMENT_DECLINE_V1", "COMMITMENT_COMMITTER_ASSIGNMENT_V1"}) {}

  TestRuntime& rt() { return rt_; }

  void marker(std::string slug, std::string label, std::vector<std::string> handles = {},
              std::string entity_kind = "person", std::vector<std::string> aliases = {}) {
    // The fixture is filled by position and takes the entity kind before the handles, while this
    // method takes the handles first, so the two orders must not be mixed up.
    put_marker(rt_, MarkerFixture{std::move(slug), std::move(label), std::move(entity_kind), std::move(handles),
                                  std::move(aliases)});
  }

  // The handle goes into the JSON text unescaped, so it must hold no quote or backslash. Doubled
  // braces in these format strings stand for single literal ones.
  void prospect(std::string_view id, std::string_view handle) {
    put_row(rt_, fmt::format("d2:prospect:{}", id), "prospect",
            fmt::format(R"({{"name":"Owner","handles":["{}"]}})", handle));
  }

  // The status decides whether the project counts as live: "dismissed" is the value the project
  // test uses to keep one out of the tables. The trailing 2 goes with PROJECT_MARKER_V2 in the
  // constructor's list.
  void project(std::string_view slug, std::string_view label, std::string_view status = "tracked") {
    put_row(rt_, fmt::format("d2:project:{}", slug), "project-marker",
            fmt::format(R"({{"slug":"{}","label":"{}","aliases":[],"source":"owner","status":"{}"}})", slug, label,
                        status),
            fsl::Epistemic::observed, 2);
  }

  /// A claim "d2:claim:<id>" cited from `mail`, with further members; filed under the
  /// project when one is given.
  void claim(std::string_view id, std::string_view mail, std::string_view members,
             std::string_view project = "") {
    std::string key = fmt::format("d2:claim:{}", id);
    std::string extra(members);
    // The value is "fact " plus the id, which is how a commitment shown by commitment_map can be
    // traced back to its claim. The comma is added just when there are further members, so an
    // empty `members` still gives valid JSON.
    put_claim(rt_, key,
              fmt::format(R"({{"cited_ref":"{}","value":"fact {}"{}{}}})", mail, id, extra.empty() ? "" : ",", extra));
    if (!project.empty()) link(key, project);
  }

  // Takes the full claim key, such as "d2:claim:c1", not the bare id that claim() takes. The
  // evidence is fixed filler; the claim and the project are what vary.
  void link(std::string_view claim_key, std::string_view project) {
    put_row(rt_, fmt::format("d2:link:{}:{}", claim_key, project), "claim-project-link",
            fmt::format(R"({{"claim_ref":"{}","project_slug":"{}","rule":"read/v1","evidence":{{"kind":"read",)"
                        R"("cited_ref":"m","cited_quote":"q","cited_span":[0,1],"rationale":"why"}},)"
                        R"("basis":{{}},"retracted":false}})",
                        claim_key, project));
  }

  // Key, kind and version come from the envelope header instead of literals, so the rows stay in
  // step with the code that defines them. `fields` follows the same comma rule as the members of a
  // claim.
  void envelope(std::string_view ref, std::string_view fields) {
    std::string extra(fields);
    put_row(rt_, envelope_key(ref), std::string(kEnvelopeKind),
            fmt::format(R"({{"artifact_ref":"{}"{}{}}})", ref, extra.empty() ? "" : ",", extra),
            fsl::Epistemic::derived, kEnvelopeVersion);
  }

  // Writing the same slug twice puts two rows under one key; the label lookup test uses this to
  // rename a record.
  void record(std::string_view slug, std::string_view label) {
    put_row(rt_, fmt::format("d2:record:{}", slug), "subject-record",
            fmt::format(R"({{"slug":"{}","label":"{}","subject_kind":[],"claims":[],"involves":[],"sources":[],)"
                        R"("conflicts":[],"input_hash":"h"}})",
                        slug, label));
  }

  // Without an argument an empty label function is passed on. The tests that do so have either no
  // project or one whose own row carries a label; a project with an empty label needs a real
  // lookup.
  ClaimsReadContext build(ProjectLabelOf labels = {}) { return build_claims_read_context(rt_.runtime(), labels); }

 private:
  TestRuntime rt_;
};

std::string join(const std::vector<std::string>& texts) {
  std::string out;
  // The comma depends on the text so far being non-empty, not on the position, so leading empty
  // texts leave no trace: {"", "a"} gives "a".
  for (const std::string& text : texts) out += (out.empty() ? "" : ",") + text;
  return out;
}

std::string text_map(const core::OrderedTextMap<std::string>& map) {
  std::string out;
  // Each entry ends in a space, the last one too, which is why the expected strings do: one merge
  // reads "bob-old=bob ".
  for (const auto& [key, value] : map.entries()) out += fmt::format("{}={} ", key, value);
  return out;
}

std::string list_map(const core::OrderedTextMap<std::vector<std::string>>& map) {
  std::string out;
  // A key with an empty list still shows, as "p=[] ", so a project without people can be told from
  // a project that is absent.
  for (const auto& [key, values] : map.entries()) out += fmt::format("{}=[{}] ", key, join(values));
  return out;
}

std::string facts_map(const core::OrderedTextMap<std::vector<ClaimEntry>>& map) {
  std::string out;
  for (const auto& [key, facts] : map.entries()) {
    std::vector<std::string> refs;
    // Reduces each fact to its claim ref and keeps the list's order, so the order of facts under a
    // subject is checked too.
    for (const ClaimEntry& fact : facts) refs.push_back(fact.claim_ref);
    out += fmt::format("{}=[{}] ", key, join(refs));
  }
  return out;
}

/// Each commitment as "committer>to:value"; a list's order follows the commitment ids,
/// which are digests, so it is shown sorted.
std::string commitment_map(const core::OrderedTextMap<std::vector<SharedCommitment>>& map) {
  std::string out;
  for (const auto& [key, commitments] : map.entries()) {
    std::vector<std::string> shown;
    for (const SharedCommitment& commitment : commitments) {
      // A party without a slug is shown as "-", so a commitment with an unresolved side still
      // gives a readable line.
      shown.push_back(fmt::format("{}>{}:{}", commitment->committer.slug.value_or("-"),
                                  commitment->to.slug.value_or("-"), commitment->value));
    }
    std::sort(shown.begin(), shown.end());
    out += fmt::format("{}=[{}] ", key, join(shown));
  }
  return out;
}

TEST(ClaimsReadContext, EmptyLedgerGivesEmptyTables) {
  ClaimsLedger ledger;
  ClaimsReadContext context = ledger.build();
  EXPECT_TRUE(context.merges.empty() && context.handle_slug_owner.empty() && context.labels.empty() &&
              context.address_owner.empty() && context.owner_identities.empty() && context.project_labels.empty() &&
              context.claim_projects.empty() && context.thread_refs.empty() && context.ref_thread.empty() &&
              context.ref_project.empty() && context.subject_facts.empty() && context.project_people.empty() &&
              context.party_commitments.empty() && context.project_commitments.empty());
}

// Markers are walked in slug order whatever their ledger order: the first marker that
// lists an address without a marker of its own owns its slug form, the last one the
// address itself; a slug form that is the marker's own slug or another marker's slug
// is no owned handle.
TEST(ClaimsReadContext, HandleOwnersLabelsAndOwnerIdentities) {
  ClaimsLedger ledger;
  ledger.marker("b", "Bea", {"Shared@Example.com"});
  ledger.marker("a", "Ann", {"shared@example.com", "ann@ex.com", "not an address"});
  ledger.marker("c-example-com", "C", {"c@example.com"});
  ledger.marker("d", "Dee", {"e@example.com"});
  // The empty label keeps this marker out of `labels`, while its slug still blocks "d" from owning
  // e-example-com.
  ledger.marker("e-example-com", "", {});
  ledger.marker("me", "Me", {"OWNER@corp.com"});
  // The prospect's handle is in lower case and the marker's in upper case; they must still match
  // for "me" to become an owner identity.
  ledger.prospect("mailbox", "owner@corp.com");
  // The subject is the slug form of an address, not a marker slug, so the fact has to be filed
  // under its owner "a".
  ledger.claim("k1", "m1", R"("subject_slug":"shared-example-com","predicate_kind":"attribute")");

  ClaimsReadContext context = ledger.build();
  EXPECT_EQ(text_map(context.handle_slug_owner), "shared-example-com=a ann-ex-com=a owner-corp-com=me ");
  EXPECT_EQ(text_map(context.labels), "a=Ann b=Bea c-example-com=C d=Dee me=Me ");
  // The shared address stays in first place although its owner changed from "a" to "b" later in
  // the walk: a new value leaves the key's position alone.
  EXPECT_EQ(text_map(context.address_owner),
            "shared@example.com=b ann@ex.com=a c@example.com=c-example-com e@example.com=d owner@corp.com=me ");
  EXPECT_EQ(join(context.owner_identities.texts()), "me");
  EXPECT_EQ(facts_map(context.subject_facts), "a=[d2:claim:k1] ");
  EXPECT_EQ(context.resolve("owner-corp-com"), "me");
}

// A marker merged into another gives the group its names and handles, never its label
// or kind: the commitment fold finds the counterparty by the merged marker's alias and
// shows it under the master's label.
TEST(ClaimsReadContext, MergedMarkerJoinsTheMastersGroup) {
  ClaimsLedger ledger;
  ledger.marker("ana", "Ana Lind");
  ledger.marker("bob", "Bob Stone", {"bob@x.com"});
  ledger.marker("bob-old", "Robert Old", {"rob@y.com"}, "org", {"Bobby Brown"});
  // The merged slug comes first and the master second, giving bob-old=bob in `merges`.
  put_merge(ledger.rt(), "bob-old", "bob");
  // Filed under "bob" although it names "bob-old". Being an attribute, it stays out of the
  // commitments, while c1, which names no predicate_kind here, shows up as one.
  ledger.claim("t1", "m1", R"("subject_slug":"bob-old","predicate_kind":"attribute","attributes":{"name":"title"})");
  ledger.claim("c1", "m1", R"("subject_slug":"ana","attributes":{"counterparty_text":"Bobby Brown"})");

  ClaimsReadContext context = ledger.build();
  EXPECT_EQ(text_map(context.merges), "bob-old=bob ");
  EXPECT_EQ(text_map(context.labels), "ana=Ana Lind bob=Bob Stone ");
  EXPECT_EQ(text_map(context.address_owner), "bob@x.com=bob rob@y.com=bob ");
  EXPECT_EQ(facts_map(context.subject_facts), "bob=[d2:claim:t1] ana=[d2:claim:c1] ");
  EXPECT_EQ(commitment_map(context.party_commitments), "ana=[ana>bob:fact c1] bob=[ana>bob:fact c1] ");
  // Asserted, not just expected, because the lines below take front() of this list, which is
  // undefined on an empty one.
  ASSERT_EQ(context.party_commitments.find("ana")->size(), 1u);
  EXPECT_EQ(context.party_commitments.find("ana")->front()->to.label, "Bob Stone");
  // One commitment, shared by both listings.
  EXPECT_EQ(context.party_commitments.find("ana")->front(), context.party_commitments.find("bob")->front());
}

TEST(ClaimsReadContext, OnlyLiveCommitmentsAreIndexedOncePerParty) {
  ClaimsLedger ledger;
  ledger.marker("ana", "Ana");
  ledger.marker("bo", "Bo");
  ledger.project("p", "Pilot");
  // Committer and counterparty are the same person, so a plain entry per side would list it twice
  // under "ana"; it must appear once. It has no settledness and still counts as live.
  ledger.claim("self", "m1", R"("subject_slug":"ana","object_slug":"ana")");
  ledger.claim("open", "m1", R"("subject_slug":"ana","object_slug":"bo","settledness":"committed")", "p");
  ledger.claim("declined", "m1", R"("subject_slug":"bo","object_slug":"ana","settledness":"contradicted")");
  // Linked to the project so that the project's listing, too, is shown to leave out a resolved
  // commitment.
  ledger.claim("done", "m1", R"("subject_slug":"bo","object_slug":"ana","settledness":"resolved")", "p");

  ClaimsReadContext context = ledger.build();
  EXPECT_EQ(commitment_map(context.party_commitments),
            "ana=[ana>ana:fact self,ana>bo:fact open] bo=[ana>bo:fact open] ");
  EXPECT_EQ(commitment_map(context.project_commitments), "p=[ana>bo:fact open] ");
}

// Mail projects are the majority of the mail's filed claims, a tie going to the slug
// first in UTF-16 order; a link to a project that is not live files nothing; labels come
// from the project record, else from the label function.
TEST(ClaimsReadContext, ClaimAndMailProjectsAndProjectPeople) {
  ClaimsLedger ledger;
  ledger.marker("ana", "Ana");
  ledger.marker("acme", "Acme", {}, "org");
  ledger.project("p", "Pilot");
  ledger.project("q", "Quartz");
  // Has no label of its own, so its label must come through the lookup, which finds the subject
  // record "r" written below.
  ledger.project("r", "");
  ledger.project("x", "Gone", "dismissed");
  // Subject and holder are both the organisation, so these claims add nobody to project_people.
  // The one claim held by "ana", c4, is what puts her under "q".
  constexpr std::string_view kOrg = R"("subject_slug":"acme","holder":"acme")";
  // Mail m1 ends with three claims for "p" against two for "q", so it goes to "p".
  for (std::string_view id : {"c1", "c2", "c3"}) ledger.claim(id, "m1", kOrg, "p");
  ledger.claim("c4", "m1", R"("subject_slug":"acme","holder":"ana")", "q");
  ledger.claim("c5", "m1", kOrg, "q");
  // Mail m2 gets two claims for each project. The "q" claims are written first, yet the tie goes
  // to "p", which shows that the slug decides and not the writing order.
  for (std::string_view id : {"c6", "c7"}) ledger.claim(id, "m2", kOrg, "q");
  for (std::string_view id : {"c8", "c9"}) ledger.claim(id, "m2", kOrg, "p");
  // The project "x" is dismissed, so this claim has no entry in claim_projects and m3 is decided
  // by c11 alone.
  ledger.claim("c10", "m3", kOrg, "x");
  ledger.claim("c11", "m3", kOrg, "r");
  ledger.record("r", "Record R");

  core::OrderedTextMap<std::string> stage;
  ClaimsReadContext context = ledger.build(project_label_lookup(ledger.rt().log().index(), stage));
  EXPECT_EQ(text_map(context.project_labels), "p=Pilot q=Quartz r=Record R ");
  std::string filed;
  // Drops the nine characters of "d2:claim:" to leave the bare id.
  for (const auto& [key, project] : context.claim_projects.entries()) filed += key.substr(9) + ":" + project.slug + " ";
  EXPECT_EQ(filed, "c1:p c2:p c3:p c4:q c5:q c6:q c7:q c8:p c9:p c11:r ");
  EXPECT_EQ(text_map(context.ref_project), "m1=p m2=p m3=r ");
  EXPECT_EQ(list_map(context.project_people), "p=[] q=[ana] r=[] ");
}

TEST(ClaimsReadContext, ThreadsOrderTheirMailsBySendTime) {
  ClaimsLedger ledger;
  ledger.envelope("m1", R"("thread_key":"t1","sent_at":"2024-01-02T00:00:00.000Z")");
  ledger.envelope("m2", R"("thread_key":"t1","sent_at":"2024-01-01T00:00:00.000Z")");
  // Has no send time and still joins its thread; m4 has a send time but no thread key and appears
  // in neither table.
  ledger.envelope("m3", R"("thread_key":"t2")");
  ledger.envelope("m4", R"("sent_at":"2024-01-01T00:00:00.000Z")");
  ClaimsReadContext context = ledger.build();
  EXPECT_EQ(list_map(context.thread_refs), "t1=[m2,m1] t2=[m3] ");
  // Follows the order inside the threads, so m2 comes before m1 although its envelope was written
  // later.
  EXPECT_EQ(text_map(context.ref_thread), "m2=t1 m1=t1 m3=t2 ");
}

// The label function prefers the stage's own list, then the subject record's label,
// then the slug, and keeps its first answer for the read.
TEST(ClaimsReadContext, ProjectLabelLookupRemembersItsAnswers) {
  ClaimsLedger ledger;
  ledger.record("r", "Record R");
  // A record with an empty label counts as having none, so the answer is the slug "blank".
  ledger.record("blank", "");
  core::OrderedTextMap<std::string> stage;
  stage.put("s", "Stage S");
  ProjectLabelOf label = project_label_lookup(ledger.rt().log().index(), std::move(stage));
  EXPECT_EQ(label("s") + "|" + label("r") + "|" + label("blank") + "|" + label("zz"), "Stage S|Record R|blank|zz");
  // Both rows come after the first lookups. "r" must keep its old label, and "zz" must keep the
  // slug it fell back to, so a fallback is remembered just like a found label.
  ledger.record("r", "Renamed");
  ledger.record("zz", "Now named");
  EXPECT_EQ(label("r") + "|" + label("zz"), "Record R|zz");
}

}  // namespace
}  // namespace ovik_kl::d2
