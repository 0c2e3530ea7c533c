/*
 * Drives the source commands (register, sync, cancel, forget and state) and compares their answers
 * as JSON text, the form in which both values and errors can be checked alike. Register runs
 * against a real mailbox whose cloud is a local server that refuses, while the other commands use
 * fake mailboxes. Where a test needs a run to stay in flight, the runner gets an io_context of its
 * own that the test drives only when it wants the run to move on. The last test repeats every
 * command without a runner.
 */
#include "app/src/sources/source_commands.hpp"

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "app/src/kl/status_records.hpp"
#include "app/src/sources/project_names.hpp"
#include "app/src/sources/tests/support/sources_fixture.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::sources {
namespace {

using testing::SourcesFixture;

/// The answer's JSON text, a success's value or an error's form alike.
std::string error_text(const SourceCommandResult& result) {
  // Success and error share one text form, so a test that expects a refusal but gets a value fails
  // with that value in its message.
  if (result) return ovik_kl::js::compact_json_text(*result);
  return context::command_error_text(result.error());
}

std::vector<std::string> warnings_of(ovik_kl::testing::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    if (line.level == spdlog::level::warn) lines.push_back(line.text);
  }
  return lines;
}

// The cloud answers every token request with 503: the mailbox does not answer while the
// runner takes it on.
struct RegisterFixture : SourcesFixture {
  // The server is a member, so it is already constructed and has its port when this body runs. The
  // address must be in the environment before a register call, which builds the mailbox from it.
  RegisterFixture() {
    cloud.set_default_answer({.status = 503, .body = "busy"});
    env["CLOUD_AUTH_URL"] = "http://127.0.0.1:" + std::to_string(cloud.port());
    make_runner();
  }
  zelto::testing::FakeHttpServer cloud;
};

TEST(SourcesRegister, AWindowOutOfRangeFallsBackToTheConfiguredOneWithOneWarning) {
  const struct {
    std::optional<std::int64_t> requested;
    std::uint32_t days;
    std::size_t warnings;
  } cases[] = {{0, 12, 1}, {366, 12, 1}, {365, 365, 0}, {std::nullopt, 12, 0}};
  for (const auto& c : cases) {
    // A new fixture for each case keeps the registrations apart, so the days and the warnings
    // belong to this request alone.
    RegisterFixture fixture;
    fixture.configured_days = 12;
    ovik_kl::testing::LogCapture app_lib("app_lib");
    auto answer = fixture.run(sources_register(fixture.app, "gmail", c.requested, std::nullopt));
    ASSERT_FALSE(answer);
    // The 503 makes each call end in an error, yet the source is registered, so the window that
    // was chosen can still be read from its state. For a request of 366 that is the configured 12
    // with one warning; with no request it is 12 without a warning.
    ASSERT_TRUE(std::holds_alternative<context::NotAnswered>(answer.error())) << error_text(answer);
    auto state = fixture.app->runner->source_state("gmail");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->lookback_days, c.days);
    EXPECT_EQ(warnings_of(app_lib).size(), c.warnings);
  }
}

TEST(SourcesRegister, AMailboxThatDoesNotAnswerGivesNotAnsweredAndStaysRegistered) {
  RegisterFixture fixture;
  auto answer = fixture.run(sources_register(fixture.app, "gmail", 30, std::string("Ada")));
  ASSERT_FALSE(answer);
  const auto* not_answered = std::get_if<context::NotAnswered>(&answer.error());
  ASSERT_NE(not_answered, nullptr) << error_text(answer);
  EXPECT_FALSE(not_answered->reason.empty());
  // The expected text is built from the reason just received, so the test fixes the shape of the
  // error and not the wording of the reason.
  EXPECT_EQ(error_text(answer),
            ovik_kl::js::compact_json_text(boost::json::object{{"kind", "source-not-answered"},
                                                               {"reason", not_answered->reason}}));
  EXPECT_EQ(fixture.app->runner->source_ids(), std::vector<std::string>{"gmail"});
  EXPECT_GE(fixture.cloud.request_count(), 1u);
  // The session reader's bearer went to the cloud.
  EXPECT_NE(fixture.cloud.requests().front().raw.find("Bearer session-token"), std::string::npos);
}

