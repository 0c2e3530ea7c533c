// The desktop program's log: 100,000 records of about 200 bytes each through the
// telemetry hook's wrapper (a fake client that counts) into the rotating log file,
// starting from an empty file and from one just under the rotation limit, and the same
// records through spdlog's basic_file_sink in the same run. Both starts rotate the file
// about four times; the cost per record should be the same for both (within 1.5x) and
// within 2x of the plain file sink's.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "app/src/lib/desktop_log_sink.hpp"
#include "app/src/lib/log_hook_sink.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace {

namespace lib = zelto::lib;

constexpr std::int64_t kLogRecords = 100'000;
// What the program's lines look like: a target, a few formatted values, a URL.
constexpr std::string_view kLogFiller = "https://gmail.googleapis.com/gmail/v1/users/me/messages?pageToken=";

class CountingHook final : public lib::LogHook {
 public:
  void on_record(const spdlog::details::log_msg& record) override {
    if (record.level >= spdlog::level::info) seen.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<std::uint64_t> seen{0};
};

// One record of about 200 bytes as the line is written (time stamp, level and target
// included).
void log_records(spdlog::logger& logger) {
  for (std::int64_t i = 0; i < kLogRecords; ++i) {
    logger.info("sources: gmail listed page {} of {} ({} messages, cursor {}) from {}{:08x}", i, kLogRecords, i * 7 % 500,
                i * 31, kLogFiller, static_cast<std::uint32_t>(i * 2654435761u));
  }
  logger.flush();
}

void set_log_counters(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kLogRecords);
  state.counters["ns_per_record"] = benchmark::Counter(static_cast<double>(state.iterations() * kLogRecords) / 1e9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// range(0): the bytes the log file holds at start.
void BM_DesktopLogThroughTelemetryHook(benchmark::State& state) {
  const auto start_bytes = static_cast<std::size_t>(state.range(0));
  std::uint64_t rotated_to = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<ovik_kl::testing::TempDir>();
    const auto folder = dir->path() / "logs";
    std::filesystem::create_directories(folder);
    ovik_kl::testing::write_file((folder / "Zelto.log").string(), std::string(start_bytes, 'o'));
    auto sink = lib::DesktopLogSink::open({.file = {.folder = folder, .stem = "Zelto"}, .console_fd = -1});
    if (!sink) throw std::runtime_error(sink.error());
    auto hook = std::make_shared<CountingHook>();
    spdlog::logger logger("app_lib", std::make_shared<lib::LogHookSink>(hook, *sink));
    logger.set_level(spdlog::level::trace);
    state.ResumeTiming();

    log_records(logger);

    state.PauseTiming();
    if (hook->seen.load() != static_cast<std::uint64_t>(kLogRecords)) state.SkipWithError("the hook missed records");
    rotated_to = (*sink)->file_size();
    sink->reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.counters["final_file_bytes"] = static_cast<double>(rotated_to);
  set_log_counters(state);
}

void BM_SpdlogBasicFileSink(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<ovik_kl::testing::TempDir>();
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir->path() / "Zelto.log").string(), true);
    sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %l %n: %v", spdlog::pattern_time_type::utc));
    spdlog::logger logger("app_lib", sink);
    logger.set_level(spdlog::level::trace);
    state.ResumeTiming();

    log_records(logger);

    state.PauseTiming();
    sink.reset();
    dir.reset();
    state.ResumeTiming();
  }
  set_log_counters(state);
}

}  // namespace

BENCHMARK(BM_DesktopLogThroughTelemetryHook)
    ->Name("BM_DesktopLogThroughTelemetryHook/100000_records/start_bytes")
    ->Arg(0)
    ->Arg(4'999'900)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_SpdlogBasicFileSink)->Name("BM_SpdlogBasicFileSink/100000_records")->Unit(benchmark::kMillisecond)->MinTime(1.0);
