/*
 * Keeps shared values by type behind a reader-writer lock. The header's templates erase the type
 * before put and restore it after find, so key and cast must name the same type.
 */
#include "app/src/webshell/state_registry.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace zelto::webshell {

std::string state_not_managed_text(std::string_view type_name) {
  std::string text = "state not managed: ";
  text += type_name;
  return text;
}

std::string readable_type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? std::string(demangled) : std::string(type.name());
  // __cxa_demangle allocates with malloc, hence free; a null result is fine here too.
  std::free(demangled);
  return name;
}

bool StateRegistry::put(std::type_index type, std::shared_ptr<void> state) {
  if (!state) return false;
  std::unique_lock lock(mutex_);
  // emplace leaves an existing entry alone, so a second put for a type answers false.
  return states_.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
  std::shared_lock lock(mutex_);
  const auto found = states_.find(type);
  return found == states_.end() ? nullptr : found->second;
}

}  // namespace zelto::webshell
