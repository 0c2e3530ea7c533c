/*
 * Compares labels through two derived forms, the marker slug and the split person name.
 * `same_name` derives both for a pair, while `SameNameIndex` stores them per added name and files
 * positions by slug and by family name. Both use `same_split_name`, and a new rule that joins
 * names across different slugs and families would also need its own filing in the index.
 */
#include "kl/d2/identity/same_name.hpp"

#include <algorithm>

#include "kl/d2/text/slugs.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

bool compatible_given_names(std::string_view x, std::string_view y) {
  if (x.empty() || y.empty()) return false;
  // Sizes here are bytes, while the minimum of three is in UTF-16 units. Names of equal size must
  // be identical to pass, and even identical ones fail below three units.
  const std::string_view shorter = x.size() <= y.size() ? x : y;
  const std::string_view longer = x.size() <= y.size() ? y : x;
  return js::utf16_length(shorter) >= 3 && longer.starts_with(shorter);
}

// Given names are paired by position and their counts must agree, so "Teo Varga" and "Teodor Jan
// Varga" do not match by this rule.
bool abbreviated_given_names(const std::optional<PersonName>& first, const std::optional<PersonName>& second) {
  if (!first || !second || first->family != second->family || first->given.size() != second->given.size()) {
    return false;
  }
  for (std::size_t i = 0; i < first->given.size(); ++i) {
    if (!compatible_given_names(first->given[i], second->given[i])) return false;
  }
  return true;
}

// The two person-name rules; both need both names split, with one family name.
bool same_split_name(const std::optional<PersonName>& a, const std::optional<PersonName>& b) {
  return same_split_person_name(a, b) || abbreviated_given_names(a, b);
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  return marker_slug(a) == marker_slug(b) || same_split_name(split_person_name(a), split_person_name(b));
}

bool looks_like_person_name(std::string_view text) {
  return text.find('@') == std::string_view::npos && split_person_name(text).has_value();
}

void SameNameIndex::add(std::string_view name) {
  const std::size_t position = names_.size();
  Forms& forms = names_.emplace_back(Forms{marker_slug(name), split_person_name(name)});
  by_slug_[forms.slug].push_back(position);
  // A name that does not split can be found by its slug only.
  if (forms.person) by_family_[forms.person->family].push_back(position);
}

std::vector<std::size_t> SameNameIndex::matches(std::string_view name) const {
  const std::string slug = marker_slug(name);
  const std::optional<PersonName> person = split_person_name(name);
  std::vector<std::size_t> found;
  if (auto same_slug = by_slug_.find(slug); same_slug != by_slug_.end()) found = same_slug->second;
  if (person) {
    if (auto family = by_family_.find(person->family); family != by_family_.end()) {
      for (std::size_t position : family->second) {
        // Names with the same slug are already in `found`; skipping them keeps each position
        // listed once.
        if (names_[position].slug != slug && same_split_name(names_[position].person, person)) {
          found.push_back(position);
        }
      }
    }
  }
  // Slug matches come before family matches in the list, so ascending order has to be restored.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace ovik_kl::d2
