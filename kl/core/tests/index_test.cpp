#include "kl/core/fsl/index.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kl/js/json.hpp"

namespace ovik_kl::core::fsl {
namespace {

// Stamps rows the way the ledger does (`_seq` counts up) and files them in the index.
class Ledger {
 public:
  SharedRow add(std::string_view schema, std::uint64_t version, std::string_view key,
                std::string_view extra = "") {
    auto text = fmt::format(
        R"({{"_schema":"{}","_version":{},"_actor":"a","_created_at":"t","_intent_id":"i{}",)"
        R"("_epistemic":"observed","_key":"{}"{}{},"_seq":{},"_prev_hash":null,"_hash":"h"}})",
        schema, version, seq_ + 1, key, extra.empty() ? "" : ",", extra, seq_ + 1);
    auto row = js::parse_json_object(text);
    EXPECT_TRUE(row.has_value()) << text;
    ++seq_;
    auto shared = make_stored_row(std::move(*row));
    index.insert(shared);
    return shared;
  }
  FslIndex index;

 private:
  std::uint64_t seq_ = 0;
};

std::vector<std::uint64_t> seqs(const std::vector<SharedRow>& rows) {
  std::vector<std::uint64_t> out;
  for (const auto& row : rows) out.push_back(row_seq(*row));
  return out;
}

TEST(FslIndex, KeepsHistoriesPerKeyIntentTraceAndVersion) {
  Ledger ledger;
  EXPECT_TRUE(ledger.index.rows_for_key("k").empty());
  auto first = ledger.add("note", 1, "k", R"("trace_id":"t-1")");
  auto second = ledger.add("note", 1, "k", R"("trace_id":5)");
  ledger.add("note", 2, "other");

  auto history = ledger.index.rows_for_key("k");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0], first);  // the same shared row, not a copy
  EXPECT_EQ(history[1], second);
  EXPECT_EQ(latest_row_by_key(ledger.index, "k"), second);
  EXPECT_EQ(latest_row_by_key(ledger.index, "none"), nullptr);

  EXPECT_EQ(ledger.index.rows_for_intent("i1").size(), 1u);
  EXPECT_EQ(ledger.index.rows_for_trace("t-1").size(), 1u);
  EXPECT_TRUE(ledger.index.rows_for_trace("5").empty());  // a numeric trace id is not filed
  EXPECT_EQ(ledger.index.rows_of_schema_version("note", 1).size(), 2u);
  EXPECT_EQ(ledger.index.rows_of_schema_version("note", 2).size(), 1u);
}

