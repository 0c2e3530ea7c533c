#pragma once
// JSON helpers shared by the runner's tests: texts parsed as the state store parses what
// it stored, and records in their compact written text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "kl/js/compact_json.hpp"
#include "kl/js/json.hpp"
#include "kl/js/strict_json.hpp"

namespace zelto::testing {

/// `text` parsed as a stored text is: a repeated key keeps its first place and its last
/// value, and 7.0 stays a float.
inline boost::json::value stored_json(std::string_view text) {
  auto value = ovik_kl::js::parse_strict_json(
      text, {.max_depth = ovik_kl::js::kMaxJsonDepth, .repeated = ovik_kl::js::RepeatedKey::keep_last});
  if (!value) {
    ADD_FAILURE() << "the test's JSON does not parse: " << value.error().message << " in " << text;
    return {};
  }
  return std::move(*value);
}

inline std::string compact_text(const boost::json::value& value) { return ovik_kl::js::compact_json_text(value); }
inline std::string compact_text(const boost::json::object& object) { return ovik_kl::js::compact_json_text(object); }

}  // namespace zelto::testing
