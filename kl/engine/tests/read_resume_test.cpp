// A staged read cut off half-way, by a kill or by the engine's stop, and started again
// on the ledger it left: the second read takes every answer the first one recorded from
// the ledger, asks the model only for the batches it never had answered, writes no row
// that repeats one already standing under its key, and leaves the served view exactly
// as a read that was never cut off leaves it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/lock.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/follow_up/read_services.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/engine/engine.hpp"
#include "kl/engine/tests/support/resume_mailbox.hpp"
#include "kl/js/stringify.hpp"
#include "kl/runtime/runtime.hpp"

namespace ovik_kl::engine {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// 24 batches of one thread each: 72 stage calls.
constexpr std::size_t kResumeMails = 96;

// Answers every stage at once from the mails of its prompt, counts the calls and hands
// the number of each call to a hook before it answers.
class InstantReader final : public ai::ModelClient {
 public:
  std::function<void(std::size_t)> on_call;
  /// From the call of this number on (0: never) no answer comes.
  std::size_t silent_from = 0;

  std::string name() const override { return "openai"; }
  std::string model() const override { return "instant-reader"; }
  bool is_openai_compatible() const override { return true; }

  asio::awaitable<ai::RawCallResult> call(json::value request) const override {
    std::string system;
    std::string user;
    for (const json::value& message : request.as_object().at("messages").as_array()) {
      const json::object& fields = message.as_object();
      (fields.at("role").as_string() == "system" ? system : user) = std::string(fields.at("content").as_string());
    }
    const std::size_t number = ++calls_;
    if (on_call) on_call(number);
    if (silent_from != 0 && number >= silent_from) {
      // Only the cancellation of the call ends the wait.
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
      co_await never.async_wait(asio::use_awaitable);
    }
    std::optional<std::string> content = testing::resume_answer(system, user);
    if (!content) co_return ai::raw_response_record(400, "no answer for this call");
    co_return ai::raw_response_record(200, ai::testing::chat_answer(*content));
  }

  std::size_t calls() const { return calls_; }

 private:
  mutable std::atomic<std::size_t> calls_{0};
};

// The ledger's writes without their syncs: a kill of the process keeps what it wrote,
// which is all a copy of the file taken between two ledger steps needs.
class UnsyncedOps final : public ovik_kl::testing::ForwardingOps {
 public:
  std::error_code data_sync(int) override { return {}; }
  std::error_code full_sync(int) override { return {}; }
  std::error_code sync_folder(const std::string&) override { return {}; }
};

// An engine over the ledger in `folder` (made empty when there is none), opened as the
// program opens it, with a clock that stands still.
struct ResumeEngine {
  std::shared_ptr<InstantReader> model = std::make_shared<InstantReader>();
  std::shared_ptr<d2::IngestDoor> door = std::make_shared<d2::IngestDoor>();
  std::shared_ptr<Engine> engine;

  explicit ResumeEngine(const std::filesystem::path& folder) {
    core::BootOptions options;
    options.empty_start = true;
    options.clock = [] { return js::EpochMs{1714564800000}; };
    options.follow_up_hook = door;
    options.follow_up_state = door->shared_status();
    options.attach_surface = d2::surface_attach();
    options.model = model;
    options.file_ops = std::make_shared<UnsyncedOps>();
    const std::string lock_path = (folder / "log.jsonl.lock").string();
    auto lock = core::fsl::acquire_ledger_lock(lock_path);
    if (!lock) throw std::runtime_error("the ledger's lock is taken");
    auto runtime = core::boot(folder.string(), options, false);
    if (!runtime) throw std::runtime_error("boot: " + runtime.error().display());
    engine = Engine::create(std::move(*runtime), std::move(*lock), lock_path, model);
  }

  void ingest_mailbox() {
    for (std::size_t first = 0; first < kResumeMails; first += 50) {
      d2::IngestBatch batch;
      batch.source = "gmail";
      batch.owner_handles = {std::string(testing::kResumeOwner)};
      for (std::size_t n = first; n < std::min(kResumeMails, first + 50); ++n) {
        const testing::ResumeMail mail = testing::resume_mail(n);
        d2::EnvelopeValues values;
        values.sent_at = mail.sent_at;
        values.thread_key = mail.thread_key;
        values.source = d2::MailSource{"gmail", mail.id, mail.thread_key};
        values.participants = std::vector<d2::Participant>{{mail.sender_address, d2::AddressHeader::from},
                                                           {std::string(testing::kResumeOwner), d2::AddressHeader::to}};
        batch.mails.push_back(d2::make_ingest_mail("mail", mail.subject, mail.content, std::move(values)));
      }
      auto receipt = engine->ingest_batch(batch);
      if (!receipt) throw std::runtime_error("ingest: " + receipt.error().display());
    }
  }

  std::uint64_t rows() {
    std::uint64_t count = 0;
    engine->engine_lock_run([&](core::KlRuntime& runtime) { count = runtime.log->count(); });
    return count;
  }

  // The staged read as the follow-up pass starts it, on an io_context of its own; the
  // model's hook may post work (the engine's stop) onto `io`.
  std::expected<d2::ReadOutcome, std::string> read(asio::io_context& io) {
    std::optional<ai::WorkerConfig> worker;
    engine->engine_lock_run([&](core::KlRuntime& runtime) { worker = ai::make_worker(runtime); });
    auto start = d2::start_read_operation(d2::make_read_operations());
    auto finished = asio::co_spawn(io, start(engine, *worker, {}), asio::use_future);
    AsyncThreadScope scope(io.get_executor());
    io.run();
    return finished.get();
  }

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
