// Ctrl-C and SIGTERM through the real `zelto`, end to end: the ledger folder on disk,
// the model a loopback server. An interrupt at any moment of an ingest ends with 130 and
// "zelto: interrupted" as the very last line of both streams (never an abort), leaves a
// ledger whose chain holds and whose lock the next process takes at once; during the
// read of a model that answers it ends well inside the stop's bound; with a model
// that never answers the process is gone within the stop's bound, starts no model call
// after the signal, and a second signal ends it at once.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/src/bin/zelto/tests/support/dispatch_support.hpp"
#include "app/src/lib/tests/support/flock_holder.hpp"
#include "app/src/bin/zelto/tests/support/two_mail_gmail.hpp"
#include "app/src/bin/zelto/tests/support/zelto_process.hpp"
#include "connectors/email/tests/gmail_batch_support.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/claims/prompts.hpp"

// A named namespace of its own: the suite is built in unity batches with the other tests.
namespace zelto::cli::interrupt_end_to_end {
namespace {

namespace fs = std::filesystem;
namespace et = zelto::email::testing;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::SpawnedZelto;
using testing::ZeltoEnv;
using testing::ZeltoExit;
using testing::ZeltoStreams;
using zelto::testing::FakeHttpServer;
using zelto::testing::RecordedRequest;
using zelto::testing::ScriptedAnswer;

constexpr std::string_view kOwner = "owner@example.com";
constexpr std::string_view kInterruptedText = "zelto: interrupted";

// `count` mails of the owner's work from a handful of senders, as one ingest file.
std::string work_mail_lines(std::size_t count) {
  static constexpr std::string_view kSenders[] = {"ann@example.com", "bo@example.org", "cy@example.net",
                                                  "di@example.com", "ed@example.org"};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view sender = kSenders[i % std::size(kSenders)];
    text += fmt::format(
        R"({{"kind":"email","label":"Launch note {0}","content":"Note {0}: the launch review moves to week {1}; )"
        R"(I will send the figures by Friday.","participants":[["{2}","from"],["{3}","to"]],)"
        R"("sourceRef":["file","m-{0}",null]}})"
        "\n",
        i, i % 52 + 1, sender, kOwner);
  }
  return text;
}

ScriptedAnswer stage_answer(std::string content) {
  return ScriptedAnswer{200,
                        {{"Content-Type", "application/json"}},
                        ovik_kl::ai::testing::chat_answer(content, ovik_kl::ai::testing::usage_text(900, 40))};
}

// The staged read's three stages, each answered at once with nothing found.
std::optional<ScriptedAnswer> nothing_found(const RecordedRequest& request) {
  const auto texts = ovik_kl::ai::testing::chat_texts(request);
  if (!texts) return std::nullopt;
  if (texts->system == ovik_kl::d2::identity_system_text()) return stage_answer(R"({"markers":[],"merges":[]})");
  if (texts->system == ovik_kl::d2::claims_system_text()) return stage_answer(R"({"claims":[]})");
  if (texts->system == ovik_kl::d2::joins_system_text()) return stage_answer(R"({"joins":[],"contradictions":[]})");
  return std::nullopt;
}

