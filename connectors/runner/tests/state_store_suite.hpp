/*
 * Runs each case against a fresh store that the factory parameter makes, writing through the
 * StateStore interface or behind it with put_text, and comparing the stored bytes. The first tests
 * cover plain get, set and remove; the later ones cover the runner functions for runs, states,
 * backlog and the earlier cursor, whose coroutines run_task drives to their end. Runs are built
 * relative to one fixed time, so the stale limits can be met to the millisecond without a real
 * clock. TEST_P defines functions that are not inline, so only one translation unit of a test
 * binary can include this header.
 */
#pragma once
// The one test suite of the state store and of the source records kept in it, written
// against the `StateStore` interface so that every implementation runs the same cases.
// Each test folder that holds an implementation instantiates it once with a factory:
//
//   INSTANTIATE_TEST_SUITE_P(Sqlite, StateStoreSuite,
//                            ::testing::Values(StateStoreFactory{"Sqlite", make_sqlite_harness}),
//                            StateStoreSuite::name_of);
//
// Stored texts are compared as whole byte strings, read back through the harness.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "connectors/runner/platform/clock.hpp"
#include "connectors/runner/run_fact.hpp"
#include "connectors/runner/source_state.hpp"
#include "connectors/runner/source_storage.hpp"
#include "connectors/runner/state_store.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/json.hpp"

namespace zelto::testing {

using runner::kv_key_text;
using runner::Outcome;
using runner::Reason;
using runner::RunFact;
using runner::SourceLocks;
using runner::SourceState;
using runner::Stage;
using runner::StateKey;
using runner::StateStore;

/// One fresh, empty store and the means to look behind it.
struct StateStoreHarness {
  // The functions below must look at the same data as this store, since a case often writes by one
  // way and reads by the other.
  std::shared_ptr<StateStore> store;
  /// The value text stored under a key, byte for byte, or none.
  std::function<std::optional<std::string>(const StateKey&)> stored_text;
  /// Stores a value text under a key as it is, as another writer might have left it.
  std::function<void(const StateKey&, const std::string&)> put_text;
  /// Rows held in all.
  std::function<std::size_t()> row_count;
  /// Makes every later operation of the store fail; answers the failure text it gives.
  std::function<std::string()> break_store;
  /// Whatever must live as long as the store (a temporary folder, a database holder).
  std::shared_ptr<void> keep_alive;
};

// One implementation under test. SetUp calls make once and some loops call it again for an empty
// store, so each call must give a store that shares no rows with an earlier one.
struct StateStoreFactory {
  std::string name;
  std::function<StateStoreHarness()> make;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StateStoreFactory. Without it a failing test would show its parameter as raw bytes.
inline void PrintTo(const StateStoreFactory& factory, std::ostream* out) { *out << factory.name; }

class StateStoreSuite : public ::testing::TestWithParam<StateStoreFactory> {
 public:
  // Becomes the suffix of each test's name, so a factory name must be non-empty, consist of ASCII
  // letters, digits and underscores, and be unique within one instantiation.
  static std::string name_of(const ::testing::TestParamInfo<StateStoreFactory>& info) { return info.param.name; }

 protected:
  void SetUp() override {
    harness_ = GetParam().make();
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use store()
    // without a null check.
    ASSERT_TRUE(harness_.store);
  }

  // Looks through harness_ at each call. A test that replaces harness_ must not keep a reference
  // taken before.
  StateStore& store() { return *harness_.store; }
  std::optional<std::string> stored(const StateKey& key) { return harness_.stored_text(key); }

  // Reads a JSON text the way the tests write expectations.
  static boost::json::value json_of(std::string_view text) {
    auto value = ovik_kl::js::parse_json(text);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not compile
    // in a function that returns one. After a failed parse the test goes on with a JSON null.
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : boost::json::value();
  }

