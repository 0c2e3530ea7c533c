// The page's command table and its dispatch: exact names, the sync and task split, the
// argument taking, the managed states, and exactly one answer per invocation.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/src/shell/command_args.hpp"
#include "app/src/shell/command_bodies.hpp"
#include "app/src/shell/command_table.hpp"
#include "app/src/shell/telemetry_commands.hpp"
#include "app/src/shell/tests/support/dispatch_harness.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/store/tests/support/state_db_support.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/json.hpp"

namespace zelto::shell {
namespace {

using testing::DispatchHarness;

/// Arguments that every command of the table can take: each key its command reads, in
/// the kind the table gives it (the others are not looked at).
constexpr std::string_view kEveryArgument =
    R"({"enabled":true,"mode":"signin","act":{},"id":"i","key":["a"],"prefix":[],"value":1,)"
    R"("url":"https://a.test","req":{},"onEvent":{"__zeltoChannel":1},"name":"n","credential":"c",)"
    R"("meta":{},"kind":"gmail","reason":"r","code":"kl.x","screen":"s","shown":true})";

// Only adds quotes and escapes nothing, so it fits texts without quotes, backslashes or control
// characters, such as command names and the refusals compared here.
std::string json_string_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The set of names shows that no name occurs twice, since a duplicate would make it smaller than
// the table. A command added to the table changes the sync or the task number here: 26 and 28 make
// 54.
TEST(CommandTable, HoldsTheFiftyFourNamesTwentySixSyncAndTwentyEightTasks) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), kCommandCount);
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const CommandSpec& spec : table) {
    names.insert(spec.name);
    if (spec.mode == CommandMode::sync) ++sync;
    // Compares addresses: the lookup must return the table's own entry, not an equal one or an
    // earlier entry of the same name.
    EXPECT_EQ(find_command(spec.name), &spec) << spec.name;
  }
  EXPECT_EQ(names.size(), kCommandCount);
  EXPECT_EQ(sync, 26u);
  EXPECT_EQ(table.size() - sync, 28u);
}

TEST(Dispatch, AnotherCaseABlankOrAMissingLetterIsNoCommandAndGetsNoAnswerOfOurs) {
  DispatchHarness harness;
  // Variants of kv_get: other case, a blank behind or in front, a letter too few or too many, and
  // the empty name. The lookup neither trims, folds case nor matches prefixes.
  for (const std::string_view name : {"KV_GET", "kv_get ", "kv_ge", " kv_get", "kv_gett", ""}) {
    const auto dispatched = harness.run(name);
    // An unhandled name leaves the reply untouched, so the caller still has to answer it.
    EXPECT_FALSE(dispatched.handled) << json_string_text(name);
    EXPECT_TRUE(dispatched.answers.empty()) << json_string_text(name);
  }
}

