#pragma once
// A boxed asynchronous stream: a single-consumer sequence of items, each produced by one
// await of `next()`, behind one type whatever produces them. Nothing runs until the first
// `next()`; dropping the stream drops the producer and with it any work not yet started,
// since no task runs on the stream's behalf between two polls.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ovik_kl::engine {

template <class T>
class BoxedStream {
 public:
  /// Produces the next item, or none at the end. It is called again only after its
  /// previous await completed, and never after it answered none.
  using Step = std::move_only_function<boost::asio::awaitable<std::optional<T>>()>;

  /// A stream that has already ended.
  BoxedStream() = default;
  /// The state a step carries belongs in its captures (a shared_ptr to a state struct
  /// handed to a free coroutine works well); a capturing lambda that is itself a
  /// coroutine must not be used, since the frame would outlive a moved-from closure.
  explicit BoxedStream(Step step) : step_(std::make_unique<Step>(std::move(step))) {}

  BoxedStream(BoxedStream&&) noexcept = default;
  BoxedStream& operator=(BoxedStream&&) noexcept = default;
  BoxedStream(const BoxedStream&) = delete;
  BoxedStream& operator=(const BoxedStream&) = delete;

  /// The next item, or none once the stream has ended; after the first none every later
  /// call answers none at once without calling the producer. One await at a time; the
  /// stream must stay alive and in place (not moved from) until it completes. What the
  /// producer throws reaches the caller, and the stream counts as ended afterwards.
  boost::asio::awaitable<std::optional<T>> next() {
    if (!step_) co_return std::nullopt;
    std::optional<T> item;
    try {
      item = co_await (*step_)();
    } catch (...) {
      step_.reset();
      throw;
    }
    if (!item) step_.reset();
    co_return item;
  }

  /// True once `next()` answered none (or threw), or for a default-made stream.
  bool ended() const { return !step_; }

 private:
  // Boxed apart from the handle, so that moving the handle never moves a producer whose
  // await is in flight.
  std::unique_ptr<Step> step_;
};

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> next_listed_item(std::shared_ptr<std::vector<T>> items,
                                                          std::shared_ptr<std::size_t> at) {
  if (*at >= items->size()) co_return std::nullopt;
  co_return std::move((*items)[(*at)++]);
}
}  // namespace detail

/// A stream of the given items in order, then its end; for fakes and fixed answers.
template <class T>
BoxedStream<T> stream_of(std::vector<T> items) {
  auto held = std::make_shared<std::vector<T>>(std::move(items));
  auto at = std::make_shared<std::size_t>(0);
  return BoxedStream<T>([held, at] { return detail::next_listed_item(held, at); });
}

/// Reads the stream to its end and answers every item in order.
template <class T>
boost::asio::awaitable<std::vector<T>> collect_stream(BoxedStream<T>& stream) {
  std::vector<T> items;
  while (std::optional<T> item = co_await stream.next()) items.push_back(std::move(*item));
  co_return items;
}

}  // namespace ovik_kl::engine
