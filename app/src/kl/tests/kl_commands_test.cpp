/*
 * Runs the page's commands against a real test engine and checks the exact JSON they answer. Each
 * command is a coroutine that takes the KlApp; the host spawns it on its io context, runs that
 * context on the test's thread and hands back either the answer or the error record. Where writing
 * matters, the tests compare ledger row counts, or the ledger file itself, before and after the
 * call. The runtime commands at the end change or stop the engine that the page commands use.
 */
#include "app/src/kl/kl_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "app/src/kl/kl_act.hpp"
#include "app/src/kl/kl_state.hpp"
#include "app/src/kl/runtime_commands.hpp"
#include "kl/engine/tests/support/test_engine.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::kl {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using ovik_kl::engine::Act;
using ovik_kl::engine::testing::TestEngine;
using ovik_kl::engine::testing::TestEngineOptions;
using ovik_kl::engine::testing::UncalledClient;

// Both reads succeed and find nothing, which is different from a read that fails. The reconfigure
// test counts on this: with no stored secret the engine ends up without a model.
class NoSecrets final : public secrets::SecretReader {
 public:
  std::expected<std::optional<secrets::StoredSecret>, std::string> read_secret(std::string_view) override {
    return std::nullopt;
  }
  std::expected<std::optional<std::string>, std::string> read_session_secret() override { return std::nullopt; }
};

/// The program's side of the commands: a holder whose slot holds the test's engine, a
/// blocking pool, and an io thread the commands run on.
struct PageHost {
  // Members are destroyed in reverse order, so the app, whose state was given the executor of
  // `io`, goes before `io`, and the engine goes last. Keep this order when adding members.
  TestEngine opened;
  std::shared_ptr<ovik_kl::engine::BlockingPool> pool = std::make_shared<ovik_kl::engine::BlockingPool>(2);
  asio::io_context io;
  KlApp app;

  // Puts the ready engine straight into the slot, so no test has to wait for a layer to open. The
  // check is an EXPECT because googletest's fatal assertions cannot be used in a constructor.
  explicit PageHost(TestEngineOptions options = {}) : opened(std::move(options)) {
    KlSeams seams;
    seams.executor = io.get_executor();
    seams.blocking = pool;
    seams.secrets = std::make_shared<NoSecrets>();
    app.state = std::make_shared<KlState>(std::nullopt, std::move(seams));
    EXPECT_TRUE(kl_replace_slot(*app.state, KlSlot::open(opened.engine)));
  }

  // Blocks until the command is done, so tests read as plain sequential code. run_for returns as
  // soon as the context has no work left; the 120 seconds are only an upper bound.
  template <class Answer>
  Answer run(asio::awaitable<Answer> command) {
    std::future<Answer> done = asio::co_spawn(io, std::move(command), asio::use_future);
    // A context that ran out of work stays stopped, and without a restart the second command of a
    // test would never be run.
    io.restart();
    {
      // The scope covers just the time the handlers run. Direct engine calls made by a test body,
      // such as those in rows() and rows_of(), happen outside it.
      ovik_kl::engine::AsyncThreadScope io_thread(io.get_executor());
      io.run_for(std::chrono::seconds(120));
    }
    // Rethrows an exception that escaped the coroutine, so it fails the test that started the
    // command.
    return done.get();
  }

  // The stats test holds this number equal to the `records` count that the page is given.
  std::uint64_t rows() { return opened.engine->shared_slot(); }

  // A schema without an entry counts as 0, so "before + 1" also holds for the first row of its
  // type.
  std::uint64_t rows_of(std::string_view schema) {
    auto stats = opened.engine->stats();
    for (const auto& [type, count] : stats->by_type) {
      if (type == schema) return count;
    }
    return 0;
  }
};

// An unexpected success is returned with the prefix "answered", so it cannot equal an expected
// error record and shows up in the failure output.
std::string error_text(const KlAnswer& answer) {
  return answer ? "answered " + *answer : kl_error_text(answer.error());
}

// The unchanged row count matters for the agent pass: it records a grant when allowed to, so the
// refusal has to come before that write. Both a missing and a true flag are tried, since both
// would grant.
TEST(KlCommands, AKeylessEngineRefusesTheModelPassesAndWritesNothing) {
  PageHost host;
  const std::uint64_t before = host.rows();
  constexpr std::string_view keyless =
      R"({"kind":"keyless","message":"this call needs a model and the engine is keyless"})";
  EXPECT_EQ(error_text(host.run(kl_refine(host.app))), keyless);
  EXPECT_EQ(error_text(host.run(kl_run_agent(host.app, std::nullopt))), keyless);
  EXPECT_EQ(error_text(host.run(kl_run_agent(host.app, true))), keyless);
  EXPECT_EQ(host.rows(), before);
}

