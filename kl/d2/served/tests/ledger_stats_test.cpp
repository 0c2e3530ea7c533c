#include "kl/d2/served/ledger_stats.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ovik_kl::d2
