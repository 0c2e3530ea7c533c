#pragma once
// Upstream rows for the typed readers' tests, written through the real gate under the
// real schemas, so a fixture cannot hold a row that writers could not store.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2::testing {

class ReaderLedger {
 public:
  explicit ReaderLedger(std::initializer_list<std::string_view> schema_symbols) : runtime_(std::initializer_list<std::string_view>{}) {
    for (std::string_view symbol : schema_symbols) runtime_.register_entry(symbol);
  }

  /// Appends one row of `schema`/`version` under `key` with the members of a JSON object
  /// text, and gives the stored row.
  core::fsl::SharedRow put(std::string_view schema, std::uint64_t version, std::string_view key,
                           std::string_view members, std::string_view intent_id = "test-intent-0001") {
    core::fsl::Row row = core::fsl::stamped_row(key, schema, version, runtime_.actor_id(), kTestNowText, intent_id,
                                                core::fsl::Epistemic::derived);
    for (auto& member : object_of(members)) row.emplace(member.key(), member.value());
    auto stored = core::gate_write(runtime_.log(), std::move(row));
    if (!stored) throw std::runtime_error("fixture row " + std::string(key) + ": " + stored.error().display());
    return *stored;
  }

  std::vector<core::fsl::SharedRow> current(std::string_view schema) {
    return core::fsl::current_rows_of_schema(runtime_.log().index(), schema);
  }
  std::vector<core::fsl::SharedRow> all(std::string_view schema) {
    return core::fsl::rows_of_schema(runtime_.log().index(), schema);
  }

  TestRuntime& runtime() { return runtime_; }

 private:
  TestRuntime runtime_;
};

}  // namespace ovik_kl::d2::testing
