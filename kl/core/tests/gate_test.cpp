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

Row parse(std::string_view text) { return ovik_kl::testing::parse_row(text); }

// A note row that fits the embedded "note" schema, with members put over it.
Row note(std::string_view members = "") {
  Row row = parse(R"({"_schema":"note","_version":1,"_actor":"owner","_created_at":"2024-01-01T00:00:00.000Z",)"
                  R"("_intent_id":"i-1","_epistemic":"observed","_key":"d2:note:1","title":"t","body":"b","refs":[]})");
  if (!members.empty()) {
    for (auto& member : parse(fmt::format("{{{}}}", members))) row[member.key()] = member.value();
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
  TempDir dir_;
  std::unique_ptr<FslLog> log_;
  std::vector<fsl::SharedRow> seen_;
};

TEST_F(Gate, RefusesRowsInItsFixedOrderAndWritesNothing) {
  struct Case {
    Row row;
    std::string reason;
  };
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
  EXPECT_EQ(log_->count(), 0u);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(read_file(dir_.file("log.jsonl")), "");
}

TEST_F(Gate, AppendsIndexesAndAnnounces) {
  auto written = gate_write(*log_, note());
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(log_->count(), 1u);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0], *written);
  EXPECT_EQ(log_->index().rows_for_key("d2:note:1").back(), *written);
}

TEST_F(Gate, RefusesRowsNestedTooDeep) {
  std::string deep(300, '[');
  deep += std::string(300, ']');
  auto nested = gate_write(*log_, note(fmt::format(R"("refs":{})", deep)));
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().display(), "FSL write rejected: the row nests deeper than 256 levels");
  std::string fits = std::string(254, '[') + std::string(254, ']');
  EXPECT_TRUE(gate_write(*log_, note(fmt::format(R"("refs":{})", fits))).has_value());
}

TEST_F(Gate, PassesLedgerFailuresThroughWithoutAnnouncing) {
  auto read_only = FslLog::open_read_only(dir_.file("log.jsonl"));
  ASSERT_TRUE(read_only.has_value());
  FslLog log(std::move(*read_only));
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
  EXPECT_EQ(write_with_schema(*log_, meeting, context), false);
  EXPECT_EQ(log_->count(), 1u);
  EXPECT_EQ(fsl::row_key(*log_->rows()[0]), "meta:schemas:meeting:1");
  EXPECT_NE(log_->registry().contains("meeting", 1), nullptr);
}

}  // namespace
}  // namespace ovik_kl::core
