/*
 * Checks the builders that turn stored JSON into records and back, and a few small classifying
 * helpers. Project terms are read from entries with missing or odd fields, filled with defaults
 * and written out again, so one comparison covers both directions. The other helpers are called on
 * literals, with inputs just outside their range.
 */
#include "kl/d2/rows/row_builders.hpp"

#include <gtest/gtest.h>

#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::object_of;

TEST(ProjectTerms, ReadOlderEntriesWithTheirDefaults) {
  struct Case {
    std::string entry;
    std::string read_back;
  };
  // The source is settled first: a known one is kept, otherwise a citation gives "read" and its
  // absence "owner". Confidence then follows from the source, 0.9 for "read" and 1 for "owner" or
  // "judge", unless the entry has its own. An empty cited_ref or a cited_quote of 0 counts as
  // absent and is not written back.
  const Case cases[] = {
      {R"({"text":"Atlas"})", R"({"text":"Atlas","kind":"name","source":"owner","confidence":1})"},
      {R"({"text":"Atlas","cited_ref":"d2:artifact:1","cited_quote":"q"})",
       R"({"text":"Atlas","kind":"name","source":"read","confidence":0.9,"cited_ref":"d2:artifact:1","cited_quote":"q"})"},
      {R"({"text":"A","source":"judge"})", R"({"text":"A","kind":"name","source":"judge","confidence":1})"},
      {R"({"text":"A","source":"read"})", R"({"text":"A","kind":"name","source":"read","confidence":0.9})"},
      {R"({"text":"A","source":"robot"})", R"({"text":"A","kind":"name","source":"owner","confidence":1})"},
      {R"({"text":42,"kind":"term","confidence":0.25})",
       R"({"text":"42","kind":"term","source":"owner","confidence":0.25})"},
      {R"({"text":null,"kind":"Term"})", R"({"text":"","kind":"name","source":"owner","confidence":1})"},
      {R"({"text":"A","cited_ref":"","cited_quote":0})", R"({"text":"A","kind":"name","source":"owner","confidence":1})"},
      {R"({"text":"A","cited_ref":7})",
       R"({"text":"A","kind":"name","source":"read","confidence":0.9,"cited_ref":"7"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(js::js_stringify(project_term_json(project_term_from_json(object_of(c.entry)))), c.read_back)
        << c.entry;
  }
  // Merging changes the source alone; the 0.9 and the citation of the read term stay.
  ProjectTerm merged = project_term_merged(project_term_from_read("Atlas", "r", "q"));
  EXPECT_EQ(js::js_stringify(project_term_json(merged)),
            R"({"text":"Atlas","kind":"name","source":"merge","confidence":0.9,"cited_ref":"r","cited_quote":"q"})");
  // The default has to be stored as an integer, not as a double.
  EXPECT_TRUE(project_term_json(project_term_from_json(object_of(R"({"text":"A"})"))).at("confidence").is_int64());
}

TEST(RecordFunctions, ActIndexTensionSidesClassesAndDueDates) {
  EXPECT_EQ(project_act_index("track-project"), 0u);
  EXPECT_EQ(project_act_index("dismiss-project-suggestion"), 7u);
  EXPECT_EQ(project_act_index("Track-project"), std::nullopt);
  EXPECT_EQ(project_act_index("track-projects"), std::nullopt);
  EXPECT_EQ(js::js_stringify(tension_side_json("r", "s")), R"({"cited_ref":"r","summary":"s"})");

  ClassedTexts lists;
  // Classes 0 to 2 have lists of their own. Others, negative ones included, go to list 3 in the
  // order they were pushed, so a class is never used unchecked as an index.
  for (int text_class : {0, 1, 2, 3, -1, 9}) push_by_class(lists, text_class, std::to_string(text_class));
  EXPECT_EQ(lists.lists[0], std::vector<std::string>{"0"});
  EXPECT_EQ(lists.lists[2], std::vector<std::string>{"2"});
  EXPECT_EQ(lists.lists[3], (std::vector<std::string>{"3", "-1", "9"}));

  js::Regex two("^([a-z]+) ([0-9]+)$");
  DueDateParts parts = due_date_parts(*two.first_match("june 5"));
  EXPECT_EQ(parts.first, "june");
  EXPECT_EQ(parts.second, "5");
  // This pattern has two groups, so asking for a third must give nullopt. The next pattern has an
  // optional third group, and one that took no part in the match gives the same.
  EXPECT_EQ(parts.third, std::nullopt);
  js::Regex three("^([a-z]+) ([0-9]+)(?:, ([0-9]{4}))?$");
  EXPECT_EQ(due_date_parts(*three.first_match("june 5, 2025")).third, "2025");
  EXPECT_EQ(due_date_parts(*three.first_match("june 5")).third, std::nullopt);
}

}  // namespace
}  // namespace ovik_kl::d2
