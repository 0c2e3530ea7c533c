// The mailbox-wide term table: which words spread across threads outside every live
// program, with their wording, example claim and order.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kl/d2/read/mailbox_terms.hpp"

namespace ovik_kl::d2 {
namespace {

ClaimTerms table_claim(std::string key, std::string thread_ref, std::vector<std::string> terms,
                       std::string asserted_at = "2024-03-01T00:00:00.000Z") {
  return ClaimTerms{std::move(key), std::move(thread_ref), std::move(asserted_at), "value of claim", std::move(terms)};
}

ProjectRecord table_project(std::string slug, std::string label, ProjectStatus status) {
  ProjectRecord record;
  record.slug = std::move(slug);
  record.label = std::move(label);
  record.status = status;
  return record;
}

ClaimProjectLink table_link(std::string claim, std::string project) {
  ClaimProjectLink link;
  link.key = "d2:link:" + claim + ":" + project;
  link.claim_ref = std::move(claim);
  link.project_slug = std::move(project);
  return link;
}

std::vector<std::string> table_wordings(const std::vector<MailboxTermCandidate>& candidates) {
  std::vector<std::string> out;
  for (const MailboxTermCandidate& candidate : candidates) {
    out.push_back(candidate.wording + " " + std::to_string(candidate.threads) + "/" + std::to_string(candidate.claims));
  }
  return out;
}

TEST(MailboxTermTable, KeepsSpreadWordsOutsideLivePrograms) {
  ProjectRecords records;
  records.put("north-quay", table_project("north-quay", "North Quay", ProjectStatus::tracked));
  records.put("osprey", table_project("osprey", "Osprey", ProjectStatus::tracked));
  records.put("old", table_project("old", "Old Pilot", ProjectStatus::dismissed));
  core::OrderedTextMap<std::string> threads;
  threads.put("m1", "t1");
  threads.put("m1b", "t1");
  threads.put("m2", "t2");
  threads.put("m3", "t3");

  const std::vector<ClaimTerms> claims = {
      // Two threads only, however many claims.
      table_claim("c1", "m1", {"Twin"}), table_claim("c2", "m1b", {"Twin"}), table_claim("c3", "m2", {"Twin"}),
      // Case variants 3x each: the capitalised one is the wording; the undated claim is
      // no example while a dated one carries the wording.
      table_claim("c4", "m1", {"blue harbor", "Blue Harbor"}, ""),
      table_claim("c5", "m2", {"blue harbor", "Blue Harbor"}, "2024-03-05T00:00:00.000Z"),
      table_claim("c6", "m3", {"blue harbor", "Blue Harbor"}, "2024-03-04T00:00:00.000Z"),
      // Linked to a live project: out; linked to a dismissed one: still in.
      table_claim("c7", "m1", {"Linked", "Dismissed Link"}), table_claim("c8", "m2", {"Linked"}),
      table_claim("c8b", "m2", {"Dismissed Link"}), table_claim("c9", "m3", {"Linked", "Dismissed Link"}),
      // A project's name, by words or by compact form; a word without a-z or 0-9.
      table_claim("c10", "m1", {"north quays", "North-Quay", "\xD0\x9F\xD1\x80\xD0\xBE"}),
      table_claim("c11", "m2", {"north quays", "North-Quay", "\xD0\x9F\xD1\x80\xD0\xBE"}),
      table_claim("c12", "zz", {"osprey", "North-Quay", "\xD0\x9F\xD1\x80\xD0\xBE", "Blue-Harbor"}),
      // Thread key of a mail not in the thread map is its ref; same compact form as
      // "Blue Harbor" but fewer claims: removed.
      table_claim("c13", "m9", {"Blue-Harbor"}), table_claim("c14", "m8", {"Blue-Harbor"}),
  };
  ProjectLinkIndex index;
  index.links.put("c8", {table_link("c8", "osprey")});
  index.links.put("c9", {table_link("c9", "old")});

  const auto candidates = mailbox_term_table_of(claims, threads, records, index, 3);
  EXPECT_EQ(table_wordings(candidates), (std::vector<std::string>{"Blue Harbor 3/3", "Dismissed Link 3/3"}));
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates[0].term, "blue harbor");
  EXPECT_EQ(candidates[0].cited_ref, "m3");
  EXPECT_EQ(candidates[0].cited_quote, "value of claim");
  EXPECT_EQ(candidates[0].rationale, "");
  EXPECT_EQ(candidates[0].suggestion_key, std::nullopt);

  EXPECT_EQ(table_wordings(mailbox_term_table_of(claims, threads, records, index, 2)),
            (std::vector<std::string>{"Blue Harbor 3/3", "Dismissed Link 3/3", "Twin 2/3"}));
}

TEST(MailboxTermTable, TheSpreadCountsProjectsThreadsAndClaimsOncePerTerm) {
  core::OrderedTextMap<std::string> threads;
  threads.put("m1", "t1");
  const std::vector<ClaimTerms> claims = {table_claim("c1", "m1", {"Plan", "plans"}), table_claim("c2", "m2", {"plan"})};
  ProjectLinkIndex index;
  index.links.put("c1", {table_link("c1", "live"), table_link("c1", "gone"), table_link("c1", "live")});
  core::OrderedTextSet live;
  live.insert("live");
  const auto spread = term_spread_table(claims, index, live, threads);
  ASSERT_EQ(spread.size(), 1u);
  const TermSpread& plan = *spread.find("plan");
  EXPECT_EQ(plan.projects.texts(), (std::vector<std::string>{"live"}));
  EXPECT_EQ(plan.threads.texts(), (std::vector<std::string>{"t1", "m2"}));
  EXPECT_EQ(plan.claims.texts(), (std::vector<std::string>{"c1", "c2"}));
}

}  // namespace
}  // namespace ovik_kl::d2
