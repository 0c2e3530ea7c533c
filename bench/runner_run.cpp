// The source runner: publishing progress under contention (the registry lock's hold must
// not grow with the backlog), and whole runs on a virtual clock (wall time per listed id
// must stay flat as the listing grows).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "connectors/runner/runner.hpp"
#include "connectors/runner/source_storage.hpp"
#include "connectors/runner/tests/runner_fakes.hpp"

namespace {

using namespace zelto::runner;
using namespace zelto::runner::testing;
using Steady = std::chrono::steady_clock;

// 4 publishers report progress of the one run in flight while 2 subscribers follow
// every change; the backlog of `range(0)` ids is stored and counted in the record. The
// longest publish is an upper bound of the registry lock's hold.
void BM_RunnerPublishSource(benchmark::State& state) {
  const auto backlog = static_cast<std::size_t>(state.range(0));
  constexpr int kPublishers = 4;
  constexpr int kSubscribers = 2;
  constexpr int kPublishesEach = 5000;
  double publishes_per_second = 0;
  double longest_publish_us = 0;
  for (auto _ : state) {
    RunnerFixture f;
    (void)f.register_source();
    (void)save_source_backlog(*f.store, "gmail", numbered_ids(1, backlog));
    const std::string run_id = f.runner->start_run("gmail", Reason::push, {}).value();
    RunFact run = RunFact::make(run_id, Reason::push, iso_time_from_ms(f.clock->now_ms()));
    run.counts.listed = backlog;
    run.counts.left = backlog;

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> seen{0};
    std::vector<std::thread> subscribers;
    for (int s = 0; s < kSubscribers; ++s) {
      subscribers.emplace_back([&] {
        boost::asio::io_context io;
        auto receiver = f.runner->subscribe();
        boost::asio::co_spawn(
            io,
            [&, receiver]() mutable -> boost::asio::awaitable<void> {
              while (!stop.load()) {
                auto list = co_await receiver.changed();
                seen.fetch_add(list->size());
              }
            },
            boost::asio::detached);
        io.run();
      });
    }
    std::vector<std::thread> publishers;
    std::vector<double> longest(kPublishers, 0);
    const auto started = Steady::now();
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&, p] {
        boost::asio::io_context io;
        RunFact mine = run;
        for (int i = 0; i < kPublishesEach; ++i) {
          mine.counts.read = static_cast<std::uint64_t>(i);
          const auto before = Steady::now();
          boost::asio::co_spawn(io, f.runner->publish_source("gmail", &mine), boost::asio::detached);
          io.run();
          io.restart();
          longest[p] = std::max(longest[p], std::chrono::duration<double, std::micro>(Steady::now() - before).count());
        }
      });
    }
    for (auto& thread : publishers) thread.join();
    const double seconds = std::chrono::duration<double>(Steady::now() - started).count();
    stop.store(true);
    boost::asio::io_context last;
    boost::asio::co_spawn(last, f.runner->publish_source("gmail", nullptr), boost::asio::detached);
    last.run();
    for (auto& thread : subscribers) thread.join();
    publishes_per_second = kPublishers * kPublishesEach / seconds;
    longest_publish_us = *std::max_element(longest.begin(), longest.end());
    benchmark::DoNotOptimize(seen.load());
    (void)f.runner->cancel("gmail");
    f.drain();
  }
  state.counters["publishes_per_s"] = publishes_per_second;
  state.counters["longest_publish_us"] = longest_publish_us;
}
BENCHMARK(BM_RunnerPublishSource)->Arg(100)->Arg(10'000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// One whole run of `range(0)` listed ids (pages of 500) over the fake mailbox and host;
// the virtual clock makes every wait free, so the wall time is the runner's own work.
void BM_RunnerVirtualRun(benchmark::State& state) {
  const auto ids = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    RunnerFixture f;
    f.mailbox->state().recent_pages = pages_of(ids / 500, 500);
    (void)f.register_source();
    state.ResumeTiming();
    (void)f.runner->start_run("gmail", Reason::first_build, {});
    f.drain();
    benchmark::DoNotOptimize(f.runner->sources_snapshot());
  }
  state.counters["us_per_id"] =
      benchmark::Counter(static_cast<double>(ids) * static_cast<double>(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RunnerVirtualRun)->Arg(1'000)->Arg(10'000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