  // Runs a storage coroutine to its end on a context of its own.
  template <class T>
  static T run_task(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    // Filled by the coroutine, so T needs no default constructor; std::expected results are moved
    // out whole.
    std::optional<T> out;
    // Capturing by reference works because run() below returns before this frame ends. A fault
    // thrown in the task is thrown again by the completion handler and leaves through run(), so
    // the empty optional is not read in that case.
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [](std::exception_ptr fault) {
          if (fault) std::rethrow_exception(fault);
        });
    // Returns once this context has no work left, so the task must be able to finish here alone
    // and not wait for a lock that another, undriven coroutine holds.
    io.run();
    return std::move(*out);
  }

  static std::string runs_text(const std::vector<RunFact>& runs) {
    // Uses the runner's own serializer, so comparisons made with it check which runs are stored
    // and in what order. The literal text of a run is pinned once, in the test of the closed run.
    return ovik_kl::js::compact_json_text(runner::serialize_run_facts(runs));
  }

  StateStoreHarness harness_;
  // Handed to each operation that reads a record and writes it back. Operations on one source have
  // to share the same locks to be kept apart.
  SourceLocks locks_;
};

// The time the storage tests close stale runs at, and texts before it.
inline constexpr std::int64_t kSuiteNowMs = 1'741'064'767'089;  // 2025-03-04T05:06:07.089Z
// A larger ms gives an earlier time: 60'000 gives 2025-03-04T05:05:07.089Z. A negative ms gives a
// time after kSuiteNowMs.
inline std::string suite_time_before(std::int64_t ms) { return runner::iso_time_from_ms(kSuiteNowMs - ms); }

// The run starts one second before it enters its stage, so the two times can be told apart. With
// 120'000 it starts at 05:04:06.089 and last moves at 05:04:07.089; the stale limits count from
// the later time.
inline RunFact suite_run(std::string id, Stage stage, std::int64_t quiet_for_ms) {
  RunFact run = RunFact::make(std::move(id), Reason::schedule, suite_time_before(quiet_for_ms + 1000));
  run.set_stage(stage, suite_time_before(quiet_for_ms));
  return run;
}

// It went quiet an hour ago, far past the limits in the stale cases, so what spares it from
// closing is that it has ended and not that it is recent.
inline RunFact suite_finished_run(std::string id) {
  RunFact run = suite_run(std::move(id), Stage::done, 3'600'000);
  run.outcome = Outcome::ok;
  run.ended_at = run.progress_at;
  return run;
}

// The run as the stale-run closing leaves it.
inline RunFact suite_closed(RunFact run) {
  // Has to mirror what close_stale_runs writes. Fields not set here, such as the start time and
  // the counts, must come through a closing unchanged.
  const std::string now = runner::iso_time_from_ms(kSuiteNowMs);
  run.set_stage(Stage::done, now);
  run.ended_at = now;
  run.outcome = Outcome::failed;
  run.error = std::string(runner::kStaleRunError);
  run.retry.reset();
  return run;
}

TEST_P(StateStoreSuite, StoresAValueAsCompactTextUnderTheKeyText) {
  const StateKey key = {"tenant", "gmail", "syncCursor"};
  // The spaces must go, while the member order, the whole float 2.0 and the null member must stay.
  const auto value = json_of(R"({ "cursor" : "123", "rate" : 2.0, "n" : [1, -2, 0.5], "z" : null })");
  ASSERT_TRUE(store().set(key, value).has_value());
  EXPECT_EQ(stored(key), R"({"cursor":"123","rate":2.0,"n":[1,-2,0.5],"z":null})");

  const auto read = store().get(key);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, value);
  EXPECT_TRUE((**read).at("rate").is_double()) << "a whole float read back as an integer";
}

TEST_P(StateStoreSuite, SettingTwiceKeepsOneRowWithTheSecondValue) {
  const StateKey key = {"sources", "gmail"};
  ASSERT_TRUE(store().set(key, json_of(R"({"v":1})")).has_value());
  ASSERT_TRUE(store().set(key, json_of(R"({"v":2})")).has_value());
  // Catches a second row left under the same key, which a read by key might not show.
  EXPECT_EQ(harness_.row_count(), 1u);
  EXPECT_EQ(stored(key), R"({"v":2})");
  const auto read = store().get(key);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, std::optional(json_of(R"({"v":2})")));
}

