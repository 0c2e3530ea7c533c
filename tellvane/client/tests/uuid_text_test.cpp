/*
 * Runs canonical_uuid_text over one table of texts and wanted results. The accepted rows vary the
 * case, hyphens, braces and URN prefix; the refused ones are a digit short, misplace a hyphen,
 * hold a "g", leave a brace open or carry no digits.
 */
#include "tellvane/client/src/uuid_text.hpp"

#include <gtest/gtest.h>

namespace tellvane {
namespace {

TEST(UuidText, EveryStandardFormGivesTheHyphenatedLowerCaseForm) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const struct {
    std::string_view text;
    std::optional<std::string> want;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", canonical},
      {"0F8FAD5BD9CB469FA16570867728950E", canonical},
      {"{0F8FAD5B-D9CB-469F-A165-70867728950E}", canonical},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", canonical},
      {"urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}", canonical},
      {"0f8fad5b-d9cb-469f-a165-70867728950", std::nullopt},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", std::nullopt},
      {"0g8fad5b-d9cb-469f-a165-70867728950e", std::nullopt},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt},
      {"urn:uuid:", std::nullopt},
      {"", std::nullopt},
  };
  // All rows share this check, so a failure prints the input to tell which one broke.
  for (const auto& c : cases) EXPECT_EQ(canonical_uuid_text(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tellvane
