// Fails every file-system call of one run in turn, once and from then on: a fresh boot,
// a run of appends, a torn last line repaired by the next open and one more append.
// After each run, as the files stand and as a crash would leave them, the next open
// must succeed, the chain verify, every acknowledged row be there in its place, no
// refused row be there unless its error said it would, and every kept copy of a torn
// line hold that whole line.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/tests/support/memory_file_system.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::core {
namespace {

using ovik_kl::testing::MemoryFileSystem;

constexpr std::string_view kFolder = "/home/kl";
constexpr std::string_view kLedger = "/home/kl/log.jsonl";
constexpr std::string_view kSidePrefix = "log.jsonl.torn-";
constexpr std::string_view kSideTemporary = "log.jsonl.torn.tmp";

fsl::Row note(int n) {
  auto row = js::parse_json_object(fmt::format(
      R"({{"_key":"note:{0}","_schema":"note","_version":1,"_actor":"owner","_created_at":"2024-01-01T00:00:00.000Z",)"
      R"("_intent_id":"i-{0}","_epistemic":"observed","body":"line {0}"}})",
      n));
  EXPECT_TRUE(row.has_value());
  return *row;
}

// A whole JSON line without the ledger's fields: the tail of an append cut short.
std::string torn_line() { return js::js_stringify(note(99)) + "\n"; }

// What a run told its caller.
struct Outcome {
  std::map<std::uint64_t, std::string> acknowledged;  // `_seq` → `_hash` of each row shown as stored
  std::set<std::string> refused;                     // keys whose append was refused
  std::set<std::string> stays;                       // refused, and the error said the line stays
  std::set<std::string> may_return;                  // refused, and the error said a crash may bring it back
};

void acknowledge_all(const fsl::FslLog& log, Outcome& outcome) {
  for (const auto& row : log.rows()) {
    std::string hash(fsl::row_hash_field(*row));
    auto [at, fresh] = outcome.acknowledged.emplace(fsl::row_seq(*row), hash);
    EXPECT_EQ(at->second, hash) << "row " << fsl::row_seq(*row) << " shown before has changed";
  }
}

void append_note(fsl::FslLog& log, int n, Outcome& outcome) {
  std::string key = fmt::format("note:{}", n);
  bool was_poisoned = log.poisoned().has_value();
  auto appended = log.append(note(n));
  if (appended) {
    outcome.acknowledged.emplace(fsl::row_seq(**appended), fsl::row_hash_field(**appended));
    return;
  }
  const fsl::FslError& error = appended.error();
  bool poisoned_now = error.kind == fsl::FslError::Kind::poisoned && !was_poisoned;
  if (poisoned_now && error.poison.left == fsl::Poison::Left::whole_line) {
    outcome.stays.insert(key);
  } else if (poisoned_now && error.poison.left == fsl::Poison::Left::unsynced_cut && error.poison.line_whole) {
    outcome.may_return.insert(key);
  } else {
    outcome.refused.insert(key);
  }
}

Outcome run(const std::shared_ptr<MemoryFileSystem>& files) {
  Outcome outcome;
  BootOptions options;
  options.clock = [] { return js::EpochMs{1705312800000}; };
  options.empty_start = true;
  options.file_ops = files;
  if (auto booted = boot(std::string(kFolder), options, false)) {
    acknowledge_all(*(*booted)->log, outcome);
    for (int n = 1; n <= 3; ++n) append_note(*(*booted)->log, n, outcome);
  }
  // A later process finds a torn last line, as a crash in the middle of an append
  // leaves it, where the ledger ends in a whole line.
  if (auto text = files->contents(std::string(kLedger))) {
    auto parsed = fsl::parse_ledger_text(*text, kLedger);
    if (parsed && !parsed->torn && parsed->ends_with_line_feed) files->append_synced(std::string(kLedger), torn_line());
  }
  if (auto opened = fsl::FslLog::open(std::string(kLedger), files)) {
    fsl::FslLog log(std::move(*opened));
    acknowledge_all(log, outcome);
    append_note(log, 4, outcome);
  }
  return outcome;
}

void expect_whole_side_copies(const MemoryFileSystem& files) {
  for (const std::string& name : files.names_in(std::string(kFolder))) {
    if (name.starts_with(kSidePrefix)) {
      EXPECT_EQ(files.contents(fmt::format("{}/{}", kFolder, name)), torn_line()) << name << " is not the whole line";
    }
  }
}

// The next open of the files as they stand, or as a crash left them.
void check_next_open(MemoryFileSystem& files, const Outcome& outcome, bool crashed) {
  SCOPED_TRACE(crashed ? "after a crash" : "as the files stand");
  expect_whole_side_copies(files);
  std::shared_ptr<fsl::FileOps> ops(&files, [](fsl::FileOps*) {});
  auto opened = fsl::FslLog::open(std::string(kLedger), ops);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  fsl::FslLog log(std::move(*opened));
  auto verified = log.verify_chain();
  EXPECT_TRUE(verified.has_value()) << (verified ? "" : verified.error().reason);

  // The chain holds, so a row with the acknowledged `_hash` is the acknowledged row.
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
  // The open has saved any torn line it found and left no temporary file.
  expect_whole_side_copies(files);
  auto names = files.names_in(std::string(kFolder));
  EXPECT_EQ(std::count(names.begin(), names.end(), kSideTemporary), 0);
}

void check_run(const MemoryFileSystem& files, const Outcome& outcome) {
  MemoryFileSystem standing(files);
  auto crashed = files.crashed();
  bool crash_differs = !crashed->same_files(standing);
  check_next_open(standing, outcome, false);
  if (crash_differs) check_next_open(*crashed, outcome, true);
}

// Keeps the sweep's hundreds of runs from filling the log with their expected warnings.
class QuietTargets {
 public:
  QuietTargets() {
    for (std::string_view target : {"ovik_kl::core::fsl::log", "ovik_kl::boot"}) {
      auto logger = tracing_logger(target);
      saved_.emplace_back(logger, logger->level());
      logger->set_level(spdlog::level::off);
    }
  }
  ~QuietTargets() {
    for (auto& [logger, level] : saved_) logger->set_level(level);
  }

