#include "kl/d2/served/served_claims.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kl/core/dispatcher.hpp"
#include "kl/core/orderings.hpp"
#include "kl/d2/identity/identity_readers.hpp"
#include "kl/d2/served/briefing_input_json.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/d2/served/surface_state.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using core::fsl::SharedRow;
using testing::put_claim;
using testing::put_row;
using testing::TestRuntime;

/// A ledger of the kinds the second half of the projection serves, written through the
/// real gate, and the projection of it with the first half's context built as the view
/// builds it (the contacts projection is handed in, as the seam that decides which
/// contacts are correspondents).
class ServedLedger {
 public:
  ServedLedger()
      : rt_({"DELEGATION_V1", "AUTHORING_DENIAL_V1", "ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1", "CLAIM_TENSION_V1",
             "PROJECT_MARKER_V2", "CLAIM_PROJECT_LINK_V1", "PROJECT_SUGGESTION_V4", "CLAIM_PROJECT_VERDICT_V1",
             "PROJECT_BACKFILL_RUN_V1", "IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1", "SUBJECT_RECORD_V1",
             "SUBJECT_ARTICLE_V2", "RELATEDNESS_V1"}) {}

  TestRuntime& rt() { return rt_; }

  void project(std::string_view slug, std::string_view label, std::string_view status,
               std::string_view merged_into = "") {
    std::string merged = merged_into.empty() ? "" : fmt::format(R"(,"merged_into":"{}")", merged_into);
    put_row(rt_, "d2:project:" + std::string(slug), "project-marker",
            fmt::format(R"({{"slug":"{}","label":"{}","aliases":[],"source":"owner","status":"{}"{}}})", slug, label,
                        status, merged),
            core::fsl::Epistemic::observed, 2);
  }

  /// A link of the claim to the project with the evidence kind and rule given.
  void link(std::string_view claim, std::string_view project, std::string_view kind, std::string_view rule,
            bool retracted = false) {
    put_row(rt_, fmt::format("d2:link:{}:{}", claim, project), "claim-project-link",
            fmt::format(R"({{"claim_ref":"{}","project_slug":"{}","rule":"{}","evidence":{{"kind":"{}",)"
                        R"("cited_ref":"mail-{}","cited_quote":"q","cited_span":[0,1],"rationale":"why"}},)"
                        R"("basis":{{"b":1}},"retracted":{}}})",
                        claim, project, rule, kind, claim, retracted ? "true" : "false"));
  }

  void supersede(std::string_view key, std::string_view superseded, bool voided) {
    put_row(rt_, key, "claim-supersession",
            fmt::format(R"({{"superseded":"{}","by":"x","basis":"authored","voided":{},"rationale":"r"}})", superseded,
                        voided ? "true" : "false"));
  }

  void marker(std::string_view slug, std::string_view label) {
    put_row(rt_, "d2:identity:" + std::string(slug), "identity-marker",
            fmt::format(R"({{"slug":"{}","label":"{}","kind":"identity","entity_kind":"person","status":"core",)"
                        R"("contains":[],"cited_ref":"m","cited_quote":"q","cited_span":[],"refs":["m"],)"
                        R"("worker_provider":"p"}})",
                        slug, label));
  }

  void merge(std::string_view synonym, std::string_view master) {
    put_row(rt_, "d2:identity-merge:" + std::string(synonym), "identity-merge",
            fmt::format(R"({{"synonym_slug":"{}","master_slug":"{}","rationale":"same"}})", synonym, master),
            core::fsl::Epistemic::observed);
  }

  void relatedness(std::string_view key, std::string_view from, std::string_view to, double weight) {
    put_row(rt_, key, "relatedness",
            fmt::format(R"({{"from_marker":"{}","to_marker":"{}","weight":{},"rationale":"{}","worker_provider":"p"}})",
                        from, to, weight, key));
  }

