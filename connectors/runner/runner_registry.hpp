#pragma once
// The runner's in-memory bookkeeping, shared by its source files: the registry's
// entries under the plain registry lock, the published list's cell and the count of
// run tasks alive.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/runner/runner.hpp"
#include "kl/runtime/watch.hpp"

namespace zelto::runner {

// The published list and its change counter, shared by the runner and every receiver.
struct SourcesReceiver::Cell {
  mutable std::mutex mutex;
  std::shared_ptr<const SourceList> value = std::make_shared<const SourceList>();
  std::uint64_t version = 0;
  ovik_kl::engine::EventCount changed;
};

struct CurrentRun {
  std::string run_id;
  CancelFlag cancel;
};

struct QueuedRun {
  std::string run_id;
  Reason reason = Reason::schedule;
  std::vector<ProgramEntry> programs;
};

struct Runner::SourceEntry {
  SourceState state;
  std::vector<RateSample> rate_samples;
  std::string saved_progress_at;
  std::optional<CurrentRun> current;
  std::optional<QueuedRun> queued;
  RunnerSettings settings;
  std::shared_ptr<Mailbox> mailbox;
  std::int64_t last_saved_ms = 0;
};

struct Runner::Registry {
  mutable std::mutex mutex;
  std::vector<SourceEntry> entries;

  SourceEntry* find(std::string_view id) {
    auto found = std::find_if(entries.begin(), entries.end(), [&](const SourceEntry& e) { return e.state.id == id; });
    return found == entries.end() ? nullptr : &*found;
  }
  const SourceEntry* find(std::string_view id) const {
    auto found = std::find_if(entries.begin(), entries.end(), [&](const SourceEntry& e) { return e.state.id == id; });
    return found == entries.end() ? nullptr : &*found;
  }
  SourceList states() const {
    SourceList list;
    list.reserve(entries.size());
    for (const auto& entry : entries) list.push_back(entry.state);
    return list;
  }
};

struct Runner::RunsCounter {
  std::atomic<std::uint64_t> count{0};
  ovik_kl::engine::EventCount changed;
};

}  // namespace zelto::runner
