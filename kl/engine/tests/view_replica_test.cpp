// The served reads run on the engine's view replica: each answers exactly what the same
// read over the live runtime under the engine lock answers, including every row appended
// before it, and a writer goes on while a read holds the replica.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/engine/engine.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::engine {
namespace {

using ovik_kl::testing::TempDir;

struct ReplicaEngine {
  TempDir dir;
  std::shared_ptr<Engine> engine;
};

std::unique_ptr<ReplicaEngine> open_replica_engine(bool with_surface = true) {
  auto opened = std::make_unique<ReplicaEngine>();
  core::BootOptions options;
  auto now = std::make_shared<js::EpochMs>(1705312800000);
  options.clock = [now] { return (*now)++; };
  options.empty_start = true;
  if (with_surface) options.attach_surface = d2::surface_attach();
  std::string lock_path = opened->dir.file("log.jsonl.lock");
  auto lock = core::fsl::acquire_ledger_lock(lock_path);
  EXPECT_TRUE(lock.has_value());
  auto runtime = core::boot(opened->dir.path().string(), options, false);
  EXPECT_TRUE(runtime.has_value()) << runtime.error().display();
  opened->engine = Engine::create(std::move(*runtime), std::move(*lock), lock_path, nullptr);
  return opened;
}

// The whole answer of a view as one text: the served view's JSON and the conflicts.
std::string replica_view_text(const std::expected<d2::EngineView, EngineError>& view) {
  if (!view) return "error: " + view.error().display();
  std::string text = js::js_stringify(d2::served_view_json(view->view));
  for (const d2::ConflictRecord& conflict : view->conflicts) text += "\nconflict " + conflict.conflict_ref;
  return text;
}

template <class Answer>
void expect_same_answer(const std::expected<Answer, EngineError>& replica,
                        const std::expected<Answer, EngineError>& live) {
  ASSERT_EQ(replica.has_value(), live.has_value());
  if (replica) {
    EXPECT_TRUE(*replica == *live);
  } else {
    EXPECT_EQ(replica.error().display(), live.error().display());
  }
}

struct LiveAnswers {
  std::expected<d2::EngineView, EngineError> view;
  std::expected<d2::SearchResult, EngineError> search;
  std::expected<d2::ArtifactSource, EngineError> source;
  std::uint64_t rows = 0;
};

// The reads as the engine answered them before the replica: over the live runtime,
// under the engine lock.
LiveAnswers live_answers(Engine& engine, std::string_view query, std::string_view artifact) {
  std::optional<LiveAnswers> answers;
  engine.engine_lock_run([&](core::KlRuntime& runtime) {
    answers.emplace(LiveAnswers{d2::served_view(runtime), d2::served_search(runtime, query, std::nullopt),
                                d2::served_source(runtime, artifact), runtime.log->count()});
  });
  return std::move(*answers);
}

std::string created_of(const std::expected<ActResult, EngineError>& result) {
  if (!result) return "";
  js::ValueView created = result->answer.if_contains("created");
  return created != nullptr && created->is_string() ? std::string(created->as_string()) : "";
}

struct ReplicaStep {
  std::string_view label;
  // The act, given the "created" answers of the steps before it.
  std::function<Act(const std::vector<std::string>& created)> act;
};

TEST(ViewReplica, EveryServedReadMatchesTheLiveReadAfterEachWrite) {
  auto opened = open_replica_engine();
  Engine& engine = *opened->engine;
  const std::vector<ReplicaStep> steps = {
      {"a prospect",
       [](const auto&) {
         return Act("create-prospect")
             .text("name", "Ada")
             .text("org", "Harbor Works")
             .list("handles", {"ada@harbor.test"});
       }},
      {"an artifact of it",
       [](const auto& created) {
         return Act("attach-artifact")
             .text("prospect_ref", created.at(0))
             .text("raw_content", "Harbor draft: the numbers by Friday")
             .text("label", "draft");
       }},
      {"a note", [](const auto&) { return Act("create-note").text("title", "Harbor note").text("body", "first"); }},
      {"the note edited",
       [](const auto& created) {
         return Act("edit-note").text("target_id", created.at(2)).text("title", "Harbor note").text("body", "second");
       }},
      {"a meeting", [](const auto&) { return Act("create-meeting").text("title", "Harbor kick-off"); }},
      {"the prospect edited",
       [](const auto& created) {
         return Act("edit-prospect")
             .text("target_id", created.at(0))
             .text("name", "Ada Lovelace")
             .text("org", "Harbor");
       }},
      {"the meeting edited",
       [](const auto& created) {
         return Act("edit-meeting").text("target_id", created.at(4)).text("title", "Harbor review");
       }},
      {"a delegation",
       [](const auto&) {
         return Act("author-delegation")
             .text("grantor", "owner")
             .text("grantee", "harbor-agent")
             .list("operations", {"resolve-conflict"});
       }},
  };

  // Before any write: the replica's first take holds the rows boot wrote.
  EXPECT_EQ(replica_view_text(engine.view()), replica_view_text(live_answers(engine, "harbor", "").view));

  std::vector<std::string> created;
  for (const ReplicaStep& step : steps) {
    SCOPED_TRACE(step.label);
    auto result = engine.act(step.act(created), "owner");
    ASSERT_TRUE(result.has_value()) << result.error().display();
    created.push_back(created_of(result));
    const std::string artifact = created.size() > 1 ? created[1] : "none";

    const LiveAnswers live = live_answers(engine, "harbor", artifact);
    std::uint64_t replica_rows = 0;
    ASSERT_TRUE(engine.view_replica_run([&](core::KlRuntime& replica) { replica_rows = replica.log->count(); }));
    EXPECT_EQ(replica_rows, live.rows);
    EXPECT_EQ(replica_view_text(engine.view()), replica_view_text(live.view));
    expect_same_answer(engine.search("harbor"), live.search);
    expect_same_answer(engine.source(artifact), live.source);
  }
  // The steps reached the view: an edited note, an artifact with its source.
  auto view = engine.view();
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->view.notes.size(), 1u);
  EXPECT_EQ(view->view.notes[0].body, "second");
  ASSERT_EQ(view->view.meetings.size(), 1u);
  EXPECT_EQ(view->view.meetings[0].title, "Harbor review");
  auto source = engine.source(created[1]);
  ASSERT_TRUE(source.has_value()) << source.error().display();
}

