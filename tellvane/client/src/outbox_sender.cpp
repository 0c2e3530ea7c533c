/*
 * Uploads the outbox folder from a single thread, one file per step. `start_sender_thread` spawns
 * `sender_thread_main`, which loops: `send_next` does one step and returns a `StepResult`, and the
 * loop turns that into no wait, an idle wait or a back-off through `SenderWaits`. The folder is
 * listed afresh at each step, so a file that stays on disk is the whole retry record; in memory
 * only the back-off length and the HTTP client carry over between steps. `OutboxState` is shared
 * with the writing side: its lock guards the wake flag and `sender_running`.
 */
#include "tellvane/client/src/outbox_sender.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kl/js/ascii_space.hpp"
#include "kl/js/json.hpp"
#include "tellvane/client/src/outbox_envelope.hpp"
#include "tellvane/client/src/outbox_files.hpp"
#include "tellvane/client/src/thread_names.hpp"

namespace tellvane {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

StepResult send_next_now() { return {StepResult::Kind::send_next, milliseconds(0)}; }
StepResult idle_for(Seconds d) { return {StepResult::Kind::idle, d}; }
StepResult backoff_for(milliseconds d) { return {StepResult::Kind::backoff, d}; }

// Doubles the wait on each failure in a row: 60 s, 120, 240, 480, 960, 1920, then 3600, since 3840
// is over the cap. Zero marks "no failure yet"; an accepted upload sets it back.
StepResult next_backoff(SenderState& state) {
  const milliseconds initial = state.settings.backoff_initial;
  const milliseconds cap = state.settings.backoff_max;
  state.backoff = state.backoff == milliseconds(0) ? initial : std::min(state.backoff * 2, cap);
  return backoff_for(state.backoff);
}

// A file that is already gone counts as deleted, for instance when pruning took it. A removal that
// fails must back off: going on at once would pick the same oldest file again in a tight loop.
StepResult delete_file(SenderState& state, const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (!error || error == std::errc::no_such_file_or_directory) return send_next_now();
  return next_backoff(state);
}

// The cast matters where `char` is signed: the byte 0xC3 would be -61 and count as a control
// character. Tabs and bytes from 0x80 up pass.
bool has_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

// A batch must be exactly one JSON value, white space around it allowed.
bool is_one_json_value(std::string_view text) { return ovik_kl::js::parse_json(text).has_value(); }

struct Answer {
  std::uint16_t status = 0;
  std::optional<std::string> retry_after;
};

// Sends one request and blocks until it ends. An empty result means there is no status to act on,
// because a header value was refused or the fetch failed; the caller keeps the file and backs off.
std::optional<Answer> post(SenderState& state, const std::string& url, bool batch, const std::string& token,
                           const std::string& body) {
  zelto::runner::HttpRequest request;
  request.url = url;
  request.method = "POST";
  if (!batch) {
    request.headers.emplace_back("X-Sentry-Auth", state.auth_header);
    request.headers.emplace_back("Content-Type", "application/x-sentry-envelope");
  } else {
    request.headers.emplace_back("Content-Type", "application/json");
  }
  request.headers.emplace_back("Authorization", "Bearer " + token);
  for (const auto& [name, value] : request.headers) {
    if (has_control_character(value)) return std::nullopt;  // curl would send it as it is
  }
  // Copied, since the caller sends the same body a second time after a 401.
  request.body = body;
  if (!state.http) {
    // Only the intake's own origin may receive the bearer.
    const zelto::runner::Url intake = state.intake_url;
    // Made on the first request and kept in the state for later ones. The rule captures its own
    // copy of the intake URL, so it does not depend on `state` staying where it is.
    state.http = zelto::runner::HttpPlatform::with_rule(
        [intake](const zelto::runner::Url& target) {
          return target.scheme == intake.scheme && target.host == intake.host &&
                 target.port_or_default() == intake.port_or_default();
        },
        zelto::runner::HttpClientLimits{.connect = state.settings.request_timeout,
                                        .total = state.settings.request_timeout});
  }
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, state.http->fetch(std::move(request)), boost::asio::use_future);
  // Runs the coroutine on this thread until it is done, so the future below is ready; `get` also
  // rethrows what the coroutine threw.
  io.run();
  const zelto::runner::FetchResult result = future.get();
  if (!result) return std::nullopt;
  return Answer{result->status, result->header("retry-after")};
}

}  // namespace

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return std::nullopt;
  }
  value = ovik_kl::js::trim_ascii(value, ovik_kl::js::kTabOrSpace);
  if (value.empty()) return std::nullopt;
  if (value.starts_with('+')) value.remove_prefix(1);
  // One "+" is taken off before this test, so "+5" gives 5 while "++5", "+" and "-1" give nothing.
  // An HTTP date gives nothing either, and the caller then uses its default.
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t seconds = 0;
  const auto read = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // Digits alone can still be too large: 18446744073709551616 is one past the 64-bit range and is
  // refused here.
  if (read.ec != std::errc{} || read.ptr != value.data() + value.size()) return std::nullopt;
  return seconds;
}

