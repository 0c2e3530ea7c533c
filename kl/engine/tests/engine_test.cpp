/*
 * Exercises the engine as one object, from boot to stop, over a temporary folder with a clock that
 * ticks by itself. Helpers open it either writable with the ledger lock or read-only without it,
 * both without a model, and drive its stop on a private context. Rows come in two ways: as acts
 * that pass the engine's guards, or as raw fixtures written to the gate inside with_runtime once
 * their definitions are registered. Results are then read back through search, view, health,
 * provenance and the program runs, and compared with exact counts or exact JSON.
 */
#include "kl/engine/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/engine/program_runs.hpp"
#include "kl/runtime/runtime.hpp"

namespace ovik_kl::engine {
namespace {

using ovik_kl::testing::TempDir;
namespace asio = boost::asio;

// The counter sits behind a shared pointer so that copies of the clock advance the same time. It
// starts at 2024-01-15T10:00:00Z, but every call of this function makes a fresh counter.
core::BootOptions boot_options() {
  core::BootOptions options;
  auto now = std::make_shared<js::EpochMs>(1705312800000);
  // Answers the present value and then moves on by one millisecond, so successive readings from
  // one clock differ and the times stay repeatable.
  options.clock = [now] { return (*now)++; };
  options.empty_start = true;
  options.attach_surface = d2::surface_attach();
  return options;
}

// Members are destroyed in reverse order, so the engine handle is let go before the folder that
// holds its ledger.
struct Opened {
  TempDir dir;
  std::shared_ptr<Engine> engine;
};

// A writable engine (holding the lock) or a read-only one over a booted folder.
std::unique_ptr<Opened> open_engine(bool writable = true) {
  auto opened = std::make_unique<Opened>();
  std::string lock_path = opened->dir.file("log.jsonl.lock");
  std::optional<core::fsl::LedgerLock> lock;
  if (writable) {
    // A writable engine takes the lock before the runtime boots on the folder, and ownership of it
    // then moves into the engine.
    auto taken = core::fsl::acquire_ledger_lock(lock_path);
    EXPECT_TRUE(taken.has_value());
    lock = std::move(*taken);
  } else {
    // A read-only boot needs a ledger to read, so a writable boot creates one first and its
    // runtime is dropped at once.
    EXPECT_TRUE(core::boot(opened->dir.path().string(), boot_options(), false).has_value());
  }
  auto runtime = core::boot(opened->dir.path().string(), boot_options(), !writable);
  EXPECT_TRUE(runtime.has_value()) << runtime.error().display();
  // The null client makes the engine keyless. In the read-only case the lock is still empty here,
  // and the path is passed so that refusals can name it.
  opened->engine = Engine::create(std::move(*runtime), std::move(lock), lock_path, nullptr);
  return opened;
}

// Builds the owner's grant of create-object to a grantee. Varying the grantee gives distinct
// grants, which the stop test uses to keep writing.
Act owner_grant(std::string grantee) {
  return std::move(Act("author-delegation").text("grantor", "owner").text("grantee", std::move(grantee)))
      .list("operations", {"create-object"});
}

// Runs the stop to its end on a context of its own, so the engine is fully stopped when this
// returns. Tasks living on another context would not be driven here, so the stop test with a
// running task does not use it.
void stop(Engine& engine) {
  asio::io_context io;
  asio::co_spawn(io, engine.stop(), asio::detached);
  io.run();
}

TEST(Engine, GuardsAnswerInTheirOrder) {
  auto read_only = open_engine(false);
  // The engine is now both read-only and stopped, so either refusal would fit. The read-only text
  // must win, which fixes the order of the two guards.
  stop(*read_only->engine);
  auto refused = read_only->engine->act(owner_grant("x"), "owner");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "the knowledge layer is open read-only: writes go through the process that holds " +
                read_only->dir.file("log.jsonl.lock"));

