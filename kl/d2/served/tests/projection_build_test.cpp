#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kl/d2/commitments/commitment_ids.hpp"
#include "kl/d2/served/projection_memo.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/d2/served/surface_state.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::accept_any_fields;
using testing::put_claim;
using testing::put_row;
using testing::TestRuntime;

constexpr auto kObserved = core::fsl::Epistemic::observed;

/// A ledger large enough that every list is built in several ranges, with a surface
/// state that follows its rows as the live one does, and one memo kept across builds.
class ProjectionLedger {
 public:
  ProjectionLedger()
      : rt_({"DELEGATION_V1", "AUTHORING_DENIAL_V1", "ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1", "PROJECT_MARKER_V2",
             "CLAIM_PROJECT_LINK_V1", "IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1", "ARTICLE_V1", "AUTHORED_OVERRIDE_V1",
             "COMMITMENT_CLOSURE_V1", "COMMITMENT_ASSIGNMENT_V1", "COMMITMENT_DUE_DATE_V1",
             "COMMITMENT_ACCEPTANCE_V1", "COMMITMENT_DECLINE_V1", "COMMITMENT_COMMITTER_ASSIGNMENT_V1",
             "PROSPECT_V1", "ARTIFACT_V1"}) {}

  TestRuntime& rt() { return rt_; }

  /// Claim n: a person's commitment (most), due claim or attribute, some with a
  /// counterparty, some in a standing group of their own, with terms.
  void claim(std::string_view key, std::size_t n, std::string_view value_suffix = "") {
    static constexpr std::string_view kPeople[] = {"ana", "bo", "cy", "dee", "eve"};
    const std::string_view predicate = n % 10 < 6 ? "commits-to" : n % 10 < 7 ? "due" : "attribute";
    std::string attributes = n % 4 == 0 ? R"({"counterparty_text":"Fin Ops"})"
                             : n % 13 == 0 ? fmt::format(R"({{"row":"g-{}"}})", n % 7)
                             : n % 5 == 0  ? R"({"raw_temporal":"by Friday","proposal_kind":"ask"})"
                                           : "{}";
    put_claim(rt_, key,
              fmt::format(R"({{"subject_slug":"{}","predicate_kind":"{}","value":"send the numbers {}{}",)"
                          R"("object_slug":"{}","attributes":{},"cited_ref":"mail-{}","holder":"{}",)"
                          R"("settledness":"{}","terms":["harbor numbers","week {}"],)"
                          R"("asserted_at":"2024-05-{:02}T10:00:00.000Z"}})",
                          kPeople[n % 5], predicate, n % 40, value_suffix, n % 3 == 0 ? kPeople[(n + 1) % 5] : "",
                          attributes, n % 90, kPeople[(n + 2) % 5], n % 17 == 0 ? "resolved" : "proposed", n % 9,
                          1 + n % 28));
  }

  void marker(std::string_view slug) {
    put_row(rt_, "d2:identity:" + std::string(slug), "identity-marker",
            fmt::format(R"({{"slug":"{}","label":"Person {}","kind":"identity","entity_kind":"person",)"
                        R"("status":"core","contains":[],"cited_ref":"m","cited_quote":"q","cited_span":[],)"
                        R"("refs":["m"],"worker_provider":"p"}})",
                        slug, slug));
  }

  void project(std::string_view slug) {
    put_row(rt_, "d2:project:" + std::string(slug), "project-marker",
            fmt::format(R"({{"slug":"{}","label":"Project {}","aliases":[],"source":"owner","status":"tracked"}})",
                        slug, slug),
            kObserved, 2);
  }

  void link(std::string_view claim, std::string_view project) {
    put_row(rt_, fmt::format("d2:link:{}:{}", claim, project), "claim-project-link",
            fmt::format(R"({{"claim_ref":"{}","project_slug":"{}","rule":"read/v1","evidence":{{"kind":"read",)"
                        R"("cited_ref":"m","cited_quote":"q","cited_span":[0,1],"rationale":"why"}},"basis":{{}},)"
                        R"("retracted":false}})",
                        claim, project));
  }