  ServedView serve(const MarkerContacts& contacts = {}) {
    SurfaceState state = surface_state_of_rows(rt_.log().rows());
    std::vector<SharedRow> merge_rows;
    for (const auto& [key, row] : state.identity_merges.entries()) merge_rows.push_back(row);
    SlugMap merges = served_identity_merges(merge_rows, state.identity_markers);
    std::vector<SharedRow> markers;
    for (const auto& [key, row] : state.identity_markers.entries()) markers.push_back(row);
    core::order_rows_by_key_collated(markers);
    std::vector<SurfaceIdentity> identities = serve_identity_markers(markers, merges, contacts, HandleSet{});
    ServedView view;
    serve_claims_and_subjects(state, rt_.runtime(), ServedContext{merges, identities, contacts, {}}, view);
    return view;
  }

 private:
  TestRuntime rt_;
};

std::vector<std::string> claim_ids(const ServedView& view) {
  std::vector<std::string> ids;
  for (const SurfaceClaim& claim : view.claims) ids.push_back(claim.id);
  return ids;
}

const SurfaceClaim& claim_of(const ServedView& view, std::string_view id) {
  for (const SurfaceClaim& claim : view.claims) {
    if (claim.id == id) return claim;
  }
  throw std::runtime_error("no served claim " + std::string(id));
}

TEST(ServedClaims, SupersededAndRetractedClaimsAreNotLiveAndWeighNoTermOrProject) {
  ServedLedger ledger;
  ledger.project("alpha", "Alpha", "tracked");
  ledger.project("beta", "Beta", "tracked");
  put_claim(ledger.rt(), "d2:claim:t1", R"({"subject_slug":"alpha","terms":["Budget","Kitchen"]})");
  put_claim(ledger.rt(), "d2:claim:t2", R"({"subject_slug":"beta","terms":["budget","Kitchen Renovation","!!!"]})");
  // Each dead claim would make "budget" contained and count for alpha if it were live.
  put_claim(ledger.rt(), "d2:claim:t3", R"({"subject_slug":"alpha","terms":["budget plan"],"retracted":true})");
  put_claim(ledger.rt(), "d2:claim:t4", R"({"subject_slug":"alpha","terms":["Budget Plans"]})");
  put_claim(ledger.rt(), "d2:claim:t5", R"({"subject_slug":"alpha","terms":[]})");
  ledger.supersede("d2:supersession:t4", "d2:claim:t4", false);
  ledger.supersede("d2:supersession:t5", "d2:claim:t5", true);
  ledger.link("d2:claim:t1", "alpha", "read", "read/v1");
  ledger.link("d2:claim:t2", "beta", "read", "read/v1");
  ledger.link("d2:claim:t4", "beta", "read", "read/v1");

  ServedView view = ledger.serve();
  EXPECT_EQ(claim_ids(view), (std::vector<std::string>{"d2:claim:t1", "d2:claim:t2", "d2:claim:t5"}));
  EXPECT_EQ(claim_of(view, "d2:claim:t1").terms,
            (std::vector<SurfaceClaimTerm>{{"Budget", "budget", "generic"}, {"Kitchen", "kitchen", "contained"}}));
  EXPECT_EQ(claim_of(view, "d2:claim:t2").terms,
            (std::vector<SurfaceClaimTerm>{{"budget", "budget", "generic"},
                                           {"Kitchen Renovation", "kitchen renovation", "specific"},
                                           {"!!!", "", "specific"}}));
  ASSERT_EQ(view.projects.size(), 2u);
  EXPECT_EQ(view.projects[0].claim_count, 2u);  // t1 and t5
  EXPECT_EQ(view.projects[1].claim_count, 1u);
  // The index's claims are the unretracted links, whatever their claim's state.
  EXPECT_EQ(view.projects[1].linked_count, 2u);
}

