#pragma once
// A follow-up ledger step with the rows it writes as one gate batch.

#include <expected>
#include <string>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/core/gate.hpp"

namespace ovik_kl::d2 {

/// Runs `step` (a callable taking nothing and answering a `std::expected<T, std::string>`)
/// under `core::gate_batched`: one write and one data sync for the whole step, none of it
/// acknowledged before the sync; a failed commit is the step's failure, in the ledger's
/// words. The caller holds the engine lock.
template <class Step>
auto batched_step(core::KlRuntime& runtime, Step&& step) -> decltype(step()) {
  return core::gate_batched(*runtime.log, std::forward<Step>(step), [](core::GateError error) -> decltype(step()) {
    return std::unexpected(error.display());
  });
}

}  // namespace ovik_kl::d2
