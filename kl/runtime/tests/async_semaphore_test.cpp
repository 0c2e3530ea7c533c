// The semaphore and the two types built on it (the one-permit gate and the async mutex),
// plus the write side of the reader-writer lock: the behaviour they share runs once per
// kind, and what only one of them does follows in its own tests.

#include "kl/runtime/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kl/runtime/async_mutex.hpp"
#include "kl/runtime/async_rw_lock.hpp"
#include "kl/runtime/permit_gate.hpp"

namespace ovik_kl::engine {
namespace {

namespace asio = boost::asio;

// Lets the other tasks of the executor run before this one goes on.
asio::awaitable<void> permit_test_yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

bool ended_with_operation_aborted(const std::exception_ptr& ended) {
  if (!ended) return false;
  try {
    std::rethrow_exception(ended);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// How a spawned task ended, seen from its completion handler.
struct PermitTaskEnd {
  bool finished = false;
  std::exception_ptr error;
};

template <class Body>
void spawn_cancellable(asio::io_context& io, asio::cancellation_signal& cancel, PermitTaskEnd& end, Body body) {
  asio::co_spawn(io, std::move(body), asio::bind_cancellation_slot(cancel.slot(), [&end](std::exception_ptr e) {
                   end.finished = true;
                   end.error = e;
                 }));
}

// One kind of permit holder under test: how to make it, wait for a hold, try for one.
struct SemaphoreKind {
  static constexpr const char* kName = "AsyncSemaphore";
  static constexpr int kCapacity = 2;
  using Subject = AsyncSemaphore;
  using Hold = AsyncSemaphore::Permit;
  static std::unique_ptr<Subject> make() { return std::make_unique<AsyncSemaphore>(kCapacity); }
  static asio::awaitable<Hold> take(Subject& subject) { return subject.acquire(); }
  static std::optional<Hold> try_take(Subject& subject) { return subject.try_acquire(); }
  static bool holds(const Hold& hold) { return hold.holds(); }
};

struct GateKind {
  static constexpr const char* kName = "OnePermitGate";
  static constexpr int kCapacity = 1;
  using Subject = OnePermitGate;
  using Hold = OnePermitGate::Permit;
  static std::unique_ptr<Subject> make() { return std::make_unique<OnePermitGate>(); }
  static asio::awaitable<Hold> take(Subject& subject) {
    std::optional<Hold> permit = co_await subject.acquire();
    if (!permit) throw std::runtime_error("the gate answered none while open");
    co_return std::move(*permit);
  }
  static std::optional<Hold> try_take(Subject& subject) { return subject.try_acquire(); }
  static bool holds(const Hold& hold) { return hold.held(); }
};

struct MutexKind {
  static constexpr const char* kName = "AsyncMutex";
  static constexpr int kCapacity = 1;
  using Subject = AsyncMutex;
  using Hold = AsyncMutex::Guard;
  static std::unique_ptr<Subject> make() { return std::make_unique<AsyncMutex>(); }
  static asio::awaitable<Hold> take(Subject& subject) { return subject.lock(); }
  static std::optional<Hold> try_take(Subject& subject) { return subject.try_lock(); }
  static bool holds(const Hold& hold) { return hold.holds(); }
};

struct RwWriteKind {
  static constexpr const char* kName = "AsyncRwLockWriteSide";
  static constexpr int kCapacity = 1;
  using Subject = AsyncRwLock;
  using Hold = AsyncRwLock::WriteGuard;
  static std::unique_ptr<Subject> make() { return std::make_unique<AsyncRwLock>(); }
  static asio::awaitable<Hold> take(Subject& subject) { return subject.lock(); }
  static std::optional<Hold> try_take(Subject& subject) { return subject.try_lock(); }
  static bool holds(const Hold& hold) { return hold.holds(); }
};

struct PermitKindNames {
  template <class Kind>
  static std::string GetName(int) {
    return Kind::kName;
  }
};

template <class Kind>
class PermitWait : public ::testing::Test {
 protected:
  using Hold = typename Kind::Hold;

  // Takes every hold the subject has, without waiting.
  static std::vector<Hold> take_all(typename Kind::Subject& subject) {
    std::vector<Hold> taken;
    for (int i = 0; i < Kind::kCapacity; ++i) {
      std::optional<Hold> hold = Kind::try_take(subject);
      EXPECT_TRUE(hold.has_value()) << "hold " << i << " of " << Kind::kCapacity << " was not free";
      if (hold) taken.push_back(std::move(*hold));
    }
    return taken;
  }

  // True when every hold is free again and nothing more: a leaked or doubled hold shows.
  static bool exactly_free(typename Kind::Subject& subject) {
    std::vector<Hold> all = take_all(subject);
    return static_cast<int>(all.size()) == Kind::kCapacity && !Kind::try_take(subject).has_value();
  }
};

using PermitKinds = ::testing::Types<SemaphoreKind, GateKind, MutexKind, RwWriteKind>;
TYPED_TEST_SUITE(PermitWait, PermitKinds, PermitKindNames);

// Three tasks wait while every hold is out; each release lets exactly the next one in, in
// the order they came, and a try never jumps the line.
TYPED_TEST(PermitWait, LetsInUpToItsCapacityThenWaitersInArrivalOrder) {
  using Kind = TypeParam;
  using Hold = typename Kind::Hold;
  auto subject = Kind::make();
  std::vector<Hold> first = this->take_all(*subject);
  ASSERT_EQ(static_cast<int>(first.size()), Kind::kCapacity);
  EXPECT_FALSE(Kind::try_take(*subject).has_value());

  asio::io_context io;
  const std::vector<std::string> order{"a", "b", "c"};
  std::vector<std::string> entered;
  std::map<std::string, Hold> holds;
  for (const std::string& name : order) {
    asio::co_spawn(
        io,
        [&, name]() -> asio::awaitable<void> {
          Hold hold = co_await Kind::take(*subject);
          EXPECT_TRUE(Kind::holds(hold));
          entered.push_back(name);
          holds.emplace(name, std::move(hold));
        },
        asio::detached);
  }
  io.poll();
  EXPECT_TRUE(entered.empty());

  std::size_t next_first = 0;
  for (std::size_t in = 1; in <= order.size(); ++in) {
    if (next_first < first.size()) {
      first[next_first++].release();
    } else {
      holds.at(order[in - 1 - first.size()]).release();
    }
    EXPECT_FALSE(Kind::try_take(*subject).has_value()) << "a try took a hold handed to a waiter";
    io.restart();
    io.poll();
    EXPECT_EQ(entered, std::vector<std::string>(order.begin(), order.begin() + in));
  }
  first.clear();
  holds.clear();
  EXPECT_TRUE(this->exactly_free(*subject));
}

TYPED_TEST(PermitWait, TryNeverWaitsAndAMovedHoldReleasesOnce) {
  using Kind = TypeParam;
  using Hold = typename Kind::Hold;
  auto subject = Kind::make();
  std::vector<Hold> all = this->take_all(*subject);
  ASSERT_FALSE(all.empty());
  EXPECT_FALSE(Kind::try_take(*subject).has_value());

  std::optional<Hold> emptied(std::move(all.back()));
  all.pop_back();  // the moved-from hold, destroyed: it returns nothing
  Hold moved = std::move(*emptied);
  EXPECT_FALSE(Kind::holds(*emptied));
  EXPECT_TRUE(Kind::holds(moved));
  emptied.reset();
  EXPECT_FALSE(Kind::try_take(*subject).has_value()) << "an emptied hold returned what it no longer had";

  moved.release();
  moved.release();
  EXPECT_FALSE(Kind::holds(moved));
  std::optional<Hold> again = Kind::try_take(*subject);
  EXPECT_TRUE(again.has_value());
  EXPECT_FALSE(Kind::try_take(*subject).has_value()) << "a second release returned a hold twice";
  again.reset();
  all.clear();
  EXPECT_TRUE(this->exactly_free(*subject));
}

// The cancelled waiter was parked before another one: it ends with operation_aborted
// holding nothing, and the waiter behind it is next in line.
TYPED_TEST(PermitWait, ACancelledWaiterParkedBeforeAnotherHoldsNothingAndLeavesItsTurn) {
  using Kind = TypeParam;
  using Hold = typename Kind::Hold;
  auto subject = Kind::make();
  std::vector<Hold> all = this->take_all(*subject);
  asio::io_context io;

  asio::cancellation_signal cancel;
  PermitTaskEnd cancelled;
  spawn_cancellable(io, cancel, cancelled, [&]() -> asio::awaitable<void> {
    Hold hold = co_await Kind::take(*subject);
    ADD_FAILURE() << "the cancelled waiter got a hold";
  });
  std::optional<Hold> second;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { second.emplace(co_await Kind::take(*subject)); }, asio::detached);
  io.poll();
  ASSERT_FALSE(cancelled.finished);

  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  ASSERT_TRUE(cancelled.finished);
  EXPECT_TRUE(ended_with_operation_aborted(cancelled.error));
  EXPECT_FALSE(second.has_value());

  all.front().release();
  io.restart();
  io.poll();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(Kind::holds(*second));
  second.reset();
  all.clear();
  EXPECT_TRUE(this->exactly_free(*subject));
}

// Many tasks on several threads each hold across a turn given away: never more holders
// than the capacity, no read-modify-write lost where the capacity is one, and every task
// gets through.
TYPED_TEST(PermitWait, BoundsItsHoldersAcrossThreads) {
  using Kind = TypeParam;
  auto subject = Kind::make();
  asio::thread_pool pool(4);
  constexpr int kTasks = 300;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  int counter = 0;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          auto hold = co_await Kind::take(*subject);
          const int now = inside.fetch_add(1) + 1;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          const int read = Kind::kCapacity == 1 ? counter : 0;
          co_await permit_test_yield();
          if (Kind::kCapacity == 1) counter = read + 1;
          inside.fetch_sub(1);
          ++done;
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_LE(most.load(), Kind::kCapacity);
  if (Kind::kCapacity == 1) {
    EXPECT_EQ(counter, kTasks);
  }
  EXPECT_TRUE(this->exactly_free(*subject));
}

TYPED_TEST(PermitWait, AHoldOutlivesWhatItCameFrom) {
  using Kind = TypeParam;
  auto subject = Kind::make();
  std::optional<typename Kind::Hold> hold = Kind::try_take(*subject);
  ASSERT_TRUE(hold.has_value());
  subject.reset();
  EXPECT_TRUE(Kind::holds(*hold));
  hold->release();  // touches only the shared state
  EXPECT_FALSE(Kind::holds(*hold));
}

TEST(AsyncSemaphore, CountsPermitsOutAndBack) {
  AsyncSemaphore slots(3);
  EXPECT_EQ(slots.capacity(), 3u);
  std::optional<AsyncSemaphore::Permit> two = slots.try_acquire(2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->count(), 2u);
  EXPECT_EQ(slots.available(), 1u);
  EXPECT_FALSE(slots.try_acquire(2).has_value());
  std::optional<AsyncSemaphore::Permit> one = slots.try_acquire();
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(slots.available(), 0u);
  two.reset();
  EXPECT_EQ(slots.available(), 2u);
  AsyncSemaphore copy = slots;  // copies share the permits
  one.reset();
  EXPECT_EQ(copy.available(), 3u);
}

// A request for many permits at the head of the line holds back a later one that would
// fit: the wide one is not starved by a stream of narrow ones.
TEST(AsyncSemaphore, AWideRequestHoldsBackLaterNarrowOnes) {
  AsyncSemaphore slots(3);
  std::optional<AsyncSemaphore::Permit> held = slots.try_acquire();
  asio::io_context io;
  std::optional<AsyncSemaphore::Permit> wide;
  std::optional<AsyncSemaphore::Permit> narrow;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { wide.emplace(co_await slots.acquire(3)); }, asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { narrow.emplace(co_await slots.acquire(1)); }, asio::detached);
  io.poll();
  EXPECT_FALSE(wide.has_value());
  EXPECT_FALSE(narrow.has_value()) << "a narrow request overtook the wide one ahead of it";
  EXPECT_FALSE(slots.try_acquire().has_value());
  EXPECT_EQ(slots.available(), 2u);

  held.reset();
  io.restart();
  io.poll();
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->count(), 3u);
  EXPECT_FALSE(narrow.has_value());
  wide.reset();
  io.restart();
  io.poll();
  ASSERT_TRUE(narrow.has_value());
  EXPECT_EQ(slots.available(), 2u);
}

TEST(AsyncSemaphore, RefusesARequestItCouldNeverGrantAtTheCall) {
  AsyncSemaphore slots(3);
  for (std::size_t count : {std::size_t{0}, std::size_t{4}}) {
    try {
      (void)slots.acquire(count);
      ADD_FAILURE() << "acquire(" << count << ") was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()),
                "an AsyncSemaphore request must be for 1 to 3 permits, not " + std::to_string(count));
    }
    EXPECT_THROW((void)slots.acquire_unless_closed(count), std::invalid_argument);
    EXPECT_THROW((void)slots.try_acquire(count), std::invalid_argument);
  }
  EXPECT_EQ(slots.available(), 3u);
}

