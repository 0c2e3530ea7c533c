/*
 * Checks how wordings become match keys and how those keys decide which aliases may be added, kept
 * or removed. The first three tests work on values in memory. The last one goes through a
 * TestRuntime, where order matters: schemas are registered, one marker row is drafted, the row
 * count is taken, and then removals are judged by what they add to the log.
 */
#include "kl/d2/projects/project_wordings.hpp"

#include <gtest/gtest.h>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

ProjectAlias wording_alias(std::string text) {
  return ProjectAlias{std::move(text), std::nullopt, std::nullopt, 1, AliasKind::name, AliasSource::owner};
}

TEST(ProjectWordings, CompactKeysLowerCaseFullyBeforeKeepingAsciiLettersAndDigits) {
  struct Case {
    const char* text;
    const char* key;
  };
  // Filtering before lower-casing would lose the Kelvin sign and give estrel. U+0130 lower-cases
  // to i plus a combining dot, and the filter drops the dot. Cyrillic letters stay non-ASCII, so
  // that key ends up empty.
  const Case cases[] = {
      {"Harbor-Rollout!", "harborrollout"},
      {"\u212Aestrel", "kestrel"},  // the Kelvin sign lower-cases to k
      {"\u0130stanbul 2", "istanbul2"},
      {"\u041f\u0440\u043e\u0435\u043a\u0442", ""},
      {"  Q3  launch ", "q3launch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(compact_key(c.text), c.key);
  }
}

TEST(ProjectWordings, AnAddedAliasMustBringANewKey) {
  ProjectRecord record;
  record.slug = "harbor";
  record.label = "Harbor Rollout";
  record.aliases = {wording_alias("HB")};
  record.excluded_terms = {"beta build"};
  // Refused through the label: both reduce to harborrollout. The next three fail on the alias HB
  // (key hb), on an excluded term and on an empty key.
  EXPECT_FALSE(with_added_alias(record, wording_alias("harbor-rollout")));
  EXPECT_FALSE(with_added_alias(record, wording_alias("h.b.")));
  EXPECT_FALSE(with_added_alias(record, wording_alias("Beta  BUILD")));
  EXPECT_FALSE(with_added_alias(record, wording_alias("--")));
  auto added = with_added_alias(record, wording_alias("Pier 4"));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->back().text, "Pier 4");
  EXPECT_EQ(added->size(), 2u);
}

TEST(ProjectWordings, AWordingSurvivesStruckTermsOnlyWhenNeitherOfItsFormsIsStruck) {
  // One entry is in spaced word form and one in compact key form, so a wording is tested in both.
  const std::vector<std::string> struck = {"beta build", "pier4"};
  struct Case {
    const char* text;
    bool absent;
  };
  const Case cases[] = {
      {"Beta  BUILD", false},  // its normalised words
      {"Pier-4", false},       // its match key
      {"pier 4", false},
      {"Beta", true},
      {"beta builds", false},  // plurals fold
      {"beta built", true},
      {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(text_keys_absent(struck, c.text), c.absent) << c.text;
  EXPECT_TRUE(text_keys_absent({}, "anything"));
}

TEST(ProjectWordings, RemovingATermStrikesEveryAliasOfItInOneRow) {
  testing::TestRuntime rt;
  ASSERT_TRUE(register_project_schemas(rt.runtime()));
  ProjectRecord record;
  record.slug = "harbor";
  record.label = "Harbor";
  record.source = ProjectSource::engine;
  record.status = ProjectStatus::proposed;
  record.aliases = {wording_alias("Blue Line"), wording_alias("pier"), wording_alias("BLUE  line!")};
  ASSERT_TRUE(project_marker_draft(rt.runtime(), "test-intent", record, fsl::Epistemic::inferred));
  const std::size_t markers = rt.log().index().rows_for_key("d2:project:harbor").size();

  // Blue Line and BLUE  line! both reduce to blueline, so one call takes out two aliases and
  // appends a single row.
  auto removed = remove_project_term(rt.runtime(), "d2-judge-0001", "harbor", "blue line");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  auto rows = rt.log().index().rows_for_key("d2:project:harbor");
  ASSERT_EQ(rows.size(), markers + 1);
  EXPECT_EQ(fsl::row_epistemic(*rows.back()), fsl::Epistemic::inferred);
  // The record is copied here because the map it is found in is a temporary.
  const ProjectRecord now = *project_markers_by_slug(rt.log().index()).find("harbor");
  ASSERT_EQ(now.aliases.size(), 1u);
  EXPECT_EQ(now.aliases[0].text, "pier");
  EXPECT_TRUE(now.excluded_terms.empty());

  // Nothing is left to strike, so the call succeeds with false and writes no row; an unknown slug
  // gets the same answer.
  EXPECT_FALSE(*remove_project_term(rt.runtime(), "d2-judge-0001", "harbor", "blue line"));
  EXPECT_FALSE(*remove_project_term(rt.runtime(), "d2-judge-0001", "nowhere", "pier"));
  EXPECT_EQ(rt.log().index().rows_for_key("d2:project:harbor").size(), markers + 1);
}

}  // namespace
}  // namespace ovik_kl::d2
