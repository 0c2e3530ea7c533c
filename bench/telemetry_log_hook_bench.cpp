// The telemetry client's log hook in front of the program's log: the cost per record of
// an info record with a constant message (a breadcrumb), an info record formatted with
// values (nothing for the hook) and an error record (an event captured through the
// event filter into a transport that only counts), each against the bare destination
// sink in the same run. Targets: formatted info within 1.2x of the bare sink, constant
// info within 2x; the error case is reported.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "app/src/lib/log_hook_sink.hpp"
#include "app/src/telemetry/error_reports.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/core/trace.hpp"
#include "tellvane/client/src/client_start.hpp"
#include "tellvane/events/event_client.hpp"

namespace {

namespace telemetry = zelto::telemetry;

// The destination: formats every line as the program's log does and drops it.
class FormattingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FormattingSink() {
    set_formatter_(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %l %n: %v",
                                                               spdlog::pattern_time_type::utc));
  }
  std::uint64_t bytes = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    bytes += line.size();
  }
  void flush_() override {}
};

// Takes every envelope and drops it at once, as a writer that keeps up would.
class DrainingTransport final : public tellvane::events::Transport {
 public:
  void send(tellvane::events::Envelope) override { sent.fetch_add(1, std::memory_order_relaxed); }
  bool flush(std::chrono::milliseconds) override { return true; }
  bool shutdown(std::chrono::milliseconds) override { return true; }
  std::atomic<std::uint64_t> sent{0};
};

struct HookedClient {
  ovik_kl::testing::TempDir data;
  std::shared_ptr<DrainingTransport> transport = std::make_shared<DrainingTransport>();
  tellvane::TelemetryHandle handle;

  HookedClient() {
    // The real start makes the client ready; the library is then pointed at a draining
    // transport so the error case measures the capture, not the outbox files.
    tellvane::TelemetryOptions options;
    options.intake_url = *zelto::runner::parse_url("http://127.0.0.1:9/");
    options.project_key = "0123456789abcdef0123456789abcdef";
    options.release = "zelto@0.6.2";
    options.environment = "production";
    options.data_folder = data.path();
    handle = tellvane::start_telemetry_client(std::move(options));
    tellvane::events::ClientOptions library;
    library.dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1";
    library.release = "zelto@0.6.2";
    library.before_send = telemetry::telemetry_event_filter;
    library.transport_factory = [shared = transport] { return shared; };
    guard = tellvane::events::init_event_client(std::move(library));
  }
  std::shared_ptr<tellvane::events::ClientGuard> guard;
};

HookedClient& hooked_client() {
  static HookedClient* client = new HookedClient;
  return *client;
}

enum class Record { constant_info, formatted_info, error };

void log_one(spdlog::logger& logger, Record record, std::int64_t i) {
  switch (record) {
    case Record::constant_info:
      ovik_kl::log_record(logger, spdlog::level::info, "the sources task follows the runner again");
      return;
    case Record::formatted_info:
      ovik_kl::log_record(logger, spdlog::level::info, "sources: gmail listed page {} ({} messages)", i, i % 500);
      return;
    case Record::error:
      ovik_kl::log_record(logger, spdlog::level::err, "the ledger did not open: {}", i);
      return;
  }
}

void run_records(benchmark::State& state, Record record, bool hooked) {
  HookedClient& client = hooked_client();
  auto destination = std::make_shared<FormattingSink>();
  spdlog::sink_ptr sink = destination;
  if (hooked) sink = std::make_shared<zelto::lib::LogHookSink>(std::make_shared<telemetry::TelemetryLogHook>(), sink);
  spdlog::logger logger("app_lib::bench", sink);
  logger.set_level(spdlog::level::trace);
  std::int64_t i = 0;
  const std::uint64_t sent_before = client.transport->sent.load();
  for (auto _ : state) log_one(logger, record, i++);
  state.SetItemsProcessed(state.iterations());
  state.counters["events"] = static_cast<double>(client.transport->sent.load() - sent_before);
  tellvane::events::clear_scope();
}

void BM_BareSinkConstantInfo(benchmark::State& state) { run_records(state, Record::constant_info, false); }
void BM_HookConstantInfo(benchmark::State& state) { run_records(state, Record::constant_info, true); }
void BM_BareSinkFormattedInfo(benchmark::State& state) { run_records(state, Record::formatted_info, false); }
void BM_HookFormattedInfo(benchmark::State& state) { run_records(state, Record::formatted_info, true); }
void BM_BareSinkError(benchmark::State& state) { run_records(state, Record::error, false); }
void BM_HookError(benchmark::State& state) { run_records(state, Record::error, true); }

BENCHMARK(BM_BareSinkConstantInfo);
BENCHMARK(BM_HookConstantInfo);
BENCHMARK(BM_BareSinkFormattedInfo);
BENCHMARK(BM_HookFormattedInfo);
BENCHMARK(BM_BareSinkError);
BENCHMARK(BM_HookError);

}  // namespace
