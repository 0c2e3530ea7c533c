/*
 * Checks the readers that turn subject articles, subject records and claim tensions into their
 * served form, calling each one directly without building a whole view. Subject articles come from
 * a ledger and are combined with project, kind, label and merge tables. Records and tensions are
 * read from rows made out of literal JSON. The last test also checks lifetime: a served record
 * reads its lists inside the stored row and so has to keep that row alive.
 */
#include "kl/d2/served/subject_readers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/tests/support/reader_fixtures.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using ovik_kl::testing::shared_row;

// Seven rows go in and five come out, in the order they were put. The dismissed project "deck" is
// dropped, and so is "ann-old", which is merged into "ann".
TEST(ServeSubjectArticles, ProjectStateDecidesKindsLabelAndWhetherItIsServed) {
  testing::ReaderLedger ledger({"SUBJECT_ARTICLE_V2"});
  for (auto slug : {"roof", "plan", "deck", "shed", "ann", "ann-old", "topic"}) {
    ledger.put("subject-article", 2, "d2:subject-article:" + std::string(slug),
               fmt::format(R"({{"slug":"{}","elements":[{{"e":1}}],"uncovered":["u"],"basis":"b","worker_provider":"w"}})",
                           slug));
  }
  ProjectRecords projects;
  // One project for each status. Only the tracked one lends its article a label and the kind
  // "project": "plan" has a project label too, but is served under its slug with the kind from the
  // table.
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
  // Holds "roof" and "plan", but only "roof" gets the realm status "core". Being listed here is
  // not enough for a project that is merely proposed.
  OrderedTextSet live;
  live.insert("roof");
  live.insert("plan");
  // Gives "roof" the kind "person" on purpose, to show that a tracked project overrides the table.
  // The untracked "shed" keeps both of its kinds as listed.
  core::TextMap<std::vector<std::string>> kinds = {
      {"roof", {"person"}}, {"plan", {"topic"}}, {"deck", {"project"}}, {"shed", {"project", "org"}}, {"ann", {"person"}}};
  // "shed" takes its label from here and not from its project record, so "Shed Co" is served and
  // not "Shed". A slug with no label, such as "topic", is served under the slug itself.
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
  // Here subject_kind is a plain string where a list is expected, so it is served as an empty list
  // and not as a list of one. The number in sources becomes the text "2".
  std::vector<core::fsl::SharedRow> records = {shared_row(
      R"({"_key":"d2:record:p","slug":"p","label":"P","subject_kind":"person","claims":[{"c":1}],"involves":[],
          "sources":["s",2],"conflicts":[],"adopted_by":null,"truncated":true,"input_hash":"h"})")};
  auto served = serve_subject_records(records);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].subject_kind, std::vector<std::string>{});
  EXPECT_EQ(served[0].sources, (std::vector<std::string>{"s", "2"}));
  EXPECT_EQ(js::js_stringify(served[0].claims), R"([{"c":1}])");
  EXPECT_TRUE(served[0].truncated);

  // A side that is no object is kept as a side with two empty strings, so the number of sides does
  // not change. When `sides` itself is no list there are no sides, and missing texts are served as
  // empty strings.
  std::vector<core::fsl::SharedRow> tensions = {
      shared_row(R"({"_key":"t1","topic":"T","status":"unresolved","sides":[{"cited_ref":"r","summary":"s"},"x"],
                    "cited_ref":"c","cited_quote":"q"})"),
      shared_row(R"({"_key":"t2","sides":"nope"})"),
  };
  EXPECT_EQ(serve_claim_tensions(tensions),
            (std::vector<SurfaceTension>{{"t1", "T", "unresolved", {{"r", "s"}, {"", ""}}, "c", "q"},
                                         {"t2", "", "", {}, "", ""}}));
}

// A record's claims and involves are read in place: the same JSON that copying them out
// of the row gives, viewed in the row's own packed values, and the row is kept for as long
// as the record holds it.
TEST(ServeSubjectRecords, ClaimsAndInvolvesAreViewedInTheirRow) {
  struct Case {
    std::string_view fields;  // the row's claims and involves members
    std::string_view claims;
    std::string_view involves;
  };
  // The first two cases hold real lists with nested values, nulls and plain strings. In the others
  // each field is null, of another type, empty or absent, and each of these reads as an empty
  // list.
  const std::vector<Case> cases = {
      {R"("claims":[{"claim_ref":"c1","value":"v"},{"claim_ref":"c2","value":3}],"involves":["d2:identity:a"])",
       R"([{"claim_ref":"c1","value":"v"},{"claim_ref":"c2","value":3}])", R"(["d2:identity:a"])"},
      {R"("claims":[[1,[2]],null,"x"],"involves":[{"slug":"b","role":"r"}])", R"([[1,[2]],null,"x"])",
       R"([{"slug":"b","role":"r"}])"},
      {R"("claims":[],"involves":null)", "[]", "[]"},
      {R"("claims":"not a list","involves":{"a":1})", "[]", "[]"},
      {R"("slug":"no lists")", "[]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    core::fsl::SharedRow row = shared_row(fmt::format(R"({{"_key":"d2:record:p","slug":"p",{}}})", c.fields));
    // A weak pointer watches the row without keeping it alive, so its expiry tells whether anyone
    // else still owns the row.
    std::weak_ptr<const core::fsl::StoredRow> kept = row;
    std::vector<core::fsl::SharedRow> rows = {row};
    // The copies must be taken now, while the row is still at hand; they are the reference that
    // the views are compared with later.
    const boost::json::array claims_copy = core::fsl::row_field_array(*row, "claims");
    const boost::json::array involves_copy = core::fsl::row_field_array(*row, "involves");
    std::vector<SurfaceRecord> served = serve_subject_records(rows);
    // Drops the test's own two owners of the row. From here on, only the served record can keep it
    // alive, so the reads below would fail if the record did not hold it.
    rows.clear();
    row.reset();
    ASSERT_EQ(served.size(), 1u);
    const SurfaceRecord& record = served[0];
    EXPECT_EQ(js::js_stringify(record.claims.view()), c.claims);
    EXPECT_EQ(js::js_stringify(record.involves.view()), c.involves);
    EXPECT_EQ(record.claims.to_json(), claims_copy);
    EXPECT_EQ(record.involves.to_json(), involves_copy);
    // Equality goes by content: a list viewed in its row equals one built from a separate JSON
    // array.
    EXPECT_EQ(record.claims, RowArray(claims_copy));
    EXPECT_EQ(record.involves, RowArray(involves_copy));
    // A null boost_value means that the element is not backed by a separate Boost.JSON value. For
    // the empty lists these loops check nothing.
    for (js::ValueView element : record.claims) EXPECT_EQ(element.boost_value(), nullptr) << "a heap copy";
    for (js::ValueView element : record.involves) EXPECT_EQ(element.boost_value(), nullptr) << "a heap copy";
    // A list read in place keeps its row; a record with no list keeps none.
    EXPECT_EQ(kept.expired(), record.claims.empty() && record.involves.empty());
    // With the records gone the row must be freed, which shows that no other owner was left
    // behind.
    served.clear();
    EXPECT_TRUE(kept.expired());
  }
}

}  // namespace
}  // namespace ovik_kl::d2
