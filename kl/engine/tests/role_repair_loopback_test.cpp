// Role repair against a loopback model server reached through the real OpenAI-compatible
// client: the answer size it asks for near the end of the reading budget, and what a
// read stopped while the server holds its answer leaves on the ledger.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "connectors/runner/platform/http_platform.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/openai.hpp"
#include "kl/ai/slot.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/follow_up/role_repair.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/role_repair_rows.hpp"
#include "kl/engine/tests/support/test_engine.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace asio = boost::asio;
namespace fsl = core::fsl;

// Expected wording inside the abandoned call's raw_response. The test compares the whole JSON
// text, so this must match what the ledger holds character for character.
constexpr std::string_view kLoopbackAbandoned = "Error: the call was abandoned before its answer was recorded";

zelto::testing::ScriptedAnswer loopback_answer(std::string_view content) {
  return {200, {{"Content-Type", "application/json"}}, ai::testing::chat_answer(content)};
}

// An engine whose role repair reaches the loopback server through the real client, with
// the test mail (padded as asked) among the read's texts.
struct LoopbackRepairWorld {
  LoopbackRepairWorld() {
    test_.register_schemas({"ENTITY_CLAIM_V6", "ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
    set_mail_padding(0);
  }

  engine::Engine& engine() { return *test_.engine; }

  /// Adds `units` UTF-16 units to the mail: a line break, then x's, then `tail`, which
  /// counts `tail_units`.
  void set_mail_padding(std::size_t units, std::string_view tail = "", std::size_t tail_units = 0) {
    std::string text(testing::kRepairMailText);
    // The line break takes one unit and the tail its own, so the x's fill the rest: 10 units with
    // a one-unit tail are a break, 8 x's and the tail. The caller gives tail_units because
    // tail.size() counts UTF-8 bytes. The numbers are unsigned, so a nonzero units must be at
    // least 1 + tail_units.
    if (units > 0) text += "\n" + std::string(units - 1 - tail_units, 'x') + std::string(tail);
    mails_.put(std::string(testing::kRepairMailRef), std::move(text));
  }

  /// An identity the mail names ("Otto"), so the prompt lists it under IDENTITIES.
  void otto() {
    engine().engine_lock_run([](core::KlRuntime& runtime) {
      if (!write_row(runtime, schema_definition_of("IDENTITY_MARKER_V1"), "test-schema-reg"))
        throw std::runtime_error("schema registration failed");
      boost::json::object fields{{"slug", "otto"},          {"label", "Otto"},
                                 {"kind", "identity"},      {"entity_kind", "person"},
                                 {"status", "core"},        {"contains", boost::json::array{}},
                                 {"cited_ref", "m0"},       {"cited_quote", "Otto"},
                                 {"cited_span", boost::json::array{0, 4}}, {"refs", boost::json::array{"m0"}},
                                 {"handles", boost::json::array{}}, {"aliases", boost::json::array{}},
                                 {"worker_provider", "test"}};
      fsl::Row row = fsl::stamped_row("d2:identity:otto", "identity-marker", 1, "test", "2024-01-15T10:00:00.000Z",
                                      "test-intent", fsl::Epistemic::inferred);
      // The marker's own fields go in before the row is moved into the gate; after the move it
      // must not be read.
      for (auto& member : fields) row[member.key()] = member.value();
      if (!core::gate_write(*runtime.log, std::move(row))) throw std::runtime_error("marker row refused");
    });
  }

  std::vector<std::string> details() {
    std::vector<std::string> texts;
    engine().engine_lock_run([&](core::KlRuntime& runtime) {
      for (const auto& row : fsl::current_rows_of_schema(runtime.log->index(), "abstention"))
        texts.push_back(fsl::row_field_text(*row, "detail"));
    });
    return texts;
  }

  /// `count` commitment claims of the test mail, each with a statement of its own.
  void claims(std::size_t count) {
    engine().engine_lock_run([&](core::KlRuntime& runtime) {
      for (std::size_t i = 0; i < count; ++i) {
        ClaimFields fields = testing::commitment_claim("rhea", "lena", "rhea");
        // Claims with one statement would merge into a single candidate, so each gets its number:
        // 50 claims give parts 0 to 49 and 50 candidates. A lone claim keeps the stock statement.
        if (count > 1) fields.value = fmt::format("Send inventory part {} to Lena", i);
        testing::write_claim(runtime, fields);
      }
    });
  }

  // The evidence points at mails_ instead of copying it, so this world must outlive any task that
  // repair() returns.
  RoleEvidence evidence() {
    RoleEvidence evidence;
    evidence.mail_texts = &mails_;
    evidence.resolve = [](std::string_view name, RoleField) -> std::optional<RoleIdentity> {
      return testing::lower_case_role_identity(name);
    };
    return evidence;
  }

  asio::awaitable<std::expected<RoleRepairTally, core::GateError>> repair() {
    ai::WorkerOptions options;
    options.sleeper = std::make_shared<ai::testing::RecordingSleeper>();
    // With a single attempt a failed call is not sent again, which lets the tests compare exact
    // request counts.
    options.attempts = 1;
    return role_repair_run(test_.engine, ai::WorkerConfig::make("openai", "loopback-model", client_, options),
                           evidence());
  }

  // The argument is a row count taken earlier from the same ledger and must not exceed the present
  // one. The rows are copied out under the engine lock, so the caller can walk them after it is
  // released.
  std::vector<fsl::SharedRow> rows_after(std::size_t before) {
    std::vector<fsl::SharedRow> rows;
    engine().engine_lock_run([&](core::KlRuntime& runtime) {
      const auto& all = runtime.log->rows();
      rows.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    });
    return rows;
  }

  std::size_t row_count() {
    std::size_t count = 0;
    engine().engine_lock_run([&](core::KlRuntime& runtime) { count = runtime.log->rows().size(); });
    return count;
  }

  // Members are built in this order because each needs the one before: the client takes the
  // server's URL and the engine takes the client. Destruction runs backwards, so the server goes
  // last of the three.
  zelto::testing::FakeHttpServer server_;
  std::shared_ptr<ai::ModelClient> client_ = ai::testing::loopback_openai_client(server_.url(""), "loopback-model", 1);
  engine::testing::TestEngine test_{engine::testing::TestEngineOptions{}.with_model(client_)};
  core::OrderedTextMap<std::string> mails_;
};

// What one recorded request asked for: units sums the contents of all its messages, whatever their
// role, while user keeps only the user message's text.
struct LoopbackPrompt {
  std::size_t units = 0;
  std::uint64_t max_tokens = 0;
  std::string user;
};

LoopbackPrompt loopback_prompt_of(const zelto::testing::RecordedRequest& request) {
  const boost::json::object body = js::parse_json(request.body)->as_object();
  LoopbackPrompt prompt;
  for (js::ValueView message : body.at("messages").as_array()) {
    const std::string_view content = message.as_object().at("content").as_string();
    // The content has been through the JSON parser, so an escaped line break counts as the one
    // unit it stands for, not as the two characters sent.
    prompt.units += js::utf16_length(content);
    if (message.as_object().at("role").as_string() == "user") prompt.user = std::string(content);
  }
  prompt.max_tokens = body.at("max_tokens").to_number<std::uint64_t>();
  return prompt;
}

// 50 candidates want 16384 answer tokens; a prompt of 700 000 units leaves room for
// floor(183500 - 175000) = 8500, and that is what the server is asked for.
TEST(RoleRepairLoopback, AnAnswerNearTheBudgetsEndAsksForTheRoomLeft) {
  std::size_t base_units = 0;
  {
    // This first world only measures: it sends the unpadded mail to learn how long the prompt is
    // without padding. The second one then pads up to the exact length wanted.
    LoopbackRepairWorld world;
    world.server_.set_default_answer(loopback_answer(R"({"roles":[]})"));
    world.claims(50);
    ASSERT_TRUE(ai::testing::run_task(world.repair()));
    ASSERT_EQ(world.server_.request_count(), 1u);
    const LoopbackPrompt prompt = loopback_prompt_of(world.server_.requests()[0]);
    EXPECT_EQ(prompt.max_tokens, 16384u);
    base_units = prompt.units;
  }
  // The padding below is an unsigned difference, which would wrap to a huge number if the base
  // prompt were already longer than the target.
  ASSERT_LT(base_units, 700000u);
  LoopbackRepairWorld world;
  world.server_.set_default_answer(loopback_answer(R"({"roles":[]})"));
  world.claims(50);
  world.set_mail_padding(700000 - base_units);
  ASSERT_TRUE(ai::testing::run_task(world.repair()));
  ASSERT_EQ(world.server_.request_count(), 1u);
  const LoopbackPrompt prompt = loopback_prompt_of(world.server_.requests()[0]);
  EXPECT_EQ(prompt.units, 700000u);
  EXPECT_EQ(prompt.max_tokens, 8500u);
}

// 4096 + 0.25 × 717616 = 183500: a prompt of 717616 units is sent, one of 717617 is not.
// The identities go first when the prompt is too long; the lengths count UTF-16 units
// ("é" one, an emoji two).
TEST(RoleRepairLoopback, TheReadingBudgetDropsIdentitiesThenRefusesTheCall) {
  std::size_t full_units = 0;
  std::size_t identity_units = 0;
  {
    LoopbackRepairWorld world;
    world.server_.set_default_answer(loopback_answer(R"({"roles":[]})"));
    world.otto();
    world.claims(1);
    ASSERT_TRUE(ai::testing::run_task(world.repair()));
    ASSERT_EQ(world.server_.request_count(), 1u);
    const LoopbackPrompt prompt = loopback_prompt_of(world.server_.requests()[0]);
    ASSERT_TRUE(prompt.user.starts_with("IDENTITIES (reference names supported by these mails"));
    full_units = prompt.units;
    // The check above pins the identities to the front, so all units before the first "MAIL ref="
    // belong to them.
    identity_units = js::utf16_length(std::string_view(prompt.user).substr(0, prompt.user.find("MAIL ref=")));
  }
  // The length the prompt has once the identities are dropped; both later paddings are reckoned
  // from it.
  const std::size_t bare_units = full_units - identity_units;

  {
    LoopbackRepairWorld world;
    world.server_.set_default_answer(loopback_answer(R"({"roles":[]})"));
    world.otto();
    world.claims(1);
    // With the identities still in, this prompt would be 717616 + identity_units long and over
    // budget; without them it fits exactly. The "é" is two bytes but one unit, so a count of bytes
    // would give at least 717617 and refuse it.
    world.set_mail_padding(717616 - bare_units, "\xC3\xA9", 1);
    ASSERT_TRUE(ai::testing::run_task(world.repair()));
    ASSERT_EQ(world.server_.request_count(), 1u);
    const LoopbackPrompt prompt = loopback_prompt_of(world.server_.requests()[0]);
    EXPECT_EQ(prompt.units, 717616u);
    EXPECT_TRUE(prompt.user.starts_with("MAIL ref=")) << prompt.user.substr(0, 80);
  }

  LoopbackRepairWorld world;
  world.server_.set_default_answer(loopback_answer(R"({"roles":[]})"));
  world.otto();
  world.claims(1);
  // The emoji is one code point, four bytes and two units. Counting code points would make this
  // prompt one shorter, 717616, and let it through, so the refusal shows that a surrogate pair
  // counts as two.
  world.set_mail_padding(717617 - bare_units, "\xF0\x9F\x9A\x80", 2);
  auto tally = ai::testing::run_task(world.repair());
  ASSERT_TRUE(tally) << tally.error().display();
  // No claim corrected and one left undecided, yet still a value rather than an error: going over
  // budget ends in an abstention row.
  EXPECT_EQ(*tally, (RoleRepairTally{0, 1}));
  EXPECT_EQ(world.server_.request_count(), 0u);
  EXPECT_EQ(world.details(), std::vector<std::string>{std::string(kOverBudget)});
}

// Runs the repair as a task of its own and drops it once the server holds a request.
std::optional<std::string> loopback_run_and_stop(asio::awaitable<std::expected<RoleRepairTally, core::GateError>> task,
                                                 const zelto::testing::FakeHttpServer& server) {
  asio::io_context context;
  asio::cancellation_signal signal;
  std::optional<std::string> ended;
  // co_spawn takes its cancellation slot from the completion handler, so without this binding the
  // emitted signal would not reach the task.
  asio::co_spawn(context, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr fault, auto) {
                   // An exception leaving the task reads as "cancelled", a normal return as
                   // "finished".
                   ended = fault ? "cancelled" : "finished";
                 }));
  asio::steady_timer timer(context);
  std::function<void()> poll = [&] {
    // The count covers the server's whole life, so the server must be fresh: an earlier request
    // would trip the signal before this task had sent its own.
    if (server.request_count() > 0) {
      signal.emit(asio::cancellation_type::terminal);
      // The timer is not armed again after the signal, so context.run() can return as soon as the
      // task has wound down.
      return;
    }
    timer.expires_after(std::chrono::milliseconds(5));
    timer.async_wait([&](boost::system::error_code error) {
      if (!error) poll();
    });
  };
  // No handler runs before context.run(), so with a fresh server this first look only arms the
  // timer. Polling on the task's own context also means the signal is emitted on the thread that
  // runs the task.
  poll();
  context.run();
  return ended;
}

