#include "kl/ai/call.hpp"

#include <thread>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "connectors/runner/platform/signal_stack.hpp"
#include "kl/ai/stderr_line.hpp"

namespace ovik_kl::ai {
namespace {

namespace asio = boost::asio;
using CallResult = std::expected<ModelResponse, AiError>;

asio::awaitable<void> yield_once() { co_await asio::post(asio::use_awaitable); }

asio::awaitable<bool> cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted, "the model call was cancelled");
}

// Writes the answer rows in order, stopping at the first failure; its text.
std::optional<std::string> write_answer_rows(const CallTraceState& state, core::KlRuntime& runtime,
                                             const ModelResponse& response) {
  if (auto written = ai_response_row(state, runtime, response); !written) return written.error().display();
  if (auto written = ai_call_trace_row(state, runtime, response); !written) return written.error().display();
  if (auto written = model_call_row(state, runtime, response); !written) return written.error().display();
  return std::nullopt;
}

// Runs one trace-row step under the host's lock. For a host whose caller commits a gate
// batch after the call, the rows it writes are left unsynced for that commit (one data
// sync covers them with the apply's rows, and they are told to the subscribers only
// then); for any other host each row is synced and told at once.
template <class Write>
auto trace_row_step(RuntimeHost& host, Write&& write) {
  const bool await_commit = host.trace_rows_await_commit();
  return run_on_host(host, [&](core::KlRuntime& runtime) {
    if (!await_commit) return write(runtime);
    core::GateBatch unsynced(*runtime.log);
    auto written = write(runtime);
    unsynced.leave_unsynced();
    return written;
  });
}

void record_abandoned(RuntimeHost& host, const CallTraceState& state) noexcept {
  // The stop closed the ledger to writes when it cut the call off: nothing can be
  // recorded, and a stopping program has nothing more to say about it.
  if (host_stopped(host)) return;
  std::string failure;
  try {
    auto recorded = run_on_host(host, [&](core::KlRuntime& runtime) -> std::optional<std::string> {
      auto response = parse_raw_response(state, runtime, std::unexpected(std::string(kAbandonedCall)));
      if (!response) return fmt_ai_error(response.error());
      return write_answer_rows(state, runtime, *response);
    });
    if (!recorded) {
      failure = recorded.error();
    } else if (*recorded) {
      failure = **recorded;
    } else {
      return;
    }
  } catch (const std::exception& fault) {
    failure = fault.what();
  } catch (...) {
    failure = "an unknown fault";
  }
  write_stderr_line("callAi: the abandoned call " + state.call.request.intent_id + " left no cost row: " + failure);
}

// Armed once the prompt row is on the ledger; dropped while armed, it records the call
// as abandoned. It never throws and never takes the lock on a thread that holds it
// already (a frame destroyed inside a ledger step): then a thread of its own records.
class AbandonGuard {
 public:
  AbandonGuard(std::shared_ptr<RuntimeHost> host, std::shared_ptr<const CallTraceState> state)
      : host_(std::move(host)), state_(std::move(state)) {}
  ~AbandonGuard() {
    if (!armed_) return;
    if (!runtime_host_held_here()) {
      record_abandoned(*host_, *state_);
      return;
    }
    try {
      std::thread([host = host_, state = state_] {
        zelto::runner::give_thread_signal_stack();
        record_abandoned(*host, *state);
      }).detach();
    } catch (...) {
      write_stderr_line("callAi: the abandoned call " + state_->call.request.intent_id +
                        " left no cost row: no thread could record it");
    }
  }
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;

  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<RuntimeHost> host_;
  std::shared_ptr<const CallTraceState> state_;
  bool armed_ = false;
};

}  // namespace

asio::awaitable<CallResult> traced_model_call(CallRecord record) {
  std::shared_ptr<RuntimeHost> host = record.host;
  std::shared_ptr<const ModelClient> client = record.client;
  auto state = std::make_shared<CallTraceState>(trace_prompt_hash(std::move(record.call),
                                                                  client->is_openai_compatible()));
  auto clock = run_on_host(*host, [&](core::KlRuntime& runtime) { return model_call_clock(*state, runtime); });
  if (!clock) co_return std::unexpected(AiError::other(clock.error()));
  if (!*clock) co_return std::unexpected(std::move(clock->error()));
  co_await yield_once();
  if (co_await cancelled()) throw_aborted();

  auto prompt = trace_row_step(*host, [&](core::KlRuntime& runtime) { return ai_prompt_row(*state, runtime); });
  if (!prompt) co_return std::unexpected(AiError::other(prompt.error()));
  if (!*prompt) co_return std::unexpected(std::move(prompt->error()));
  AbandonGuard guard(host, state);
  guard.arm();
  co_await yield_once();
  if (co_await cancelled()) throw_aborted();

  RawCallResult outcome = co_await client->call(parse_model_request_from(*state));
  // A cancelled exchange answers like a failed one; it is the drop, not an answer.
  if (co_await cancelled()) throw_aborted();

  auto read = run_on_host(*host, [&](core::KlRuntime& runtime) { return parse_raw_response(*state, runtime, outcome); });
  if (!read) co_return std::unexpected(AiError::other(read.error()));
  if (!*read) co_return std::unexpected(std::move(read->error()));
  ModelResponse response = std::move(**read);
  co_await yield_once();

  std::optional<std::string> row_failure;
  auto response_row =
      trace_row_step(*host, [&](core::KlRuntime& runtime) { return ai_response_row(*state, runtime, response); });
  if (!response_row) {
    row_failure = response_row.error();
  } else if (!*response_row) {
    row_failure = response_row->error().display();
  }
  if (!row_failure) {
    co_await yield_once();
    auto trace =
        trace_row_step(*host, [&](core::KlRuntime& runtime) { return ai_call_trace_row(*state, runtime, response); });
    if (!trace) {
      row_failure = trace.error();
    } else if (!*trace) {
      row_failure = trace->error().display();
    }
  }
  if (!row_failure) {
    co_await yield_once();
    auto call_row =
        trace_row_step(*host, [&](core::KlRuntime& runtime) { return model_call_row(*state, runtime, response); });
    if (!call_row) {
      row_failure = call_row.error();
    } else if (!*call_row) {
      row_failure = call_row->error().display();
    }
  }
  co_await yield_once();
  guard.disarm();
  if (response.error) co_return std::unexpected(std::move(*response.error));
  if (row_failure) co_return std::unexpected(AiError::other(std::move(*row_failure)));
  co_return response;
}

}  // namespace ovik_kl::ai