TEST(ServedClaims, PrimaryProjectLinkFollowsRankThenKeyAndIgnoresDeadProjects) {
  ServedLedger ledger;
  ledger.project("alpha", "Alpha Works", "tracked");
  ledger.project("beta", "Beta", "proposed");
  ledger.project("dead", "Dead", "dismissed");
  struct Case {
    std::string_view claim;
    std::vector<std::array<std::string_view, 3>> links;  // project, evidence kind, rule
    std::string_view expected;                           // "slug|label|kind|rule", "" for none
  };
  std::vector<Case> cases = {
      {"rank", {{"alpha", "term", "term/v1"}, {"beta", "read", "read/v1"}}, "beta|Beta|read|read/v1"},
      {"tie", {{"beta", "term", "term/v1"}, {"alpha", "term", "term/v1"}}, "alpha|Alpha Works|term|term/v1"},
      {"dead", {{"dead", "read", "read/v1"}, {"alpha", "thread", "thread/v1"}}, "alpha|Alpha Works|thread|thread/v1"},
      {"only-dead", {{"dead", "authored", "authored/v1"}}, ""},
      // A link without a rank is ordered by key alone.
      {"unranked", {{"beta", "term", "term/v1"}, {"alpha", "mixed-thread", "pair/v1"}},
       "alpha|Alpha Works|mixed-thread|pair/v1"},
      {"retracted", {{"alpha", "read", "read/v1"}}, ""},
  };
  for (const Case& c : cases) {
    std::string claim = "d2:claim:" + std::string(c.claim);
    put_claim(ledger.rt(), claim, "{}");
    for (const auto& [project, kind, rule] : c.links) ledger.link(claim, project, kind, rule, c.claim == "retracted");
  }

  ServedView view = ledger.serve();
  for (const Case& c : cases) {
    const SurfaceClaim& claim = claim_of(view, "d2:claim:" + std::string(c.claim));
    std::string got = claim.project ? fmt::format("{}|{}|{}|{}", claim.project->slug, claim.project->label,
                                                  claim.project->evidence.kind, claim.project->rule)
                                    : "";
    EXPECT_EQ(got, c.expected) << c.claim;
  }
  const SurfaceClaim& rank = claim_of(view, "d2:claim:rank");
  EXPECT_EQ(rank.project->evidence,
            (SurfaceClaimProjectEvidence{"read", "mail-d2:claim:rank", "q", "why"}));
  EXPECT_EQ(js::js_stringify(rank.project->basis), R"({"b":1})");
}

TEST(ServedClaims, ClaimFieldsReadTheirRowsAndTheDispatchTraceNamesTheAuthor) {
  ServedLedger ledger;
  // An older claim version whose confidence was written as a text.
  testing::accept_any_fields(ledger.rt(), "entity-claim", 5);
  put_row(ledger.rt(), "d2:claim:old", "entity-claim",
          R"({"subject_slug":"ana","predicate_kind":"attribute","title":"","confidence":"0.9","correspondence":null})",
          core::fsl::Epistemic::inferred, 5);

  // Two claims written inside an agent's act: their intent's trace names requester and
  // agent. The old claim after them in key order has an intent of its own.
  struct WriteClaim : core::IntentHandler {
    core::HandlerOutcome handle(const core::Intent& intent, core::HandlerContext& context) override {
      for (const char* key : {"d2:claim:acted", "d2:claim:acted2"}) {
        core::fsl::Row row = core::fsl::stamped_row(key, "entity-claim", 6, context.actor_id, testing::kTestNowText,
                                                    intent.intent_id, core::fsl::Epistemic::observed);
        for (auto& member : testing::object_of(
                 R"({"subject_slug":"ana","subject_label":"Ana","holder":"","predicate_kind":"attribute",)"
                 R"("attributes":{"name":"role"},"settledness":"committed","value":"lead","cited_ref":"m",)"
                 R"("cited_quote":"q","cited_span":[1,2],"realm":"work","worker_provider":"p",)"
                 R"("attribution":"first-party","confidence":0.5,"terms":[],"title":"Role","correspondence":"known"})")) {
          row[member.key()] = member.value();
        }
        if (!core::gate_write(context.ledger, std::move(row))) return core::HandlerOutcome::failed("write");
      }
      return core::HandlerOutcome::answered({});
    }
  };
  ledger.rt().runtime().dispatcher.register_intent_handler("test.write-claim", std::make_shared<WriteClaim>());
  core::DispatchOptions options;
  options.requester = "agent:helper";
  options.agent = core::AgentInfo{"helper", "1.2"};
  auto receipt = core::dispatch_intent(ledger.rt().runtime(), "test.write-claim", {}, options);
  ASSERT_TRUE(receipt && receipt->outcome.is_answered());

  ServedView view = ledger.serve();
  const SurfaceClaim& acted = claim_of(view, "d2:claim:acted");
  EXPECT_EQ(acted.title, "Role");
  EXPECT_EQ(acted.confidence, 0.5);
  EXPECT_EQ(acted.correspondence, "known");
  EXPECT_EQ(js::js_stringify(acted.attributes), R"({"name":"role"})");
  EXPECT_EQ(js::js_stringify(acted.cited_span), "[1,2]");
  ASSERT_TRUE(acted.authored_by.has_value());
  EXPECT_EQ(acted.authored_by->actor, "agent:helper");
  ASSERT_TRUE(acted.authored_by->agent.has_value());
  EXPECT_EQ(acted.authored_by->agent->name, "helper");
  EXPECT_EQ(acted.authored_by->agent->version, "1.2");
  EXPECT_FALSE(acted.project.has_value());
  const SurfaceClaim& acted_too = claim_of(view, "d2:claim:acted2");
  ASSERT_TRUE(acted_too.authored_by.has_value());
  EXPECT_EQ(record_json(*acted_too.authored_by), record_json(*acted.authored_by));

  const SurfaceClaim& old = claim_of(view, "d2:claim:old");
  EXPECT_EQ(old.title, std::nullopt);
  EXPECT_EQ(old.confidence, std::nullopt);
  EXPECT_EQ(old.correspondence, std::nullopt);
  EXPECT_EQ(old.authored_by.has_value(), false);  // "test-intent" has no trace
  EXPECT_EQ(old.subject_label, "");
}