  auto opened = open_engine();
  Engine& engine = *opened->engine;
  EXPECT_EQ(engine.check_model_call().error().display(), "this call needs a model and the engine is keyless");
  std::uint64_t slot = engine.shared_slot();
  // A freshly booted ledger stands at 127, so a change to what boot writes moves this number. The
  // variable is used again below to show that stopping adds nothing.
  EXPECT_EQ(slot, 127u);
  stop(engine);
  // The writable engine passes the read-only guard, so act now gives the stopped text like the
  // reads beside it.
  for (std::string text : {engine.stats().error().display(), engine.health().error().display(),
                           engine.provenance().error().display(), engine.act(owner_grant("x"), "owner").error().display(),
                           engine.view().error().display(), engine.search("x").error().display(),
                           engine.source("x").error().display()}) {
    EXPECT_EQ(text, "the engine is stopped");
  }
  // The slot can still be read after the stop, unlike the calls in the loop above.
  EXPECT_EQ(engine.shared_slot(), slot);
  // The action list belongs to the class and needs no running engine. Adding or removing an action
  // means changing this count.
  EXPECT_EQ(Engine::actions().size(), 35u);
}

TEST(Engine, ServedReadsRefuseAnEmptyQueryAndAnUnknownArtifactAndCapTheHits) {
  auto opened = open_engine();
  Engine& engine = *opened->engine;
  // Sixty notes are ten more than the default cap of fifty, so the hits are cut to 50 while the
  // total still reports 60.
  for (int i = 0; i < 60; ++i) {
    auto created = engine.act(Act("create-note").text("title", fmt::format("Quarterly note {}", i)), "owner");
    ASSERT_TRUE(created.has_value()) << created.error().display();
  }
  EXPECT_EQ(engine.search("").error().display(), "query: '' cannot be used");
  // The titles say "Quarterly", so finding them in capitals shows that case is ignored.
  auto hits = engine.search("QUARTERLY");
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->hits.size(), 50u);
  EXPECT_EQ(hits->total, 60u);
  // A single space is not an empty query. It matches every title, since "Quarterly note 0" and the
  // others contain one.
  auto spaced = engine.search(" ");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->total, 60u);
  EXPECT_EQ(engine.search("quarterly", 3)->hits.size(), 3u);
  auto view = engine.view();
  ASSERT_TRUE(view.has_value());
  // The cap belongs to the search; the view serves the full sixty notes.
  EXPECT_EQ(view->view.notes.size(), 60u);
  EXPECT_EQ(engine.source("x").error().display(), "no artifact 'x'");
}

TEST(Engine, ActsGoThroughTheGuardsAndBroadcastTheirRows) {
  auto opened = open_engine();
  Engine& engine = *opened->engine;
  std::uint64_t before = engine.shared_slot();
  // This grant also appends a trace and a delegation, taking slots before + 1 and before + 2. The
  // receiver must not see them, and the next trace therefore lands at before + 3.
  engine.act(owner_grant("early"), "owner");  // before anyone subscribed
  auto receiver = engine.subscribe();

  auto granted = engine.act(owner_grant("agent"), "owner");
  ASSERT_TRUE(granted.has_value()) << granted.error().display();
  // The trace row, then the delegation row, each as (schema, key, seq).
  auto trace = receiver.try_receive();
  ASSERT_TRUE(trace.has_value());
  EXPECT_EQ(trace->schema, "dispatch-trace");
  EXPECT_EQ(trace->seq, before + 3);
  auto grant = receiver.try_receive();
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->schema, "delegation");
  // The act's answer names the row it authored, so a caller can match the broadcast to its own act
  // by key.
  EXPECT_EQ(grant->key, std::string(granted->answer.at("authored").as_string()));
  // An act broadcasts exactly its two rows; a third receive finds the channel empty instead of
  // waiting.
  EXPECT_EQ(receiver.try_receive().error().kind, ReceiveError::Kind::empty);

  // The agent holds a grant by now, but for create-object alone, and it cannot pass rights on to
  // others.
  auto denied = engine.act_as_agent(owner_grant("other"), "agent", {"claude", "1.0"});
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().display().starts_with("delegation refused: only the owner delegates onward"));

  auto audit = engine.provenance();
  ASSERT_TRUE(audit.has_value());
  // The refused act leaves a denial in the audit, while the two accepted grants add none.
  EXPECT_EQ(audit->denials.size(), 1u);
  EXPECT_EQ(engine.stats()->records, engine.shared_slot());
}