// Closing refuses every waiter (the plain wait throws operation_aborted, the other answers
// none) and every later acquire; a permit held across the close returns quietly.
TEST(AsyncSemaphore, ClosingRefusesWaitersAndLaterAcquires) {
  AsyncSemaphore slots(1);
  std::optional<AsyncSemaphore::Permit> held = slots.try_acquire();
  asio::io_context io;
  asio::cancellation_signal unused;
  PermitTaskEnd plain;
  spawn_cancellable(io, unused, plain, [&]() -> asio::awaitable<void> { auto permit = co_await slots.acquire(); });
  std::optional<std::optional<AsyncSemaphore::Permit>> answered;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { answered.emplace(co_await slots.acquire_unless_closed()); },
      asio::detached);
  io.poll();
  ASSERT_FALSE(plain.finished);

  slots.close();
  slots.close();
  io.restart();
  io.poll();
  EXPECT_TRUE(slots.closed());
  EXPECT_TRUE(plain.finished);
  EXPECT_TRUE(ended_with_operation_aborted(plain.error));
  ASSERT_TRUE(answered.has_value());
  EXPECT_FALSE(answered->has_value());

  EXPECT_TRUE(held->holds());
  held.reset();
  EXPECT_EQ(slots.available(), 1u);
  EXPECT_FALSE(slots.try_acquire().has_value());
  answered.reset();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { answered.emplace(co_await slots.acquire_unless_closed()); },
      asio::detached);
  io.restart();
  io.poll();
  ASSERT_TRUE(answered.has_value());
  EXPECT_FALSE(answered->has_value());
}

