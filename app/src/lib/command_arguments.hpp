#pragma once
// The text of a page command whose argument does not fit: the same words for every
// command the page sends.

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::lib {

/// "invalid args `<key>` for command `<command>`: <reason>".
inline std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

/// The reason given for an argument that is no integer of the signed 64-bit range.
inline constexpr std::string_view kInt64ArgumentReason =
    "expected an integer from -9223372036854775808 to 9223372036854775807, or null";

/// A JSON integer in the signed 64-bit range; a number written with a fraction or an
/// exponent reads as a double and is none, whatever its value.
inline std::optional<std::int64_t> json_int64_of(const boost::json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get_uint64());
  }
  return std::nullopt;
}

/// A JSON array whose every element is a text, as those texts; anything else is none.
inline std::optional<std::vector<std::string>> json_texts_of(const boost::json::value& value) {
  const auto* array = value.if_array();
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(array->size());
  for (const auto& element : *array) {
    if (!element.is_string()) return std::nullopt;
    texts.emplace_back(element.get_string());
  }
  return texts;
}

}  // namespace zelto::lib
