/*
 * Pins the results of the small list builders that the claims code shares: claim views, basis
 * objects, trimmed sentences, first words, refine markers and source texts, together with the rule
 * for a current subject. Inputs are mostly literals built in place, and whole lists are compared,
 * so order and empty entries count as much as the values. Only the source texts need a runtime,
 * because they are looked up through the index of its log.
 */
#include "kl/d2/claims/claim_lists.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kl/d2/claims/current_subjects.hpp"
#include "kl/d2/rows/override_readers.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/d2/text/term_filters.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// The parse result is dereferenced without a check, so the literal must be valid JSON with an
// object at the top.
fsl::SharedRow list_row(std::string_view json) {
  return fsl::make_stored_row(js::parse_json(json)->as_object());
}

TEST(ClaimListViews, FoldedClaimsFirstThenTheLiveRow) {
  ClaimEntry folded;
  folded.value = "folded value";
  folded.settledness = "settled";
  folded.holder = "ana";
  // The map holds a pointer to the local entry, which must therefore outlive each use of the map.
  const core::TextMap<const ClaimEntry*> folded_map{{"k-folded", &folded}};
  const core::TextMap<fsl::SharedRow> live{
      {"k-folded", list_row(R"({"value":"row value","cited_quote":"the quote"})")},
      {"k-number", list_row(R"({"value":3,"cited_quote":null})")},
      {"k-null", list_row(R"({"value":null})")},
  };
  const std::vector<std::string> keys{"k-folded", "k-number", "k-null", "k-nowhere"};
  const std::vector<ClaimView> views = claim_views(keys, folded_map, live);
  std::vector<std::string> lines;
  for (const ClaimView& view : views) {
    lines.push_back(view.key + "|" + view.value + "|" + view.settledness + "|" + view.holder + "|" + view.quote);
  }
  // For k-folded the value, settledness and holder come from the folded claim, but the quote still
  // comes from the live row. The number 3 turns into text, null reads as empty, and a key found in
  // neither map keeps its place with empty fields.
  EXPECT_EQ(lines, (std::vector<std::string>{"k-folded|folded value|settled|ana|the quote", "k-number|3|||",
                                             "k-null||||", "k-nowhere||||"}));
}

TEST(ClaimListElements, BasisObjectsAndTrimmedSentences) {
  const std::vector<SubjectArticleElement> elements{
      {"heading", "Top", {}, std::nullopt},
      {"paragraph", "A. B.", {"k1", "k2"}, std::vector<SubjectArticleSentence>{{"A.", {"k1"}}}}};
  // Kind and sentences are left out, and an element without refs still writes an empty claim_refs
  // array.
  EXPECT_EQ(js::js_stringify(boost::json::value(basis_element_objects(elements))),
            R"([{"text":"Top","claim_refs":[]},{"text":"A. B.","claim_refs":["k1","k2"]}])");
  const std::vector<SubjectArticleSentence> sentences{{"  \u00a0A.\n", {"k1"}}, {"   ", {}}};
  // The no-break space is trimmed like ordinary white space. A sentence that trims to nothing
  // stays in the list, so positions do not shift.
  EXPECT_EQ(trimmed_sentences(sentences),
            (std::vector<SubjectArticleSentence>{{"A.", {"k1"}}, {"", {}}}));
}

TEST(ClaimListTexts, WordsAndPairs) {
  core::OrderedTextMap<std::string> map;
  map.put("ana", "Ana Lima");
  map.put("blank", "");
  const std::vector<std::string> texts{" Bob Stone", "ana", "blank", "\u3000\t", "x\u2028y"};
  // A text is swapped for its mapped label before the first word is cut: "ana" becomes "Ana Lima",
  // then "Ana". An empty label falls back to the text itself, and U+2028 ends a word just as a
  // space does.
  EXPECT_EQ(first_words_through_map(texts, map),
            (std::vector<std::string>{"Bob", "Ana", "blank", "", "x"}));

  const std::vector<std::pair<std::string, std::string>> pairs{{"m1", "See https://x.io/a NOW"}};
  const auto normalised = normalised_pair_texts(pairs);
  ASSERT_EQ(normalised.size(), 1u);
  EXPECT_EQ(normalised[0].first, "m1");
  EXPECT_EQ(normalised[0].second, normalize_words_without_urls("See https://x.io/a NOW"));
}

TEST(ClaimListMembers, ProposalMembersAndMarkerEntries) {
  boost::json::object target = js::parse_json(R"({"row":"old","value":"v"})")->as_object();
  keep_proposal_members(js::parse_json(R"({"a":1,"row":{"k":2},"proposal_kind":"new"})")->as_object(), target);
  // Member "a" is not carried over, "row" is overwritten in its old place, "value" survives and
  // "proposal_kind" goes to the end.
  EXPECT_EQ(js::js_stringify(target), R"({"row":{"k":2},"value":"v","proposal_kind":"new"})");

  const std::vector<fsl::SharedRow> rows{
      list_row(R"({"slug":"harbor","article_refs":["a",2],"cited_source":{"quote":"q","source_file":null}})"),
      list_row(R"({"slug":null,"article_refs":["x"]})"),
      list_row(R"({"slug":7,"article_refs":"x","cited_source":"q"})")};
  // A null slug drops the row, while the slug 7 is read as text. An article_refs that is no array
  // gives no refs, and a cited_source that is no object gives an empty quote and file.
  EXPECT_EQ(marker_refine_entries(rows), (std::vector<RefineMarker>{{"harbor", {"a", "2"}, "q", ""},
                                                                        {"7", {}, "", ""}}));
}

TEST(ClaimListSources, RefEqualsItsTextOrNothing) {
  testing::TestRuntime rt({"SOURCE_FACT_V1"});
  testing::put_source(rt, "d2:source:notes", "body");
  const std::vector<std::string> refs{"notes", "missing"};
  // A ref with no stored source still yields its line, with nothing after the equals sign.
  EXPECT_EQ(source_texts_with_override(refs, rt.log().index()),
            (std::vector<std::string>{"notes=body", "missing="}));
}

TEST(CurrentSubjectRule, OneRuleForEveryCaller) {
  CurrentSubjectSets sets;
  for (std::string_view slug : {"plain", "tracked", "contact", "owner", "merged", "self-merged"}) {
    sets.identity_markers.insert(slug);
  }
  sets.tracked_projects.insert("tracked");
  sets.project_contacts.insert("contact");
  sets.directory_markers.insert("owner");
  sets.merges.put("merged", "survivor");
  sets.merges.put("self-merged", "self-merged");
  struct Case {
    std::string_view slug;
    bool current;
  } cases[] = {{"topic", true},   {"plain", false},  {"tracked", true},      {"contact", true},
               {"owner", true},   {"merged", true},  {"self-merged", false}};
  // A slug that is no identity marker is current. A marker needs another ground: tracked project,
  // project contact, directory marker or a merge into a different slug. A merge into itself does
  // not count.
  for (const Case& c : cases) EXPECT_EQ(is_current_subject(sets, c.slug), c.current) << c.slug;
}

}  // namespace
}  // namespace ovik_kl::d2