TEST(Engine, HealthCountsLiveArticles) {
  auto opened = open_engine();
  Engine& engine = *opened->engine;
  auto written = engine.with_runtime([](core::KlRuntime& runtime) {
    core::schemas::WriteContext context{"system", "reg", runtime.clock, core::fsl::Epistemic::observed};
    EXPECT_TRUE(core::write_with_schema(*runtime.log, core::schemas::find_schema_entry("ARTICLE_V1")->definition,
                                        context)
                    .has_value());
    // Two keys and three rows: a:1 is live, a:2 is written live and then tombstoned by a newer row
    // under the same key. Counting rows would give three and counting keys two, but the live count
    // is one.
    for (auto [key, tombstoned] : {std::pair{"a:1", false}, std::pair{"a:2", false}, std::pair{"a:2", true}}) {
      core::fsl::Row row;
      row["_key"] = key;
      row["_schema"] = "article";
      row["_version"] = 1u;
      row["_actor"] = "system";
      row["_created_at"] = "2024-01-15T10:00:00.000Z";
      row["_intent_id"] = "i";
      row["_epistemic"] = "derived";
      // Filler for the remaining article fields, grouped by type: text, lists and numbers. The
      // count under test does not depend on these values.
      for (auto field : {"slug", "title", "tldr", "article", "worker_provider"}) row[field] = "x";
      for (auto field : {"facts", "tags", "source_files"}) row[field] = boost::json::array{};
      for (auto field : {"fact_count", "grounded_fact_count", "size_bytes"}) row[field] = 0u;
      row["tombstoned"] = tombstoned;
      auto appended = core::gate_write(*runtime.log, std::move(row));
      EXPECT_TRUE(appended.has_value()) << appended.error().display();
    }
    return true;
  });
  // This says only that the engine let the work run. Whether the rows were accepted is checked by
  // the expectations inside the lambda.
  ASSERT_TRUE(written.has_value());
  auto health = engine.health();
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->article_count, 1u);
  EXPECT_TRUE(health->keyless);
  EXPECT_EQ(health->interface, "runtime-interface-v0");
}

TEST(Engine, StopJoinsTasksAndNothingIsWrittenAfterIt) {
  auto opened = open_engine();
  std::shared_ptr<Engine> engine = opened->engine;
  // No executor has been set for this thread yet, so the engine has nowhere to run the task and
  // answers false.
  EXPECT_FALSE(engine->spawn_task([](std::shared_ptr<Engine>) -> asio::awaitable<void> { co_return; }))
      << "no runtime on this thread";

  asio::io_context io;
  std::atomic<int> attempts = 0;
  std::atomic<bool> refused_after_stop = false;
  {
    AsyncThreadScope scope(io.get_executor());
    // A task that keeps writing until it is cancelled or refused.
    bool spawned = engine->spawn_task([&](std::shared_ptr<Engine> self) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (;;) {
        // The attempt number goes into the grantee, so each round asks for a new grant.
        auto wrote = self->act(owner_grant(fmt::format("t{}", attempts.load())), "owner");
        ++attempts;
        if (!wrote) {
          refused_after_stop = true;
          co_return;
        }
        // The short wait hands the driver thread back to the context. Without it this loop would
        // hold the only thread running io, and the stop spawned there could not start. It also
        // gives a cancellation somewhere to take effect.
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
    });
    ASSERT_TRUE(spawned);
  }
  // The main thread goes on to wait for three attempts, so the stop is sure to meet a task that is
  // already writing. The attempt counter is atomic because two threads use it.
  std::thread driver([&] { io.run_for(std::chrono::seconds(20)); });
  while (attempts < 3) std::this_thread::yield();
  std::atomic<bool> stopped = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await engine->stop();
    stopped = true;
  }, asio::detached);
  while (!stopped) std::this_thread::yield();
  // Taken once the stop has completed but before the driver is joined, so a write slipping in
  // between would make the later comparison fail.
  std::uint64_t at_stop = engine->shared_slot();
  io.stop();
  driver.join();
  EXPECT_EQ(engine->shared_slot(), at_stop);
  {
    // With an executor set, the missing runtime seen at the start of the test cannot be the cause;
    // this refusal comes from the stop.
    AsyncThreadScope scope(io.get_executor());
    EXPECT_FALSE(engine->spawn_task([](std::shared_ptr<Engine>) -> asio::awaitable<void> { co_return; }));
  }
  // Nothing reaches the runtime any more, and its ledger refuses rows itself.
  auto late = engine->with_runtime([](core::KlRuntime&) { return 0; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().display(), "the engine is stopped");
}

