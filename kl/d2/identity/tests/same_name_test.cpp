#include "kl/d2/identity/same_name.hpp"

#include <gtest/gtest.h>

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