// A home of the run's own, no session bus, no keyring; the model through AI_HOST.
ZeltoEnv tool_environment(const fs::path& root, const FakeHttpServer& model) {
  return {{"PATH", "/usr/bin:/bin"},
          {"HOME", (root / "home").string()},
          {"TZ", "UTC"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
          {"AI_HOST", model.url("")}};
}

std::vector<std::string> on_folder(const fs::path& root, std::vector<std::string> words) {
  std::vector<std::string> all{"--work-dir", (root / "w").string(), "--state-db", (root / "s.db").string()};
  all.insert(all.end(), words.begin(), words.end());
  return all;
}

fs::path ledger_of(const fs::path& root) { return root / "w" / "kl"; }

std::string last_line(const std::string& text) {
  const auto lines = testing::lines_of(text);
  return lines.empty() ? std::string() : lines.back();
}

// Why the ledger's chain does not hold, or none when it does.
std::optional<std::string> chain_fault(const fs::path& ledger) {
  auto opened = ovik_kl::core::fsl::FslLog::open_read_only((ledger / "log.jsonl").string());
  if (!opened) return "the ledger does not open: " + opened.error().display();
  ovik_kl::core::fsl::FslLog log(std::move(*opened));
  auto verified = log.verify_chain();
  if (!verified) return "the chain breaks: " + verified.error().reason;
  return std::nullopt;
}

// Why a fresh `zelto` does not open the ledger writable at once, or none when it does.
std::optional<std::string> reopen_fault(const fs::path& root, const FakeHttpServer& model) {
  SpawnedZelto health(on_folder(root, {"--keyless", "--quiet", "health"}), tool_environment(root, model));
  const std::optional<ZeltoExit> ended = health.finish_within(std::chrono::minutes(1));
  if (!ended) return std::string("health did not end within a minute");
  const std::string writable = "runtime       " + ledger_of(root).string() + " (read-write)\n";
  if (ended->code != 0 || !ended->out.starts_with(writable)) {
    return fmt::format("health exited {} with\n{}{}", ended->code, ended->out, ended->err);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Ctrl-C at spread moments of an ingest of a thousand mails.

constexpr std::size_t kSpreadMails = 1000;
constexpr std::size_t kSpreadBatches = 10;  // of 100 mails each
constexpr std::size_t kSpreadTries = 50;
constexpr std::size_t kSpreadReadTries = 20;  // the rest in the batch phase
constexpr std::size_t kSpreadAtOnce = 8;

// Where one try sends its Ctrl-C: right after the batch line `batch_line` was printed
// (the next batch is being stored then), or once the model has been asked `requests`
// times (the read of the stored mail); then `extra` later.
struct SpreadMoment {
  std::size_t batch_line = 0;
  std::size_t requests = 0;
  milliseconds extra{0};
};

// The read's moments come first: their tries last longest, so the parallel tries end
// together.
std::vector<SpreadMoment> spread_moments() {
  std::vector<SpreadMoment> moments;
  for (std::size_t i = 0; i < kSpreadTries; ++i) {
    SpreadMoment moment;
    moment.extra = milliseconds(static_cast<int>(i % 5) * 15);
    if (i < kSpreadReadTries) {
      // Spread over the read's first stretch: a read of this mail asks far more often.
      moment.requests = 1 + i * 15;
    } else {
      moment.batch_line = i % (kSpreadBatches - 1) + 1;
    }
    moments.push_back(moment);
  }
  return moments;
}

std::string moment_text(const SpreadMoment& moment) {
  return moment.batch_line != 0 ? fmt::format("after batch {} +{} ms", moment.batch_line, moment.extra.count())
                                : fmt::format("after {} model calls +{} ms", moment.requests, moment.extra.count());
}

// One try in a folder of its own with a model server of its own: what went wrong, or
// none.
std::optional<std::string> interrupt_one_ingest(const SpreadMoment& moment, const fs::path& mails,
                                                const fs::path& root) {
  FakeHttpServer model;
  model.set_responder(nothing_found);
  model.set_default_answer({400, {{"Content-Type", "text/plain"}}, "no answer for this call"});
  SpawnedZelto ingest(on_folder(root, {"ingest", mails.string(), "--handle", std::string(kOwner)}),
                      tool_environment(root, model), ZeltoStreams::merged);
  const std::string batch_text = fmt::format("batch {}/{}:", moment.batch_line, kSpreadBatches);
  const bool came = ingest.wait_until(
      [&] {
        return moment.batch_line != 0 ? ingest.out_so_far().find(batch_text) != std::string::npos
                                      : model.request_count() >= moment.requests;
      },
      std::chrono::minutes(3));
  if (!came) return "the moment never came; the ingest printed\n" + ingest.out_so_far();
  ingest.wait_until([] { return false; }, moment.extra);
  ingest.signal(SIGINT);
  const std::optional<ZeltoExit> ended = ingest.finish_within(std::chrono::minutes(1));
  if (!ended) return std::string("still running a minute after the signal");
  if (ended->code != 130 || last_line(ended->out) != kInterruptedText) {
    return fmt::format("exit {}; the streams ended\n{}", ended->code, ended->out);
  }
  if (auto fault = chain_fault(ledger_of(root))) return fault;
  return reopen_fault(root, model);
}

TEST(InterruptEndToEnd, ACtrlCAtAnyMomentOfAnIngestEndsWith130AndLeavesAWholeLedgerFreeToOpen) {
  ovik_kl::testing::TempDir dir;
  const fs::path mails = dir.path() / "mails.jsonl";
  ovik_kl::testing::write_file(mails.string(), work_mail_lines(kSpreadMails));
  const std::vector<SpreadMoment> moments = spread_moments();

  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < kSpreadAtOnce; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < moments.size(); i = next++) {
        const fs::path root = dir.path() / fmt::format("try-{}", i);
        fs::create_directories(root);
        std::optional<std::string> fault = interrupt_one_ingest(moments[i], mails, root);
        if (!fault) continue;
        std::lock_guard lock(mutex);
        failures.push_back(fmt::format("try {} ({}): {}", i, moment_text(moments[i]), *fault));
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------
// Ctrl-C at spread moments of the read, with a model that answers every call at once: an
// answer that arrives as the stop comes must not leave its call waiting, which would hold
// the command until the stop's bound gave up on the read (about ten seconds).

constexpr std::size_t kReadMails = 300;
constexpr std::size_t kReadTries = 30;
constexpr std::size_t kReadAtOnce = 10;
// Far below the stop's bound and its grace: a try that takes this long waited on a call.
constexpr auto kReadStopLimit = std::chrono::seconds(5);

// Once the model has been asked `requests` times, then `extra` later.
SpreadMoment read_moment(std::size_t i) {
  SpreadMoment moment;
  moment.requests = 1 + i * 4;
  moment.extra = milliseconds(static_cast<int>(i % 6) * 7);
  return moment;
}

std::optional<std::string> interrupt_one_read(const SpreadMoment& moment, const fs::path& mails, const fs::path& root) {
  FakeHttpServer model;
  model.set_responder(nothing_found);
  model.set_default_answer({400, {{"Content-Type", "text/plain"}}, "no answer for this call"});
  SpawnedZelto ingest(on_folder(root, {"ingest", mails.string(), "--handle", std::string(kOwner)}),
                      tool_environment(root, model), ZeltoStreams::merged);
  if (!ingest.wait_until([&] { return model.request_count() >= moment.requests; }, std::chrono::minutes(3)))
    return "the moment never came; the ingest printed\n" + ingest.out_so_far();
  ingest.wait_until([] { return false; }, moment.extra);
  ingest.signal(SIGINT);
  const auto signalled = Clock::now();
  const std::optional<ZeltoExit> ended = ingest.finish_within(std::chrono::minutes(1));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - signalled);
  if (!ended) return std::string("still running a minute after the signal");
  if (ended->code != 130 || last_line(ended->out) != kInterruptedText)
    return fmt::format("exit {}; the streams ended\n{}", ended->code, ended->out);
  if (took >= kReadStopLimit) return fmt::format("gone {} ms after the signal", took.count());
  return std::nullopt;
}

TEST(InterruptEndToEnd, ACtrlCDuringTheReadOfAnAnsweringModelEndsWith130WellInsideTheStopsBound) {
  ovik_kl::testing::TempDir dir;
  const fs::path mails = dir.path() / "mails.jsonl";
  ovik_kl::testing::write_file(mails.string(), work_mail_lines(kReadMails));

  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < kReadAtOnce; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < kReadTries; i = next++) {
        const fs::path root = dir.path() / fmt::format("read-try-{}", i);
        fs::create_directories(root);
        const SpreadMoment moment = read_moment(i);
        std::optional<std::string> fault = interrupt_one_read(moment, mails, root);
        if (!fault) continue;
        std::lock_guard lock(mutex);
        failures.push_back(fmt::format("try {} ({}): {}", i, moment_text(moment), *fault));
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------
// A model that takes every request and never answers.

enum class StalledCommand { ingest, refine, sources_sync };

struct StallCase {
  std::string_view name;
  StalledCommand command;
  int signal;
  bool second_ctrl_c;  // a second Ctrl-C 0.2 s after the first
  int code;
  // Whether the signal ends the command with the interrupt line; one Ctrl-C while a
  // sync's run goes stops the run instead, which then ends cancelled.
  bool interrupted;
};

class StalledModel : public ::testing::Test {
 protected:
  StalledModel() {
    cloud.set_responder(testing::gmail_token_cloud_answer);
    gmail.set_responder([](const RecordedRequest& request) {
      return testing::two_mail_gmail_answer(request, "Review", "I will send the review notes on Friday", ".");
    });
  }

  ZeltoEnv environment(const FakeHttpServer& ai) const {
    ZeltoEnv env = tool_environment(root, ai);
    env["ZELTO_SESSION_BEARER"] = "tok";
    env["CLOUD_AUTH_URL"] = cloud.url("");
    env["GMAIL_API_BASE"] = gmail.url("");
    return env;
  }

  // The command of the case, started; for refine, a ledger whose mail an earlier read
  // could not read (its model refused), which the refine's open takes up again.
  std::unique_ptr<SpawnedZelto> start(StalledCommand command, const FakeHttpServer& model) {
    const fs::path mails = root / "mails.jsonl";
    ovik_kl::testing::write_file(mails.string(), work_mail_lines(30));
    std::vector<std::string> words{"ingest", mails.string(), "--handle", std::string(kOwner)};
    if (command == StalledCommand::refine) {
      FakeHttpServer refusing;
      refusing.set_default_answer({400, {{"Content-Type", "text/plain"}}, "no answer for this call"});
      SpawnedZelto(on_folder(root, words), environment(refusing)).finish();
      words = {"refine"};
    }
    if (command == StalledCommand::sources_sync) words = {"sources", "sync"};
    return std::make_unique<SpawnedZelto>(on_folder(root, words), environment(model), ZeltoStreams::merged);
  }

  // Reads the process's streams until the model has taken a request and no further one
  // came for a while: every call the command makes now waits on the model (a sync's run
  // waits in its last stage for the read of what it stored).
  static bool wait_until_stalled(SpawnedZelto& process, const FakeHttpServer& model) {
    if (!process.wait_until([&] { return model.request_count() >= 1; }, std::chrono::minutes(3))) return false;
    for (std::size_t seen = 0; seen != model.request_count();) {
      seen = model.request_count();
      process.wait_until([] { return false; }, milliseconds(400));
    }
    return true;
  }

  ovik_kl::testing::TempDir dir;
  const fs::path root = dir.path();
  FakeHttpServer cloud;
  FakeHttpServer gmail;
};

TEST_F(StalledModel, AnInterruptEndsTheCommandWithinTheStopsBoundAndASecondCtrlCAtOnce) {
  const StallCase cases[] = {
      {"ingest, Ctrl-C", StalledCommand::ingest, SIGINT, false, 130, true},
      {"ingest, SIGTERM", StalledCommand::ingest, SIGTERM, false, 130, true},
      {"ingest, two Ctrl-C", StalledCommand::ingest, SIGINT, true, 130, true},
      {"refine, Ctrl-C", StalledCommand::refine, SIGINT, false, 130, true},
      {"refine, two Ctrl-C", StalledCommand::refine, SIGINT, true, 130, true},
      {"sources sync, Ctrl-C", StalledCommand::sources_sync, SIGINT, false, 0, false},
      {"sources sync, two Ctrl-C", StalledCommand::sources_sync, SIGINT, true, 130, true},
  };
  for (const StallCase& stall : cases) {
    SCOPED_TRACE(stall.name);
    fs::remove_all(root / "w");
    fs::remove(root / "s.db");
    FakeHttpServer model;
    model.set_default_answer(ScriptedAnswer{.silent = true});
    std::unique_ptr<SpawnedZelto> process = start(stall.command, model);
    ASSERT_TRUE(wait_until_stalled(*process, model)) << process->out_so_far();
    const std::size_t asked = model.request_count();

    process->signal(stall.signal);
    const auto signalled = Clock::now();
    auto last_signal = signalled;
    if (stall.second_ctrl_c) {
      process->wait_until([] { return false; }, milliseconds(200));
      process->signal(SIGINT);
      last_signal = Clock::now();
    }
    const std::optional<ZeltoExit> ended = process->finish_within(std::chrono::minutes(1));
    const auto gone = Clock::now();
    ASSERT_TRUE(ended) << "still running a minute after the signal:\n" << process->out_so_far();

    EXPECT_EQ(ended->code, stall.code) << ended->out;
    if (stall.interrupted) {
      // Both streams in the order written: nothing came after the interrupt line.
      EXPECT_EQ(last_line(ended->out), kInterruptedText) << ended->out;
    } else {
      const auto lines = testing::lines_of(ended->out);
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("done ") && line.ends_with(" cancelled");
      })) << ended->out;
    }
    EXPECT_EQ(model.request_count(), asked) << "model calls started after the signal";
    if (stall.second_ctrl_c) {
      EXPECT_LT(gone - last_signal, std::chrono::seconds(1)) << "gone after the second Ctrl-C";
    } else {
      EXPECT_LT(gone - signalled, std::chrono::seconds(12)) << "gone after the signal";
    }
  }
}

// ---------------------------------------------------------------------------------------
// A Ctrl-C while the ledger opens.

TEST(InterruptEndToEnd, ACtrlCWhileTheLedgerOpensEndsWith130AtOnce) {
  ovik_kl::testing::TempDir dir;
  const fs::path root = dir.path();
  FakeHttpServer model;
  // A ledger file that is a FIFO nobody writes: reading it waits for good.
  fs::create_directories(ledger_of(root));
  ASSERT_EQ(::mkfifo((ledger_of(root) / "log.jsonl").c_str(), 0600), 0);
  const std::string lock_file = (ledger_of(root) / "log.jsonl.lock").string();

  SpawnedZelto stats(on_folder(root, {"--keyless", "stats"}), tool_environment(root, model), ZeltoStreams::merged);
  // Once the ledger lock is held the open reads the FIFO; waited for a while at most,
  // should the read come before the lock.
  stats.wait_until(
      [&] { return fs::exists(lock_file) && !zelto::testing::FlockHolder::another_process_can_lock(lock_file); },
      std::chrono::seconds(3));
  stats.signal(SIGINT);
  const auto signalled = Clock::now();
  const std::optional<ZeltoExit> ended = stats.finish_within(std::chrono::minutes(1));
  ASSERT_TRUE(ended) << stats.out_so_far();
  EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(1));
  EXPECT_EQ(ended->code, 130) << ended->out;
  EXPECT_EQ(last_line(ended->out), kInterruptedText) << ended->out;
}

}  // namespace
}  // namespace zelto::cli::interrupt_end_to_end
