/*
 * Stands in front of a model client: each call goes to the inner client under a capped time limit,
 * while a timer gives one notice if the answer is slow. A call that runs out of time is recorded
 * under the prompt ref of its messages, where ran_out_at_ms finds it. The notice, its flags and
 * the records live in a State shared with the timer handlers, so a handler that runs late still
 * has valid data.
 */
#include "app/src/bin/zelto/engine/model_call_watch.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "kl/ai/request.hpp"
#include "kl/ai/slot.hpp"
#include "kl/ai/trace_rows.hpp"

namespace zelto::cli {

namespace ai = ovik_kl::ai;
namespace asio = boost::asio;

// The two flags are atomic and need no lock; the mutex guards only the map. Its transparent
// comparison lets a string_view be looked up without building a string.
struct ModelCallWatch::State {
  std::function<void(std::string_view)> notice;
  std::atomic<bool> told{false};
  std::atomic<bool> silent{false};
  mutable std::mutex mutex;
  /// Prompt ref -> the limit its last call ran out at.
  std::map<std::string, std::uint64_t, std::less<>> ran_out;

  void tell(std::chrono::milliseconds waited) {
    // Silence is tested first, so a silenced watch does not use up its one notice. exchange
    // returns the old value, so of two slow calls arriving together only one sees false and
    // speaks.
    if (silent.load() || told.exchange(true)) return;
    if (notice) notice(model_wait_notice(waited));
  }
};

namespace {

// Accepts a whole positive decimal number with an optional plus sign: "+1500" gives 1500, while
// "0", "-5", "12ms" and an empty text give none.
std::optional<std::uint64_t> milliseconds_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses trailing characters, and from_chars reports a number too large for 64
  // bits as an error instead of wrapping.
  if (error != std::errc() || end != digits.data() + digits.size() || value == 0) return std::nullopt;
  return value;
}

// The limit the call runs under once the cap is applied; the request carries it to the
// client, whose exchange runs out there.
std::optional<std::uint64_t> apply_limit_cap(boost::json::value& request, std::optional<std::uint64_t> cap) {
  boost::json::object* fields = request.if_object();
  if (fields == nullptr) return std::nullopt;
  std::optional<std::uint64_t> limit;
  if (const boost::json::value* given = fields->if_contains("timeoutMs")) {
    // Boost.JSON may hold a whole number as signed or unsigned, so both kinds are read. A negative
    // or fractional value counts as no limit given.
    if (given->is_uint64()) limit = given->get_uint64();
    if (given->is_int64() && given->get_int64() >= 0) limit = static_cast<std::uint64_t>(given->get_int64());
  }
  // With a cap of 20000, a request for 60000 or with no limit becomes 20000, while one for 5000
  // keeps it.
  if (cap && (!limit || *limit > *cap)) {
    limit = *cap;
    (*fields)["timeoutMs"] = *cap;
  }
  return limit;
}

// The key of the prompt row the trace files these messages under.
std::optional<std::string> prompt_ref_of(const boost::json::value& request) {
  auto parsed = ai::parse_model_request(request);
  if (!parsed) return std::nullopt;
  ai::CallDescription description;
  description.messages = std::move(parsed->messages);
  return ai::trace_prompt_hash(std::move(description), true).prompt_ref;
}

// Cancels the notice's timer however the call ends, a cancelled call included.
class NoticeTimer {
 public:
  explicit NoticeTimer(std::shared_ptr<asio::steady_timer> timer) : timer_(std::move(timer)) {}
  // Cancelling makes a waiting handler run with an error, which it takes as no notice due.
  ~NoticeTimer() { timer_->cancel(); }
  // A copy would cancel the shared timer when it was destroyed, while the call was still waiting.
  NoticeTimer(const NoticeTimer&) = delete;
  NoticeTimer& operator=(const NoticeTimer&) = delete;

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace

ModelCallWatchSettings model_call_watch_settings(const std::function<std::optional<std::string>(const char*)>& env) {
  ModelCallWatchSettings settings;
  if (!env) return settings;
  if (auto notice = milliseconds_of(env(kModelWaitNoticeVariable.data()))) {
    settings.notice = std::chrono::milliseconds(*notice);
  }
  settings.limit_cap_ms = milliseconds_of(env(kModelCallLimitVariable.data()));
  return settings;
}

std::string seconds_text(std::uint64_t ms) {
  // 2000 gives "2 s" and 1500 gives "1.5 s".
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{:g} s", static_cast<double>(ms) / 1000.0);
}

std::string model_wait_notice(std::chrono::milliseconds waited) {
  return "knowledge layer: the read waits on the model: a call has had no answer for " +
         seconds_text(static_cast<std::uint64_t>(waited.count()));
}

ModelCallWatch::ModelCallWatch(std::shared_ptr<const ai::ModelClient> inner, ModelCallWatchSettings settings,
                               std::function<void(std::string_view)> notice)
    : inner_(std::move(inner)), settings_(settings), state_(std::make_shared<State>()) {
  state_->notice = std::move(notice);
}

asio::awaitable<ai::RawCallResult> ModelCallWatch::call(boost::json::value request) const {
  // Must come before the copy and the inner call, so that both see the capped request.
  const std::optional<std::uint64_t> limit = apply_limit_cap(request, settings_.limit_cap_ms);
  // Kept for the prompt ref of a call that runs out, which only a call with a limit can;
  // only then is it hashed.
  std::optional<boost::json::value> asked;
  if (limit) asked = request;

  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, settings_.notice);
  // Captures the state and not the watch itself, so the handler does not depend on the watch still
  // existing.
  timer->async_wait([state = state_, waited = settings_.notice](boost::system::error_code error) {
    if (!error) state->tell(waited);
  });
  NoticeTimer cancel_notice(timer);

  auto answering = inner_->call(std::move(request));
  ai::RawCallResult result = co_await std::move(answering);
  // Only the transport's abort text counts as running out; other errors go back unrecorded. A
  // filled `limit` also guarantees that `asked` is filled.
  if (!result && limit && result.error() == ai::fetch_error_text(ai::TransportAborted{})) {
    if (std::optional<std::string> ref = prompt_ref_of(*asked)) {
      std::lock_guard held(state_->mutex);
      // A later time-out of the same prompt replaces the earlier one: 20000 and then 5000 leaves
      // 5000.
      state_->ran_out.insert_or_assign(std::move(*ref), *limit);
    }
  }
  co_return result;
}

// None means that no recorded call with this ref ran out. A later success does not remove an
// entry.
std::optional<std::uint64_t> ModelCallWatch::ran_out_at_ms(std::string_view prompt_ref) const {
  std::lock_guard held(state_->mutex);
  auto found = state_->ran_out.find(prompt_ref);
  if (found == state_->ran_out.end()) return std::nullopt;
  return found->second;
}

// Nothing here turns the notice back on; time-outs are still recorded.
void ModelCallWatch::fall_silent() { state_->silent.store(true); }

}  // namespace zelto::cli
