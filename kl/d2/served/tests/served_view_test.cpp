/*
 * Puts ledger rows through the projection that builds the served view, and checks the JSON the
 * view prints as. Most tests write rows as literal JSON, build a surface state from the runtime's
 * whole log, project it and compare one list as a single string, so values, defaults, key order
 * and list order are checked together. All rows must be put before the view is built, because the
 * state is made from the log as it stands at that moment. The ask types are checked with an empty
 * state, since they are read through the runtime. The last two tests use no ledger: they fill a
 * view by hand and check the printers alone.
 */
#include "kl/d2/served/served_view.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "kl/d2/served/surface_state.hpp"
#include "kl/d2/tests/support/contact_ledger.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/reader_fixtures.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::object_of;
using testing::ReaderLedger;

/// The kinds the documents-and-people half reads, registered as their writers register
/// them.
class ServedViewTest : public ::testing::Test {
 protected:
  // The version suffix matters to the tests: realm membership is registered as V2 and the other
  // kinds as V1, so a put for that schema has to pass its version explicitly.
  ServedViewTest()
      : ledger_({"ARTICLE_V1", "AUTHORED_ARTICLE_V1", "REALM_MEMBERSHIP_V2", "AUTHORED_OVERRIDE_V1", "MEETING_V1",
                 "NOTE_V1", "PROSPECT_V1", "ARTIFACT_V1", "IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1",
                 "IDENTITY_SUGGESTION_V1", "ABSTENTION_V1", "ASK_TYPES_V1"}) {}

  // The version comes last here, unlike in the ledger's own put, so that it can default to 1.
  // Realm rows pass 2 to match their registered kind.
  void put(std::string_view schema, std::string_view key, std::string_view members, std::uint64_t version = 1) {
    ledger_.put(schema, version, key, members);
  }

  /// The view as the surface would serve it: the state built from every ledger row.
  ServedView view() {
    // The projection takes both the state and the runtime, and each call rebuilds both from the
    // log. A test that checks several lists therefore keeps one result in a local variable.
    core::KlRuntime& runtime = ledger_.runtime().runtime();
    return build_served_projection(surface_state_of_rows(runtime.log->rows()), runtime);
  }

  // Builds a complete person marker and derives the row key from the slug. The slug and label are
  // pasted in unescaped, so they must not hold quotes or backslashes. The extra text lands
  // straight after the last member, so it has to start with a comma, as in `,"handles":[...]`.
  void marker(std::string_view slug, std::string_view label, std::string_view extra = "") {
    std::string members = std::string(R"({"slug":")") + std::string(slug) + R"(","label":")" + std::string(label) +
                          R"(","kind":"identity","entity_kind":"person","status":"core","contains":[],)" +
                          R"("cited_ref":"d2:artifact:m","cited_quote":"q","cited_span":[0,1],"refs":[],)" +
                          R"("worker_provider":"fixture")" + std::string(extra) + "}";
    put("identity-marker", "d2:identity:" + std::string(slug), members);
  }

  /// Article rows here stand for rows of older writers, which left fields out or wrote
  /// them with other types; the readers must serve them all the same.
  void accept_any_article() { testing::accept_any_fields(ledger_.runtime(), "article"); }

  // Owns the runtime that view() reads. GoogleTest makes a new fixture object for each test, so
  // rows put by one test never show up in another.
  ReaderLedger ledger_;
};

// Works for any record type that has a surface_json overload. The list keeps the order of the
// vector, so comparing the text also checks the sorting.
template <class Record>
std::string json_text(const std::vector<Record>& records) {
  boost::json::array list;
  for (const Record& record : records) list.emplace_back(surface_json(record));
  return js::js_stringify(boost::json::value(std::move(list)));
}