  void prospect(std::string_view slug) {
    put_row(rt_, "d2:prospect:" + std::string(slug), "prospect",
            fmt::format(R"({{"name":"{}","org":"Acme","status":"open","handles":["{}@acme.test"]}})", slug, slug));
  }

  void mail(std::string_view key, std::string_view prospect, std::string_view text) {
    put_row(rt_, key, "artifact",
            fmt::format(R"({{"prospect_ref":"d2:prospect:{}","raw_content":{},"label":"L {}"}})", prospect,
                        js::js_stringify(boost::json::value(text)), key));
  }

  /// The state as the surface keeps it: the rows appended since the last call applied.
  const SurfaceState& state() {
    const auto& rows = rt_.log().rows();
    for (; applied_ < rows.size(); ++applied_) surface_kind_of_row(state_, rows[applied_]);
    return state_;
  }

  std::string view_text(ProjectionOptions options) {
    return js::js_stringify(boost::json::value(served_view_json(build_served_projection(state(), rt_.runtime(), options))));
  }

  /// The view's text with every artifact's `raw_content` "", from the view made with them.
  std::string view_text_without_raw_texts() {
    ServedView view = build_served_projection(state(), rt_.runtime(), {1, nullptr});
    for (SurfaceProspect& prospect : view.prospects) {
      for (SurfaceArtifact& artifact : prospect.artifacts) artifact.raw_content.clear();
    }
    return js::js_stringify(boost::json::value(served_view_json(view)));
  }

  ProjectionMemo& memo() { return memo_; }

 private:
  TestRuntime rt_;
  SurfaceState state_;
  std::size_t applied_ = 0;
  ProjectionMemo memo_;
};

std::string claim_key(std::size_t n) { return fmt::format("d2:claim:t:{:05}", (n * 7919) % 100000); }

/// The view's keys each part fills.
const std::vector<std::pair<ServedPart, std::vector<std::string_view>>> kPartKeys = {
    {ServedPart::documents, {"articles", "realm", "meetings", "notes", "prospects", "notices", "askTypes", "articleCount"}},
    {ServedPart::people, {"identities", "identitySuggestions"}},
    {ServedPart::network, {"edges"}},
    {ServedPart::claims, {"claims"}},
    {ServedPart::commitments, {"commitments"}},
    {ServedPart::subjects, {"tensions", "records", "subjectArticles"}},
    {ServedPart::projects, {"projects", "projectSuggestions", "verdicts", "backfillRuns"}},
};

/// Each part alone, and the sets the readers ask for.
const std::vector<ServedParts> kPartRequests = {
    {ServedPart::documents}, {ServedPart::people},      {ServedPart::network},  {ServedPart::claims},
    {ServedPart::commitments}, {ServedPart::subjects}, {ServedPart::projects},
    {ServedPart::people, ServedPart::network}, {ServedPart::commitments, ServedPart::people},
};

/// Where the lists of the asked parts differ from the whole view's, by key; "" when none.
std::string part_differences(const boost::json::object& whole, const boost::json::object& part, ServedParts asked) {
  std::string differences;
  for (const auto& [served_part, keys] : kPartKeys) {
    if (!asked.has(served_part)) continue;
    for (std::string_view key : keys) {
      if (js::js_stringify(whole.at(key)) != js::js_stringify(part.at(key))) differences += std::string(key) + " ";
    }
  }
  return differences;
}