/// Appends one fixture row through the engine's write gate, after registering the
/// definitions its kind needs (a second registration writes nothing).
void put_golden_view_row(Engine& engine, std::string_view symbol, std::string_view key, std::string_view kind,
                         std::string_view members, std::uint64_t version = 1) {
  auto written = engine.with_runtime([&](core::KlRuntime& runtime) {
    // A failed registration answers false and skips the row, so the helper's final assertion
    // reports it under the row's key.
    if (!d2::write_row(runtime, d2::schema_definition_of(symbol), "test-schema-reg")) return false;
    core::fsl::Row row = core::fsl::stamped_row(key, kind, version, runtime.dispatcher.actor_id(),
                                                "2024-01-15T10:00:00.000Z", "test-intent",
                                                core::fsl::Epistemic::derived);
    // Fixture text that is not a JSON object ends here with false, instead of writing a row that
    // lacks its members.
    auto parsed = js::parse_json_object(members);
    if (!parsed) return false;
    for (auto& member : *parsed) row[member.key()] = member.value();
    auto appended = core::gate_write(*runtime.log, std::move(row));
    EXPECT_TRUE(appended.has_value()) << key << ": " << appended.error().display();
    return appended.has_value();
  });
  // Two conditions are checked: the engine let the work run, and the work itself reported an
  // accepted row. A failure returns from this helper alone, so the calling test carries on.
  ASSERT_TRUE(written.has_value() && *written) << key;
}

// Turns served records into one JSON text. Comparing that text pins field names, field order and
// list order together with the values.
template <class Record>
std::string golden_json_list(const std::vector<Record>& records) {
  boost::json::array list;
  for (const Record& record : records) list.emplace_back(d2::surface_json(record));
  return js::js_stringify(boost::json::value(std::move(list)));
}

