#include "kl/core/fsl/log.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kl/core/fsl/load_threads.hpp"
#include "kl/core/tests/support/failing_ops.hpp"
#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/memory_file_system.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::core::fsl {
namespace {

using ovik_kl::testing::FailingOps;
using ovik_kl::testing::LogCapture;
using ovik_kl::testing::MemoryFileSystem;
using Call = ovik_kl::testing::FailingOps::Call;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;
using ovik_kl::testing::write_file;

Row note(int n) {
  auto row = js::parse_json_object(fmt::format(
      R"({{"_schema":"note","_version":1,"_actor":"owner","_created_at":"2024-01-01T00:00:00.000Z",)"
      R"("_intent_id":"i-{0}","_epistemic":"observed","_key":"note:{0}","body":"line {0} \"é\""}})",
      n));
  EXPECT_TRUE(row.has_value());
  return *row;
}

std::unique_ptr<FslLog> open_log(const std::string& path, std::shared_ptr<FileOps> ops = posix_file_ops()) {
  auto opened = FslLog::open(path, std::move(ops));
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
  return std::make_unique<FslLog>(std::move(*opened));
}

// Writes `count` chained rows through a real log and gives the file's text.
std::string ledger_with(const std::string& path, int count) {
  auto log = open_log(path);
  for (int i = 1; i <= count; ++i) EXPECT_TRUE(log->append(note(i)).has_value());
  return read_file(path);
}

// The text of `count` chained notes written through a log in memory, the i-th with a
// body of `body + i % spread` bytes, so the rows differ in length.
std::string long_notes_ledger(int count, std::size_t body, int spread) {
  auto files = std::make_shared<MemoryFileSystem>();
  {
    auto log = open_log("/m/log.jsonl", files);
    for (int i = 1; i <= count; ++i) {
      Row row = note(i);
      row["body"] = std::string(body + static_cast<std::size_t>(i % spread), 'x');
      EXPECT_TRUE(log->append(std::move(row)).has_value());
    }
  }
  return *files->contents("/m/log.jsonl");
}

