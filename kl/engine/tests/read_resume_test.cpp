// A staged read cut off half-way, by a kill or by the engine's stop, and started again
// on the ledger it left: the second read takes every answer the first one recorded from
// the ledger, asks the model only for the batches it never had answered, writes no row
// that repeats one already standing under its key, and leaves the served view exactly
// as a read that was never cut off leaves it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/engine/engine.hpp"
#include "kl/engine/tests/support/resume_mailbox.hpp"
#include "kl/engine/tests/support/resume_read.hpp"
#include "kl/engine/tests/support/still_engine.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::engine {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// 24 batches of one thread each: 72 stage calls.
constexpr std::size_t kResumeMails = 96;

// An engine over the ledger in `folder` (made empty when there is none), opened as the
// program opens it, with a clock that stands still.
struct ResumeEngine {
  std::shared_ptr<testing::InstantReader> model = std::make_shared<testing::InstantReader>();
  std::shared_ptr<d2::IngestDoor> door = std::make_shared<d2::IngestDoor>();
  std::shared_ptr<Engine> engine;

  explicit ResumeEngine(const std::filesystem::path& folder)
      : engine(testing::open_engine(
            folder, testing::still_boot_options(door, std::make_shared<testing::UnsyncedOps>(), model))) {}

  void ingest_mailbox() {
    auto ingested = testing::ingest_resume_mailbox(*engine, kResumeMails, 50);
    if (!ingested) throw std::runtime_error(ingested.error());
  }

  std::uint64_t rows() {
    std::uint64_t count = 0;
    engine->engine_lock_run([&](core::KlRuntime& runtime) { count = runtime.log->count(); });
    return count;
  }

  // The staged read as the follow-up pass starts it, on an io_context of its own; the
  // model's hook may post work (the engine's stop) onto `io`.
  std::expected<d2::ReadOutcome, std::string> read(asio::io_context& io) { return testing::run_staged_read(engine, io); }

  // The served view as one JSON line per member and per element of a list member.
  std::vector<std::string> view_lines() {
    std::vector<std::string> lines;
    engine->engine_lock_run([&](core::KlRuntime& runtime) {
      auto view = d2::served_view(runtime);
      if (!view) throw std::runtime_error("the served view failed");
      for (const auto& [name, value] : d2::served_view_json(view->view)) {
        lines.push_back(std::string(name));
        if (!value.is_array()) {
          lines.push_back("  " + js::js_stringify(value));
          continue;
        }
        for (const json::value& element : value.as_array()) lines.push_back("  " + js::js_stringify(element));
      }
    });
    return lines;
  }

  // The keys of the rows from the `from`-th on whose content (all but the sequence
  // number, the hashes and the time written) repeats the row before them under their key.
  std::vector<std::string> repeated_rows(std::uint64_t from) {
    auto content = [](const core::fsl::StoredRow& row) {
      json::object fields = json::parse(js::js_stringify(row)).as_object();
      for (std::string_view system : {"_seq", "_prev_hash", "_hash", "_created_at"}) fields.erase(system);
      return js::js_stringify(fields);
    };
    std::vector<std::string> repeated;
    engine->engine_lock_run([&](core::KlRuntime& runtime) {
      const std::vector<core::fsl::SharedRow>& rows = runtime.log->rows();
      for (std::size_t i = from; i < rows.size(); ++i) {
        const std::span<const core::fsl::SharedRow> history =
            runtime.log->index().rows_for_key(core::fsl::row_key(*rows[i]));
        for (std::size_t at = 1; at < history.size(); ++at) {
          if (history[at] != rows[i]) continue;
          if (content(*history[at - 1]) == content(*rows[i])) repeated.emplace_back(core::fsl::row_key(*rows[i]));
        }
      }
    });
    return repeated;
  }
};

// The first line where the two views part, with both sides; empty when they are equal.
std::string first_difference(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  std::string member;
  for (std::size_t i = 0; i < std::max(expected.size(), actual.size()); ++i) {
    const std::string left = i < expected.size() ? expected[i] : "(nothing)";
    const std::string right = i < actual.size() ? actual[i] : "(nothing)";
    if (!left.starts_with(' ')) member = left;
    if (left != right) return "in " + member + ":\n  uninterrupted: " + left + "\n  resumed:       " + right;
  }
  return {};
}

enum class CutOff { kill, stop };

TEST(ReadResume, AReadCutOffAtHalfEndsAsAnUninterruptedReadAndAsksOnlyForTheRest) {
  // The uninterrupted read, whose ledger file is copied as a kill would leave it when
  // half of its calls have been asked.
  ovik_kl::testing::TempDir whole_folder;
  ResumeEngine whole(whole_folder.path());
  whole.ingest_mailbox();
  constexpr std::size_t kHalf = 3 * kResumeMails / testing::kResumeThreadMails / 2;
  ovik_kl::testing::TempDir killed_folder;
  whole.model->on_call = [&](std::size_t number) {
    if (number != kHalf) return;
    whole.engine->engine_lock_run([&](core::KlRuntime&) {
      std::filesystem::copy_file(whole_folder.path() / "log.jsonl", killed_folder.path() / "log.jsonl");
    });
  };
  {
    asio::io_context io;
    auto read = whole.read(io);
    ASSERT_TRUE(read.has_value()) << read.error();
  }
  const std::size_t whole_calls = whole.model->calls();
  ASSERT_EQ(whole_calls, 2 * kHalf);
  const std::vector<std::string> whole_view = whole.view_lines();

  std::vector<std::size_t> resumed_calls;
  for (CutOff cut_off : {CutOff::kill, CutOff::stop}) {
    SCOPED_TRACE(cut_off == CutOff::kill ? "killed" : "stopped");
    ovik_kl::testing::TempDir stopped_folder;
    const std::filesystem::path& folder = cut_off == CutOff::kill ? killed_folder.path() : stopped_folder.path();
    if (cut_off == CutOff::stop) {
      // The same read on a ledger of its own, stopped as the program's interrupt stops
      // the engine when half of its calls have been asked.
      ResumeEngine stopped(folder);
      stopped.ingest_mailbox();
      // From its call after the half on the model answers nothing, as a busy model does,
      // and the stop comes while those calls wait.
      asio::io_context io;
      stopped.model->silent_from = kHalf + 1;
      stopped.model->on_call = [&](std::size_t number) {
        if (number != kHalf + 1) return;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              asio::steady_timer settle(io, std::chrono::milliseconds(100));
              co_await settle.async_wait(asio::use_awaitable);
              co_await stopped.engine->stop();
            },
            asio::detached);
      };
      EXPECT_FALSE(stopped.read(io).has_value());
    }

    ResumeEngine again(folder);
    const std::uint64_t rows_before = again.rows();
    {
      asio::io_context io;
      auto read = again.read(io);
      ASSERT_TRUE(read.has_value()) << read.error();
    }
    resumed_calls.push_back(again.model->calls());
    EXPECT_LE(again.model->calls() * 10, whole_calls * 6);
    EXPECT_EQ(first_difference(whole_view, again.view_lines()), "");
    EXPECT_EQ(again.repeated_rows(rows_before), std::vector<std::string>{});
  }
  std::printf("model calls: uninterrupted %zu, after the kill %zu, after the stop %zu\n", whole_calls,
              resumed_calls.at(0), resumed_calls.at(1));
}

}  // namespace
}  // namespace ovik_kl::engine