TEST(Dispatch, EveryNameAnswersExactlyOnceAlsoWhenItsBodyThrows) {
  DispatchHarness harness;
  // Every later body throws; the bodies built here find none of their states.
  LaterCommandBodies throwing = later_command_bodies();
  // The return types are written out because a lambda that only throws would be deduced to return
  // void and would not fit the body's type.
  const auto throw_sync = [](const CommandHost&) -> CommandResult { throw std::runtime_error("boom"); };
  // Without a co_await or co_return this is an ordinary function, so it throws at the call, before
  // any task exists.
  const auto throw_task = [](const CommandHost&) -> TaskResult { throw std::runtime_error("boom"); };
  throwing.agent_install_claude_desktop = throw_task;
  throwing.agent_install_codex = throw_task;
  throwing.agent_save_mcpb = throw_task;
  throwing.agent_set_enabled = [](const CommandHost&, bool) -> TaskResult { throw std::runtime_error("boom"); };
  throwing.agent_status = throw_task;
  // A body that throws inside its task, not when it is made.
  throwing.app_log_tail = [](const CommandHost&) -> TaskResult {
    // The co_await makes this body a coroutine, and the post resumes it through the executor. The
    // exception therefore comes out of a running task, a path the other bodies do not take.
    co_await boost::asio::post(boost::asio::use_awaitable);
    throw std::runtime_error("boom");
  };
  const auto throw_id = [](const CommandHost&, std::string) -> TaskResult { throw std::runtime_error("boom"); };
  throwing.sources_cancel = throw_id;
  throwing.sources_forget = throw_id;
  throwing.sources_register = [](const CommandHost&, std::string, std::optional<std::uint32_t>,
                                 std::optional<std::string>) -> TaskResult { throw std::runtime_error("boom"); };
  throwing.sources_sync = [](const CommandHost&, std::string, std::string,
                             const boost::json::value*) -> TaskResult {
    throw std::runtime_error("boom");
  };
  throwing.autostart_set = [](const CommandHost&, bool) -> CommandResult { throw std::runtime_error("boom"); };
  throwing.autostart_status = throw_sync;
  throwing.channel_status = throw_sync;
  throwing.sources_state = throw_sync;
  throwing.updater_install = throw_sync;
  throwing.updater_restart = throw_sync;
  throwing.updater_state = throw_sync;
  harness.states->manage(std::make_shared<LaterCommandBodies>(std::move(throwing)));

  // Must name exactly the bodies replaced above: a replaced body left out here would not have its
  // error text checked, and a name without a throwing body would fail.
  const std::set<std::string_view> later{"agent_install_claude_desktop", "agent_install_codex", "agent_save_mcpb",
                                         "agent_set_enabled", "agent_status", "app_log_tail",
                                         "sources_cancel", "sources_forget", "sources_register", "sources_sync",
                                         "autostart_set", "autostart_status", "channel_status", "sources_state",
                                         "updater_install", "updater_restart", "updater_state"};
  for (const CommandSpec& spec : command_table()) {
    const auto dispatched = harness.run(spec.name, kEveryArgument);
    EXPECT_TRUE(dispatched.handled) << spec.name;
    // Stops at the first command without exactly one answer, because front() needs an element.
    ASSERT_EQ(dispatched.answers.size(), 1u) << spec.name;
    const auto& answer = dispatched.answers.front();
    // A reply dropped without an answer also yields one answer, with a fixed text. The count alone
    // would therefore not show that the command answered by itself.
    EXPECT_NE(answer.json, json_string_text(webshell::unanswered_command_text(spec.name))) << spec.name;
    if (later.contains(spec.name)) {
      // The exception must arrive as an error, not as a result, and carry both the command's name
      // and the exception's own text.
      EXPECT_EQ(answer, (webshell::ReplyOutcome{false, json_string_text(webshell::command_threw_text(spec.name, "boom"))}))
          << spec.name;
    }
  }
}

TEST(Dispatch, ABodyWhoseStateIsNotManagedIsAnsweredSoAndDoesNotRun) {
  DispatchHarness harness;
  // Held by shared pointer because the body is copied into a second registry below; both copies
  // then count in the same place.
  auto runs = std::make_shared<std::atomic<int>>(0);
  LaterCommandBodies counting = later_command_bodies();
  counting.sources_cancel = [runs](const CommandHost&, std::string) -> TaskResult {
    ++*runs;
    co_return boost::json::value(nullptr);
  };
  harness.states->manage(std::make_shared<LaterCommandBodies>(std::move(counting)));
  EXPECT_EQ(harness.answer("sources_cancel", R"({"id":"a"})"), "ok null");
  EXPECT_EQ(*runs, 1);

  // Without the program's runtime a task cannot start.
  DispatchHarness bare;
  // This registry starts empty and receives only a copy of the bodies, so the command is known and
  // has its body, but no ProgramRuntime is there to run it.
  bare.states = std::make_shared<webshell::StateRegistry>();
  bare.host.states = bare.states;
  bare.states->manage(std::make_shared<LaterCommandBodies>(*harness.states->try_get<LaterCommandBodies>()));
  EXPECT_EQ(bare.answer("sources_cancel", R"({"id":"a"})"),
            "error " + json_string_text(webshell::state_not_managed_text("zelto::shell::ProgramRuntime")));
  // Still 1 from the first harness: the refusal came before the body ran.
  EXPECT_EQ(*runs, 1);

  // The key-value commands need the state-database holder.
  const std::string answer = bare.answer("kv_get", R"({"key":["a"]})");
  // Only the start is compared, so the test does not depend on how the missing type is written.
  EXPECT_TRUE(answer.starts_with("error \"state not managed")) << answer;
}