// The documents-and-people half of the view, end to end: rows through the write gate, the
// owner's prose edit through its act, the view through the engine.
TEST(Engine, TheViewServesDocumentsAndPeopleAsTheLedgerHoldsThem) {
  auto opened = open_engine();
  Engine& engine = *opened->engine;
  // The extra text is placed just before the closing brace, so it must start with its own comma,
  // as the tombstone for "gone" does. The slug also appears in the body, giving "body zeta" for
  // zeta.
  auto article = [&](std::string_view slug, std::string_view title, std::string_view extra = "") {
    put_golden_view_row(engine, "ARTICLE_V1", fmt::format("d2:article:{}", slug), "article",
                        fmt::format(R"({{"slug":"{}","title":"{}","tldr":"","facts":[],"tags":[],"article":"body {}",)"
                                    R"("source_files":[],"fact_count":0,"grounded_fact_count":0,"size_bytes":0,)"
                                    R"("worker_provider":"fixture"{}}})",
                                    slug, title, slug, extra));
  };
  // The articles are written out of order on purpose for the ordering check: five go in and four
  // are served.
  article("zeta", "Zeta");
  article("éclair", "Éclair");
  article("gone", "Gone", R"(,"tombstoned":true)");
  article("eclair", "Eclair");
  article("beta", "Beta T");
  // Both memberships are written alike, but the one for "gone" points at a tombstoned article. The
  // view must therefore list zeta's membership alone.
  for (std::string_view unit : {"gone", "zeta"}) {
    put_golden_view_row(engine, "REALM_MEMBERSHIP_V2", fmt::format("d2:realm:{}", unit), "realm-membership",
                        fmt::format(R"({{"unit_ref":"d2:article:{}","unit_kind":"article","realm":"business-ground",)"
                                    R"("member":true,"score":1,"status":"core","border_test":"b","rationale":"r",)"
                                    R"("worker_provider":"w"}})",
                                    unit),
                        2);
  }
  // The edit goes through an act on beta instead of a changed article row, so the view has to
  // combine the two. "owner body" replaces "body beta" and prose_authored turns true for that
  // article.
  auto prose = engine.act(std::move(Act("author-article-prose").text("target_article", "beta")).text("value", "owner body"),
                          "owner");
  ASSERT_TRUE(prose.has_value()) << prose.error().display();
  auto prospect = engine.act(Act("create-prospect").text("name", "Solo"), "owner");
  ASSERT_TRUE(prospect.has_value()) << prospect.error().display();

  for (std::string_view slug : {"a", "b", "c", "d"}) {
    put_golden_view_row(engine, "IDENTITY_MARKER_V1", fmt::format("d2:identity:{}", slug), "identity-marker",
                        fmt::format(R"({{"slug":"{}","label":"Person {}","kind":"identity","entity_kind":"person",)"
                                    R"("status":"core","contains":[],"cited_ref":"d2:artifact:m","cited_quote":"q",)"
                                    R"("cited_span":[0,1],"refs":[],"worker_provider":"fixture"}})",
                                    slug, slug));
  }
  // The merges form a chain, a into b and b into c. The view follows it to the end, so a is shown
  // as adopted by c and not by b.
  for (auto [synonym, master] : {std::pair{"a", "b"}, std::pair{"b", "c"}}) {
    put_golden_view_row(engine, "IDENTITY_MERGE_V1", fmt::format("d2:identity-merge:{}", synonym), "identity-merge",
                        fmt::format(R"({{"synonym_slug":"{}","master_slug":"{}","rationale":"same person"}})", synonym,
                                    master));
  }
  // The first suggestion names a and b, which both end up under c, so nothing is left to decide
  // and it is dropped although its row says open. c and d are still separate, so the second one
  // stays.
  for (auto [key, slugs] : {std::pair{"d2:identity-suggestion:merged", R"(["a","b"])"},
                            std::pair{"d2:identity-suggestion:open", R"(["c","d"])"}}) {
    put_golden_view_row(engine, "IDENTITY_SUGGESTION_V1", key, "identity-suggestion",
                        fmt::format(R"({{"slugs":{},"labels":[],"evidence":"e","rationale":"r","cited_ref":"c",)"
                                    R"("cited_quote":"q","status":"open"}})",
                                    slugs));
  }
  // The two abstentions differ only in key and stage. The view's notices keep the article one and
  // leave out the realm one.
  for (auto [key, stage] : {std::pair{"d2:abstention:realm", "realm"}, std::pair{"d2:abstention:article", "article"}}) {
    put_golden_view_row(engine, "ABSTENTION_V1", key, "abstention",
                        fmt::format(R"({{"stage":"{}","subject":"d2:identity:x","reason":"out-of-realm",)"
                                    R"("detail":"d","worker_provider":"w"}})",
                                    stage));
  }
  // The list mixes a text with a number to show that a non-text entry is served as its text, "3",
  // and does not get lost.
  put_golden_view_row(engine, "ASK_TYPES_V1", "d2:ask-types", "ask-types", R"({"types":["known",3]})");

  auto served = engine.view();
  ASSERT_TRUE(served.has_value()) << served.error().display();
  const d2::ServedView& view = served->view;
  // Root collation puts "éclair" beside "eclair"; the tombstoned article is gone, and the
  // owner's prose replaces the body while the title stays the row's.
  EXPECT_EQ(golden_json_list(view.articles),
            R"([{"slug":"beta","title":"Beta T","tldr":"","article":"owner body","facts":[],"tags":[],"prose_authored":true},)"
            R"({"slug":"eclair","title":"Eclair","tldr":"","article":"body eclair","facts":[],"tags":[],"prose_authored":false},)"
            R"({"slug":"éclair","title":"Éclair","tldr":"","article":"body éclair","facts":[],"tags":[],"prose_authored":false},)"
            R"({"slug":"zeta","title":"Zeta","tldr":"","article":"body zeta","facts":[],"tags":[],"prose_authored":false}])");
  EXPECT_EQ(view.article_count, 4u);
  EXPECT_EQ(golden_json_list(view.realm),
            R"([{"unit_ref":"d2:article:zeta","unit_kind":"article","realm":"business-ground","member":true,"status":"core"}])");
  ASSERT_EQ(view.prospects.size(), 1u);
  EXPECT_EQ(view.prospects[0].name, "Solo");
  EXPECT_TRUE(view.prospects[0].artifacts.empty());

  std::vector<std::string> adopted;
  // Writes each identity as its slug, ">" and its adopter, so "c>" stands for one that no other
  // has adopted.
  for (const d2::SurfaceIdentity& identity : view.identities) adopted.push_back(identity.slug + ">" + identity.adopted_by);
  EXPECT_EQ(adopted, (std::vector<std::string>{"a>c", "b>c", "c>", "d>"}));
  ASSERT_EQ(view.identity_suggestions.size(), 1u);
  EXPECT_EQ(view.identity_suggestions[0].key, "d2:identity-suggestion:open");
  EXPECT_EQ(golden_json_list(view.notices),
            R"([{"stage":"article","reason":"out-of-realm","subject":"d2:identity:x","detail":"d"}])");
  EXPECT_EQ(view.ask_types, (std::vector<std::string>{"known", "3"}));

  // Writing the view twice gives the same bytes.
  auto again = engine.view();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(golden_json_list(again->view.articles), golden_json_list(view.articles));
}


