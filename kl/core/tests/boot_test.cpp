/*
 * Boots ledgers and compares what they return and write with exact values. Each test takes its own
 * temporary folder and starts from options(), whose clock begins at a fixed instant. It then boots
 * the folder, or opens it through open_ledger, and inspects the returned runtime, its log or the
 * bytes of log.jsonl. The Boot tests cover first, repeated, read-only and refused starts. The
 * Dispatcher tests begin with a booted runtime and follow an intent to its handler and to the
 * trace row on the log.
 */
#include "kl/core/boot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/memory_file_system.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::core {
namespace {

using ovik_kl::testing::LogCapture;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;
using ovik_kl::testing::write_file;

// 2024-01-15T10:00:00.000Z, one millisecond later on every reading.
EngineClock ticking_clock() {
  // Held by shared_ptr so that copies of the clock advance one common counter instead of each
  // restarting from the same time.
  auto now = std::make_shared<js::EpochMs>(1705312800000);
  return [now] { return (*now)++; };
}

BootOptions options() {
  BootOptions o;
  o.clock = ticking_clock();
  // Lets boot start a folder that has no log yet; the refusal tests switch it off.
  o.empty_start = true;
  return o;
}

// Captures standard output only. The exit status is dropped and a pipe that cannot be opened gives
// an empty string, so callers have to compare the text.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

std::vector<std::string> keys(const fsl::FslLog& log) {
  std::vector<std::string> out;
  for (const auto& row : log.rows()) out.emplace_back(fsl::row_key(*row));
  return out;
}

TEST(Boot, FirstBootWritesRegistrationsT0AndTerminalsInOrder) {
  TempDir dir;
  LogCapture capture("ovik_kl::boot");
  auto runtime = boot(dir.path().string(), options(), false);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  // A reference into the runtime, like `t0_row` below, so neither may be used once the runtime is
  // reset.
  const fsl::FslLog& log = *(*runtime)->log;

  auto all = keys(log);
  // 71 registrations, one T0 row and six terminals make 78: indexes 0 to 70, then 71, then 72 to
  // 77.
  ASSERT_EQ(all.size(), 71u + 1 + 6);
  EXPECT_EQ(all[0], "meta:schemas:entry:1");
  EXPECT_EQ(all[70], "meta:schemas:dispatch-trace:2");
  EXPECT_EQ(all[71], "meta:T0:v1");
  EXPECT_EQ(std::vector<std::string>(all.begin() + 72, all.end()),
            (std::vector<std::string>{"meta:terminal:t0", "meta:terminal:self", "meta:terminal:capability-discovery",
                                      "meta:terminal:registration", "meta:terminal:clock",
                                      "meta:terminal:communication"}));
  const T0Boot& t0 = (*runtime)->t0_boot;
  EXPECT_TRUE(t0.fresh);
  EXPECT_EQ(t0.registrations_written, 71u);
  EXPECT_EQ(t0.t0.actor_id, "dorn-watcher-1");
  EXPECT_EQ(t0.t0.operational_goals.max_latency_ms_per_intent, 100u);
  EXPECT_EQ((*runtime)->dispatcher.actor_id(), "dorn-watcher-1");

  // The T0 row: the boot's stamp, then the default source's members in order.
  fsl::RowView t0_row = *log.rows()[71];
  // Comparing the serialised text pins the order of the members as well as their values. The
  // intent id between the two compared pieces is left open.
  std::string text = js::js_stringify(t0_row);
  EXPECT_TRUE(text.starts_with(
      R"({"_key":"meta:T0:v1","_schema":"actor_definition","_version":1,"_actor":"dorn-watcher-1",)"
      R"("_created_at":"2024-01-15T10:00:00.000Z","_intent_id":")"))
      << text;
  EXPECT_NE(text.find(R"("_epistemic":"observed","actor_id":"dorn-watcher-1","goal":)"), std::string::npos);
  // Each terminal row reads the clock afresh; all carry the one boot intent id.
  EXPECT_NE(log.rows()[72]->at("_created_at"), log.rows()[73]->at("_created_at"));
  EXPECT_EQ(log.rows()[77]->at("_intent_id"), t0_row.at("_intent_id"));
  EXPECT_EQ(fsl::row_intent_id(t0_row).size(), 36u);

  std::string path = dir.file("log.jsonl");
  // check_chain.py is found beside this source file through __FILE__ and reads the log from disk,
  // apart from the C++ code. Without python3 on the path the output is empty and the comparison
  // fails.
  EXPECT_EQ(run(fmt::format("python3 {}/check_chain.py {}", (std::filesystem::path(__FILE__).parent_path() / "data").string(), path)), "OK 78\n");
  bool logged = false;
  for (const auto& line : capture.lines()) logged |= line.text == "ledger chain verified: 78 entries";
  EXPECT_TRUE(logged);

  // A second boot of the same folder appends nothing.
  std::string before = read_file(path);
  // Releases the first runtime, so the second boot has to rebuild its state from the file.
  runtime->reset();
  auto again = boot(dir.path().string(), options(), false);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_FALSE((*again)->t0_boot.fresh);
  EXPECT_EQ((*again)->t0_boot.registrations_written, 0u);
  EXPECT_EQ((*again)->t0_boot.t0.actor_id, "dorn-watcher-1");
  // Byte equality rules out a rewrite as well as an append.
  EXPECT_EQ(read_file(path), before);
  // The registry holds one entry per registration row; the T0 row and the terminals add none.
  EXPECT_EQ((*again)->log->registry().size(), 71u);

  // Read-only: nothing written, the registry knows the bootstrap schemas.
  again->reset();
  auto read_only = boot(dir.path().string(), options(), true);
  ASSERT_TRUE(read_only.has_value()) << read_only.error().display();
  EXPECT_TRUE((*read_only)->log->read_only());
  EXPECT_EQ(read_file(path), before);
}

TEST(Boot, RefusesAMissingLogWithoutEmptyStart) {
  TempDir dir;
  BootOptions o = options();
  o.empty_start = false;
  std::string path = dir.file("log.jsonl");
  // The first pass has no file and the second an empty one; both count as no log and get the same
  // text.
  for (bool create_empty : {false, true}) {
    if (create_empty) write_file(path, "");
    auto runtime = boot(dir.path().string(), o, false);
    ASSERT_FALSE(runtime.has_value());
    EXPECT_EQ(runtime.error().display(),
              fmt::format("No knowledge layer to serve: no log at {}.\nTwo options:\n  (a) RECORDED: point "
                          "D2_STATE_DIR at a directory containing a recorded log.jsonl (a COPY of\n      "
                          "docs/contract/fixtures/fixture-kl serves keyless), or\n  (b) EMPTY:    set "
                          "EMPTY_START=1 to serve an empty view and receive content via POST /api/ingest.",
                          path));
  }
  EXPECT_EQ(read_file(path), "");
}

TEST(Boot, ReachesTheFilesOnlyThroughItsFileOps) {
  TempDir dir;
  // The test never creates this folder on disk, so a write that bypassed file_ops would show up in
  // the final emptiness check.
  std::string folder = dir.file("kl");
  auto files = std::make_shared<ovik_kl::testing::MemoryFileSystem>();
  BootOptions o = options();
  o.file_ops = files;
  o.empty_start = false;
  auto refused = boot(folder, o, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with(
      fmt::format("No knowledge layer to serve: no log at {}/log.jsonl.", folder)));

  o.empty_start = true;
  auto runtime = boot(folder, o, false);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  EXPECT_EQ((*runtime)->log->count(), 78u);
  auto text = files->contents(folder + "/log.jsonl");
  ASSERT_TRUE(text.has_value());
  // Each row is one line ending in a newline, so the newlines count the rows.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 78);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // nothing reached the real disk
}

TEST(Boot, RefusesABrokenChainAndLeavesTheFile) {
  TempDir dir;
  // The returned runtime is a temporary that ends with this statement, so it is gone before the
  // file is edited.
  ASSERT_TRUE(boot(dir.path().string(), options(), false).has_value());
  std::string path = dir.file("log.jsonl");
  std::string text = read_file(path);
  // Line 3's `_seq` becomes 4.
  std::size_t third = text.find('\n', text.find('\n') + 1) + 1;
  std::size_t seq = text.find("\"_seq\":3,", third);
  ASSERT_NE(seq, std::string::npos);
  // Both texts are nine characters long, so only the number changes. The row keeps its place as
  // the third, which is why the refusal expects 3 and reports 4.
  text.replace(seq, 9, "\"_seq\":4,");
  write_file(path, text);

  auto runtime = boot(dir.path().string(), options(), false);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().display(),
            fmt::format("ledger chain FAILED at seq 3 of 78 (meta:schemas:question:1): seq gap: expected 3, got 4 — "
                        "refusing to serve {}",
                        path));
  EXPECT_EQ(read_file(path), text);
}

TEST(Boot, T0FailuresAreBootstrapErrors) {
  TempDir dir;
  // Goes to open_ledger directly, because its options take a T0 source that the test can damage.
  LedgerOpenOptions open;
  open.path = dir.file("log.jsonl");
  open.clock = ticking_clock();
  auto source = js::parse_json_object(embedded_t0_text());
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(embedded_t0_text().size(), 442u);
  js::stable_erase(*source, "operational_goals");
  // This is a copy, so the changes made to `source` below do not reach it.
  open.t0_source = *source;
  auto opened = open_ledger(open);
  ASSERT_FALSE(opened.has_value());
  // std::get also checks the kind of error, since it throws when the variant holds another
  // alternative.
  EXPECT_EQ(std::get<BootstrapError>(opened.error()).display(),
            "bootstrap: meta:T0:v1 is not an actor definition: missing field `operational_goals`");

  (*source)["operational_goals"] = boost::json::object{{"max_ai_tokens_per_cycle", -5},
                                                       {"max_latency_ms_per_intent", 1}};
  EXPECT_EQ(deserialize_t0(boost::json::value(*source)).error(), "invalid value: integer `-5`, expected u64");
  EXPECT_EQ(deserialize_t0(boost::json::value(5)).error(), "invalid type: integer `5`, expected struct T0");

  TempDir other;
  BootOptions o = options();
  // The value fits a signed 64-bit integer but lies far beyond the 8.64e15 milliseconds a
  // JavaScript date can hold, so it has no ISO form.
  o.clock = [] { return js::EpochMs{9000000000000000000}; };
  auto runtime = boot(other.path().string(), o, false);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().display(), "bootstrap: the clock gave an invalid time value");
  EXPECT_EQ(read_file(other.file("log.jsonl")), "");
}