// Each row below carries one rule: which article is dropped, where a missing title or slug comes
// from, how an owner's override finds its article, and how equal or differently cased slugs are
// ordered.
TEST_F(ServedViewTest, ArticlesTakeOverridesSkipTombstonesAndSortByRootCollation) {
  accept_any_article();
  // This authored row is marked as tombstoned and is served all the same, with its prose printed
  // as the article text. The flag drops the derived article "gone" below, but not an authored one.
  put("authored-article", "d2:authored-article:alpha",
      R"({"slug":"alpha","title":"Alpha","tldr":"","prose":"owner prose","facts":[],"tombstoned":true})");
  put("article", "d2:article:gone", R"({"slug":"gone","title":"Gone","article":"x","tombstoned":true})");
  // The facts pass through unchanged while the tags are turned into text, so the number 1 is
  // served as "1".
  put("article", "d2:article:beta",
      R"({"slug":"beta","title":"Beta T","tldr":"t","facts":[{"text":"f"}],"tags":["x",1],"article":"derived"})");
  // The override is matched by exact slug: "beta" gets "owner body" and prose_authored true, while
  // "Beta" keeps its own text "B". An overridden article still has no born_authored key, which
  // appears only on the one from an authored row.
  put("authored-override", "d2:authored-override:beta:article",
      R"({"target_article":"beta","field":"article","value":"owner body"})");
  // Without a title the slug is served as the title, and the missing tldr, facts and tags become
  // an empty string and empty lists.
  put("article", "d2:article:Beta", R"({"slug":"Beta","article":"B"})");
  // A row without a slug is served under the text "undefined", and its null title falls back to
  // that same text. The override that targets "undefined" therefore finds it and replaces "lost"
  // with "found".
  put("article", "d2:article:noslug", R"({"title":null,"article":"lost"})");
  put("authored-override", "d2:authored-override:undefined:article",
      R"({"target_article":"undefined","field":"article","value":"found"})");
  put("article", "d2:article:alpha", R"({"slug":"alpha","title":"Alpha derived","article":"derived alpha"})");
  // The accented slug must sort among the plain letters, after "Beta" and before "undefined".
  // Comparing code units would place it after "zeta".
  put("article", "d2:article:emile", R"({"slug":"émile","article":"e"})");
  put("article", "d2:article:zeta", R"({"slug":"zeta","article":"z"})");

  ServedView served = view();
  // Code-unit order would put "Beta" first and "émile" last; an equal slug keeps the
  // derived article before the authored one although the authored row came first.
  EXPECT_EQ(json_text(served.articles),
            R"([{"slug":"alpha","title":"Alpha derived","tldr":"","article":"derived alpha","facts":[],"tags":[],"prose_authored":false},)"
            R"({"slug":"alpha","title":"Alpha","tldr":"","article":"owner prose","facts":[],"tags":[],"prose_authored":true,"born_authored":true},)"
            R"({"slug":"beta","title":"Beta T","tldr":"t","article":"owner body","facts":[{"text":"f"}],"tags":["x","1"],"prose_authored":true},)"
            R"({"slug":"Beta","title":"Beta","tldr":"","article":"B","facts":[],"tags":[],"prose_authored":false},)"
            R"({"slug":"émile","title":"émile","tldr":"","article":"e","facts":[],"tags":[],"prose_authored":false},)"
            R"({"slug":"undefined","title":"undefined","tldr":"","article":"found","facts":[],"tags":[],"prose_authored":true},)"
            R"({"slug":"zeta","title":"zeta","tldr":"","article":"z","facts":[],"tags":[],"prose_authored":false}])");
  // Eight article rows were put and one was dropped as tombstoned, which leaves 7. The two "alpha"
  // articles count separately and the overrides add none.
  EXPECT_EQ(served.article_count, 7u);
}

