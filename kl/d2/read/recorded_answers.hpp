#pragma once
// The answers an earlier read of the same mail has already paid for. Every model call
// leaves its prompt ("ai-prompt", keyed by the hash of its messages), its answer
// ("ai-response") and its call record ("model-call", keyed by the call's intent id) on
// the ledger before the read acts on it. A read that was cut off (a kill, a stop, a
// failed write) leaves its mail unstamped, so the next read builds the same batches and,
// from the ledger as the cut-off read found it (the markers that read wrote mid-read are
// left out of the next read's starting markers, `unfinished_read_stages`), the same
// prompts: it takes those answers from the ledger instead of asking the model again, and
// what it writes is what the read that was cut off would have written.
//
// What must hold:
// - An answer is taken only for the same model, the same operation and byte-identical
//   messages, and only when it was recorded before this read began: a read never takes
//   an answer of its own, so a second ask within one read goes to the model.
// - The answers to one prompt are taken in the order they were recorded, each once per
//   read: the second ask of a recorded prompt gets the second recorded answer.
// - Only a whole answer (parse status "ok") is taken; a call that failed is made again.
// - An answer that a read already turned into an abstention is not taken: the
//   abstention asks for a fresh reading, which the model gives.
// - Nothing is written for a taken answer: its trace rows stand on the ledger already.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kl/ai/host.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::core {
struct KlRuntime;
namespace fsl {
class FslIndex;
}
}  // namespace ovik_kl::core

namespace ovik_kl::d2 {

/// The recorded answers one read may take. Shared by the read's call workers; its own
/// mutex guards what has been taken, and is taken inside the engine lock.
class RecordedAnswers {
 public:
  /// The answers on the ledger's first `rows_before` rows (the rows there were when the
  /// read began).
  explicit RecordedAnswers(std::uint64_t rows_before) : rows_before_(rows_before) {}

  /// The number of rows the ledger held when the read began.
  std::uint64_t rows_before() const { return rows_before_; }

  /// With the engine lock held: the next recorded answer to `call` as the worker would
  /// have answered it, or none.
  std::optional<ai::WorkerAnswer> take(const core::KlRuntime& runtime, const ai::WorkerCall& call,
                                       const ai::WorkerConfig& worker);

 private:
  const std::uint64_t rows_before_;
  std::mutex mutex_;
  /// Prompt ref → the number of its answers this read has taken.
  core::TextMap<std::size_t> taken_;
};

/// Where the stages of a read that never ended began: the `_seq` of the first identity
/// stage prompt recorded after the newest identity-pass row (a read that ends stamps its
/// mail after all its calls, so every stage call after the newest stamp belongs to a read
/// that was cut off), or none. Every row such a read wrote from there on (the markers it
/// wrote mid-read, above all) stems from what it had read so far; the next read starts,
/// as that read did, from the ledger before them, so that it builds the same prompts and
/// takes their recorded answers.
std::optional<std::uint64_t> unfinished_read_stages(const core::fsl::FslIndex& index);

/// The answer of `call`: the next recorded one when `recorded` holds it (looked up in
/// one step on the host), else the worker's call.
boost::asio::awaitable<ai::WorkerResult> recorded_or_model_call(ai::WorkerCall call, ai::WorkerConfig worker,
                                                                std::shared_ptr<ai::RuntimeHost> host,
                                                                std::shared_ptr<RecordedAnswers> recorded);

}  // namespace ovik_kl::d2
