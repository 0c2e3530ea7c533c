// The engine holds one served view per ledger position: readers at one position share
// it, a read after an append gets a view with that append, a view a reader holds stays
// as it was while the ledger moves on, and a stopped engine answers no read.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kl/d2/served/served_access.hpp"
#include "kl/engine/engine.hpp"
#include "kl/engine/tests/support/test_engine.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::engine {
namespace {

using HeldHandle = std::shared_ptr<const d2::HeldView>;

std::string held_text(const HeldHandle& held) {
  return std::to_string(held->rows) + " " + js::js_stringify(d2::served_view_json(held->view.view));
}

HeldHandle held_now(Engine& engine) {
  auto held = engine.held_view();
  if (!held) throw std::runtime_error("held view: " + held.error().display());
  return *held;
}

void stop_held_engine(Engine& engine) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, engine.stop(), boost::asio::detached);
  io.run();
}

TEST(HeldView, OneViewAPositionSharedByItsReadersAndKeptByThemAsTheLedgerMoves) {
  testing::TestEngine opened;
  Engine& engine = *opened.engine;
  const HeldHandle first = held_now(engine);
  const std::string first_text = held_text(first);

  ASSERT_TRUE(engine.act(Act("track-project").text("label", "Apollo"), "owner"));
  // Eight readers after the append: one build, and each gets the view with the append.
  std::vector<std::future<HeldHandle>> readers;
  for (int reader = 0; reader < 8; ++reader) {
    readers.push_back(std::async(std::launch::async, [&engine] { return held_now(engine); }));
  }
  std::vector<HeldHandle> after;
  for (auto& reader : readers) after.push_back(reader.get());

  std::string seen;
  for (const HeldHandle& held : after) {
    seen += (held == after.front() ? "same " : "other ") + std::to_string(held->rows) + " ";
  }
  seen += held_now(engine) == after.front() ? "kept" : "rebuilt";
  std::string expected;
  for (int reader = 0; reader < 8; ++reader) expected += "same " + std::to_string(engine.shared_slot()) + " ";
  EXPECT_EQ(seen, expected + "kept");
  EXPECT_NE(after.front(), first);
  EXPECT_NE(held_text(after.front()).find("\"slug\":\"apollo\""), std::string::npos);
  // The view a reader still holds is the one it was given.
  EXPECT_EQ(held_text(first), first_text);
}

// A view no reader holds is let go once a newer one replaces it, off the reader's path;
// whatever is still to be let go when the engine goes is let go with it: none outlives it.
TEST(HeldView, ReplacedViewsNoReaderHoldsAreLetGoByTheTimeTheEngineIsGone) {
  std::vector<std::weak_ptr<const d2::HeldView>> replaced;
  HeldHandle kept;
  {
    testing::TestEngine opened;
    Engine& engine = *opened.engine;
    for (const char* label : {"Apollo", "Borealis", "Cygnus"}) {
      replaced.push_back(held_now(engine));
      ASSERT_TRUE(engine.act(Act("track-project").text("label", label), "owner"));
    }
    kept = held_now(engine);
  }
  std::string letgo;
  for (const auto& view : replaced) letgo += view.expired() ? "gone " : "held ";
  EXPECT_EQ(letgo, "gone gone gone ");
  // The view the reader took last is its own to keep.
  EXPECT_NE(held_text(kept).find("\"slug\":\"cygnus\""), std::string::npos);
}

TEST(HeldView, AStoppedEngineAnswersNoReadFromTheViewItHolds) {
  testing::TestEngine opened;
  Engine& engine = *opened.engine;
  ASSERT_TRUE(engine.held_view());
  stop_held_engine(engine);
  auto refusal = [](const auto& answer) { return answer ? std::string("answered") : answer.error().display(); };
  std::string refusals;
  refusals += refusal(engine.held_view()) + "\n";
  refusals += refusal(engine.view()) + "\n";
  refusals += refusal(engine.search("deck")) + "\n";
  refusals += refusal(engine.source("m1"));
  EXPECT_EQ(refusals, "the engine is stopped\nthe engine is stopped\nthe engine is stopped\nthe engine is stopped");
}

}  // namespace
}  // namespace ovik_kl::engine
