/*
 * Reads environment variables and trims setting texts through two shared helpers, adding only the
 * rule for when a text counts.
 */
#include "app/src/kl/kl_env.hpp"

#include "app/src/lib/env_text.hpp"
#include "kl/js/text.hpp"

namespace zelto::kl {

std::optional<std::string> kl_env_text(const char* name) { return lib::env_text(name); }

std::string_view trim_white_space(std::string_view text) { return ovik_kl::js::trim_unicode_white_space(text); }

std::optional<std::string> counted_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_white_space(*text);
  // White space alone gives none, while "  a b " gives "a b".
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace zelto::kl