// Without a surface every read refuses as the live read does, the empty query first.
TEST(ViewReplica, ReadsWithoutASurfaceRefuseAsTheLiveReads) {
  auto opened = open_replica_engine(false);
  Engine& engine = *opened->engine;
  for (std::string_view query : {"", "harbor"}) {
    SCOPED_TRACE(query);
    const LiveAnswers live = live_answers(engine, query, "d2:artifact:x");
    ASSERT_FALSE(live.view.has_value());
    EXPECT_EQ(replica_view_text(engine.view()), replica_view_text(live.view));
    expect_same_answer(engine.search(query), live.search);
    expect_same_answer(engine.source("d2:artifact:x"), live.source);
  }
  EXPECT_EQ(engine.search("").error().display(), "query: '' cannot be used");
}

// A read holds the replica until the act it waits for is done: the act must not wait
// for the read. If it did, the read would give up after its deadlock guard and the
// act would have found the read in its way.
TEST(ViewReplica, AnActGoesOnWhileAReadHoldsTheReplica) {
  auto opened = open_replica_engine();
  Engine& engine = *opened->engine;
  ASSERT_TRUE(engine.view().has_value());
  const std::uint64_t before = engine.shared_slot();

  std::promise<void> reading;
  std::promise<void> acted;
  std::future<void> act_done = acted.get_future();
  std::uint64_t rows_seen_by_read = 0;
  bool act_done_during_read = false;
  std::thread reader([&] {
    auto ran = engine.view_replica_run([&](core::KlRuntime& replica) {
      rows_seen_by_read = replica.log->count();
      reading.set_value();
      act_done_during_read = act_done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    });
    EXPECT_TRUE(ran.has_value());
  });
  reading.get_future().wait();
  auto granted = engine.act(
      Act("author-delegation").text("grantor", "owner").text("grantee", "agent").list("operations", {"create-object"}),
      "owner");
  acted.set_value();
  reader.join();

  ASSERT_TRUE(granted.has_value()) << granted.error().display();
  EXPECT_TRUE(act_done_during_read);
  // The read's snapshot was taken before the act; the next read holds the act's rows.
  EXPECT_EQ(rows_seen_by_read, before);
  std::uint64_t rows_after = 0;
  ASSERT_TRUE(engine.view_replica_run([&](core::KlRuntime& replica) { rows_after = replica.log->count(); }));
  EXPECT_EQ(rows_after, engine.shared_slot());
  EXPECT_GT(rows_after, before);
}

}  // namespace
}  // namespace ovik_kl::engine
