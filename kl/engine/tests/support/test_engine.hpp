#pragma once
// An engine over a fresh ledger in a temp folder, opened the way a program opens one:
// under the ledger lock, with the d2 surface attached and an ingest door as its
// follow-up hook (unless a test asks for a bare ledger).

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "kl/ai/model_client.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/fsl/lock.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/engine/engine.hpp"
#include "kl/js/date.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::engine::testing {

/// A model client that must never be called: it makes an engine keyed for code that
/// checks for a model but is expected to make no call.
class UncalledClient final : public ai::ModelClient {
 public:
  std::string name() const override { return "test"; }
  std::string model() const override { return "test-model"; }
  bool is_openai_compatible() const override { return true; }
  boost::asio::awaitable<ai::RawCallResult> call(boost::json::value) const override {
    throw std::logic_error("a model call was made where none was expected");
  }
};

struct TestEngineOptions {
  /// The attached model client; none opens a keyless engine.
  std::shared_ptr<ai::ModelClient> model;
  /// The d2 surface with the door; off, the ledger carries the core rows only.
  bool with_surface = true;
  d2::FollowUpTimers timers{};
  /// The ledger's clock, which also stamps recorded follow-up failures.
  js::EpochMs now{1705312800000};

  TestEngineOptions& with_model(std::shared_ptr<ai::ModelClient> client) {
    model = std::move(client);
    return *this;
  }
  TestEngineOptions& without_surface() {
    with_surface = false;
    return *this;
  }
  TestEngineOptions& with_timers(d2::FollowUpTimers value) {
    timers = value;
    return *this;
  }
  TestEngineOptions& at(js::EpochMs value) {
    now = value;
    return *this;
  }
};

struct TestEngine {
  ovik_kl::testing::TempDir dir;
  std::shared_ptr<d2::FollowUpState> status;
  std::shared_ptr<d2::IngestDoor> door;
  std::shared_ptr<Engine> engine;
  /// The engine clock's time as an ISO text.
  std::string now_text;

  explicit TestEngine(TestEngineOptions options = {}) {
    const js::EpochMs now = options.now;
    core::BootOptions boot_options;
    boot_options.clock = [now] { return now; };
    boot_options.empty_start = true;
    boot_options.model = options.model;
    if (options.with_surface) {
      status = std::make_shared<d2::FollowUpState>(core::EngineClock([now] { return now; }));
      door = std::make_shared<d2::IngestDoor>(status, options.timers);
      boot_options.follow_up_state = status;
      boot_options.follow_up_hook = door;
      boot_options.attach_surface = d2::surface_attach();
    }
    std::string lock_path = dir.file("log.jsonl.lock");
    auto lock = core::fsl::acquire_ledger_lock(lock_path);
    if (!lock) throw std::runtime_error("the test ledger's lock is taken");
    auto runtime = core::boot(dir.path().string(), boot_options, false);
    if (!runtime) throw std::runtime_error("boot: " + runtime.error().display());
    engine = Engine::create(std::move(*runtime), std::move(*lock), lock_path, std::move(options.model));
    now_text = js::js_iso_string(now).value_or("");
  }

  /// Registers the row kinds of the embedded schema table's symbols ("ARTIFACT_V1", ...),
  /// as a writer registers them before its first row.
  void register_schemas(std::initializer_list<std::string_view> symbols) {
    engine->engine_lock_run([&](core::KlRuntime& runtime) {
      for (std::string_view symbol : symbols) {
        if (!d2::write_row(runtime, d2::schema_definition_of(symbol), "test-schema-reg"))
          throw std::runtime_error("schema registration failed: " + std::string(symbol));
      }
    });
  }

  /// Appends a row of `kind` under `key` with the members of the JSON object text through
  /// the engine's write gate, stamped at the engine's clock as a writer stamps it.
  void put_row(std::string_view key, std::string_view kind, std::string_view members_json,
               core::fsl::Epistemic epistemic = core::fsl::Epistemic::observed, std::uint64_t version = 1) {
    engine->engine_lock_run([&](core::KlRuntime& runtime) {
      core::fsl::Row row = core::fsl::stamped_row(key, kind, version, runtime.dispatcher.actor_id(), now_text,
                                                  "test-intent", epistemic);
      auto members = js::parse_json(members_json);
      if (!members || !members->is_object()) throw std::runtime_error("fixture members are no JSON object");
      for (auto& member : members->as_object()) row[member.key()] = member.value();
      auto written = core::gate_write(*runtime.log, std::move(row));
      if (!written) throw std::runtime_error("fixture row " + std::string(key) + ": " + written.error().display());
    });
  }

  /// Ingests one mail through the engine, so the door holds queued mail.
  void ingest_one_mail(bool run_open = false) {
    d2::IngestBatch batch;
    batch.source = "gmail";
    batch.run_open = run_open;
    batch.mails.push_back(d2::make_ingest_mail("mail", "Plan", "Subject: Plan\n\nLet us meet on Friday.", {}));
    auto receipt = engine->ingest_batch(batch);
    if (!receipt) throw std::runtime_error("ingest: " + receipt.error().display());
  }
};

}  // namespace ovik_kl::engine::testing
