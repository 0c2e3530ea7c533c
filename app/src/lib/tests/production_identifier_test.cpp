#include "app/src/lib/production_identifier.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace zelto::lib {
namespace {

TEST(ProductionIdentifier, IgnoresOnlyTheCaseOfAsciiLetters) {
  struct Case {
    std::string_view identifier;
    bool production;
  };
  const Case cases[] = {
      {"works.quenth.zelto", true},
      {"WORKS.QUENTH.ZELTO", true},
      {"Works.Quenth.Zelto", true},
      {"works.quenth.zelto.dev", false},
      {" works.quenth.zelto", false},
      {"works.quenth.zelto ", false},
      {"works.quenth.zelt", false},
      {"works-quenth.zelto", false},
      {"", false},
      // The Kelvin sign folds to "k" under Unicode rules, never here.
      {"wor\xe2\x84\xaas.quenth.zelto", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_production_identifier(c.identifier), c.production) << c.identifier;
  }
}

}  // namespace
}  // namespace zelto::lib