// The names beside the ledger that hold, or are on their way to hold, a torn line.
std::vector<std::string> torn_copies(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("log.jsonl.torn")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FslLog, AppendsAChainedLineAndCreatesPrivateFiles) {
  TempDir dir;
  std::string path = dir.file("kl/log.jsonl");
  auto log = open_log(path);
  EXPECT_EQ(log->count(), 0u);
  auto first = log->append(note(1));
  ASSERT_TRUE(first.has_value());
  auto second = log->append(note(2));
  ASSERT_TRUE(second.has_value());

  EXPECT_EQ(row_seq(**second), 2u);
  EXPECT_EQ((*second)->at("_prev_hash").as_string(), row_hash_field(**first));
  EXPECT_TRUE((*first)->at("_prev_hash").is_null());
  // The line is the stringified row; its hash covers it without the `_hash` member.
  std::string text = read_file(path);
  std::string line1 = text.substr(0, text.find('\n'));
  EXPECT_EQ(line1, js::js_stringify(**first));
  std::string cut = line1.substr(0, line1.rfind(",\"_hash\":")) + "}";
  EXPECT_EQ(row_hash_field(**first), sha256_prefixed(cut));
  EXPECT_EQ(log->verify_chain(), 2u);

  struct stat info{};
  ASSERT_EQ(::stat(dir.file("kl").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FslLog, ALargeRowIsWrittenAsItsStringifyTextAloneAndInABatch) {
  // Texts past a megabyte have their line's room measured first; the line must be the
  // row's stringify text all the same, escapes and the hash member included.
  std::string body;
  while (body.size() < (std::size_t{3} << 20)) body += "a \"quoted\" line\twith \xC3\xA9 and \\ a break\n";
  auto files = std::make_shared<MemoryFileSystem>();
  auto log = open_log("/m/log.jsonl", files);
  Row alone = note(1);
  alone["body"] = body;
  auto first = log->append(std::move(alone));
  ASSERT_TRUE(first.has_value());
  log->begin_batch();
  Row small = note(2);
  ASSERT_TRUE(log->append(std::move(small)).has_value());
  Row batched = note(3);
  batched["body"] = body + "!";
  ASSERT_TRUE(log->append(std::move(batched)).has_value());
  auto ended = log->end_batch();
  ASSERT_TRUE(ended.has_value());

  std::string expected;
  for (const SharedRow& row : log->rows()) expected += js::js_stringify(*row) + "\n";
  EXPECT_EQ(*files->contents("/m/log.jsonl"), expected);
  EXPECT_EQ(log->rows().back()->at("body").as_string(), body + "!");
  EXPECT_EQ(log->verify_chain(), 3u);
}

TEST(FslLog, CutsATornLastLineOnAWritableOpen) {
  TempDir dir;
  std::string path = dir.file("log.jsonl");
  std::string good = ledger_with(path, 3);
  write_file(path, good + R"({"_schema":"note","_version":1,"_ac)");

  {
    // Read-only: the same rows, the file left byte for byte.
    LogCapture capture("ovik_kl::core::fsl::log");
    auto opened = FslLog::open_read_only(path);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->rows.size(), 3u);
    EXPECT_EQ(read_file(path), good + R"({"_schema":"note","_version":1,"_ac)");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text,
              fmt::format("FslLog: ignoring torn trailing line 4 of {} (incomplete final append); the file is "
                          "left as is",
                          path));
  }

  LogCapture capture("ovik_kl::core::fsl::log");
  auto log = open_log(path);
  EXPECT_EQ(read_file(path), good);
  auto next = log->append(note(4));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(row_seq(**next), 4u);
  EXPECT_EQ((*next)->at("_prev_hash").as_string(), row_hash_field(*log->rows()[2]));
  // Even a part-written line is kept aside before the cut.
  auto side = torn_copies(dir);
  ASSERT_EQ(side.size(), 1u);
  EXPECT_EQ(read_file(dir.file(side[0])), R"({"_schema":"note","_version":1,"_ac)");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].target, "ovik_kl::core::fsl::log");
  EXPECT_EQ(capture.lines()[0].text,
            fmt::format("FslLog: discarding torn trailing line 4 of {} (incomplete final append); truncating to "
                        "{} bytes; the line is kept in {}",
                        path, good.size(), dir.file(side[0])));
}

// A ledger of `count` notes whose last line is then made unreadable without cutting it:
// a byte that is no UTF-8 in place of the one after "line ". The text before that line,
// and the line, are given.
std::pair<std::string, std::string> ledger_ending_in_bytes_that_are_no_utf8(const std::string& path, int count) {
  std::string text = ledger_with(path, count);
  const std::size_t last = text.rfind('\n', text.size() - 2) + 1;
  std::string line = text.substr(last, text.size() - 1 - last);
  line[line.find("line ") + 5] = '\xff';
  return {text.substr(0, last), line};
}

TEST(FslLog, ACompleteLastLineThatIsNoUtf8IsKeptAsideByteForByteBeforeTheCut) {
  TempDir dir;
  std::string path = dir.file("log.jsonl");
  auto [good, line] = ledger_ending_in_bytes_that_are_no_utf8(path, 3);
  write_file(path, good + line + "\n");

  LogCapture capture("ovik_kl::core::fsl::log");
  auto log = open_log(path);
  EXPECT_EQ(log->rows().size(), 2u);
  EXPECT_EQ(read_file(path), good);
  auto side = torn_copies(dir);
  ASSERT_EQ(side.size(), 1u);
  EXPECT_EQ(read_file(dir.file(side[0])), line + "\n");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].text,
            fmt::format("FslLog: discarding torn trailing line 3 of {} (incomplete final append); truncating to "
                        "{} bytes; the line is kept in {}",
                        path, good.size(), dir.file(side[0])));
}

TEST(FslLog, KeepsACompleteTornRowInASideFile) {
  TempDir dir;
  std::string path = dir.file("log.jsonl");
  std::string good = ledger_with(path, 2);
  std::string whole = js::js_stringify(note(3));  // complete JSON, but no ledger fields
  write_file(path, good + whole + "\n\n");

  LogCapture capture("ovik_kl::core::fsl::log");
  auto log = open_log(path);
  EXPECT_EQ(read_file(path), good);
  std::vector<std::filesystem::path> side;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("log.jsonl.torn-")) side.push_back(entry.path());
  }
  ASSERT_EQ(side.size(), 1u);
  EXPECT_EQ(read_file(side[0].string()), whole + "\n\n");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].text.find(side[0].string()), std::string::npos);
}

