// One tools/call round trip on the agent socket, from the request line sent to the last
// byte of the answer line read, against the program's tool bodies over an engine whose
// ledger holds N commitments and N identities (N = 10^3, 10^4): `list_commitments` with
// no filter (every commitment answered) and `find_contact` for one handle and for a
// word every identity carries. Counters: p50 and p99 of the round trip in milliseconds,
// and the bytes of the answer line.
//
// Beside them, what a round trip is made of: the engine's view alone (built fresh per
// call), and the shaping of the list_commitments answer once the body made it — its
// compact text alone, one deep copy of it, and the whole way to the answer line (text,
// result object, line), which shows how often the answer is written out and copied per
// call.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "app/src/agent/jsonrpc_message.hpp"
#include "app/src/agent/tests/support/agent_server_harness.hpp"
#include "app/src/agent/tools/agent_tools.hpp"
#include "app/src/agent/tools/tool_result.hpp"
#include "bench/agent_line_client.hpp"
#include "bench/bench_engine.hpp"
#include "kl/core/gate.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace {

namespace agent = zelto::agent;
namespace json = boost::json;
namespace fsl = ovik_kl::core::fsl;
using Clock = std::chrono::steady_clock;

[[noreturn]] void bench_fail(std::string_view why) {
  fmt::print(stderr, "agent tool calls bench: {}\n", why);
  std::abort();
}

void put(ovik_kl::engine::Engine& engine, const std::string& key, std::string_view kind, std::string_view members,
         std::uint64_t version, fsl::Epistemic epistemic) {
  engine.engine_lock_run([&](ovik_kl::core::KlRuntime& runtime) {
    fsl::Row row = fsl::stamped_row(key, kind, version, runtime.dispatcher.actor_id(), "2024-05-01T10:00:00.000Z",
                                    "bench-agent-tools", epistemic);
    const json::value parsed = json::parse(members);
    for (const auto& member : parsed.as_object()) row[member.key()] = member.value();
    auto written = ovik_kl::core::gate_write(*runtime.log, std::move(row));
    if (!written) bench_fail(written.error().display());
  });
}

/// N people (minted identities "person-<n>" with the handle "p<n>@x.io") and N
/// commitment groups "g<n>", each made by one of them.
void seed(ovik_kl::engine::Engine& engine, std::size_t size) {
  for (std::size_t n = 0; n < size; ++n) {
    put(engine, fmt::format("d2:identity:person-{}", n), "identity-marker",
        fmt::format(R"({{"slug":"person-{0}","label":"Person {0}","kind":"identity","entity_kind":"person",)"
                    R"("status":"core","contains":[],"cited_ref":"mail-{0}","cited_quote":"q","cited_span":[0,1],)"
                    R"("refs":[],"worker_provider":"bench","handles":["p{0}@x.io"],"aliases":[]}})",
                    n),
        1, fsl::Epistemic::observed);
  }
  for (std::size_t n = 0; n < size; ++n) {
    put(engine, fmt::format("d2:claim:bench:{}", n), "entity-claim",
        fmt::format(R"({{"subject_slug":"person-{0}","subject_label":"Person {0}","holder":"",)"
                    R"("predicate_kind":"commits-to","attributes":{{"row":"g{0}"}},"settledness":"proposed",)"
                    R"("value":"send the figures for item {0}","cited_ref":"mail-{0}","cited_quote":"q",)"
                    R"("cited_span":[0,1],"realm":"work","worker_provider":"bench","attribution":"first-party",)"
                    R"("confidence":1,"terms":[]}})",
                    n),
        6, fsl::Epistemic::inferred);
  }
}

/// The engine of one ledger size and agent access serving it on a socket, kept for the
/// whole run: seeding 10^4 groups costs more than the benchmarks themselves.
struct ServedLedger {
  explicit ServedLedger(std::size_t size) {
    seed(bench.engine(), size);
    auto view = bench.engine().view();
    if (!view || view->view.commitments.size() != size || view->view.identities.size() != size) {
      bench_fail(fmt::format("the ledger of {} serves {} commitments and {} identities", size,
                             view ? view->view.commitments.size() : 0, view ? view->view.identities.size() : 0));
    }
    agent::AgentToolSeams seams;
    // Two seconds on at every reading: the rate bucket never runs dry.
    seams.monotonic_now = [readings = std::make_shared<std::atomic<std::int64_t>>(0)] {
      return Clock::time_point{} + std::chrono::hours(1) + std::chrono::seconds(2) * ++*readings;
    };
    seams.engine_for = [engine = bench.shared_engine()](const zelto::kl::KlApp&)
        -> std::expected<std::shared_ptr<agent::AgentEngine>, zelto::kl::KlAgentUnavailable> {
      return agent::agent_engine_over(engine);
    };
    auto bodies = agent::agent_tool_bodies(pool, std::move(seams));
    server = std::make_unique<agent::testing::RunningAgentServer>(
        agent::agent_socket_path(home.path() / "data"), static_cast<std::uint32_t>(::getuid()),
        [bodies](std::shared_ptr<agent::AgentServerContext> context, agent::StopSignal stop) {
          return agent::tool_router(std::move(context), std::move(stop), bodies);
        });
  }
  ~ServedLedger() {
    server.reset();
    pool->join();
  }

