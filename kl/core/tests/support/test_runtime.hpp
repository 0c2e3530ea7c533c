#pragma once
// A booted runtime on a fresh temp folder for the tests above the ledger: an empty start, a clock that
// stands still at a time the test may move (or make invalid), no surface attached, and
// the row kinds a test writes registered on the ledger as the surface would.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/boot.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/date.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::testing {

/// 2024-01-15T10:00:00.000Z.
inline constexpr js::EpochMs kTestNow = 1705312800000;
inline constexpr std::string_view kTestNowText = "2024-01-15T10:00:00.000Z";
/// One millisecond past the last instant that has ISO text.
inline constexpr js::EpochMs kInvalidTime = 8640000000000001;

class TestRuntime {
 public:
  /// By default the row kinds of delegations and their denials are registered.
  explicit TestRuntime(std::initializer_list<std::string_view> schema_symbols = {"DELEGATION_V1",
                                                                                 "AUTHORING_DENIAL_V1"})
      : now_(std::make_shared<js::EpochMs>(kTestNow)) {
    core::BootOptions options;
    options.empty_start = true;
    options.clock = [now = now_] { return *now; };
    auto booted = core::boot(dir_.path().string(), options, false);
    if (!booted) throw std::runtime_error("boot: " + booted.error().display());
    runtime_ = std::move(*booted);
    for (std::string_view symbol : schema_symbols) register_entry(symbol);
  }

  core::KlRuntime& runtime() { return *runtime_; }
  core::fsl::FslLog& log() { return *runtime_->log; }
  const std::string& actor_id() const { return runtime_->dispatcher.actor_id(); }

  /// Moves the clock that the runtime, its dispatcher and every handler context read.
  void set_now(js::EpochMs now) { *now_ = now; }

  /// Registers an entry of the embedded schema table under its own registration id.
  void register_entry(std::string_view symbol) {
    const core::schemas::SchemaEntry* entry = core::schemas::find_schema_entry(symbol);
    if (entry == nullptr) throw std::runtime_error("no schema entry " + std::string(symbol));
    register_definition(entry->definition, entry->intent_id.value_or("test-schema-reg"));
  }

  void register_definition(const core::schemas::SchemaDefinition& definition, const std::string& intent_id) {
    core::schemas::WriteContext context{actor_id(), intent_id, runtime_->clock, core::fsl::Epistemic::observed};
    auto written = core::write_with_schema(*runtime_->log, definition, context);
    if (!written) throw std::runtime_error("register " + definition.type + ": " + written.error().display());
  }

  /// Dispatches through the runtime's dispatcher as an act would: a fresh intent id and
  /// its dispatch-trace row.
  std::expected<core::DispatchReceipt, std::string> dispatch(std::string_view kind, boost::json::object payload,
                                                             std::optional<std::string> requester) {
    core::DispatchOptions options;
    options.requester = std::move(requester);
    return core::dispatch_intent(*runtime_, kind, std::move(payload), options);
  }

  /// The rows appended after the first `from` rows.
  std::vector<core::fsl::SharedRow> rows_after(std::size_t from) {
    const auto& rows = runtime_->log->rows();
    return {rows.begin() + static_cast<std::ptrdiff_t>(from), rows.end()};
  }

 private:
  TempDir dir_;
  std::shared_ptr<js::EpochMs> now_;
  std::unique_ptr<core::KlRuntime> runtime_;
};

/// The row's text as its writer built it: without the members the ledger stamps.
inline std::string written_text(core::fsl::RowView row) {
  core::fsl::Row copy = row.to_json();
  for (std::string_view field : {"_seq", "_prev_hash", "_hash"}) js::stable_erase(copy, field);
  return js::js_stringify(copy);
}

inline boost::json::object object_of(std::string_view text) {
  auto parsed = js::parse_json_object(text);
  if (!parsed) throw std::runtime_error("test JSON: " + parsed.error());
  return std::move(*parsed);
}

}  // namespace ovik_kl::testing
