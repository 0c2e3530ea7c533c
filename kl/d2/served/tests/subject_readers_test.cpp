#include "kl/d2/served/subject_readers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/tests/support/reader_fixtures.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using ovik_kl::testing::shared_row;

TEST(ServeSubjectArticles, ProjectStateDecidesKindsLabelAndWhetherItIsServed) {
  testing::ReaderLedger ledger({"SUBJECT_ARTICLE_V2"});
  for (auto slug : {"roof", "plan", "deck", "shed", "ann", "ann-old", "topic"}) {
    ledger.put("subject-article", 2, "d2:subject-article:" + std::string(slug),
               fmt::format(R"({{"slug":"{}","elements":[{{"e":1}}],"uncovered":["u"],"basis":"b","worker_provider":"w"}})",
                           slug));
  }
  ProjectRecords projects;
  for (auto [slug, label, status] : {std::tuple{"roof", "Roof Works", ProjectStatus::tracked},
                                     std::tuple{"plan", "The Plan", ProjectStatus::proposed},
                                     std::tuple{"deck", "Deck", ProjectStatus::dismissed},
                                     std::tuple{"shed", "Shed", ProjectStatus::untracked}}) {
    ProjectRecord record;
    record.slug = slug;
    record.label = label;
    record.status = status;
    projects.put(slug, record);
  }
  OrderedTextSet live;
  live.insert("roof");
  live.insert("plan");
  core::TextMap<std::vector<std::string>> kinds = {
      {"roof", {"person"}}, {"plan", {"topic"}}, {"deck", {"project"}}, {"shed", {"project", "org"}}, {"ann", {"person"}}};
  core::TextMap<std::string> labels = {{"shed", "Shed Co"}, {"ann", "Ann"}};
  SlugMap merges;
  merges.put("ann-old", "ann");

  auto served = serve_subject_articles(ledger.current("subject-article"),
                                       SubjectArticleContext{live, projects, kinds, labels, merges});
  std::vector<std::string> summary;
  for (const SurfaceSubjectArticle& article : served) {
    std::string kind_list;
    for (const auto& kind : article.kinds) kind_list += kind + ";";
    summary.push_back(fmt::format("{}|{}|{}|{}|{}", article.id, article.label, kind_list, article.realm_status,
                                  js::js_stringify(article.elements)));
  }
  EXPECT_EQ(summary, (std::vector<std::string>{
                         R"(d2:subject-article:roof|Roof Works|project;|core|[{"e":1}])",
                         R"(d2:subject-article:plan|plan|topic;||[{"e":1}])",
                         R"(d2:subject-article:shed|Shed Co|project;org;||[{"e":1}])",
                         R"(d2:subject-article:ann|Ann|person;||[{"e":1}])",
                         R"(d2:subject-article:topic|topic|||[{"e":1}])",
                     }));
  EXPECT_EQ(served.at(0).uncovered, (std::vector<std::string>{"u"}));
}

TEST(ServeSubjectRecordsAndTensions, MapRowsOneToOne) {
  std::vector<core::fsl::SharedRow> records = {shared_row(
      R"({"_key":"d2:record:p","slug":"p","label":"P","subject_kind":"person","claims":[{"c":1}],"involves":[],
          "sources":["s",2],"conflicts":[],"adopted_by":null,"truncated":true,"input_hash":"h"})")};
  auto served = serve_subject_records(records);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].subject_kind, std::vector<std::string>{});
  EXPECT_EQ(served[0].sources, (std::vector<std::string>{"s", "2"}));
  EXPECT_EQ(js::js_stringify(served[0].claims), R"([{"c":1}])");
  EXPECT_TRUE(served[0].truncated);

  std::vector<core::fsl::SharedRow> tensions = {
      shared_row(R"({"_key":"t1","topic":"T","status":"unresolved","sides":[{"cited_ref":"r","summary":"s"},"x"],
                    "cited_ref":"c","cited_quote":"q"})"),
      shared_row(R"({"_key":"t2","sides":"nope"})"),
  };
  EXPECT_EQ(serve_claim_tensions(tensions),
            (std::vector<SurfaceTension>{{"t1", "T", "unresolved", {{"r", "s"}, {"", ""}}, "c", "q"},
                                         {"t2", "", "", {}, "", ""}}));
}

}  // namespace
}  // namespace ovik_kl::d2