// The rows that remain come out by row key in collation order: alpha, identity, Zed. Sorting by
// code units would put "Zed" first, and sorting by unit_ref would put the identity last.
TEST_F(ServedViewTest, RealmDropsTombstonedUnitsRetiredRowsAndGroundOfArtifactsAndMarkers) {
  accept_any_article();
  // This article row exists only to be tombstoned. The membership that names it in unit_ref is
  // dropped with it, whereas the memberships of alpha and zeta stay although no article row was
  // put for them.
  put("article", "d2:article:gone", R"({"slug":"gone","tombstoned":true})");
  // A printf pattern with four slots: unit ref, unit kind, realm and extra members. The last slot
  // sits right before the closing brace, so extra text must begin with a comma.
  const char* kRealm = R"({"unit_ref":"%s","unit_kind":"%s","realm":"%s","member":true,"score":1,"status":"core",)"
                       R"("border_test":"b","rationale":"r","worker_provider":"w"%s})";
  auto realm = [&](std::string_view key, const char* unit_ref, const char* kind, const char* realm_name,
                   const char* extra = "") {
    // snprintf cuts the text at 511 characters plus the terminator, and a cut row would no longer
    // be valid JSON. Longer test values need a larger buffer.
    char members[512];
    std::snprintf(members, sizeof members, kRealm, unit_ref, kind, realm_name, extra);
    put("realm-membership", key, members, 2);
  };
  realm("d2:realm:gone", "d2:article:gone", "article", "business-ground");
  // Artifacts and identity markers are left out when their realm is "business-ground". The marker
  // d2:identity:x shows that the realm decides: its business-ground row is dropped here, and its
  // "personal" row below is served.
  realm("d2:realm:artifact", "d2:artifact:1", "artifact", "business-ground");
  realm("d2:realm:marker", "d2:identity:x", "identity-marker", "business-ground");
  realm("d2:realm:Zed", "d2:article:zeta", "article", "business-ground");
  // A retired row is dropped whatever its unit is; apart from the flag it has the same shape as
  // the zeta row that is served.
  realm("d2:realm:old", "d2:article:old", "article", "business-ground", R"(,"retired":true)");
  realm("d2:realm:identity", "d2:identity:x", "identity-marker", "personal");
  // Written out by hand because the helper fixes member to true and status to "core". A borderline
  // unit that is not a member is still served, with both values passed on; the score, border test
  // and rationale are not printed.
  put("realm-membership", "d2:realm:alpha",
      R"({"unit_ref":"d2:article:alpha","unit_kind":"article","realm":"business-ground","member":false,"score":0.4,)"
      R"("status":"borderline","border_test":"b","rationale":"r","worker_provider":"w"})",
      2);

  EXPECT_EQ(json_text(view().realm),
            R"([{"unit_ref":"d2:article:alpha","unit_kind":"article","realm":"business-ground","member":false,"status":"borderline"},)"
            R"({"unit_ref":"d2:identity:x","unit_kind":"identity-marker","realm":"personal","member":true,"status":"core"},)"
            R"({"unit_ref":"d2:article:zeta","unit_kind":"article","realm":"business-ground","member":true,"status":"core"}])");
}

// Rows are put out of order on purpose. Meetings sort by collation, so "a2" comes before "B1",
// where code units would give the reverse; prospects, and the artifacts inside each one, are
// sorted by id as well.
TEST_F(ServedViewTest, MeetingsNotesAndProspectsWithTheirArtifacts) {
  // Attendees are served as text, so the number 3 becomes "3". In the note below, a null ref
  // becomes the text "null" instead of being skipped.
  put("meeting", "d2:meeting:B1", R"({"title":"B","when":"2024-01-02","attendees":["ann",3],"notes":"n"})");
  put("meeting", "d2:meeting:a2", R"({"title":"A","when":"","attendees":[],"notes":""})");
  put("note", "d2:note:x", R"({"title":"T","body":"b","refs":["r",null]})");
  // Only the name is given, so org, role and status are served as empty strings and the artifact
  // list is empty.
  put("prospect", "d2:prospect:p2", R"({"name":"P2"})");
  put("prospect", "d2:prospect:p1",
      R"({"name":"P1","org":"Acme","role":"lead","status":"open","handles":["me@home.test"]})");
  // Artifacts join their prospect through prospect_ref. This one is put before "d2:artifact:a" but
  // is served after it, and the artifact without a label gets an empty one.
  put("artifact", "d2:artifact:b", R"({"prospect_ref":"d2:prospect:p1","raw_content":"B","label":"lb"})");
  put("artifact", "d2:artifact:orphan", R"({"prospect_ref":"d2:prospect:none","raw_content":"O"})");
  put("artifact", "d2:artifact:a", R"({"prospect_ref":"d2:prospect:p1","raw_content":"A"})");

  ServedView served = view();
  EXPECT_EQ(json_text(served.meetings),
            R"([{"id":"d2:meeting:a2","title":"A","when":"","attendees":[],"notes":""},)"
            R"({"id":"d2:meeting:B1","title":"B","when":"2024-01-02","attendees":["ann","3"],"notes":"n"}])");
  EXPECT_EQ(json_text(served.notes), R"([{"id":"d2:note:x","title":"T","body":"b","refs":["r","null"]}])");
  // The orphan artifact names no prospect on file, so no prospect carries it.
  EXPECT_EQ(json_text(served.prospects),
            R"([{"id":"d2:prospect:p1","name":"P1","org":"Acme","role":"lead","status":"open","artifacts":[)"
            R"({"id":"d2:artifact:a","prospect_ref":"d2:prospect:p1","raw_content":"A","label":""},)"
            R"({"id":"d2:artifact:b","prospect_ref":"d2:prospect:p1","raw_content":"B","label":"lb"}]},)"
            R"({"id":"d2:prospect:p2","name":"P2","org":"","role":"","status":"","artifacts":[]}])");
}