TEST(FslLog, AFailedSaveOfATornRowLeavesNoPartCopyAndARetryWorks) {
  struct Case {
    const char* name;
    std::function<void(FailingOps&)> arm;
    std::string error;
    bool copy_left;  // the save failed after its copy was in place
  };
  const Case cases[] = {
      {"write", [](FailingOps& ops) { ops.fail_writes = 1; }, "No space left on device", false},
      {"data sync", [](FailingOps& ops) { ops.fail_next(Call::data_sync); }, "Input/output error", false},
      {"rename", [](FailingOps& ops) { ops.fail_next(Call::rename); }, "Input/output error", false},
      {"folder sync", [](FailingOps& ops) { ops.fail_next(Call::sync_folder); }, "Input/output error", true},
  };
  // A whole row of a bad shape, and an acknowledged row whose bytes are no UTF-8.
  for (int run = 0; run < 2 * static_cast<int>(std::size(cases)); ++run) {
    const Case& c = cases[run / 2];
    const bool utf8 = run % 2 == 0;
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(utf8 ? "a row of a bad shape" : "a row that is no UTF-8");
    TempDir dir;
    std::string path = dir.file("log.jsonl");
    std::string good;
    std::string whole;
    if (utf8) {
      good = ledger_with(path, 2);
      whole = js::js_stringify(note(3)) + "\n";
    } else {
      std::tie(good, whole) = ledger_ending_in_bytes_that_are_no_utf8(path, 3);
      whole += "\n";
    }
    write_file(path, good + whole);

    auto ops = std::make_shared<FailingOps>();
    c.arm(*ops);
    auto failed = FslLog::open(path, ops);
    ASSERT_FALSE(failed.has_value());
    std::string shown = failed.error().display();
    EXPECT_TRUE(shown.starts_with(fmt::format("FslLog: {}.torn-", path)) && shown.ends_with(": " + c.error)) << shown;
    EXPECT_EQ(read_file(path), good + whole);
    auto left = torn_copies(dir);
    EXPECT_EQ(left.size(), c.copy_left ? 1u : 0u);
    for (const std::string& name : left) EXPECT_EQ(read_file(dir.file(name)), whole) << name;

    // At once, within the same millisecond as like as not.
    auto retried = FslLog::open(path);
    ASSERT_TRUE(retried.has_value()) << retried.error().display();
    EXPECT_EQ(read_file(path), good);
    left = torn_copies(dir);
    ASSERT_FALSE(left.empty());
    for (const std::string& name : left) {
      EXPECT_TRUE(name.starts_with("log.jsonl.torn-")) << name;
      EXPECT_EQ(read_file(dir.file(name)), whole) << name;
    }
  }
}

TEST(FslLog, EndsAnUnterminatedGoodLastLine) {
  TempDir dir;
  std::string path = dir.file("log.jsonl");
  std::string good = ledger_with(path, 2);
  good.pop_back();
  write_file(path, good);
  LogCapture capture("ovik_kl::core::fsl::log");
  auto log = open_log(path);
  EXPECT_EQ(log->rows().size(), 2u);
  EXPECT_EQ(read_file(path), good + "\n");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].text,
            fmt::format("FslLog: the last line of {} carries no newline; ending it before the next append, so "
                        "the 2 entries it holds stay readable",
                        path));
}

TEST(FslLog, RefusesCorruptionBeforeTheLastLine) {
  TempDir dir;
  std::string path = dir.file("log.jsonl");
  std::string good = ledger_with(path, 2);
  std::string first = good.substr(0, good.find('\n') + 1);
  std::string second = good.substr(first.size());
  std::string corrupt = first + "{not json\n" + second;
  write_file(path, corrupt);

  auto opened = FslLog::open(path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, FslError::Kind::unparseable);
  EXPECT_EQ(opened.error().line, 2u);
  EXPECT_TRUE(opened.error().display().starts_with(fmt::format(
      "FslLog: unparseable entry at line 2 of {} — not the trailing line, so this is real corruption, not a "
      "torn tail: ",
      path)));
  EXPECT_EQ(read_file(path), corrupt);

  // Blank lines after a bad line keep it a torn tail; the line number counts blanks.
  auto parsed = parse_ledger_text(first + "\n  \t\n{\"a\"\n\r\n", path);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->torn.has_value());
  EXPECT_EQ(parsed->torn->line, 4u);
  EXPECT_EQ(parsed->torn->good_bytes, first.size() + 1 + 4);
}

