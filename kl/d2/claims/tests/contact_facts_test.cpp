/*
 * Covers three pieces of contact handling: deciding whether a claim is a contact fact about a
 * party on file, laying out card lines from labels and member lists, and the two record
 * constructors. Everything runs on values built in memory, with no runtime or log.
 */
#include "kl/d2/claims/contact_facts.hpp"

#include <gtest/gtest.h>

#include "kl/js/json.hpp"

namespace ovik_kl::d2 {
namespace {

boost::json::object contact_claim(std::string_view members) { return js::parse_json(members)->as_object(); }

TEST(ContactFacts, AContactFactIsOfItsKindAndAboutAPartyOnFile) {
  // One party is on file, ann, and ann-lee counts as well because it is merged into her. The slug
  // bo is unknown, so a claim about bo is refused.
  RecordIdentityIndex identities;
  identities.slugs.insert("ann");
  identities.merges.put("ann-lee", "ann");
  struct Case {
    std::string_view claim;
    bool expected;
  };
  // Kind and attribute name are matched exactly: "email" passes while "Email" does not, and a name
  // given as an array is not unpacked. A missing kind or a null subject gives false.
  const Case cases[] = {
      {R"({"predicate_kind":"represents","subject_slug":"ann"})", true},
      {R"({"predicate_kind":"member-of","subject_slug":"bo"})", false},
      {R"({"predicate_kind":"attribute","attributes":{"name":"email"},"subject_slug":"ann-lee"})", true},
      {R"({"predicate_kind":"attribute","attributes":{"name":"Email"},"subject_slug":"ann"})", false},
      {R"({"predicate_kind":"attribute","attributes":{"name":["role"]},"subject_slug":"ann"})", false},
      {R"({"predicate_kind":"attribute","attributes":{"name":"budget"},"subject_slug":"ann"})", false},
      {R"({"predicate_kind":"commits-to","subject_slug":"ann"})", false},
      {R"({"subject_slug":"ann"})", false},
      {R"({"predicate_kind":"represents","subject_slug":null})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_contact_fact_about(identities, contact_claim(c.claim)), c.expected) << c.claim;
}

TEST(ContactFacts, ACardLineShowsTheLabelThenTheShortLabelsOfItsList) {
  core::OrderedTextMap<std::string> labels;
  labels.put("acme", "Acme Works");
  labels.put("blank", "");
  labels.put("ann", "  Ann Lee");
  labels.put("bo", "");
  core::OrderedTextMap<std::vector<std::string>> lists;
  lists.put("acme", {"ann", "bo", "cy"});
  lists.put("blank", {});
  const std::vector<std::string> keys = {"blank", "acme"};
  // Lines follow the order of the keys. An empty label falls back to the key, and an empty list
  // adds no colon. Listed members are cut to the first word, so "  Ann Lee" shows as "Ann", while
  // bo (empty label) and cy (no label) show their keys.
  EXPECT_EQ(card_line(keys, labels, lists),
            (std::vector<CardLine>{{"blank", "blank", true}, {"acme", "Acme Works: Ann, bo, cy", true}}));
}

TEST(ContactFacts, TheTwoRecordConstructors) {
  core::OrderedTextMap<core::OrderedTextSet> index;
  index.slot("t1").insert("b");
  index.slot("t1").insert("a");
  core::OrderedTextSet copy = index_entry_or_empty(index, "t1");
  // The set keeps insertion order, b before a, and is not sorted.
  EXPECT_EQ(copy.texts(), (std::vector<std::string>{"b", "a"}));
  copy.insert("c");
  // The result is a copy: adding "c" to it leaves the index entry at two texts.
  EXPECT_EQ(index.find("t1")->size(), 2u);
  EXPECT_TRUE(index_entry_or_empty(index, "t2").empty());

  EXPECT_EQ(text_record_new("Acme"), (TextRecord{"Acme", std::nullopt, true}));
}

}  // namespace
}  // namespace ovik_kl::d2