// Merges feed both lists here. A merged marker stays in the identity list with its own id and slug
// and only gains adopted_by, while the suggestions are judged by the identity each slug resolves
// to.
TEST_F(ServedViewTest, IdentitiesKeepTheirOwnSlugAndSuggestionsNeedTwoDistinctIdentities) {
  put("prospect", "d2:prospect:box", R"({"name":"Mailbox","handles":["ME@home.test"]})");
  // An alias entry without a label is served as the text "undefined". A marker with aliases of its
  // own lists just those, so "Pat" is missing from the list; one without any, such as "lee", lists
  // its label.
  marker("pat", "Pat", R"(,"handles":["Me <me@home.test>"],"aliases":[{"label":"Patty"},{"cited_ref":"x"}])");
  marker("pat-s", "P. S.");
  marker("lee", "Lee");
  put("identity-merge", "d2:identity-merge:pat-s",
      R"({"synonym_slug":"pat-s","master_slug":"pat","rationale":"same person"})");
  // A master without a marker of its own merges nothing.
  put("identity-merge", "d2:identity-merge:lee", R"({"synonym_slug":"lee","master_slug":"ghost","rationale":"r"})");

  // The first slot takes a whole JSON array, so callers pass slugs as array text and not as a
  // single name.
  const char* kSuggestion = R"({"slugs":%s,"labels":[],"evidence":"e","rationale":"r","cited_ref":"c",)"
                            R"("cited_quote":"q","status":"%s"})";
  auto suggestion = [&](std::string_view key, const char* slugs, const char* status) {
    char members[512];
    std::snprintf(members, sizeof members, kSuggestion, slugs, status);
    put("identity-suggestion", key, members);
  };
  suggestion("d2:identity-suggestion:b", R"(["pat","lee"])", "open");
  // "pat-s" is merged into "pat", so both slugs mean one identity and there is nothing left to
  // suggest.
  suggestion("d2:identity-suggestion:A", R"(["pat-s","pat"])", "open");
  // With the merge applied, the three slugs read pat, lee, pat. The suggestion is not served, even
  // though two different identities are among them.
  suggestion("d2:identity-suggestion:c", R"(["pat","lee","pat-s"])", "open");
  // Names two distinct identities, like the first suggestion, but its status is no longer "open",
  // so it is left out.
  suggestion("d2:identity-suggestion:d", R"(["lee","pat"])", "accepted");
  // Resolves to lee and pat, which are distinct, so it is served. It means the same pair as
  // suggestion "b" and neither one displaces the other.
  suggestion("d2:identity-suggestion:B2", R"(["lee","pat-s"])", "open");

  ServedView served = view();
  std::vector<std::string> identities;
  for (const SurfaceIdentity& identity : served.identities) {
    // Flattens the fields under test into one line per identity, so a failure shows id, slug,
    // master, aliases and user flag side by side. Each alias ends with a semicolon, which keeps an
    // empty or extra entry visible.
    std::string line = identity.id + " slug=" + identity.slug + " adopted_by=" + identity.adopted_by + " aliases=";
    for (const std::string& alias : identity.aliases) line += alias + ";";
    line += identity.user ? " user" : "";
    identities.push_back(line);
  }
  EXPECT_EQ(identities, (std::vector<std::string>{
                            "d2:identity:lee slug=lee adopted_by= aliases=Lee;",
                            "d2:identity:pat slug=pat adopted_by= aliases=Patty;undefined; user",
                            "d2:identity:pat-s slug=pat-s adopted_by=pat aliases=P. S.;",
                        }));
  // Code-unit order: "B2" before "b".
  std::vector<std::string> keys;
  // Only the keys are compared, because this part checks which suggestions survive and in what
  // order.
  for (const SurfaceIdentitySuggestion& served_suggestion : served.identity_suggestions) {
    keys.push_back(served_suggestion.key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"d2:identity-suggestion:B2", "d2:identity-suggestion:b"}));
}

