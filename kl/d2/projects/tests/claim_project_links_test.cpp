/*
 * Checks how link records are read, written and retracted, and how the index over them is built,
 * edited and queried. The record tests compare whole JSON texts, so member order is part of what
 * they fix. The LinkLedger tests append rows to a test log and build the index from it, so the
 * seeding has to come first. The remaining tests fill an index or a link map by hand, which lets
 * them control order and evidence directly.
 */
#include "kl/d2/projects/claim_project_links.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::object_of;
using testing::put_row;
using testing::TestRuntime;

// Comparing text rather than objects makes a change in member order fail the test.
std::string text(const json::object& object) { return js::js_stringify(object); }

TEST(ClaimProjectLinkRecord, ReadsDefaultsAndWritesEachOrder) {
  // Only JSON true retracts, so the string "true" leaves the link current, and an empty reason
  // reads as none. The missing rule and evidence take the defaults checked below.
  ClaimProjectLink bare = parse_claim_project_link(
      object_of(R"({"_key":"d2:link:c:p","claim_ref":"c","project_slug":"p","retracted":"true","reason":""})"));
  EXPECT_EQ(bare.rule, "read/v1");
  EXPECT_EQ(bare.evidence_kind, "read");
  EXPECT_FALSE(bare.retracted);
  EXPECT_FALSE(bare.reason.has_value());
  EXPECT_EQ(text(claim_project_link_payload(bare)),
            R"({"claim_ref":"c","project_slug":"p","rule":"read/v1","evidence":{"kind":"read","cited_ref":"",)"
            R"("cited_quote":"","cited_span":[0,0],"rationale":""},"basis":{},"retracted":false})");

  ClaimProjectLink judged = parse_claim_project_link(object_of(
      R"({"_key":"k","claim_ref":"c","project_slug":"p","rule":"judge-thread/v1","evidence":{"kind":"thread",)"
      R"("cited_ref":"m","cited_quote":"q","cited_span":[],"rationale":"r"},"basis":{"tier":1},"retracted":false})"));
  // Two things differ from the link above. The judge rule writes cited_span before cited_quote,
  // and an empty span array comes out as [null,null], where a missing span gave [0,0].
  EXPECT_EQ(text(claim_project_link_payload(judged)),
            R"({"claim_ref":"c","project_slug":"p","rule":"judge-thread/v1","evidence":{"kind":"thread",)"
            R"("cited_ref":"m","cited_span":[null,null],"cited_quote":"q","rationale":"r"},"basis":{"tier":1},)"
            R"("retracted":false})");
  // A retraction writes cited_quote before cited_span even for a judge rule, so its evidence order
  // differs from that of the payload just checked.
  EXPECT_EQ(text(link_retraction_payload(judged, "outranked", "d2:link:c:q")),
            R"({"claim_ref":"c","project_slug":"p","rule":"judge-thread/v1","evidence":{"kind":"thread",)"
            R"("cited_ref":"m","cited_quote":"q","cited_span":[null,null],"rationale":"r"},"basis":{"tier":1},)"
            R"("retracted":true,"reason":"outranked","retracted_by":"d2:link:c:q"})");
  // An empty retracting key leaves the member out instead of writing an empty string.
  EXPECT_EQ(text(link_retraction_payload(judged, "unlinked", "")).find("retracted_by"), std::string::npos);

  // A row that already had both keeps them where they stood.
  ClaimProjectLink both = parse_claim_project_link(object_of(
      R"({"_key":"k","claim_ref":"c","project_slug":"p","rule":"pair/v1","evidence":{"cited_span":["3",4.5]},)"
      R"("basis":[],"retracted":true,"retracted_by":"old","reason":"merged"})"));
  // Span ends given as numeric text are converted, so "3" reads as 3.
  EXPECT_EQ(both.cited_span, (std::pair<double, double>{3, 4.5}));
  // The new reason replaces "merged" in its old place, after retracted_by, and passing no key
  // keeps "old". The array given as basis is written as an empty object.
  EXPECT_EQ(text(link_retraction_payload(both, "unlinked", std::nullopt)),
            R"({"claim_ref":"c","project_slug":"p","rule":"pair/v1","evidence":{"kind":"read","cited_ref":"",)"
            R"("cited_quote":"","cited_span":[3,4.5],"rationale":""},"basis":{},"retracted":true,)"
            R"("retracted_by":"old","reason":"unlinked"})");
}

