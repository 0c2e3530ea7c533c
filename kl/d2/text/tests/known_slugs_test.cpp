#include "kl/d2/text/known_slugs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovik_kl::d2 {
namespace {

core::OrderedTextSet set_of(std::initializer_list<std::string_view> texts) {
  core::OrderedTextSet set;
  for (std::string_view text : texts) set.insert(text);
  return set;
}

KnownView sample_view() {
  KnownView view;
  view.known = set_of({"ann-lee", "bob-ray", "old-corp", "acme"});
  view.merges.put("old-corp", "acme");
  view.merges.put("gone-person", "ann-lee");
  view.alias_index.put("annie", set_of({"ann-lee"}));
  view.alias_index.put("the-boss", set_of({"ann-lee", "bob-ray"}));
  view.alias_index.put("carol-example-com", set_of({"carol-example-com"}));
  view.address_owners.push_back({"ann-lee", set_of({"ann@example.com"})});
  view.address_owners.push_back({"bob-ray", set_of({"bob@example.com", "shared@example.com", "carol@example.com"})});
  view.address_owners.push_back({"acme", set_of({"shared@example.com"})});
  return view;
}

TEST(KnownSlugFor, ResolvesEveryKindOfName) {
  const KnownView view = sample_view();
  const std::string long_name(70, 'x');
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"Ann Lee", "ann-lee"},
      {"Old Corp", "acme"},                   // a known slug folded into another marker
      {"ANNIE!", "ann-lee"},                  // an alias, whatever its case or punctuation
      {"The Boss", ""},                       // a label two KNOWN markers carry
      {"Gone Person", "ann-lee"},             // merged, not shown
      {"ann@example.com", "ann-lee"},         // an address one marker owns
      {"Ann+news@Example.com", "ann-lee"},    // the same address before canonicalisation
      {"shared@example.com", "shared-example-com"},  // owned by two markers
      {"nobody@example.com", "nobody-example-com"},  // owned by none
      {"Carol@Example.com", "bob-ray"},       // an alias of itself, then its owner
      {"at@", "at"},                          // "@" but no valid address
      {"Someone Else", "someone-else"},
      {long_name, std::string(64, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(known_slug_for(view, c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace ovik_kl::d2
