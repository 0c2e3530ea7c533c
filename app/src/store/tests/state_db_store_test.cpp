// The runner's state-store suite, run on the SQLite binding over the holder.
#include "app/src/store/state_db_store.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "app/src/store/tests/support/state_db_support.hpp"
#include "connectors/runner/tests/state_store_suite.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::testing {
namespace {

// Members are destroyed in reverse order, so this struct gives up its share of the holder before
// the temporary folder goes.
struct SqliteStoreParts {
  ovik_kl::testing::TempDir dir;
  std::shared_ptr<store::StateDb> holder = std::make_shared<store::StateDb>();
};

StateStoreHarness make_sqlite_harness() {
  auto parts = std::make_shared<SqliteStoreParts>();
  const auto path = parts->dir.path() / "zelto-state.db";
  auto opened = store::open_kv_store(path);
  if (!opened) throw std::runtime_error(opened.error());
  // Installing takes the connection out of the opened object and into the holder, so the opened
  // object may end with this function.
  if (auto installed = store::install_state_db(*parts->holder, **opened); !installed) {
    throw std::runtime_error(installed.error());
  }
  StateStoreHarness harness;
  harness.store = std::make_shared<store::StateDbStateStore>(parts->holder);
  // A new connection is opened on each call, so the suite compares what is in the file and not
  // what the binding reports.
  harness.stored_text = [path](const StateKey& key) -> std::optional<std::string> {
    return SqlitePeek(path).value_of(kv_key_text(key));
  };
  harness.put_text = [path](const StateKey& key, const std::string& text) {
    SqlitePeek(path).put_row(kv_key_text(key), text);
  };
  harness.row_count = [path]() { return SqlitePeek(path).kv_rows().size(); };
  harness.break_store = [holder = parts->holder]() {
    // Closing the account's database is how the binding stops working in the program.
    store::close_state_db(*holder);
    return std::string(store::kNobodySignedIn);
  };
  // The lambdas hold the path or the holder but not the folder; without this reference the TempDir
  // would be destroyed when the factory returns.
  harness.keep_alive = parts;
  return harness;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StateStoreSuite,
                         ::testing::Values(StateStoreFactory{"Sqlite", make_sqlite_harness}),
                         StateStoreSuite::name_of);

}  // namespace
}  // namespace zelto::testing
