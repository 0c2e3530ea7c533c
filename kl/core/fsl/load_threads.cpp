#include "kl/core/fsl/load_threads.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ovik_kl::core::fsl {
namespace {

// Threads that wait between runs of side-by-side tasks. A load runs tasks for each piece
// of the ledger, one piece after another, and starting and ending a thread a task cost
// as much system time as zeroing the rows' memory. One run at a time uses them; a run
// that finds them busy (another thread's load, or a task that runs tasks of its own)
// starts threads of its own, and so does a process forked from the one that made them,
// since a fork has none of its parent's threads.
class ParkedLoadThreads {
 public:
  ParkedLoadThreads() : owner_(::getpid()) {}

  // Whether this run may use the parked threads; `release` must follow a true answer.
  bool acquire() {
    bool busy = false;
    return ::getpid() == owner_ && busy_.compare_exchange_strong(busy, true);
  }
  void release() { busy_.store(false); }

  // Runs `task(0)` .. `task(tasks - 1)`: `task(0)` here, the others on parked threads
  // (made when fewer are parked), and those that no thread could be made for here after
  // `task(0)`. `task` throws nothing.
  void run(std::size_t tasks, const std::function<void(std::size_t)>& task) {
    std::size_t parked_tasks = 0;
    {
      std::lock_guard lock(lock_);
      try {
        while (threads_.size() + 1 < tasks) {
          const std::size_t slot = threads_.size() + 1;
          threads_.emplace_back([this, slot] { park(slot); });
        }
      } catch (const std::exception&) {
        // No more threads could be made (std::system_error, or no memory for the list):
        // the threads there are take their share, the rest run on this thread.
      }
      parked_tasks = std::min(tasks, threads_.size() + 1);
      task_ = &task;
      tasks_ = parked_tasks;
      running_ = parked_tasks - 1;
      ++generation_;
    }
    wake_.notify_all();
    task(0);
    for (std::size_t i = parked_tasks; i < tasks; ++i) task(i);
    std::unique_lock lock(lock_);
    done_.wait(lock, [this] { return running_ == 0; });
    task_ = nullptr;
  }

 private:
  void park(std::size_t slot) {
    std::uint64_t seen = 0;
    std::unique_lock lock(lock_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (slot >= tasks_) continue;
      const std::function<void(std::size_t)>* task = task_;
      lock.unlock();
      (*task)(slot);
      lock.lock();
      if (--running_ == 0) done_.notify_one();
    }
  }

  const pid_t owner_;
  std::atomic<bool> busy_{false};
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;  // slots 1, 2, ...; they wait until the process ends
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t tasks_ = 0;    // the slots of the current run
  std::size_t running_ = 0;  // its parked tasks not yet ended
  std::uint64_t generation_ = 0;  // one a run
};

ParkedLoadThreads& parked_load_threads() {
  // Never destroyed: its threads wait until the process ends.
  static ParkedLoadThreads* const threads = new ParkedLoadThreads;
  return *threads;
}

}  // namespace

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
  const std::function<void(std::size_t)> guarded = [&](std::size_t i) {
    try {
      task(i);
    } catch (...) {
      std::lock_guard lock(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  if (tasks == 1) {
    guarded(0);
  } else if (tasks > 1) {
    ParkedLoadThreads& parked = parked_load_threads();
    if (parked.acquire()) {
      parked.run(tasks, guarded);
      parked.release();
    } else {
      std::vector<std::thread> threads;
      threads.reserve(tasks - 1);
      for (std::size_t i = 1; i < tasks; ++i) threads.emplace_back(guarded, i);
      guarded(0);
      for (std::thread& thread : threads) thread.join();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ovik_kl::core::fsl
