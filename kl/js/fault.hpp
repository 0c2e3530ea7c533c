#pragma once
// Internal faults: a broken invariant of the program itself (never a user's input).
// They travel as exceptions to the nearest task boundary, which records them.

#include <stdexcept>
#include <string>

namespace ovik_kl {

class InternalFault : public std::logic_error {
 public:
  explicit InternalFault(const std::string& message) : std::logic_error(message) {}
};

}  // namespace ovik_kl