TEST(ClaimProjectLinkView, RewritesADeclineAsSuperseded) {
  json::object verdict = object_of(
      R"({"_key":"v","claim_ref":"c","project_slug":"p","verdict":"declined","rule":"judge-recall/v1",)"
      R"("basis":{"tier":2,"superseded_by":"old"},"rationale":"r","ai_trace_ref":"t"})");
  // The row's own key is dropped, tier is kept, and an earlier superseded_by is overwritten where
  // it stands rather than added a second time.
  EXPECT_EQ(text(claim_project_link_view(verdict, "d2:link:c:p")),
            R"({"claim_ref":"c","project_slug":"p","verdict":"superseded","rule":"judge-recall/v1",)"
            R"("basis":{"tier":2,"superseded_by":"d2:link:c:p"},"rationale":"r","ai_trace_ref":"t"})");
}

class LinkLedger : public ::testing::Test {
 protected:
  LinkLedger() : rt_({"CLAIM_PROJECT_LINK_V1", "CLAIM_PROJECT_VERDICT_V1", "PROJECT_MARKER_V2"}) {}

  void project(std::string_view slug, std::string_view merged_into = "") {
    json::object members = object_of(R"({"label":"L","aliases":[],"source":"owner","status":"tracked"})");
    // Slug and merge target are set as JSON values after parsing, and merged_into is present only
    // for a project that was merged.
    members["slug"] = slug;
    if (!merged_into.empty()) members["merged_into"] = merged_into;
    put_row(rt_, "d2:project:" + std::string(slug), "project-marker", js::js_stringify(members),
            core::fsl::Epistemic::observed, 2);
  }
  // The tail supplies whole members that close the object, so a caller replacing the default has
  // to give "retracted" itself.
  void link(std::string_view claim, std::string_view slug, std::string_view tail = R"("retracted":false)") {
    put_row(rt_, fmt::format("d2:link:{}:{}", claim, slug), "claim-project-link",
            fmt::format(R"({{"claim_ref":"{}","project_slug":"{}","rule":"read/v1","evidence":{{}},"basis":{{}},{}}})",
                        claim, slug, tail));
  }
  void verdict(std::string_view key, std::string_view claim, std::string_view slug, std::string_view verdict) {
    put_row(rt_, key, "claim-project-verdict",
            fmt::format(R"({{"claim_ref":"{}","project_slug":"{}","verdict":"{}","rule":"judge-thread/v1",)"
                        R"("basis":{{}},"rationale":"r","ai_trace_ref":"t"}})",
                        claim, slug, verdict));
  }

  TestRuntime rt_;
};

// Shows each record as claim>project@key. Project and key can disagree after a merge:
// "c1>p-new@d2:link:c1:p-old" was stored for p-old and now counts for p-new. Claims and links keep
// the index order, so the tests check that too.
std::vector<std::string> listed(const ProjectLinkIndex& index) {
  std::vector<std::string> out;
  for (const auto& [claim, links] : index.links.entries()) {
    for (const ClaimProjectLink& link : links) out.push_back(claim + ">" + link.project_slug + "@" + link.key);
  }
  return out;
}

