#pragma once
// Rows from JSON text, for tests.

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kl/core/fsl/row.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::testing {

inline core::fsl::Row parse_row(std::string_view text) {
  auto row = js::parse_json_object(text);
  EXPECT_TRUE(row.has_value()) << text;
  return row ? std::move(*row) : core::fsl::Row{};
}

inline core::fsl::SharedRow shared_row(std::string_view text) {
  return core::fsl::make_stored_row(parse_row(text));
}

// The row as its writer built it, without the members the writer stamps ("_" first).
inline std::string payload_text(core::fsl::RowView row) {
  core::fsl::Row payload;
  for (const auto& member : row) {
    if (!member.key().starts_with('_')) payload.emplace(member.key(), member.value().to_json());
  }
  return js::js_stringify(payload);
}

}  // namespace ovik_kl::testing