// Three mails between the owner, Ann and Bo are counted per identity. Ann gets from 1 (m2), to 1
// (m1) and cc 1 (m3); Bo gets from 1 (m3) and to 1 (m1). The owner's own identity is listed too,
// with all counts at zero and no dates.
TEST(ServedViewIdentities, CorrespondenceComesFromTheContactsProjection) {
  testing::ContactLedger ledger;
  // Shares its address with the marker "me", which is how that identity comes out as the user and
  // how m1 is known as mail the owner sent.
  ledger.prospect("mailbox", {"me@own.io"});
  ledger.marker("me", "Me", "person", {"me@own.io"});
  ledger.marker("ann", "Ann", "person", {"ann@x.io"});
  ledger.marker("bo", "Bo", "person", {"bo@x.io"});
  // Bo is the only identity with a ruling, so he is the only one whose authored flag is true; Ann
  // is a correspondent through her mail alone.
  ledger.ruling("bo", true);
  auto entry = [](std::string_view header, std::string_view address) {
    return boost::json::object{{"header", header}, {"address", address}};
  };
  // Bo stands in the cc header, yet his count goes up under `to`, because the owner is the sender.
  // The counters follow who wrote the mail and not the header name.
  ledger.addresses("d2:artifact:m1", {entry("from", "me@own.io"), entry("to", "ann@x.io"), entry("cc", "bo@x.io")});
  ledger.envelope("d2:artifact:m1", {{"sent_at", "2025-03-02T10:00:00.000Z"}, {"thread_key", "t1"}});
  ledger.addresses("d2:artifact:m2", {entry("from", "ann@x.io"), entry("to", "me@own.io")});
  // Put after m1 but sent a day earlier, so Ann's first_seen has to come from the dates and not
  // from row order. Both mails share thread "t1", which gives her one thread and not two.
  ledger.envelope("d2:artifact:m2", {{"sent_at", "2025-03-01T10:00:00.000Z"}, {"thread_key", "t1"}});
  // Has addresses but no envelope. It still raises Bo's from and Ann's cc, but adds no thread and
  // no date, so Bo's first_seen and last_seen both stay at the time of m1.
  ledger.addresses("d2:artifact:m3", {entry("from", "bo@x.io"), entry("to", "ann@x.io")});

  core::KlRuntime& runtime = ledger.test_runtime().runtime();
  ServedView served = build_served_projection(surface_state_of_rows(runtime.log->rows()), runtime);
  std::vector<std::string> lines;
  for (const SurfaceIdentity& identity : served.identities) {
    lines.push_back(identity.slug + (identity.user ? " user " : " ") +
                    js::js_stringify(boost::json::value(surface_json(identity.correspondence))));
  }
  // `to` counts mail the owner sent, `cc` mail among others; `authored`: the owner ruled.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(ann {"from":1,"to":1,"cc":1,"threads":1,"first_seen":"2025-03-01T10:00:00.000Z",)"
                       R"("last_seen":"2025-03-02T10:00:00.000Z","correspondent":true,"authored":false})",
                       R"(bo {"from":1,"to":1,"cc":0,"threads":1,"first_seen":"2025-03-02T10:00:00.000Z",)"
                       R"("last_seen":"2025-03-02T10:00:00.000Z","correspondent":true,"authored":true})",
                       R"(me user {"from":0,"to":0,"cc":0,"threads":0,"first_seen":"","last_seen":"",)"
                       R"("correspondent":false,"authored":false})",
                   }));
}