TEST(KlCommands, TheCatalogueGoesOutWholeInCatalogueOrder) {
  PageHost host;
  const KlAnswer answer = host.run(kl_actions(host.app));
  ASSERT_TRUE(answer) << kl_error_text(answer.error());
  EXPECT_TRUE(answer->starts_with(
      R"({"capability":"d2-workbench","operations":[{"name":"author-article-prose","intent":"d2.author-article-prose",)"
      R"("inputs":["target_article","value"],"outputs":["authored"]},)"))
      << *answer;
  // Kept by value, because the parsed document is a temporary that is gone after this statement.
  const json::array operations = json::parse(*answer).at("operations").as_array();
  const auto catalogue = ovik_kl::engine::act_catalogue();
  // Fatal, since the loop below indexes both lists with the same counter.
  ASSERT_EQ(operations.size(), catalogue.size());
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    EXPECT_EQ(operations[i].at("name").as_string(), catalogue[i].act);
    EXPECT_EQ(operations[i].at("intent").as_string(), catalogue[i].intent_kind);
    EXPECT_EQ(operations[i].at("inputs").as_array().size(), catalogue[i].fields.size());
  }
  // 35 acts, each exactly {"name","intent","inputs","outputs"} in that order.
  EXPECT_EQ(operations.size(), 35u);
  // A Boost.JSON object keeps its keys in the order they were parsed, so this sees the order in
  // which they were written.
  for (const json::value& operation : operations) {
    std::vector<std::string_view> keys;
    for (const auto& member : operation.as_object()) keys.push_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string_view>{"name", "intent", "inputs", "outputs"})) << operation;
  }
  EXPECT_EQ(operations[25].at("name"), "track-project");
  // A trailing question mark marks an input that may be left out. It agrees with the reader, which
  // refuses `track-project` without `label` but accepts it without the other two.
  EXPECT_EQ(operations[25].at("inputs"), json::parse(R"(["label","description?","aliases?"])"));
}

TEST(KlCommands, AnUnknownArtifactIsTheEnginesRefusal) {
  PageHost host;
  EXPECT_EQ(error_text(host.run(kl_artifact(host.app, "nope"))),
            R"({"kind":"unknown-artifact","message":"no artifact 'nope'","id":"nope"})");
}

// A null holder and a signed-out account share the kind `did-not-open` and differ only in the
// message, while a layer that is still opening has the kind `starting`.
TEST(KlCommands, WithoutAnOpenEngineEveryCallAnswersTheHoldersError) {
  PageHost host;
  // Only the copy loses its state, so the host can still be used for the later cases.
  KlApp no_holder = host.app;
  no_holder.state = nullptr;
  EXPECT_EQ(
      error_text(host.run(kl_actions(no_holder))),
      R"({"kind":"did-not-open","message":"Zelto could not find the folder for your knowledge layer. See the app log."})");
  ASSERT_TRUE(kl_replace_slot(*host.app.state, KlSlot::opening()));
  EXPECT_EQ(error_text(host.run(kl_view(host.app))),
            R"({"kind":"starting","message":"the knowledge layer is still opening"})");
  ASSERT_TRUE(kl_replace_slot(*host.app.state, KlSlot::no_account()));
  EXPECT_EQ(error_text(host.run(kl_stats(host.app))), R"({"kind":"did-not-open","message":"Nobody is signed in."})");
}