// Each test gets its own database file, opened and installed behind the dispatch, and a clock that
// starts at 1000 and moves only when the test sets it.
class KvDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store gets the same clock as the holder, so expiry times can be worked out exactly: 5
    // milliseconds from 1000 is 1005.
    auto opened = store::open_kv_store(path_, {.clock = clock_});
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE(store::install_state_db(*holder_, **opened).has_value());
    harness_.states->manage(holder_);
  }

  // Reads the table by its file path and not through the commands, so it also shows rows that the
  // commands hide as expired. Columns are joined by a bar, and a missing expiry reads NULL.
  std::vector<std::string> rows() {
    return zelto::testing::SqlitePeek(path_).rows("SELECT key, value, expires_at FROM kv ORDER BY key");
  }

  // The order of these members matters: they are initialised from top to bottom, path_ is made
  // from dir_, and holder_ from clock_.
  ovik_kl::testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "zelto-state.db";
  std::shared_ptr<zelto::testing::ManualClock> clock_ = std::make_shared<zelto::testing::ManualClock>(1000);
  std::shared_ptr<store::StateDb> holder_ = std::make_shared<store::StateDb>(clock_);
  DispatchHarness harness_;
};

TEST_F(KvDispatchTest, ArgumentsAreTakenBeforeTheTableIsTouched) {
  // One row must exist first, so that the comparison at the end would also notice a changed or
  // deleted row.
  ASSERT_EQ(harness_.answer("kv_set", R"({"key":["kept"],"value":1})"), "ok null");
  const auto before = rows();
  struct Case {
    std::string_view args;
    std::string_view error;
  };
  // The cases go from the first argument to the last, so the later ones fail after key and value
  // were already accepted. For expireInMs, 1.0 is refused although it is whole, "5" because it is
  // a text, and 9223372036854775808 because it is one above the largest 64-bit integer.
  const Case cases[] = {
      {R"({"value":1})", "invalid args `key` for command `kv_set`: the argument is missing"},
      {R"({"key":["a",1],"value":1})", "invalid args `key` for command `kv_set`: expected an array of texts"},
      {R"({"key":["a"]})", "invalid args `value` for command `kv_set`: the argument is missing"},
      {R"({"key":["a"],"value":1,"expireInMs":1.0})",
       "invalid args `expireInMs` for command `kv_set`: expected an integer from -9223372036854775808 to "
       "9223372036854775807, or null"},
      {R"({"key":["a"],"value":1,"expireInMs":"5"})",
       "invalid args `expireInMs` for command `kv_set`: expected an integer from -9223372036854775808 to "
       "9223372036854775807, or null"},
      {R"({"key":["a"],"value":1,"expireInMs":9223372036854775808})",
       "invalid args `expireInMs` for command `kv_set`: expected an integer from -9223372036854775808 to "
       "9223372036854775807, or null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(harness_.answer("kv_set", c.args), "error " + json_string_text(c.error)) << c.args;
  }
  // Equal rows show that a refusal at the last argument left no partial write behind.
  EXPECT_EQ(rows(), before);
}

TEST_F(KvDispatchTest, ANullExpiryStoresWithoutOneAndAnyIntegerIsAnExpiry) {
  EXPECT_EQ(harness_.answer("kv_set", R"({"key":["a"],"value":{"x":1},"expireInMs":5})"), "ok null");
  // Replaces the value and also clears the expiry of the first call. Were the old one kept, the
  // row would still show 1005 and the key would be gone at the later clock time.
  EXPECT_EQ(harness_.answer("kv_set", R"({"key":["a"],"value":{"x":2},"expireInMs":null})"), "ok null");
  // A negative span is accepted and gives a time already past: 1000 - 5 = 995.
  EXPECT_EQ(harness_.answer("kv_set", R"({"key":["b"],"value":2,"expireInMs":-5})"), "ok null");
  // Adding 1000 to the largest integer would overflow. The sum stops at the maximum, so the row
  // lasts; a wrapped sum would be negative and count as expired at once.
  EXPECT_EQ(harness_.answer("kv_set", R"({"key":["c"],"value":3,"expireInMs":9223372036854775807})"), "ok null");
  EXPECT_EQ(rows(), (std::vector<std::string>{R"(["a"]|{"x":2}|NULL)", R"(["b"]|2|995)",
                                              R"(["c"]|3|9223372036854775807)"}));
  // Far beyond 1005 and 995 but below the maximum, so only the key stored with -5 has expired.
  clock_->set(1'000'000);
  EXPECT_EQ(harness_.answer("kv_get", R"({"key":["a"]})"), R"(ok {"x":2})");
  // An expired key reads as null, the result for a key without a value, and not as an error.
  EXPECT_EQ(harness_.answer("kv_get", R"({"key":["b"]})"), "ok null");
  // The listing also leaves out the expired key, and an empty prefix matches the remaining ones.
  EXPECT_EQ(harness_.answer("kv_list", R"({"prefix":[]})"),
            R"(ok [{"key":["a"],"value":{"x":2}},{"key":["c"],"value":3}])");
}

TEST(Dispatch, TheTelemetryScreenTakesShownAsABoolean) {
  DispatchHarness harness;
  harness.states->manage(std::make_shared<TelemetryState>());
  // The text "yes" is not read as true; only a JSON boolean is taken.
  EXPECT_EQ(harness.answer("telemetry_screen", R"({"screen":"onboarding","shown":"yes"})"),
            "error " + json_string_text("invalid args `shown` for command `telemetry_screen`: expected a boolean"));
  // Here shown is valid and screen is absent, so the refusal must name screen.
  EXPECT_EQ(harness.answer("telemetry_screen", R"({"shown":true})"),
            "error " + json_string_text("invalid args `screen` for command `telemetry_screen`: the argument is missing"));
}

TEST(CommandArgs, EachKindTakesItsValuesAndRefusesTheRest) {
  struct Case {
    ArgKind kind;
    std::string_view args;  // the value under "v"
    std::string_view refusal;  // empty: taken
  };
  // The cases separate a missing argument from a null one. A required kind refuses a missing
  // argument with a text of its own; any takes null but not absence; the optional kinds tried
  // without a value accept it. Number limits are tried at the edge: 4294967295 is taken and
  // 4294967296 refused, while 1e3 and 7.0 fail because they are not written as integers.
  const Case cases[] = {
      {ArgKind::text, R"({"v":"x"})", ""},
      {ArgKind::text, R"({"v":null})", "expected a text"},
      {ArgKind::text, R"({})", "the argument is missing"},
      {ArgKind::boolean, R"({"v":1})", "expected a boolean"},
      {ArgKind::segments, R"({"v":[]})", ""},
      {ArgKind::segments, R"({"v":"a"})", "expected an array of texts"},
      {ArgKind::any, R"({"v":null})", ""},
      {ArgKind::any, R"({})", "the argument is missing"},
      {ArgKind::object, R"({"v":[]})", "expected an object"},
      {ArgKind::channel, R"({"v":{"__zeltoChannel":3}})", ""},
      {ArgKind::channel, R"({"v":{"id":3}})", "not a channel of the page"},
      {ArgKind::optional_milliseconds, R"({})", ""},
      {ArgKind::optional_milliseconds, R"({"v":-9223372036854775808})", ""},
      {ArgKind::optional_milliseconds, R"({"v":1e3})",
       "expected an integer from -9223372036854775808 to 9223372036854775807, or null"},
      {ArgKind::optional_u32, R"({"v":4294967295})", ""},
      {ArgKind::optional_u32, R"({"v":null})", ""},
      {ArgKind::optional_u32, R"({"v":4294967296})", "expected an integer from 0 to 4294967295, or null"},
      {ArgKind::optional_u32, R"({"v":-1})", "expected an integer from 0 to 4294967295, or null"},
      {ArgKind::optional_u32, R"({"v":7.0})", "expected an integer from 0 to 4294967295, or null"},
      {ArgKind::optional_boolean, R"({"v":null})", ""},
      {ArgKind::optional_boolean, R"({"v":"true"})", "expected a boolean, or null"},
      {ArgKind::optional_text, R"({"v":null})", ""},
      {ArgKind::optional_texts, R"({"v":["a",null]})", "expected an array of texts, or null"},
      // The projects of a sync: the command reads either form of each entry itself.
      {ArgKind::optional_any, R"({"v":[["p"],{"label":"q","description":"d"}]})", ""},
      {ArgKind::optional_any, R"({})", ""},
  };
  for (const Case& c : cases) {
    auto args = ovik_kl::js::parse_json_object(c.args);
    ASSERT_TRUE(args.has_value());
    // The window is an empty one, so taking a channel argument checks its form and needs no live
    // page behind it.
    const auto taken = take_argument("c", ArgSpec{"v", c.kind}, *args, webshell::Window());
    if (c.refusal.empty()) {
      EXPECT_TRUE(taken.has_value()) << c.args << ": " << taken.error();
    } else {
      // error() may be called only when there is no value, so a wrongly accepted argument is
      // replaced by "taken", which then fails the comparison with a readable message.
      EXPECT_EQ(taken.has_value() ? std::string("taken") : taken.error(),
                "invalid args `v` for command `c`: " + std::string(c.refusal))
          << c.args;
    }
  }
}

}  // namespace
}  // namespace zelto::shell
