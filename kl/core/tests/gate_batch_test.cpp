// Batches of rows through the gate: one size query, one write and one data sync for the
// whole batch, acknowledged after the sync; a fault at any step leaves the file at its
// old length and the log as it was; a process killed during batch appends leaves a
// ledger that opens with every acknowledged row and a chain that verifies.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/core/tests/support/failing_ops.hpp"
#include "kl/core/tests/support/memory_file_system.hpp"
#include "kl/core/tests/support/rows.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/core/trace.hpp"

namespace ovik_kl::core::gate_batch_test {
namespace {

using fsl::FslLog;
using fsl::Row;
using fsl::SharedRow;
using ovik_kl::testing::FailingOps;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;
using Call = FailingOps::Call;

Row note(int n) {
  return ovik_kl::testing::parse_row(fmt::format(
      R"({{"_schema":"note","_version":1,"_actor":"owner","_created_at":"2024-01-01T00:00:00.000Z",)"
      R"("_intent_id":"i-{0}","_epistemic":"observed","_key":"d2:note:{0}","title":"t{0}","body":"b","refs":[]}})",
      n));
}

std::vector<Row> notes(int first, int count) {
  std::vector<Row> rows;
  for (int n = first; n < first + count; ++n) rows.push_back(note(n));
  return rows;
}

// Keeps the ledger's expected warnings and errors out of the test log while it lives.
class QuietLedgerLog {
 public:
  QuietLedgerLog() : logger_(tracing_logger("ovik_kl::core::fsl::log")), level_(logger_->level()) {
    logger_->set_level(spdlog::level::off);
  }
  ~QuietLedgerLog() { logger_->set_level(level_); }
  QuietLedgerLog(const QuietLedgerLog&) = delete;
  QuietLedgerLog& operator=(const QuietLedgerLog&) = delete;

 private:
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_;
};

// What a test compares of a log before and after a batch: the file's bytes and the
// log's own state.
struct LogState {
  std::string bytes;
  std::uint64_t count = 0;
  std::optional<std::string> last_hash;
  std::size_t rows = 0;
  bool operator==(const LogState&) const = default;
};

class GateBatchTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    log_.reset();
    ops_ = std::make_shared<FailingOps>();
    auto opened = FslLog::open(path(), ops_);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    log_ = std::make_unique<FslLog>(std::move(*opened));
    log_->registry().insert(schemas::find_schema_entry("NOTE_V1")->definition);
    log_->add_subscriber([this](const SharedRow& row) { told_.push_back(fsl::row_seq(*row)); });
    ops_->forget_calls();
  }

  std::string path() const { return dir_.file("log.jsonl"); }
  LogState state() const {
    return LogState{read_file(path()), log_->count(), log_->last_hash(), log_->rows().size()};
  }
  // A writable open of the file as it stands, its chain verified: its row count.
  std::uint64_t verified_rows() const {
    auto opened = FslLog::open(path());
    EXPECT_TRUE(opened.has_value());
    if (!opened) return 0;
    FslLog again(std::move(*opened));
    auto verified = again.verify_chain();
    EXPECT_TRUE(verified.has_value()) << (verified ? "" : verified.error().reason);
    return verified.value_or(0);
  }

  TempDir dir_;
  std::shared_ptr<FailingOps> ops_;
  std::unique_ptr<FslLog> log_;
  std::vector<std::uint64_t> told_;  // `_seq` of each row the subscribers heard of
};

TEST_F(GateBatchTest, ABatchIsOneSizeOneWriteAndOneDataSyncWhereSingleAppendsSyncEachRow) {
  ASSERT_TRUE(gate_write(*log_, note(1)).has_value());
  ASSERT_TRUE(gate_write(*log_, note(2)).has_value());
  EXPECT_EQ(ops_->calls(), (std::vector<Call>{Call::size, Call::write, Call::data_sync, Call::size, Call::write,
                                              Call::data_sync}));
  ops_->forget_calls();

  // A write that takes only part of the lines is followed by another for the rest:
  // still one data sync, after the whole batch.
  ops_->short_writes = 1;
  auto written = gate_write_batch(*log_, notes(3, 40));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(ops_->calls(), (std::vector<Call>{Call::size, Call::write, Call::write, Call::data_sync}));
  ASSERT_EQ(written->size(), 40u);
  EXPECT_EQ(fsl::row_seq(*written->front()), 3u);
  EXPECT_EQ(fsl::row_seq(*written->back()), 42u);
  EXPECT_EQ(log_->rows().back(), written->back());
  EXPECT_EQ(log_->index().rows_for_key("d2:note:42").size(), 1u);
  std::vector<std::uint64_t> all(42);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i + 1;
  EXPECT_EQ(told_, all);
  // The lines are those single appends would have written.
  std::string lines;
  for (const SharedRow& row : log_->rows()) lines += js::js_stringify(*row) + "\n";
  EXPECT_EQ(read_file(path()), lines);
  EXPECT_EQ(verified_rows(), 42u);
}

