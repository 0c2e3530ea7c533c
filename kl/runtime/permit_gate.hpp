#pragma once
// The one-permit gate: an asynchronous lock that hands its single permit to one task at a
// time and can be closed for good, so that the work it guarded (a read that fills a
// write-once value, say) is done once and every later caller goes straight past it.
// A one-permit AsyncSemaphore, closed with the gate.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kl/runtime/async_semaphore.hpp"

namespace ovik_kl::engine {

class OnePermitGate {
 public:
  /// The gate's permit while a task holds it; releasing it (or dropping it) hands it on to
  /// the task that has waited longest. A permit may outlive its gate.
  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept = default;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() = default;

    /// Hands the permit on; nothing when it was already released.
    void release() { permit_.release(); }
    bool held() const { return permit_.holds(); }

   private:
    friend class OnePermitGate;
    explicit Permit(AsyncSemaphore::Permit permit) : permit_(std::move(permit)) {}
    AsyncSemaphore::Permit permit_;
  };

  OnePermitGate() = default;
  /// Closes the gate, so a task still waiting for it wakes with none.
  ~OnePermitGate() { close(); }
  OnePermitGate(const OnePermitGate&) = delete;
  OnePermitGate& operator=(const OnePermitGate&) = delete;

  /// The permit once it is free; none when the gate is closed, before the wait or while
  /// it lasts. Waiters get the permit in the order they came. The wait supports
  /// per-operation cancellation (it throws boost::system::system_error with
  /// operation_aborted), emitted on the waiting coroutine's executor, which must
  /// serialise its handlers.
  boost::asio::awaitable<std::optional<Permit>> acquire() const;
  /// The permit when it is free and the gate open, else none; never waits.
  std::optional<Permit> try_acquire() const;

  /// Ends the gate: every waiter and every later acquire answers none. A permit held
  /// stays valid until it is released; releasing it then wakes nobody.
  void close() { semaphore_.close(); }
  bool closed() const { return semaphore_.closed(); }

 private:
  // Takes the semaphore by value, so a waiter never reaches into the gate object.
  static boost::asio::awaitable<std::optional<Permit>> wait_for_permit(AsyncSemaphore semaphore);

  AsyncSemaphore semaphore_{1};
};

}  // namespace ovik_kl::engine
