#include "app/src/bin/zelto/runtime/interrupt_forwarder.hpp"

#include <csignal>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelto::cli {

namespace asio = boost::asio;

using InterruptChannel = asio::experimental::channel<void(boost::system::error_code, std::uint8_t)>;

struct InterruptChannelState {
  explicit InterruptChannelState(const asio::any_io_executor& executor)
      : executor(executor), channel(executor, kInterruptChannelCapacity) {}
  asio::any_io_executor executor;
  InterruptChannel channel;
};

struct InterruptSender::Parts {
  std::shared_ptr<InterruptChannelState> state;
  /// SIGINT, and SIGTERM when it could be registered; none when SIGINT could not be.
  /// Kept for the forwarder's whole life: a signal that comes while a send waits for
  /// room is held by the set until the next wait.
  std::unique_ptr<asio::signal_set> listener;
  ForwarderSeams seams;

  ~Parts() {
    // The only sender goes: a waiting receiver learns that nothing more will come.
    if (state) state->channel.close();
  }
};

std::uint8_t interrupt_exit_code(InterruptKind kind) { return kind == InterruptKind::terminate ? 143 : 130; }

InterruptReceiver::InterruptReceiver(std::shared_ptr<InterruptChannelState> state) : state_(std::move(state)) {}

InterruptReceiver::~InterruptReceiver() {
  if (!state_) return;
  // On the channel's executor: a send waiting for room fails now, a later one at once.
  const asio::any_io_executor executor = state_->executor;
  asio::dispatch(executor, [state = std::move(state_)] {
    state->channel.cancel();
    state->channel.close();
  });
}

asio::awaitable<std::optional<InterruptKind>> InterruptReceiver::receive() {
  auto received = co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  const auto& [error, kind] = received;
  if (error) co_return std::nullopt;
  co_return kind == static_cast<std::uint8_t>(InterruptKind::terminate) ? InterruptKind::terminate
                                                                         : InterruptKind::interrupt;
}

asio::awaitable<InterruptKind> InterruptReceiver::next() {
  std::optional<InterruptKind> kind = co_await receive();
  if (kind) co_return *kind;
  // Closed: no interrupt will come any more. Wait until the race is decided elsewhere.
  asio::steady_timer never(state_->executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
  co_return InterruptKind::interrupt;
}

InterruptSender::InterruptSender(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
InterruptSender::~InterruptSender() = default;
InterruptSender::InterruptSender(InterruptSender&& other) noexcept = default;

namespace {

bool forwarder_registers(asio::signal_set& listener, int signal_number, const ForwarderSeams& seams) {
  if (seams.registration_fault && seams.registration_fault(signal_number)) return false;
  boost::system::error_code added;
  listener.add(signal_number, added);
  return !added;
}

}  // namespace

InterruptReceiver start_interrupt_forwarder(const asio::any_io_executor& executor, ForwarderSeams seams) {
  auto state = std::make_shared<InterruptChannelState>(executor);
  auto parts = std::make_unique<InterruptSender::Parts>();
  parts->state = state;
  auto listener = std::make_unique<asio::signal_set>(executor);
  if (forwarder_registers(*listener, SIGINT, seams)) {
    // Without SIGTERM only Ctrl-C is forwarded; nothing is said about it.
    (void)forwarder_registers(*listener, SIGTERM, seams);
    parts->listener = std::move(listener);
  }
  parts->seams = std::move(seams);
  InterruptReceiver receiver(state);
  asio::awaitable<void> task = forward_interrupts(InterruptSender(std::move(parts)));
  asio::co_spawn(executor, std::move(task), asio::detached);
  return receiver;
}

asio::awaitable<void> forward_interrupts(InterruptSender sender) {
  InterruptSender::Parts& parts = sender.parts();
  if (!parts.listener) co_return;
  for (;;) {
    auto waited = co_await parts.listener->async_wait(asio::as_tuple(asio::use_awaitable));
    const auto& [listen_error, signal_number] = waited;
    if (listen_error) co_return;
    const InterruptKind kind = signal_number == SIGTERM ? InterruptKind::terminate : InterruptKind::interrupt;
    auto sent = co_await parts.state->channel.async_send(boost::system::error_code{}, static_cast<std::uint8_t>(kind),
                                                         asio::as_tuple(asio::use_awaitable));
    // The receiver is gone: the kind is dropped and the forwarder ends without a word.
    if (std::get<0>(sent)) co_return;
    if (parts.seams.sent) parts.seams.sent(kind);
  }
}

}  // namespace zelto::cli