// Claims of subjects whose labels agree, differ across the ranges of a side-by-side
// build, come first late, equal the slug or are empty, and records that name some
// (also one that is no longer live): the reached claims, built on their own, are the
// whole view's claims that a reader of the records reaches, each the same record, and
// the briefing's input is the same text from either view.
TEST(ServedClaims, TheReachedClaimsAreTheWholeViewsClaimsThatTheRecordsReach) {
  ServedLedger ledger;
  auto key = [](std::size_t n) { return fmt::format("d2:claim:r:{:04}", n); };
  auto claim = [&](std::size_t n, std::string_view slug, std::string_view label) {
    put_claim(ledger.rt(), key(n),
              fmt::format(R"({{"subject_slug":"{}","subject_label":"{}","value":"v{}","terms":["harbor week {}"]}})",
                          slug, label, n, n % 3));
  };
  const struct {
    std::size_t n;
    const char* slug;
    const char* label;
  } claims[] = {
      {0, "harbor", "Harbor"},  // named
      {1, "harbor", "Harbor"},  // the first of harbor's that no record names: titles
      {2, "multi", "Multi A"},  {3, "late", ""},       {4, "self", "self"}, {5, "blank", ""},
      {6, "blank", ""},         // named, with no label
      {7, "gone", "Gone"},      // named, then superseded
      {9, "pier", "Pier"},      // named; pier's first that no record names is in the last range
      // The last of four ranges: multi's other label, late's first label.
      {1500, "multi", "Multi B"}, {1600, "late", "Late"}, {1601, "late", "Late"}, {1650, "pier", "Pier"},
      {1700, "multi", "Multi B"},
  };
  for (const auto& c : claims) claim(c.n, c.slug, c.label);
  for (std::size_t n = 10; n < 1500; ++n) claim(n, "harbor", "Harbor");
  ledger.supersede("d2:supersession:gone", key(7), false);
  put_row(ledger.rt(), "d2:record:harbor", "subject-record",
          fmt::format(R"({{"slug":"harbor","label":"Harbor","subject_kind":["project"],"claims":[)"
                      R"({{"claim_ref":"{}","value":"v0"}},{{"claim_ref":"{}"}},{{"claim_ref":"{}"}},{{"claim_ref":"{}"}},)"
                      R"({{"claim_ref":""}},"not an object"],"involves":[],"sources":[],"conflicts":[],"input_hash":"h"}})",
                      key(0), key(6), key(7), key(9)));

  const SurfaceState state = surface_state_of_rows(ledger.rt().log().rows());
  const std::vector<std::string> reached_ids{key(0),    key(1),    key(2),    key(6),   key(9),
                                             key(1500), key(1600), key(1650), key(1700)};
  for (unsigned threads : {1U, 4U}) {
    const ServedView whole = build_served_projection(state, ledger.rt().runtime(), {threads, nullptr});
    ASSERT_EQ(whole.claims.size(), 1503u);
    boost::json::array expected;
    for (const SurfaceClaim& served : whole.claims) {
      if (std::ranges::find(reached_ids, served.id) != reached_ids.end()) expected.push_back(surface_json(served));
    }
    ASSERT_EQ(expected.size(), reached_ids.size());
    // Alone, and with every other part the briefing's input holds.
    const ServedParts briefing{ServedPart::documents,   ServedPart::people,   ServedPart::reached_claims,
                               ServedPart::commitments, ServedPart::subjects, ServedPart::projects};
    for (const ServedParts& asked : {ServedParts{ServedPart::reached_claims}, briefing}) {
      const ServedView part = build_served_projection(state, ledger.rt().runtime(), {threads, nullptr, asked});
      EXPECT_EQ(claim_ids(part), reached_ids) << threads;
      EXPECT_EQ(js::js_stringify(served_view_json(part).at("claims")), js::js_stringify(boost::json::value(expected)))
          << threads;
      if (asked == briefing) {
        EXPECT_TRUE(briefing_input_json_text(part) == briefing_input_json_text(whole)) << threads;
      }
    }
    // Asked beside all the claims, they are all the claims.
    const ServedView both = build_served_projection(
        state, ledger.rt().runtime(), {threads, nullptr, {ServedPart::claims, ServedPart::reached_claims}});
    EXPECT_EQ(claim_ids(both), claim_ids(whole)) << threads;
  }
}