  zelto_bench::BenchEngine bench;
  ovik_kl::testing::TempDir home;
  std::shared_ptr<ovik_kl::engine::BlockingPool> pool = std::make_shared<ovik_kl::engine::BlockingPool>(4);
  std::unique_ptr<agent::testing::RunningAgentServer> server;
  json::value answer;
};

ServedLedger& served(std::size_t size) {
  static std::map<std::size_t, std::unique_ptr<ServedLedger>> ledgers;
  auto& ledger = ledgers[size];
  if (!ledger) ledger = std::make_unique<ServedLedger>(size);
  return *ledger;
}

using zelto_bench::LineClient;

double percentile_ms(std::vector<double> seconds, double fraction) {
  if (seconds.empty()) return 0;
  std::sort(seconds.begin(), seconds.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(seconds.size() - 1) + 0.5);
  return seconds[at] * 1e3;
}

void BM_ToolCallRoundTrip(benchmark::State& state, std::string tool, std::string arguments) {
  ServedLedger& ledger = served(static_cast<std::size_t>(state.range(0)));
  LineClient client(agent::agent_socket_path(ledger.home.path() / "data"));
  std::vector<double> took;
  std::size_t answer_bytes = 0;
  int id = 10;
  for (auto _ : state) {
    const std::string request = agent::testing::tools_call_line(++id, tool, arguments);
    const auto start = Clock::now();
    client.send(request);
    const std::string line = client.read_line();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    took.push_back(seconds);
    if (line.find(R"("isError":false)") == std::string::npos) bench_fail(tool + " did not succeed: " + line.substr(0, 300));
    answer_bytes = line.size();
  }
  state.counters["p50_ms"] = percentile_ms(took, 0.50);
  state.counters["p99_ms"] = percentile_ms(took, 0.99);
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}

void BM_EngineView(benchmark::State& state) {
  ServedLedger& ledger = served(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto view = ledger.bench.engine().view();
    benchmark::DoNotOptimize(view);
  }
}

/// The list_commitments answer of the ledger, as the body hands it over; asked for once.
const json::value& commitments_answer(ServedLedger& ledger) {
  if (ledger.answer.is_null()) {
    LineClient client(agent::agent_socket_path(ledger.home.path() / "data"));
    client.send(agent::testing::tools_call_line(2, "list_commitments", "{}"));
    ledger.answer = json::parse(client.read_line()).at("result").at("structuredContent");
  }
  return ledger.answer;
}

void BM_AnswerText(benchmark::State& state) {
  const json::value& answer = commitments_answer(served(static_cast<std::size_t>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = ovik_kl::js::compact_json_text(answer);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

/// One deep copy of the answer, as `tool_result_json` makes of the structured content.
void BM_AnswerCopy(benchmark::State& state) {
  const json::value& answer = commitments_answer(served(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    json::value copy = answer;
    benchmark::DoNotOptimize(copy);
  }
}

/// What follows the body for a success: the text item (`tool_success_result`), the
/// result object (`tool_result_json`) and the response line. The answer's copy for the
/// call is made outside the timed part.
void BM_AnswerToLine(benchmark::State& state) {
  const json::value& answer = commitments_answer(served(static_cast<std::size_t>(state.range(0))));
  const json::value id(7);
  std::size_t bytes = 0;
  for (auto _ : state) {
    json::value copy = answer;
    const auto start = Clock::now();
    agent::ToolResult result = agent::tool_success_result(std::move(copy));
    std::string line = agent::jsonrpc_response_line(id, agent::tool_result_json(result));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    bytes = line.size();
    benchmark::DoNotOptimize(line);
  }
  state.counters["line_bytes"] = static_cast<double>(bytes);
}

const bool kRegistered = [] {
  for (const std::int64_t size : {1000, 10000}) {
    const int calls = size == 1000 ? 300 : 100;
    benchmark::RegisterBenchmark("tools_call/list_commitments", &BM_ToolCallRoundTrip, std::string("list_commitments"),
                                 std::string("{}"))
        ->Arg(size)->UseManualTime()->Iterations(calls)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tools_call/find_contact/one_handle", &BM_ToolCallRoundTrip,
                                 std::string("find_contact"), std::string(R"({"query":"p42@x.io"})"))
        ->Arg(size)->UseManualTime()->Iterations(calls)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("tools_call/find_contact/every_identity", &BM_ToolCallRoundTrip,
                                 std::string("find_contact"), std::string(R"({"query":"person"})"))
        ->Arg(size)->UseManualTime()->Iterations(calls)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("engine_view", &BM_EngineView)->Arg(size)->Iterations(calls)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("list_commitments_answer/compact_text", &BM_AnswerText)
        ->Arg(size)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("list_commitments_answer/deep_copy", &BM_AnswerCopy)
        ->Arg(size)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("list_commitments_answer/to_response_line", &BM_AnswerToLine)
        ->Arg(size)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
