// The permission test the shell runs before every IPC call of the page: a granted and a
// refused key of the resolved table (154 keys), against one lookup in an ordered map of
// the same 154 keys. The check should stay within 3x of the bare lookup.

#include <benchmark/benchmark.h>

#include <map>
#include <stdexcept>
#include <string>

#include "app/src/webui/page_capability.hpp"
#include "app/src/webui/permissions.hpp"

namespace {

namespace webui = zelto::webui;

const webui::PageCapability& bench_capability() {
  static const webui::PageCapability capability = [] {
    auto built = webui::build_page_capability(webui::permission_manifests(), webui::page_grants());
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }();
  return capability;
}

// A key in the middle of the table, and one that no grant names.
constexpr std::string_view kGrantedKey = "kl_view";
constexpr std::string_view kRefusedKey = "plugin:updater|check";

void BM_WebuiCheckPageCommandGranted154Keys(benchmark::State& state) {
  const webui::PageCapability& capability = bench_capability();
  for (auto _ : state) {
    auto checked = webui::check_page_command(capability, kGrantedKey, "main-sim", "main-sim", true);
    benchmark::DoNotOptimize(checked);
    if (!checked) state.SkipWithError("the granted key was refused");
  }
}
BENCHMARK(BM_WebuiCheckPageCommandGranted154Keys);

void BM_WebuiCheckPageCommandRefused154Keys(benchmark::State& state) {
  const webui::PageCapability& capability = bench_capability();
  for (auto _ : state) {
    auto checked = webui::check_page_command(capability, kRefusedKey, "main", "main", true);
    benchmark::DoNotOptimize(checked);
    if (checked) state.SkipWithError("the refused key passed");
  }
}
BENCHMARK(BM_WebuiCheckPageCommandRefused154Keys);

// The yardstick: one find in an ordered map with the same 154 keys.
void BM_WebuiOrderedMapLookup154Keys(benchmark::State& state) {
  std::map<std::string, int, std::less<>> keys;
  for (const auto& [key, entries] : bench_capability().allowed) keys.emplace(key, static_cast<int>(entries.size()));
  for (auto _ : state) {
    auto found = keys.find(kGrantedKey);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_WebuiOrderedMapLookup154Keys);

}  // namespace