TEST(RowQueries, RowsOfSchemaMergesAcceptedVersionsInLedgerOrder) {
  Ledger ledger;
  for (int i = 0; i < 6; ++i) ledger.add("entity-claim", i % 2 == 0 ? 1 : 6, fmt::format("c{}", i));
  ledger.add("entity-claim", 7, "unknown-version");
  ledger.add("note", 2, "n2");
  ledger.add("note", 1, "n1");
  ledger.add("project-marker", 3, "pm3");

  EXPECT_EQ(seqs(rows_of_schema(ledger.index, "entity-claim")),
            (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(seqs(rows_of_schema(ledger.index, "note")), (std::vector<std::uint64_t>{9}));
  EXPECT_TRUE(rows_of_schema(ledger.index, "project-marker").empty());
  EXPECT_TRUE(current_rows_of_schema(ledger.index, "meeting").empty());
}

TEST(RowQueries, LatestRowPerKeyKeepsFirstPositions) {
  Ledger ledger;
  ledger.add("entity-claim", 1, "A");
  ledger.add("entity-claim", 6, "B");
  ledger.add("entity-claim", 3, "A");
  EXPECT_EQ(seqs(current_rows_of_schema(ledger.index, "entity-claim")),
            (std::vector<std::uint64_t>{3, 2}));

  EXPECT_EQ(max_seq_of_schema(ledger.index, "entity-claim"), 3u);
  EXPECT_EQ(max_seq_of_schema(ledger.index, "meeting"), 0u);
  auto current = current_rows_of_schema(ledger.index, "entity-claim");
  EXPECT_EQ(last_row_seq(current), 2u);  // the list's last row, not its largest `_seq`
  EXPECT_EQ(last_row_seq({}), std::nullopt);

  EXPECT_EQ(known_schema_versions("project-suggestion").size(), 4u);
  EXPECT_EQ(known_schema_versions("whatever").size(), 1u);
}

// Every list of the index as text: the rows' `_seq`s under each key, intent, trace id
// and schema/version of the rows.
std::string index_lists(const FslIndex& index, const std::vector<SharedRow>& rows) {
  std::string out;
  std::set<std::string> shown;
  auto add = [&](std::string_view kind, std::string_view text, std::span<const SharedRow> list) {
    if (!shown.insert(fmt::format("{} {}", kind, text)).second) return;
    out += fmt::format("{} {}:", kind, text);
    for (const SharedRow& row : list) out += fmt::format(" {}", row_seq(*row));
    out += '\n';
  };
  for (const SharedRow& row : rows) {
    add("key", row_key(*row), index.rows_for_key(row_key(*row)));
    add("intent", row_intent_id(*row), index.rows_for_intent(row_intent_id(*row)));
    if (js::ValueView trace = row->if_contains("trace_id"); trace && trace->is_string()) {
      add("trace", trace->get_string(), index.rows_for_trace(trace->get_string()));
    }
    add(fmt::format("schema {}", row_version(*row)), row_schema(*row),
        index.rows_of_schema_version(row_schema(*row), row_version(*row)));
  }
  return out;
}

// Keys shared by many rows, a few trace ids, two versions of a schema.
std::vector<SharedRow> mixed_rows(Ledger& ledger) {
  std::vector<SharedRow> rows;
  for (int i = 0; i < 3000; ++i) {
    rows.push_back(ledger.add(i % 3 == 0 ? "note" : "entity-claim", 1 + i % 2, fmt::format("k{}", (i * 7) % 401),
                              i % 5 == 0 ? fmt::format(R"("trace_id":"t{}")", i % 13) : std::string()));
  }
  return rows;
}

TEST(FslIndex, BatchesFileAsRowByRowDoes) {
  Ledger ledger;
  const std::vector<SharedRow> rows = mixed_rows(ledger);
  const std::string expected = index_lists(ledger.index, rows);
  for (std::size_t batch_rows : {1u, 7u, 1000u, 3000u}) {
    SCOPED_TRACE(fmt::format("batches of {} rows", batch_rows));
    FslIndex index;
    index.insert(rows.front());  // a row filed before the batches stays first
    std::vector<FslIndex::Batch> batches((rows.size() - 1 + batch_rows - 1) / batch_rows);
    for (std::size_t i = 1; i < rows.size(); ++i) batches[(i - 1) / batch_rows].insert(rows[i]);
    index.insert_batches(batches, 3);
    EXPECT_EQ(index_lists(index, rows), expected);
  }
}

// A load filing a batch at a time takes each into the room of the one filed before, and
// fills the room it leaves: rows left behind in either room would be filed twice.
TEST(FslIndex, BatchesFiledInTheRoomOfOnesFiledBeforeFileAsRowByRowDoes) {
  Ledger ledger;
  const std::vector<SharedRow> rows = mixed_rows(ledger);
  const std::string expected = index_lists(ledger.index, rows);
  for (std::size_t batch_rows : {1u, 700u, 3000u}) {
    SCOPED_TRACE(fmt::format("batches of {} rows", batch_rows));
    FslIndex index;
    std::vector<FslIndex::Batch> filling(1);
    FslIndex::Batch room;
    for (std::size_t from = 0; from < rows.size(); from += batch_rows) {
      for (std::size_t i = from; i < std::min(rows.size(), from + batch_rows); ++i) filling[0].insert(rows[i]);
      FslIndex::take_batches(filling, room);
      index.insert_batches(filling, 1);
      std::swap(filling[0], room);
    }
    EXPECT_EQ(index_lists(index, rows), expected);
  }
}

TEST(FslIndex, TablesSizedForTheRowsStillToComeFileAsGrowingOnesDo) {
  // Enough new texts a shard for its tables to be sized ahead, in one filing or summed
  // over several small ones: unique intents, keys that come back, and the growth guessed
  // too high and too low; filed part by part, and all parts at once on threads.
  Ledger ledger;
  std::vector<SharedRow> rows;
  for (int i = 0; i < 12000; ++i) rows.push_back(ledger.add("note", 1, fmt::format("k{}", i % 7000)));
  const std::string expected = index_lists(ledger.index, rows);
  for (auto [growth, filed] : {std::pair{0.5, 6000}, {3.0, 6000}, {40.0, 6000}, {3.0, 600}, {40.0, 600}}) {
    SCOPED_TRACE(fmt::format("growth {}, {} rows a filing", growth, filed));
    FslIndex index;
    for (std::size_t from = 0; from < rows.size(); from += filed) {
      std::vector<FslIndex::Batch> batches(1);
      for (std::size_t i = from; i < from + filed; ++i) batches[0].insert(rows[i]);
      if (from == 0) {
        index.insert_batches(batches, 3, growth);
        continue;
      }
      FslIndex::take_batches(batches);
      for (std::size_t part = 0; part < FslIndex::kBatchParts; ++part) index.insert_batches_part(batches, part, growth);
    }
    EXPECT_EQ(index_lists(index, rows), expected);
  }
}

TEST(FslIndex, AListStaysWhereItIsWhileOtherKeysGrow) {
  Ledger ledger;
  auto first = ledger.add("note", 1, "held");
  std::span<const SharedRow> held = ledger.index.rows_for_key("held");
  for (int i = 0; i < 5000; ++i) ledger.add("note", 1, fmt::format("other-{}", i));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.data(), ledger.index.rows_for_key("held").data());
  EXPECT_EQ(held[0], first);
  // Every key is still found after its table grew many times, and no other.
  for (int i = 0; i < 5000; i += 97) {
    auto rows = ledger.index.rows_for_key(fmt::format("other-{}", i));
    ASSERT_EQ(rows.size(), 1u) << i;
    EXPECT_EQ(row_key(*rows[0]), fmt::format("other-{}", i));
  }
  EXPECT_TRUE(ledger.index.rows_for_key("other-5000").empty());
  EXPECT_TRUE(ledger.index.rows_for_key("").empty());
}

}  // namespace
}  // namespace ovik_kl::core::fsl