TEST(Dispatcher, TracesEchoAndRefusesUnknownKinds) {
  TempDir dir;
  auto runtime = boot(dir.path().string(), options(), false);
  ASSERT_TRUE(runtime.has_value());
  KlRuntime& rt = **runtime;
  std::uint64_t before = rt.log->count();

  auto echoed = dispatch_intent(rt, "echo", boost::json::object{{"a", 1}}, DispatchOptions{});
  ASSERT_TRUE(echoed.has_value());
  ASSERT_TRUE(echoed->outcome.is_answered());
  // The doubled braces are fmt escapes for single ones. The id is taken from the result because it
  // differs from one dispatch to the next.
  EXPECT_EQ(js::js_stringify(echoed->outcome.output()),
            fmt::format(R"({{"echoed_intent_id":"{}","echoed_kind":"echo","echoed_payload":{{"a":1}}}})",
                        echoed->intent_id));
  ASSERT_EQ(rt.log->count(), before + 1);
  std::string trace = js::js_stringify(*rt.log->rows().back());
  std::string expected_middle = fmt::format(
      R"("_intent_id":"{0}","_epistemic":"observed","intent_id":"{0}","trace_id":"{0}","parent_intent_id":null,)"
      R"("intent_kind":"echo","envelope_snapshot":{{"consistency":"eventual","trust":"high",)"
      R"("latency_tolerance":"medium"}},"registry_entry_ref":"builtin","handler_chosen":"builtin:echo",)"
      R"("handler_kind":"code","consistency_honored":true,"routing_rationale":"Built-in echo handler; always )"
      R"(available for testing","routed_at":)",
      echoed->intent_id);
  // Finding this as one unbroken run checks the member order too. The same id fills _intent_id,
  // intent_id and trace_id: an intent dispatched without a parent starts its own trace.
  EXPECT_NE(trace.find(expected_middle), std::string::npos) << trace;
  // With no requester given, the member is left out rather than written as null, unlike
  // parent_intent_id.
  EXPECT_EQ(trace.find("\"requester\""), std::string::npos);

  DispatchOptions agent;
  agent.requester = "agent";
  agent.agent = AgentInfo{"claude", "1.0"};
  auto second = dispatch_intent(rt, "echo", {}, agent);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->intent_id, echoed->intent_id);
  EXPECT_NE(js::js_stringify(*rt.log->rows().back()).find(R"("requester":"agent","agent":{"name":"claude","version":"1.0"},"_seq":)"),
            std::string::npos);

  std::uint64_t count = rt.log->count();
  auto unknown = dispatch_intent(rt, "x", {}, DispatchOptions{});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->outcome.message(), "No handler registered for intent kind 'x'");
  auto ai = dispatch_intent(rt, "summarize", {}, DispatchOptions{});
  EXPECT_EQ(ai->outcome.message(), "Intent 'summarize' is AI-handled but no AI handler is configured");
  // Covers both refusals above: neither left a trace row.
  EXPECT_EQ(rt.log->count(), count);
}

