// The seven read commands through the dispatch, against the real engine on a small
// ledger in a temp folder: what each prints with and without `--json`, and that none of
// them needs a writable open.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "app/src/bin/zelto/commands/reads.hpp"
#include "app/src/bin/zelto/tests/support/dispatch_support.hpp"
#include "app/src/lib/tests/support/flock_holder.hpp"
#include "app/src/bin/zelto/tests/support/tool_fixture.hpp"
#include "app/src/kl/page_records.hpp"
#include "kl/engine/acts_catalogue.hpp"

namespace zelto::cli {
namespace {

using testing::dispatch;
using testing::run_on;
using zelto::testing::FlockHolder;
using testing::lines_of;
using testing::ToolRun;

// Boost.JSON iterates an object in the order its members were parsed, so the returned list shows
// the printed order, and comparing it with a literal vector checks order as well as names. Text
// that is not valid JSON makes the parse throw, which fails the calling test.
std::vector<std::string> object_keys(const std::string& line) {
  std::vector<std::string> keys;
  const boost::json::value value = boost::json::parse(line);
  for (const auto& member : value.as_object()) keys.emplace_back(member.key());
  return keys;
}

// One compact document and its line feed.
bool is_one_json_line(const std::string& text) {
  // The size test runs first, so `front()` never sees empty text. The first line feed has to be
  // the last character: "{}\n" has size 3 and its line feed at index 2, so it passes, while a
  // pretty-printed object has an earlier line feed and fails.
  return text.size() > 2 && text.front() == '{' && text.find('\n') == text.size() - 1;
}

// Each test gets a fresh run with two programs tracked before its body starts. Tests ask the
// engine directly for the expected figures and then compare the text a dispatched command left in
// `run.output`.
class ReadsTest : public ::testing::Test {
 protected:
  ReadsTest() { testing::track_two_programs(run); }

  // Null when the context has no open. The tests dereference the result unchecked, so they need
  // the open that the fixture's set-up leaves behind. The returned pointer shares ownership, so
  // the engine stays alive after the local `open` is gone.
  std::shared_ptr<ovik_kl::engine::Engine> engine() {
    auto open = engine_slot_peek(run.context);
    return open ? open->engine : nullptr;
  }

  ToolRun run;
};

TEST_F(ReadsTest, StatsPrintsItsCountsAnEmptyLineAndTheTypesLargestCountFirst) {
  auto stats = engine()->stats();
  ASSERT_TRUE(stats.has_value());
  // With fewer than two types the order check at the end would prove nothing.
  ASSERT_GE(stats->by_type.size(), 2u);

  ASSERT_EQ(dispatch(run, {"stats"}), RunOutcome(0));
  const std::vector<std::string> lines = lines_of(run.output.out_text());
  // Five lines come before the rows: three counts, the empty line and the header. The type rows
  // therefore start at index 5.
  ASSERT_EQ(lines.size(), 5 + stats->by_type.size());
  EXPECT_EQ(lines[0], "records     " + std::to_string(stats->records));
  EXPECT_EQ(lines[1], "identities  " + std::to_string(stats->identities));
  EXPECT_EQ(lines[2], "forms       " + std::to_string(stats->forms));
  EXPECT_EQ(lines[3], "");
  EXPECT_TRUE(lines[4].starts_with("count")) << lines[4];
  EXPECT_TRUE(lines[4].ends_with("type")) << lines[4];

  // Every type once, by count (largest first), equal counts by type in byte order.
  std::vector<std::pair<std::uint64_t, std::string>> rows;
  // The whole line has to match, so a row with trailing blanks or a type containing white space
  // fails here instead of being compared in part.
  const std::regex row(R"(^(\d+) +(\S+)$)");
  for (std::size_t i = 5; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, row)) << lines[i];
    rows.emplace_back(std::stoull(match[1]), match[2]);
  }
  std::vector<std::pair<std::uint64_t, std::string>> expected;
  for (const auto& [type, count] : stats->by_type) expected.emplace_back(count, type);
  // The expected order is rebuilt here without relying on the engine's: (3, b), (1, a), (3, a)
  // becomes (3, a), (3, b), (1, a). Strings compare byte by byte, so upper-case types come before
  // lower-case ones.
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  EXPECT_EQ(rows, expected);
}

TEST_F(ReadsTest, StatsJsonIsOneLineWithTheRecordsKeysInOrder) {
  ASSERT_EQ(dispatch(run, {"--json", "stats"}), RunOutcome(0));
  const std::string out = run.output.out_text();
  ASSERT_TRUE(is_one_json_line(out)) << out;
  EXPECT_EQ(object_keys(out), (std::vector<std::string>{"records", "byType", "identities", "forms"}));
}

