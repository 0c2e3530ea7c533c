// The ingest door as the hosts reach it: through the engine, with the door as the
// surface's follow-up hook and its status in `health`.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "kl/ai/model_client.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/door_state.hpp"
#include "kl/d2/ingest_door.hpp"
#include "kl/d2/surface.hpp"
#include "kl/engine/engine.hpp"

namespace ovik_kl::engine {
namespace {

using ovik_kl::testing::TempDir;

// The door refuses a keyless engine but never calls the model itself.
class SilentClient final : public ai::ModelClient {
 public:
  std::string name() const override { return "test"; }
  std::string model() const override { return "test-model"; }
  bool is_openai_compatible() const override { return true; }
  boost::asio::awaitable<ai::RawCallResult> call(boost::json::value) const override {
    throw std::logic_error("the ingest door made a model call");
  }
};

struct DoorEngine {
  TempDir dir;
  std::shared_ptr<d2::FollowUpState> status = std::make_shared<d2::FollowUpState>();
  std::shared_ptr<d2::IngestDoor> door = std::make_shared<d2::IngestDoor>(status);
  std::shared_ptr<Engine> engine;

  explicit DoorEngine(std::shared_ptr<ai::ModelClient> model) {
    core::BootOptions options;
    options.clock = [] { return js::EpochMs{1705312800000}; };
    options.empty_start = true;
    options.model = model;
    options.follow_up_state = status;
    options.follow_up_hook = door;
    options.attach_surface = d2::surface_attach();
    std::string lock_path = dir.file("log.jsonl.lock");
    auto lock = core::fsl::acquire_ledger_lock(lock_path);
    if (!lock) throw std::runtime_error("lock");
    auto runtime = core::boot(dir.path().string(), options, false);
    if (!runtime) throw std::runtime_error("boot: " + runtime.error().display());
    engine = Engine::create(std::move(*runtime), std::move(*lock), lock_path, std::move(model));
  }
};

d2::IngestBatch one_mail_batch() {
  d2::IngestBatch batch;
  batch.source = "gmail";
  batch.mails.push_back(d2::make_ingest_mail("mail", "Plan", "Subject: Plan\n\nLet us meet on Friday.", {}));
  return batch;
}

TEST(EngineIngest, KeylessEngineRefusesAndWritesNothing) {
  DoorEngine opened(nullptr);
  const std::uint64_t before = opened.engine->shared_slot();
  auto receipt = opened.engine->ingest_batch(one_mail_batch());
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error().display(), "this call needs a model and the engine is keyless");
  EXPECT_EQ(opened.engine->shared_slot(), before);
}

TEST(EngineIngest, BatchLandsAndTheFollowUpStatusShowsInHealth) {
  DoorEngine opened(std::make_shared<SilentClient>());
  auto receipt = opened.engine->ingest_batch(one_mail_batch());
  ASSERT_TRUE(receipt.has_value()) << receipt.error().display();
  EXPECT_EQ(receipt->accepted, 1u);
  EXPECT_EQ(receipt->head, opened.engine->shared_slot());

  auto health = opened.engine->health();
  ASSERT_TRUE(health.has_value());
  ASSERT_TRUE(health->follow_up.has_value());
  EXPECT_EQ(health->follow_up->phase, d2::FollowUpPhase::queued);
  EXPECT_EQ(health->follow_up->queued, 1u);
  EXPECT_FALSE(health->keyless);

  // A background fault becomes the status's failure record, charged to the phase.
  opened.engine->record_job_fault(std::make_exception_ptr(std::runtime_error("index out of range")));
  health = opened.engine->health();
  ASSERT_TRUE(health.has_value() && health->follow_up && health->follow_up->failure);
  EXPECT_EQ(health->follow_up->failure->phase, d2::FollowUpPhase::queued);
  EXPECT_EQ(health->follow_up->failure->message, "the pass stopped on an internal fault: index out of range. Its work stays pending and the next "
            "ingest or restart runs it again.");
}

TEST(EngineIngest, ReadOnlyEngineRefusesBeforeTheLock) {
  DoorEngine writer(nullptr);
  std::string lock_path = writer.dir.file("log.jsonl.lock");
  core::BootOptions options;
  options.attach_surface = d2::surface_attach();
  auto runtime = core::boot(writer.dir.path().string(), options, true);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  auto reader = Engine::create(std::move(*runtime), std::nullopt, lock_path, std::make_shared<SilentClient>());
  auto receipt = reader->ingest_batch(one_mail_batch());
  ASSERT_FALSE(receipt.has_value());
  EXPECT_EQ(receipt.error().display(),
            "the knowledge layer is open read-only: writes go through the process that holds " + lock_path);
}

}  // namespace
}  // namespace ovik_kl::engine
