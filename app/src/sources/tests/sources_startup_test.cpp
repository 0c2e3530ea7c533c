/*
 * Runs the `sources_startup` task to its end over a temporary database, scripted fakes and a local
 * HTTP server, then checks which sources the runner holds and what was logged. Stored rows, the
 * keychain answer and the hooks are put in place before `run`, since the task reads them while it
 * is driven. Two table tests call the helpers `stored_lookback_days` and
 * `was_connected_before_runner` directly, with no fixture and no task.
 */
#include "app/src/sources/sources_startup.hpp"

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "app/src/sources/tests/support/sources_fixture.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::sources {
namespace {

// Joins level and text, so that one vector comparison checks level, wording, order and number of
// lines together. spdlog names the warn level "warning", which is why the expected texts begin
// with that word.
std::vector<std::string> lines_of(ovik_kl::testing::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    lines.push_back(std::string(spdlog::level::to_string_view(line.level).data()) + " " + line.text);
  }
  return lines;
}

// Adds each comparison as 0 or 1. Only the warn level itself counts; an error line would not.
std::size_t warnings_in(ovik_kl::testing::LogCapture& capture) {
  std::size_t count = 0;
  for (const auto& line : capture.lines()) count += line.level == spdlog::level::warn;
  return count;
}

/// A start-up over a runner on fakes; the cloud answers 503, so the Gmail mailbox does
/// not answer while it is taken on and the registration goes through with a note.
struct StartupFixture : testing::SourcesFixture {
  // The base fixture has already built `app` and the database when this body runs, and `cloud` is
  // constructed too, so its port is known. The 12 days differ from the base fixture's 7 and from
  // the 30 the tests store, so a registered window of 12 can only be the configured one.
  StartupFixture() {
    cloud.set_default_answer({.status = 503, .body = "busy"});
    env["CLOUD_AUTH_URL"] = "http://127.0.0.1:" + std::to_string(cloud.port());
    configured_days = 12;
    make_runner();
    app->forget_cached_session = [this] { ++forgets; };
    // Reads the member at the time of the call, so a test can change the account while the task is
    // under way.
    app->current_account = [this] { return account; };
  }

  /// A stored source as the runner writes it, with `days` as its "lookbackDays".
  void store_source_with_days(std::string_view days) {
    // Begins with a state the runner can read back and replaces one member, so a test varies
    // nothing but the window. The days come as JSON text, which also lets a test store a value
    // that registration does not take over, such as 0.
    boost::json::object stored = runner::serialize_stored_source_state(runner::SourceState::make("gmail"));
    stored["lookbackDays"] = boost::json::parse(days);
    auto set = store::kv_store_set(*db, {"sources", "gmail"}, stored);
    if (!set) throw std::runtime_error(set.error());
  }

  zelto::testing::FakeHttpServer cloud;
  std::optional<std::string> account = std::string("ada@example.com");
  int forgets = 0;
  // Two captures keep the targets apart: the start-up lines are compared word for word, while for
  // "app_lib" only the warnings are counted.
  ovik_kl::testing::LogCapture startup{std::string(kStartupLogTarget)};
  ovik_kl::testing::LogCapture app_lib{"app_lib"};
};

TEST(SourcesStartup, WithNoSessionTheStoredSourceWaitsForSignIn) {
  StartupFixture fixture;
  fixture.store_source_with_days("30");
  // The read succeeds and the optional inside is empty: no session is held. That is a different
  // case from a failed read, which the next test covers with `std::unexpected`.
  fixture.keychain->answer = std::optional<std::string>();
  fixture.run(sources_startup(fixture.app));
  EXPECT_EQ(lines_of(fixture.startup), std::vector<std::string>{"info sources: no session; a stored source waits for sign-in"});
  EXPECT_TRUE(fixture.app->runner->source_ids().empty());
  EXPECT_EQ(fixture.forgets, 1);
  EXPECT_EQ(fixture.cloud.request_count(), 0u);
}

// Both failures happen in one run. The second line shows that a knowledge layer that does not open
// leaves the task running as far as the keychain read, while the failed read leaves the source
// unregistered.
TEST(SourcesStartup, AFailedKeychainReadOrKnowledgeLayerIsLogged) {
  StartupFixture fixture;
  fixture.store_source_with_days("30");
  fixture.keychain->answer = std::unexpected(std::string("the keyring is locked"));
  fixture.app->wait_for_knowledge_layer = []() -> boost::asio::awaitable<std::expected<void, std::string>> {
    co_return std::unexpected(std::string("no ledger"));
  };
  fixture.run(sources_startup(fixture.app));
  EXPECT_EQ(lines_of(fixture.startup), (std::vector<std::string>{
                                           "warning sources: the knowledge layer did not open: no ledger",
                                           "warning sources: the keychain read failed: the keyring is locked"}));
  EXPECT_TRUE(fixture.app->runner->source_ids().empty());
}