TEST(RoleRepairLoopback, AReadStoppedWhileTheServerHoldsTheAnswerTracesTheCallAsAbandoned) {
  LoopbackRepairWorld world;
  zelto::testing::ScriptedAnswer held;
  held.silent = true;
  world.server_.set_default_answer(held);
  world.claims(1);
  // Taken after the claim is written, so rows_after yields just what the repair adds.
  const std::size_t before = world.row_count();

  EXPECT_EQ(loopback_run_and_stop(world.repair(), world.server_), "cancelled");
  EXPECT_TRUE(world.server_.wait_for_closed_connections(1, std::chrono::seconds(5)));

  std::vector<std::string> kinds;
  const std::vector<fsl::SharedRow> rows = world.rows_after(before);
  for (const fsl::SharedRow& row : rows) kinds.emplace_back(fsl::row_schema(*row));
  // Guards the iterator arithmetic below, which steps back four from the end. Rows ahead of those
  // four are not pinned to an order.
  ASSERT_GE(kinds.size(), 4u);
  const std::vector<std::string> tail(kinds.end() - 4, kinds.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"ai-prompt", "ai-response", "ai-trace", "model-call"}));
  // The call stands as a failed one: its answer row holds the abandonment, and the trace
  // and cost rows point at that answer.
  fsl::RowView response = *rows[rows.size() - 3];
  EXPECT_EQ(fsl::row_field_text(response, "raw_response"),
            std::string(R"({"error":")") + std::string(kLoopbackAbandoned) + R"(","type":"fetch-failure"})");
  for (std::size_t i = rows.size() - 2; i < rows.size(); ++i) {
    EXPECT_EQ(fsl::row_field_text(*rows[i], "response_ref"), fsl::row_field_text(response, "_key")) << kinds[i];
    EXPECT_EQ(fsl::row_field_text(*rows[i], "parse_status"), "malformed") << kinds[i];
  }
  // Looks through all the new rows, so a decision or abstention written ahead of the call's four
  // rows would show as well.
  for (std::string_view kind : {"commitment-role-review", "entity-claim", "claim-supersession", "abstention"}) {
    EXPECT_EQ(std::ranges::count(kinds, kind), 0) << kind;
  }

  // Nothing was decided, so the claim is asked about again on the next read.
  world.server_.set_default_answer(loopback_answer(R"({"roles":[]})"));
  auto tally = ai::testing::run_task(world.repair());
  ASSERT_TRUE(tally) << tally.error().display();
  EXPECT_EQ(*tally, (RoleRepairTally{0, 1}));
  EXPECT_EQ(world.server_.request_count(), 2u);
  // Its abstention carries the model's name (the worker's provider is "openai").
  world.engine().engine_lock_run([](core::KlRuntime& runtime) {
    const auto abstentions = fsl::current_rows_of_schema(runtime.log->index(), "abstention");
    ASSERT_EQ(abstentions.size(), 1u);
    EXPECT_EQ(fsl::row_field_text(*abstentions[0], "worker_provider"), "loopback-model");
  });
}

}  // namespace
}  // namespace ovik_kl::d2
