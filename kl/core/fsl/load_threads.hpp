#pragma once
// Threads for the work of loading a ledger: the ledger's text and its rows are split in
// ranges that are read and checked side by side.

#include <cstddef>
#include <functional>

namespace ovik_kl::core::fsl {

/// The CPUs this process may run on (its affinity mask), at least 1.
unsigned available_cpus();

/// The threads a load uses: `wanted` when it is not 0, else `available_cpus()`; at
/// most 32.
unsigned load_threads(unsigned wanted);

/// Runs `task(0)` .. `task(tasks - 1)` at once, the first on the calling thread, and
/// returns when all have ended; the first exception a task threw is rethrown then.
void run_side_by_side(std::size_t tasks, const std::function<void(std::size_t)>& task);

}  // namespace ovik_kl::core::fsl