TEST_F(ReadsTest, SearchPrintsTheCountLineAndATableOnlyWhenThereAreHits) {
  auto found = engine()->search("Alpha");
  ASSERT_TRUE(found.has_value());
  ASSERT_GT(found->total, 0u);
  const std::string count = std::to_string(found->total);

  // A limit of 0 cuts the rows but not the total, and with no rows to show the table header is
  // left out too.
  ASSERT_EQ(dispatch(run, {"search", "Alpha", "--limit", "0"}), RunOutcome(0));
  EXPECT_EQ(run.output.out_text(), "0 of " + count + " hits for Alpha\n");

  ASSERT_EQ(dispatch(run, {"search", "Alpha"}), RunOutcome(0));
  const std::vector<std::string> lines = lines_of(run.output.out_text());
  ASSERT_GE(lines.size(), 3u);
  // The expected number of rows comes from an engine search without a limit argument, so the
  // command without `--limit` has to show as many hits as the engine returns by default.
  EXPECT_EQ(lines[1], std::to_string(found->hits.size()) + " of " + count + " hits for Alpha");
  EXPECT_TRUE(lines[2].starts_with("kind  ")) << lines[2];
  EXPECT_TRUE(lines[2].ends_with("snippet")) << lines[2];
  EXPECT_EQ(lines.size(), 3 + found->hits.size());
}

TEST_F(ReadsTest, SearchJsonCarriesTheQueryTheTotalAndTheHits) {
  ASSERT_EQ(dispatch(run, {"--json", "search", "nothing-matches-this"}), RunOutcome(0));
  // No hits is a successful answer: the outcome is still 0, and `hits` is written as an empty
  // array, not left out.
  EXPECT_EQ(run.output.out_text(), "{\"query\":\"nothing-matches-this\",\"total\":0,\"hits\":[]}\n");
}

TEST_F(ReadsTest, ProvenanceOfAFreshLedgerShowsNoDenialsAndTheGenesisDelegation) {
  auto audit = engine()->provenance();
  ASSERT_TRUE(audit.has_value());
  ASSERT_EQ(audit->delegations.size(), 1u);

  ASSERT_EQ(dispatch(run, {"provenance"}), RunOutcome(0));
  const std::vector<std::string> lines = lines_of(run.output.out_text());
  // Five lines are the denial count, an empty line, the delegation count, a table header and one
  // row. With zero denials no table follows their count.
  ASSERT_EQ(lines.size(), 5u) << run.output.out_text();
  EXPECT_EQ(lines[0], "denials: 0");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "delegations: 1");
  EXPECT_TRUE(lines[3].starts_with("grantor  ")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with("operations")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("genesis  ")) << lines[4];
}

TEST_F(ReadsTest, SubjectWithAnUnknownSlugFailsBeforePrintingAnything) {
  for (bool json : {false, true}) {
    std::vector<std::string> words{"subject", "no-such-slug"};
    if (json) words.insert(words.begin(), "--json");
    // The message is carried by the outcome and is the same with and without `--json`.
    EXPECT_EQ(dispatch(run, words), RunOutcome(std::unexpected("no subject article with slug no-such-slug")));
  }
  // Checked after both passes, which is enough because the output accumulates: anything printed by
  // either one would still be here.
  EXPECT_EQ(run.output.out_text(), "");
}

TEST_F(ReadsTest, ViewPrintsOneSummaryLinePerMemberOfTheViewAnswer) {
  auto view = engine()->view();
  ASSERT_TRUE(view.has_value());
  // The expected lines are derived from the same JSON conversion of the view, so a member added to
  // it is covered here without a change to this test.
  const boost::json::object answer = zelto::kl::kl_view_json(*view);

  ASSERT_EQ(dispatch(run, {"view"}), RunOutcome(0));
  const std::vector<std::string> lines = lines_of(run.output.out_text());
  ASSERT_EQ(lines.size(), answer.size());
  // Values start two blanks after the longest key. If that key has 9 characters, a key of 4 is
  // followed by 9 - 4 + 2 = 7 blanks.
  std::size_t width = 0;
  for (const auto& member : answer) width = std::max(width, member.key().size());
  std::size_t i = 0;
  for (const auto& member : answer) {
    std::string text;
    // Arrays and objects shrink to their size, and any other value is printed as JSON, so a string
    // keeps its quotes and a null reads `null`.
    if (member.value().is_array()) {
      text = std::to_string(member.value().as_array().size()) + " rows";
    } else if (member.value().is_object()) {
      text = std::to_string(member.value().as_object().size()) + " keys";
    } else {
      text = boost::json::serialize(member.value());
    }
    const std::string key(member.key());
    EXPECT_EQ(lines[i], key + std::string(width - key.size() + 2, ' ') + text);
    ++i;
  }
  EXPECT_EQ((answer.end() - 1)->key(), "conflicts");

  // A second run is needed because `run.output` already holds the text answer, and the one-line
  // check covers everything captured.
  ToolRun json_run;
  testing::track_two_programs(json_run);
  ASSERT_EQ(dispatch(json_run, {"--json", "view"}), RunOutcome(0));
  const std::string out = json_run.output.out_text();
  ASSERT_TRUE(is_one_json_line(out));
  EXPECT_EQ(object_keys(out).back(), "conflicts");
}

