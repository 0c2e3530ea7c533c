// The backlog a run keeps in the state store while it reads and stores batch by batch:
// saved a bounded number of times however many batches the run stores, yet at every
// moment a program that crashed would reload a list holding every listed id not yet
// stored, and a run that stops mid-way leaves exactly the ids it did not store.

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "connectors/runner/run_stages.hpp"
#include "connectors/runner/tests/runner_fakes.hpp"

namespace zelto::runner::testing {
namespace {

// Counts the writes of the source's backlog and calls `on_backlog_save` after each.
class BacklogCountingStore final : public StateStore {
 public:
  explicit BacklogCountingStore(std::shared_ptr<MemoryStateStore> inner) : inner_(std::move(inner)) {}
  std::expected<std::optional<boost::json::value>, StoreError> get(const StateKey& key) override {
    return inner_->get(key);
  }
  std::expected<void, StoreError> set(const StateKey& key, const boost::json::value& value) override {
    auto stored = inner_->set(key, value);
    if (key == source_backlog_key("gmail")) {
      ++backlog_saves;
      if (on_backlog_save) on_backlog_save();
    }
    return stored;
  }
  std::expected<void, StoreError> remove(const StateKey& key) override { return inner_->remove(key); }

  int backlog_saves = 0;
  std::function<void()> on_backlog_save;

 private:
  std::shared_ptr<MemoryStateStore> inner_;
};

TEST(RunStagesBacklog, ManyBatchesSaveTheBacklogBoundedTimesAndAReloadAlwaysHoldsEveryUnstoredId) {
  enum class Stop { none, expired_read, fault };
  struct Case {
    const char* name;
    std::chrono::milliseconds pace;
    Stop stop;
    int backlog_saves;  // at most, when `exact` is false
    bool exact;
  };
  constexpr std::size_t kIds = 2'000;  // four listing pages, 100 batches of 20
  constexpr std::size_t kFailingRead = 50;
  const std::vector<Case> cases = {
      // 100 batches within half a second: the four listing pages and the empty list at the end.
      {"100 batches in 495 ms", std::chrono::milliseconds(5), Stop::none, 5, true},
      // The same, stopped by the 50th read: the put-off save is made where the run stops.
      {"expired at the 50th read", std::chrono::milliseconds(5), Stop::expired_read, 5, true},
      {"fault at the 50th read", std::chrono::milliseconds(5), Stop::fault, 5, true},
      // 2 s between batches: a save waits until the ids stored since are a sixteenth of
      // the ids it writes, about 16 ln(2000 / 320) saves down to 320 pending, then one per
      // batch; half the batches at most, where a save per batch would be 105.
      {"100 batches 2 s apart", std::chrono::milliseconds(2'000), Stop::none, 50, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerFixture f;
    auto store = std::make_shared<BacklogCountingStore>(f.store);
    f.runner = Runner::create(store, f.host, f.clock, RunnerSettings{}, f.io.get_executor());
    RunnerSettings settings;
    settings.throttled_pace = c.pace;
    settings.min_pace = c.pace;
    f.mailbox->state().settings = settings;
    f.mailbox->state().recent_pages = pages_of(kIds / 500, 500);
    const std::vector<std::string> listed = numbered_ids(1, kIds);
    if (c.stop != Stop::none) {
      f.mailbox->state().reader = [&f, stop = c.stop](const std::vector<std::string>& ids)
          -> std::expected<MailBatch, SourceError> {
        if (f.mailbox->reads().size() == kFailingRead) {
          if (stop == Stop::fault) throw std::runtime_error("boom");
          return std::unexpected(SourceError::Expired{"token revoked"});
        }
        MailBatch batch;
        for (const auto& id : ids) batch.items.push_back(mail_item(id));
        return batch;
      };
    }

    // What a program that crashed right now would find: every listed id the host has not
    // stored must be on the stored list. Looked at once the listing is done: before each
    // read, after each save and whenever the run waits.
    int checks = 0;
    std::vector<std::string> missing;
    auto reload_holds_every_unstored_id = [&] {
      if (f.mailbox->reads().empty()) return;
      ++checks;
      const std::vector<std::string> stored = f.stored_backlog();
      const std::set<std::string> on_list(stored.begin(), stored.end());
      std::set<std::string> done;
      for (const auto& ingest : f.host->ingests()) done.insert(ingest.ids.begin(), ingest.ids.end());
      for (const auto& id : listed) {
        if (!done.contains(id) && !on_list.contains(id)) missing.push_back(id);
      }
    };
    f.mailbox->state().on_read = reload_holds_every_unstored_id;
    store->on_backlog_save = reload_holds_every_unstored_id;
    f.clock->on_sleep = reload_holds_every_unstored_id;

    f.register_source();
    (void)f.runner->start_run("gmail", Reason::first_build, {});
    f.drain();

    EXPECT_TRUE(missing.empty()) << missing.size() << " unstored ids were missing from the stored list, first "
                                 << missing.front();
    EXPECT_GE(checks, 100);
    if (c.exact) {
      EXPECT_EQ(store->backlog_saves, c.backlog_saves);
    } else {
      EXPECT_LE(store->backlog_saves, c.backlog_saves);
    }
    const RunFact run = f.last_run();
    if (c.stop == Stop::none) {
      EXPECT_EQ(f.mailbox->reads().size(), 100u);
      EXPECT_EQ(run.outcome, Outcome::ok);
      EXPECT_EQ(run.counts.accepted, kIds);
      EXPECT_TRUE(f.stored_backlog().empty());
    } else {
      // The 49 batches stored are off the list; the one in flight and the rest stay, in order.
      EXPECT_EQ(f.stored_backlog(), numbered_ids(1 + (kFailingRead - 1) * 20, kIds - (kFailingRead - 1) * 20));
      EXPECT_EQ(run.outcome, Outcome::failed);
      EXPECT_EQ(run.error, c.stop == Stop::fault
                               ? std::optional<std::string>("the sync stopped on an internal fault: boom. 1020 mail "
                                                            "stay on the backlog and the next run reads them.")
                               : std::optional<std::string>("sign in again"));
    }
  }
}

}  // namespace
}  // namespace zelto::runner::testing
