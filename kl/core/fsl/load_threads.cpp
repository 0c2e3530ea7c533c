#include "kl/core/fsl/load_threads.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kl/core/fsl/mapped_memory.hpp"

namespace ovik_kl::core::fsl {
namespace {

// The heap a parked thread grows once as it starts (see `grow_thread_heap`).
constexpr std::size_t kGrownThreadHeap = std::size_t{5} << 19;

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

  // Ends the parked threads as the process ends, so that what each keeps of its own (its
  // thread-local scratch and caches) is freed with it rather than left behind. Nothing is
  // ended while a run uses them (a thread that calls exit mid-load) or in a forked process,
  // which has none of them; and no run takes them after this, since they stay busy.
  void end() {
    if (!acquire()) return;
    {
      std::lock_guard lock(lock_);
      ending_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  // Runs `task(0)` .. `task(tasks - 1)`: `task(0)` here, the others on parked threads
  // (made when fewer are parked) as each takes the next slot, and those that no thread
  // could be made for, or that no parked thread has taken by the time `task(0)` ends,
  // here after it. A run so ends when its tasks do, not when every parked thread has
  // woken: on a machine whose other work keeps a parked thread off its CPU, the load's
  // run for each piece of the ledger would wait for that thread. `task` throws nothing.
  void run(std::size_t tasks, const std::function<void(std::size_t)>& task) {
    std::size_t parked_tasks = 0;
    {
      std::lock_guard lock(lock_);
      try {
        while (threads_.size() + 1 < tasks) threads_.emplace_back([this] { park(); });
      } catch (const std::exception&) {
        // No more threads could be made (std::system_error, or no memory for the list):
        // the threads there are take their share, the rest run on this thread.
      }
      parked_tasks = std::min(tasks, threads_.size() + 1);
      task_ = &task;
      tasks_ = parked_tasks;
      next_slot_ = 1;
    }
    wake_.notify_all();
    task(0);
    for (;;) {
      std::size_t slot = 0;
      {
        std::lock_guard lock(lock_);
        if (next_slot_ >= tasks_) break;
        slot = next_slot_++;
      }
      task(slot);
    }
    for (std::size_t i = parked_tasks; i < tasks; ++i) task(i);
    std::unique_lock lock(lock_);
    // A thread made for this run may not have started yet when its slot was taken here.
    // The run still waits for it to park: a thread that starts later would allocate at a
    // moment the caller does not know of, and a process forked then (a test forks one to
    // kill it mid-append) could inherit the allocator's lock held and wait on it for ever.
    done_.wait(lock, [this] { return running_ == 0 && started_ == threads_.size(); });
    task_ = nullptr;
    tasks_ = 0;
    next_slot_ = 0;
  }

 private:
  void park() {
    // A load's tasks allocate lists and batches on each thread, 0.8-1.9 MiB of heap a
    // thread at 10^6 rows: grown page by page as they come, 120-170 calls a thread, each
    // of which holds back the page faults of every other thread of the load.
    grow_thread_heap(kGrownThreadHeap);
    std::unique_lock lock(lock_);
    ++started_;
    done_.notify_one();
    for (;;) {
      wake_.wait(lock, [this] { return ending_ || next_slot_ < tasks_; });
      if (ending_) return;
      const std::size_t slot = next_slot_++;
      ++running_;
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
  std::vector<std::thread> threads_;  // they wait until the process ends
  bool ending_ = false;               // set once, as the process ends
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t tasks_ = 0;      // the slots of the current run, 0 between runs
  std::size_t next_slot_ = 0;  // the next slot to be taken
  std::size_t running_ = 0;    // the slots taken by parked threads and not yet ended
  std::size_t started_ = 0;    // the threads that have grown their heap and park
};

ParkedLoadThreads& parked_load_threads() {
  // Never destroyed: a thread still running a task as the process ends may use it. Its
  // threads are ended, when none is, by `ends` as the statics made after it are destroyed.
  static ParkedLoadThreads* const threads = new ParkedLoadThreads;
  struct EndAtExit {
    ~EndAtExit() { threads->end(); }
  };
  static const EndAtExit ends;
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
