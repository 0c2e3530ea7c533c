// A read of 1,000 mails cut off at half, by a kill and by Ctrl-C, with the real `zelto`
// on named folders and an instant loopback model: the next `zelto ingest` of the same
// file asks the model only for the batches whose answers the ledger does not hold, and
// the served view it leaves is, byte for byte, the one of an ingest never cut off.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <boost/json.hpp>

#include "app/src/bin/zelto/tests/support/resume_flow.hpp"
#include "kl/engine/tests/support/resume_mailbox.hpp"

namespace zelto::cli {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ovik_kl::engine::testing::resume_answer;
using ovik_kl::engine::testing::resume_mail;
using testing::FastRoot;
using testing::first_difference;
using testing::ResumeFlow;
using testing::tail_of;
using testing::ZeltoExit;

constexpr std::size_t kMails = 1000;
// One batch per thread of four mails, three stage calls per batch.
constexpr std::size_t kReadCalls = 3 * kMails / ovik_kl::engine::testing::kResumeThreadMails;

TEST(ReadResumeBinary, AnIngestKilledOrInterruptedAtHalfItsReadEndsAsAnUninterruptedOneOnTheNextRun) {
  const FastRoot root;
  const fs::path file = root.path() / "mails.jsonl";
  std::ofstream(file) << testing::resume_ingest_text(kMails, resume_mail);

  ResumeFlow whole(root.path() / "whole", resume_answer);
  ResumeFlow killed(root.path() / "killed", resume_answer);
  ResumeFlow interrupted(root.path() / "interrupted", resume_answer);
  const auto started = std::chrono::steady_clock::now();

  // The three first runs side by side; the two that are cut off get their signal as the
  // server receives the read call at half.
  auto whole_run = std::async(std::launch::async, [&] { return whole.ingest(file); });
  auto killed_run = std::async(std::launch::async, [&] { return killed.ingest(file, SIGKILL, kReadCalls / 2); });
  auto interrupted_run =
      std::async(std::launch::async, [&] { return interrupted.ingest(file, SIGINT, kReadCalls / 2); });
  const ZeltoExit whole_exit = whole_run.get();
  const ZeltoExit killed_exit = killed_run.get();
  const ZeltoExit interrupted_exit = interrupted_run.get();
  ASSERT_EQ(whole_exit.code, 0) << tail_of(whole_exit.err);
  EXPECT_EQ(whole.read_calls(), kReadCalls);
  EXPECT_EQ(killed_exit.code, 128 + SIGKILL) << tail_of(killed_exit.err);
  EXPECT_EQ(interrupted_exit.code, 130) << tail_of(interrupted_exit.err);
  const std::size_t whole_calls = whole.read_calls();
  const std::size_t whole_other_calls = whole.other_calls();

  // The same command again on each ledger that was cut off.
  auto killed_again = std::async(std::launch::async, [&] { return killed.ingest(file); });
  auto interrupted_again = std::async(std::launch::async, [&] { return interrupted.ingest(file); });
  const std::string whole_view = whole.view();
  const ZeltoExit killed_again_exit = killed_again.get();
  const ZeltoExit interrupted_again_exit = interrupted_again.get();
  ASSERT_EQ(killed_again_exit.code, 0) << tail_of(killed_again_exit.err);
  ASSERT_EQ(interrupted_again_exit.code, 0) << tail_of(interrupted_again_exit.err);

  for (ResumeFlow* flow : {&killed, &interrupted}) {
    SCOPED_TRACE(flow == &killed ? "killed" : "interrupted");
    EXPECT_LE(flow->read_calls() * 10, whole_calls * 6) << flow->read_calls() << " of " << whole_calls;
    const std::string view = flow->view();
    if (view == whole_view) continue;
    const std::string where = first_difference(json::parse(whole_view), json::parse(view), "view");
    ADD_FAILURE() << "the served views differ: " << (where.empty() ? "in member order or number text" : where);
  }
  std::printf("read calls: uninterrupted %zu (and %zu other calls), after the kill %zu, after the interrupt %zu; "
              "%.1f s\n",
              whole_calls, whole_other_calls, killed.read_calls(), interrupted.read_calls(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace
}  // namespace zelto::cli
