// The connector's session bearer over the real secret store, against the fake Secret
// Service on a private bus. Warm: every call is answered from memory, with 1 and with 8
// callers at once; the keyring must see nothing, and the cost of a call with 8 callers
// should stay within twice that with one. Cold: the first read of a new store, with the
// D-Bus calls it makes; and a read after a forget, which the store answers from what it
// already read.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/src/account/keychain_reader.hpp"
#include "app/src/kl/tests/support/kl_test_support.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "app/src/secrets/tests/support/test_bus.hpp"

namespace {

namespace account = zelto::account;
namespace secrets = zelto::secrets;

const std::vector<std::string> kBusCalls{"type='method_call',interface='org.freedesktop.DBus',member='GetNameOwner'"};

struct BearerPeers {
  BearerPeers() {
    const std::string record = R"({"meta":{},"credential":{"kind":"bearer","token":"tok-bench"}})";
    fake.add_item("default", "session",
                  {{"target", "default"}, {"service", "works.quenth.zelto"}, {"username", "session"}},
                  secrets::testing::test_bytes(record));
    monitor.calls();  // the set-up's own calls
  }

  secrets::testing::TestBus bus;
  secrets::testing::FakeSecretService fake{bus};
  secrets::testing::SecretServiceMonitor monitor{bus.address(), kBusCalls};
  secrets::KeychainClient client{bus.address()};
  secrets::SecretStore store{client};
  zelto::kl::testing::TestRuntime runtime{8};
  std::shared_ptr<account::KeychainReader> reader =
      account::KeychainReader::create(account::read_stored_session_bearer(secrets::store_secret_reader(store)),
                                      runtime.blocking());
};

std::uint32_t total(const std::map<std::string, std::uint32_t>& calls) {
  std::uint32_t sum = 0;
  for (const auto& [member, count] : calls) sum += count;
  return sum;
}

bool holds_bearer(const zelto::email::SessionRead& read) {
  return read.has_value() && read->has_value() && **read == "tok-bench";
}

void report_calls_per_read(benchmark::State& state, const std::map<std::string, std::uint32_t>& calls,
                           std::int64_t reads) {
  if (reads == 0) return;
  state.counters["dbus_calls_per_read"] = static_cast<double>(total(calls)) / static_cast<double>(reads);
  for (const auto& [member, count] : calls) {
    state.counters[member] = static_cast<double>(count) / static_cast<double>(reads);
  }
}

// The peers are shared by the benchmark's threads: made by the first, dropped with the
// process.
BearerPeers& warm_peers() {
  static BearerPeers* peers = [] {
    auto* made = new BearerPeers;
    if (!holds_bearer(made->runtime.block_on(made->reader->session_bearer()))) {
      throw std::runtime_error("the first read gave no bearer");
    }
    made->monitor.calls();
    return made;
  }();
  return *peers;
}

void BM_SessionBearerWarm(benchmark::State& state) {
  BearerPeers& peers = warm_peers();
  for (auto _ : state) {
    auto read = peers.runtime.block_on(peers.reader->session_bearer());
    if (!holds_bearer(read)) state.SkipWithError("no bearer");
    benchmark::DoNotOptimize(read);
  }
  if (state.thread_index() == 0) {
    static std::mutex look;
    std::lock_guard lock(look);
    state.counters["dbus_calls"] = static_cast<double>(total(peers.monitor.calls()));
  }
}

// A new store on each pass: the first read of a connection.
void BM_SessionBearerCold(benchmark::State& state) {
  BearerPeers peers;
  std::map<std::string, std::uint32_t> calls;
  std::int64_t reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto client = std::make_unique<secrets::KeychainClient>(peers.bus.address());
    auto store = std::make_unique<secrets::SecretStore>(*client);
    auto reader = account::KeychainReader::create(
        account::read_stored_session_bearer(secrets::store_secret_reader(*store)), peers.runtime.blocking());
    peers.monitor.calls();
    state.ResumeTiming();
    auto read = peers.runtime.block_on(reader->session_bearer());
    if (!holds_bearer(read)) state.SkipWithError("no bearer");
    state.PauseTiming();
    for (const auto& [member, count] : peers.monitor.calls()) calls[member] += count;
    ++reads;
    reader.reset();
    store.reset();
    client.reset();
    state.ResumeTiming();
  }
  report_calls_per_read(state, calls, reads);
}

// The same store again after each forget: the reader asks it, the store answers from
// what it already read.
void BM_SessionBearerAfterForget(benchmark::State& state) {
  BearerPeers peers;
  if (!holds_bearer(peers.runtime.block_on(peers.reader->session_bearer()))) {
    state.SkipWithError("the first read gave no bearer");
    return;
  }
  peers.monitor.calls();
  std::map<std::string, std::uint32_t> calls;
  std::int64_t reads = 0;
  for (auto _ : state) {
    peers.reader->forget();
    auto read = peers.runtime.block_on(peers.reader->session_bearer());
    if (!holds_bearer(read)) state.SkipWithError("no bearer");
    ++reads;
  }
  for (const auto& [member, count] : peers.monitor.calls()) calls[member] += count;
  report_calls_per_read(state, calls, reads);
}

}  // namespace

BENCHMARK(BM_SessionBearerWarm)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SessionBearerCold)->Iterations(50)->UseRealTime();
BENCHMARK(BM_SessionBearerAfterForget)->UseRealTime();