// The permit is handed to the first waiter, whose context is then torn down before the
// waiter ever wakes: the permit goes on to the next waiter instead of being lost.
TEST(AsyncSemaphore, APermitHandedToAWaiterThatNeverWakesGoesToTheNext) {
  AsyncSemaphore slots(1);
  std::optional<AsyncSemaphore::Permit> held = slots.try_acquire();
  auto doomed_io = std::make_unique<asio::io_context>();
  asio::io_context io;
  bool doomed_got_it = false;
  std::optional<AsyncSemaphore::Permit> next;
  asio::co_spawn(
      *doomed_io,
      [&]() -> asio::awaitable<void> {
        auto permit = co_await slots.acquire();
        doomed_got_it = true;
      },
      asio::detached);
  doomed_io->poll();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { next.emplace(co_await slots.acquire()); }, asio::detached);
  io.poll();

  held.reset();  // handed to the first waiter, whose wake-up is queued on its context
  doomed_io.reset();
  io.restart();
  io.poll();
  EXPECT_FALSE(doomed_got_it);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->holds());
  next.reset();
  EXPECT_EQ(slots.available(), 1u);
}

// The write-once pattern the gate serves: the first task fills the value, closes the
// gate, and every task waiting meanwhile goes on with the value; a failed fill only
// hands the permit on, so the next waiter tries again.
TEST(OnePermitGate, ClosingWakesEveryWaiterWithNoneAndAFailedFillHandsThePermitOn) {
  OnePermitGate gate;
  asio::io_context io;
  std::optional<std::string> value;
  int fills = 0;
  std::vector<std::string> seen;
  auto task = [&]() -> asio::awaitable<void> {
    if (std::optional<OnePermitGate::Permit> permit = co_await gate.acquire()) {
      if (!value) {
        ++fills;
        co_await permit_test_yield();
        if (fills == 1) {
          seen.push_back("failed");
          co_return;  // dropping the permit hands it on
        }
        value = "filled";
        gate.close();
      }
    }
    seen.push_back(value.value_or("none"));
  };
  for (int i = 0; i < 4; ++i) asio::co_spawn(io, task, asio::detached);
  io.poll();
  EXPECT_EQ(fills, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"failed", "filled", "filled", "filled"}));
  EXPECT_TRUE(gate.closed());
  EXPECT_FALSE(gate.try_acquire());
  std::optional<std::optional<OnePermitGate::Permit>> late;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { late = co_await gate.acquire(); }, asio::detached);
  io.restart();
  io.poll();
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
}