TEST(FslLog, ReadsTheSameRowsWhateverThePieces) {
  TempDir dir;
  std::string path = dir.file("log.jsonl");
  std::string text = ledger_with(path, 3) + "\n  \n" + js::js_stringify(note(9));
  auto whole = parse_ledger_text(text, path);
  ASSERT_TRUE(whole.has_value());
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
    LedgerTextReader reader(path);
    for (std::size_t at = 0; at < text.size(); at += piece) {
      ASSERT_TRUE(reader.feed(std::string_view(text).substr(at, piece)).has_value());
    }
    auto parsed = reader.finish();
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->rows.size(), 3u);
    EXPECT_EQ(js::js_stringify(*parsed->rows[2]), js::js_stringify(*whole->rows[2]));
    ASSERT_TRUE(parsed->torn.has_value());
    EXPECT_EQ(parsed->torn->line, 6u);
    EXPECT_EQ(parsed->torn->good_bytes, whole->torn->good_bytes);
    EXPECT_EQ(parsed->torn_text, js::js_stringify(note(9)));
    EXPECT_FALSE(parsed->ends_with_line_feed);
  }
}

TEST(FslLog, RollsBackAFailedAppend) {
  TempDir dir;
  std::string path = dir.file("log.jsonl");
  std::string good = ledger_with(path, 1);
  auto ops = std::make_shared<FailingOps>();
  auto log = open_log(path, ops);

  ops->fail_writes = 1;
  auto failed = log->append(note(2));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, FslError::Kind::io);
  EXPECT_EQ(failed.error().display(), fmt::format("FslLog: {}: No space left on device", path));
  EXPECT_EQ(read_file(path), good);
  EXPECT_EQ(log->count(), 1u);

  auto next = log->append(note(2));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(row_seq(**next), 2u);
  EXPECT_EQ(log->verify_chain(), 2u);
}

TEST(FslLog, PoisonsWhenTheRollBackFails) {
  TempDir dir;
  std::string path = dir.file("log.jsonl");
  ledger_with(path, 1);
  auto ops = std::make_shared<FailingOps>();
  auto log = open_log(path, ops);

  ops->fail_writes = 1;
  ops->fail_truncate = true;
  LogCapture capture("ovik_kl::core::fsl::log");
  auto failed = log->append(note(2));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, FslError::Kind::poisoned);
  EXPECT_EQ(failed.error().display(),
            fmt::format("FslLog: {} takes no more facts. A write failed part-way and the roll-back failed too "
                        "(Input/output error), so the ledger ends in a part-written line. It stays the last "
                        "line, and the next launch repairs it. Restart Zelto to write again; every fact "
                        "already on the ledger is still there.",
                        path));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, spdlog::level::err);

  ops->fail_truncate = false;
  auto later = log->append(note(3));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind, FslError::Kind::poisoned);

  // The next writable open repairs the part-written line.
  log.reset();
  auto reopened = open_log(path);
  EXPECT_EQ(reopened->count(), 1u);
}