TEST_P(StateStoreSuite, AnAbsentKeyReadsAsNoneAndRemovingItSucceeds) {
  const StateKey key = {"sources", "never", "runs"};
  const auto read = store().get(key);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->has_value());
  EXPECT_TRUE(store().remove(key).has_value());

  // The other key is made of the first two segments of the removed one, so a removal that matched
  // only part of a key would take it too.
  ASSERT_TRUE(store().set(key, boost::json::value(boost::json::array{})).has_value());
  ASSERT_TRUE(store().set({"sources", "never"}, boost::json::value("kept")).has_value());
  EXPECT_TRUE(store().remove(key).has_value());
  const auto gone = store().get(key);
  ASSERT_TRUE(gone.has_value()) << gone.error();
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(stored({"sources", "never"}), "\"kept\"") << "removing one key touched another";
}

TEST_P(StateStoreSuite, KeysWithEscapedSegmentsStayApart) {
  // The segments are kept apart by the key text: a quote, a comma or a control
  // character inside a segment never makes two keys one.
  const std::vector<StateKey> keys = {
      {"a,b"}, {"a", "b"}, {"a\",\"b"}, {"a\x1f"}, {"a\n"}, {}, {""}, {"", ""},
  };
  // Each key stores its own index. If two keys gave the same key text, the later set would replace
  // the earlier value, and both the row count of 8 and the earlier key's value would be wrong.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(store().set(keys[i], boost::json::value(static_cast<std::uint64_t>(i))).has_value());
  }
  EXPECT_EQ(harness_.row_count(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto read = store().get(keys[i]);
    ASSERT_TRUE(read.has_value()) << read.error();
    // Boost.JSON compares signed and unsigned integers by value, so the integer kind that the read
    // gives an index does not matter.
    EXPECT_EQ(*read, std::optional(boost::json::value(static_cast<std::uint64_t>(i)))) << kv_key_text(keys[i]);
  }
}

TEST_P(StateStoreSuite, StoredTextsReadWithOneReader) {
  // Another writer's text: a repeated key keeps its first place and its last value, and a
  // text that is no JSON fails with the same words whichever store holds it.
  harness_.put_text({"k"}, R"({"a":1,"b":2,"a":3})");
  const auto read = store().get({"k"});
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(ovik_kl::js::compact_json_text(**read), R"({"a":3,"b":2})");

  harness_.put_text({"bad"}, R"({"a":)");
  const auto bad = store().get({"bad"});
  ASSERT_FALSE(bad.has_value()) << "a text that does not parse read as a value";
  // The expected message comes from read_stored_value itself, which ties each store to that reader
  // without repeating its parse message here.
  const auto expected = runner::read_stored_value(R"({"a":)");
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(bad.error(), expected.error());
  EXPECT_TRUE(bad.error().starts_with(runner::kCorruptKvValue)) << bad.error();
}

TEST_P(StateStoreSuite, AFailureOfTheStorePassesThroughUnchanged) {
  const StateKey key = {"sources", "gmail"};
  ASSERT_TRUE(store().set(key, boost::json::value("before")).has_value());
  // A value is already stored at this point, so a store that answered the next read from memory
  // would return "before" instead of the failure.
  const std::string failure = harness_.break_store();
  ASSERT_FALSE(failure.empty());

  const auto read = store().get(key);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), failure);
  const auto written = store().set(key, boost::json::value("after"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), failure);
  const auto removed = store().remove(key);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), failure);
}

