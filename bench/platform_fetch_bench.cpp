// The page's credentialed fetch, in a process of its own (it counts every allocation of
// the process):
// - write_fetch_event for body chunks of 16 KiB and 1 MiB, in bytes per second and
//   allocations per chunk, beside std::to_chars writing the same bytes into a buffer
//   allocated once. The cost should grow linearly with the chunk (the 1 MiB chunk within
//   1.2x of 64 times the 16 KiB one), take at most one allocation per chunk, and stay
//   within 2x of std::to_chars;
// - the two credential checks of one fetch (apply_credential: parse, then the rule) for
//   the cloud session and for an AI key bound for its endpoint, beside parsing the same
//   URL twice; the checks should stay within 2x of the parsing alone.
// After the runs the ratios are printed. The text of a 1 MiB chunk is 4 MiB of memory
// new to the process for each chunk (glibc maps a fresh block for it), so its page
// faults and cache misses weigh on the large size; a real fetch hands over curl's
// pieces of at most 16 KiB.

#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "app/src/net/credential_rules.hpp"
#include "app/src/net/fetch_event.hpp"
#include "connectors/runner/platform/url.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Not inlined, so that the compiler never pairs malloc and free across them.
[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace net = zelto::net;

std::vector<std::uint8_t> random_body(std::size_t size) {
  std::mt19937 random(0x5eed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

void BM_WriteFetchEventChunk(benchmark::State& state) {
  const auto bytes = random_body(static_cast<std::size_t>(state.range(0)));
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    std::string text = net::write_fetch_event(net::FetchChunk{bytes});
    benchmark::DoNotOptimize(text.data());
  }
  const std::uint64_t counted = allocations.load() - before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["allocs_per_chunk"] = static_cast<double>(counted) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WriteFetchEventChunk)->Arg(16 << 10)->Arg(1 << 20);

// The same digits and commas through std::to_chars into a buffer allocated once.
void BM_ToCharsChunk(benchmark::State& state) {
  const auto bytes = random_body(static_cast<std::size_t>(state.range(0)));
  constexpr std::string_view prefix = R"({"event":"chunk","data":{"bytes":[)";
  std::vector<char> buffer(prefix.size() + bytes.size() * 4 + 3);
  for (auto _ : state) {
    char* at = buffer.data();
    std::memcpy(at, prefix.data(), prefix.size());
    at += prefix.size();
    char* const end = buffer.data() + buffer.size();
    for (const std::uint8_t byte : bytes) {
      at = std::to_chars(at, end, byte).ptr;
      *at++ = ',';
    }
    std::memcpy(at - 1, "]}}", 3);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ToCharsChunk)->Arg(16 << 10)->Arg(1 << 20);

struct UrlCase {
  std::string url;
  std::optional<std::string> credential;
  std::optional<net::LocalCloudEndpoint> local;
};

// 0: the session to the production cloud, or to a cloud on this computer in a build that
// names none; 1: an AI key to the host of its endpoint.
UrlCase url_case(std::int64_t which) {
  if (which == 0 && net::kProductionCloudHost.empty()) {
    return {"http://127.0.0.1:8787/api/auth/token?audience=zelto-desktop", "session",
            net::LocalCloudEndpoint{"127.0.0.1", 8787}};
  }
  if (which == 0) {
    return {"https://" + std::string(net::kProductionCloudHost) + "/api/auth/token?audience=zelto-desktop", "session",
            std::nullopt};
  }
  return {"https://api.example.com/v1/chat/completions", "ai", std::nullopt};
}

// The AI secret's meta as the store would hand it over, without the keyring.
net::SecretMetaReader memory_meta() {
  return [](std::string_view) -> std::expected<std::optional<std::map<std::string, std::string>>, std::string> {
    return std::map<std::string, std::string>{{"provider", "openai"}, {"endpoint", "https://api.example.com/v1"}};
  };
}

void BM_CredentialChecksOfOneFetch(benchmark::State& state) {
  const UrlCase c = url_case(state.range(0));
  const auto read_meta = memory_meta();
  const std::optional<std::string_view> credential(c.credential);
  for (auto _ : state) {
    auto first = net::apply_credential(c.url, credential, c.local, read_meta);
    auto second = net::apply_credential(c.url, credential, c.local, read_meta);
    if (!first || !second) state.SkipWithError("the URL was refused");
    benchmark::DoNotOptimize(second);
  }
}
BENCHMARK(BM_CredentialChecksOfOneFetch)->Arg(0)->Arg(1);

void BM_ParseUrlTwice(benchmark::State& state) {
  const UrlCase c = url_case(state.range(0));
  for (auto _ : state) {
    auto first = zelto::runner::parse_url(c.url);
    auto second = zelto::runner::parse_url(c.url);
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(second);
  }
}
BENCHMARK(BM_ParseUrlTwice)->Arg(0)->Arg(1);

// Prints the runs as the console does, and keeps each one's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void print_ratios() const {
    const auto ratio = [this](const char* a, const char* b) {
      const auto x = times_.find(a);
      const auto y = times_.find(b);
      return x == times_.end() || y == times_.end() ? 0.0 : x->second / y->second;
    };
    std::printf("1 MiB chunk / (64 x 16 KiB chunk): %.2f (target <= 1.2)\n",
                ratio("BM_WriteFetchEventChunk/1048576", "BM_WriteFetchEventChunk/16384") / 64.0);
    std::printf("write_fetch_event / to_chars, 16 KiB: %.2f, 1 MiB: %.2f (target <= 2)\n",
                ratio("BM_WriteFetchEventChunk/16384", "BM_ToCharsChunk/16384"),
                ratio("BM_WriteFetchEventChunk/1048576", "BM_ToCharsChunk/1048576"));
    std::printf("two credential checks / two parses, session: %.2f, ai: %.2f (target <= 2)\n",
                ratio("BM_CredentialChecksOfOneFetch/0", "BM_ParseUrlTwice/0"),
                ratio("BM_CredentialChecksOfOneFetch/1", "BM_ParseUrlTwice/1"));
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
