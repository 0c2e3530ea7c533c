#pragma once
// The model-call worker: the one policy around a logical model call. It works out how
// long one attempt may take, makes up to `attempts` traced attempts, tries again after a
// back-off only when the failure looks passing (announcing it on stderr), and hands back
// the answer with its reasoning blocks removed. The engine's stop ends it at once: the
// exchange in flight is cut off and no attempt follows. It writes nothing itself; each
// attempt leaves its own trace rows.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kl/ai/answers.hpp"
#include "kl/ai/call.hpp"
#include "kl/ai/extraction.hpp"
#include "kl/ai/host.hpp"
#include "kl/ai/model_client.hpp"
#include "kl/ai/request.hpp"

namespace ovik_kl::ai {

/// How the worker waits between attempts.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual boost::asio::awaitable<void> sleep(std::uint64_t ms) = 0;
};

/// A timer of the awaiting task's executor.
std::shared_ptr<Sleeper> timer_sleeper();

inline constexpr std::uint64_t kDefaultTimeoutMs = 60000;
inline constexpr std::uint64_t kDefaultGraceMs = 5000;
inline constexpr std::uint32_t kDefaultAttempts = 3;

/// The failure of a call that the engine's stop cut off or came before: an abort, so
/// nothing retries it.
inline constexpr std::string_view kStoppedCall = "AbortError: the engine stopped before the model answered";

struct WorkerOptions {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> timeout_cap_ms;
  std::optional<std::uint64_t> grace_ms;
  std::optional<std::vector<std::uint64_t>> backoff_ms;
  std::optional<std::uint32_t> attempts;
  std::shared_ptr<Sleeper> sleeper;
  std::shared_ptr<Sleeper> deadline_sleeper;
};

struct WorkerConfig {
  std::string name;   // the client's provider name
  std::string model;  // the client's model; every attempt names it
  std::vector<std::uint64_t> backoff_ms{5000, 15000};
  std::shared_ptr<const ModelClient> client;
  /// Waits out the back-off between attempts.
  std::shared_ptr<Sleeper> sleeper;
  /// Waits out an attempt's deadline; a test moves the moment the deadline passes
  /// against the moment the answer comes.
  std::shared_ptr<Sleeper> deadline_sleeper = timer_sleeper();
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  /// The longest any one attempt may take, whatever the call computes; none in the
  /// program, where a call's token limit sets its time-out. A test that needs a call to
  /// time out sets it instead of waiting minutes for a long answer's time-out.
  std::optional<std::uint64_t> timeout_cap_ms;
  std::uint64_t grace_ms = kDefaultGraceMs;
  std::uint32_t attempts = kDefaultAttempts;

  /// Each option given replaces its default.
  static WorkerConfig make(std::string name, std::string model, std::shared_ptr<const ModelClient> client,
                           WorkerOptions options = {});
};

/// The worker of the runtime's attached client with the default settings; none when
/// keyless. Called under the engine lock.
std::optional<WorkerConfig> make_worker(const core::KlRuntime& runtime);

/// The largest answer budget (`max_tokens`) a call of the read asks for: providers refuse
/// a larger one outright (a 400 that is not retried), and an attempt's time-out grows
/// with the budget.
inline constexpr std::uint64_t kAnswerCeiling = 8192;

/// One logical call.
struct WorkerCall {
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::uint64_t> timeout_ms;
  std::string system;
  std::string user;
  ModelCallRequest request;
};

struct WorkerAnswer {
  ModelResponse response;
  /// The content without reasoning blocks; what callers read.
  std::string text;
};

using WorkerResult = std::expected<WorkerAnswer, AiError>;

/// The time-out of one attempt: the call's own, else ceil(max_tokens / 30) s + 30 s,
/// else the configured one; never above the configured cap.
std::uint64_t attempt_timeout_ms(const WorkerCall& call, const WorkerConfig& config);

/// Runs the call through `host`. Cancelling the awaiting task cancels the attempt in
/// flight (its guard records it) or the back-off; nothing else is written. The host's
/// stop signal does the same at once and the call answers `kStoppedCall`; once it is
/// raised no attempt starts.
boost::asio::awaitable<WorkerResult> run_model_call(WorkerCall call, WorkerConfig config,
                                                    std::shared_ptr<RuntimeHost> host);

/// Complete think blocks removed (any case); a left-over opening tag empties the text;
/// the rest trimmed.
std::string strip_think_blocks(std::string_view text);

/// The retry note, without its line feed: "d2 worker: retry <n>/<attempts> for <id>
/// after <message cut to 120 UTF-16 units> in <seconds, one decimal>s".
std::string retry_notice(std::uint32_t next_attempt, std::uint32_t attempts, std::string_view intent_id,
                         const AiError& error, std::uint64_t delay_ms);

// The entry points of the callers, one body: how each reaches the runtime.
/// The read stages and role repair: their runtime state, locked directly.
boost::asio::awaitable<WorkerResult> run_model_call_read(WorkerCall call, WorkerConfig config, std::mutex& mutex,
                                                         core::KlRuntime& runtime, std::shared_ptr<void> keep_alive);
/// The subject articles, the term judge and the backfill judge.
boost::asio::awaitable<WorkerResult> run_model_call_judge(WorkerCall call, WorkerConfig config,
                                                          std::shared_ptr<RuntimeHost> host);
/// The articles stage and the conflict agent.
boost::asio::awaitable<WorkerResult> run_model_call_kl(WorkerCall call, WorkerConfig config,
                                                       std::shared_ptr<RuntimeHost> host);
/// The articles stage's other caller.
boost::asio::awaitable<WorkerResult> run_model_call_articles(WorkerCall call, WorkerConfig config,
                                                             std::shared_ptr<RuntimeHost> host);

}  // namespace ovik_kl::ai
