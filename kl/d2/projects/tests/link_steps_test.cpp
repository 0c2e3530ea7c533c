// The list steps over claim-project links that the follow-ups, the record facts and the
// judges share: pure functions of the lists they are given.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kl/d2/projects/link_pick.hpp"

namespace ovik_kl::d2 {
namespace {

ClaimProjectLink step_link(std::string key, std::string project, std::string kind, std::string rule = "read/v1",
                           boost::json::object basis = {}) {
  ClaimProjectLink link;
  link.key = std::move(key);
  link.claim_ref = "c";
  link.project_slug = std::move(project);
  link.evidence_kind = std::move(kind);
  link.rule = std::move(rule);
  link.basis = std::move(basis);
  return link;
}

std::vector<std::string> step_keys(const std::vector<ClaimProjectLink>& links) {
  std::vector<std::string> keys;
  for (const ClaimProjectLink& link : links) keys.push_back(link.key);
  return keys;
}

TEST(LinkSteps, TheLinkTestRefusesDerivedKindsAndOtherProjects) {
  core::OrderedTextSet live;
  live.insert("alpha");
  struct Case {
    std::string kind;
    std::string project;
    bool passes;
  };
  const Case cases[] = {
      {"read", "alpha", true},   {"judge", "alpha", true},  {"authored", "alpha", true},
      {"name-match", "alpha", true}, {"read", "beta", false}, {"thread", "alpha", false},
      {"pair", "alpha", false},  {"term", "alpha", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(passes_link_test(step_link("k", c.project, c.kind), live), c.passes) << c.kind << " " << c.project;
  }
}

TEST(LinkSteps, ListStepsKeepTheirInputOrder) {
  const std::vector<ClaimProjectLink> links = {step_link("1", "beta", "read"), step_link("2", "alpha", "thread"),
                                               step_link("3", "alpha", "judge"), step_link("4", "gamma", "pair"),
                                               step_link("5", "beta", "name-match")};
  core::OrderedTextSet allowed;
  allowed.insert("alpha");
  allowed.insert("beta");
  EXPECT_EQ(step_keys(links_of_allowed_projects(links, allowed)), (std::vector<std::string>{"1", "3", "5"}));
  EXPECT_EQ(step_keys(links_of_project(links, "alpha")), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(step_keys(links_off_project(links, links[0])), (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(projects_linked_by_reading(links).texts(), (std::vector<std::string>{"beta", "alpha"}));
  const std::vector<std::string> slugs = {"gamma", "delta", "beta", "gamma"};
  EXPECT_EQ(slugs_linked_by(links, slugs), (std::vector<std::string>{"gamma", "beta", "gamma"}));

  core::OrderedTextMap<std::vector<ClaimProjectLink>> by_claim;
  by_claim.put("c1", {links[1], links[2]});
  by_claim.put("c2", {links[0], links[4]});
  const std::vector<std::string> claim_keys = {"c2", "missing", "c1"};
  EXPECT_EQ(projects_under_keys(claim_keys, by_claim, allowed).texts(), (std::vector<std::string>{"beta", "alpha"}));
}

TEST(LinkSteps, FirstLinksScanTheFrontBeforeTheMapAndTheBack) {
  const std::vector<ClaimProjectLink> front = {step_link("f1", "alpha", "read"),
                                               step_link("f2", "alpha", "name-match", "name-match/v1",
                                                         {{"matched", "Apollo"}})};
  core::OrderedTextMap<std::vector<ClaimProjectLink>> middle;
  middle.put("c", {step_link("m1", "alpha", "name-match", "name-match/v1", {{"matched", "Apollo"}}),
                   step_link("m2", "alpha", "term", "term/v1")});
  const std::vector<ClaimProjectLink> back = {step_link("b1", "alpha", "term", "term/v1")};
  auto is_apollo = [](std::string_view text) { return text == "Apollo"; };

  LinkSequence all{front, &middle, back};
  EXPECT_EQ(first_name_match_link(all, "alpha", is_apollo)->key, "f2");
  EXPECT_EQ(first_term_link(all)->key, "m2");
  LinkSequence tail{{}, &middle, back};
  EXPECT_EQ(first_name_match_link(tail, "alpha", is_apollo)->key, "m1");
  EXPECT_FALSE(first_name_match_link(all, "beta", is_apollo));
  LinkSequence none{front, nullptr, {}};
  EXPECT_FALSE(first_term_link(none));
}

}  // namespace
}  // namespace ovik_kl::d2
