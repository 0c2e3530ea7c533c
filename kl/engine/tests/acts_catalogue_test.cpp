/*
 * Pins the act catalogue as clients see it: the order of the acts, their fields and answers, and
 * the two tables that close it. Entries are compared as one-line texts, so a mismatch prints
 * readably. The positions matter as much as the contents, because several tests name an entry by
 * its 1-based number, and inserting an act shifts those numbers.
 */
#include "kl/engine/acts_catalogue.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

namespace ovik_kl::engine {
namespace {

// "act -> intent kind (fields) [answer]"
std::string entry_text(const ActInfo& info) {
  // An optional field keeps its trailing question mark here, so the text also tells whether a
  // field may be left out.
  return fmt::format("{} -> {} ({}) [{}]", info.act, info.intent_kind, fmt::join(info.fields, ", "),
                     fmt::join(info.answer, ", "));
}

// Compares the whole vector, so a missing, added or moved act fails the test even when the count
// stays at 35.
TEST(ActCatalogue, ListsTheThirtyFiveActsInTheirOrder) {
  std::vector<std::string_view> acts;
  for (const ActInfo& info : act_catalogue()) acts.push_back(info.act);
  const std::vector<std::string_view> expected = {
      "author-article-prose", "author-article-claim", "author-subject-claim", "supersede-entity-claim",
      "merge-identity", "accept-identity-suggestion", "dismiss-identity-suggestion", "author-delegation",
      "resolve-conflict", "mark-conflict-corrected", "create-article", "create-meeting", "create-note",
      "edit-meeting", "edit-note", "create-prospect", "edit-prospect", "attach-artifact", "edit-artifact",
      "set-commitment-due-date", "close-commitment", "reassign-commitment", "accept-commitment", "decline-commitment",
      "set-ask-types", "track-project", "update-project", "untrack-project", "link-claim", "unlink-claim",
      "merge-project", "accept-project-suggestion", "dismiss-project-suggestion", "join-network", "leave-network",
  };
  EXPECT_EQ(acts, expected);
}

TEST(ActCatalogue, EntriesCarryTheirWholeDescription) {
  const std::vector<ActInfo> catalogue = act_catalogue();
  // Must be an ASSERT: the loop below indexes the catalogue up to entry 35 and would read past the
  // end of a shorter one.
  ASSERT_EQ(catalogue.size(), 35u);
  struct Case {
    std::size_t number;  // 1-based, as clients count
    std::string_view text;
  };
  const Case cases[] = {
      {1, "author-article-prose -> d2.author-article-prose (target_article, value) [authored]"},
      {3, "author-subject-claim -> d2.author-subject-claim (subject, handle, subject_label, kind, name, value, "
          "object) [claim, subject]"},
      {20, "set-commitment-due-date -> d2.set-commitment-due-date (group_id, due_date) [dated]"},
      {22, "reassign-commitment -> d2.reassign-commitment (group_id, side, counterparty_slug, committer_slug) "
           "[assigned, side, learned]"},
      {27, "update-project -> d2.project.update (slug, label?, description?, aliases?, excluded_terms?) [slug]"},
      {29, "link-claim -> d2.project.link (claim, project) [link]"},
      {33, "dismiss-project-suggestion -> d2.project.dismiss (key) [key]"},
      {35, "leave-network -> d2.contact.leave (slug, rationale?) [slug]"},
  };
  // The numbers start at 1 and the vector at 0, so entry 20 is read at index 19.
  for (const Case& c : cases) EXPECT_EQ(entry_text(catalogue[c.number - 1]), c.text) << "entry " << c.number;
}

TEST(ActCatalogue, OnlyProjectAndNetworkActsMarkOptionalFields) {
  const std::vector<ActInfo> catalogue = act_catalogue();
  std::vector<std::string> marked;
  // Records entry number and field together, so label? of entry 27 becomes 27:label? and differs
  // from the same field of entry 32.
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    for (std::string_view field : catalogue[i].fields) {
      if (field.ends_with('?')) marked.push_back(fmt::format("{}:{}", i + 1, field));
    }
  }
  const std::vector<std::string> expected = {
      "26:description?", "26:aliases?", "27:label?", "27:description?", "27:aliases?",  "27:excluded_terms?",
      "32:label?",       "32:into?",    "34:rationale?", "35:rationale?",
  };
  EXPECT_EQ(marked, expected);
}

TEST(ActCatalogue, ProjectAndNetworkTablesAreTheCataloguesTail) {
  const std::vector<ActInfo> catalogue = act_catalogue();
  // The 25 other acts come first, so the two tables must fill entries 26 to 35. Checking the sum
  // first gives the offset below its meaning.
  ASSERT_EQ(catalogue.size(), 25 + kProjectActs.size() + kNetworkActs.size());
  std::vector<std::string> tail;
  for (std::size_t i = 25; i < catalogue.size(); ++i) tail.push_back(entry_text(catalogue[i]));
  std::vector<std::string> tables;
  for (const ActInfo& info : kProjectActs) tables.push_back(entry_text(info));
  // Project acts are added before network acts because the catalogue's tail holds them in that
  // order.
  for (const ActInfo& info : kNetworkActs) tables.push_back(entry_text(info));
  EXPECT_EQ(tail, tables);

  for (const ActInfo& info : kProjectActs) EXPECT_EQ(project_act_intent_kind(info.act), info.intent_kind);
  for (const ActInfo& info : kNetworkActs) EXPECT_EQ(network_act_intent_kind(info.act), info.intent_kind);
  // Each lookup knows only its own table, and names match exactly.
  EXPECT_EQ(project_act_intent_kind("join-network"), std::nullopt);
  EXPECT_EQ(network_act_intent_kind("track-project"), std::nullopt);
  // The trailing space makes this an unknown name: the lookup does not trim.
  EXPECT_EQ(project_act_intent_kind("track-project "), std::nullopt);
  EXPECT_EQ(network_act_intent_kind("create-note"), std::nullopt);
}

}  // namespace
}  // namespace ovik_kl::engine
