/*
 * Folds raw marker rows into project records and checks which row of a key counts, in what order
 * the projects come out, and how the source field is read.
 */
#include "kl/d2/projects/project_records.hpp"

#include <gtest/gtest.h>

#include "kl/core/fsl/log.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

// Marker rows of any shape, as an older writer or a hand edit may have left them.
class ProjectRecordFold : public ::testing::Test {
 protected:
  // Lets marker rows through with fields missing or of the wrong type, which these tests depend
  // on.
  ProjectRecordFold() { testing::accept_any_fields(rt_, std::string(kProjectMarkerKind), kProjectMarkerVersion); }

  void marker(std::string_view key, std::string_view members) {
    testing::put_row(rt_, key, std::string(kProjectMarkerKind), members, core::fsl::Epistemic::observed,
                     kProjectMarkerVersion);
  }

  testing::TestRuntime rt_;
};

TEST_F(ProjectRecordFold, TheNewestRowOfAKeyIsTheProjectAndKeepsTheKeysFirstPlace) {
  // The first row of "d2:project:harbor" names another slug; only the newest row counts.
  marker("d2:project:harbor", R"({"slug":"phantom","label":"Phantom","status":"tracked"})");
  // Placed between the two harbor rows: ordering by newest row would put deck first, while
  // ordering by first appearance puts harbor first.
  marker("d2:project:deck", R"({"slug":"deck","label":"Deck","status":"tracked"})");
  marker("d2:project:harbor", R"({"slug":"harbor","label":"Harbor","status":"tracked"})");

  const ProjectRecords records = project_markers_by_slug(rt_.log().index());
  std::vector<std::string> slugs;
  for (const auto& [slug, record] : records.entries()) slugs.push_back(slug + ":" + record.label);
  EXPECT_EQ(slugs, (std::vector<std::string>{"harbor:Harbor", "deck:Deck"}));
}

TEST_F(ProjectRecordFold, OnlyTheExactStringEngineMakesAnEngineProject) {
  marker("d2:project:a", R"({"slug":"a","source":"engine"})");
  marker("d2:project:b", R"({"slug":"b","source":["engine"]})");
  marker("d2:project:c", R"({"slug":"c","source":"Engine"})");
  marker("d2:project:d", R"({"slug":"d"})");

  // Owner is the fallback for whatever is not exactly the string: a list holding "engine", another
  // letter case, or no source field.
  const ProjectRecords records = project_markers_by_slug(rt_.log().index());
  EXPECT_EQ(records.find("a")->source, ProjectSource::engine);
  for (const char* slug : {"b", "c", "d"}) EXPECT_EQ(records.find(slug)->source, ProjectSource::owner) << slug;
}

}  // namespace
}  // namespace ovik_kl::d2