// After a failed write or sync the line is cut back and the cut synced; the error says
// what the file holds when that fails too, and a reopen shows exactly that.
TEST(FslLog, AFailedAppendIsCutBackOrSaysWhatTheFileHolds) {
  TempDir reference;
  std::string good = ledger_with(reference.file("log.jsonl"), 1);
  // The line each case refuses: the same row after the same ledger.
  ASSERT_TRUE(open_log(reference.file("log.jsonl"))->append(note(2)).has_value());
  std::uint64_t line = read_file(reference.file("log.jsonl")).size() - good.size();

  struct Case {
    const char* name;
    std::function<void(FailingOps&)> arm;
    std::string shown;   // {0} the path, {1} the line's bytes, {2} the old length
    std::string logged;  // the error-level line, if any
    bool row_stays;
    bool usable;
  };
  const Case cases[] = {
      {"the sync fails, the cut holds", [](FailingOps& ops) { ops.fail_next(Call::data_sync); },
       "FslLog: {0}: Input/output error", "", false, true},
      {"a write fails before any byte lands",
       [](FailingOps& ops) {
         ops.fail_next(Call::write);
         ops.fail_truncate = true;
       },
       "FslLog: {0}: Input/output error", "", false, true},
      {"the sync fails and so does the cut",
       [](FailingOps& ops) {
         ops.fail_next(Call::data_sync);
         ops.fail_truncate = true;
       },
       "FslLog: {0} takes no more facts. A line of {1} bytes was written whole but its sync failed (Input/output "
       "error), and cutting the ledger back to {2} bytes failed too (Input/output error), so that line stays last and "
       "the next launch reads it as a row, although its append was refused. Restart Zelto to write again; every fact "
       "already on the ledger is still there.",
       "FslLog: the append to {0} wrote its whole line of {1} bytes but could not sync it (Input/output error), and "
       "the cut back to {2} bytes failed (Input/output error); this ledger takes no more facts, and the next launch "
       "reads the line as a row",
       true, false},
      {"the sync fails and so does the cut's sync",
       [](FailingOps& ops) {
         ops.fail_next(Call::data_sync);
         ops.fail_next(Call::full_sync);
       },
       "FslLog: {0} takes no more facts. An append failed (Input/output error) and the ledger was cut back to {2} "
       "bytes, but syncing the cut failed too (Input/output error), so a crash before the disk has it may bring back "
       "the whole line of {1} bytes, which the next launch would read as a row although its append was refused. "
       "Restart Zelto to write again; every fact already on the ledger is still there.",
       "FslLog: the failed append to {0} (Input/output error) was cut back to {2} bytes, but the cut could not be "
       "synced (Input/output error); this ledger takes no more facts, and a crash may bring back the whole line of "
       "{1} bytes",
       false, false},
      {"a write fails part-way and so does the cut's sync",
       [](FailingOps& ops) {
         ops.fail_writes = 1;
         ops.fail_next(Call::full_sync);
       },
       "FslLog: {0} takes no more facts. An append failed (No space left on device) and the ledger was cut back to "
       "{2} bytes, but syncing the cut failed too (Input/output error), so a crash before the disk has it may bring "
       "back a part-written last line, which the next launch repairs. Restart Zelto to write again; every fact "
       "already on the ledger is still there.",
       "FslLog: the failed append to {0} (No space left on device) was cut back to {2} bytes, but the cut could not "
       "be synced (Input/output error); this ledger takes no more facts, and a crash may bring back a part-written "
       "line",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("log.jsonl");
    write_file(path, good);
    auto ops = std::make_shared<FailingOps>();
    auto log = open_log(path, ops);
    c.arm(*ops);
    LogCapture capture("ovik_kl::core::fsl::log");
    auto failed = log->append(note(2));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), fmt::format(fmt::runtime(c.shown), path, line, good.size()));
    std::vector<std::string> logged;
    for (const auto& entry : capture.lines()) logged.push_back(entry.text);
    EXPECT_EQ(logged, c.logged.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>{fmt::format(fmt::runtime(c.logged), path, line,
                                                                              good.size())});
    EXPECT_EQ(read_file(path).size(), good.size() + (c.row_stays ? line : 0));
    ops->fail_truncate = false;
    EXPECT_EQ(log->append(note(2)).has_value(), c.usable);

    log.reset();
    auto reopened = open_log(path);
    EXPECT_EQ(reopened->count(), c.row_stays || c.usable ? 2u : 1u);
    EXPECT_EQ(reopened->verify_chain(), reopened->count());
  }
}

