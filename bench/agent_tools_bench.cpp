// The agent tools' contract on its hot paths: the strict reading of one tools/call's
// arguments into each of the twelve parameter records; the build of the twelve tool
// definitions a connection makes, on a warm thread, where the input schemas must come
// out of the thread's cache (the counters "schema_generations" and "schema_copies" must
// read 0); and one input schema asked for on a cold thread (generated, checked and
// trimmed) against the same ask on a warm one (a shared pointer copied).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/src/agent/tools/input_schemas.hpp"
#include "app/src/agent/tools/tool_arguments.hpp"
#include "app/src/agent/tools/tool_definitions.hpp"
#include "kl/js/strict_json.hpp"

namespace {

namespace agent = zelto::agent;
namespace json = boost::json;

json::value arguments_of(std::string_view text) {
  auto value = ovik_kl::js::parse_strict_json(text);
  if (!value) throw std::runtime_error(value.error().message);
  return std::move(*value);
}

/// A call an agent typically makes, every field given where the record has a few.
template <agent::ToolRecord Record>
void BM_ReadToolArguments(benchmark::State& state, std::string_view text) {
  const json::value arguments = arguments_of(text);
  if (!agent::read_tool_arguments<Record>(&arguments)) {
    state.SkipWithError("the arguments do not read");
    return;
  }
  for (auto _ : state) {
    auto record = agent::read_tool_arguments<Record>(&arguments);
    benchmark::DoNotOptimize(record);
  }
}

void BM_ToolDefinitionsWarm(benchmark::State& state) {
  benchmark::DoNotOptimize(agent::tool_definitions());
  const agent::InputSchemaWork before = agent::input_schema_work_on_this_thread();
  for (auto _ : state) {
    auto tools = agent::tool_definitions();
    benchmark::DoNotOptimize(tools);
  }
  const agent::InputSchemaWork after = agent::input_schema_work_on_this_thread();
  state.counters["schema_generations"] = static_cast<double>(after.generations - before.generations);
  state.counters["schema_copies"] = static_cast<double>(after.copies - before.copies);
}

/// Each iteration asks on a new thread, so the cache is empty; only the ask is timed.
void BM_CachedInputSchemaCold(benchmark::State& state, agent::ToolRecordKind kind) {
  for (auto _ : state) {
    std::chrono::steady_clock::duration took{};
    std::thread([&] {
      const auto start = std::chrono::steady_clock::now();
      auto schema = agent::cached_input_schema(kind);
      took = std::chrono::steady_clock::now() - start;
      benchmark::DoNotOptimize(schema);
    }).join();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}

void BM_CachedInputSchemaWarm(benchmark::State& state, agent::ToolRecordKind kind) {
  benchmark::DoNotOptimize(agent::cached_input_schema(kind));
  for (auto _ : state) {
    auto schema = agent::cached_input_schema(kind);
    benchmark::DoNotOptimize(schema);
  }
}

struct RecordCase {
  std::string_view tool;
  void (*read)(benchmark::State&, std::string_view);
  std::string_view arguments;
};

const RecordCase kRecordCases[] = {
    {"list_projects", &BM_ReadToolArguments<agent::ListProjects>, R"({"include_proposed":true})"},
    {"get_project", &BM_ReadToolArguments<agent::GetProject>, R"({"slug":"harbor-renewal"})"},
    {"list_commitments", &BM_ReadToolArguments<agent::ListCommitments>,
     R"({"state":"open","owner":"me","project":"harbor-renewal","direction":"mine"})"},
    {"find_contact", &BM_ReadToolArguments<agent::FindContact>, R"({"query":"anna"})"},
    {"search", &BM_ReadToolArguments<agent::Search>, R"({"query":"invoice","limit":20})"},
    {"get_source", &BM_ReadToolArguments<agent::GetSource>, R"({"ref":"gmail:18c2f0a1b2c3d4e5"})"},
    {"record_fact", &BM_ReadToolArguments<agent::RecordFact>,
     R"({"subject":"anna-berg","name":"owns-and-decides","value":"the budget"})"},
    {"answer_commitment", &BM_ReadToolArguments<agent::AnswerCommitment>,
     R"({"id":"c-42","action":"due","due_date":"2025-03-31"})"},
    {"add_note", &BM_ReadToolArguments<agent::AddNote>,
     R"({"title":"Call notes","body":"Agreed on the scope.","refs":["anna-berg","harbor-renewal"]})"},
    {"track_project", &BM_ReadToolArguments<agent::TrackProject>,
     R"({"label":"Harbor renewal","description":"The lease.","aliases":["harbor","pier 4"]})"},
    {"untrack_project", &BM_ReadToolArguments<agent::UntrackProject>, R"({"slug":"harbor-renewal"})"},
    {"retract_fact", &BM_ReadToolArguments<agent::RetractFact>,
     R"({"claim_ref":"claim:7f3a","rationale":"She left the company."})"},
};

const bool kRegistered = [] {
  for (const RecordCase& c : kRecordCases) {
    benchmark::RegisterBenchmark(("read_tool_arguments/" + std::string(c.tool)).c_str(), c.read, c.arguments);
  }
  benchmark::RegisterBenchmark("tool_definitions/warm", &BM_ToolDefinitionsWarm);
  for (const agent::RecordSpec& spec : agent::record_specs()) {
    const std::string name(spec.name);
    benchmark::RegisterBenchmark(("cached_input_schema/cold/" + name).c_str(), &BM_CachedInputSchemaCold, spec.kind)
        ->UseManualTime()
        ->Iterations(2000)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("cached_input_schema/warm/" + name).c_str(), &BM_CachedInputSchemaWarm, spec.kind);
  }
  return true;
}();

}  // namespace