// Of the seven rows, a2, a3 and Z7 are shown. Z7 leads because an uppercase letter has a lower
// code unit than a lowercase one.
TEST_F(ServedViewTest, NoticesAreTheShownAbstentionsInCodeUnitOrder) {
  struct Case {
    const char* key;
    const char* stage;
    const char* reason;
    const char* subject;
    // Further JSON members for the row, starting with a comma, or an empty string for none.
    const char* extra;
  };
  // The first three rows differ by one value each: a1 is held back, while changing its stage to
  // "marker" (a2) or its subject to an article (a3) makes the notice appear. So neither the realm
  // stage nor an identity subject hides a notice by itself.
  const Case cases[] = {
      {"d2:abstention:a1", "realm", "out-of-realm", "d2:identity:pat", ""},
      {"d2:abstention:a2", "marker", "out-of-realm", "d2:identity:pat", ""},
      {"d2:abstention:a3", "realm", "out-of-realm", "d2:article:x", ""},
      {"d2:abstention:a4", "article", "over-size", "conflict:1", ""},
      {"d2:abstention:a5", "article", "ungrounded", "subject-article:x", ""},
      {"d2:abstention:a6", "article", "malformed-output", "subject-article:y", R"(,"retracted":true)"},
      {"d2:abstention:Z7", "recognition", "unclassifiable-form", "network:owner", ""},
  };
  for (const Case& c : cases) {
    std::string members = std::string(R"({"stage":")") + c.stage + R"(","subject":")" + c.subject +
                          R"(","reason":")" + c.reason + R"(","detail":"d","worker_provider":"w")" + c.extra + "}";
    put("abstention", c.key, members);
  }
  EXPECT_EQ(json_text(view().notices),
            R"([{"stage":"recognition","reason":"unclassifiable-form","subject":"network:owner","detail":"d"},)"
            R"({"stage":"marker","reason":"out-of-realm","subject":"d2:identity:pat","detail":"d"},)"
            R"({"stage":"realm","reason":"out-of-realm","subject":"d2:article:x","detail":"d"}])");
}

// A present row wins over the defaults even when its types cannot be read as a list: that case
// expects an empty list, not the default one.
TEST(ServedViewAskTypes, DefaultsWithoutARowAndTheNewestRowsTypesOtherwise) {
  struct Case {
    std::vector<const char*> rows;
    std::vector<std::string> expected;
  };
  // In the last case both rows share one key, so the later row replaces the earlier one whole:
  // "known" is gone, and the number and the null are served as the texts "1" and "null".
  const Case cases[] = {
      {{}, default_ask_types()},
      {{R"({"types":"known"})"}, {}},
      {{R"({"types":["known"]})", R"({"types":["a",1,null]})"}, {"a", "1", "null"}},
  };
  for (const Case& c : cases) {
    // A row whose `types` is no array stands for an older writer's row.
    ReaderLedger ledger({"ASK_TYPES_V1"});
    testing::accept_any_fields(ledger.runtime(), "ask-types");
    for (const char* members : c.rows) ledger.put("ask-types", 1, "d2:ask-types", members);
    core::KlRuntime& runtime = ledger.runtime().runtime();
    EXPECT_EQ(build_served_projection(SurfaceState{}, runtime).ask_types, c.expected);
  }
  // Spells the defaults out, because the first case above compares the projection with this same
  // function and would not notice a changed list.
  EXPECT_EQ(default_ask_types(), (std::vector<std::string>{"my-organization", "known", "outside-organization",
                                                           "personal", "institution", "automated", "group"}));
}