TEST(FslLog, AFileSizeLimitFailsTheWriteAndLeavesTheFile) {
  TempDir dir;
  std::string path = dir.file("log.jsonl");
  std::string good = ledger_with(path, 1);
  // In a child, so the limit and the ignored signal stay there.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit{static_cast<rlim_t>(good.size() + 10), static_cast<rlim_t>(good.size() + 10)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto opened = FslLog::open(path);
    if (!opened) ::_exit(2);
    FslLog log(std::move(*opened));
    auto failed = log.append(note(2));
    bool ok = !failed && failed.error().kind == FslError::Kind::io && log.count() == 1 &&
              log.append(note(2)).has_value() == false;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(path), good);
}

TEST(FslLog, VerifyChainNamesTheFirstBreak) {
  TempDir dir;
  std::string path = dir.file("log.jsonl");
  std::string text = ledger_with(path, 3);
  auto rows = parse_ledger_text(text, path);
  ASSERT_TRUE(rows.has_value());

  auto verify = [&](std::vector<SharedRow> list) {
    OpenedLedger parts;
    parts.path = path;
    parts.rows = std::move(list);
    return FslLog(std::move(parts)).verify_chain();
  };
  auto changed = [&](std::size_t i, std::string_view field, json::value value) {
    std::vector<SharedRow> list = rows->rows;
    Row copy = list[i]->to_json();
    copy[field] = std::move(value);
    list[i] = make_stored_row(std::move(copy));
    return list;
  };
  EXPECT_EQ(verify(rows->rows), 3u);

  auto gap = verify(changed(2, "_seq", 4u));
  ASSERT_FALSE(gap.has_value());
  EXPECT_EQ(gap.error().index, 2u);
  EXPECT_EQ(gap.error().key, "note:3");
  EXPECT_EQ(gap.error().reason, "seq gap: expected 3, got 4");

  auto tampered = verify(changed(1, "body", "other"));
  ASSERT_FALSE(tampered.has_value());
  EXPECT_TRUE(tampered.error().reason.starts_with("hash mismatch: stored " +
                                                   std::string(row_hash_field(*rows->rows[1])) + " != recomputed sha256:"));

  // A row re-hashed over a wrong `_prev_hash` passes its own hash but breaks the link.
  auto relinked = [&](std::size_t i, json::value prev) {
    std::vector<SharedRow> list = rows->rows;
    Row copy = list[i]->to_json();
    js::stable_erase(copy, "_hash");
    copy["_prev_hash"] = std::move(prev);
    copy["_hash"] = row_hash(copy);
    list[i] = make_stored_row(std::move(copy));
    return list;
  };
  auto first_prev = verify(relinked(0, "sha256:x"));
  ASSERT_FALSE(first_prev.has_value());
  EXPECT_EQ(first_prev.error().reason, "prev_hash break: sha256:x != null");
  auto later_null = verify(relinked(1, nullptr));
  ASSERT_FALSE(later_null.has_value());
  EXPECT_EQ(later_null.error().reason,
            fmt::format("prev_hash break: null != {}", row_hash_field(*rows->rows[0])));
}

// A log whose index is filed aside answers as one filed at once: for readers on several
// threads asking at the same moment, and after rows adopted before anyone asked.
TEST(FslLog, AnIndexFiledAsideIsTheIndexFiledAtOnce) {
  std::vector<SharedRow> rows;
  for (int n = 0; n < 6000; ++n) {
    rows.push_back(make_stored_row(*js::parse_json_object(fmt::format(
        R"({{"_schema":"note","_version":1,"_actor":"owner","_created_at":"2024-01-01T00:00:00.000Z",)"
        R"("_epistemic":"observed","_key":"note:{}","_intent_id":"i-{}","body":"{}","_hash":"sha256:{}"}})",
        n % 700, n % 300, n, n))));
  }
  const std::span<const SharedRow> all(rows);
  auto log_of = [&](std::size_t count, bool aside) {
    OpenedLedger parts;
    parts.path = "log.jsonl";
    parts.rows.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
    parts.index_aside = aside;
    return std::make_unique<FslLog>(std::move(parts));
  };
  auto same_index = [&](const FslIndex& index, const FslIndex& expected) {
    for (int n = 0; n < 700; ++n) {
      const std::string key = fmt::format("note:{}", n);
      const std::span<const SharedRow> got = index.rows_for_key(key);
      const std::span<const SharedRow> want = expected.rows_for_key(key);
      if (!std::equal(got.begin(), got.end(), want.begin(), want.end())) return false;
    }
    for (int n = 0; n < 300; ++n) {
      const std::string intent = fmt::format("i-{}", n);
      const std::span<const SharedRow> got = index.rows_for_intent(intent);
      const std::span<const SharedRow> want = expected.rows_for_intent(intent);
      if (!std::equal(got.begin(), got.end(), want.begin(), want.end())) return false;
    }
    return rows_of_schema(index, "note") == rows_of_schema(expected, "note");
  };
  const std::unique_ptr<FslLog> whole = log_of(rows.size(), false);

  const std::unique_ptr<FslLog> asked = log_of(rows.size(), true);
  std::atomic<int> agreed = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] { agreed += same_index(asked->index(), whole->index()) ? 1 : 0; });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(agreed, 4);

  const std::unique_ptr<FslLog> followed = log_of(4000, true);
  followed->adopt(all.subspan(4000));
  EXPECT_EQ(followed->rows().size(), rows.size());
  EXPECT_TRUE(same_index(followed->index(), whole->index()));
}

