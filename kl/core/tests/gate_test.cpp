/*
 * Feeds rows to gate_write and checks the answer together with what a write leaves behind: the row
 * count, the subscriber calls, the index and the bytes of the log file. The fixture opens an
 * FslLog in a temp directory and registers the note schema, and note() supplies a row that passes,
 * so a case changes just the members it is about. Tests that need a read-only log or failing file
 * operations open their own and register the schema again. Refusals are matched on their display
 * text, so a change of wording fails here too.
 */
#include "kl/core/gate.hpp"

#include <gtest/gtest.h>

#include "kl/core/tests/support/rows.hpp"

#include <fmt/format.h>

#include "kl/core/schemas/definitions.hpp"
#include "kl/core/tests/support/failing_ops.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::core {
namespace {

using fsl::FslLog;
using fsl::Row;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;

Row gate_row(std::string_view text) { return ovik_kl::testing::parse_row(text); }

// A note row that fits the embedded "note" schema, with members put over it.
Row note(std::string_view members = "") {
  Row row = gate_row(R"({"_schema":"note","_version":1,"_actor":"owner","_created_at":"2024-01-01T00:00:00.000Z",)"
                  R"("_intent_id":"i-1","_epistemic":"observed","_key":"d2:note:1","title":"t","body":"b","refs":[]})");
  if (!members.empty()) {
    // The braces in the format string are doubled to come out as one, so the members "_key":7
    // become {"_key":7}. Assigning replaces a member the row has and adds one it lacks; nothing is
    // removed, which is why a case for a missing field sets it to null or "".
    for (auto& member : gate_row(fmt::format("{{{}}}", members))) row[member.key()] = member.value();
  }
  return row;
}

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = FslLog::open(dir_.file("log.jsonl"));
    ASSERT_TRUE(opened.has_value());
    log_ = std::make_unique<FslLog>(std::move(*opened));
    log_->registry().insert(schemas::find_schema_entry("NOTE_V1")->definition);
    log_->add_subscriber([this](const fsl::SharedRow& row) { seen_.push_back(row); });
  }
  // Declared before log_, so the log is destroyed before the directory that holds its file.
  TempDir dir_;
  std::unique_ptr<FslLog> log_;
  std::vector<fsl::SharedRow> seen_;
};

TEST_F(Gate, RefusesRowsInItsFixedOrderAndWritesNothing) {
  struct Case {
    Row row;
    std::string reason;
  };
  // The first row breaks two rules and must be refused for _created_at, which fixes that check
  // ahead of the one on _epistemic. A _key of 0 or "" counts as missing while 7 counts as a wrong
  // type, and a _version held as the string "2" is looked up as 0.
  const Case cases[] = {
      {note(R"("_created_at":"","_epistemic":true)"), "missing provenance field '_created_at'"},
      {note(R"("_intent_id":null)"), "missing provenance field '_intent_id'"},
      {note(R"("_epistemic":true)"), "_epistemic must be observed|derived|inferred, got 'true'"},
      {note(R"("_key":0)"), "missing _key"},
      {note(R"("_key":"")"), "missing _key"},
      {note(R"("_key":7)"), "_key has the wrong type: 7"},
      {note(R"("_version":"2")"), "no registered schema for 'note/0'"},
      {note(R"("_schema":"meeting")"), "no registered schema for 'meeting/1'"},
      {note(R"("title":5)"), "field 'title' for note/1: expected string, got number"},
      {note(R"("_seq":3)"), "_seq is set by the ledger, not the writer"},
  };
  for (const Case& c : cases) {
    auto written = gate_write(*log_, c.row);
    ASSERT_FALSE(written.has_value()) << c.reason;
    EXPECT_EQ(written.error().display(), "FSL write rejected: " + c.reason);
  }
  // All cases share one log, so a single stray write by any of them shows up here.
  EXPECT_EQ(log_->count(), 0u);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(read_file(dir_.file("log.jsonl")), "");
}

TEST_F(Gate, AppendsIndexesAndAnnounces) {
  auto written = gate_write(*log_, note());
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(log_->count(), 1u);
  ASSERT_EQ(seen_.size(), 1u);
  // Shared rows are compared by identity: the subscriber, the caller and the index must all hold
  // the same row object.
  EXPECT_EQ(seen_[0], *written);
  EXPECT_EQ(log_->index().rows_for_key("d2:note:1").back(), *written);
}

TEST_F(Gate, RefusesRowsNestedTooDeep) {
  std::string deep(300, '[');
  deep += std::string(300, ']');
  auto nested = gate_write(*log_, note(fmt::format(R"("refs":{})", deep)));
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().display(), "FSL write rejected: the row nests deeper than 256 levels");
  // 254 arrays inside the row object make 255 levels, which stays within the limit of 256.
  std::string fits = std::string(254, '[') + std::string(254, ']');
  EXPECT_TRUE(gate_write(*log_, note(fmt::format(R"("refs":{})", fits))).has_value());
}

