#pragma once
// What the staged read hands back to the follow-up pass that started it, and the form
// in which the pass starts it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kl/ai/worker.hpp"

namespace ovik_kl::engine {
class EngineLock;
}

namespace ovik_kl::d2 {

/// What the staged read reports back to the pass.
struct ReadOutcome {
  /// Backfill requests the read raised: (program slug, alias), in the order raised.
  std::vector<std::pair<std::string, std::string>> backfill_requests;
  /// Model calls that failed after all their attempts.
  std::uint64_t failed_calls = 0;
  /// The abstentions still standing once the read's identity pass is done.
  std::uint64_t standing_abstentions = 0;
};

/// Called with the number of mails still to be read, from the read's tasks.
using ReadProgress = std::function<void(std::uint64_t remaining)>;

/// The staged read (engine, worker, progress hook): its outcome or its error's text.
using StartReadOperation = std::function<boost::asio::awaitable<std::expected<ReadOutcome, std::string>>(
    std::shared_ptr<engine::EngineLock>, ai::WorkerConfig, ReadProgress)>;

}  // namespace ovik_kl::d2