TEST(KlCommands, ActsAreTheOwnersAndTheViewHidesMailTextsTheArtifactShows) {
  PageHost host;
  const std::uint64_t before = host.rows();
  json::object arguments;
  // `title` is no field of this act, so its number is ignored and not refused as a wrong type.
  arguments["act"] = json::parse(R"({"act":"create-prospect","name":"Ann","title":7})");
  auto prospect_act = read_kl_act_argument(arguments);
  ASSERT_TRUE(prospect_act) << prospect_act.error();
  const KlAnswer prospect = host.run(kl_act(host.app, std::move(*prospect_act)));
  ASSERT_TRUE(prospect) << kl_error_text(prospect.error());
  const json::value reply = json::parse(*prospect);
  EXPECT_EQ(reply.as_object().begin()->key(), "intent_id");
  const std::string prospect_id(reply.at("outputs").at("created").as_string());

  // A refused reading reaches no engine.
  const std::uint64_t after_prospect = host.rows();
  EXPECT_GT(after_prospect, before);
  arguments["act"] = json::parse(R"({"act":"attach-artifact","prospect_ref":"p"})");
  EXPECT_EQ(read_kl_act_argument(arguments).error(),
            "invalid args `act` for command `kl_act`: missing field `raw_content`");
  EXPECT_EQ(host.rows(), after_prospect);

  // Builds the act directly, without the JSON reader, and ties it to the id the first act
  // returned.
  const KlAnswer attached = host.run(kl_act(
      host.app, Act("attach-artifact").text("prospect_ref", prospect_id).text("raw_content", "the mail's text")));
  ASSERT_TRUE(attached) << kl_error_text(attached.error());

  const KlAnswer view = host.run(kl_view(host.app));
  ASSERT_TRUE(view) << kl_error_text(view.error());
  const json::value parsed = json::parse(*view);
  std::string artifact_id;
  for (const json::value& entry : parsed.at("prospects").as_array()) {
    for (const json::value& artifact : entry.at("artifacts").as_array()) {
      // The view keeps the key but empties the text. The full text comes only from asking for the
      // single artifact, as checked at the end.
      EXPECT_EQ(artifact.at("raw_content").as_string(), "");
      artifact_id = artifact.at("id").as_string();
    }
  }
  // Without an artifact the loops above would have checked nothing, and the last command would
  // have no id to ask for.
  ASSERT_FALSE(artifact_id.empty()) << *view;
  EXPECT_TRUE(view->ends_with(R"("conflicts":[]})"));

  const KlAnswer artifact = host.run(kl_artifact(host.app, artifact_id));
  ASSERT_TRUE(artifact) << kl_error_text(artifact.error());
  EXPECT_EQ(*artifact, R"({"id":")" + artifact_id + R"(","prospect_ref":")" + prospect_id +
                           R"(","label":"","raw_content":"the mail's text"})");
}

TEST(KlCommands, HealthAndStatsOfAKeylessEngine) {
  PageHost host;
  const KlAnswer health = host.run(kl_health(host.app));
  ASSERT_TRUE(health) << kl_error_text(health.error());
  EXPECT_EQ(*health, R"({"contract":"runtime-interface-v0","mode":"keyless","articleCount":0,)"
                     R"("followUp":{"phase":"idle","pendingIdentity":0,"queued":0}})");
  const KlAnswer stats = host.run(kl_stats(host.app));
  ASSERT_TRUE(stats) << kl_error_text(stats.error());
  const json::value parsed = json::parse(*stats);
  EXPECT_EQ(parsed.at("records").to_number<std::uint64_t>(), host.rows());
  EXPECT_TRUE(parsed.at("byType").is_object());
}

// The engine has a model client here, so the pass is not refused as keyless. With the flag false
// it still runs and answers but leaves no delegation row; a missing flag counts as consent and
// adds exactly one.
TEST(KlCommands, TheAgentPassRecordsTheOwnersGrantUnlessTheGrantIsRefused) {
  PageHost host(TestEngineOptions{}.with_model(std::make_shared<UncalledClient>()));
  const std::uint64_t grants = host.rows_of("delegation");
  const KlAnswer refused = host.run(kl_run_agent(host.app, false));
  ASSERT_TRUE(refused) << kl_error_text(refused.error());
  EXPECT_EQ(*refused, R"({"resolved":0,"abstained":0,"errors":[],"agent":"llm-agent-1"})");
  EXPECT_EQ(host.rows_of("delegation"), grants);

  const KlAnswer granted = host.run(kl_run_agent(host.app, std::nullopt));
  ASSERT_TRUE(granted) << kl_error_text(granted.error());
  EXPECT_EQ(host.rows_of("delegation"), grants + 1);

  const KlAnswer health = host.run(kl_health(host.app));
  ASSERT_TRUE(health);
  EXPECT_NE(health->find(R"("mode":"live")"), std::string::npos);
}

