// A read of 1,000 mails from six recurring correspondents, four of them at one
// organisation, cut off by a kill and by Ctrl-C at a quarter, a half and three quarters
// of its model calls, with the real `zelto` and an instant loopback model; the next
// `zelto ingest` of the same file ends the read. Each such pair of runs must end where
// an ingest that was never cut off ends: the same served view byte for byte, the same
// rows of every kind the read derives in the same order, and, between the two runs, few
// more model calls than the uninterrupted read made.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "app/src/bin/zelto/tests/support/resume_flow.hpp"
#include "kl/engine/tests/support/resume_mailbox.hpp"

namespace zelto::cli {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ovik_kl::engine::testing::recurring_answer;
using ovik_kl::engine::testing::recurring_mail;
using testing::FastRoot;
using testing::first_difference;
using testing::ResumeFlow;
using testing::tail_of;
using testing::ZeltoExit;

constexpr std::size_t kRecurringMails = 1000;
// The uninterrupted read's calls: three stage calls for each of the 250 threads, and a
// second look at each of the 100 batches whose dispatcher sentence no claim states.
constexpr std::size_t kRecurringReadCalls = 850;

// What a run writes about its own work rather than about the mail: the re-run makes its
// own dispatch traces and asks a few calls again, whose prompt, answer, trace and call
// record rows are its own.
const std::set<std::string>& call_trace_kinds() {
  static const std::set<std::string> kinds{"dispatch-trace", "ai-prompt", "ai-response", "ai-trace", "model-call"};
  return kinds;
}

struct Cut {
  const char* name;
  int signal;
  std::size_t at;
};

// The rows of one kind in both ledgers, or the first line where they part.
std::string first_row_difference(const std::string& kind, const std::vector<std::string>& whole,
                                 const std::vector<std::string>& resumed) {
  for (std::size_t i = 0; i < std::min(whole.size(), resumed.size()); ++i) {
    if (whole[i] != resumed[i])
      return kind + " row " + std::to_string(i) + ":\n  " + whole[i].substr(0, 600) + "\n  " + resumed[i].substr(0, 600);
  }
  if (whole.size() != resumed.size())
    return kind + ": " + std::to_string(whole.size()) + " rows against " + std::to_string(resumed.size());
  return {};
}

TEST(ReadResumeCuts, AReadCutByAKillOrCtrlCAtAnyQuarterEndsAsTheUninterruptedReadOnTheNextRun) {
  const FastRoot root;
  const fs::path file = root.path() / "mails.jsonl";
  std::ofstream(file) << testing::resume_ingest_text(kRecurringMails, recurring_mail);
  const auto started = std::chrono::steady_clock::now();

  const std::vector<Cut> cuts{{"SIGKILL at 25%", SIGKILL, kRecurringReadCalls / 4},
                              {"SIGKILL at 50%", SIGKILL, kRecurringReadCalls / 2},
                              {"SIGKILL at 75%", SIGKILL, 3 * kRecurringReadCalls / 4},
                              {"SIGINT at 25%", SIGINT, kRecurringReadCalls / 4},
                              {"SIGINT at 50%", SIGINT, kRecurringReadCalls / 2},
                              {"SIGINT at 75%", SIGINT, 3 * kRecurringReadCalls / 4}};
  ResumeFlow whole(root.path() / "whole", recurring_answer);
  std::vector<std::unique_ptr<ResumeFlow>> flows;
  for (std::size_t i = 0; i < cuts.size(); ++i)
    flows.push_back(std::make_unique<ResumeFlow>(root.path() / ("cut" + std::to_string(i)), recurring_answer));

  // Every first run side by side; each cut one gets its signal as the server receives
  // its read call of that number. Then the cut ones again, side by side.
  auto whole_run = std::async(std::launch::async, [&] { return whole.ingest(file); });
  std::vector<std::future<ZeltoExit>> runs;
  for (std::size_t i = 0; i < cuts.size(); ++i)
    runs.push_back(std::async(std::launch::async, [&, i] { return flows[i]->ingest(file, cuts[i].signal, cuts[i].at); }));
  const ZeltoExit whole_exit = whole_run.get();
  ASSERT_EQ(whole_exit.code, 0) << tail_of(whole_exit.err);
  ASSERT_EQ(whole.read_calls(), kRecurringReadCalls);
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const ZeltoExit exit = runs[i].get();
    ASSERT_EQ(exit.code, cuts[i].signal == SIGKILL ? 128 + SIGKILL : 130) << cuts[i].name << "\n" << tail_of(exit.err);
  }
  runs.clear();
  for (std::size_t i = 0; i < cuts.size(); ++i)
    runs.push_back(std::async(std::launch::async, [&, i] { return flows[i]->ingest(file); }));
  const std::string whole_view = whole.view();
  const auto whole_rows = testing::ledger_rows_by_kind(whole.ledger());
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const ZeltoExit exit = runs[i].get();
    ASSERT_EQ(exit.code, 0) << cuts[i].name << "\n" << tail_of(exit.err);
  }

  for (std::size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE(cuts[i].name);
    ResumeFlow& flow = *flows[i];
    EXPECT_LE(flow.all_read_calls() * 10, kRecurringReadCalls * 11) << flow.all_read_calls() << " of " << kRecurringReadCalls;

    testing::RandomMask whole_mask;
    testing::RandomMask resumed_mask;
    const std::string view = flow.view();
    if (resumed_mask(view) != whole_mask(whole_view)) {
      const std::string where = first_difference(json::parse(whole_view), json::parse(view), "view");
      ADD_FAILURE() << "the served views differ: " << (where.empty() ? "in member order or number text" : where);
    }

    const auto rows = testing::ledger_rows_by_kind(flow.ledger());
    std::set<std::string> kinds;
    for (const auto& [kind, lines] : whole_rows) kinds.insert(kind);
    for (const auto& [kind, lines] : rows) kinds.insert(kind);
    for (const std::string& kind : kinds) {
      if (call_trace_kinds().contains(kind)) continue;
      static const std::vector<std::string> none;
      const auto in_whole = whole_rows.find(kind);
      const auto in_resumed = rows.find(kind);
      const std::string where = first_row_difference(kind, in_whole == whole_rows.end() ? none : in_whole->second,
                                                     in_resumed == rows.end() ? none : in_resumed->second);
      if (!where.empty()) ADD_FAILURE() << where;
    }
    std::printf("%s: read calls %zu of %zu\n", cuts[i].name, flow.all_read_calls(), kRecurringReadCalls);
  }
  std::printf("%.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace
}  // namespace zelto::cli