// Each step changes the ledger the way reads and the owner do; after each, the view built
// on several threads, with and without the memo kept from the steps before, is the view
// built afresh on one thread, byte for byte.
TEST(ProjectionBuild, SideBySideAndKeptBuildsAreTheSingleThreadedBuild) {
  ProjectionLedger ledger;
  for (std::string_view slug : {"ana", "bo", "cy", "dee"}) ledger.marker(slug);
  ledger.project("atlas");
  ledger.project("harbor");
  for (std::size_t n = 0; n < 1500; ++n) ledger.claim(claim_key(n), n);
  for (std::size_t n = 0; n < 1500; n += 11) ledger.link(claim_key(n), n % 2 == 0 ? "atlas" : "harbor");
  testing::accept_any_fields(ledger.rt(), "relatedness");
  for (std::string_view to : {"bo", "cy", "eve"}) {
    put_row(ledger.rt(), "d2:relatedness:ana:" + std::string(to), "relatedness",
            fmt::format(R"({{"from_marker":"d2:identity:ana","to_marker":"d2:identity:{}","weight":0.5,)"
                        R"("rationale":"r"}})",
                        to));
  }
  // Two prospects with mails, and a mail whose prospect is not on file.
  for (std::string_view prospect : {"pia", "raf"}) {
    put_row(ledger.rt(), "d2:prospect:" + std::string(prospect), "prospect",
            fmt::format(R"({{"name":"{}"}})", prospect), kObserved);
  }
  for (std::size_t n = 0; n < 40; ++n) {
    put_row(ledger.rt(), fmt::format("d2:artifact:m{}", n), "artifact",
            fmt::format(R"({{"prospect_ref":"d2:prospect:{}","raw_content":"Mail {} in full.","label":"M{}"}})",
                        n % 3 == 0 ? "raf" : n == 7 ? "none" : "pia", n, n),
            kObserved);
  }
  testing::put_article(ledger.rt(), "atlas", {"atlas.md"});
  testing::put_override(ledger.rt(), "d2:authored-override:atlas:article", "atlas", "article", "owner body");

  // Claims 4, 44, ... of eve (who has no marker) to "Fin Ops"; claims 1, 41, ... of bo,
  // whose group the owner assigns under its id from before bo was merged into ana.
  const std::string eve_group = hashed_commitment_id("eve", "send the numbers 4", "Fin Ops");
  const std::string bo_group = hashed_commitment_id("bo", "send the numbers 1", "");
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"the first build", [] {}},
      {"new claims among the old keys",
       [&] {
         for (std::size_t n = 1500; n < 1600; ++n) ledger.claim(claim_key(n), n);
       }},
      // The memo keeps what each claim's own row says of its liveness: a newer row under
      // an old key is read again, both ways (before any supersession, which every claim is
      // then checked against).
      {"an old claim retracted under its key",
       [&] {
         put_claim(ledger.rt(), claim_key(60), R"({"subject_slug":"ana","value":"send the numbers 20","retracted":true})");
       }},
      {"the retracted claim live again under its key",
       [&] {
         put_claim(ledger.rt(), claim_key(60), R"({"subject_slug":"ana","value":"send the numbers 20","retracted":false})");
       }},
      {"a claim edited under its key and another superseded",
       [&] {
         ledger.claim(claim_key(20), 20, " and the deck");
         put_row(ledger.rt(), "d2:supersession:1", "claim-supersession",
                 fmt::format(R"({{"superseded":"{}","by":"x","basis":"authored","voided":false,"rationale":"r"}})",
                             claim_key(45)));
       }},
      {"an identity merge and a new marker among the old ones", [&] {
         ledger.marker("bea");
         put_row(ledger.rt(), "d2:identity-merge:bo", "identity-merge",
                 R"({"synonym_slug":"bo","master_slug":"ana","rationale":"same"})", kObserved);
       }},
      {"the owner's acts on two commitments",
       [&] {
         put_row(ledger.rt(), eve_group + ":closure", "commitment-closure",
                 fmt::format(R"({{"group_id":"{}","outcome":"completed","reason":"sent"}})", eve_group), kObserved);
         put_row(ledger.rt(), bo_group + ":assignment", "commitment-assignment",
                 fmt::format(R"({{"group_id":"{}","counterparty_slug":"cy"}})", bo_group), kObserved);
       }},
      {"a new link and a new claim in a group of old ones",
       [&] {
         ledger.link(claim_key(3), "harbor");
         ledger.claim("d2:claim:t:00000a", 40);
       }},
      // Rows that change records of old claims whose own rows stay: a longer term makes
      // the old "harbor numbers" contained, a relabelled project renames the project of
      // every linked claim, and a dispatch trace gives the fixture's intent a requester.
      {"a term that contains the old claims' term",
       [&] {
         put_claim(ledger.rt(), "d2:claim:t:00000b", R"({"terms":["harbor numbers report"]})");
       }},
      {"the claim of the containing term superseded",
       [&] {
         put_row(ledger.rt(), "d2:supersession:2", "claim-supersession",
                 R"({"superseded":"d2:claim:t:00000b","by":"x","basis":"authored","voided":false,"rationale":"r"})");
       }},
      {"the containing term under another claim",
       [&] {
         put_claim(ledger.rt(), "d2:claim:t:00000c", R"({"terms":["harbor numbers report"]})");
       }},
      {"a project relabelled",
       [&] {
         put_row(ledger.rt(), "d2:project:atlas", "project-marker",
                 R"({"slug":"atlas","label":"Atlas renamed","aliases":[],"source":"owner","status":"tracked"})",
                 kObserved, 2);
       }},
      {"a dispatch trace for the claims' intent",
       [&] {
         accept_any_fields(ledger.rt(), "dispatch-trace", 2);
         put_row(ledger.rt(), "meta:dispatch-trace:test-intent", "dispatch-trace",
                 R"({"requester":"owner","agent":{"name":"scout","version":"1"}})", kObserved, 2);
       }},
      // Few new keys are merged into the kept order one search each, many in one pass.
      {"many new claims among the old keys",
       [&] {
         for (std::size_t n = 1600; n < 2600; ++n) ledger.claim(claim_key(n), n);
       }},
      {"nothing new", [] {}},
  };
  for (const auto& [name, step] : steps) {
    step();
    const std::string expected = ledger.view_text({1, nullptr});
    EXPECT_EQ(ledger.view_text({4, nullptr}), expected) << name;
    EXPECT_EQ(ledger.view_text({4, &ledger.memo()}), expected) << name;
    // A view left without the raw texts is the view with every artifact's text "".
    ProjectionOptions without_texts{4, nullptr};
    without_texts.raw_texts = false;
    EXPECT_EQ(ledger.view_text(without_texts), ledger.view_text_without_raw_texts()) << name;
    // A part asked on its own is what the whole view holds of it, whether a memo is
    // given or not (the whole build of the next step then reads the memo as it was).
    const boost::json::object whole = served_view_json(build_served_projection(ledger.state(), ledger.rt().runtime()));
    for (const ServedParts& asked : kPartRequests) {
      for (ProjectionMemo* memo : {static_cast<ProjectionMemo*>(nullptr), &ledger.memo()}) {
        const boost::json::object part =
            served_view_json(build_served_projection(ledger.state(), ledger.rt().runtime(), {4, memo, asked}));
        EXPECT_EQ(part_differences(whole, part, asked), "") << name;
        // The costly lists are made only when asked.
        if (!asked.has(ServedPart::claims)) {
          EXPECT_TRUE(part.at("claims").as_array().empty()) << name;
        }
        if (!asked.has(ServedPart::commitments)) {
          EXPECT_TRUE(part.at("commitments").as_array().empty()) << name;
        }
      }
    }
  }
  // The state made at once from every row, member by member side by side, is the one
  // that followed the rows one at a time.
  const SurfaceState whole = surface_state_of_rows(ledger.rt().log().rows());
  const SurfaceState& followed = ledger.state();
  for (const SurfaceMember& member : surface_state_members()) {
    EXPECT_TRUE(whole.*member.rows == followed.*member.rows) << member.kind;
  }
  EXPECT_EQ(whole.identity_merge_list, followed.identity_merge_list);
  EXPECT_EQ(whole.changes, followed.changes);

  // The fixture is what it means to be: several ranges of claims, commitments of both
  // kinds of group, and the owner's acts applied.
  const ServedView view = build_served_projection(ledger.state(), ledger.rt().runtime(), {1, nullptr});
  EXPECT_GT(view.claims.size(), 1500u);
  EXPECT_GT(view.commitments.size(), 50u);
  EXPECT_FALSE(view.edges.empty());
  ASSERT_EQ(view.prospects.size(), 2u);
  EXPECT_EQ(view.prospects[0].artifacts.size() + view.prospects[1].artifacts.size(), 39u);
  EXPECT_FALSE(view.prospects[0].artifacts.front().raw_content.empty());
  bool closed = false;
  bool assigned = false;
  for (const Commitment& commitment : view.commitments) {
    closed |= commitment.id == eve_group && commitment.set_by == CommitmentSetBy::owner;
    assigned |= commitment.to.slug == "cy" && commitment.committer.slug == "ana" &&
                commitment.value == "send the numbers 1";
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(assigned);
  // ... and the steps above reach the old claims' records.
  bool contained = false;
  bool relabelled = false;
  for (const SurfaceClaim& claim : view.claims) {
    for (const SurfaceClaimTerm& term : claim.terms) {
      contained |= term.text == "harbor numbers" && term.weight == "contained";
    }
    relabelled |= claim.project && claim.project->label == "Atlas renamed";
  }
  EXPECT_TRUE(contained);
  EXPECT_TRUE(relabelled);
  EXPECT_TRUE(view.claims.front().authored_by.has_value());
}

