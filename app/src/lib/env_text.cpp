#include "app/src/lib/env_text.hpp"

#include <cstdlib>

#include "kl/js/utf16.hpp"

namespace zelto::lib {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !ovik_kl::js::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

EnvReader process_env() { return [](const char* name) { return env_text(name); }; }

}  // namespace zelto::lib
