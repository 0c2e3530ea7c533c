/*
 * Checks the life of an article's elements: reading stored JSON of uneven shape, applying an edit
 * reply to the current elements, judging whether an article needs a new structure, and pruning
 * stored elements against the live claims. Elements are mostly compared as JSON text through
 * article_element_json, so field order and the presence of "sentences" are checked along with the
 * values. The edit tests compare only the joined texts, since placement is what matters there.
 */
#include "kl/d2/text/subject_article_elements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

// Throws on text that does not parse, so a typing error in a table row stops the test instead of
// passing as a skipped value.
json::value element_value_of(std::string_view text) {
  auto parsed = js::parse_json(text);
  if (!parsed) throw std::runtime_error("test JSON: " + std::string(text));
  return std::move(*parsed);
}

// The text must hold a JSON object, as a row is built from its fields.
core::fsl::SharedRow stored_row_of(std::string_view text) {
  return core::fsl::make_stored_row(element_value_of(text).as_object());
}

// The elements as one JSON text, so a whole list compares in one assertion.
std::string elements_text(const std::vector<SubjectArticleElement>& elements) {
  json::array out;
  for (const SubjectArticleElement& element : elements) out.emplace_back(article_element_json(element));
  return js::js_stringify(json::value(std::move(out)));
}

// Goes through element_from_sentences, so the element carries a sentence list and is not of the
// old shape that needs_restructure reports.
SubjectArticleElement sentence_element(std::string kind, std::string text, std::vector<std::string> refs) {
  return element_from_sentences(std::move(kind), {SubjectArticleSentence{std::move(text), std::move(refs)}});
}

TEST(SubjectArticleRead, KindsSentencesAndTheOldShape) {
  struct Case {
    const char* stored;
    const char* read;  // "" when the value is skipped
  };
  // Reading repairs rather than rejects. Unknown kinds, even "Heading" with a capital, become
  // "paragraph"; null text becomes empty, the number 7 becomes "7", and claim_refs that are no
  // array become an empty list. A filled sentence list overrides the element's own text and refs:
  // "A.", "B." and an empty sentence join with spaces to "A. B. ", trailing space included, and k2
  // is listed once. An empty sentence list counts as none, so the own text stays. Arrays read as
  // objects without fields; texts and null are skipped.
  const Case cases[] = {
      {R"({"kind":"Heading","text":"x","claim_refs":["k"]})", R"({"kind":"paragraph","text":"x","claim_refs":["k"]})"},
      {R"({"kind":"bullet","text":null,"claim_refs":"k"})", R"({"kind":"bullet","text":"","claim_refs":[]})"},
      {R"({"text":7,"claim_refs":[1,null]})", R"({"kind":"paragraph","text":"7","claim_refs":["1","null"]})"},
      {R"({"kind":"heading","text":"own","claim_refs":["k0"],"sentences":[]})",
       R"({"kind":"heading","text":"own","claim_refs":["k0"]})"},
      {R"({"kind":"paragraph","text":"ignored","sentences":[{"text":"A.","claim_refs":["k1","k2"]},5,)"
       R"({"text":"B.","claim_refs":["k2","k3"]},[]]})",
       R"({"kind":"paragraph","text":"A. B. ","claim_refs":["k1","k2","k3"],"sentences":[)"
       R"({"text":"A.","claim_refs":["k1","k2"]},{"text":"B.","claim_refs":["k2","k3"]},{"text":"","claim_refs":[]}]})"},
      {R"([1,2])", R"({"kind":"paragraph","text":"","claim_refs":[]})"},
      {R"("text")", ""},
      {R"(null)", ""},
  };
  for (const Case& c : cases) {
    std::optional<SubjectArticleElement> element = read_article_element(element_value_of(c.stored));
    if (*c.read == '\0') {
      EXPECT_FALSE(element.has_value()) << c.stored;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the element.
      ASSERT_TRUE(element.has_value()) << c.stored;
      EXPECT_EQ(js::js_stringify(json::value(article_element_json(*element))), c.read) << c.stored;
    }
  }
}

class SubjectArticleEdit : public ::testing::Test {
 protected:
  // Numbers in "keep" and "after" are zero-based positions in this list, so 0 to 2 name an element
  // here and 3 is out of range for "keep".
  std::vector<SubjectArticleElement> current_ = {sentence_element("paragraph", "E0", {"k"}),
                                                 sentence_element("paragraph", "E1", {"k"}),
                                                 sentence_element("paragraph", "E2", {"k"})};

  // The texts of the edit's elements joined with "|", or "none".
  std::string edited(std::string_view reply, const std::vector<SubjectArticleElement>& current) {
    auto result = apply_article_edit(current, reply);
    // A rejected edit gives "none", while an accepted edit without elements would give an empty
    // text, so the two can be told apart.
    if (!result) return "none";
    std::string texts;
    for (const SubjectArticleElement& element : *result) texts += (texts.empty() ? "" : "|") + element.text;
    return texts;
  }
};

