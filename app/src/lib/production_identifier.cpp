#include "app/src/lib/production_identifier.hpp"

#include "kl/js/ascii_case.hpp"

namespace zelto::lib {

bool is_production_identifier(std::string_view identifier) {
  // The constant is all lower case, so folding both sides is folding the given one.
  return ovik_kl::js::equals_ignoring_ascii_case(identifier, kProductionIdentifier);
}

}  // namespace zelto::lib