SenderState new_sender_state(const SenderConfig& config, std::shared_ptr<OutboxState> outbox) {
  SenderState state;
  // Trailing slashes go first, so that the paths added below do not start with a double slash.
  // Project number 1 gives a path ending in "/api/1/envelope/".
  std::string base = config.intake_url.href();
  while (!base.empty() && base.back() == '/') base.pop_back();
  state.envelope_url = base + "/api/" + std::to_string(config.project_number) + "/envelope/";
  state.batch_url = base + "/batch/";
  state.auth_header =
      "Sentry sentry_version=7, sentry_key=" + config.project_key + ", sentry_client=tellvane-client/0.1.0";
  state.token_provider = config.token_provider;
  state.outbox = std::move(outbox);
  state.intake_url = config.intake_url;
  return state;
}

StepResult send_next(SenderState& state) {
  // Pruning comes before the listing, so no upload is spent on a file that is too old or over the
  // limits.
  prune_outbox(state.outbox->outbox_folder, now_unix_ms());
  const std::vector<OutboxFile> files = list_outbox(state.outbox->outbox_folder);
  if (files.empty()) return idle_for(state.settings.idle_wait);
  // The list is sorted by name and names start with the zero-padded write time, so the front is
  // the oldest. Until it is sent or deleted, the files behind it wait.
  const OutboxFile& file = files.front();
  std::optional<std::string> token = state.token_provider ? state.token_provider->token() : std::nullopt;
  // A missing provider and a provider without a token are treated alike: the file stays and the
  // step is tried again after 60 s, or sooner when woken.
  if (!token) return idle_for(state.settings.no_token_wait);

  std::ifstream in(file.path, std::ios::binary);
  if (!in) {
    std::error_code error;
    // Only a file known to be gone is skipped. One that exists but cannot be opened, or whose
    // state cannot be read, is kept for a later try.
    if (!fs::exists(file.path, error) && !error) return delete_file(state, file.path);
    return next_backoff(state);
  }
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return next_backoff(state);
  const bool content_ok = file.is_batch ? is_one_json_value(body) : parse_outbox_envelope(body).has_value();
  // Content that does not parse would not parse next time either, and would block the files behind
  // it.
  if (!content_ok) return delete_file(state, file.path);

  const std::string& url = file.is_batch ? state.batch_url : state.envelope_url;
  std::optional<Answer> answer = post(state, url, file.is_batch, *token, body);
  // One 401 may only mean an outdated token, so the provider is asked for another and the same
  // body goes out once more. A second 401 keeps the file and waits a fixed 600 s, leaving the
  // doubling back-off untouched. The provider is not null here, as it gave the first token.
  if (answer && answer->status == 401) {
    state.token_provider->invalidate();
    token = state.token_provider->token();
    if (!token) return idle_for(state.settings.no_token_wait);
    answer = post(state, url, file.is_batch, *token, body);
    if (answer && answer->status == 401) return backoff_for(state.settings.unauthorized_wait);
  }
  if (!answer) return next_backoff(state);
  const unsigned status = answer->status;
  if (status >= 200 && status <= 299) {
    // Reset before the removal, so if that fails the wait starts again at 60 s.
    state.backoff = milliseconds(0);
    return delete_file(state, file.path);
  }
  if (status == 429) {
    std::uint64_t seconds = static_cast<std::uint64_t>(state.settings.retry_after_default.count());
    if (answer->retry_after) {
      if (const auto asked = retry_after_seconds(*answer->retry_after)) seconds = *asked;
    }
    // Clamped while still unsigned 64-bit, before the conversion to signed seconds: 0 becomes 1,
    // 7200 becomes 3600, and a huge value cannot overflow.
    seconds = std::clamp<std::uint64_t>(seconds, static_cast<std::uint64_t>(state.settings.retry_after_min.count()),
                                        static_cast<std::uint64_t>(state.settings.retry_after_max.count()));
    return backoff_for(Seconds(seconds));
  }
  // 408 and 425 mean "try later": deleting on them would lose the report for good.
  if (status == 408 || status == 425) return next_backoff(state);
  // Must come after the 401, 429, 408 and 425 cases, which keep the file. What is left, such as
  // 400 or 413, is a refusal of the content itself.
  if (status >= 400 && status <= 499) return delete_file(state, file.path);
  // Statuses outside 2xx and 4xx, such as 302 or 503, keep the file.
  return next_backoff(state);
}