TEST(FslLog, EveryFileSystemCallOfAnOpenIsChecked) {
  struct Case {
    Call call;
    int skip;
  };
  // A fresh ledger two folders down: the folder lookups, the folders' creation and
  // syncs, the ledger's creation, its mode and the sync of its name.
  const Case cases[] = {{Call::stat, 0},        {Call::stat, 1},        {Call::make_folder, 0}, {Call::sync_folder, 0},
                        {Call::make_folder, 1}, {Call::sync_folder, 1}, {Call::stat, 3},        {Call::open, 0},
                        {Call::change_mode, 0}, {Call::sync_folder, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("call {} after {}", static_cast<int>(c.call), c.skip));
    TempDir dir;
    std::string path = dir.file("a/b/log.jsonl");
    auto ops = std::make_shared<FailingOps>();
    ops->fail_next(c.call, c.skip);
    auto opened = FslLog::open(path, ops);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().display(), fmt::format("FslLog: {}: Input/output error", path));
    auto again = FslLog::open(path);
    ASSERT_TRUE(again.has_value()) << again.error().display();
  }
}

TEST(FslLog, ANewLedgerAndItsRowsSurviveACrash) {
  auto expect_row_survives = [](const std::shared_ptr<MemoryFileSystem>& files, const std::string& path) {
    auto log = open_log(path, files);
    ASSERT_TRUE(log->append(note(1)).has_value());
    std::string text = *files->contents(path);
    EXPECT_EQ(files->crashed()->contents(path), text) << path;
  };
  auto files = std::make_shared<MemoryFileSystem>();
  expect_row_survives(files, "/a/b/log.jsonl");  // two new folders
  expect_row_survives(files, "/a/c/log.jsonl");  // one new folder in one that stands

  // An open that made the folder but could not sync its name; the next open does.
  auto retried = std::make_shared<MemoryFileSystem>();
  retried->fail_call(4, false);  // the lookups of "/x" and "/", the folder, its sync
  ASSERT_FALSE(FslLog::open("/x/log.jsonl", retried).has_value());
  ASSERT_FALSE(retried->crashed()->contents("/x/log.jsonl").has_value());
  expect_row_survives(retried, "/x/log.jsonl");
}

// Reads as the real file system does, but every third read gives only a third of what
// was asked, as a read may.
class ShortReadOps final : public ovik_kl::testing::ForwardingOps {
 public:
  std::expected<std::size_t, std::error_code> read(int fd, char* buffer, std::size_t length,
                                                   std::uint64_t offset) override {
    if (++reads_ % 3 == 0) length = std::min(length, length / 3 + 1);
    return real().read(fd, buffer, length, offset);
  }

 private:
  std::atomic<int> reads_ = 0;
};