TEST(KlCommands, ThePagesActsStayTheOwnersAfterTheAgentWasGranted) {
  PageHost host(TestEngineOptions{}.with_model(std::make_shared<UncalledClient>()));
  // The agent pass records the owner's grant to the agent, as agent access does.
  const std::uint64_t grants = host.rows_of("delegation");
  ASSERT_TRUE(host.run(kl_run_agent(host.app, true)));
  ASSERT_EQ(host.rows_of("delegation"), grants + 1);

  // Opens the file anew on each call, so the second reading sees the lines appended since the
  // first.
  const auto ledger_lines = [&] {
    std::vector<std::string> lines;
    std::ifstream in(host.opened.dir.path() / "log.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const std::size_t before = ledger_lines().size();
  const KlAnswer created = host.run(kl_act(host.app, Act("create-prospect").text("name", "Ann")));
  ASSERT_TRUE(created) << kl_error_text(created.error());
  const std::vector<std::string> lines = ledger_lines();
  // The act's dispatch trace names its requester: the owner, never the agent.
  std::vector<std::string> requesters;
  // Starts at the old line count, which leaves out everything written by the agent pass and its
  // grant.
  for (std::size_t i = before; i < lines.size(); ++i) {
    const json::object row = json::parse(lines[i]).as_object();
    if (const json::value* requester = row.if_contains("requester")) requesters.emplace_back(requester->as_string());
  }
  // Comparing the whole list also fails when no row, or more than one, names a requester.
  EXPECT_EQ(requesters, (std::vector<std::string>{"owner"}));
}

// The stopped engine is still in the slot, so the refusal is the engine's own. After runtime_stop,
// in contrast, the page is told that the layer is still opening.
TEST(KlCommands, AStoppedEngineAnswersTheStoppedRecord) {
  PageHost host;
  host.run(host.opened.engine->stop());
  EXPECT_EQ(error_text(host.run(kl_view(host.app))), R"({"kind":"stopped","message":"the engine is stopped"})");
}

// The same engine pointer and a ledger lock still held show that the layer was not closed and
// reopened. Only the model is gone, and health therefore changes from live to keyless.
TEST(RuntimeCommands, ReconfiguringAnOpenLayerOnlyReplacesItsModel) {
  PageHost host(TestEngineOptions{}.with_model(std::make_shared<UncalledClient>()));
  ASSERT_TRUE(host.app.state->set_account_folder(host.opened.dir.path()));
  const RuntimeAnswer reconfigured = host.run(runtime_reconfigure(host.app, std::nullopt));
  ASSERT_TRUE(reconfigured) << reconfigured.error();
  auto engine = kl_engine(*host.app.state);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->get(), host.opened.engine.get());
  EXPECT_EQ((*engine)->model(), nullptr);
  EXPECT_TRUE((*engine)->holds_ledger_lock());
  const KlAnswer health = host.run(kl_health(host.app));
  ASSERT_TRUE(health) << kl_error_text(health.error());
  EXPECT_NE(health->find(R"("mode":"keyless")"), std::string::npos) << *health;
}

// The first stop ends the engine and releases the ledger lock; the second finds nothing left to
// stop and still succeeds. Runtime commands report errors as plain text, not as the JSON record of
// the page commands.
TEST(RuntimeCommands, AStopTwiceAnswersNullAndLeavesTheLayerOpening) {
  PageHost host;
  ASSERT_TRUE(host.app.state->set_account_folder(host.opened.dir.path()));
  const RuntimeAnswer first = host.run(runtime_stop(host.app));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(host.opened.engine->stopped());
  EXPECT_FALSE(host.opened.engine->holds_ledger_lock());
  const RuntimeAnswer second = host.run(runtime_stop(host.app));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(error_text(host.run(kl_view(host.app))),
            R"({"kind":"starting","message":"the knowledge layer is still opening"})");

  KlApp no_holder = host.app;
  no_holder.state = nullptr;
  EXPECT_EQ(host.run(runtime_stop(no_holder)).error(),
            "Zelto could not find the folder for your knowledge layer. See the app log.");
  EXPECT_EQ(host.run(runtime_start(no_holder, "ai")).error(),
            "Zelto could not find the folder for your knowledge layer. See the app log.");
}

TEST(KlCommands, IngestedMailLeavesNoRawTextInTheView) {
  PageHost host(TestEngineOptions{}.with_model(std::make_shared<UncalledClient>()));
  host.opened.ingest_one_mail();
  const KlAnswer view = host.run(kl_view(host.app));
  ASSERT_TRUE(view) << kl_error_text(view.error());
  const json::value parsed = json::parse(*view);
  std::size_t artifacts = 0;
  for (const json::value& entry : parsed.at("prospects").as_array()) {
    for (const json::value& artifact : entry.at("artifacts").as_array()) {
      EXPECT_EQ(artifact.at("raw_content").as_string(), "");
      ++artifacts;
    }
  }
  // Searches the whole answer, so the mail's words would be found in any field, not just in
  // `raw_content`.
  EXPECT_EQ(view->find("Let us meet on Friday"), std::string::npos);
  // Proves that the loop above really looked at an artifact.
  EXPECT_EQ(artifacts, 1u) << *view;
}

}  // namespace
}  // namespace zelto::kl