TEST_F(LinkLedger, IndexHoldsCurrentLinksUnlinksAndDeclines) {
  project("p-new");
  // The merge makes the p-old link and the p-old decline below count for p-new.
  project("p-old", "p-new");
  link("c1", "p-old");
  link("c1", "p2", R"("retracted":true,"reason":"unlinked")");
  // Outranked, not unlinked: this link leaves the current list without entering the unlinked set.
  link("c2", "p3", R"("retracted":true,"reason":"outranked")");
  link("c3", "p3", R"("retracted":true,"reason":"unlinked")");
  // Same key as the row before it, so the newer row stands and the earlier unlink no longer
  // counts.
  link("c3", "p3");
  link("c1", "p-new");
  verdict("v1", "c1", "p-old", "declined");
  verdict("v2", "c1", "p2", "declined");
  verdict("v3", "c1", "p2", "superseded");
  // Carries no claim, and its key turns up in none of the decline lists checked below.
  verdict("v4", "", "p2", "declined");
  verdict("v5", "c1", "p-new", "declined");

  ProjectLinkIndex index = build_project_link_index(rt_.log().index());
  // c1 has two records for p-new, since records are told apart by key and not by project after a
  // merge.
  EXPECT_EQ(listed(index), (std::vector<std::string>{"c1>p-new@d2:link:c1:p-old", "c1>p-new@d2:link:c1:p-new",
                                                     "c3>p3@d2:link:c3:p3"}));
  EXPECT_EQ(index.unlinked.size(), 1u);
  EXPECT_EQ(index.unlinked.find("c1")->texts(), (std::vector<std::string>{"p2"}));
  // v1 was declined for p-old and joins v5 through the merge, in row order.
  EXPECT_EQ(declined_for(index, "c1", "p-new"), (std::vector<std::string>{"v1", "v5"}));
  EXPECT_EQ(declined_for(index, "c1", "p2"), (std::vector<std::string>{"v2"}));
  EXPECT_TRUE(declined_for(index, "c9", "p2").empty());
  // Counts projects, not verdicts: c1 has three declines, v1 and v5 on p-new and v2 on p2. The
  // superseded v3 is left out.
  EXPECT_EQ(declined_of_claim(index, "c1").size(), 2u);
  EXPECT_TRUE(declined_of_claim(index, "c9").empty());
  EXPECT_TRUE(map_get_cloned_list(index.links, "c2").empty());
  EXPECT_EQ(map_get_cloned_list(index.links, "c3").size(), 1u);
}

TEST_F(LinkLedger, EditsKeepTheIndexInvariants) {
  link("c1", "p1");
  link("c1", "p2", R"("retracted":true,"reason":"unlinked")");
  link("c1", "p3", R"("retracted":true,"reason":"unlinked")");
  link("c2", "p1");
  link("c3", "p1");
  verdict("v1", "c1", "p2", "declined");
  verdict("v2", "c1", "p3", "declined");
  ProjectLinkIndex index = build_project_link_index(rt_.log().index());

  // A rewritten link leaves its old record and goes last.
  ClaimProjectLink rewritten = map_get_cloned_list(index.links, "c1").front();
  rewritten.rationale = "again";
  ClaimProjectLink authored;
  authored.key = "d2:link:c1:p2";
  authored.claim_ref = "c1";
  authored.project_slug = "p2";
  authored.rule = "authored/v1";
  // Grouped before the rewritten link, so that the expected order p2, p1 proves the old p1 record
  // was removed and not updated in place.
  group_record_by_key(index, authored);
  group_record_by_key(index, rewritten);
  ClaimProjectLink fresh = authored;
  fresh.key = "d2:link:c9:p1";
  fresh.claim_ref = "c9";
  fresh.project_slug = "p1";
  fresh.rule = "term/v1";
  group_record_by_key(index, fresh);
  // c1 keeps its place among the claims although its links were reordered, and the new claim c9
  // goes to the end.
  EXPECT_EQ(listed(index), (std::vector<std::string>{"c1>p2@d2:link:c1:p2", "c1>p1@d2:link:c1:p1",
                                                     "c2>p1@d2:link:c2:p1", "c3>p1@d2:link:c3:p1",
                                                     "c9>p1@d2:link:c9:p1"}));
  EXPECT_EQ(index.links.find("c1")->back().rationale, "again");
  // The authored link overrides the unlink and decline of its project only.
  EXPECT_EQ(index.unlinked.find("c1")->texts(), (std::vector<std::string>{"p3"}));
  EXPECT_TRUE(declined_for(index, "c1", "p2").empty());
  EXPECT_EQ(declined_for(index, "c1", "p3"), (std::vector<std::string>{"v2"}));

  // Each call removes the record with exactly this key. c2 loses its only link, c1 keeps the one
  // on p2, and a key that matches nothing changes nothing.
  names_matching_text(index, "d2:link:c2:p1");
  names_matching_text(index, "d2:link:c1:p1");
  names_matching_text(index, "no such key");
  EXPECT_EQ(listed(index), (std::vector<std::string>{"c1>p2@d2:link:c1:p2", "c3>p1@d2:link:c3:p1",
                                                     "c9>p1@d2:link:c9:p1"}));
  // Untouched by removals.
  EXPECT_EQ(index.unlinked.size(), 1u);
}

