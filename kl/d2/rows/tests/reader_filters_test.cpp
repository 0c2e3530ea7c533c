/*
 * Calls the row filters and selection helpers directly on small literals, without a runtime or
 * ledger, and checks which entries come back and in what order. Rows are parsed from JSON text, as
 * plain objects for some helpers and as shared rows for others. Many cases turn on how an absent,
 * null or numeric field is read as text, since that decides whether a row matches a set.
 */
#include "kl/d2/rows/reader_filters.hpp"

#include <gtest/gtest.h>

#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/text/term_normaliser.hpp"

namespace ovik_kl::d2 {
namespace {

using ovik_kl::testing::parse_row;
using ovik_kl::testing::shared_row;

TEST(ReaderFilters, TextSelections) {
  // The first word is taken without its leading blanks. A text of blanks alone has no word and
  // comes back as it was, not empty.
  EXPECT_EQ(collect_list("  first second"), "first");
  EXPECT_EQ(collect_list("single"), "single");
  EXPECT_EQ(collect_list("   "), "   ");

  auto aliases = js::parse_json(R"([{"label":"A"},"B",{"cited_ref":"x"},{"label":null},{"label":7}])");
  ASSERT_TRUE(aliases.has_value());
  // One text comes back per entry, so positions still match the input. The bare string "B" has no
  // label to read and gives an empty text, like a missing or null label, while the number 7
  // becomes "7".
  EXPECT_EQ(alias_labels(aliases->as_array()), (std::vector<std::string>{"A", "", "", "", "7"}));

  struct Case {
    std::string_view text;
    std::optional<std::string> key;
  };
  // Lower-casing comes before the ASCII filter: U+0130 turns into "i" plus a combining dot, and
  // just the dot is dropped, giving "istanbul" and not "stanbul". The literal before "cole" is
  // split because "c" would otherwise be read as part of the hex escape.
  const Case cases[] = {{"Ab-C 9", "abc9"}, {"--", std::nullopt}, {"\xC3\x89" "cole", "cole"},
                        {"\xC4\xB0stanbul", "istanbul"}};
  for (const Case& c : cases) EXPECT_EQ(lowercase_alnum_key(c.text), c.key) << c.text;
}

TEST(ReaderFilters, RowFilters) {
  std::vector<json::object> objects = {parse_row(R"({"_key":"a"})"), parse_row(R"({"n":1})"),
                                       parse_row(R"({"_key":"b"})")};
  EXPECT_EQ(rows_with_keys_outside(objects, TextSet{"a"}).size(), 2u);
  // A row without "_key" is read as having an empty key, so a set holding the empty text removes
  // it, while the set {"a"} above lets it through.
  auto without_empty = rows_with_keys_outside(objects, TextSet{""});
  ASSERT_EQ(without_empty.size(), 2u);
  EXPECT_EQ(without_empty[1].at("_key").as_string(), "b");

  std::vector<core::fsl::SharedRow> rows = {shared_row(R"({"cited_ref":"r1"})"), shared_row(R"({"cited_ref":"r2"})"),
                                            shared_row(R"({})")};
  EXPECT_EQ(rows_citing_outside(rows, {}).size(), 3u);
  // Leaves the r2 row and the row that cites nothing, in their old order.
  auto outside = rows_citing_outside(rows, TextSet{"r1"});
  ASSERT_EQ(outside.size(), 2u);
  EXPECT_EQ(outside[0], rows[1]);
}

TEST(ReaderFilters, FieldSetsKeepTheFirstPlaceOfEachText) {
  const std::vector<core::fsl::SharedRow> rows = {
      shared_row(R"({"slug":"bo","conflict_ref":"d2:refine-conflict:2"})"),
      shared_row(R"({"slug":"ana"})"),
      shared_row(R"({"slug":"bo","conflict_ref":"d2:refine-conflict:1"})"),
      shared_row(R"({"slug":null,"conflict_ref":"d2:refine-conflict:2"})"),
      shared_row(R"({"slug":7})"),
  };
  EXPECT_EQ(row_slug_set(rows).texts(), (std::vector<std::string>{"bo", "ana", "", "7"}));
  // The rows for "ana" and 7 have no reference and share one empty text, placed where "ana"
  // stands; the fourth row repeats the first reference and adds nothing.
  EXPECT_EQ(conflict_ref_set(rows).texts(),
            (std::vector<std::string>{"d2:refine-conflict:2", "", "d2:refine-conflict:1"}));
  EXPECT_TRUE(row_slug_set({}).empty());
}

TEST(ReaderFilters, FirstTextsCopyEachEntryKeyInEntryOrder) {
  struct Case {
    std::vector<std::pair<std::string, int>> puts;
    std::vector<std::string> texts;
  };
  // A key put again keeps its first place; an empty key is a text like any other.
  const Case cases[] = {
      {{}, {}},
      {{{"bo", 1}, {"ana", 2}, {"bo", 3}, {"", 4}}, {"bo", "ana", ""}},
  };
  for (const Case& c : cases) {
    core::OrderedTextMap<int> map;
    for (const auto& [key, value] : c.puts) map.put(key, value);
    EXPECT_EQ(first_texts(map.entries()), c.texts);
  }
}

TEST(ReaderFilters, PersonRecordsKeepOnlyExactPersonKindInOrder) {
  // A type local to this test, so person_records has to work for a record type it does not know,
  // through its entity_kind member.
  struct Identity {
    std::string label;
    std::string entity_kind;
  };
  core::OrderedTextMap<Identity> records;
  records.put("ana", {"Ana", "person"});
  records.put("acme", {"Acme", "org"});
  records.put("bo", {"Bo", "Person"});
  records.put("cy", {"Cy", "person"});
  core::OrderedTextMap<Identity> people = person_records(records);
  EXPECT_EQ(first_texts(people.entries()), (std::vector<std::string>{"ana", "cy"}));
}

TEST(ReaderFilters, FirstUsableTermSkipsStruckAndEmptyFormsAndAsksTheMatcher) {
  // "Beta, Build!" is struck by its normal form, "BETA" by its lower-case form.
  const std::vector<std::string> excluded{normalize_words("beta build"), "beta"};
  const std::vector<std::string> terms{"", "Beta, Build!", "BETA", "Orion", "Atlas", "Vega"};
  // "Orion" passes the exclusions but is refused by this matcher, so the search must go on to
  // "Atlas" instead of giving up.
  auto not_orion = [](std::string_view term) { return term != "Orion"; };
  EXPECT_EQ(first_usable_term(terms, excluded, not_orion), std::optional<std::string>("Atlas"));
  auto any = [](std::string_view) { return true; };
  EXPECT_EQ(first_usable_term(terms, excluded, any), std::optional<std::string>("Orion"));
  auto none = [](std::string_view) { return false; };
  EXPECT_EQ(first_usable_term(terms, excluded, none), std::nullopt);
  EXPECT_EQ(first_usable_term({}, excluded, any), std::nullopt);
}

TEST(ReaderFilters, FirstLiveUnitSkipsRetiredAndTakenUnits) {
  // Here u1 is retired and u2 is taken, which leaves u3 as the first live unit; u4 is the one row
  // the "size" matcher accepts.
  const std::vector<core::fsl::SharedRow> rows{
      shared_row(R"({"unit_ref":"u1","retired":true})"), shared_row(R"({"unit_ref":"u2"})"),
      shared_row(R"({"unit_ref":"u3","retired":"true"})"), shared_row(R"({"unit_ref":"u4","size":9})")};
  TextSet taken{"u2"};
  auto any = [](core::fsl::RowView) { return true; };
  EXPECT_EQ(first_live_unit(rows, taken, any), rows[2]);  // only the boolean true retires
  auto sized = [](core::fsl::RowView row) { return row.contains("size"); };
  EXPECT_EQ(first_live_unit(rows, taken, sized), rows[3]);
  // With u3 and u4 taken too, no unit is left and the result is null.
  taken.insert("u3");
  taken.insert("u4");
  EXPECT_EQ(first_live_unit(rows, taken, any), nullptr);
}

TEST(ReaderFilters, CitedRefNotIn) {
  auto row_of = [](std::string_view text) { return parse_row(text); };
  TextSet refs;
  // An empty set excludes nothing, so the same row passes here and fails once its reference has
  // been inserted.
  EXPECT_TRUE(cited_ref_not_in(refs, row_of(R"({"cited_ref":"artifact:1"})")));
  refs.insert("artifact:1");
  EXPECT_FALSE(cited_ref_not_in(refs, row_of(R"({"cited_ref":"artifact:1"})")));
  EXPECT_TRUE(cited_ref_not_in(refs, row_of(R"({"cited_ref":"artifact:2"})")));
}

}  // namespace
}  // namespace ovik_kl::d2