TEST_P(StateStoreSuite, SavingARunReplacesItsEntryInPlaceOrPutsItFirstAndKeepsTen) {
  const std::string id = "s1";
  std::vector<RunFact> expected;
  // Eleven runs go into a list that holds ten. Each new id is put first, so the list ends as r10
  // down to r1.
  for (int i = 0; i < 11; ++i) {
    const RunFact run = suite_finished_run("r" + std::to_string(i));
    ASSERT_EQ(run_task(runner::save_run_list(store(), locks_, id, run)), (std::expected<void, std::string>{}));
    expected.insert(expected.begin(), run);
  }
  expected.resize(10);  // r0, the oldest, is gone
  EXPECT_EQ(stored(runner::source_runs_key(id)), runs_text(expected));

  // Saved again, a listed run keeps its place.
  RunFact again = expected[4];
  // Index 4 is r6, as index 0 is r10. The run id stays and a count changes, so the save has to
  // find the entry by its id and not by comparing whole records.
  again.counts.read = 42;
  ASSERT_TRUE(run_task(runner::save_run_list(store(), locks_, id, again)).has_value());
  expected[4] = again;
  EXPECT_EQ(stored(runner::source_runs_key(id)), runs_text(expected));
  const auto loaded = runner::load_source_runs(store(), id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, expected);
}

TEST_P(StateStoreSuite, RunsThatDoNotReadAreNeverOverwritten) {
  const std::string id = "s1";
  const StateKey key = runner::source_runs_key(id);
  const std::string as_object = R"({"runId":"r1"})";
  // A single run in place of a list. Saving and closing both read the list first and must stop at
  // the reader's message, because writing a new list would destroy what the key holds.
  harness_.put_text(key, as_object);
  const auto loaded = runner::load_source_runs(store(), id);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "invalid type: map, expected a sequence");

  const auto saved = run_task(runner::save_run_list(store(), locks_, id, suite_finished_run("r2")));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "invalid type: map, expected a sequence");
  const auto closed = run_task(runner::close_stale_runs(store(), locks_, id, std::nullopt, kSuiteNowMs));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(stored(key), as_object);

  // The list itself has the right form this time, but one element does not read. That fails the
  // whole list; the element is not dropped and the text stays.
  const std::string bad_element = R"([{"runId":5}])";
  harness_.put_text(key, bad_element);
  const auto element = run_task(runner::save_run_list(store(), locks_, id, suite_finished_run("r2")));
  ASSERT_FALSE(element.has_value());
  EXPECT_EQ(element.error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(stored(key), bad_element);
}

