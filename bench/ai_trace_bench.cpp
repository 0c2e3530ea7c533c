// The ledger side of one model call: the prompt hash, the ai-prompt de-dup lookup and
// the four trace rows (ai-prompt, ai-response, ai-trace, model-call), against the
// prompt's size. Appends are counted, not written, so the figure is the knowledge
// layer's own work (stringify, SHA-256, shape check, hashing the rows).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/bench_runtime.hpp"
#include "kl/ai/answers.hpp"
#include "kl/ai/extraction.hpp"
#include "kl/ai/slot.hpp"
#include "kl/ai/trace_rows.hpp"

namespace {

namespace ai = ovik_kl::ai;
namespace core = ovik_kl::core;

std::string prompt_text(std::size_t size) {
  std::string text;
  text.reserve(size + 64);
  while (text.size() < size) text += "From: a@example.com\nThe harbor rollout moves to Friday; \"confirm\" the numbers.\n";
  text.resize(size);
  return text;
}

void BM_TraceRowsPerCall(benchmark::State& state) {
  zelto_bench::BenchRuntime ledger({}, 1705312800000);
  core::KlRuntime& runtime = ledger.runtime();
  const std::string prompt = prompt_text(static_cast<std::size_t>(state.range(0)));
  const std::string answer =
      R"({"choices":[{"message":{"content":"{\"ok\":true}"},"finish_reason":"stop"}],"usage":{"prompt_tokens":900,"completion_tokens":12}})";
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string intent_id = "bench-intent-" + std::to_string(n);
    ai::CallDescription call;
    call.timeout_ms = 60000;
    call.model = "m";
    // A new user message each call, so the ai-prompt row is written every time.
    call.messages = {{ai::ModelRole::system, "Read the mail."}, {ai::ModelRole::user, prompt + std::to_string(n++)}};
    call.request = ai::build_model_call_request("d2-bench", intent_id, "d2.bench", {});
    call.actor = runtime.dispatcher.actor_id();
    ai::CallTraceState trace = ai::trace_prompt_hash(std::move(call), true);
    if (!ai::model_call_clock(trace, runtime) || !ai::ai_prompt_row(trace, runtime)) std::abort();
    auto response = ai::parse_raw_response(trace, runtime, ai::raw_response_record(200, answer));
    if (!response || !ai::ai_response_row(trace, runtime, *response) ||
        !ai::ai_call_trace_row(trace, runtime, *response) || !ai::model_call_row(trace, runtime, *response)) {
      std::abort();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TraceRowsPerCall)->Arg(10 << 10)->Arg(100 << 10)->Arg(300 << 10)->Arg(700 << 10)->Iterations(60);

}  // namespace