 private:
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> saved_;
};

// The calls of the clean run, the number each run of the sweep fails in turn.
std::uint64_t clean_run_calls() {
  static const std::uint64_t calls = [] {
    QuietTargets quiet;
    auto files = std::make_shared<MemoryFileSystem>();
    Outcome outcome = run(files);
    // The boot's 78 rows, three notes, the repair and one more note, all acknowledged.
    EXPECT_EQ(outcome.acknowledged.size(), 78u + 3 + 1);
    EXPECT_TRUE(outcome.refused.empty() && outcome.stays.empty() && outcome.may_return.empty());
    check_run(*files, outcome);
    auto names = files->names_in(std::string(kFolder));
    auto is_copy = [](const std::string& name) { return name.starts_with(kSidePrefix); };
    EXPECT_EQ(std::count_if(names.begin(), names.end(), is_copy), 1);
    return files->calls();
  }();
  return calls;
}

// A slice of the sweep: the runs whose failing call is `first`, `first + step`, ...,
// so that the slices run side by side.
class FaultSweep : public ::testing::TestWithParam<std::tuple<bool, int>> {};

constexpr int kSlices = 6;

TEST_P(FaultSweep, EveryFailedCallLeavesALedgerThatOpensWithEveryAcknowledgedRow) {
  auto [from_then_on, first] = GetParam();
  std::uint64_t calls = clean_run_calls();
  ASSERT_FALSE(HasFailure());
  QuietTargets quiet;
  for (std::uint64_t n = static_cast<std::uint64_t>(first); n <= calls; n += kSlices) {
    SCOPED_TRACE(fmt::format("call {} of {} fails {}", n, calls, from_then_on ? "from then on" : "once"));
    auto files = std::make_shared<MemoryFileSystem>();
    files->fail_call(n, from_then_on);
    Outcome outcome = run(files);
    ASSERT_TRUE(files->failed());
    check_run(*files, outcome);
    if (HasFailure()) return;  // the first failing call says enough
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultSweep, ::testing::Combine(::testing::Bool(), ::testing::Range(1, kSlices + 1)),
                         [](const auto& info) {
                           return fmt::format("{}_{}", std::get<0>(info.param) ? "FromThenOn" : "Once",
                                              std::get<1>(info.param));
                         });

}  // namespace
}  // namespace ovik_kl::core