TEST(ServedSubjects, HiddenProjectsAndMergedSlugsDecideRecordsAndArticles) {
  ServedLedger ledger;
  ledger.project("roof", "Roof Works", "tracked");
  ledger.project("plan", "The Plan", "proposed");
  ledger.project("deck", "Deck", "dismissed");
  ledger.project("shed", "Shed", "untracked");
  ledger.marker("ann", "Ann");
  ledger.marker("ann-old", "Ann O.");
  ledger.merge("ann-old", "ann");
  auto record = [&](std::string_view slug, std::string_view label, std::string_view kinds, std::string_view extra) {
    put_row(ledger.rt(), "d2:record:" + std::string(slug), "subject-record",
            fmt::format(R"({{"slug":"{}","label":"{}","subject_kind":{},"claims":[],"involves":[],"sources":[],)"
                        R"("conflicts":[],"input_hash":"h"{}}})",
                        slug, label, kinds, extra));
  };
  record("deck", "Deck", R"(["project"])", "");
  record("shed", "Shed", R"(["project"])", R"(,"adopted_by":"roof")");
  record("plan", "Plan Subject", R"(["topic"])", "");
  record("gone", "Gone", R"(["person"])", R"(,"retired":true)");
  for (std::string_view slug : {"roof", "plan", "deck", "ann", "ann-old", "gone"}) {
    put_row(ledger.rt(), "d2:subject-article:" + std::string(slug), "subject-article",
            fmt::format(R"({{"slug":"{}","elements":[{{"kind":"paragraph"}}],"uncovered":["u"],"basis":"b",)"
                        R"("worker_provider":"p"{}}})",
                        slug, slug == "gone" ? R"(,"retired":true)" : ""),
            core::fsl::Epistemic::derived, 2);
  }

  ServedView view = ledger.serve();
  std::vector<std::string> records;
  for (const SurfaceRecord& served : view.records) records.push_back(served.id + "|" + served.adopted_by);
  EXPECT_EQ(records, (std::vector<std::string>{"d2:record:plan|", "d2:record:shed|roof"}));
  std::vector<std::string> articles;
  for (const SurfaceSubjectArticle& article : view.subject_articles) {
    std::string kinds;
    for (const std::string& kind : article.kinds) kinds += kind + ";";
    articles.push_back(fmt::format("{}|{}|{}|{}", article.id, article.label, kinds, article.realm_status));
  }
  EXPECT_EQ(articles, (std::vector<std::string>{
                          "d2:subject-article:ann|Ann||",
                          "d2:subject-article:plan|Plan Subject|topic;|",
                          "d2:subject-article:roof|Roof Works|project;|core",
                      }));
}