// Inside a batch the writer reads its own rows at once; they are written, synced and
// told to the subscribers only at the commit. A nested batch joins the outer one.
TEST_F(GateBatchTest, RowsOfAnOpenBatchAreReadAtOnceAndAcknowledgedAtItsCommit) {
  ASSERT_TRUE(gate_write(*log_, note(1)).has_value());
  ops_->forget_calls();
  told_.clear();
  const std::string before = read_file(path());
  {
    GateBatch batch(*log_);
    auto first = gate_write(*log_, note(2));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(log_->index().rows_for_key("d2:note:2").size(), 1u);
    EXPECT_EQ(log_->count(), 2u);
    auto inner = gate_write_batch(*log_, notes(3, 5));  // joins the batch open
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(log_->count(), 7u);
    EXPECT_TRUE(ops_->calls().empty());
    EXPECT_TRUE(told_.empty());
    EXPECT_EQ(read_file(path()), before);
    ASSERT_TRUE(batch.commit().has_value());
  }
  EXPECT_EQ(ops_->calls(), (std::vector<Call>{Call::size, Call::write, Call::data_sync}));
  EXPECT_EQ(told_, (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(verified_rows(), 7u);
}

// A refused row refuses its whole batch before anything is kept; a dropped batch takes
// its rows back, and the next row takes the place they had.
TEST_F(GateBatchTest, ARefusedOrDroppedBatchLeavesNothingBehind) {
  ASSERT_TRUE(gate_write(*log_, note(1)).has_value());
  ops_->forget_calls();
  told_.clear();
  const LogState before = state();

  std::vector<Row> rows = notes(2, 4);
  rows[2]["_key"] = "";
  auto refused = gate_write_batch(*log_, std::move(rows));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "FSL write rejected: row 3: missing _key");
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(log_->index().rows_for_key("d2:note:2").empty());

  {
    GateBatch outer(*log_);
    ASSERT_TRUE(gate_write(*log_, note(2)).has_value());
    {
      GateBatch inner(*log_);
      ASSERT_TRUE(gate_write(*log_, note(3)).has_value());
      inner.drop();  // takes back its own row only
    }
    EXPECT_EQ(log_->count(), 2u);
    EXPECT_TRUE(log_->index().rows_for_key("d2:note:3").empty());
    EXPECT_EQ(log_->index().rows_for_key("d2:note:2").size(), 1u);
    // Dropped without a commit when it ends.
  }
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(log_->index().rows_for_key("d2:note:2").empty());
  EXPECT_TRUE(log_->index().rows_of_schema_version("note", 1).size() == 1);
  EXPECT_TRUE(ops_->calls().empty());
  EXPECT_TRUE(told_.empty());

  auto next = gate_write(*log_, note(9));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(fsl::row_seq(**next), 2u);
  EXPECT_EQ(verified_rows(), 2u);
}

// A view derived inside a batch at a row count the batch reached is not taken for the
// rows that reach that count after the batch was taken back.
TEST_F(GateBatchTest, ViewsDerivedFromRowsTakenBackAreBuiltAgain) {
  static const fsl::DerivedViewTag kLastKey{"last key"};
  auto last_key = [&] {
    return *log_->derived_view<std::string>(kLastKey, [&] { return std::string(fsl::row_key(*log_->rows().back())); });
  };
  {
    GateBatch batch(*log_);
    ASSERT_TRUE(gate_write(*log_, note(1)).has_value());
    EXPECT_EQ(last_key(), "d2:note:1");
  }
  ASSERT_TRUE(gate_write(*log_, note(2)).has_value());
  EXPECT_EQ(last_key(), "d2:note:2");
}

struct Fault {
  const char* name;
  void (*arm)(FailingOps&);
  std::vector<Call> calls;  // what the commit asks of the file system
  bool poisoned = false;
};

// A fault at each step of a batch's commit: the file keeps its old length (or, where even
// the cut fails, the log is poisoned and says what the file holds), the log's rows,
// count, head, index and subscribers are as before the batch.
TEST_F(GateBatchTest, AFaultAtAnyStepOfTheCommitLeavesTheFileAndTheLogAsTheyWere) {
  const std::vector<Fault> faults = {
      {"size", [](FailingOps& ops) { ops.fail_next(Call::size); }, {Call::size}},
      {"write", [](FailingOps& ops) { ops.fail_next(Call::write); }, {Call::size, Call::write, Call::size}},
      {"short write", [](FailingOps& ops) { ops.fail_writes = 1; },
       {Call::size, Call::write, Call::size, Call::truncate, Call::full_sync}},
      {"a write that fails after a short one", [](FailingOps& ops) {
         ops.short_writes = 1;
         ops.fail_next(Call::write, 1, std::errc::no_space_on_device);
       },
       {Call::size, Call::write, Call::write, Call::size, Call::truncate, Call::full_sync}},
      {"data sync", [](FailingOps& ops) { ops.fail_next(Call::data_sync); },
       {Call::size, Call::write, Call::data_sync, Call::truncate, Call::full_sync}},
      {"data sync, then the cut", [](FailingOps& ops) {
         ops.fail_next(Call::data_sync);
         ops.fail_truncate = true;
       },
       {Call::size, Call::write, Call::data_sync, Call::truncate}, true},
      {"short write, then the sync of the cut", [](FailingOps& ops) {
         ops.fail_writes = 1;
         ops.fail_next(Call::full_sync);
       },
       {Call::size, Call::write, Call::size, Call::truncate, Call::full_sync}, true},
  };
  QuietLedgerLog quiet;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    std::filesystem::remove(path());
    open();
    ASSERT_TRUE(gate_write_batch(*log_, notes(1, 3)).has_value());
    told_.clear();
    const LogState before = state();
    fault.arm(*ops_);
    ops_->forget_calls();

    auto written = gate_write_batch(*log_, notes(4, 30));
    ASSERT_FALSE(written.has_value());
    ASSERT_FALSE(written.error().is_rejected());
    const auto& error = std::get<fsl::FslError>(written.error().error);
    EXPECT_EQ(error.kind, fault.poisoned ? fsl::FslError::Kind::poisoned : fsl::FslError::Kind::io)
        << error.display();
    std::vector<Call> commit_calls = ops_->calls();
    EXPECT_EQ(commit_calls, fault.calls);

    EXPECT_EQ(log_->count(), before.count);
    EXPECT_EQ(log_->last_hash(), before.last_hash);
    EXPECT_EQ(log_->rows().size(), before.rows);
    EXPECT_TRUE(log_->index().rows_for_key("d2:note:4").empty());
    EXPECT_EQ(log_->index().rows_of_schema_version("note", 1).size(), 3u);
    EXPECT_TRUE(told_.empty());
    if (!fault.poisoned) {
      EXPECT_EQ(read_file(path()), before.bytes);
      // The log takes rows again, in the places the refused ones would have had.
      auto next = gate_write_batch(*log_, notes(40, 2));
      ASSERT_TRUE(next.has_value()) << next.error().display();
      EXPECT_EQ(fsl::row_seq(*next->front()), 4u);
      EXPECT_EQ(verified_rows(), 5u);
    } else {
      EXPECT_TRUE(log_->poisoned().has_value());
      EXPECT_EQ(log_->poisoned()->lines, 30u);
      EXPECT_FALSE(gate_write(*log_, note(40)).has_value());
      EXPECT_NE(error.display().find("takes no more facts"), std::string::npos) << error.display();
    }
  }
}

