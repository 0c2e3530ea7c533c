// The answers a read takes from the ledger: those an earlier read recorded for the same
// model, operation and messages, each once and in recorded order; never one recorded
// during the read itself, nor one an abstention has already answered. And where the
// stages of a read that was cut off began.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kl/ai/extraction.hpp"
#include "kl/ai/host.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/follow_up/identity_pass.hpp"
#include "kl/d2/read/recorded_answers.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/engine/tests/support/test_engine.hpp"

namespace ovik_kl::d2 {
namespace {

constexpr std::string_view kIntent = "d2-identity-v4-prospect-mail-1";

ai::WorkerCall stage_call(std::string user, std::string_view operation) {
  ai::WorkerCall call;
  call.max_tokens = 4096;
  call.system = "You recognize IDENTITY MARKERS.";
  call.user = std::move(user);
  call.request = ai::build_model_call_request("d2-recognizer", kIntent, operation, {});
  return call;
}

ai::WorkerCall identity_call(std::string user) { return stage_call(std::move(user), "d2.read-identity"); }

struct RecordedWorld {
  std::shared_ptr<ai::testing::ScriptedClient> client = std::make_shared<ai::testing::ScriptedClient>();
  engine::testing::TestEngine test{engine::testing::TestEngineOptions().with_model(client)};

