#include "app/src/lib/production_identifier.hpp"

#include <cstddef>

namespace zelto::lib {
namespace {

char fold_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_production_identifier(std::string_view identifier) {
  if (identifier.size() != kProductionIdentifier.size()) return false;
  for (std::size_t i = 0; i < identifier.size(); ++i) {
    if (fold_ascii_letter(identifier[i]) != kProductionIdentifier[i]) return false;
  }
  return true;
}

}  // namespace zelto::lib