// The words a poisoned batch tells its user name the lines it left, not one line.
TEST_F(GateBatchTest, APoisonedBatchNamesItsLines) {
  ASSERT_TRUE(gate_write(*log_, note(1)).has_value());
  const std::uint64_t old_length = read_file(path()).size();
  ops_->fail_next(Call::data_sync);
  ops_->fail_truncate = true;
  std::expected<std::vector<SharedRow>, GateError> written;
  {
    QuietLedgerLog quiet;
    written = gate_write_batch(*log_, notes(2, 3));
  }
  ASSERT_FALSE(written.has_value());
  const std::uint64_t batch_bytes = read_file(path()).size() - old_length;
  EXPECT_EQ(written.error().display(),
            fmt::format("FslLog: {} takes no more facts. A batch of 3 lines ({} bytes) was written whole but its "
                        "sync failed (Input/output error), and cutting the ledger back to {} bytes failed too "
                        "(Input/output error), so those lines stay last and the next launch reads them as rows, "
                        "although their appends were refused. Restart Zelto to write again; every fact already on "
                        "the ledger is still there.",
                        path(), batch_bytes, old_length));
}

// Every file-system call of a run fails in turn, once and from then on: an open, two
// single appends and three batches. After each run, as the files stand and as a crash
// would leave them, the ledger opens, its chain verifies, every acknowledged row is in
// its place, and the rows of a refused batch are not there unless its error said so.
TEST(GateBatchSweep, EveryFailedCallLeavesEveryAcknowledgedRowAndNoRefusedBatch) {
  using ovik_kl::testing::MemoryFileSystem;
  const std::string path = "/home/kl/log.jsonl";
  struct Outcome {
    std::map<std::uint64_t, std::string> acknowledged;  // `_seq` → `_hash`
    std::set<std::string> refused, stays, may_return;   // keys
  };
  auto run = [&](const std::shared_ptr<MemoryFileSystem>& files) {
    Outcome outcome;
    auto opened = FslLog::open(path, files);
    if (!opened) return outcome;
    FslLog log(std::move(*opened));
    log.registry().insert(schemas::find_schema_entry("NOTE_V1")->definition);
    auto settle = [&](std::vector<Row> rows, auto write) {
      std::vector<std::string> keys;
      for (const Row& row : rows) keys.emplace_back(row.at("_key").as_string());
      const bool was_poisoned = log.poisoned().has_value();
      auto written = write(std::move(rows));
      if (written) {
        for (const SharedRow& row : *written) outcome.acknowledged[fsl::row_seq(*row)] = fsl::row_hash_field(*row);
        return;
      }
      const auto* error = std::get_if<fsl::FslError>(&written.error().error);
      const bool poisoned_now = error && error->kind == fsl::FslError::Kind::poisoned && !was_poisoned;
      std::set<std::string>& into =
          poisoned_now && error->poison.left == fsl::Poison::Left::whole_line ? outcome.stays
          : poisoned_now && error->poison.left == fsl::Poison::Left::unsynced_cut && error->poison.line_whole
              ? outcome.may_return
              : outcome.refused;
      into.insert(keys.begin(), keys.end());
    };
    auto single = [&](std::vector<Row> rows) -> std::expected<std::vector<SharedRow>, GateError> {
      auto written = gate_write(log, std::move(rows.front()));
      if (!written) return std::unexpected(std::move(written.error()));
      return std::vector<SharedRow>{*written};
    };
    auto batch = [&](std::vector<Row> rows) { return gate_write_batch(log, std::move(rows)); };
    settle(notes(1, 1), single);
    settle(notes(2, 3), batch);
    settle(notes(5, 1), single);
    settle(notes(6, 4), batch);
    settle(notes(10, 2), batch);
    return outcome;
  };
  auto check_next_open = [&](MemoryFileSystem& files, const Outcome& outcome, bool crashed) {
    SCOPED_TRACE(crashed ? "after a crash" : "as the files stand");
    std::shared_ptr<fsl::FileOps> ops(&files, [](fsl::FileOps*) {});
    auto opened = FslLog::open(path, ops);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    FslLog log(std::move(*opened));
    auto verified = log.verify_chain();
    ASSERT_TRUE(verified.has_value()) << verified.error().reason;
    for (const auto& [seq, hash] : outcome.acknowledged) {
      ASSERT_LE(seq, log.rows().size()) << "acknowledged row " << seq << " is missing";
      EXPECT_EQ(fsl::row_hash_field(*log.rows()[seq - 1]), hash) << "acknowledged row " << seq;
    }
    std::set<std::string> keys;
    for (const auto& row : log.rows()) keys.emplace(fsl::row_key(*row));
    for (const std::string& key : outcome.refused) EXPECT_FALSE(keys.contains(key)) << "refused " << key << " is back";
    if (!crashed) {
      for (const std::string& key : outcome.stays) EXPECT_TRUE(keys.contains(key)) << key << " was said to stay";
      for (const std::string& key : outcome.may_return) EXPECT_FALSE(keys.contains(key)) << key << " was cut back";
    }
  };
  QuietLedgerLog quiet;
  auto clean = std::make_shared<MemoryFileSystem>();
  const Outcome all = run(clean);
  EXPECT_EQ(all.acknowledged.size(), 11u);
  const std::uint64_t calls = clean->calls();
  for (bool from_then_on : {false, true}) {
    for (std::uint64_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE(fmt::format("call {} of {} fails {}", n, calls, from_then_on ? "from then on" : "once"));
      auto files = std::make_shared<MemoryFileSystem>();
      files->fail_call(n, from_then_on);
      const Outcome outcome = run(files);
      ASSERT_TRUE(files->failed());
      MemoryFileSystem standing(*files);
      check_next_open(standing, outcome, false);
      check_next_open(*files->crashed(), outcome, true);
      if (HasFailure()) break;
    }
  }
}

