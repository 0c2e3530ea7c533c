/*
 * Carries one sync run of a mail source from the credential check to its final record. run_source
 * builds a RunStages in its own frame, and run() takes it through the listing, the batches that
 * are read and stored in turn, and the wait for the engine. The first two answer false once they
 * have ended the run, after which run_ has been moved into finish_run and is not to be used. Ids
 * still to read sit in pending_ and those in flight in batch_. The mailbox position noted before
 * the listing becomes the stored cursor only after the pending ids have been worked off.
 */
#include "connectors/runner/run_stages.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "connectors/runner/pending_ids.hpp"
#include "kl/core/trace.hpp"

namespace zelto::runner {

namespace {

using std::chrono::milliseconds;

milliseconds whole_ms(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<milliseconds>(duration);
}

// Two numbers overflow only when their signs agree, so the sign of `b` tells which end was passed:
// the largest value plus 1 stays the largest, the smallest plus -1 stays the smallest.
std::int64_t saturating_add_ms(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return sum;
}

std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

// Stops at 0 where an unsigned subtraction would wrap: 3 less 5 gives 0, not a huge count.
std::uint64_t floored_sub_u64(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

constexpr std::int64_t kNoProgressNudgeMs = 600'000;

// A save of the backlog writes every pending id, so saving it after each stored batch
// costs in the square of the listing. The save after a stored batch only drops ids, and
// until it is made the stored list still holds them: putting it off leaves a superset of
// the ids not yet stored, and a run that stops before making it reads those ids again,
// which the ingest door counts as duplicates. So that save waits until a second of the
// run's clock has passed since the last save and the ids stored since make up a
// sixteenth of the ids it writes; each save is then paid for by the ids that made it
// due, whatever the pace. Every save that adds ids (a listing page, ids put back) is
// made at once, and so is the one where the reading ends or the run stops.
constexpr std::int64_t kBacklogSaveSpacingMs = 1'000;
constexpr std::uint64_t kBacklogSaveShare = 16;

// The working state of one run; lives in the run's frame.
class RunStages {
 public:
  // Members are set in the order they are declared, so runner_ already holds the pointer when
  // clock_ is bound through it; the parameter `runner` is empty by then. clock_ is a reference
  // that stays good because runner_ keeps its owner alive.
  RunStages(std::shared_ptr<Runner> runner, std::string source_id, std::string run_id, Reason reason,
            std::vector<ProgramEntry> programs, CancelFlag cancel, Runner::SourceSettings settings)
      : runner_(std::move(runner)),
        clock_(runner_->clock()),
        source_id_(std::move(source_id)),
        run_id_(std::move(run_id)),
        reason_(reason),
        programs_(std::move(programs)),
        cancel_(std::move(cancel)),
        mailbox_(std::move(settings.mailbox)),
        lookback_days_(settings.lookback_days),
        reading_(reading_backoff(settings.settings)) {}

  boost::asio::awaitable<void> run();

 private:
  void log(spdlog::level::level_enum level, const std::string& rest) const {
    ovik_kl::tracing_logger(kRunLogTarget)->log(level, "{} {}{}", source_id_, run_id_, rest);
  }
  std::string now_text() const { return iso_time_from_ms(clock_.now_ms()); }
  bool cancelled() const { return cancel_->load(); }
  boost::asio::awaitable<void> publish() { co_await runner_->publish_source(source_id_, &run_); }
  boost::asio::awaitable<void> enter(Stage stage) { co_await runner_->enter_stage(source_id_, run_, stage); }
  // Writes pending_ alone, so a batch in flight has to be put back first if its ids are to stay
  // stored. The three fields reset here are what save_pending_after_store judges the next save by.
  void save_pending() {
    runner_->save_backlog(source_id_, run_id_, pending_);
    backlog_saved_ms_ = clock_.now_ms();
    stored_since_backlog_save_ = 0;
    backlog_behind_ = false;
  }
  /// After a stored batch of `stored` ids: saves the backlog now or marks it behind.
  void save_pending_after_store(std::uint64_t stored, bool run_ends);
  /// Where the run stops in the middle of a batch with a save put off: the stored list
  /// becomes the batch in flight and the pending ids, as if every save had been made.
  void save_unstored_batch();

  /// The listing; false when it ended the run.
  boost::asio::awaitable<bool> list_stage();
  /// Reads and stores batch after batch; false when the run has ended.
  boost::asio::awaitable<bool> batch_stages();
  /// The follow-up wait, the watch and the close; the run ends in it.
  boost::asio::awaitable<void> synthesize_stage();
  boost::asio::awaitable<void> close_batch_series();
  boost::asio::awaitable<void> end_cancelled();
  boost::asio::awaitable<void> close(Outcome outcome);
  boost::asio::awaitable<void> give_back_and_end_cancelled(const std::vector<std::string>& taken);

  std::shared_ptr<Runner> runner_;
  const Clock& clock_;
  std::string source_id_;
  std::string run_id_;
  Reason reason_;
  std::vector<ProgramEntry> programs_;
  CancelFlag cancel_;
  std::shared_ptr<Mailbox> mailbox_;
  std::uint32_t lookback_days_;
  Backoff reading_;
  std::string label_;
  RunFact run_;
  PendingIds pending_;
  // The mailbox position at the start of the listing: the cursor to store once every
  // listed id is stored. Never the ledger head of a receipt.
  std::optional<std::string> head_;
  // Whether the engine was last told that more batches follow. A run that ends while this is true
  // must call close_batch_series.
  bool last_stored_more_follows_ = false;
  // The ids taken for the batch in flight; empty once it is stored.
  std::vector<std::string> batch_;
  // Empty until this run's first save, in which case the spacing holds nothing back.
  std::optional<std::int64_t> backlog_saved_ms_;
  std::uint64_t stored_since_backlog_save_ = 0;
  // A save after a stored batch was put off: the stored list still holds stored ids.
  bool backlog_behind_ = false;
};

void RunStages::save_pending_after_store(std::uint64_t stored, bool run_ends) {
  stored_since_backlog_save_ = saturating_add_u64(stored_since_backlog_save_, stored);
  const std::int64_t now = clock_.now_ms();
  // A clock that was set back makes `now` smaller than the last save; that counts as not recent,
  // so saves are not held up until the clock catches up.
  const bool saved_recently =
      backlog_saved_ms_ && now >= *backlog_saved_ms_ && now - *backlog_saved_ms_ < kBacklogSaveSpacingMs;
  // With 1,600 ids pending the share is 100, so batches of 50 make a save due after every second
  // one, provided the spacing has passed. Below 16 pending ids the share is 0 and the spacing
  // alone decides.
  const bool paid_for = stored_since_backlog_save_ >= pending_.size() / kBacklogSaveShare;
  // An empty list is saved at once whatever the spacing, since no later batch would come to make
  // up for a save put off.
  if (run_ends || pending_.empty() || (!saved_recently && paid_for)) {
    save_pending();
  } else {
    backlog_behind_ = true;
  }
}

void RunStages::save_unstored_batch() {
  // With no save put off, the stored list dates from before the batch was taken and still names
  // its ids, so there is nothing to mend.
  if (!backlog_behind_) return;
  // Emptying batch_ here keeps a second call from putting the same ids back again. References to
  // batch_, such as `taken` in batch_stages, are empty from now on.
  pending_.prepend(std::exchange(batch_, {}));
  save_pending();
}

boost::asio::awaitable<void> RunStages::run() {
  // The record is saved and published before the mailbox is first asked, so even a run that fails
  // on its credential has a stored start.
  run_ = RunFact::make(run_id_, reason_, now_text());
  co_await runner_->save_run(source_id_, run_);
  co_await publish();
  label_ = mailbox_->source_id();

  auto credential = co_await mailbox_->check_credential();
  if (!credential) {
    co_await record_credential_failure(*runner_, source_id_, std::move(run_), "the credential", credential.error());
    co_return;
  }
  co_await enter(Stage::listing);
  if (!co_await list_stage()) co_return;
  try {
    if (!co_await batch_stages()) co_return;
  } catch (...) {
    // A handler cannot co_await, which is why this save is a plain call. The exception then goes
    // on to whoever awaits the run.
    save_unstored_batch();
    throw;
  }
  co_await synthesize_stage();
}

boost::asio::awaitable<bool> RunStages::list_stage() {
  if (auto backlog = load_source_backlog(runner_->store(), source_id_)) pending_ = PendingIds::from_ids(std::move(*backlog));
  // The count is the size of the whole pending list, earlier leftovers included, and is set from
  // it again after each page instead of being added up.
  run_.counts.listed = pending_.size();

  // Asked before the listing starts. Mail that arrives while pages come in lies after this
  // position and is listed by the next run; a position taken afterwards could skip it.
  auto position = co_await mailbox_->cursor();
  if (!position) {
    log(spdlog::level::warn, fmt::format(": the source did not say where we are ({}); the cursor stays where it is and "
                                         "the next run reads the window again",
                                         position.error().display()));
  } else if (!position->empty()) {
    // An empty position is no position: storing it would make every later run ask for
    // the changes since nothing.
    head_ = std::move(*position);
  }

  std::optional<std::string> stored_cursor;
  auto stored = load_source_state(runner_->store(), source_id_);
  if (!stored) {
    log(spdlog::level::warn,
        fmt::format(": the stored cursor could not be read ({}); reading the window instead", stored.error()));
  } else if (*stored && (*stored)->cursor && !(*stored)->cursor->empty()) {
    stored_cursor = (*stored)->cursor;
  }

  // A stored cursor asks for the changes since then; without one, or with an empty or unreadable
  // one, the last lookback_days_ days are listed.
  email::PageStream listing =
      stored_cursor ? mailbox_->list_changes(*stored_cursor) : mailbox_->list_recent(lookback_days_);
  bool restarted = false;
  for (;;) {
    // An empty item is the end of the listing, an item with a value is a page of ids, and an item
    // with an error leads to the one restart or ends the run.
    auto item = co_await listing.next();
    if (!item) break;
    if (*item) {
      pending_.append(std::move(**item));
      run_.counts.listed = pending_.size();
      // Saved before it is published, so the ids of this page are on the backlog if the run stops
      // during the listing.
      save_pending();
      run_.progress_at = now_text();
      co_await publish();
      continue;
    }
    email::SourceError error = std::move(item->error());
    // Only the first expired cursor switches to the recent window; a second one ends the run as a
    // failure, so the loop cannot restart for ever. Ids from pages already read stay pending.
    if (error.is<email::SourceError::CursorExpired>() && !restarted) {
      log(spdlog::level::info,
          fmt::format(": the source forgot our place; reading the last {} days instead", lookback_days_));
      listing = mailbox_->list_recent(lookback_days_);
      restarted = true;
      continue;
    }
    co_await record_credential_failure(*runner_, source_id_, std::move(run_), "the listing", error);
    co_return false;
  }
  run_.counts.left = pending_.size();
  co_await enter(Stage::reading);
  co_return true;
}

boost::asio::awaitable<void> RunStages::give_back_and_end_cancelled(const std::vector<std::string>& taken) {
  // The whole batch goes back, mail already fetched included, because none of it has been stored;
  // the next run reads it again. `taken` refers to batch_, so it is used before anything clears
  // that.
  pending_.prepend(taken);
  save_pending();
  run_.counts.left = pending_.size();
  co_await end_cancelled();
}

boost::asio::awaitable<bool> RunStages::batch_stages() {
  const ovik_kl::engine::RetryPolicy storing = storing_retry_policy();
  while (!pending_.empty()) {
    const std::int64_t now = clock_.now_ms();
    std::int64_t pause = 0;
    if (reading_.next_start) {
      // Batches are spaced from start to start. With the last start at 10,000 ms, a pace of 2,000
      // and now at 10,500, the pause is 1,500 and the new start 12,000. If reading and storing
      // took longer than the pace, the pause is 0.
      pause = std::max<std::int64_t>(0, saturating_add_ms(*reading_.next_start, reading_.pace.count()) - now);
    }
    reading_.next_start = saturating_add_ms(now, pause);
    co_await cancellable_wait(clock_, *cancel_, milliseconds(pause));
    // No batch has been taken yet, so pending_ is complete and nothing has to be given back.
    if (cancelled()) {
      save_pending();
      run_.counts.left = pending_.size();
      co_await end_cancelled();
      co_return false;
    }

    batch_ = pending_.take_front(reading_.batch_size);
    const std::vector<std::string>& taken = batch_;
    // Settled before the batch is read, so ids put back by a give-up do not change it; every
    // ingest attempt for this batch sends the same value.
    const bool more_follows = !pending_.empty();
    const std::int64_t batch_start = clock_.now_ms();
    std::uint32_t attempt = 0;
    std::int64_t total_wait_ms = 0;
    std::uint64_t set_aside = 0;
    std::vector<email::MailItem> items;
    // Shrinks from try to try: after an answer it holds just the ids that failed for the moment,
    // while `taken` keeps the whole batch for giving back.
    std::vector<std::string> to_read = taken;
    bool given_up = false;
    // Whether the last attempt's ids came back because the source held them back for its
    // rate, as against not answering: the retry line and the give-up error say which.
    bool throttled = false;
    // Per id asked again, the reason of its failures while each of them was a cut answer
    // (none once a try ended otherwise). Such an id is set aside once the retries are
    // spent: a cut that a proxy's size limit makes would otherwise end every run failed
    // at this batch, and the cursor would never move.
    std::unordered_map<std::string, std::optional<std::string>> cut_every_try;

    for (;;) {
      auto read = co_await mailbox_->read_batch(to_read);
      if (!read) {
        const email::SourceError& error = read.error();
        // A rate limit or an unavailable source is worth another try; any other error of the whole
        // call ends the run. The backlog is mended first, while batch_ still holds the ids.
        if (!error.is<email::SourceError::RateLimited>() && !error.is<email::SourceError::Unavailable>()) {
          save_unstored_batch();
          co_await record_credential_failure(*runner_, source_id_, std::move(run_), "the read", error);
          co_return false;
        }
        throttled = error.is<email::SourceError::RateLimited>();
        // The call failed as a whole, which is no cut answer for any single id, so these ids lose
        // the chance of being set aside and stay on the backlog if the retries run out.
        for (const std::string& id : to_read) cut_every_try.insert_or_assign(id, std::nullopt);
      } else {
        for (auto& item : read->items) items.push_back(std::move(item));
        to_read.clear();
        throttled = false;
        for (auto& failure : read->failures) {
          if (failure.transient) {
            throttled = throttled || failure.throttled;
            // try_emplace leaves an existing entry alone, so a cleared reason does not come back.
            // Cut, cut keeps the first reason; cut, no answer, cut ends with none, and the id is
            // kept for the next run.
            const auto [seen, first_try] =
                cut_every_try.try_emplace(failure.id, failure.cut ? std::optional(failure.reason) : std::nullopt);
            if (!first_try && !failure.cut) seen->second.reset();
            to_read.push_back(std::move(failure.id));
          } else {
            // A lasting failure is not asked for again. The id leaves the backlog with the rest of
            // the batch once that is stored, so a single unreadable mail does not hold up the
            // cursor.
            ++run_.counts.skipped;
            ++set_aside;
            log(spdlog::level::warn, fmt::format(": {} skipped: {}", failure.id, failure.reason));
          }
        }
      }
      // Looked at after each answer, before the retry logic, so a stop asked for during a long
      // read starts no further wait.
      if (cancelled()) {
        co_await give_back_and_end_cancelled(taken);
        co_return false;
      }
      if (to_read.empty()) break;

      // Any ids that came back put the pace back to its starting value, undoing the halving that
      // clean batches have earned.
      reading_.pace = reading_.initial_pace;
      const std::int64_t at = clock_.now_ms();
      auto delay = ovik_kl::engine::retry_delay(reading_.retry, attempt, at, batch_start, runner_->jitter_fraction());
      // No delay means the retries are spent. Ids whose every failure was a cut answer are set
      // aside; the others go back to the front of pending_ and the run fails after the fetched
      // part is stored.
      if (!delay) {
        std::vector<std::string> kept;
        for (std::string& id : to_read) {
          const auto cut = cut_every_try.find(id);
          if (cut != cut_every_try.end() && cut->second) {
            ++run_.counts.skipped;
            ++set_aside;
            log(spdlog::level::warn, fmt::format(": {} skipped: {}", id, *cut->second));
          } else {
            kept.push_back(std::move(id));
          }
        }
        if (!kept.empty()) {
          log(spdlog::level::warn, fmt::format(": {} ids stay on the backlog for the next run", kept.size()));
          pending_.prepend(kept);
          given_up = true;
        }
        break;
      }
      // Raised after retry_delay has used the count from 0, so the published retry starts at 1.
      ++attempt;
      total_wait_ms = saturating_add_ms(total_wait_ms, delay->count());
      ++run_.counts.retries;
      run_.retry = Retry{attempt, iso_time_from_ms(saturating_add_ms(at, delay->count()))};
      run_.progress_at = now_text();
      log(spdlog::level::info, fmt::format(": {} ids {}, try {} again in {}s", to_read.size(),
                                           throttled ? "came back throttled" : "got no answer", attempt,
                                           delay->count() / 1000));
      co_await publish();
      co_await cancellable_wait(clock_, *cancel_, *delay);
      if (cancelled()) {
        co_await give_back_and_end_cancelled(taken);
        co_return false;
      }
    }

    // Halves the pace after a batch without a retry, down to the floor: from 8,000 ms with a floor
    // of 1,000 it goes 4,000, 2,000, 1,000 and stays there.
    if (attempt == 0) reading_.pace = std::max(reading_.pace / 2, reading_.min_pace);
    run_.counts.read += items.size();
    run_.counts.left = pending_.size();
    run_.retry.reset();
    run_.progress_at = now_text();
    // The failed number is what remains of the batch: 50 requested, 45 fetched and 2 set aside
    // leave 3. The floored subtraction keeps it at 0 if the source hands over more items than ids
    // were asked for.
    log(spdlog::level::info,
        fmt::format(": batch of {} requested, {} fetched, {} set aside, {} retried, {} failed, {}s wait applied",
                    taken.size(), items.size(), set_aside, attempt,
                    floored_sub_u64(floored_sub_u64(taken.size(), items.size()), set_aside), total_wait_ms / 1000));

    co_await enter(Stage::storing);
    // The program list rides the first stored batch only.
    const std::vector<ProgramEntry> programs = std::exchange(programs_, {});
    const std::int64_t store_start = clock_.now_ms();
    std::uint32_t store_attempt = 0;
    std::optional<IngestAck> ack;
    std::string store_error;
    for (;;) {
      // Sent even when `items` is empty because all ids were set aside or put back; the engine
      // still gets `more_follows` and the programs.
      auto stored = co_await runner_->host().ingest_batch(label_, items, more_follows, programs);
      if (stored) {
        ack = std::move(*stored);
        break;
      }
      store_error = stored.error().display();
      // A refusal is final, since sending the same batch again would not change it; other host
      // errors are tried again until the policy gives no delay.
      if (stored.error().kind == HostError::Kind::refused) break;
      const std::int64_t at = clock_.now_ms();
      auto delay = ovik_kl::engine::retry_delay(storing, store_attempt, at, store_start, runner_->jitter_fraction());
      if (!delay) break;
      ++store_attempt;
      log(spdlog::level::warn, fmt::format(": the engine did not answer ({}); try {} again in {}s", store_error,
                                           store_attempt, delay->count() / 1000));
      co_await cancellable_wait(clock_, *cancel_, *delay);
      // Leaves `ack` empty, so the branch below gives the batch back and tells a cancel from a
      // failure by looking at the flag again.
      if (cancelled()) break;
    }
    if (!ack) {
      // Without an acknowledgement the batch counts as not stored. It returns to the front and is
      // saved before the run's end is recorded.
      pending_.prepend(taken);
      save_pending();
      run_.counts.left = pending_.size();
      if (cancelled()) {
        co_await end_cancelled();
      } else {
        co_await runner_->finish_run(source_id_, std::move(run_), Outcome::failed, "engine: " + store_error);
      }
      co_return false;
    }

    if (ack->projects_rejected > 0) {
      log(spdlog::level::warn,
          fmt::format(": the engine rejected {} project name(s) on this batch", ack->projects_rejected));
    }
    if (ack->envelope_rejected > 0) {
      log(spdlog::level::warn,
          fmt::format(": the engine could not parse {} envelope value(s) on this batch", ack->envelope_rejected));
    }
    run_.counts.accepted += ack->accepted;
    run_.counts.duplicates += ack->duplicates;
    run_.projects_rejected += ack->projects_rejected;
    run_.envelope_rejected += ack->envelope_rejected;
    // The ledger head from the receipt, for the record only; the cursor comes from the member
    // head_.
    run_.head = ack->head;
    run_.progress_at = now_text();
    last_stored_more_follows_ = more_follows;
    // A give-up ends the run below, so the save cannot be put off then. batch_ is cleared only
    // afterwards, because `taken` refers to it.
    save_pending_after_store(taken.size(), given_up);
    batch_.clear();
    co_await enter(Stage::reading);

    if (given_up) {
      if (last_stored_more_follows_) co_await close_batch_series();
      // Copied out before run_ is moved into the same call. The number covers the ids put back and
      // those never reached: 3 put back with 200 still waiting gives 203.
      const std::uint64_t left = run_.counts.left;
      co_await runner_->finish_run(source_id_, std::move(run_), Outcome::failed,
                                   fmt::format("{} mail could not be read: the source {}; the next run reads them",
                                               left, throttled ? "kept rate-limiting" : "did not answer"));
      co_return false;
    }
  }
  co_return true;
}

boost::asio::awaitable<void> RunStages::synthesize_stage() {
  // Reached only when batch_stages found nothing pending. A failed or cancelled batch stage leaves
  // the old cursor, so the next run lists from there again.
  if (head_) runner_->set_cursor(source_id_, run_id_, *head_);
  co_await enter(Stage::synthesizing);
  // A retry that stored nothing new gives the engine no batch to start on, so it is asked
  // outright. A refusal is logged and the wait below goes on.
  if (reason_ == Reason::retry && run_.counts.accepted == 0) {
    log(spdlog::level::info, ": a retry with nothing new to store; asking the engine to run its pass again");
    auto asked = co_await runner_->host().synthesize(label_);
    if (!asked) log(spdlog::level::warn, ": the engine refused the nudge: " + asked.error());
  }

  const ovik_kl::engine::RetryPolicy follow_up = follow_up_retry_policy();
  const std::int64_t wait_start = clock_.now_ms();
  std::int64_t last_progress = wait_start;
  std::uint32_t nudges = 0;
  bool answering = true;
  if (cancelled()) {
    co_await end_cancelled();
    co_return;
  }
  for (;;) {
    auto health = co_await runner_->host().health();
    if (!health) {
      if (answering) {
        log(spdlog::level::warn, ": the engine did not answer: " + health.error());
        answering = false;
      }
      // Clearing the phase keeps an "idle" seen earlier from ending the wait while the engine is
      // silent. last_progress is not moved either, so the silence counts towards the next nudge.
      run_.phase.reset();
      run_.queued = 0;
      run_.failure = "the engine did not answer: " + health.error();
      run_.failure_phase.reset();
    } else {
      if (!answering) {
        log(spdlog::level::info, ": the engine is answering again");
        answering = true;
      }
      const std::int64_t at = clock_.now_ms();
      run_.progress_at = iso_time_from_ms(at);
      Counts& counts = run_.counts;
      // Keeps both numbers from ever falling as the pending count swings. Pending 40 gives 0 of
      // 40; pending 25 then gives 15 of 40; pending 60 after new work gives 15 of 75.
      const std::uint64_t total = std::max(counts.ai_to_read, saturating_add_u64(counts.ai_read, health->pending));
      const std::uint64_t read = std::max(counts.ai_read, floored_sub_u64(total, health->pending));
      if (read > counts.ai_read) last_progress = at;
      counts.ai_to_read = total;
      counts.ai_read = read;
      // Compared before the new values are stored. A change of phase or queue counts as progress
      // even when no mail was read, and so does the first answer after a silence, because the
      // phase was cleared.
      if (!run_.phase || *run_.phase != health->phase || run_.queued != health->queued) last_progress = at;
      run_.phase = health->phase;
      run_.queued = health->queued;
      if (health->failure_phase) {
        run_.failure = health->failure.value_or("");
        run_.failure_phase = health->failure_phase;
      } else {
        run_.failure.reset();
        run_.failure_phase.reset();
      }
    }
    // The only way out to a normal end: the engine says it is idle and nothing is queued.
    if (run_.phase && *run_.phase == "idle" && run_.queued == 0) break;

    const std::int64_t now = clock_.now_ms();
    // Ten minutes without progress make a nudge due. The first comparison keeps a clock that was
    // set back from counting.
    if (now > last_progress && now - last_progress >= kNoProgressNudgeMs) {
      const milliseconds delay =
          ovik_kl::engine::retry_delay(follow_up, nudges, now, wait_start, runner_->jitter_fraction())
              .value_or(milliseconds(0));
      // Not reset when progress resumes, so the count and the delays drawn from it run on through
      // the whole wait.
      ++nudges;
      log(spdlog::level::warn,
          fmt::format(": the AI read nothing for {} minutes; asking the engine to pick it back up (try {})", 10, nudges));
      auto asked = co_await runner_->host().synthesize(label_);
      if (!asked) log(spdlog::level::warn, ": the engine refused the nudge: " + asked.error());
      run_.retry = Retry{nudges, iso_time_from_ms(saturating_add_ms(now, delay.count()))};
      co_await publish();
      co_await cancellable_wait(clock_, *cancel_, delay);
      // The ten minutes start afresh after the wait, otherwise the next turn without progress
      // would nudge again at once.
      last_progress = clock_.now_ms();
    } else {
      co_await publish();
      co_await clock_.sleep(kWaitSlice);
    }
    if (cancelled()) {
      co_await end_cancelled();
      co_return;
    }
  }

  run_.retry.reset();
  // Armed only once the engine is done. A failure is logged and the run still closes as ok, just
  // without a watch.
  auto watch = co_await mailbox_->watch();
  if (watch) {
    runner_->set_watch(source_id_, run_id_, Watch{std::move(*watch)});
  } else {
    log(spdlog::level::warn, ": watch not armed: " + watch.error().display());
  }
  co_await close(Outcome::ok);
}

boost::asio::awaitable<void> RunStages::close_batch_series() {
  // Asks for the pass that the engine was told to expect after more batches; a refusal is logged
  // and does not change how the run ends.
  auto closed = co_await runner_->host().synthesize(label_);
  if (!closed) log(spdlog::level::warn, ": the engine did not take the run's close: " + closed.error());
}

boost::asio::awaitable<void> RunStages::end_cancelled() {
  if (last_stored_more_follows_) co_await close_batch_series();
  // A result is worth building if mail was accepted or the mailbox gave a position; otherwise the
  // run is recorded without asking the engine for its view and stats.
  if (run_.counts.accepted > 0 || head_) {
    co_await close(Outcome::cancelled);
  } else {
    co_await runner_->finish_run(source_id_, std::move(run_), Outcome::cancelled, std::nullopt);
  }
}

boost::asio::awaitable<void> RunStages::close(Outcome outcome) {
  std::string user_name;
  if (auto state = runner_->source_state(source_id_); state && state->user_name) user_name = *state->user_name;
  auto view = co_await runner_->host().view();
  auto stats = co_await runner_->host().stats();
  // Both answers are needed, so one failing leaves the run without a result. The outcome is not
  // changed by that alone.
  if (view && stats) {
    run_.result = build_construction_result(*view, user_name, *stats);
  } else {
    log(spdlog::level::warn, ": no construction result: " + (view ? stats.error() : view.error()));
  }
  const bool something_built =
      run_.result && std::any_of(run_.result->capabilities.begin(), run_.result->capabilities.end(),
                                 [](const CapabilityChip& chip) { return chip.count > 0; });
  // Turns an ok into a failure when mail was accepted, the engine's last health answer left a
  // failure and no capability has a count above 0. A missing result counts as nothing built.
  // Cancelled runs keep their outcome.
  if (outcome == Outcome::ok && run_.failure && run_.counts.accepted > 0 && !something_built) {
    // Copied because run_ is moved into the call that also takes this text.
    const std::string failure = *run_.failure;
    log(spdlog::level::warn, ": every model call failed: " + failure);
    log(spdlog::level::err, ": every model call failed");
    co_await runner_->finish_run(source_id_, std::move(run_), Outcome::failed, failure);
    co_return;
  }
  co_await runner_->finish_run(source_id_, std::move(run_), outcome, std::nullopt);
}

}  // namespace

Backoff reading_backoff(const RunnerSettings& settings) {
  Backoff backoff;
  backoff.pace = whole_ms(settings.throttled_pace);
  // The run starts at the throttled pace and speeds up from there; batch_stages comes back to this
  // value after any retry.
  backoff.initial_pace = backoff.pace;
  backoff.min_pace = whole_ms(settings.min_pace);
  // At least 1, since a batch size of 0 would ask for empty batches while ids are still pending.
  backoff.batch_size = std::max<std::uint64_t>(settings.batch_size, 1);
  backoff.retry = {whole_ms(settings.retry_base), whole_ms(settings.retry_cap), whole_ms(settings.retry_window), 1.0};
  return backoff;
}

ovik_kl::engine::RetryPolicy storing_retry_policy() {
  // Base, cap and window, in the order reading_backoff fills them: waits start from 1 second, are
  // capped at 30, and the tries for one batch end after about two minutes.
  return {milliseconds(1'000), milliseconds(30'000), milliseconds(120'000), 1.0};
}

ovik_kl::engine::RetryPolicy follow_up_retry_policy() {
  // The window is the largest duration, so nudging does not run out however long the engine takes;
  // waits start from one minute and are capped at ten.
  return {milliseconds(60'000), milliseconds(600'000), milliseconds::max(), 1.0};
}

// Returns alike for a finished wait and a cancelled one, so callers look at the flag afterwards.
// Both references must outlive the await.
boost::asio::awaitable<void> cancellable_wait(const Clock& clock, const std::atomic<bool>& cancel,
                                              milliseconds duration) {
  // The deadline is fixed once and the remainder worked out anew in each turn, so slices that
  // oversleep do not add up. A cancel is noticed within about one slice, and a duration of 0
  // returns without sleeping.
  const std::int64_t deadline = saturating_add_ms(clock.now_ms(), duration.count());
  for (;;) {
    const std::int64_t now = clock.now_ms();
    const std::int64_t remaining = deadline > now ? deadline - now : 0;
    if (remaining < 1 || cancel.load()) co_return;
    co_await clock.sleep(std::min(milliseconds(remaining), kWaitSlice));
  }
}

boost::asio::awaitable<void> record_credential_failure(Runner& runner, std::string source_id, RunFact run,
                                                       std::string_view what, const email::SourceError& error) {
  // Only an expired sign-in or a missing permission changes the stored credential state. Other
  // errors, a broken listing for instance, end the run with their own text and leave it alone.
  std::optional<std::string> state_word;
  std::string text;
  if (error.is<email::SourceError::Expired>()) {
    state_word = "expired";
    text = "sign in again";
  } else if (error.is<email::SourceError::PermissionMissing>()) {
    state_word = "permission-missing";
    text = "give permission to read the mail";
  } else {
    text = error.display();
  }
  if (state_word) {
    ovik_kl::tracing_logger(kRunLogTarget)
        ->warn("{} {}: the source refused {} ({})", source_id, run.run_id, what, error.display());
    // Done before the moves below, while source_id and run.run_id still hold their values.
    runner.set_credential_state(source_id, run.run_id, *state_word);
  }
  co_await runner.finish_run(std::move(source_id), std::move(run), Outcome::failed, std::move(text));
}

boost::asio::awaitable<void> run_source(std::shared_ptr<Runner> runner, std::string source_id, std::string run_id,
                                        Reason reason, std::vector<ProgramEntry> programs, CancelFlag cancel) {
  auto settings = runner->source_settings(source_id);
  // The source is no longer registered, so the run ends before any record of it is saved.
  if (!settings) co_return;
  RunStages stages(std::move(runner), std::move(source_id), std::move(run_id), reason, std::move(programs),
                   std::move(cancel), std::move(*settings));
  co_await stages.run();
}

}  // namespace zelto::runner
