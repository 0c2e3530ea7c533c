#pragma once
// The text of a page command whose argument does not fit: the same words for every
// command the page sends.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace zelto::lib {

/// "invalid args `<key>` for command `<command>`: <reason>".
inline std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace zelto::lib
