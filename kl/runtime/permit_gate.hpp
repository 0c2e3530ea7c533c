#pragma once
// The one-permit gate: an asynchronous lock that hands its single permit to one task at a
// time and can be closed for good, so that the work it guarded (a read that fills a
// write-once value, say) is done once and every later caller goes straight past it.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

namespace ovik_kl::engine {

namespace detail {
struct PermitGateState;
}

class OnePermitGate {
 public:
  /// The gate's permit while a task holds it; releasing it (or dropping it) hands it on to
  /// a waiting task. A permit may outlive its gate.
  class Permit {
   public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    /// Hands the permit on; nothing when it was already released.
    void release();
    bool held() const { return state_ != nullptr; }

   private:
    friend class OnePermitGate;
    explicit Permit(std::shared_ptr<detail::PermitGateState> state);
    std::shared_ptr<detail::PermitGateState> state_;
  };

  OnePermitGate();
  /// Closes the gate, so a task still waiting for it wakes with none.
  ~OnePermitGate();
  OnePermitGate(const OnePermitGate&) = delete;
  OnePermitGate& operator=(const OnePermitGate&) = delete;

  /// The permit once it is free; none when the gate is closed, before the wait or while
  /// it lasts. When the permit is released every waiter wakes and one of them takes it, so
  /// the order among waiters is not kept. The wait supports per-operation cancellation
  /// (it throws boost::system::system_error with operation_aborted), emitted on the
  /// waiting coroutine's executor, which must serialise its handlers.
  boost::asio::awaitable<std::optional<Permit>> acquire() const;
  /// The permit when it is free and the gate open, else none; never waits.
  std::optional<Permit> try_acquire() const;

  /// Ends the gate: every waiter and every later acquire answers none. A permit held
  /// stays valid until it is released; releasing it then wakes nobody.
  void close();
  bool closed() const;

 private:
  static std::optional<Permit> take_free_permit(const std::shared_ptr<detail::PermitGateState>& state);
  // Holds the state itself, so a waiter never reaches into the gate object.
  static boost::asio::awaitable<std::optional<Permit>> wait_for_permit(std::shared_ptr<detail::PermitGateState> state);

  std::shared_ptr<detail::PermitGateState> state_;
};

}  // namespace ovik_kl::engine
