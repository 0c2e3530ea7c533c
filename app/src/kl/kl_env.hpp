#pragma once
// How the knowledge layer's host reads its environment variables and the texts of its
// settings: a variable that is unset or not valid UTF-8 counts as unset, and a setting
// counts only when something is left after trimming Unicode white space.

#include <optional>
#include <string>
#include <string_view>

namespace zelto::kl {

/// The variable's value, read now; none when unset or not valid UTF-8.
std::optional<std::string> kl_env_text(const char* name);

/// The text without Unicode White_Space at either end (the text must be valid UTF-8).
std::string_view trim_white_space(std::string_view text);

/// The trimmed text when something is left of it, else none.
std::optional<std::string> counted_text(std::optional<std::string_view> text);

}  // namespace zelto::kl