TEST(Dispatcher, RoutesByHandlerTableAndRegistrationRows) {
  TempDir dir;
  auto runtime = boot(dir.path().string(), options(), false);
  ASSERT_TRUE(runtime.has_value());
  KlRuntime& rt = **runtime;

  struct Counting final : IntentHandler {
    int calls = 0;
    HandlerOutcome handle(const Intent&, HandlerContext& context) override {
      ++calls;
      EXPECT_EQ(context.actor_id, "dorn-watcher-1");
      return HandlerOutcome::answered({{"done", true}});
    }
  };
  auto handler = std::make_shared<Counting>();
  rt.dispatcher.register_intent_handler("d2.thing", handler);
  auto routed = dispatch_intent(rt, "d2.thing", {}, DispatchOptions{});
  ASSERT_TRUE(routed.has_value());
  EXPECT_TRUE(routed->outcome.is_answered());
  EXPECT_EQ(handler->calls, 1);
  fsl::RowView trace = *rt.log->rows().back();
  EXPECT_EQ(trace.at("handler_chosen").as_string(), "dsl:d2.thing");
  EXPECT_EQ(trace.at("registry_entry_ref").as_string(), "in-process:d2.thing");

  // A failed handler is the error of the call; its trace row stays.
  struct Failing final : IntentHandler {
    HandlerOutcome handle(const Intent&, HandlerContext&) override { return HandlerOutcome::failed("Error: boom"); }
  };
  // Registering the same kind again replaces the earlier handler, so the next dispatch meets the
  // failing one.
  rt.dispatcher.register_intent_handler("d2.thing", std::make_shared<Failing>());
  std::uint64_t count = rt.log->count();
  auto failed = dispatch_intent(rt, "d2.thing", {}, DispatchOptions{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Error: boom");
  EXPECT_EQ(rt.log->count(), count + 1);
}

TEST(Dispatcher, ReadOnlyLedgerDispatchesNothing) {
  TempDir dir;
  ASSERT_TRUE(boot(dir.path().string(), options(), false).has_value());
  auto runtime = boot(dir.path().string(), options(), true);
  ASSERT_TRUE(runtime.has_value());
  auto echoed = dispatch_intent(**runtime, "echo", {}, DispatchOptions{});
  // A refusal is a normal result with a refused outcome, whereas a failed handler, as in the test
  // above, makes the call itself an error.
  ASSERT_TRUE(echoed.has_value());
  EXPECT_TRUE(echoed->outcome.is_refused());
  // The trace row is attempted before the handler runs, so a ledger that cannot take it stops the
  // dispatch.
  EXPECT_EQ(echoed->outcome.message(),
            fmt::format("dispatch-trace append failed, intent not dispatched: FslLog: {} is open read-only; writes "
                        "go through the process that holds the lock",
                        dir.file("log.jsonl")));
}

}  // namespace
}  // namespace ovik_kl::core