TEST(ServedEdges, OneEdgePerCanonicalPairAndGroundEdgesOnlyToCorrespondents) {
  ServedLedger ledger;
  ledger.marker("bob", "Bob");
  ledger.marker("bobby", "Bobby");
  ledger.marker("cy", "Cy");
  ledger.merge("bobby", "bob");
  ledger.relatedness("d2:rel:a2", "d2:marker:a", "d2:marker:b", 0.9);
  ledger.relatedness("d2:rel:a1", "d2:marker:a", "d2:marker:b", 0.5);
  ledger.relatedness("d2:rel:b1", "d2:marker:c", "d2:marker:d", 0.5);
  ledger.relatedness("d2:rel:b2", "d2:marker:c", "d2:marker:d", 0.5);
  ledger.relatedness("d2:rel:self", "d2:identity:bobby", "d2:identity:bob", 1);
  ledger.relatedness("d2:rel:merged", "d2:identity:bobby", "d2:marker:m", 0.25);
  ledger.relatedness("d2:rel:ground:cy", "d2:marker:p", "d2:identity:cy", 0.7);
  ledger.relatedness("d2:rel:other:cy", "d2:identity:cy", "d2:marker:q", 0.6);

  auto summary = [](const ServedView& view) {
    std::vector<std::string> edges;
    for (const SurfaceEdge& edge : view.edges) {
      edges.push_back(fmt::format("{}|{}|{}|{}", edge.id, edge.from_marker, edge.to_marker, edge.weight));
    }
    return edges;
  };
  std::vector<std::string> always = {"d2:rel:a2|d2:marker:a|d2:marker:b|0.9",
                                     "d2:rel:b1|d2:marker:c|d2:marker:d|0.5"};
  std::vector<std::string> without = always;
  without.insert(without.begin(), {"d2:rel:merged|d2:identity:bob|d2:marker:m|0.25",
                                   "d2:rel:other:cy|d2:identity:cy|d2:marker:q|0.6"});
  EXPECT_EQ(summary(ledger.serve()), without);

  MarkerContacts contacts;
  contacts["cy"].correspondence.correspondent = true;
  std::vector<std::string> with = without;
  with.push_back("d2:rel:ground:cy|d2:marker:p|d2:identity:cy|0.7");
  EXPECT_EQ(summary(ledger.serve(contacts)), with);
}

TEST(ServedProjects, MergedProjectsCountForTheSurvivorAndOnlyLiveOnesAreListed) {
  ServedLedger ledger;
  ledger.project("roof", "Roof", "tracked");
  ledger.project("attic", "Attic", "tracked", "roof");
  ledger.project("plan", "Plan", "proposed");
  ledger.project("deck", "Deck", "dismissed");
  put_claim(ledger.rt(), "d2:claim:1", R"({"subject_slug":"attic"})");
  put_claim(ledger.rt(), "d2:claim:2", R"({"subject_slug":"roof"})");
  put_claim(ledger.rt(), "d2:claim:3", R"({"subject_slug":"deck"})");
  ledger.link("d2:claim:1", "attic", "read", "read/v1");
  ledger.link("d2:claim:2", "roof", "term", "term/v1");
  ledger.link("d2:claim:2", "attic", "thread", "thread/v1");
  ledger.link("d2:claim:3", "plan", "term", "term/v1");

  ServedView view = ledger.serve();
  EXPECT_EQ(view.projects,
            (std::vector<SurfaceProject>{{"plan", "Plan", {}, "", "owner", "proposed", 0, 1, std::nullopt, std::nullopt},
                                         {"roof", "Roof", {}, "", "owner", "tracked", 2, 2, std::nullopt, std::nullopt}}));
  // A link to a merged project serves the survivor.
  ASSERT_TRUE(claim_of(view, "d2:claim:1").project.has_value());
  EXPECT_EQ(claim_of(view, "d2:claim:1").project->slug, "roof");
  // The commitment of a filed claim carries the claim's served project.
  bool found = false;
  for (const Commitment& commitment : view.commitments) {
    if (std::find(commitment.refs.begin(), commitment.refs.end(), "d2:claim:3") == commitment.refs.end()) continue;
    found = true;
    EXPECT_EQ(commitment.project, (CommitmentProject{"plan", "Plan"}));
  }
  EXPECT_TRUE(found);
}

