// The dispatch: one open per run, and `refine` as an engine job with the engine's
// refusals in their order and its report's two forms.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/bin/zelto/run/dispatch.hpp"
#include "app/src/bin/zelto/output/json_answers.hpp"
#include "app/src/bin/zelto/tests/support/captured_output.hpp"
#include "app/src/bin/zelto/tests/support/dispatch_support.hpp"
#include "app/src/lib/tests/support/flock_holder.hpp"
#include "app/src/bin/zelto/tests/support/tool_fixture.hpp"
#include "app/src/kl/command_answers.hpp"
#include "app/src/kl/open_layer.hpp"
#include "kl/d2/intake/ingest_door.hpp"

namespace zelto::cli {
namespace {

using testing::dispatch;
using testing::run_on;
using zelto::testing::FlockHolder;
using testing::ToolRun;

// Both dispatches use the same context, whose engine slot keeps the opened layer; the second
// command must find it there instead of opening the folder again.
TEST(Dispatch, ACommandAskingForTheEngineTwiceOpensTheLedgerOnce) {
  ToolRun run;
  EXPECT_EQ(dispatch(run, {"health"}), RunOutcome(0));
  EXPECT_EQ(dispatch(run, {"stats"}), RunOutcome(0));
  EXPECT_EQ(run.opens.load(), 1);
}

// The table is the full agreement on who waits, so a new command needs a row here and in the table
// of reads below. The words only pass through the argument parser; no ledger is opened.
TEST(Dispatch, OnlyTheCommandsThatWaitForTheFollowUpResumeTheWorkAnEarlierProcessLeft) {
  struct Row {
    std::vector<std::string> words;
    bool waits;
  };
  const std::vector<Row> rows{
      {{"health"}, false},          {{"stats"}, false},           {{"view"}, false},
      {{"projects"}, false},        {{"people"}, false},          {{"commitments"}, false},
      {{"subject", "ann"}, false},  {{"search", "x"}, false},     {{"provenance"}, false},
      {{"actions"}, false},         {{"eject"}, false},    {{"briefing"}, false},
      {{"track", "Alpha"}, true},   {{"untrack", "alpha"}, true}, {{"merge", "a", "b"}, true},
      {{"rewrite", "--all"}, true}, {{"ingest", "f.jsonl"}, true}, {{"refine"}, true},
      {{"agent"}, true},            {{"build"}, true},            {{"sync"}, true},
      {{"sources", "sync"}, true},
  };
  for (const Row& row : rows) {
    // The message names the command, as otherwise a failure would not tell which row it came from.
    EXPECT_EQ(command_waits_for_follow_up(testing::parsed(row.words).command), row.waits) << row.words.front();
  }
}

// Only these may end the process without freeing what their engine read: `eject` writes
// a file, `briefing` the state database, and the rest write rows.
TEST(Dispatch, OnlyTheCommandsThatWriteNothingCountAsReads) {
  struct Row {
    std::vector<std::string> words;
    bool only_reads;
  };
  // This is not the reverse of the table above: `eject` and `briefing` are false in both, as they
  // neither wait for the follow-up work nor leave the disk untouched.
  const std::vector<Row> rows{
      {{"health"}, true},            {{"stats"}, true},             {{"view"}, true},
      {{"projects"}, true},          {{"people", "--all"}, true},   {{"commitments", "--asks"}, true},
      {{"subject", "ann"}, true},    {{"search", "x"}, true},       {{"provenance"}, true},
      {{"actions"}, true},           {{"eject"}, false},            {{"briefing"}, false},
      {{"track", "Alpha"}, false},   {{"untrack", "alpha"}, false}, {{"merge", "a", "b"}, false},
      {{"rewrite", "--all"}, false}, {{"ingest", "f.jsonl"}, false}, {{"refine"}, false},
      {{"agent"}, false},            {{"build"}, false},            {{"sync"}, false},
      {{"sources", "sync"}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(command_only_reads(testing::parsed(row.words).command), row.only_reads) << row.words.front();
  }
}

TEST(Dispatch, AListCommandCountsTheUnreadMailAndQueuesNoRead) {
  ToolRun run;
  {
    // A mail the door took and nobody read: no runtime drives this thread, so the open
    // starts no door loop.
    auto opened = kl::open_knowledge_layer(run.folder, std::make_shared<testing::RefusingClient>());
    // The layer lives only to the end of this block. It has to be closed before the dispatch opens
    // the same folder, or that open would find the ledger held and be read-only.
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    ovik_kl::d2::IngestBatch batch;
    batch.source = "gmail";
    batch.mails.push_back(ovik_kl::d2::make_ingest_mail("mail", "Plan", "Subject: Plan\n\nLet us meet on Friday.", {}));
    ASSERT_TRUE((*opened)->ingest_batch(batch).has_value());
  }
  // Gives the run a key, so the layer opens live. A keyless open could not read mail anyway, and
  // the idle phase checked below would then prove nothing.
  run.key = "keychain";
  EXPECT_EQ(dispatch(run, {"people"}), RunOutcome(0));
  EXPECT_EQ(run.output.err_text(),
            "knowledge layer: open at " + run.folder.string() +
                " (live, keychain)\n"
                "knowledge layer: 1 unread mails on the ledger — `zelto ingest`, `build` or `sync` reads them.\n");
  // Looks at the engine the command left in the slot without opening another, so the phase is that
  // of the very open that counted the mail.
  auto open = engine_slot_peek(run.context);
  ASSERT_TRUE(open.has_value());
  auto health = open->engine->health();
  ASSERT_TRUE(health.has_value() && health->follow_up.has_value());
  EXPECT_EQ(health->follow_up->phase, ovik_kl::d2::FollowUpPhase::idle) << "the read was not queued";
}

TEST(Dispatch, RefineWithoutAModelEndsWithTheKeylessEngineText) {
  ToolRun run;
  // The context is filled by hand here, since these tests call the dispatch directly; in a full
  // run run_command copies the flag from the command line.
  run.context.keyless = true;
  // The text has no "zelto: " in front, because that is added only when the failure is printed.
  EXPECT_EQ(dispatch(run, {"--keyless", "refine"}),
            RunOutcome(std::unexpected(std::string("engine: this call needs a model and the engine is keyless"))));
  EXPECT_EQ(run.output.out_text(), "");
}

TEST(Dispatch, RefineOnAReadOnlyOpenEndsWithTheReadOnlyTextBeforeTheKeylessOne) {
  ToolRun run;
  testing::track_two_programs(run);
  // Stops the first engine so that its lock is released; otherwise the holder below could not take
  // it.
  run_on(run.runtime, stop_engine(run.context));
  FlockHolder holder(run.lock_path(), "4242");
  ASSERT_TRUE(holder.locked());

  // Plays a later process on the same folder, with a context of its own and therefore a new open,
  // which now meets the held lock.
  testing::LaterRun later(run);
  // Both reasons to refuse are present at once, so the text that comes back shows which one is
  // checked first.
  later.context().keyless = true;
  EXPECT_EQ(later.dispatch({"--keyless", "refine"}),
            RunOutcome(std::unexpected("engine: the knowledge layer is open read-only: writes go through the process "
                                       "that holds " +
                                       run.lock_path())));
  EXPECT_EQ(run.output.out_text(), "");
  // The refusal changed nothing of the holder's file.
  EXPECT_EQ(ovik_kl::testing::read_file(run.lock_path()), "4242");
  EXPECT_FALSE(FlockHolder::another_process_can_lock(run.lock_path()));
}

TEST(Dispatch, RefinePrintsItsReportIndentedOrOnOneLineWithJson) {
  // The empty ledger gives the cycle nothing to do, so the model is never asked.
  const boost::json::object report = zelto::kl::refine_report_json(ovik_kl::d2::RefineCycleReport{});
  // The expected texts come from the tool's own printer and an empty report, so the test fixes
  // which form is chosen without repeating the report's fields.
  testing::CapturedOutput pretty;
  print_json_or_pretty(pretty, report, false);
  testing::CapturedOutput compact;
  print_json_or_pretty(compact, report, true);
  // If the two forms were equal, the comparisons in the loop could not tell them apart.
  ASSERT_NE(pretty.out_text(), compact.out_text());

  for (bool json : {false, true}) {
    ToolRun run;
    // Without a key the engine would refuse before the cycle starts, even though the model is
    // never asked.
    run.key = "AI key from AI_API_KEY, test";
    std::vector<std::string> words{"refine"};
    if (json) words.insert(words.begin(), "--json");
    EXPECT_EQ(dispatch(run, words), RunOutcome(0));
    EXPECT_EQ(run.output.out_text(), json ? compact.out_text() : pretty.out_text());
  }
}

}  // namespace
}  // namespace zelto::cli
