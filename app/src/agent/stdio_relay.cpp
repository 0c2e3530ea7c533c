/*
 * Copies bytes in both directions at once: two detached tasks move the data while a third
 * coroutine supervises them, all three on one strand that also guards their shared state. Each
 * copy task stores how it ended in that state and signals `changed`; the supervisor races this
 * signal against the stop signal and turns the first end into an exit code and a message. When the
 * client's input ends first, the program's answers get a bounded time to arrive. The supervisor
 * then closes every stream and returns only after both tasks have reported.
 */
#include "app/src/agent/stdio_relay.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kl/runtime/notify.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::agent {

namespace asio = boost::asio;
using boost::system::error_code;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Whether epoll takes the descriptor. It refuses regular files and some devices (the
// null device) with EPERM; those never make a read or write wait, so a blocking call on
// a thread of their own serves them.
bool epoll_accepts(int fd) {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  // Without a poller nothing is known about the descriptor, so it takes the epoll path, where
  // `assign` reports its own error.
  if (poller < 0) return true;
  epoll_event event{};
  event.events = EPOLLIN;
  // Only EPERM means "served by blocking calls"; another failure, such as a bad descriptor, is
  // left for the epoll path to report. `errno` is read before `close`, which could overwrite it.
  const bool refused = ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event) != 0 && errno == EPERM;
  ::close(poller);
  return !refused;
}

error_code errno_code(int number) { return error_code(number, boost::system::system_category()); }

// One of the client's streams. Over epoll it is a stream descriptor on a duplicate of
// the descriptor (so closing it never closes fd 0 or 1); otherwise blocking calls on a
// thread of its own. Asio makes the descriptor non-blocking, which the client's end
// shares; `close` puts the saved flags back.
class ClientStream {
 public:
  ClientStream(const asio::any_io_executor& executor, int fd) : fd_(fd), descriptor_(executor) {
    // The flags are read before Asio touches the duplicate, because both descriptors share one set
    // of status flags. When this read fails, the negative value also tells `close` that there is
    // nothing to restore.
    saved_flags_ = ::fcntl(fd, F_GETFL);
    if (saved_flags_ < 0) {
      open_error_ = errno_code(errno);
      return;
    }
    if (!epoll_accepts(fd)) {
      // One thread is enough, since each stream serves one direction and that direction has one
      // call under way at a time.
      pool_ = std::make_unique<ovik_kl::engine::BlockingPool>(1);
      return;
    }
    // The copy gets the lowest free number from 3 up, so it cannot land on a standard stream's
    // number even when one of those is closed.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
      open_error_ = errno_code(errno);
      return;
    }
    descriptor_.assign(copy, open_error_);
    // A failed `assign` takes no ownership, so the copy is closed here; after a successful one
    // `descriptor_` owns it.
    if (open_error_) ::close(copy);
  }
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  asio::awaitable<std::size_t> read_some(std::span<char> into, error_code& error) {
    error = {};
    if (auto refused = refusal()) {
      error = *refused;
      co_return 0;
    }
    if (pool_) {
      ssize_t got = 0;
      int failure = 0;
      // The work writes into locals of this coroutine's frame and into the caller's buffer, so
      // both have to live until the await below is over. `errno` belongs to the thread, hence the
      // copy into `failure` on the pool's thread.
      auto work = pool_->run([&] {
        do got = ::read(fd_, into.data(), into.size());
        while (got < 0 && errno == EINTR);
        if (got < 0) failure = errno;
      });
      co_await std::move(work);
      if (got < 0) error = errno_code(failure);
      // A blocking read tells the end of the input by returning 0; it becomes Asio's `eof`, so
      // `copy_up` handles both kinds of stream alike. With the null device the very first read
      // ends this way.
      if (got == 0) error = asio::error::eof;
      co_return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    auto read = descriptor_.async_read_some(asio::buffer(into.data(), into.size()),
                                            asio::redirect_error(asio::use_awaitable, error));
    co_return co_await std::move(read);
  }

  asio::awaitable<void> write_all(std::span<const char> bytes, error_code& error) {
    error = {};
    if (auto refused = refusal()) {
      error = *refused;
      co_return;
    }
    if (pool_) {
      int failure = 0;
      auto work = pool_->run([&] {
        std::size_t done = 0;
        // A write may take only part of the bytes: if the first of 8192 takes 5000, the next
        // starts at offset 5000 with 3192 left. An interrupted call is repeated without moving
        // `done`.
        while (done < bytes.size()) {
          const ssize_t put = ::write(fd_, bytes.data() + done, bytes.size() - done);
          if (put < 0 && errno == EINTR) continue;
          if (put < 0) {
            failure = errno;
            return;
          }
          done += static_cast<std::size_t>(put);
        }
      });
      co_await std::move(work);
      if (failure != 0) error = errno_code(failure);
      co_return;
    }
    auto write = asio::async_write(descriptor_, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, error));
    co_await std::move(write);
  }

  // Ends pending reads and writes over epoll (they complete with operation_aborted);
  // a blocking call in flight ends by itself.
  void close() {
    // The flags are put back once only. The duplicate is closed first, so Asio is finished with
    // the non-blocking mode when `fd_`, which is still open, gets its old flags.
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    descriptor_.close(ignored);
    if (saved_flags_ >= 0) ::fcntl(fd_, F_SETFL, saved_flags_);
  }

 private:
  // Checked before each read or write. For a stream on a blocking thread `closed_` is what ends
  // the copy loop, since there is no descriptor whose closing could abort the next call.
  std::optional<error_code> refusal() const {
    if (open_error_) return open_error_;
    if (closed_) return error_code(asio::error::operation_aborted);
    return std::nullopt;
  }

  // Borrowed from the caller and never closed here.
  int fd_;
  int saved_flags_ = -1;
  error_code open_error_;
  bool closed_ = false;
  asio::posix::stream_descriptor descriptor_;
  std::unique_ptr<ovik_kl::engine::BlockingPool> pool_;
};