TEST(ServedProjects, SuggestionsVerdictsRunsAndTensionsAreServedByKey) {
  ServedLedger ledger;
  testing::accept_any_fields(ledger.rt(), "project-suggestion", 3);
  auto suggestion = [&](std::string_view key, std::string_view extra, std::uint64_t version) {
    put_row(ledger.rt(), key, "project-suggestion",
            fmt::format(R"({{"key":"{}","project_slug":"p","label":"P","evidence":"read","rationale":"r",)"
                        R"("cited_ref":"m","cited_quote":"q"{}}})",
                        key, extra),
            core::fsl::Epistemic::inferred, version);
  };
  suggestion("d2:project-suggestion:z", R"(,"claim_count":2,"status":"open","confidence":0.25)", 4);
  suggestion("d2:project-suggestion:text", R"(,"claim_count":"3","status":"open")", 3);
  suggestion("d2:project-suggestion:accepted", R"(,"claim_count":1,"status":"accepted")", 4);
  put_row(ledger.rt(), "d2:verdict:b", "claim-project-verdict",
          R"({"claim_ref":"c","project_slug":"p","verdict":"declined","rule":"term/v1","basis":{"tier":1},)"
          R"("rationale":"r","ai_trace_ref":"t"})");
  put_row(ledger.rt(), "d2:verdict:a", "claim-project-verdict",
          R"({"claim_ref":"c","project_slug":"q","verdict":"superseded","rule":"read/v1","basis":{},)"
          R"("rationale":"r","ai_trace_ref":"t"})");
  put_row(ledger.rt(), "d2:backfill:1", "project-backfill-run",
          R"({"project_slug":"p","trigger":"alias","started_at":"s","ended_at":"e","tiers":[1]})");
  put_row(ledger.rt(), "d2:tension:b", "claim-tension",
          R"({"topic":"T","status":"unresolved","sides":[{"cited_ref":"r","summary":"s"},3],"cited_ref":"c",)"
          R"("cited_quote":"q","cited_span":[],"worker_provider":"p"})");
  put_row(ledger.rt(), "d2:tension:a", "claim-tension",
          R"({"topic":"U","status":"resolved","sides":[],"cited_ref":"","cited_quote":"","cited_span":[],)"
          R"("worker_provider":"p"})");

  ServedView view = ledger.serve();
  ASSERT_EQ(view.project_suggestions.size(), 2u);
  EXPECT_EQ(view.project_suggestions[0].key, "d2:project-suggestion:text");
  EXPECT_EQ(view.project_suggestions[0].claim_count, 3);
  EXPECT_EQ(view.project_suggestions[0].status, "open");
  EXPECT_EQ(view.project_suggestions[0].confidence, std::nullopt);
  EXPECT_EQ(view.project_suggestions[1].claim_count, 2);
  EXPECT_EQ(view.project_suggestions[1].confidence, 0.25);
  ASSERT_EQ(view.verdicts.size(), 2u);
  EXPECT_EQ(view.verdicts[0].id, "d2:verdict:a");
  EXPECT_EQ(js::js_stringify(view.verdicts[1].basis), R"({"tier":1})");
  ASSERT_EQ(view.backfill_runs.size(), 1u);
  EXPECT_EQ(view.backfill_runs[0].error, std::nullopt);
  EXPECT_EQ(view.tensions,
            (std::vector<SurfaceTension>{{"d2:tension:a", "U", "resolved", {}, "", ""},
                                         {"d2:tension:b", "T", "unresolved", {{"r", "s"}, {"", ""}}, "c", "q"}}));
}

}  // namespace
}  // namespace ovik_kl::d2
