// One owner act through the engine: the engine lock, the act's payload, the dispatch
// trace row, the owner-only guard and the handler's delegation row, over a ledger that
// only counts its writes (no disk).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "bench/in_memory_ops.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/engine/engine.hpp"

namespace {

void BM_EngineAct_AuthorDelegation_InMemory(benchmark::State& state) {
  std::string folder = (std::filesystem::temp_directory_path() / "zelto-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) std::abort();
  ovik_kl::core::BootOptions options;
  options.empty_start = true;
  options.attach_surface = ovik_kl::d2::surface_attach();
  options.file_ops = std::make_shared<zelto_bench::InMemoryOps>();
  auto runtime = ovik_kl::core::boot(folder, options, false);
  if (!runtime) std::abort();
  auto lock = ovik_kl::core::fsl::acquire_ledger_lock(folder + "/log.jsonl.lock");
  auto engine = ovik_kl::engine::Engine::create(std::move(*runtime), std::move(*lock), folder + "/log.jsonl.lock",
                                                nullptr);
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto act = ovik_kl::engine::Act("author-delegation")
                   .text("grantor", "owner")
                   .text("grantee", "agent-" + std::to_string(++n))
                   .list("operations", {"create-object"});
    auto result = engine->act(act, "owner");
    if (!result) std::abort();
    benchmark::DoNotOptimize(result);
  }
  engine.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_EngineAct_AuthorDelegation_InMemory)->Unit(benchmark::kMicrosecond);

}  // namespace