TEST_F(ReadsTest, HealthShowsTheFolderItsOpenAndTheMode) {
  ASSERT_EQ(dispatch(run, {"health"}), RunOutcome(0));
  const std::vector<std::string> lines = lines_of(run.output.out_text());
  // The text has one line more than the JSON answer has keys: the `runtime` line naming the
  // folder. Values line up two blanks after `articleCount`, the longest label.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "runtime       " + run.folder.string() + " (read-write)");
  EXPECT_EQ(lines[1], "contract      runtime-interface-v0");
  EXPECT_EQ(lines[2], "mode          keyless");
  EXPECT_EQ(lines[3], "articleCount  0");
  EXPECT_TRUE(lines[4].starts_with("followUp      ")) << lines[4];
}

TEST_F(ReadsTest, HealthJsonIsTheHealthAnswerOnOneLine) {
  ASSERT_EQ(dispatch(run, {"--json", "health"}), RunOutcome(0));
  const std::string out = run.output.out_text();
  ASSERT_TRUE(is_one_json_line(out)) << out;
  EXPECT_EQ(object_keys(out), (std::vector<std::string>{"contract", "mode", "articleCount", "followUp"}));
  const auto answer = boost::json::parse(out).as_object();
  EXPECT_EQ(answer.at("contract"), "runtime-interface-v0");
  EXPECT_EQ(answer.at("mode"), "keyless");
  // A follow-up without a failure or a running backfill writes neither key.
  std::vector<std::string> follow_up_keys;
  for (const auto& member : answer.at("followUp").as_object()) follow_up_keys.emplace_back(member.key());
  EXPECT_EQ(follow_up_keys, (std::vector<std::string>{"phase", "pendingIdentity", "queued"}));
}

TEST_F(ReadsTest, ActionsJsonNamesTheCapabilityAndEveryIntentKindAndTheTextOnlyNamesInputsAndOutputs) {
  const auto catalogue = ovik_kl::engine::act_catalogue();
  ASSERT_EQ(dispatch(run, {"--json", "actions"}), RunOutcome(0));
  const std::string out = run.output.out_text();
  ASSERT_TRUE(is_one_json_line(out));
  const auto answer = boost::json::parse(out).as_object();
  EXPECT_EQ(answer.at("capability"), "d2-workbench");
  const auto& operations = answer.at("operations").as_array();
  // Equal sizes are required before the loop indexes both lists together. The operations also have
  // to keep the catalogue's order, since they are compared position by position.
  ASSERT_EQ(operations.size(), catalogue.size());
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    EXPECT_EQ(std::string_view(operations[i].at("name").as_string()), catalogue[i].act);
    EXPECT_EQ(std::string_view(operations[i].at("intent").as_string()), catalogue[i].intent_kind);
  }

  // This run tracks no programs: the list of acts does not depend on what the ledger holds.
  ToolRun text_run;
  ASSERT_EQ(dispatch(text_run, {"actions"}), RunOutcome(0));
  const std::vector<std::string> lines = lines_of(text_run.output.out_text());
  ASSERT_EQ(lines.size(), 1 + catalogue.size());
  EXPECT_TRUE(lines[0].starts_with("name  ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("outputs")) << lines[0];
  // The blank after the name rules out a longer act name that merely begins with this one.
  EXPECT_TRUE(lines[1].starts_with(std::string(catalogue[0].act) + " ")) << lines[1];
  EXPECT_EQ(text_run.output.out_text().find(catalogue[0].intent_kind), std::string::npos);
}

TEST_F(ReadsTest, TheReadsAnswerFromAReadOnlyOpenWhileAnotherProcessHoldsTheLedger) {
  // The fixture's own engine has to stop first, as its open is read-write and would compete with
  // the holder for the lock. Only once the holder is confirmed to have the lock does the later run
  // begin.
  run_on(run.runtime, stop_engine(run.context));
  FlockHolder holder(run.lock_path(), "4242");
  ASSERT_TRUE(holder.locked());
  testing::LaterRun later(run);

  ASSERT_EQ(later.dispatch({"health"}), RunOutcome(0));
  const std::vector<std::string> lines = lines_of(run.output.out_text());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "runtime       " + run.folder.string() + " (read-only, the app holds it)");
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
           {"stats"}, {"view"}, {"search", "Alpha"}, {"provenance"}, {"--json", "actions"}}) {
    EXPECT_EQ(later.dispatch(words), RunOutcome(0)) << words.back();
  }
  // After all the reads the slot still holds a read-only open, so none of them replaced it with a
  // writable one.
  EXPECT_TRUE(engine_slot_peek(later.context())->read_only);
}

}  // namespace
}  // namespace zelto::cli
