// The state database's key-value table on a real temporary file with SQLite's default
// journal: one get, one set (an overwrite, so the table keeps its size) and one list of
// the whole table, each on tables of 50 and 500 rows. A get or a set goes through the
// primary key, so it should cost about the same at both sizes; a list reads every row.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/src/store/state_db.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace {

namespace store = zelto::store;

struct KvTable {
  explicit KvTable(std::int64_t rows) {
    auto opened = store::open_kv_store(dir.path() / "zelto-state.db");
    if (!opened) throw std::runtime_error(opened.error());
    db = std::move(*opened);
    for (std::int64_t i = 0; i < rows; ++i) {
      boost::json::object value;
      value.emplace("cursor", "c-" + std::to_string(i));
      value.emplace("runs", i);
      value.emplace("ok", true);
      if (auto set = store::kv_store_set(*db, key(i), value); !set) throw std::runtime_error(set.error());
    }
  }

  static zelto::runner::StateKey key(std::int64_t i) { return {"sources", "gmail-" + std::to_string(i), "state"}; }

  ovik_kl::testing::TempDir dir;
  std::unique_ptr<store::StateDb> db;
};

void BM_KvStoreGet(benchmark::State& state) {
  KvTable table(state.range(0));
  const auto key = KvTable::key(state.range(0) / 2);
  for (auto _ : state) {
    auto value = store::kv_store_get(*table.db, key);
    if (!value || !*value) state.SkipWithError("the row was not read");
    benchmark::DoNotOptimize(value);
  }
}

void BM_KvStoreSet(benchmark::State& state) {
  KvTable table(state.range(0));
  const auto key = KvTable::key(state.range(0) / 2);
  std::int64_t n = 0;
  for (auto _ : state) {
    boost::json::object value;
    value.emplace("cursor", "c-next");
    value.emplace("runs", ++n);
    if (auto set = store::kv_store_set(*table.db, key, value); !set) state.SkipWithError(set.error().c_str());
  }
}

void BM_KvStoreList(benchmark::State& state) {
  KvTable table(state.range(0));
  for (auto _ : state) {
    auto entries = store::kv_store_list(*table.db, {"sources"});
    if (!entries || entries->size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("the list missed rows");
    }
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_KvStoreGet)->Arg(50)->Arg(500);
BENCHMARK(BM_KvStoreSet)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KvStoreList)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