  ai::WorkerConfig worker(std::string model = "scripted-model") const {
    ai::WorkerOptions options;
    options.attempts = 1;
    return ai::WorkerConfig::make("openai", std::move(model), client, std::move(options));
  }
  std::uint64_t rows() {
    std::uint64_t count = 0;
    test.engine->engine_lock_run([&](core::KlRuntime& runtime) { count = runtime.log->count(); });
    return count;
  }
  // The call as the worker makes it, leaving its trace rows; its answer's text.
  std::string ask(const ai::WorkerCall& call, std::string_view content) {
    client->push(ai::testing::reply_status(200, ai::testing::chat_answer(content)));
    auto answer = ai::testing::run_task(ai::run_model_call(call, worker(), ai::engine_runtime_host(test.engine)));
    return answer ? answer->text : "failed: " + ai::fmt_ai_error(answer.error());
  }
  // The `_seq` of the prompt row of the newest call, the stamp a read leaves on its mail,
  // and where the stages of the read that never stamped its mail began.
  std::uint64_t last_prompt_seq() {
    std::uint64_t seq = 0;
    test.engine->engine_lock_run([&](core::KlRuntime& runtime) {
      seq = core::fsl::row_seq(*core::fsl::rows_of_schema(runtime.log->index(), "ai-prompt").back());
    });
    return seq;
  }
  void stamp(std::string_view ref) {
    test.engine->engine_lock_run([&](core::KlRuntime& runtime) {
      RowDraft draft(identity_pass_key(ref), "identity-pass", "d2-identity-mint", core::fsl::Epistemic::derived);
      draft.projection_version = 4;
      draft.payload["artifact_ref"] = ref;
      draft.payload["worker_provider"] = "openai";
      ASSERT_TRUE(write_derived_row(runtime, std::move(draft)));
    });
  }
  std::optional<std::uint64_t> cut_read() {
    std::optional<std::uint64_t> seq;
    test.engine->engine_lock_run([&](core::KlRuntime& runtime) { seq = unfinished_read_stages(runtime.log->index()); });
    return seq;
  }
  std::optional<std::string> take(RecordedAnswers& recorded, const ai::WorkerCall& call,
                                  std::string model = "scripted-model") {
    std::optional<ai::WorkerAnswer> answer;
    test.engine->engine_lock_run([&](core::KlRuntime& runtime) { answer = recorded.take(runtime, call, worker(model)); });
    if (!answer) return std::nullopt;
    return answer->text;
  }
};

TEST(RecordedAnswers, AnEarlierReadsAnswersAreTakenInOrderOnceEachForTheSameModelAndText) {
  RecordedWorld world;
  const ai::WorkerCall call = identity_call("=== ref=mail-1 ===\nHello");
  ASSERT_EQ(world.ask(call, R"({"markers":[]})"), R"({"markers":[]})");
  ASSERT_EQ(world.ask(call, R"({"markers":[],"merges":[]})"), R"({"markers":[],"merges":[]})");
  const std::uint64_t read_began = world.rows();

  RecordedAnswers recorded(read_began);
  EXPECT_EQ(world.take(recorded, call), R"({"markers":[]})");
  EXPECT_EQ(world.take(recorded, call), R"({"markers":[],"merges":[]})");
  EXPECT_EQ(world.take(recorded, call), std::nullopt);

  // Another model, another text of the same batch, or answers recorded after the read
  // began are never taken.
  RecordedAnswers again(read_began);
  EXPECT_EQ(world.take(again, call, "another-model"), std::nullopt);
  EXPECT_EQ(world.take(again, identity_call("=== ref=mail-1 ===\nHello again")), std::nullopt);
  RecordedAnswers earlier(read_began - 1);
  EXPECT_EQ(world.take(earlier, call), R"({"markers":[]})");
  EXPECT_EQ(world.take(earlier, call), std::nullopt);
  EXPECT_TRUE(world.client->requests().size() == 2u);
}

TEST(RecordedAnswers, AnAnswerTheBatchAbstainedOnIsAskedAgain) {
  RecordedWorld world;
  const ai::WorkerCall call = identity_call("=== ref=mail-1 ===\nHello");
  ASSERT_EQ(world.ask(call, "no json here"), "no json here");
  world.test.register_schemas({"ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
  world.test.engine->engine_lock_run([&](core::KlRuntime& runtime) {
    Abstention abstention{AbstentionStage::recognition, AbstentionReason::unclassifiable_form, "identity:mail-1",
                          "no identity answer", "openai", std::nullopt};
    ASSERT_TRUE(record_abstention(runtime, kIntent, abstention, true).has_value());
  });
  RecordedAnswers recorded(world.rows());
  EXPECT_EQ(world.take(recorded, call), std::nullopt);

  // What the model answers after the abstention is an answer of its own.
  ASSERT_EQ(world.ask(call, R"({"markers":[]})"), R"({"markers":[]})");
  RecordedAnswers later(world.rows());
  EXPECT_EQ(world.take(later, call), R"({"markers":[]})");
}

TEST(RecordedAnswers, TheStagesOfAReadThatNeverStampedItsMailBeginAtItsFirstIdentityPromptAfterTheNewestStamp) {
  RecordedWorld world;
  EXPECT_EQ(world.cut_read(), std::nullopt);

  // A read that has asked for identities and claims and stamped nothing yet.
  world.ask(identity_call("=== ref=mail-1 ===\nHello"), R"({"markers":[]})");
  const std::uint64_t first_identity = world.last_prompt_seq();
  world.ask(stage_call("=== ref=mail-1 ===\nHello, claims", "d2.read-mail"), R"({"claims":[]})");
  world.ask(identity_call("=== ref=mail-2 ===\nHello"), R"({"markers":[]})");
  EXPECT_EQ(world.cut_read(), first_identity);

  // Once a read stamps its mail, its calls are those of a read that ended; calls after
  // the stamp that are no identity stage's (a later pass's) begin no read.
  world.stamp("mail-1");
  EXPECT_EQ(world.cut_read(), std::nullopt);
  world.ask(stage_call("=== ref=mail-3 ===\nHello, claims", "d2.read-mail"), R"({"claims":[]})");
  EXPECT_EQ(world.cut_read(), std::nullopt);
  world.ask(identity_call("=== ref=mail-3 ===\nHello"), R"({"markers":[]})");
  EXPECT_EQ(world.cut_read(), world.last_prompt_seq());
}

}  // namespace
}  // namespace ovik_kl::d2