// A close that comes after the permit was handed to a waiter but before the waiter woke
// still answers that waiter none, and leaves nothing held.
TEST(OnePermitGate, AWaiterHandedThePermitJustBeforeTheCloseAnswersNone) {
  OnePermitGate gate;
  asio::io_context io;
  std::optional<OnePermitGate::Permit> held = gate.try_acquire();
  std::optional<bool> waiter_got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { waiter_got = (co_await gate.acquire()).has_value(); }, asio::detached);
  io.poll();
  held.reset();
  gate.close();
  io.restart();
  io.poll();
  EXPECT_EQ(waiter_got, false);
}

TEST(OnePermitGate, DestroyingTheGateWakesItsWaitersAndAPermitMayOutliveIt) {
  auto gate = std::make_unique<OnePermitGate>();
  asio::io_context io;
  std::optional<OnePermitGate::Permit> held = gate->try_acquire();
  std::optional<bool> waiter_got;
  asio::co_spawn(
      io, [&, &g = *gate]() -> asio::awaitable<void> { waiter_got = (co_await g.acquire()).has_value(); },
      asio::detached);
  io.poll();
  gate.reset();
  io.poll();
  EXPECT_EQ(waiter_got, false);
  held.reset();  // releasing after the gate is gone touches only the shared state
}

// A release with a task waiting hands the mutex over without it ever being free.
TEST(AsyncMutex, StaysLockedAcrossAHandOff) {
  AsyncMutex mutex;
  EXPECT_FALSE(mutex.locked());
  std::optional<AsyncMutex::Guard> held = mutex.try_lock();
  EXPECT_TRUE(mutex.locked());
  asio::io_context io;
  std::optional<AsyncMutex::Guard> next;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { next.emplace(co_await mutex.lock()); }, asio::detached);
  io.poll();
  held.reset();
  EXPECT_TRUE(mutex.locked());
  EXPECT_FALSE(mutex.try_lock().has_value());
  io.restart();
  io.poll();
  ASSERT_TRUE(next.has_value());
  next.reset();
  EXPECT_FALSE(mutex.locked());
}

}  // namespace
}  // namespace ovik_kl::engine
