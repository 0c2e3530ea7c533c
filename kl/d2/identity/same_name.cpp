#include "kl/d2/identity/same_name.hpp"

#include <optional>

#include "kl/d2/identity/identity_fold.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

bool compatible_given_names(std::string_view x, std::string_view y) {
  if (x.empty() || y.empty()) return false;
  const std::string_view shorter = x.size() <= y.size() ? x : y;
  const std::string_view longer = x.size() <= y.size() ? y : x;
  return js::utf16_length(shorter) >= 3 && longer.starts_with(shorter);
}

bool abbreviated_given_names(std::string_view a, std::string_view b) {
  const std::optional<PersonName> first = split_person_name(a);
  if (!first) return false;
  const std::optional<PersonName> second = split_person_name(b);
  if (!second || first->family != second->family || first->given.size() != second->given.size()) return false;
  for (std::size_t i = 0; i < first->given.size(); ++i) {
    if (!compatible_given_names(first->given[i], second->given[i])) return false;
  }
  return true;
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  return marker_slug(a) == marker_slug(b) || same_person_name(a, b) || abbreviated_given_names(a, b);
}

bool looks_like_person_name(std::string_view text) {
  return text.find('@') == std::string_view::npos && split_person_name(text).has_value();
}

}  // namespace ovik_kl::d2