// How a direction ended. `program_gone`: sending failed because the program had
// already closed the connection, which counts as a normal end.
struct DirectionEnd {
  enum class Kind { clean, program_gone, failed } kind = Kind::clean;
  error_code error;
};

// `up` is the client's input to the socket, `down` the socket to the client's output.
enum class Direction { up, down };

// Everything the relay's tasks share; touched only on the relay's strand.
struct RelayState {
  RelayState(const asio::any_io_executor& strand, RelayStreams streams)
      : socket(strand), input(strand, streams.input_fd), output(strand, streams.output_fd) {}

  Socket socket;
  ClientStream input;
  ClientStream output;
  ovik_kl::engine::Notify changed;
  std::optional<DirectionEnd> up;
  std::optional<DirectionEnd> down;
  // Kept apart from `up` and `down` because both may be set by the time the supervisor wakes, and
  // the order decides the outcome.
  std::optional<Direction> first;
  int running = 0;

  // The result is stored before the signal goes out, and the supervisor checks the fields again
  // after each wake-up instead of counting signals.
  void finish(Direction direction, DirectionEnd end) {
    (direction == Direction::up ? up : down) = end;
    if (!first) first = direction;
    --running;
    changed.notify_one();
  }

  void close_all() {
    error_code ignored;
    socket.close(ignored);
    input.close();
    output.close();
  }
};

bool program_closed_connection(const error_code& error) {
  return error == asio::error::broken_pipe || error == asio::error::not_connected;
}

// The task holds its own share of the state, so the buffers' streams cannot vanish under a pending
// call. A chunk is sent whole before the next is read, so a slow program also slows the reading of
// the client's input.
asio::awaitable<DirectionEnd> copy_up(std::shared_ptr<RelayState> state) {
  std::array<char, kRelayBufferSize> buffer;
  for (;;) {
    error_code error;
    auto receive = state->input.read_some(buffer, error);
    const std::size_t got = co_await std::move(receive);
    if (error == asio::error::eof) break;
    if (error) co_return DirectionEnd{DirectionEnd::Kind::failed, error};
    auto send = asio::async_write(state->socket, asio::buffer(buffer.data(), got),
                                  asio::redirect_error(asio::use_awaitable, error));
    co_await std::move(send);
    if (program_closed_connection(error)) co_return DirectionEnd{DirectionEnd::Kind::program_gone, error};
    if (error) co_return DirectionEnd{DirectionEnd::Kind::failed, error};
  }
  // The program sees the end of its input.
  error_code error;
  // Only the sending half is shut, so `copy_down` can still receive the answers to the last
  // requests.
  state->socket.shutdown(Socket::shutdown_send, error);
  if (program_closed_connection(error)) co_return DirectionEnd{DirectionEnd::Kind::program_gone, error};
  if (error) co_return DirectionEnd{DirectionEnd::Kind::failed, error};
  co_return DirectionEnd{};
}

asio::awaitable<DirectionEnd> copy_down(std::shared_ptr<RelayState> state) {
  std::array<char, kRelayBufferSize> buffer;
  for (;;) {
    error_code error;
    auto receive = state->socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    const std::size_t got = co_await std::move(receive);
    if (error == asio::error::eof) co_return DirectionEnd{};
    if (error) co_return DirectionEnd{DirectionEnd::Kind::failed, error};
    auto send = state->output.write_all(std::span<const char>(buffer.data(), got), error);
    co_await std::move(send);
    if (error) co_return DirectionEnd{DirectionEnd::Kind::failed, error};
  }
}

// Nobody receives the result of a detached task, so exceptions are turned into a failed end here.
// If one skipped `finish`, `running` would stay above zero and the supervisor's last wait would
// not end.
asio::awaitable<void> run_direction(std::shared_ptr<RelayState> state, Direction direction) {
  DirectionEnd end;
  try {
    auto copy = direction == Direction::up ? copy_up(state) : copy_down(state);
    end = co_await std::move(copy);
  } catch (const boost::system::system_error& fault) {
    end = DirectionEnd{DirectionEnd::Kind::failed, fault.code()};
  } catch (const std::exception&) {
    end = DirectionEnd{DirectionEnd::Kind::failed, errno_code(EIO)};
  }
  state->finish(direction, end);
}