// A ledger of many pieces: the next piece is read in parts while the lines of one are
// read; a part cut short is read again with the next piece, and a read that fails on a
// later piece fails the open with its error.
TEST(FslLog, ALedgerOfManyPiecesOpensWhole) {
  TempDir dir;
  const std::string path = dir.file("log.jsonl");
  const std::string text = long_notes_ledger(3000, 2000, 97);
  ASSERT_GT(text.size(), std::size_t{6} << 20);
  write_file(path, text);

  const auto text_of = [](std::span<const SharedRow> rows) {
    std::string out;
    for (const SharedRow& row : rows) out += js::js_stringify(*row) + "\n";
    return out;
  };
  auto log = open_log(path);
  ASSERT_EQ(log->rows().size(), 3000u);
  EXPECT_EQ(log->verify_chain(), 3000u);
  EXPECT_EQ(text_of(log->rows()), text);
  EXPECT_EQ(row_seq(*latest_row_by_key(log->index(), "note:2999")), 2999u);

  auto short_reads = FslLog::open_read_only(path, std::make_shared<ShortReadOps>());
  ASSERT_TRUE(short_reads.has_value()) << short_reads.error().display();
  EXPECT_EQ(text_of(short_reads->rows), text);

  for (int skip : {3, 5, 7, 20}) {
    SCOPED_TRACE(fmt::format("the read after {}", skip));
    auto ops = std::make_shared<FailingOps>();
    ops->fail_next(Call::read, skip);
    auto failed = FslLog::open_read_only(path, ops);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), fmt::format("FslLog: {}: Input/output error", path));
  }
}

// Side-by-side runs reuse the threads a run before them made: each task of each run
// runs once, whatever the sizes of the runs before it, and a failing task's exception
// comes back after the others ended, leaving the threads for the next run.
TEST(LoadThreads, EveryTaskOfEveryRunRunsOnce) {
  for (std::size_t tasks : {2, 8, 3, 16, 1, 5, 0, 8}) {
    std::vector<std::atomic<int>> runs(tasks);
    run_side_by_side(tasks, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < tasks; ++i) EXPECT_EQ(runs[i], 1) << "task " << i << " of " << tasks;
  }
  std::atomic<int> ended = 0;
  EXPECT_THROW(run_side_by_side(6,
                                [&](std::size_t i) {
                                  ++ended;
                                  if (i == 3) throw std::runtime_error("task 3");
                                }),
               std::runtime_error);
  EXPECT_EQ(ended, 6);
  std::atomic<int> after = 0;
  run_side_by_side(6, [&](std::size_t) { ++after; });
  EXPECT_EQ(after, 6);
}

// A task that runs tasks of its own, two threads that run tasks at once, and a process
// forked after threads were parked (it has none of them) all get threads of their own.
TEST(LoadThreads, NestedConcurrentAndForkedRunsEnd) {
  std::atomic<int> inner = 0;
  run_side_by_side(4, [&](std::size_t) { run_side_by_side(3, [&](std::size_t) { ++inner; }); });
  EXPECT_EQ(inner, 12);

  std::atomic<int> both = 0;
  std::thread other([&] {
    for (int round = 0; round < 50; ++round) run_side_by_side(4, [&](std::size_t) { ++both; });
  });
  for (int round = 0; round < 50; ++round) run_side_by_side(4, [&](std::size_t) { ++both; });
  other.join();
  EXPECT_EQ(both, 400);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<int> ran = 0;
    run_side_by_side(4, [&](std::size_t) { ++ran; });
    ::_exit(ran == 4 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What a parked thread keeps of its own is freed when the process ends: the threads end
// with it (the run's three parked threads each say so as their state goes), rather than
// being left waiting with their thread-local state unfreed.
struct SaysWhenFreed {
  bool used = false;
  ~SaysWhenFreed() {
    if (used) std::fputs("a parked thread's state was freed\n", stderr);
  }
};
thread_local SaysWhenFreed t_parked_state;

TEST(LoadThreadsDeathTest, ParkedThreadsEndWithTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> parked_tasks = 0;
        run_side_by_side(4, [&](std::size_t) {
          if (std::this_thread::get_id() != caller) {
            t_parked_state.used = true;
            ++parked_tasks;
          }
          // Each task waits a while for the others to be taken, one by each parked thread.
          for (int wait = 0; parked_tasks < 3 && wait < 10000; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        });
        std::exit(parked_tasks == 3 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "(a parked thread's state was freed\n){3}");
}

}  // namespace
}  // namespace ovik_kl::core::fsl