TEST_F(SubjectArticleEdit, KeepAndAnchorsPlaceNewElements) {
  struct Case {
    const char* reply;
    const char* texts;
  };
  // Kept elements stay in their current order, so [2,0] still gives E0 before E2. A null "after"
  // puts an element first; a missing one, or a number past the end such as 7, puts it last. An
  // anchor may name a dropped element: "after":1 places O where E1 stood, between E0 and E2. With
  // a filled "keep", an anchor that is negative, fractional or no number rejects the whole edit,
  // yet without "keep" the anchors -4 and "x" are let through. Repeated, fractional, out-of-range
  // or text entries in "keep" also reject, as does a reply without "elements".
  const Case cases[] = {
      {R"({"keep":[0,2],"elements":[{"text":"N","claim_refs":["k"],"after":0},{"text":"F","claim_refs":["k"],"after":null}]})",
       "F|E0|N|E2"},
      {R"(Sure: {"keep":[2,0],"elements":[{"text":"L","after":7},{"text":"M"},{"text":"O","after":1}]})",
       "E0|O|E2|L|M"},
      {R"({"keep":[1.0],"elements":[]})", "E1"},
      {R"({"keep":[],"elements":[5,{"text":"only","after":1}]})", "only"},
      {R"({"elements":[{"text":"R1","after":-4},{"text":"R2","after":"x"}]})", "R1|R2"},
      {R"({"keep":{},"elements":[{"text":"R"}]})", "R"},
      {R"({"keep":[0],"elements":[{"text":"N","after":-1}]})", "none"},
      {R"({"keep":[0],"elements":[{"text":"N","after":"1"}]})", "none"},
      {R"({"keep":[0],"elements":[{"text":"N","after":0.5}]})", "none"},
      {R"({"keep":[0],"elements":[{"text":"N","after":true}]})", "none"},
      {R"({"keep":[0,0],"elements":[]})", "none"},
      {R"({"keep":[1.5],"elements":[]})", "none"},
      {R"({"keep":[3],"elements":[]})", "none"},
      {R"({"keep":[-1],"elements":[]})", "none"},
      {R"({"keep":["0"],"elements":[]})", "none"},
      {R"({"keep":[0]})", "none"},
      {R"([{"text":"x"}])", "none"},
      {"no answer", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(edited(c.reply, current_), c.texts) << c.reply;
}

// With no current elements there is no position to name, so even 7, which means the end in a list
// of three, rejects the edit. A missing or null anchor is still accepted, and the elements come in
// reply order.
TEST_F(SubjectArticleEdit, WithoutCurrentElementsEveryNumberRejects) {
  const std::vector<SubjectArticleElement> none;
  EXPECT_EQ(edited(R"({"keep":[],"elements":[{"text":"A"},{"text":"B","after":null}]})", none), "A|B");
  EXPECT_EQ(edited(R"({"keep":[],"elements":[{"text":"A","after":0}]})", none), "none");
  EXPECT_EQ(edited(R"({"keep":[],"elements":[{"text":"A","after":7}]})", none), "none");
}

TEST(SubjectArticleShape, RestructureVersionAndSubjectKind) {
  // Builds an article whose first `single` paragraphs have one sentence and whose others have two,
  // with an optional heading that is not counted in `paragraphs`.
  auto article = [](int single, int paragraphs, bool heading) {
    std::vector<SubjectArticleElement> elements;
    if (heading) elements.push_back(sentence_element("heading", "H", {"k"}));
    for (int i = 0; i < paragraphs; ++i) {
      elements.push_back(i < single ? sentence_element("paragraph", "P", {"k"})
                                    : element_from_sentences("paragraph", {{"P.", {"k1"}}, {"Q.", {"k2"}}}));
    }
    return elements;
  };
  // Four single-sentence paragraphs out of five ask for a new structure, three out of five do not.
  // Five paragraphs without a heading ask for one even when none is single, but four are too few
  // for either rule, though all four are single and no heading is there.
  EXPECT_TRUE(needs_restructure(article(4, 5, true)));
  EXPECT_FALSE(needs_restructure(article(3, 5, true)));
  EXPECT_TRUE(needs_restructure(article(0, 5, false)));
  EXPECT_FALSE(needs_restructure(article(4, 4, false)));
  std::vector<SubjectArticleElement> old_shape = article(0, 1, false);
  // No sentence list at all marks the old shape, and one such element is enough, however short the
  // article.
  old_shape.push_back({"bullet", "old", {"k"}, std::nullopt});
  EXPECT_TRUE(needs_restructure(old_shape));

  struct VersionCase {
    const char* row;
    std::uint64_t version;
  };
  // Number texts are read as numbers and fractions are cut, so 2.9 gives 2. Zero is kept as a
  // version of its own; negative, missing, null and unreadable values fall back to 1.
  const VersionCase versions[] = {
      {R"({"_version":"2"})", 2}, {R"({"_version":2.9})", 2}, {R"({"_version":-1})", 1}, {R"({"_version":"NaN"})", 1},
      {R"({"_version":0})", 0},   {R"({"_version":null})", 1}, {R"({})", 1},           {R"({"_version":"x"})", 1},
  };
  for (const VersionCase& c : versions) {
    const core::fsl::SharedRow row = stored_row_of(c.row);
    EXPECT_EQ(article_row_version(row.get()), c.version) << c.row;
  }
  EXPECT_EQ(article_row_version(nullptr), 1u);

  const core::fsl::SharedRow topic_person = stored_row_of(R"({"subject_kind":["topic","person"]})");
  const core::fsl::SharedRow unknown = stored_row_of(R"({"subject_kind":["team"]})");
  const core::fsl::SharedRow org = stored_row_of(R"({"entity_kind":"org"})");
  const core::fsl::SharedRow thing = stored_row_of(R"({"entity_kind":"thing"})");
  // The record's own kinds come first, and person wins although "topic" stands before it in the
  // list.
  EXPECT_EQ(article_subject_kind(topic_person.get(), org.get()), SubjectKind::person);
  // "team" yields no kind, so the second row's entity_kind decides. Null rows are allowed, and the
  // result is `other` when neither row gives a known kind.
  EXPECT_EQ(article_subject_kind(unknown.get(), org.get()), SubjectKind::org);
  EXPECT_EQ(article_subject_kind(nullptr, thing.get()), SubjectKind::other);
  EXPECT_EQ(article_subject_kind(nullptr, nullptr), SubjectKind::other);
}

TEST(SubjectArticleUnits, StoredElementsArePrunedAgainstTheLiveClaims) {
  core::OrderedTextSet live;
  live.insert("k1");
  live.insert("k2");
  struct Case {
    const char* stored;
    const char* pruned;  // "" for nothing
  };
  // A sentence stays only if it has refs and all of them are live. "A." cites k1 and kX, so it
  // goes whole instead of just losing kX, and "B." goes for citing nothing; text and refs are then
  // rebuilt from "C." alone. An element without sentences is judged as one unit by its own refs,
  // so a single dead ref removes it.
  const Case cases[] = {
      {R"({"kind":"bullet","text":"t","claim_refs":["k1"],"sentences":[{"text":"A.","claim_refs":["k1"]},)"
       R"({"text":"B.","claim_refs":["k2"]}]})",
       R"({"kind":"bullet","text":"A. B.","claim_refs":["k1","k2"],"sentences":[{"text":"A.","claim_refs":["k1"]},)"
       R"({"text":"B.","claim_refs":["k2"]}]})"},
      {R"({"sentences":[{"text":"A.","claim_refs":["k1","kX"]},{"text":"B.","claim_refs":[]},)"
       R"({"text":"C.","claim_refs":["k2"]}]})",
       R"({"kind":"paragraph","text":"C.","claim_refs":["k2"],"sentences":[{"text":"C.","claim_refs":["k2"]}]})"},
      {R"({"kind":"heading","text":"Old","claim_refs":["k1"]})", R"({"kind":"heading","text":"Old","claim_refs":["k1"]})"},
      {R"({"text":"Old","claim_refs":["k1","gone"]})", ""},
      {R"({"text":"Old","claim_refs":[]})", ""},
  };
  for (const Case& c : cases) {
    std::optional<SubjectArticleElement> pruned = element_units_step(element_value_of(c.stored), live);
    if (*c.pruned == '\0') {
      EXPECT_FALSE(pruned.has_value()) << c.stored;
    } else {
      ASSERT_TRUE(pruned.has_value()) << c.stored;
      EXPECT_EQ(js::js_stringify(json::value(article_element_json(*pruned))), c.pruned) << c.stored;
    }
  }
}

TEST(SubjectArticleRead, ReadSentencesSkipsScalarsAndReadsArraysAsEmpty) {
  const json::value stored = element_value_of(R"([{"text":"A","claim_refs":["k",2]},"x",null,[],{"claim_refs":{}}])");
  // Three sentences come from five entries: the text and the null are skipped, while the empty
  // array and the object without text each give an empty sentence. The ref 2 becomes the text "2".
  EXPECT_EQ(read_sentences(stored.get_array()),
            (std::vector<SubjectArticleSentence>{{"A", {"k", "2"}}, {"", {}}, {"", {}}}));
  EXPECT_EQ(elements_text(read_article_elements(element_value_of(R"([1,{"text":"a"}])").get_array())),
            R"([{"kind":"paragraph","text":"a","claim_refs":[]}])");
}

}  // namespace
}  // namespace ovik_kl::d2