// The stop signal: SIGTERM, or SIGINT when SIGTERM cannot be listened for. Without
// either the wait never ends by itself.
class StopListener {
 public:
  explicit StopListener(const asio::any_io_executor& strand) : signals_(strand), never_(strand) {
    error_code error;
    signals_.add(SIGTERM, error);
    if (error) {
      error = {};
      signals_.add(SIGINT, error);
    }
    listening_ = !error;
  }

  asio::awaitable<void> wait() {
    if (listening_) {
      auto signal = signals_.async_wait(asio::use_awaitable);
      co_await std::move(signal);
      co_return;
    }
    // A timer that does not expire still gives a wait that the race can cancel, so callers need no
    // second code path.
    never_.expires_at(asio::steady_timer::time_point::max());
    auto forever = never_.async_wait(asio::use_awaitable);
    co_await std::move(forever);
  }

 private:
  asio::signal_set signals_;
  asio::steady_timer never_;
  bool listening_ = false;
};

asio::awaitable<RelayOutcome> relay_on_strand(int socket_fd, RelayStreams streams, BridgeMessage say) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto state = std::make_shared<RelayState>(strand, streams);
  {
    error_code error;
    state->socket.assign(asio::local::stream_protocol(), socket_fd, error);
    // The socket object does not own the descriptor until `assign` succeeds; in this branch it
    // must be closed by hand.
    if (error) {
      ::close(socket_fd);
      state->close_all();
      say("zelto: " + error.message());
      co_return RelayEnded{1};
    }
  }
  StopListener stop(strand);
  // Set before the tasks start, since each `finish` counts down from it.
  state->running = 2;
  asio::co_spawn(strand, run_direction(state, Direction::up), asio::detached);
  asio::co_spawn(strand, run_direction(state, Direction::down), asio::detached);

  std::optional<RelayOutcome> outcome;
  bool program_closed = false;
  // Phase 1: both directions; the first to finish decides.
  while (!state->first) {
    // Index 0 is the stop signal, index 1 a finished direction; the wait that loses is cancelled
    // and made anew in the next round.
    auto race = stop.wait() || state->changed.wait();
    auto woke = co_await std::move(race);
    if (woke.index() == 0) {
      outcome = RelayStopped{};
      break;
    }
  }
  if (!outcome && *state->first == Direction::down) {
    if (state->down->kind == DirectionEnd::Kind::failed) {
      say("zelto: " + state->down->error.message());
      outcome = RelayEnded{1};
    } else {
      say("zelto: Zelto closed the session");
      outcome = RelayEnded{0};
    }
  } else if (!outcome) {
    // A clean end or a program that has gone leaves `outcome` empty and leads into phase 2,
    // because answers may still be unread in the socket.
    if (state->up->kind == DirectionEnd::Kind::failed) {
      say("zelto: " + state->up->error.message());
      outcome = RelayEnded{1};
    }
    program_closed = state->up->kind == DirectionEnd::Kind::program_gone;
  }
  // Phase 2: the client's input has ended; the program's last answers get through
  // for a bounded time.
  if (!outcome) {
    // One timer for the whole phase: a wake-up through `changed` that leaves `down` empty does not
    // extend the limit.
    asio::steady_timer drain(strand, kRelayDrainLimit);
    bool drained = false;
    while (!state->down && !drained) {
      auto race = stop.wait() || state->changed.wait() || drain.async_wait(asio::use_awaitable);
      auto woke = co_await std::move(race);
      if (woke.index() == 0) outcome = RelayStopped{};
      if (woke.index() == 2) drained = true;
      if (outcome) break;
    }
    // When the time runs out `down` is still empty, and that counts as a normal end with code 0,
    // just like a clean one.
    if (!outcome && state->down && state->down->kind == DirectionEnd::Kind::failed) {
      say("zelto: " + state->down->error.message());
      outcome = RelayEnded{1};
    } else if (!outcome) {
      say(program_closed ? "zelto: Zelto closed the session" : "zelto: the host closed the session");
      outcome = RelayEnded{0};
    }
  }
  // Abandon what is still in flight and wait for both tasks to see it, so nothing of
  // the relay outlives it.
  state->close_all();
  // For a stream on a blocking thread this lasts until the call in progress returns.
  while (state->running > 0) {
    auto ended = state->changed.wait();
    co_await std::move(ended);
  }
  // Each path above has set `outcome`: a stop, a first end that decides, or the end of phase 2.
  co_return *outcome;
}

}  // namespace

// The caller's executor may run on several threads, so the relay gets a strand of its own; the
// caller resumes on its own executor with the outcome.
asio::awaitable<RelayOutcome> stdio_bridge_relay(int socket_fd, RelayStreams streams, BridgeMessage say) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto relay = asio::co_spawn(asio::make_strand(executor), relay_on_strand(socket_fd, streams, std::move(say)),
                              asio::use_awaitable);
  co_return co_await std::move(relay);
}

}  // namespace zelto::agent