// A child appends batches to a real file and reports each acknowledged batch's last row
// (its `_seq` and `_hash`) on a pipe; it is killed with SIGKILL at some point of its
// appends, after the parent has heard of a chosen number of batches. The ledger then
// opens (repairing a torn last line), its chain verifies, and every acknowledged row is
// there, with the hash it was acknowledged with.
TEST(GateBatchKill, AKillDuringBatchAppendsLosesNoAcknowledgedRow) {
  for (int heard_before_kill : {1, 7, 23}) {
    SCOPED_TRACE(heard_before_kill);
    TempDir dir;
    const std::string path = dir.file("log.jsonl");
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      auto opened = FslLog::open(path);
      if (!opened) ::_exit(2);
      FslLog log(std::move(*opened));
      log.registry().insert(schemas::find_schema_entry("NOTE_V1")->definition);
      for (int batch = 0;; ++batch) {
        // Batches of growing size, so some commits write many blocks at once.
        auto written = gate_write_batch(log, notes(batch * 1000, 1 + (batch % 50) * 4));
        if (!written) ::_exit(3);
        const std::string ack = fmt::format("{} {}\n", fsl::row_seq(*written->back()),
                                            fsl::row_hash_field(*written->back()));
        if (::write(acks[1], ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) ::_exit(4);
      }
    }
    ::close(acks[1]);
    std::map<std::uint64_t, std::string> acknowledged;
    FILE* in = ::fdopen(acks[0], "r");
    ASSERT_NE(in, nullptr);
    char hash[128];
    unsigned long long seq = 0;
    auto read_ack = [&] { return std::fscanf(in, "%llu %127s", &seq, hash) == 2; };
    while (static_cast<int>(acknowledged.size()) < heard_before_kill && read_ack()) acknowledged[seq] = hash;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << WEXITSTATUS(status);
    // Acknowledgements sent before the kill and not yet read count too.
    while (read_ack()) acknowledged[seq] = hash;
    std::fclose(in);
    ASSERT_GE(static_cast<int>(acknowledged.size()), heard_before_kill);

    std::expected<fsl::OpenedLedger, fsl::FslError> opened;
    {
      QuietLedgerLog quiet;  // the repair of a torn last line warns
      opened = FslLog::open(path);
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    FslLog log(std::move(*opened));
    auto verified = log.verify_chain();
    ASSERT_TRUE(verified.has_value()) << verified.error().reason;
    for (const auto& [acked_seq, acked_hash] : acknowledged) {
      ASSERT_LE(acked_seq, log.rows().size()) << "acknowledged row " << acked_seq << " is missing";
      EXPECT_EQ(fsl::row_hash_field(*log.rows()[acked_seq - 1]), acked_hash) << "row " << acked_seq;
    }
  }
}

}  // namespace
}  // namespace ovik_kl::core::gate_batch_test