TEST_P(StateStoreSuite, ClosingStaleRunsSparesTheNewestWhileItMoves) {
  struct Case {
    std::string name;
    std::vector<RunFact> runs;
    std::optional<std::string> current;
    std::vector<std::string> closed;  // run ids, in list order
  };
  // Without a current run, the first entry is spared while its quiet time is under the limit of
  // its stage, and open entries behind it close however recently they moved. The limit for reading
  // is inclusive: 59'999 ms stays open and 60'000 ms closes. Storing is allowed longer, with
  // 240'000 ms still open and 300'000 ms closed. A run named as current is spared although it is
  // second and ten minutes quiet, while the equally quiet first one closes.
  const std::vector<Case> cases = {
      {"storing, quiet 4 min", {suite_run("a", Stage::storing, 240'000)}, std::nullopt, {}},
      {"storing, quiet 5 min", {suite_run("a", Stage::storing, 300'000)}, std::nullopt, {"a"}},
      {"reading, quiet 2 min", {suite_run("a", Stage::reading, 120'000)}, std::nullopt, {"a"}},
      {"reading, quiet 59.999 s", {suite_run("a", Stage::reading, 59'999)}, std::nullopt, {}},
      {"reading, quiet exactly 1 min", {suite_run("a", Stage::reading, 60'000)}, std::nullopt, {"a"}},
      {"an older open run", {suite_run("a", Stage::reading, 0), suite_run("b", Stage::listing, 0)}, std::nullopt,
       {"b"}},
      {"the current run", {suite_run("a", Stage::reading, 600'000), suite_run("b", Stage::reading, 600'000)}, "b",
       {"a"}},
      {"finished runs", {suite_finished_run("a"), suite_run("b", Stage::credential, 10), suite_finished_run("c")},
       std::nullopt, {"b"}},
      {"a newest finished run spares no older one",
       {suite_finished_run("a"), suite_run("b", Stage::reading, 0)}, std::nullopt, {"b"}},
      {"nothing stored", {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases all use the same key, so each needs an empty store.
    harness_ = GetParam().make();
    const std::string id = "s1";
    const StateKey key = runner::source_runs_key(id);
    if (!c.runs.empty()) {
      // Stored with white space, so that a rewrite would show.
      harness_.put_text(key, " " + runs_text(c.runs) + " ");
    }
    const auto answer = run_task(runner::close_stale_runs(store(), locks_, id, c.current, kSuiteNowMs));
    ASSERT_TRUE(answer.has_value()) << answer.error();

    // The answer holds the closed runs as they were before the closing, while the stored list
    // holds their closed form in place. With finished a, open b and finished c, the answer is b
    // alone and the list is a, closed b, c.
    std::vector<RunFact> expected_answer;
    std::vector<RunFact> expected_list;
    for (const RunFact& run : c.runs) {
      const bool closes = std::find(c.closed.begin(), c.closed.end(), run.run_id) != c.closed.end();
      if (closes) expected_answer.push_back(run);
      expected_list.push_back(closes ? suite_closed(run) : run);
    }
    EXPECT_EQ(*answer, expected_answer);
    // Closing with nothing stored must not create the key, not even with an empty list.
    if (c.runs.empty()) {
      EXPECT_EQ(stored(key), std::nullopt);
    } else if (c.closed.empty()) {
      EXPECT_EQ(stored(key), " " + runs_text(c.runs) + " ") << "written though nothing closed";
    } else {
      EXPECT_EQ(stored(key), runs_text(expected_list));
    }
  }
}

TEST_P(StateStoreSuite, AClosedRunEndsFailedWithTheStaleRunError) {
  RunFact open = suite_run("a", Stage::reading, 120'000);
  // Due five seconds after the closing time, since -5000 counts forward. The closing has to drop
  // it, which shows as "retry":null in the text below.
  open.retry = runner::Retry{2, suite_time_before(-5000)};
  open.counts.read = 7;
  harness_.put_text(runner::source_runs_key("s1"), runs_text({open}));
  const auto answer = run_task(runner::close_stale_runs(store(), locks_, "s1", std::nullopt, kSuiteNowMs));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, std::vector<RunFact>{open});
  // suite_run with 120'000 starts the run 121'000 ms before the closing. That start and the 7 read
  // stay in the record, while the end, stage and progress times all become the closing time.
  const std::string started = suite_time_before(121'000);
  const std::string since = suite_time_before(120'000);
  EXPECT_EQ(stored(runner::source_runs_key("s1")),
            R"([{"runId":"a","reason":"schedule","startedAt":")" + started +
                R"(","endedAt":"2025-03-04T05:06:07.089Z","stage":"done","stageSince":"2025-03-04T05:06:07.089Z",)"
                R"("progressAt":"2025-03-04T05:06:07.089Z","outcome":"failed",)"
                R"("error":"the app stopped before this run ended","counts":{"listed":0,"read":7,"accepted":0,)"
                R"("duplicates":0,"left":0,"skipped":0,"aiRead":0,"aiToRead":0,"retries":0},"head":null,)"
                R"("phase":null,"failure":null,"failurePhase":null,"queued":0,"projectsRejected":0,)"
                R"("envelopeRejected":0,"retry":null,"rate":{"readPerMin":0.0,"aiReadPerMin":0.0}}])");
  // The caller gets the stage time from before the closing, which the stored record no longer has.
  EXPECT_EQ(answer->front().stage_since, since);
}

TEST_P(StateStoreSuite, AStoredStateLeavesTheRunsToTheirOwnKey) {
  SourceState state = SourceState::make("s1");
  state.kind = "gmail";
  state.cursor = "77";
  state.lookback_days = 7;
  state.current = suite_run("r2", Stage::reading, 0);
  state.last = suite_finished_run("r1");
  state.runs = {*state.current, *state.last};
  ASSERT_TRUE(runner::save_source_state(store(), state).has_value());

  // Saving drops the current run and the run list but keeps last. Loading gives back this reduced
  // state, so a caller that needs the runs has to load them from their own key.
  SourceState expected = state;
  expected.current.reset();
  expected.runs.clear();
  EXPECT_EQ(stored(runner::source_state_key("s1")),
            ovik_kl::js::compact_json_text(runner::serialize_source_state(expected)));
  const auto loaded = runner::load_source_state(store(), "s1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, std::optional(expected));

  // A state that was never stored is a success holding none; only a stored text that does not read
  // is an error.
  const auto none = runner::load_source_state(store(), "other");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  harness_.put_text(runner::source_state_key("bad"), R"({"id":"bad"})");
  const auto bad = runner::load_source_state(store(), "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "missing field `kind`");
  EXPECT_EQ(runner::read_source_backlog("s1"), runner::source_state_key("s1"));
}

TEST_P(StateStoreSuite, TheBacklogIsAListOfTexts) {
  // A key that was never written reads as an empty list, not as a failure.
  EXPECT_EQ(runner::load_source_backlog(store(), "s1"), (std::expected<std::vector<std::string>, std::string>{}));
  EXPECT_FALSE(runner::has_backlog(store(), "s1"));
  // The quote inside the third id shows that ids are escaped in the stored text and come back
  // unchanged.
  runner::PendingIds pending = runner::PendingIds::from_ids({"m1", "m2", "m\"3"});
  ASSERT_TRUE(runner::save_source_backlog(store(), "s1", pending).has_value());
  EXPECT_EQ(stored(runner::source_backlog_key("s1")), R"(["m1","m2","m\"3"])");
  EXPECT_EQ(runner::load_source_backlog(store(), "s1"),
            (std::expected<std::vector<std::string>, std::string>{std::vector<std::string>{"m1", "m2", "m\"3"}}));
  EXPECT_TRUE(runner::has_backlog(store(), "s1"));

  // Saving no ids writes [] and does not remove the key, so has_backlog must go by the ids in the
  // list and not by whether the key exists.
  ASSERT_TRUE(runner::save_source_backlog(store(), "s1", std::vector<std::string>{}).has_value());
  EXPECT_EQ(stored(runner::source_backlog_key("s1")), "[]");
  EXPECT_FALSE(runner::has_backlog(store(), "s1"));

  harness_.put_text(runner::source_backlog_key("s1"), R"(["m1",2])");
  const auto bad = runner::load_source_backlog(store(), "s1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid type: integer `2`, expected a string");
  // has_backlog answers a plain bool, so an unreadable list looks the same as none. A caller that
  // must tell them apart has to use load_source_backlog.
  EXPECT_FALSE(runner::has_backlog(store(), "s1"));
  harness_.put_text(runner::source_backlog_key("s1"), R"({"ids":["m1"]})");
  EXPECT_EQ(runner::load_source_backlog(store(), "s1").error(), "invalid type: map, expected a sequence");
}

TEST_P(StateStoreSuite, AnEarlierCursorIsCarriedOverOnceIntoAStateWithoutOne) {
  const StateKey legacy = runner::legacy_sync_cursor_key("s1");
  const std::string legacy_text = R"({"cursor":"123","other":true})";
  harness_.put_text(legacy, legacy_text);

  // No state stored: a new one takes the cursor.
  ASSERT_TRUE(run_task(runner::load_legacy_sync_cursor(store(), locks_, "s1")).has_value());
  // Apart from the cursor the new state has the defaults of SourceState::make, so its kind is
  // still empty.
  SourceState expected = SourceState::make("s1");
  expected.cursor = "123";
  const std::string carried = ovik_kl::js::compact_json_text(runner::serialize_source_state(expected));
  EXPECT_EQ(stored(runner::source_state_key("s1")), carried);

  // A state that has a cursor keeps it.
  SourceState moved_on = expected;
  // The earlier key still holds "123" and is met again by the next call. The cursor in the state
  // has to win, or 456 would fall back to 123.
  moved_on.cursor = "456";
  ASSERT_TRUE(runner::save_source_state(store(), moved_on).has_value());
  const auto kept = stored(runner::source_state_key("s1"));
  ASSERT_TRUE(run_task(runner::load_legacy_sync_cursor(store(), locks_, "s1")).has_value());
  EXPECT_EQ(stored(runner::source_state_key("s1")), kept);
  EXPECT_EQ(stored(legacy), legacy_text) << "the earlier key was written";

  // A cursor that is not a text carries nothing.
  const StateKey other_legacy = runner::legacy_sync_cursor_key("s2");
  // A number, a member name in another case, an array and a bare string: none has a text under
  // "cursor". Each call still succeeds, and no state is created for the source.
  for (const std::string text : {R"({"cursor":5})", R"({"Cursor":"1"})", R"(["123"])", R"("123")"}) {
    harness_.put_text(other_legacy, text);
    ASSERT_TRUE(run_task(runner::load_legacy_sync_cursor(store(), locks_, "s2")).has_value()) << text;
    EXPECT_EQ(stored(runner::source_state_key("s2")), std::nullopt) << text;
    EXPECT_EQ(stored(other_legacy), text);
  }

  // A stored state that does not read ends the carry-over with the reader's message.
  harness_.put_text(runner::source_state_key("s1"), R"({"id":"s1"})");
  // The state has to be read before anything is written: its message ends the call, and the
  // unreadable text is left as it was.
  const auto unreadable = run_task(runner::load_legacy_sync_cursor(store(), locks_, "s1"));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), "missing field `kind`");
  EXPECT_EQ(stored(runner::source_state_key("s1")), R"({"id":"s1"})");
}

TEST_P(StateStoreSuite, SigningASourceOutClearsItsCredentialAndWatchOnly) {
  // With no state stored there is nothing to clear, so the call succeeds and must not create a
  // default state.
  ASSERT_TRUE(run_task(runner::load_source_state_parts(store(), locks_, "s1")).has_value());
  EXPECT_EQ(harness_.row_count(), 0u) << "signing out a source with nothing stored wrote something";

  SourceState state = SourceState::make("s1");
  state.kind = "gmail";
  state.cursor = "9";
  state.credential.state = "ok";
  state.watch = runner::Watch{"2025-03-11T05:06:07.089Z"};
  state.last = suite_finished_run("r1");
  ASSERT_TRUE(runner::save_source_state(store(), state).has_value());
  ASSERT_TRUE(run_task(runner::load_source_state_parts(store(), locks_, "s1")).has_value());
  // The credential returns to "missing" and the watch to none, while kind, cursor and last run
  // stay. This state has no current run or run list, so the full serializer gives the stored text.
  SourceState expected = state;
  expected.credential.state = "missing";
  expected.watch.reset();
  EXPECT_EQ(stored(runner::source_state_key("s1")),
            ovik_kl::js::compact_json_text(runner::serialize_source_state(expected)));
}

TEST_P(StateStoreSuite, StoreFailuresEndEveryOperationWithTheStoreText) {
  // Each operation must hand on the store's own text, with no words added. has_backlog is the
  // exception: it cannot carry an error and answers false.
  const std::string failure = harness_.break_store();
  EXPECT_EQ(runner::load_source_state(store(), "s1").error(), failure);
  EXPECT_EQ(runner::save_source_state(store(), SourceState::make("s1")).error(), failure);
  EXPECT_EQ(runner::load_source_runs(store(), "s1").error(), failure);
  EXPECT_EQ(runner::load_source_backlog(store(), "s1").error(), failure);
  EXPECT_FALSE(runner::has_backlog(store(), "s1"));
  EXPECT_EQ(run_task(runner::save_run_list(store(), locks_, "s1", suite_finished_run("r"))).error(), failure);
  EXPECT_EQ(run_task(runner::close_stale_runs(store(), locks_, "s1", std::nullopt, kSuiteNowMs)).error(), failure);
  EXPECT_EQ(run_task(runner::load_legacy_sync_cursor(store(), locks_, "s1")).error(), failure);
  EXPECT_EQ(run_task(runner::load_source_state_parts(store(), locks_, "s1")).error(), failure);
}

// Passes every call on; the first read of one key, once it has its answer, runs `between`
// before handing it back: the moment another writer could slip in between a read and
// the write it leads to.
class ReadWindowStore final : public StateStore {
 public:
  // Keeps only a reference to the inner store, which therefore has to outlive this one.
  ReadWindowStore(StateStore& inner, StateKey key, std::function<void()> between)
      : inner_(inner), key_(std::move(key)), between_(std::move(between)) {}

  std::expected<std::optional<boost::json::value>, runner::StoreError> get(const StateKey& key) override {
    auto answer = inner_.get(key);
    // The hook is emptied before it is called, so a later read of the key, even one made from
    // inside the hook, just passes through. The answer was taken first, so the caller goes on with
    // the value from before the other writer came in.
    if (key == key_ && between_) std::exchange(between_, nullptr)();
    return answer;
  }
  std::expected<void, runner::StoreError> set(const StateKey& key, const boost::json::value& value) override {
    return inner_.set(key, value);
  }
  std::expected<void, runner::StoreError> remove(const StateKey& key) override { return inner_.remove(key); }

 private:
  StateStore& inner_;
  StateKey key_;
  std::function<void()> between_;
};

// Registration closing stale runs while the same source's run saves its record: both
// writes land, whichever starts first.
TEST_P(StateStoreSuite, AStaleRunClosingAndARunSaveOnOneSourceBothLand) {
  // Without the shared lock, the second operation would write inside the window and the first
  // would then write a list built from its older read, losing that change. Both orders have to end
  // with the same list.
  for (const bool closing_first : {true, false}) {
    SCOPED_TRACE(closing_first ? "closing first" : "saving first");
    harness_ = GetParam().make();
    const std::string id = "s1";
    // Ten minutes quiet while reading, so it closes both as the first entry and behind the fresh
    // run. The fresh run stays open either way: it is saved after the closing, or is the first
    // entry and has only just moved.
    const RunFact stale = suite_run("old", Stage::reading, 600'000);
    const RunFact fresh = suite_run("new", Stage::listing, 0);
    harness_.put_text(runner::source_runs_key(id), runs_text({stale}));

    // Two contexts let the test choose when each operation advances, so the second can be moved on
    // while the first is in the middle of its read.
    boost::asio::io_context first_io;
    boost::asio::io_context second_io;
    std::vector<std::string> failures;
    // Both lambdas are named locals because a coroutine reaches its captures through the lambda
    // object, which has to live until the coroutine ends. Failures are collected and checked after
    // both have run.
    const auto close = [&](StateStore& via) -> boost::asio::awaitable<void> {
      auto closed = co_await runner::close_stale_runs(via, locks_, id, std::nullopt, kSuiteNowMs);
      if (!closed) failures.push_back(closed.error());
    };
    const auto save = [&](StateStore& via) -> boost::asio::awaitable<void> {
      auto saved = co_await runner::save_run_list(via, locks_, id, fresh);
      if (!saved) failures.push_back(saved.error());
    };
    const auto rethrow = [](std::exception_ptr fault) {
      if (fault) std::rethrow_exception(fault);
    };
    // The second operation starts in the first one's read window and runs as far as it
    // can there.
    ReadWindowStore window(store(), runner::source_runs_key(id), [&] {
      // The second operation uses the plain store, so its own reads do not pass through the
      // window. poll() runs only what is ready and never blocks, so it comes back even if the
      // operation is waiting for the lock.
      boost::asio::co_spawn(second_io, closing_first ? save(store()) : close(store()), rethrow);
      second_io.poll();
    });
    boost::asio::co_spawn(first_io, closing_first ? close(window) : save(window), rethrow);
    // The first operation has to finish before the second is driven again, since it may hold the
    // lock the second waits for.
    first_io.run();
    // poll() can leave the context stopped when it runs out of work, and run() on a stopped
    // context returns at once. restart() clears that, so the second operation can go on to its
    // end.
    second_io.restart();
    second_io.run();

    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(stored(runner::source_runs_key(id)), runs_text({fresh, suite_closed(stale)}));
  }
}

}  // namespace zelto::testing
