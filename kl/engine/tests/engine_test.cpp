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
#include "kl/d2/served/served_access.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/runtime/runtime.hpp"

namespace ovik_kl::engine {
namespace {

using ovik_kl::testing::TempDir;
namespace asio = boost::asio;

core::BootOptions boot_options() {
  core::BootOptions options;
  auto now = std::make_shared<js::EpochMs>(1705312800000);
  options.clock = [now] { return (*now)++; };
  options.empty_start = true;
  options.attach_surface = d2::surface_attach();
  return options;
}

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
    auto taken = core::fsl::acquire_ledger_lock(lock_path);
    EXPECT_TRUE(taken.has_value());
    lock = std::move(*taken);
  } else {
    EXPECT_TRUE(core::boot(opened->dir.path().string(), boot_options(), false).has_value());
  }
  auto runtime = core::boot(opened->dir.path().string(), boot_options(), !writable);
  EXPECT_TRUE(runtime.has_value()) << runtime.error().display();
  opened->engine = Engine::create(std::move(*runtime), std::move(lock), lock_path, nullptr);
  return opened;
}

Act owner_grant(std::string grantee) {
  return std::move(Act("author-delegation").text("grantor", "owner").text("grantee", std::move(grantee)))
      .list("operations", {"create-object"});
}

void stop(Engine& engine) {
  asio::io_context io;
  asio::co_spawn(io, engine.stop(), asio::detached);
  io.run();
}

TEST(Engine, GuardsAnswerInTheirOrder) {
  auto read_only = open_engine(false);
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
  EXPECT_EQ(slot, 127u);
  stop(engine);
  for (std::string text : {engine.stats().error().display(), engine.health().error().display(),
                           engine.provenance().error().display(), engine.act(owner_grant("x"), "owner").error().display(),
                           engine.view().error().display(), engine.search("x").error().display(),
                           engine.source("x").error().display()}) {
    EXPECT_EQ(text, "the engine is stopped");
  }
  EXPECT_EQ(engine.shared_slot(), slot);
  EXPECT_EQ(Engine::actions().size(), 35u);
}

TEST(Engine, ServedReadsRefuseAnEmptyQueryAndAnUnknownArtifactAndCapTheHits) {
  auto opened = open_engine();
  Engine& engine = *opened->engine;
  for (int i = 0; i < 60; ++i) {
    auto created = engine.act(Act("create-note").text("title", fmt::format("Quarterly note {}", i)), "owner");
    ASSERT_TRUE(created.has_value()) << created.error().display();
  }
  EXPECT_EQ(engine.search("").error().display(), "query: '' cannot be used");
  auto hits = engine.search("QUARTERLY");
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->hits.size(), 50u);
  EXPECT_EQ(hits->total, 60u);
  auto spaced = engine.search(" ");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->total, 60u);
  EXPECT_EQ(engine.search("quarterly", 3)->hits.size(), 3u);
  auto view = engine.view();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->view.notes.size(), 60u);
  EXPECT_EQ(engine.source("x").error().display(), "no artifact 'x'");
}

TEST(Engine, ActsGoThroughTheGuardsAndBroadcastTheirRows) {
  auto opened = open_engine();
  Engine& engine = *opened->engine;
  std::uint64_t before = engine.shared_slot();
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
  EXPECT_EQ(grant->key, std::string(granted->answer.at("authored").as_string()));
  EXPECT_EQ(receiver.try_receive().error().kind, ReceiveError::Kind::empty);

  auto denied = engine.act_as_agent(owner_grant("other"), "agent", {"claude", "1.0"});
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().display().starts_with("delegation refused: only the owner delegates onward"));

  auto audit = engine.provenance();
  ASSERT_TRUE(audit.has_value());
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
    for (auto [key, tombstoned] : {std::pair{"a:1", false}, std::pair{"a:2", false}, std::pair{"a:2", true}}) {
      core::fsl::Row row;
      row["_key"] = key;
      row["_schema"] = "article";
      row["_version"] = 1u;
      row["_actor"] = "system";
      row["_created_at"] = "2024-01-15T10:00:00.000Z";
      row["_intent_id"] = "i";
      row["_epistemic"] = "derived";
      for (auto field : {"slug", "title", "tldr", "article", "worker_provider"}) row[field] = "x";
      for (auto field : {"facts", "tags", "source_files"}) row[field] = boost::json::array{};
      for (auto field : {"fact_count", "grounded_fact_count", "size_bytes"}) row[field] = 0u;
      row["tombstoned"] = tombstoned;
      auto appended = core::gate_write(*runtime.log, std::move(row));
      EXPECT_TRUE(appended.has_value()) << appended.error().display();
    }
    return true;
  });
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
        auto wrote = self->act(owner_grant(fmt::format("t{}", attempts.load())), "owner");
        ++attempts;
        if (!wrote) {
          refused_after_stop = true;
          co_return;
        }
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
    });
    ASSERT_TRUE(spawned);
  }
  std::thread driver([&] { io.run_for(std::chrono::seconds(20)); });
  while (attempts < 3) std::this_thread::yield();
  std::atomic<bool> stopped = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await engine->stop();
    stopped = true;
  }, asio::detached);
  while (!stopped) std::this_thread::yield();
  std::uint64_t at_stop = engine->shared_slot();
  io.stop();
  driver.join();
  EXPECT_EQ(engine->shared_slot(), at_stop);
  {
    AsyncThreadScope scope(io.get_executor());
    EXPECT_FALSE(engine->spawn_task([](std::shared_ptr<Engine>) -> asio::awaitable<void> { co_return; }));
  }
  // Nothing reaches the runtime any more, and its ledger refuses rows itself.
  auto late = engine->with_runtime([](core::KlRuntime&) { return 0; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().display(), "the engine is stopped");
}

}  // namespace
}  // namespace ovik_kl::engine