// What a program's tracking reads instead of the projects part: the same programs (but
// for their fact counts) and the same runs, from the same state.
TEST(Engine, TheProgramRunsAreTheProjectsPartsProgramsWithoutTheirCountsAndItsRuns) {
  auto opened = open_engine();
  Engine& engine = *opened->engine;
  // Slugs are derived from the labels: "Zulu Launch" is found below as "zulu-launch", and "Beta"
  // is put down again as "beta".
  for (std::string_view label : {"Zulu Launch", "Alpha", "Beta"}) {
    auto tracked = engine.act(std::move(Act("track-project").text("label", std::string(label))).list("aliases", {}),
                              "owner");
    ASSERT_TRUE(tracked.has_value()) << tracked.error().display();
  }
  auto untracked = engine.act(Act("untrack-project").text("slug", "beta"), "owner");
  ASSERT_TRUE(untracked.has_value()) << untracked.error().display();
  d2::ProjectRecord proposed;
  proposed.slug = "kilo";
  proposed.label = "Kilo";
  proposed.status = d2::ProjectStatus::proposed;
  // The proposed project is written straight through the runtime with a derived standing, so the
  // state holds one project the owner has not tracked.
  auto drafted = engine.with_runtime([&](core::KlRuntime& runtime) {
    return d2::project_marker_draft(runtime, "test-fixture", proposed, core::fsl::Epistemic::derived).has_value();
  });
  ASSERT_TRUE(drafted.has_value() && *drafted);
  // The third run belongs to "gone", which no project carries. Three runs are expected back, so
  // runs are not filtered by the programs that exist.
  for (auto [key, slug] : {std::pair{"d2:backfill-run:zulu-launch:1", "zulu-launch"},
                           std::pair{"d2:backfill-run:alpha:1", "alpha"}, std::pair{"d2:backfill-run:gone:1", "gone"}}) {
    put_golden_view_row(engine, "PROJECT_BACKFILL_RUN_V1", key, "project-backfill-run",
                        fmt::format(R"({{"project_slug":"{}","trigger":"track-project","started_at":"s",)"
                                    R"("ended_at":"e","tiers":[{{"rule":"name-match/v1","candidates":1}}]}})",
                                    slug));
  }

  // Asks for the projects part alone, which is the part that the program runs have to agree with.
  auto view = engine.view_in_place({d2::ServedPart::projects});
  ASSERT_TRUE(view.has_value()) << view.error().display();
  auto read = engine.program_runs();
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->backfill_runs, view->view.backfill_runs);
  ASSERT_EQ(read->backfill_runs.size(), 3u);
  std::vector<d2::SurfaceProject> served = view->view.projects;
  // The program runs carry no fact counts, so both counts are zeroed on the view's copy before the
  // comparison. Any other difference between the two still fails it.
  for (d2::SurfaceProject& project : served) project.claim_count = project.linked_count = 0;
  std::vector<d2::SurfaceProject> programs = read->programs;
  auto by_slug = [](const d2::SurfaceProject& a, const d2::SurfaceProject& b) { return a.slug < b.slug; };
  // Both lists are sorted by slug first, so the test demands the same programs but not the same
  // order.
  std::ranges::sort(served, by_slug);
  std::ranges::sort(programs, by_slug);
  EXPECT_EQ(programs, served);
  std::vector<std::pair<std::string, std::string>> statuses;
  for (const d2::SurfaceProject& program : programs) statuses.emplace_back(program.slug, program.status);
  // A program put down is not served; a proposed one is, as proposed.
  EXPECT_EQ(statuses, (std::vector<std::pair<std::string, std::string>>{
                          {"alpha", "tracked"}, {"kilo", "proposed"}, {"zulu-launch", "tracked"}}));

  stop(engine);
  auto late = engine.program_runs();
  ASSERT_FALSE(late.has_value());
  // Compares the error value itself and not its text, so a change of wording would not break this
  // check.
  EXPECT_EQ(late.error(), EngineError(EngineError::Stopped{}));
}
}  // namespace
}  // namespace ovik_kl::engine
