#include "kl/runtime/abortable_task.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "kl/runtime/watch.hpp"

namespace ovik_kl::engine {

namespace asio = boost::asio;

namespace detail {

struct AbortableTaskState {
  explicit AbortableTaskState(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> abort_asked{false};
  mutable std::mutex mutex;
  std::optional<TaskEnd> end;
  std::exception_ptr fault;
  EventCount ended;

  void finish(std::exception_ptr thrown) {
    TaskEnd how = TaskEnd::completed;
    if (thrown) {
      how = TaskEnd::faulted;
      try {
        std::rethrow_exception(thrown);
      } catch (const boost::system::system_error& error) {
        if (error.code() == asio::error::operation_aborted && abort_asked.load()) how = TaskEnd::aborted;
      } catch (...) {
      }
    }
    {
      std::lock_guard lock(mutex);
      end = how;
      if (how == TaskEnd::faulted) fault = thrown;
    }
    ended.advance();
  }
};

}  // namespace detail

AbortableTask spawn_abortable(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto state = std::make_shared<detail::AbortableTaskState>(executor);
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [state](std::exception_ptr thrown) { state->finish(thrown); }));
  return AbortableTask(state);
}

void AbortableTask::abort() const {
  if (state_->abort_asked.exchange(true)) return;
  asio::post(state_->strand, [state = state_] {
    // A task that has ended has no handler in the slot any more; emitting is then a no-op.
    state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool AbortableTask::finished() const { return end().has_value(); }

std::optional<TaskEnd> AbortableTask::end() const {
  std::lock_guard lock(state_->mutex);
  return state_->end;
}

std::exception_ptr AbortableTask::fault() const {
  std::lock_guard lock(state_->mutex);
  return state_->fault;
}

asio::awaitable<TaskEnd> AbortableTask::join() const {
  auto state = state_;
  for (;;) {
    const std::uint64_t seen = state->ended.epoch();
    {
      std::lock_guard lock(state->mutex);
      if (state->end) co_return *state->end;
    }
    co_await state->ended.async_wait_past(seen);
  }
}

std::optional<TaskEnd> AbortableTask::wait(std::optional<std::chrono::steady_clock::duration> limit) const {
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  for (;;) {
    const std::uint64_t seen = state_->ended.epoch();
    if (auto ended = end()) return ended;
    std::optional<std::chrono::steady_clock::duration> left;
    if (limit) {
      left = deadline - std::chrono::steady_clock::now();
      if (*left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    }
    state_->ended.wait_past(seen, left);
  }
}

}  // namespace ovik_kl::engine