TEST_F(Gate, RefusesTextThatIsNotUtf8FirstAndLeavesTheFileAsItWas) {
  ASSERT_TRUE(gate_write(*log_, note()).has_value());
  const std::string before = read_file(dir_.file("log.jsonl"));
  // The name and value are put in directly, so their bytes do not pass through the JSON parser
  // that note() uses. The default argument makes a new row on each call.
  auto with = [](std::string_view name, boost::json::value value, Row row = note()) {
    row[name] = std::move(value);
    return row;
  };
  struct Case {
    Row row;
    std::string where;
  };
  std::vector<Case> cases;
  // In order: a byte UTF-8 never uses, an encoded surrogate, an overlong form of U+0000, and a
  // four-byte character without its last byte.
  for (const char* bad : {"\xFF", "x\xED\xA0\x80", "\xC0\x80", "cut \xF0\x9F\x98"}) {
    cases.push_back({with("title", boost::json::string(bad)), "title"});
  }
  cases.push_back({with("refs", boost::json::array{"fine", "b\xFF"}), "refs[1]"});
  cases.push_back({with("refs", boost::json::array{boost::json::array{boost::json::object{{"deep", "\xF4\x90\x80\x80"}}}}),
                   "refs[0][0].deep"});
  // A member name is shown repaired, and this check comes before the provenance checks.
  cases.push_back({with("t\xFFxt", "v", note(R"("_intent_id":null)")), "t\uFFFDxt"});
  // Far deeper than the depth limit: the walk needs no call stack of that depth.
  boost::json::value nested = boost::json::string("\xFF");
  std::string deep_path = "refs";
  for (int level = 0; level < 1000; ++level) {
    boost::json::array wrap;
    // Moving avoids copying all the levels built so far on each round.
    wrap.push_back(std::move(nested));
    nested = std::move(wrap);
    deep_path += "[0]";
  }
  // This row also breaks the depth limit, yet the UTF-8 refusal is expected, so the text check has
  // to run before the depth check.
  cases.push_back({with("refs", std::move(nested)), deep_path});
  for (Case& c : cases) {
    auto written = gate_write(*log_, std::move(c.row));
    ASSERT_FALSE(written.has_value()) << c.where;
    EXPECT_EQ(written.error().display(),
              "FSL write rejected: the row holds text that is not valid UTF-8 (at " + c.where + ")");
  }
  EXPECT_EQ(log_->count(), 1u);
  EXPECT_EQ(seen_.size(), 1u);
  EXPECT_EQ(read_file(dir_.file("log.jsonl")), before);

  // Every length of valid character passes, and the ledger reads back.
  auto fine = gate_write(*log_, with("title", "\u00E9\u20AC\U0001F600\U0010FFFF\uFFFD\uD7FF\uE000",
                                     note(R"("_key":"d2:note:2")")));
  ASSERT_TRUE(fine.has_value()) << fine.error().display();
  auto reopened = FslLog::open_read_only(dir_.file("log.jsonl"));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  FslLog again(std::move(*reopened));
  // The two rows are the one written at the start and the one just accepted; the refused rows left
  // no link in the chain.
  EXPECT_EQ(again.verify_chain(), 2u);
}

TEST_F(Gate, PassesLedgerFailuresThroughWithoutAnnouncing) {
  auto read_only = FslLog::open_read_only(dir_.file("log.jsonl"));
  ASSERT_TRUE(read_only.has_value());
  FslLog log(std::move(*read_only));
  // With the schema known, the row passes the gate's own checks and reaches the ledger, whose
  // error must come back without the "FSL write rejected" prefix.
  log.registry().insert(schemas::find_schema_entry("NOTE_V1")->definition);
  int calls = 0;
  log.add_subscriber([&](const fsl::SharedRow&) { ++calls; });
  auto written = gate_write(log, note());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(),
            fmt::format("FslLog: {} is open read-only; writes go through the process that holds the lock",
                        dir_.file("log.jsonl")));
  EXPECT_EQ(calls, 0);
}

TEST_F(Gate, APoisonedLogRefusesEveryWriteAndAnnouncesNothing) {
  auto ops = std::make_shared<ovik_kl::testing::FailingOps>();
  auto opened = FslLog::open(dir_.file("other.jsonl"), ops);
  ASSERT_TRUE(opened.has_value());
  FslLog log(std::move(*opened));
  log.registry().insert(schemas::find_schema_entry("NOTE_V1")->definition);
  int calls = 0;
  log.add_subscriber([&](const fsl::SharedRow&) { ++calls; });
  ops->fail_writes = 1;
  ops->fail_truncate = true;
  auto first = gate_write(log, note());
  ASSERT_FALSE(first.has_value());
  ops->fail_truncate = false;
  // Truncation works again by now and the row has a new key, but the write must still fail: the
  // log stays closed once a failed write could not be rolled back.
  auto later = gate_write(log, note(R"("_key":"d2:note:2")"));
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().display().starts_with(
      fmt::format("FslLog: {} takes no more facts.", dir_.file("other.jsonl"))));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log.index().rows_for_key("d2:note:1").empty());
}

TEST_F(Gate, ALogClosedToWritesRefusesEveryRow) {
  log_->refuse_writes("the engine is stopped");
  auto written = gate_write(*log_, note());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "FSL write rejected: the engine is stopped");
  EXPECT_EQ(log_->count(), 0u);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(Gate, WriteWithSchemaRegistersOnce) {
  const auto& meeting = schemas::find_schema_entry("MEETING_V1")->definition;
  schemas::WriteContext context{"system", "reg-1", [] { return std::int64_t{0}; }, fsl::Epistemic::observed};
  EXPECT_EQ(write_with_schema(*log_, meeting, context), true);
  // The definition is stored as a row of its own, so a second call must answer false and leave the
  // count at 1.
  EXPECT_EQ(write_with_schema(*log_, meeting, context), false);
  EXPECT_EQ(log_->count(), 1u);
  EXPECT_EQ(fsl::row_key(*log_->rows()[0]), "meta:schemas:meeting:1");
  EXPECT_NE(log_->registry().contains("meeting", 1), nullptr);
}

}  // namespace
}  // namespace ovik_kl::core
