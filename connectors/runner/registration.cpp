// Registering a source (proving its credential, carrying an earlier cursor over, closing
// runs an exit interrupted, refreshing its entry, deciding on a first run) and forgetting
// one (stopping its watch, dropping its owner addresses, stopping its run, marking its
// stored state signed out while its cursor, runs and backlog stay).

#include <fmt/format.h>

#include "connectors/runner/runner.hpp"
#include "connectors/runner/runner_registry.hpp"
#include "connectors/runner/schedule.hpp"
#include "kl/core/trace.hpp"

namespace zelto::runner {

namespace {

// The text travels as an argument under the fixed pattern "{}", so a brace inside an error text or
// a source id is logged as it stands and not parsed as a format.
void registration_log_line(spdlog::level::level_enum level, const std::string& text) {
  ovik_kl::tracing_logger(kRunnerLogTarget)->log(level, "{}", text);
}

}  // namespace

// A source that cannot be reached is still registered: a failed credential check or identify() is
// kept in `failure` and becomes a credential state or a note. What is answered as an error is a
// failed load or save of the stored state.
boost::asio::awaitable<std::expected<Runner::Registration, std::string>> Runner::register_source(
    std::string source_id, std::shared_ptr<Mailbox> mailbox, std::uint32_t lookback_days,
    std::optional<std::string> user_name) {
  // Held shared until the coroutine ends, so registrations may overlap each other but not
  // forget_source_gated, which takes the same gate exclusively.
  auto gate = co_await gate_.lock_shared();
  auto self = shared_from_this();

  std::optional<email::SourceError> failure;
  std::optional<MailboxCounts> counts;
  auto credential = co_await mailbox->check_credential();
  if (credential) {
    auto identified = co_await mailbox->identify();
    if (identified) {
      counts = std::move(*identified);
    } else {
      failure = std::move(identified.error());
    }
  } else {
    failure = std::move(credential.error());
  }

  // Comes before load_source_state, so that a cursor carried over is part of the state read,
  // changed and saved back below. A failure here is logged and the registration goes on.
  auto carried = co_await load_legacy_sync_cursor(*store_, *locks_, source_id);
  if (!carried) {
    registration_log_line(spdlog::level::warn,
                          fmt::format("{}: the earlier cursor was not carried over: {}", source_id, carried.error()));
  }

  auto loaded = load_source_state(*store_, source_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // The stored state is the base, so fields not set below, the cursor among them, outlive a
  // repeated registration; user_name is replaced only when one was given.
  SourceState state = *loaded ? std::move(**loaded) : SourceState::make(source_id);
  const std::string label = mailbox->source_id();
  state.kind = label;
  state.lookback_days = lookback_days;
  if (user_name) state.user_name = std::move(user_name);

  std::optional<std::string> note;
  if (!failure) {
    host_->set_owner_handles(label, mailbox->account());
    state.credential.state = "ok";
    // No failure means identify() answered, so `counts` holds a value here.
    state.account = counts->account;
    state.mailbox = *counts;
  } else if (failure->is<email::SourceError::Expired>()) {
    registration_log_line(spdlog::level::info,
                          fmt::format("{}: needs a fresh sign-in ({})", source_id, failure->display()));
    state.credential.state = "expired";
  } else if (failure->is<email::SourceError::PermissionMissing>()) {
    registration_log_line(spdlog::level::info,
                          fmt::format("{}: has no permission to read the mail ({})", source_id, failure->display()));
    state.credential.state = "permission-missing";
  } else {
    // Other failures say nothing about the credential, so its stored state stays as it was and the
    // caller learns of the trouble from the note.
    note = failure->display();
    registration_log_line(spdlog::level::warn,
                          fmt::format("{}: the source did not answer while taking it on ({}); the next turn tries again",
                                      source_id, *note));
  }

  std::optional<std::string> current_run_id;
  {
    // The lock covers just the lookup and the copy of the run id: `entry` points into the
    // registry's list and is not to be used once unlocked, and the mutex must not be held over the
    // co_await that follows.
    std::lock_guard lock(registry_->mutex);
    if (const SourceEntry* entry = registry_->find(source_id); entry != nullptr && entry->current) {
      current_run_id = entry->current->run_id;
    }
  }

  std::vector<RunFact> closed;
  auto stale = co_await close_stale_runs(*store_, *locks_, source_id, current_run_id, clock_->now_ms());
  if (stale) {
    closed = std::move(*stale);
    for (const RunFact& run : closed) {
      registration_log_line(spdlog::level::warn,
                            fmt::format("{} {}: closed as failed — {}; it was {} since {}", source_id, run.run_id,
                                        kStaleRunError, stage_display_name(run.stage), run.stage_since));
    }
  }

  // Loaded after the stale runs were closed, so the list shows them as ended. Its front is taken
  // as the last run; if the load fails, the runs of the stored state stay.
  if (auto runs = load_source_runs(*store_, source_id)) {
    state.runs = std::move(*runs);
    state.last = state.runs.empty() ? std::nullopt : std::optional<RunFact>(state.runs.front());
  }
  // The saved state names no current run; a live one is put back into the registry entry alone.
  state.current.reset();

  if (auto saved = save_source_state(*store_, state); !saved) co_return std::unexpected(std::move(saved.error()));

  const RunnerSettings settings = mailbox->run_settings().value_or(settings_);
  std::optional<RunFact> running;
  {
    std::lock_guard lock(registry_->mutex);
    if (SourceEntry* entry = registry_->find(source_id)) {
      // A run may be going on this entry. Its fact is taken out before the whole state is
      // overwritten and put back afterwards, since `state` has none; otherwise registering again
      // would wipe the progress on show.
      std::optional<RunFact> kept = std::move(entry->state.current);
      entry->state = state;
      entry->state.current = kept;
      entry->mailbox = mailbox;
      entry->settings = settings;
      if (entry->current) running = kept;
    } else {
      SourceEntry fresh;
      fresh.state = state;
      fresh.settings = settings;
      fresh.mailbox = mailbox;
      registry_->entries.push_back(std::move(fresh));
    }
  }
  co_await publish_source(source_id, running ? &*running : nullptr);

  // A run cut off in synthesizing had stored its mail, so it starts again as a retry, for which
  // synthesize_stage nudges the engine when nothing new is accepted. One cut off earlier gets an
  // ordinary run.
  if (!closed.empty() && state.credential.state == "ok") {
    (void)start_run(source_id, closed.front().stage == Stage::synthesizing ? Reason::retry : Reason::schedule, {});
  } else if (should_catch_up(*this, state)) {
    (void)start_run(source_id, Reason::schedule, {});
  }

  auto answered = source_state(source_id);
  co_return Registration{answered ? std::move(*answered) : std::move(state), std::move(note)};
}

boost::asio::awaitable<std::expected<void, std::string>> Runner::forget_source(std::string source_id) {
  std::shared_ptr<Mailbox> mailbox;
  {
    std::lock_guard lock(registry_->mutex);
    const SourceEntry* entry = registry_->find(source_id);
    if (entry == nullptr) co_return std::unexpected(source_id + std::string(kNoSuchSource));
    mailbox = entry->mailbox;
  }
  auto stopped = co_await mailbox->stop_watch();
  if (!stopped) {
    registration_log_line(spdlog::level::warn,
                          fmt::format("{}: the watch was not stopped: {}", source_id, stopped.error().display()));
  }
  host_->forget_source(mailbox->source_id());

  SourceList remaining;
  {
    std::lock_guard lock(registry_->mutex);
    // Looked up a second time because the lock was released over the stop_watch await, when the
    // list may have changed and the first pointer gone stale.
    auto found = std::find_if(registry_->entries.begin(), registry_->entries.end(),
                              [&](const SourceEntry& entry) { return entry.state.id == source_id; });
    if (found == registry_->entries.end()) co_return std::unexpected(source_id + std::string(kNoSuchSource));
    // Raised before the erase destroys `current`; the run ends at its next look at the flag, not
    // at once.
    if (found->current) found->current->cancel->store(true);
    registry_->entries.erase(found);
    remaining = registry_->states();
  }
  auto marked = co_await load_source_state_parts(*store_, *locks_, source_id);
  // The source has left the list whether or not its stored copy could be marked, so the
  // page and the tray are told either way; a failed mark is still the caller's error.
  send_sources(std::move(remaining));
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  co_return std::expected<void, std::string>{};
}

// The exclusive gate waits out registrations under way and holds back new ones, so none can put
// the entry back halfway through; forget_source itself takes no gate.
boost::asio::awaitable<std::expected<void, std::string>> Runner::forget_source_gated(std::string source_id) {
  auto gate = co_await gate_.lock();
  co_return co_await forget_source(std::move(source_id));
}

}  // namespace zelto::runner
