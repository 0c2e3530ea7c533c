// Compares the ECMAScript value rules with what Node answered for the same inputs
// (data/golden.jsonl, written by scripts/golden-corpus.js), byte for byte.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/js/collate.hpp"
#include "kl/js/date.hpp"
#include "kl/js/json.hpp"
#include "kl/js/number.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::js {
namespace {

// The records of the golden file grouped by their "kind".
const std::map<std::string, std::vector<json::object>>& golden_records() {
  // Built on the first call and shared by the tests after it. If loading throws, the static stays
  // uninitialized and the next call tries again.
  static const auto records = [] {
    std::map<std::string, std::vector<json::object>> by_kind;
    // The path starts from this source file, so the working directory does not matter as long as
    // the compiler was given an absolute path. Binary mode keeps line ends from being translated.
    std::ifstream file((std::filesystem::path(__FILE__).parent_path() / "data").string() + "/golden.jsonl", std::ios::binary);
    if (!file) throw std::runtime_error("cannot open golden.jsonl");
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
      ++number;
      auto record = parse_json_object(line);
      // A line that does not parse stops the load, so a damaged corpus cannot pass with fewer
      // records.
      if (!record) throw std::runtime_error("golden.jsonl line " + std::to_string(number) + ": " + record.error());
      const std::string kind(record->at("kind").as_string());
      by_kind[kind].push_back(std::move(*record));
    }
    return by_kind;
  }();
  return records;
}

// Runs `check` on every record of a kind; it answers the mismatch text or "".
template <typename Check>
void expect_all_match(const std::string& kind, Check check) {
  const auto& all = golden_records();
  const auto found = all.find(kind);
  // A kind without records fails here instead of passing with nothing compared. The assertion
  // returns from this helper only, not from the test that called it.
  ASSERT_NE(found, all.end()) << "no " << kind << " records";
  std::vector<std::string> mismatches;
  for (const auto& record : found->second) {
    std::string mismatch = check(record);
    if (!mismatch.empty()) mismatches.push_back(std::move(mismatch));
  }
  std::string shown;
  // At most 20 mismatches are printed, but the message still gives the full count.
  for (std::size_t i = 0; i < mismatches.size() && i < 20; ++i) shown += "\n  " + mismatches[i];
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " of " << found->second.size() << " " << kind
                                  << " records differ from Node:" << shown;
}

std::string text_of(const json::object& record, std::string_view field) {
  return std::string(record.at(field).as_string());
}

std::string differs(const std::string& input, const std::string& got, const std::string& expected) {
  if (got == expected) return "";
  return input + ": got " + got + ", Node gives " + expected;
}

TEST(Golden, NumberToStringAndStringifyOfDoubles) {
  expect_all_match("number", [](const json::object& record) {
    const std::string bits = text_of(record, "bits");
    // The double travels as the hex of its 64 bits, so no decimal parsing can alter it:
    // 3ff0000000000000 becomes 1.0, with the text "1".
    const double value = std::bit_cast<double>(std::stoull(bits, nullptr, 16));
    const std::string expected = text_of(record, "text");
    std::string mismatch = differs("bits " + bits, js_number_to_string(value), expected);
    // NaN and the infinities are left out because JSON writes them as null, which differs from
    // their number text. An earlier mismatch is kept, not overwritten.
    if (mismatch.empty() && std::isfinite(value)) {
      mismatch = differs("stringify of bits " + bits, js_stringify(json::value(value)), expected);
    }
    return mismatch;
  });
}

TEST(Golden, StringifyOfParsedText) {
  expect_all_match("stringify", [](const json::object& record) {
    const std::string text = text_of(record, "text");
    const auto parsed = parse_json(text);
    // A text that fails to parse counts as a mismatch and is not skipped.
    if (!parsed) return text + ": " + parsed.error();
    return differs(text, js_stringify(*parsed), text_of(record, "json"));
  });
}

TEST(Golden, StringToNumber) {
  expect_all_match("to_number", [](const json::object& record) {
    const std::string text = text_of(record, "text");
    const double number = js_string_to_number(text);
    std::string got = js_number_to_string(number);
    // Negative zero prints as "0", so its sign is marked on both sides: the input "-0" has to give
    // "0 (-0)".
    if (number == 0 && std::signbit(number)) got += " (-0)";
    std::string expected = text_of(record, "number");
    if (record.at("negative_zero").as_bool()) expected += " (-0)";
    return differs("'" + text + "'", got, expected);
  });
}

TEST(Golden, IsoString) {
  expect_all_match("iso", [](const json::object& record) {
    const json::value& ms = record.at("ms");
    // The parsed number may be held as signed or unsigned. as_uint64 throws for a double, so a
    // fractional time fails the test and is not rounded.
    const EpochMs time = ms.is_int64() ? ms.get_int64() : static_cast<EpochMs>(ms.as_uint64());
    const auto iso = js_iso_string(time);
    const json::value& expected = record.at("iso");
    // A time without an ISO form is null in the record and an empty result here; both become
    // "nothing" so that they compare equal.
    return differs(std::to_string(time), iso ? *iso : "nothing",
                   expected.is_null() ? "nothing" : std::string(expected.as_string()));
  });
}

TEST(Golden, RootCollationSign) {
  expect_all_match("collate", [](const json::object& record) {
    const std::string a = text_of(record, "a");
    const std::string b = text_of(record, "b");
    const auto order = root_collator_compare(a, b);
    // Only the direction of the order is compared, so it is reduced to -1, 0 or 1 first.
    const int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
    return differs("'" + a + "' vs '" + b + "'", std::to_string(sign),
                   std::to_string(record.at("sign").to_number<int>()));
  });
}

TEST(Golden, RowHash) {
  expect_all_match("row_hash", [](const json::object& record) {
    const std::string text = text_of(record, "row");
    const auto row = parse_json_object(text);
    if (!row) return text + ": " + row.error();
    // The row is cut to 80 bytes just for the message; the hash covers the whole parsed row.
    return differs(text.substr(0, 80) + "...", core::fsl::row_hash(*row), text_of(record, "hash"));
  });
}

}  // namespace
}  // namespace ovik_kl::js