// A build that finds the memo held by another builds everything itself, to the same view.
TEST(ProjectionBuild, ABuildWhileTheMemoIsHeldGoesWithout) {
  ProjectionLedger ledger;
  ledger.marker("ana");
  for (std::size_t n = 0; n < 300; ++n) ledger.claim(claim_key(n), n);
  const std::string expected = ledger.view_text({1, nullptr});
  std::lock_guard held(ledger.memo().lock());
  EXPECT_EQ(ledger.view_text({2, &ledger.memo()}), expected);
}

// A build without the raw texts is the whole view with every artifact's raw_content
// blanked, its texts of every other kind and its artifacts' order kept: what the held
// view and the engine's view serve, without the copies of every mail they dropped.
TEST(ProjectionBuild, ABuildWithoutRawTextsIsTheWholeViewWithTheTextsBlanked) {
  ProjectionLedger ledger;
  ledger.marker("ana");
  for (std::size_t n = 0; n < 40; ++n) ledger.claim(claim_key(n), n);
  ledger.prospect("pat");
  ledger.prospect("kim");
  for (std::size_t n = 0; n < 30; ++n) {
    ledger.mail(fmt::format("d2:artifact:{:02}", (n * 7) % 30), n % 3 == 0 ? "kim" : "pat",
                fmt::format("Mail {} \u00e9 text that the view leaves out", n));
  }
  ledger.prospect("nobody");  // a prospect with no mail
  auto blanked = [](ServedView view) {
    for (SurfaceProspect& prospect : view.prospects) {
      for (SurfaceArtifact& artifact : prospect.artifacts) artifact.raw_content.clear();
    }
    return js::js_stringify(boost::json::value(served_view_json(view)));
  };
  const ServedView whole = build_served_projection(ledger.state(), ledger.rt().runtime(), {1, nullptr});
  std::size_t texts = 0;
  for (const SurfaceProspect& prospect : whole.prospects) {
    for (const SurfaceArtifact& artifact : prospect.artifacts) texts += artifact.raw_content.empty() ? 0 : 1;
  }
  ASSERT_EQ(texts, 30u);
  for (ProjectionMemo* memo : {static_cast<ProjectionMemo*>(nullptr), &ledger.memo()}) {
    const ServedView without =
        build_served_projection(ledger.state(), ledger.rt().runtime(), {2, memo, ServedParts::all(), false});
    EXPECT_EQ(js::js_stringify(boost::json::value(served_view_json(without))), blanked(whole));
  }
  // And what the build without them kept serves the next whole build unchanged.
  EXPECT_EQ(ledger.view_text({2, &ledger.memo()}), js::js_stringify(boost::json::value(served_view_json(whole))));
}

}  // namespace
}  // namespace ovik_kl::d2
