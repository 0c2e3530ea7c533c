// The outbox side of the telemetry client: the hand-over of a 10 KB envelope against
// serialising it alone, the envelope reader and writer at two sizes, and listing plus
// pruning at 50, 60 and 500 files.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tellvane/client/src/outbox_envelope.hpp"
#include "tellvane/client/src/outbox_files.hpp"
#include "tellvane/client/src/outbox_transport.hpp"

namespace {

namespace fs = std::filesystem;

// The item's body is the requested run of x plus 60 bytes of JSON around it, so 10 * 1024 gives
// 10,300 bytes. An x needs no escaping, which keeps the text valid JSON of a predictable length.
tellvane::events::Envelope envelope_of(std::size_t bytes) {
  tellvane::events::Envelope envelope;
  envelope.header["event_id"] = "0123456789abcdef0123456789abcdef";
  envelope.items.push_back({"event", "{\"event_id\":\"0123456789abcdef0123456789abcdef\",\"message\":\"" +
                                         std::string(bytes, 'x') + "\"}"});
  return envelope;
}

fs::path bench_folder() {
  std::string pattern = (fs::temp_directory_path() / "tellvane-bench-XXXXXX").string();
  // mkdtemp creates the folder and overwrites the six X in pattern's own buffer, so pattern must
  // be a writable string and holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return fs::temp_directory_path();
  return pattern;
}

void BM_SerializeEnvelope10KB(benchmark::State& state) {
  const auto envelope = envelope_of(10 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(tellvane::events::serialize_envelope(envelope));
}
BENCHMARK(BM_SerializeEnvelope10KB);

// The reporting thread's cost: serialise and offer. The writer drains the queue behind
// it; the waits for it, every 32 envelopes, are not timed.
void BM_TransportSend10KB(benchmark::State& state) {
  const fs::path folder = bench_folder();
  auto outbox = std::make_shared<tellvane::OutboxState>();
  outbox->outbox_folder = folder / "outbox";
  auto transport = *tellvane::start_outbox_writer(outbox, std::make_shared<tellvane::ScrubContext>());
  const auto envelope = envelope_of(10 * 1024);
  std::size_t sent = 0;
  for (auto _ : state) {
    transport->send(envelope);
    // Waiting here keeps at most 32 envelopes outstanding between flushes, so the timed part does
    // not run against an ever longer queue.
    if (++sent % 32 == 0) {
      state.PauseTiming();
      transport->flush(std::chrono::seconds(60));
      state.ResumeTiming();
    }
  }
  // Up to 31 envelopes can follow the last flush in the loop: 100 sends flush at 32, 64 and 96 and
  // leave 4. They are waited for before the folder they are written under is removed.
  transport->flush(std::chrono::seconds(60));
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
BENCHMARK(BM_TransportSend10KB);

// One event item of event_bytes letters comes first, then the small session items, so the size
// argument moves only the event while the item count stays the same.
std::string envelope_bytes(std::size_t event_bytes, int sessions) {
  std::vector<tellvane::OutgoingItem> items{{"event", std::string(event_bytes, 'e')}};
  for (int i = 0; i < sessions; ++i) items.push_back({"session", "{\"sid\":\"s\",\"status\":\"ok\"}"});
  return tellvane::serialize_outbox_envelope(boost::json::object{{"event_id", "x"}}, items);
}

void BM_ParseOutboxEnvelope(benchmark::State& state) {
  const std::string bytes = envelope_bytes(static_cast<std::size_t>(state.range(0)), 10);
  for (auto _ : state) benchmark::DoNotOptimize(tellvane::parse_outbox_envelope(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseOutboxEnvelope)->Arg(1000)->Arg(5 << 20);

void BM_SerializeOutboxEnvelope(benchmark::State& state) {
  std::vector<tellvane::OutgoingItem> items{{"event", std::string(static_cast<std::size_t>(state.range(0)), 'e')}};
  for (int i = 0; i < 10; ++i) items.push_back({"session", "{\"sid\":\"s\",\"status\":\"ok\"}"});
  const boost::json::value header = boost::json::object{{"event_id", "x"}};
  for (auto _ : state) benchmark::DoNotOptimize(tellvane::serialize_outbox_envelope(header, items));
  // Counts the event's bytes alone, without the headers and the 250 bytes of session bodies,
  // whereas the parse benchmark counts the whole envelope; at 1000 bytes the two rates therefore
  // have different bases.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SerializeOutboxEnvelope)->Arg(1000)->Arg(5 << 20);

// Files of the current time, so that pruning keeps every one of them up to 50.
void BM_PruneAndListOutbox(benchmark::State& state) {
  const fs::path folder = bench_folder();
  const auto count = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    // A fixed start time gives every pass the same file names, so files left from the pass before
    // are truncated and rewritten instead of adding up.
    const std::uint64_t now = 1'700'000'000'000;
    for (std::uint64_t i = 0; i < count; ++i) {
      // The id is the same for all files, so only now + i tells the names apart. The temporary
      // stream closes at the end of the statement, before timing resumes.
      std::ofstream(folder / tellvane::outbox_file_name(now + i, std::string(32, 'a'), tellvane::OutboxFileKind::envelope)) << "{}";
    }
    state.ResumeTiming();
    // The prune time is one past the newest stamp: 50 files are stamped now to now + 49 and pruned
    // at now + 50.
    tellvane::prune_outbox(folder, now + count);
    benchmark::DoNotOptimize(tellvane::list_outbox(folder));
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
BENCHMARK(BM_PruneAndListOutbox)->Arg(50)->Arg(60)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