TEST(SourcesRegister, RefusesAnyKindButGmailAndAMailboxThatCannotBeBuilt) {
  RegisterFixture fixture;
  // The kind is matched exactly, so a capital letter is enough for a refusal.
  auto kind = fixture.run(sources_register(fixture.app, "Gmail", std::nullopt, std::nullopt));
  EXPECT_EQ(error_text(kind), R"("unknown source kind: Gmail")");
  fixture.env["CLOUD_AUTH_URL"] = "";
  auto cloud = fixture.run(sources_register(fixture.app, "gmail", std::nullopt, std::nullopt));
  EXPECT_EQ(error_text(cloud), R"("the cloud auth url is not configured")");
  // Both refusals come before anything is registered, unlike a mailbox that is built but does not
  // answer, which stays in the list.
  EXPECT_TRUE(fixture.app->runner->source_ids().empty());
}

struct SyncFixture : SourcesFixture {
  SyncFixture() {
    make_runner();
    gmail = mailbox();
    // The mailbox needs something to deliver: a run that stores nothing would leave
    // programs_of_last_ingest with nothing to return.
    gmail->state().recent_pages = {std::vector<std::string>{"m001"}};
    gmail->state().change_pages = {std::vector<std::string>{"m002"}};
    register_fake(gmail);
  }
  /// The projects the run's first stored batch carried.
  std::vector<runner::ProgramEntry> programs_of_last_ingest() {
    // Looks at the latest ingest of all runs so far, so a test has to settle its own run before
    // asking. With no ingest it throws, since back() on an empty vector is undefined.
    auto ingests = host->ingests();
    if (ingests.empty()) throw std::runtime_error("nothing was stored");
    return ingests.back().programs;
  }
  std::shared_ptr<testing::FakeMailbox> gmail;
};

TEST(SourcesSync, ReadsTheReasonByItsExactNameAndTheProjectsInTheirWireForm) {
  SyncFixture fixture;
  EXPECT_EQ(error_text(sources_sync(fixture.app.get(), "gmail", "daily", nullptr)),
            R"("unknown sync reason: daily")");

  auto started = sources_sync(fixture.app.get(), "gmail", "focus", nullptr);
  ASSERT_TRUE(started) << error_text(started);
  // The refused "daily" call used up no run id, so the first run that starts still gets the first
  // one.
  EXPECT_EQ(ovik_kl::js::compact_json_text(*started), R"({"runId":")" + runner::testing::run_id_of(1) + R"("})");
  fixture.settle();
  EXPECT_TRUE(fixture.programs_of_last_ingest().empty());

  // A project may be an array of just its label, and the description is then none. Two elements
  // are the most it may have: the empty array and the one with three are refused below.
  const boost::json::value named = boost::json::parse(R"([["p"]])");
  ASSERT_TRUE(sources_sync(fixture.app.get(), "gmail", "focus", &named));
  fixture.settle();
  EXPECT_EQ(fixture.programs_of_last_ingest(), (std::vector<runner::ProgramEntry>{{"p", std::nullopt}}));

  const struct {
    const char* projects;
    const char* answer;
  } refused[] = {
      {R"([[]])", R"("invalid length 0, expected struct ProjectName with 2 elements")"},
      {R"([["a","b","c"]])", R"("invalid length 3, expected fewer elements in array")"},
      {R"([{"description":"d"}])", R"("missing field `label`")"},
  };
  for (const auto& c : refused) {
    const boost::json::value projects = boost::json::parse(c.projects);
    EXPECT_EQ(error_text(sources_sync(fixture.app.get(), "gmail", "focus", &projects)), c.answer) << c.projects;
  }
  // "push" is a valid reason and no projects are given, so the only thing left to refuse is the
  // source id.
  EXPECT_EQ(error_text(sources_sync(fixture.app.get(), "outlook", "push", nullptr)), R"("outlook: no such source")");
}

TEST(SourcesSync, AnObjectNamesLabelAndDescription) {
  // Covers the ways to write a project: an object, whose unknown member "other" is ignored, and an
  // array, where a null description counts as none.
  const boost::json::value projects =
      boost::json::parse(R"([{"label":"Atlas","description":"the move","other":1},["Bee",null],["Cee","c"]])");
  auto read = read_project_names(&projects);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (std::vector<runner::ProgramEntry>{{"Atlas", "the move"}, {"Bee", std::nullopt}, {"Cee", "c"}}));
  const boost::json::value none = boost::json::parse("[]");
  EXPECT_TRUE(read_project_names(&none)->empty());
}

