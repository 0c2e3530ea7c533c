#pragma once
// The one yes-or-no test of whether two labels can name the same identity. Mails write
// one person as "Teodor Varga", "teodor  varga" or "Teo Varga"; the test accepts those
// and is strict enough that a shared family name alone never joins two people, and it
// reads names in their written order ("Varga Teodor" is someone else).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/text_map.hpp"
#include "kl/d2/identity/identity_fold.hpp"

namespace ovik_kl::d2 {

/// True when the labels have equal `marker_slug`s; or are the same person name (one's
/// given names all among the other's); or have equal family names and, position by
/// position, given names of which one is a prefix of the other and the shorter has at
/// least 3 UTF-16 code units ("Teo" and "Teodor", not "Ed" and "Edmund").
bool same_name(std::string_view a, std::string_view b);

/// The text holds no "@" and splits as a person name (two name tokens or more, one
/// given name longer than one character): a mail address is never a name.
bool looks_like_person_name(std::string_view text);

/// Names gathered so that those `same_name` accepts for a given name are found without
/// testing every one. Two names can only be the same name when their `marker_slug`s
/// are equal or both split as person names with one family name, so a look-up tests
/// only the names that share one of those two keys with it: the answer is the one a
/// test of every name would give.
class SameNameIndex {
 public:
  /// Adds a name; its position is the number of names added before it. A name may be
  /// added more than once.
  void add(std::string_view name);
  /// The positions of the added names that are `same_name` with `name`, ascending.
  std::vector<std::size_t> matches(std::string_view name) const;
  std::size_t size() const { return names_.size(); }

 private:
  struct Forms {
    std::string slug;
    std::optional<PersonName> person;
  };
  std::vector<Forms> names_;
  core::TextMap<std::vector<std::size_t>> by_slug_;
  core::TextMap<std::vector<std::size_t>> by_family_;
};

}  // namespace ovik_kl::d2
