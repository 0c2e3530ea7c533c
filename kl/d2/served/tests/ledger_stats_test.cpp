#include "kl/d2/served/ledger_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kl/js/json.hpp"

namespace ovik_kl::d2 {
namespace {

core::fsl::SharedRow row(std::string_view schema, std::string_view key) {
  auto parsed = js::parse_json_object(fmt::format(R"({{"_schema":"{}","_key":"{}"}})", schema, key));
  return core::fsl::make_stored_row(std::move(*parsed));
}

TEST(LedgerStats, CountsEveryRowByKindInFirstAppearanceOrder) {
  EXPECT_EQ(ledger_stats({}).records, 0u);
  EXPECT_TRUE(ledger_stats({}).by_type.empty());

  std::vector<core::fsl::SharedRow> rows = {row("note", "n"),         row("identity-marker", "m"),
                                            row("identity-marker", "m"), row("form-recognition", "f"),
                                            row("identity-marker", "m"), row("note", "n2")};
  Stats stats = ledger_stats(rows);
  EXPECT_EQ(stats.records, 6u);
  EXPECT_EQ(stats.by_type, (std::vector<std::pair<std::string, std::uint64_t>>{
                               {"note", 2}, {"identity-marker", 3}, {"form-recognition", 1}}));
  EXPECT_EQ(stats.identities, 3u);
  EXPECT_EQ(stats.forms, 1u);
}

// A ledger long enough to be counted in ranges side by side: kinds that first appear in
// a late range, or again after a gap, keep their ledger order and whole counts.
TEST(LedgerStats, LongLedgerKeepsFirstAppearanceOrderAcrossRanges) {
  std::vector<core::fsl::SharedRow> rows;
  std::vector<std::pair<std::string, std::uint64_t>> expected;
  auto count = [&](const std::string& schema) {
    auto found = std::find_if(expected.begin(), expected.end(), [&](const auto& kind) { return kind.first == schema; });
    if (found == expected.end()) {
      expected.emplace_back(schema, 1);
    } else {
      ++found->second;
    }
  };
  for (std::size_t i = 0; i < 20000; ++i) {
    // "late" only near the end, "gap" at the start and the end, the others round robin.
    std::string schema = i >= 19990 ? "late" : (i < 3 || i > 19980) ? "gap" : fmt::format("kind-{}", (i * 7) % 13);
    rows.push_back(row(schema, fmt::format("k{}", i)));
    count(schema);
  }
  const Stats stats = ledger_stats(rows);
  EXPECT_EQ(stats.records, rows.size());
  EXPECT_EQ(stats.by_type, expected);
}

}  // namespace
}  // namespace ovik_kl::d2