TEST(ThreadSources, DerivedLinksComePairsFirstThenEachThreadWithItsPairs) {
  ProjectLinkIndex index;
  // Every link shares one project and has its own claim, so only the rule and the basis decide
  // what thread_sources returns.
  auto add = [&](std::string key, std::string claim, std::string rule, std::string_view basis) {
    ClaimProjectLink link;
    link.key = std::move(key);
    link.claim_ref = std::move(claim);
    link.project_slug = "p";
    link.rule = std::move(rule);
    link.basis = object_of(basis);
    group_record_by_key(index, std::move(link));
  };
  add("t1", "c2", "thread/v1", R"({"from":"L"})");
  // Added before "a" but expected after "t1": it derives from that thread, not from "L" itself.
  add("x", "c3", "pair/v1", R"({"source":"t1"})");
  add("a", "c1", "pair/v1", R"({"source":"L"})");
  add("n", "c4", "pair/v1", R"({"source":"other"})");
  add("t2", "c5", "thread/v1", R"({"from":"L"})");
  add("y", "c6", "pair/v1", R"({"source":"t2"})");
  // The array around "L" matters: `from` has to be the text itself, so this thread is not picked
  // up.
  add("z", "c7", "thread/v1", R"({"from":["L"]})");

  std::vector<std::string> keys;
  for (const ClaimProjectLink& link : thread_sources(index, "L")) keys.push_back(link.key);
  // The pair taken straight from "L" comes first, then t1 with its pair x, then t2 with its pair
  // y. The pair "n" has another source and is left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "t1", "x", "t2", "y"}));
  EXPECT_TRUE(thread_sources(index, "missing").empty());
}

TEST(ClaimProjectLinkRecord, StrongLinkIgnoresPairTermAndThreadEvidence) {
  // Only project and evidence kind are set; the claim comes from the map key under which the links
  // are put.
  auto link = [](std::string project, std::string kind) {
    ClaimProjectLink l;
    l.project_slug = std::move(project);
    l.evidence_kind = std::move(kind);
    return l;
  };
  core::OrderedTextMap<std::vector<ClaimProjectLink>> links;
  links.put("claim:1", {link("apollo", "pair"), link("apollo", "term"), link("apollo", "thread"), link("zeus", "read")});
  links.put("claim:2", {link("apollo", "quote")});
  core::OrderedTextSet projects;
  // With no projects to look for, even the quote link on apollo does not count.
  EXPECT_FALSE(has_strong_project_link(links, projects, "claim:2"));
  projects.insert("apollo");
  // All three apollo links rest on evidence that does not count as strong, and the read link
  // belongs to zeus, which is not in the set yet.
  EXPECT_FALSE(has_strong_project_link(links, projects, "claim:1"));
  EXPECT_TRUE(has_strong_project_link(links, projects, "claim:2"));
  EXPECT_FALSE(has_strong_project_link(links, projects, "claim:9"));
  projects.insert("zeus");
  // Adding zeus brings the read link into play, and one strong link to one of the projects is
  // enough.
  EXPECT_TRUE(has_strong_project_link(links, projects, "claim:1"));
}

}  // namespace
}  // namespace ovik_kl::d2
