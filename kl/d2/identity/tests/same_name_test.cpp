#include "kl/d2/identity/same_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ovik_kl::d2 {
namespace {

TEST(SameName, Table) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"Teodor Varga", "teodor  varga", true},       // equal slugs
      {"Teodor Varga", "TEODOR-VARGA!", true},       // case and punctuation only
      {"Teo Varga", "Teodor Varga", true},           // abbreviated given name, 3 units
      {"Ed Varga", "Edmund Varga", false},           // the shorter given name has 2 units
      {"Teodor Varga", "Teodor Brennan", false},     // family names differ
      {"Teodor Ivo Varga", "Teodor Varga", true},    // same person name
      {"Teodor Varga", "Varga Teodor", false},       // written order matters
      {"!!!", "???", true},                          // both slug to the empty text
      {"Teo Iva Varga", "Teodor Ivan Varga", true},  // every position compatible
      {"Teo Ivo Varga", "Teodor Ben Varga", false},  // one position is not
      {"Teo Ivo Varga", "Teodor Varga", false},      // lengths differ, no given-name subset
      {"Varga", "Teodor Varga", false},              // one side no person name
      {"Émile Zola", "Emile Zola", true},            // normalised tokens
      {"Emi Zola", "Émile Zola", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_name(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(same_name(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

// The index answers what testing every added name would: its two keys (the slug, the
// family name) must not lose a match.
TEST(SameName, TheIndexFindsEveryNameTheTestAccepts) {
  const std::vector<std::string> names = {
      "Teodor Varga", "teodor  varga", "Teo Varga",    "Ed Varga",       "Edmund Varga", "Teodor Brennan",
      "Varga Teodor", "!!!",           "",             "Teo Iva Varga",  "Varga",        "Émile Zola",
      "Emi Zola",     "Emile Zola",    "Teodor Varga", "Ann B. Lee",     "Ann Lee",      "a@b.io",
      "T. Varga",     "Teodor Varga Jr"};
  SameNameIndex index;
  for (const std::string& name : names) index.add(name);
  ASSERT_EQ(index.size(), names.size());
  std::vector<std::string> queries = names;
  queries.insert(queries.end(), {"TEO VARGA", "???", "Bo Lee", "Teodor Ivo Varga"});
  for (const std::string& query : queries) {
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (same_name(names[i], query)) expected.push_back(i);
    }
    EXPECT_EQ(index.matches(query), expected) << query;
  }
}

TEST(SameName, LooksLikePersonNameTable) {
  struct Case {
    std::string_view text;
    bool person;
  };
  const std::vector<Case> cases = {
      {"Teodor Varga", true},       {"teodor.varga@brindle.io", false},
      {"Teodor Varga@home", false}, {"Teodor", false},
      {"T. Varga", false},          {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_person_name(c.text), c.person) << c.text;
}

}  // namespace
}  // namespace ovik_kl::d2