TEST(SourcesCancelAndForget, ForgettingDuringARunCancelsItAndPublishesTheListWithoutTheSource) {
  SourcesFixture fixture;
  boost::asio::io_context runs;  // the run task waits here until the test lets it go
  fixture.make_runner(&runs);
  fixture.register_fake(fixture.mailbox("gmail"));
  fixture.register_fake(fixture.mailbox("other"));
  // Cancelling a registered source with nothing in flight is a normal answer with a null run id.
  // After the forget below, the same call is an error because the source is gone.
  EXPECT_EQ(error_text(sources_cancel(fixture.app.get(), "gmail")), R"({"runId":null,"cancelled":false})");

  ASSERT_TRUE(sources_sync(fixture.app.get(), "gmail", "schedule", nullptr));
  auto receiver = fixture.app->runner->subscribe();
  auto forgotten = fixture.run(sources_forget(fixture.app, "gmail"));
  ASSERT_TRUE(forgotten) << error_text(forgotten);
  EXPECT_TRUE(forgotten->is_null());

  // The run of "gmail" is still waiting on `runs` here, so the forget has answered and published
  // the shorter list without waiting for that run to end.
  auto published = receiver.borrow_and_update();
  ASSERT_EQ(published->size(), 1u);
  EXPECT_EQ(published->front().id, "other");
  // The state command and the event must give the same JSON for the same list, so a reader can
  // take either one.
  EXPECT_EQ(ovik_kl::js::compact_json_text(*sources_state(fixture.app.get())),
            ovik_kl::js::compact_json_text(kl::sources_event_json(*published)));
  // Forgetting takes the source off the list but leaves its record in the database, with the
  // credential marked as missing.
  auto stored = fixture.stored_text({"sources", "gmail"});
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(R"("credential":{"state":"missing")"), std::string::npos) << *stored;
  EXPECT_EQ(error_text(sources_cancel(fixture.app.get(), "gmail")), R"("gmail: no such source")");

  // The cancelled run ends at its first look at the flag.
  runs.run();
  // A run whose source was forgotten must still be counted out when it ends, or the runner would
  // seem busy for good.
  EXPECT_EQ(fixture.app->runner->runs_in_flight(), 0u);
}

TEST(SourcesCancelAndForget, CancelAnswersTheRunInFlight) {
  SourcesFixture fixture;
  boost::asio::io_context runs;
  fixture.make_runner(&runs);
  fixture.register_fake(fixture.mailbox("gmail"));
  auto started = fixture.app->runner->start_run("gmail", runner::Reason::focus, {});
  ASSERT_TRUE(started);
  // The run has not moved since its start, as `runs` is not driven yet, so the answer has to name
  // exactly the id that start_run gave.
  EXPECT_EQ(error_text(sources_cancel(fixture.app.get(), "gmail")),
            R"({"runId":")" + *started + R"(","cancelled":true})");
  runs.run();
}

TEST(SourceCommands, WithoutARunnerEveryCommandAnswersThatTheConnectorLayerDidNotStart) {
  constexpr std::string_view kDidNotStart =
      R"({"kind":"not-available-in-context","what":"the connector layer","context":"",)"
      R"("message":"the connector layer did not start: see the app log."})";
  SourcesFixture fixture;  // no runner: the set-up failed
  // An app without a runner and no app at all must give the same answer, so each command has to
  // check the pointer before it looks for the runner.
  for (const std::shared_ptr<SourcesApp>& app : {fixture.app, std::shared_ptr<SourcesApp>()}) {
    EXPECT_EQ(error_text(fixture.run(sources_register(app, "gmail", 30, std::nullopt))), kDidNotStart);
    EXPECT_EQ(error_text(sources_sync(app.get(), "gmail", "focus", nullptr)), kDidNotStart);
    EXPECT_EQ(error_text(sources_cancel(app.get(), "gmail")), kDidNotStart);
    EXPECT_EQ(error_text(fixture.run(sources_forget(app, "gmail"))), kDidNotStart);
    EXPECT_EQ(error_text(sources_state(app.get())), kDidNotStart);
  }
}

}  // namespace
}  // namespace zelto::sources