namespace {

class ConditionWaits final : public SenderWaits {
 public:
  void idle(OutboxState& state, milliseconds duration) override {
    std::unique_lock lock(state.wake_lock);
    // A wake that came during the last upload is still set, so the wait returns at once. The stop
    // flag is not looked at here: whoever sets it must also call `wake_sender`, or the thread may
    // sleep out the full hour.
    state.wake_signal.wait_for(lock, duration, [&] { return state.wake; });
    state.wake = false;
  }
  void backoff(OutboxState& state, milliseconds duration, const std::atomic<bool>& stop) override {
    // Fixed once, outside the loop, so that wakes for new files do not lengthen the wait. Clearing
    // `wake` loses nothing, because the next step lists the folder anyway. A stop is noticed early
    // only if the signal is notified too.
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::unique_lock lock(state.wake_lock);
    while (!stop.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
      state.wake_signal.wait_until(lock, deadline);
      state.wake = false;
    }
  }
};

}  // namespace

std::shared_ptr<SenderWaits> real_sender_waits() { return std::make_shared<ConditionWaits>(); }

void sender_thread_main(SenderConfig config, std::shared_ptr<OutboxState> outbox,
                        std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<SenderWaits> waits) {
  SenderState state = new_sender_state(config, std::move(outbox));
  while (!stop->load(std::memory_order_acquire)) {
    StepResult step;
    try {
      step = send_next(state);
    } catch (...) {
      return;  // an HTTP client that cannot be made ends the thread; the next start resumes
    }
    // Checked again because a step can take as long as its requests; a stop set meanwhile must not
    // lead into another wait.
    if (stop->load(std::memory_order_acquire)) break;
    switch (step.kind) {
      case StepResult::Kind::send_next: break;
      case StepResult::Kind::idle: waits->idle(*state.outbox, step.wait); break;
      case StepResult::Kind::backoff: waits->backoff(*state.outbox, step.wait, *stop); break;
    }
  }
}

std::error_code start_sender_thread(SenderConfig config, std::shared_ptr<OutboxState> outbox,
                                    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<SenderWaits> waits) {
  {
    std::lock_guard lock(outbox->wake_lock);
    // Set before the thread exists, so that a shutdown right after the start does not read false
    // and skip waiting for the sender.
    outbox->sender_running = true;
  }
  // `outbox` is moved into the thread's closure below, so a second reference is needed to undo the
  // flag when the spawn fails.
  std::shared_ptr<OutboxState> shared = outbox;
  const std::error_code spawned = spawn_named(
      std::string(kSenderThreadName), [config = std::move(config), outbox = std::move(outbox), stop = std::move(stop),
                                       waits = std::move(waits)]() mutable {
        // Kept because `outbox` is moved into the call. It is declared before the lock, so the
        // mutex is released before this reference can free the state that holds it.
        std::shared_ptr<OutboxState> state = outbox;
        sender_thread_main(std::move(config), std::move(outbox), std::move(stop), std::move(waits));
        std::lock_guard lock(state->wake_lock);
        state->sender_running = false;
        state->wake_signal.notify_all();
      });
  if (spawned) {
    std::lock_guard lock(shared->wake_lock);
    shared->sender_running = false;
  }
  return spawned;
}

}  // namespace tellvane
