#include "kl/core/fsl/load_threads.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ovik_kl::core::fsl {

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1U, std::thread::hardware_concurrency());
}

unsigned load_threads(unsigned wanted) {
  constexpr unsigned kMostThreads = 32;
  return std::min(kMostThreads, wanted != 0 ? wanted : available_cpus());
}

void run_side_by_side(std::size_t tasks, const std::function<void(std::size_t)>& task) {
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto guarded = [&](std::size_t i) {
    try {
      task(i);
    } catch (...) {
      std::lock_guard lock(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(tasks > 0 ? tasks - 1 : 0);
  for (std::size_t i = 1; i < tasks; ++i) threads.emplace_back(guarded, i);
  if (tasks > 0) guarded(0);
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ovik_kl::core::fsl