// A stored 30 is registered as 30 without a warning. A stored 0 gives way to the configured 12 and
// costs one warning. The mailbox's 503 answers do not stop either registration.
TEST(SourcesStartup, RegistersTheStoredSourceWithItsStoredWindow) {
  const struct {
    const char* days;
    std::uint32_t registered;
    std::size_t lookback_warnings;
  } cases[] = {{"30", 30, 0}, {"0", 12, 1}};
  for (const auto& c : cases) {
    // A new fixture for each case gives it its own database, runner and log captures, so the
    // counts do not add up across cases.
    StartupFixture fixture;
    fixture.store_source_with_days(c.days);
    fixture.run(sources_startup(fixture.app));
    EXPECT_EQ(fixture.app->runner->source_ids(), std::vector<std::string>{"gmail"}) << c.days;
    EXPECT_EQ(fixture.app->runner->source_state("gmail")->lookback_days, c.registered) << c.days;
    EXPECT_EQ(warnings_in(fixture.app_lib), c.lookback_warnings) << c.days;
    EXPECT_EQ(lines_of(fixture.startup),
              std::vector<std::string>{"info sources: a session is held; registering the stored sources"});
  }
}

// Only the JSON kind and the 64-bit limit matter here, not whether the number makes sense as a
// window: -4 comes back as it is. 9223372036854775808 is one more than the largest signed 64-bit
// value, so it yields none instead of wrapping to a negative number.
TEST(SourcesStartup, OnlyAnIntegerMemberIsAStoredWindow) {
  const struct {
    const char* stored;
    std::optional<std::int64_t> days;
  } cases[] = {
      {R"({"lookbackDays":30})", 30},
      {R"({"lookbackDays":-4})", -4},
      {R"({"lookbackDays":30.5})", std::nullopt},
      {R"({"lookbackDays":"30"})", std::nullopt},
      {R"({"lookbackDays":9223372036854775808})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"([30])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_lookback_days(boost::json::parse(c.stored)), c.days) << c.stored;
  EXPECT_EQ(stored_lookback_days(std::nullopt), std::nullopt);
}

// No row exists under "sources", so the source is found through the earlier "tenant" keys alone.
// Those hold no window, hence the configured 12 days. The cursor and the build record are dropped,
// while "connected-sources" stays.
TEST(SourcesStartup, TakesOnASourceConnectedBeforeTheRunnerAndDropsTheEarlierKeys) {
  StartupFixture fixture;
  fixture.store_json({"tenant", "gmail", "syncCursor"}, R"("h-77")");
  fixture.store_json({"tenant", "lastBuild"}, R"({"at":1})");
  fixture.store_json({"tenant", "connected-sources"}, R"({"gmail":true})");
  fixture.run(sources_startup(fixture.app));
  EXPECT_EQ(fixture.app->runner->source_ids(), std::vector<std::string>{"gmail"});
  EXPECT_EQ(fixture.app->runner->source_state("gmail")->lookback_days, 12u);
  const std::vector<std::string> lines = lines_of(fixture.startup);
  // An assertion that ends the test here, because the lines below index into the vector. Only the
  // first two lines and the last are fixed; others may stand between them.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "info sources: a session is held; registering the stored sources");
  EXPECT_EQ(lines[1], "info sources: gmail was connected before the runner; taking it on");
  EXPECT_EQ(lines.back(), "info sources: the run fact replaces the earlier lastBuild record; dropping it");
  EXPECT_FALSE(fixture.stored_text({"tenant", "gmail", "syncCursor"}));
  EXPECT_FALSE(fixture.stored_text({"tenant", "lastBuild"}));
  EXPECT_TRUE(fixture.stored_text({"tenant", "connected-sources"}));
}

TEST(SourcesStartup, NothingStoredRegistersNothingAndSaysNothingMore) {
  StartupFixture fixture;
  fixture.run(sources_startup(fixture.app));
  EXPECT_TRUE(fixture.app->runner->source_ids().empty());
  EXPECT_EQ(lines_of(fixture.startup),
            std::vector<std::string>{"info sources: a session is held; registering the stored sources"});
}

// `on_read` runs inside the keychain read, before its answer is returned, so the account changes
// while the task is waiting. The answer still carries a session, yet nothing is registered and not
// even the "session is held" line appears.
TEST(SourcesStartup, AnAccountSwitchDuringTheKeychainReadEndsTheTask) {
  StartupFixture fixture;
  fixture.store_source_with_days("30");
  fixture.keychain->on_read = [&fixture] { fixture.account = std::string("bob@example.com"); };
  fixture.run(sources_startup(fixture.app));
  EXPECT_TRUE(fixture.app->runner->source_ids().empty());
  EXPECT_TRUE(lines_of(fixture.startup).empty());
}

// Either record is enough by being there: a "syncCursor" row alone counts, and so does a "gmail"
// member whose value is null. Another source's member does not count, nor does an array that
// merely lists the name.
TEST(EarlierLayout, ConnectedBeforeTheRunnerByEitherRecord) {
  const struct {
    std::vector<std::pair<runner::StateKey, std::string>> rows;
    bool connected;
  } cases[] = {
      {{}, false},
      {{{{"tenant", "gmail", "syncCursor"}, R"("")"}}, true},
      {{{{"tenant", "connected-sources"}, R"({"gmail":null})"}}, true},
      {{{{"tenant", "connected-sources"}, R"({"outlook":true})"}}, false},
      {{{{"tenant", "connected-sources"}, R"(["gmail"])"}}, false},
  };
  for (const auto& c : cases) {
    runner::MemoryStateStore store;
    for (const auto& [key, text] : c.rows) store.put_text(key, text);
    EXPECT_EQ(was_connected_before_runner(store, "gmail"), c.connected);
  }
  // A store that cannot be read answers false, the same as one with no record.
  runner::MemoryStateStore failing;
  failing.fail_with("disk gone");
  EXPECT_FALSE(was_connected_before_runner(failing, "gmail"));
}

}  // namespace
}  // namespace zelto::sources
