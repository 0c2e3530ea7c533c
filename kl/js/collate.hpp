#pragma once
// The root collation (CLDR root order, tertiary strength, canonical equivalence), as
// ECMAScript a.localeCompare(b) gives it with the root locale and default options.

#include <compare>
#include <string_view>

namespace ovik_kl::js {

/// Compares two UTF-8 texts with the process-wide root collator. Safe from any thread.
std::weak_ordering root_collator_compare(std::string_view a, std::string_view b);

}  // namespace ovik_kl::js