// Most records are filled by position, so these lines depend on the order in which the fields are
// declared. Short, mostly different values make a swapped pair of fields visible in the printed
// text.
TEST(ServedViewJson, EveryRecordWritesItsKeysInOrderWithOptionalKeysLeftOut) {
  ServedView view;
  // The last two values are prose_authored and born_authored. The second is true here so that its
  // optional key is printed; derived articles leave that key out.
  view.articles.push_back({"s", "T", "l", "body", boost::json::array{1}, {"t"}, true, true});
  view.realm.push_back({"u", "article", "r", true, "core"});
  view.meetings.push_back({"m", "T", "w", {"a"}, "n"});
  view.notes.push_back({"n", "T", "b", {"r"}});
  view.prospects.push_back({"p", "N", "O", "R", "S", {{"a", "p", "raw", "L"}}});
  SurfaceIdentity identity;
  identity.id = "d2:identity:x";
  identity.slug = "x";
  identity.handles = {"h"};
  identity.aliases = {"X"};
  identity.correspondence = {1, 2, 3, 4, "f", "l", true, false};
  view.identities.push_back(identity);
  view.identity_suggestions.push_back({"k", {"a", "b"}, {"A", "B"}, "e", "r", "c", "q", "open"});
  // Keeps nearly all defaults to show two ways of printing an absent value: confidence and project
  // are written as null, while title, correspondence and authored_by have no key at all.
  SurfaceClaim bare;
  bare.id = "c1";
  view.claims.push_back(bare);
  // The counterpart of the bare claim: every optional member is set, so the text also fixes where
  // title, correspondence and authored_by stand among the other keys.
  SurfaceClaim full;
  full.id = "c2";
  full.title = "T";
  full.confidence = 0.5;
  full.correspondence = "ask";
  full.terms = {{"Term", "term", "specific"}};
  full.project = SurfaceClaimProject{"p", "P", {"term", "r", "q", "why"}, "rule", boost::json::object{{"b", 1}}};
  full.authored_by = AuthoredBy{"owner", core::AgentInfo{"agent", "1"}};
  view.claims.push_back(full);
  view.tensions.push_back({"t", "topic", "open", {{"r", "s"}}, "c", "q"});
  view.records.push_back({"r", "s", "L", {"person"}, {}, {}, {"src"}, {"k"}, "", true});
  view.subject_articles.push_back({"a", "s", "L", {"project"}, "core", {}, {"u"}});
  view.edges.push_back({"e", "f", "t", 2, "why"});
  view.notices.push_back({"article", "over-size", "s", "d"});
  // Only the text is set. The printed kind "name", source "owner" and confidence 1 are the
  // defaults of the alias type.
  ProjectAlias alias;
  alias.text = "Alias";
  view.projects.push_back({"p", "P", {alias}, "d", "owner", "tracked", 3, 1, "ref", std::nullopt});
  SurfaceProjectSuggestion suggestion{"k", "p", "L", "e", "r", "c", "q", 3, "open",
                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // push_back stores a copy, so the changes made next affect only the second suggestion. The first
  // is printed without offered_for, confidence, counts and kind, the second with all four.
  view.project_suggestions.push_back(suggestion);
  // A fractional count must survive printing as 2.5, while the 3 of the first suggestion is
  // written as an integer.
  suggestion.claim_count = 2.5;
  suggestion.offered_for = "o";
  suggestion.confidence = 1;
  suggestion.counts = boost::json::object{{"n", 1}};
  suggestion.kind = "ticket";
  view.project_suggestions.push_back(suggestion);
  view.verdicts.push_back({"v", "c", "p", "yes", "rule", boost::json::object{}, "r", "t"});
  view.backfill_runs.push_back({"b", "p", "alias", "s", "e", {}, std::nullopt});
  // Differs from the run before it in having an error, which is printed as a last key; without one
  // the key is missing.
  view.backfill_runs.push_back({"b2", "p", "alias", "s", "e", {}, std::string("failed")});
  view.ask_types = {"known"};
  view.article_count = 1;

  // One exact comparison covers the whole document, including the order of the top-level lists.
  // Nothing was added to commitments, so it must still appear, as an empty list.
  EXPECT_EQ(
      js::js_stringify(boost::json::value(served_view_json(view))),
      R"({"articles":[{"slug":"s","title":"T","tldr":"l","article":"body","facts":[1],"tags":["t"],"prose_authored":true,"born_authored":true}],)"
      R"("realm":[{"unit_ref":"u","unit_kind":"article","realm":"r","member":true,"status":"core"}],)"
      R"("meetings":[{"id":"m","title":"T","when":"w","attendees":["a"],"notes":"n"}],)"
      R"("notes":[{"id":"n","title":"T","body":"b","refs":["r"]}],)"
      R"("prospects":[{"id":"p","name":"N","org":"O","role":"R","status":"S","artifacts":[{"id":"a","prospect_ref":"p","raw_content":"raw","label":"L"}]}],)"
      R"("identities":[{"id":"d2:identity:x","slug":"x","label":"","entity_kind":"","contains":[],"cited_ref":"","cited_quote":"","cited_span":[],"refs":[],"handles":["h"],"aliases":["X"],"adopted_by":"","user":false,"automated":false,"list":false,)"
      R"("correspondence":{"from":1,"to":2,"cc":3,"threads":4,"first_seen":"f","last_seen":"l","correspondent":true,"authored":false}}],)"
      R"("identitySuggestions":[{"key":"k","slugs":["a","b"],"labels":["A","B"],"evidence":"e","rationale":"r","cited_ref":"c","cited_quote":"q","status":"open"}],)"
      R"("claims":[{"id":"c1","subject_slug":"","subject_label":"","holder":"","predicate_kind":"","attributes":{},"settledness":"","value":"","object_slug":"","cited_ref":"","cited_quote":"","cited_span":[],"attribution":"","confidence":null,"terms":[],"project":null},)"
      R"({"id":"c2","subject_slug":"","subject_label":"","holder":"","predicate_kind":"","attributes":{},"settledness":"","value":"","title":"T","object_slug":"","cited_ref":"","cited_quote":"","cited_span":[],"attribution":"","confidence":0.5,"correspondence":"ask",)"
      R"("terms":[{"text":"Term","normalized":"term","weight":"specific"}],"project":{"slug":"p","label":"P","evidence":{"kind":"term","cited_ref":"r","cited_quote":"q","rationale":"why"},"rule":"rule","basis":{"b":1}},)"
      R"("authored_by":{"actor":"owner","agent":{"name":"agent","version":"1"}}}],)"
      R"("tensions":[{"id":"t","topic":"topic","status":"open","sides":[{"cited_ref":"r","summary":"s"}],"cited_ref":"c","cited_quote":"q"}],)"
      R"("records":[{"id":"r","slug":"s","label":"L","subject_kind":["person"],"claims":[],"involves":[],"sources":["src"],"conflicts":["k"],"adopted_by":"","truncated":true}],)"
      R"("subjectArticles":[{"id":"a","slug":"s","label":"L","kinds":["project"],"realm_status":"core","elements":[],"uncovered":["u"]}],)"
      R"("edges":[{"id":"e","from_marker":"f","to_marker":"t","weight":2,"rationale":"why"}],)"
      R"("notices":[{"stage":"article","reason":"over-size","subject":"s","detail":"d"}],)"
      R"("commitments":[],)"
      R"("projects":[{"slug":"p","label":"P","aliases":[{"text":"Alias","kind":"name","source":"owner","confidence":1}],"description":"d","source":"owner","status":"tracked","claim_count":3,"linked_count":1,"cited_ref":"ref"}],)"
      R"("projectSuggestions":[{"key":"k","project_slug":"p","label":"L","evidence":"e","rationale":"r","cited_ref":"c","cited_quote":"q","claim_count":3,"status":"open"},)"
      R"({"key":"k","project_slug":"p","label":"L","evidence":"e","rationale":"r","cited_ref":"c","cited_quote":"q","claim_count":2.5,"status":"open","offered_for":"o","confidence":1,"counts":{"n":1},"kind":"ticket"}],)"
      R"("verdicts":[{"id":"v","claim_ref":"c","project_slug":"p","verdict":"yes","rule":"rule","basis":{},"rationale":"r","ai_trace_ref":"t"}],)"
      R"("backfillRuns":[{"id":"b","project_slug":"p","trigger":"alias","started_at":"s","ended_at":"e","tiers":[]},)"
      R"({"id":"b2","project_slug":"p","trigger":"alias","started_at":"s","ended_at":"e","tiers":[],"error":"failed"}],)"
      R"("askTypes":["known"],"articleCount":1})");

  // Kinds the printers tell apart: whole suggestion counts are integers, the edge weight
  // and a claim's confidence stay floats, and a count that is not finite is null.
  boost::json::object written = served_view_json(view);
  // The text comparison above cannot see this difference, because the edge weight, a double,
  // prints as "2" just like an integer would. The number kinds therefore have to be checked on the
  // JSON value itself.
  const boost::json::value& whole = written.at("projectSuggestions").as_array()[0].as_object().at("claim_count");
  EXPECT_TRUE(whole.is_int64() || whole.is_uint64());
  EXPECT_TRUE(written.at("edges").as_array()[0].as_object().at("weight").is_double());
  EXPECT_TRUE(written.at("articleCount").is_uint64());
  // Changes the view after `written` was made, so the record is printed again on its own. JSON has
  // no way to write NaN as a number.
  view.project_suggestions[0].claim_count = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(surface_json(view.project_suggestions[0]).at("claim_count").is_null());
}

// Every list key is written even when there is nothing in it. askTypes is empty too, which shows
// that the default types are filled in by the projection and not by the printer.
TEST(ServedViewJson, AnEmptyViewWritesNineteenEmptyListsAndACountOfZero) {
  EXPECT_EQ(js::js_stringify(boost::json::value(served_view_json(ServedView{}))),
            R"({"articles":[],"realm":[],"meetings":[],"notes":[],"prospects":[],"identities":[],)"
            R"("identitySuggestions":[],"claims":[],"tensions":[],"records":[],"subjectArticles":[],"edges":[],)"
            R"("notices":[],"commitments":[],"projects":[],"projectSuggestions":[],"verdicts":[],"backfillRuns":[],)"
            R"("askTypes":[],"articleCount":0})");
}

}  // namespace
}  // namespace ovik_kl::d2
