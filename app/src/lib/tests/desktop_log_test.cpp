// The desktop program's log over real files in a temp folder: rotation by size, the
// rotated files kept, the modes of what it creates, the redaction of every line and the
// telemetry hook in front of it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "app/src/lib/desktop_log_sink.hpp"
#include "app/src/lib/log_hook_sink.hpp"
#include "app/src/lib/rotating_log_file.hpp"
#include "kl/core/tests/support/failing_ops.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::lib {
namespace {

namespace fs = std::filesystem;
using ovik_kl::testing::FailingOps;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;

constexpr std::int64_t kStartMs = 1741064767089;  // 2025-03-04T05:06:07.089Z

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// The folder's names, sorted, each with the file's bytes.
std::vector<std::pair<std::string, std::string>> folder_files(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files.emplace_back(entry.path().filename().string(), read_file(entry.path().string()));
  }
  std::ranges::sort(files);
  return files;
}

struct LogFolder {
  TempDir dir;
  fs::path folder = dir.path() / "data" / "logs";
  std::int64_t now = kStartMs;
  std::shared_ptr<FailingOps> ops = std::make_shared<FailingOps>();

  RotatingLogSettings settings(std::uint64_t limit) {
    RotatingLogSettings settings{.folder = folder, .stem = "Zelto", .limit = limit};
    settings.ops = ops;
    settings.now_ms = [this] { return now; };
    return settings;
  }
  std::unique_ptr<RotatingLogFile> open(std::uint64_t limit) {
    auto file = RotatingLogFile::open(settings(limit));
    EXPECT_TRUE(file.has_value()) << (file ? "" : file.error());
    return file ? std::move(*file) : nullptr;
  }
  std::string rotated(std::int64_t ms) const { return RotatingLogFile::rotated_name("Zelto", ms); }
};

TEST(RotatingLogFile, RotatesBeforeAWriteWouldPassTheLimitAndNotAtIt) {
  LogFolder log;
  auto file = log.open(kLogRotationLimit);
  ASSERT_TRUE(file);
  const std::string big(kLogRotationLimit - 10, 'a');
  file->append(big);
  file->append("0123456789");  // exactly at the limit: no rotation
  EXPECT_EQ(file->size(), kLogRotationLimit);
  log.now += 1000;
  file->append("x");
  file->flush();
  EXPECT_EQ(file->size(), 1u);
  const auto files = folder_files(log.folder);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], std::pair(std::string("Zelto.2025-03-04T05-06-08.089Z.log"), big + "0123456789"));
  EXPECT_EQ(files[1], std::pair(std::string("Zelto.log"), std::string("x")));
}

TEST(RotatingLogFile, AnEmptyFileTakesALargerRecordAndTheNextOneRotates) {
  LogFolder log;
  auto file = log.open(64);
  ASSERT_TRUE(file);
  const std::string large(100, 'L');
  file->append(large);
  file->flush();
  EXPECT_EQ(folder_files(log.folder), (std::vector<std::pair<std::string, std::string>>{{"Zelto.log", large}}));
  file->append("next\n");
  file->flush();
  EXPECT_EQ(folder_files(log.folder), (std::vector<std::pair<std::string, std::string>>{
                                          {log.rotated(kStartMs), large}, {"Zelto.log", "next\n"}}));
}

TEST(RotatingLogFile, AFileAtTheLimitRotatesAtStart) {
  LogFolder log;
  fs::create_directories(log.folder);
  const std::string full(kLogRotationLimit, 'f');
  ovik_kl::testing::write_file((log.folder / "Zelto.log").string(), full);
  auto file = log.open(kLogRotationLimit);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 0u);
  EXPECT_EQ(folder_files(log.folder), (std::vector<std::pair<std::string, std::string>>{
                                          {log.rotated(kStartMs), full}, {"Zelto.log", ""}}));

  // One byte short of the limit stays and is appended to.
  LogFolder short_of;
  fs::create_directories(short_of.folder);
  ovik_kl::testing::write_file((short_of.folder / "Zelto.log").string(), std::string(63, 's'));
  auto kept = short_of.open(64);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 63u);
  EXPECT_EQ(folder_files(short_of.folder).size(), 1u);
}

TEST(RotatingLogFile, OnlyTheThreeNewestRotatedFilesStayEvenWhenTheClockGoesBack) {
  LogFolder log;
  fs::create_directories(log.folder);
  ovik_kl::testing::write_file((log.folder / "Zelto.notes.log").string(), "not ours");
  auto file = log.open(4);
  ASSERT_TRUE(file);
  for (int i = 0; i < 6; ++i) {
    file->append(std::to_string(i) + "...");
    log.now += 1000;
  }
  log.now = kStartMs - 60'000;  // the clock was set back
  file->append("6...");
  file->flush();
  EXPECT_EQ(folder_files(log.folder), (std::vector<std::pair<std::string, std::string>>{
                                          {log.rotated(kStartMs + 4000), "3..."},
                                          {log.rotated(kStartMs + 5000), "4..."},
                                          {log.rotated(kStartMs + 5001), "5..."},
                                          {"Zelto.log", "6..."},
                                          {"Zelto.notes.log", "not ours"}}));

  // A later start finds its file at the limit and counts the rotated files already there.
  file.reset();
  auto again = log.open(4);
  ASSERT_TRUE(again);
  again->append("7...");
  again->flush();
  EXPECT_EQ(folder_files(log.folder), (std::vector<std::pair<std::string, std::string>>{
                                          {log.rotated(kStartMs + 5000), "4..."},
                                          {log.rotated(kStartMs + 5001), "5..."},
                                          {log.rotated(kStartMs + 5002), "6..."},
                                          {"Zelto.log", "7..."},
                                          {"Zelto.notes.log", "not ours"}}));
}

TEST(RotatingLogFile, FoldersAre0700AndTheFile0600AnOlderFileIncluded) {
  LogFolder log;
  const mode_t old_mask = ::umask(022);
  auto file = log.open(8);
  ASSERT_TRUE(file);
  EXPECT_EQ(mode_of(log.dir.path() / "data"), 0700u) << "the data folder is created private too";
  EXPECT_EQ(mode_of(log.folder), 0700u);
  EXPECT_EQ(mode_of(log.folder / "Zelto.log"), 0600u);
  file->append("12345678");
  file->append("9");
  file->flush();
  EXPECT_EQ(mode_of(log.folder / log.rotated(kStartMs)), 0600u);
  file.reset();

  LogFolder older;
  fs::create_directories(older.folder);
  fs::permissions(older.folder, fs::perms(0755));
  ovik_kl::testing::write_file((older.folder / "Zelto.log").string(), "old\n");
  fs::permissions(older.folder / "Zelto.log", fs::perms(0644));
  auto narrowed = older.open(kLogRotationLimit);
  ::umask(old_mask);
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(mode_of(older.folder / "Zelto.log"), 0600u);
  EXPECT_EQ(mode_of(older.folder), 0755u) << "a folder that exists keeps its mode";
  EXPECT_EQ(narrowed->size(), 4u);
}

TEST(RotatingLogFile, KeepsTheSizeInMemoryAndRetriesAFailedRotation) {
  LogFolder log;
  auto file = log.open(10);
  ASSERT_TRUE(file);
  log.ops->forget_calls();
  for (int i = 0; i < 100; ++i) {
    file->append("x");
    if (file->size() == 10) break;
  }
  EXPECT_EQ(log.ops->count(FailingOps::Call::stat) + log.ops->count(FailingOps::Call::fstat), 0u)
      << "no stat per record";

  log.ops->fail_next(FailingOps::Call::rename);
  file->append("kept");  // the rename fails: the record stays in the full file
  file->flush();
  EXPECT_EQ(read_file((log.folder / "Zelto.log").string()), "xxxxxxxxxxkept");
  file->append("!");  // tried again
  file->flush();
  EXPECT_EQ(folder_files(log.folder), (std::vector<std::pair<std::string, std::string>>{
                                          {log.rotated(kStartMs), "xxxxxxxxxxkept"}, {"Zelto.log", "!"}}));
}

TEST(RotatingLogFile, AFolderThatCannotBeCreatedIsTheOpenError) {
  LogFolder log;
  ovik_kl::testing::write_file((log.dir.path() / "data").string(), "a file");
  auto file = RotatingLogFile::open(log.settings(8));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), "log dir " + log.folder.string() + ": Not a directory");
}

// A record as a logger hands it to its sinks.
spdlog::details::log_msg record_at(std::int64_t ms, spdlog::level::level_enum level, std::string_view target,
                                   std::string_view text) {
  return spdlog::details::log_msg(spdlog::log_clock::time_point(std::chrono::milliseconds(ms)), spdlog::source_loc{},
                                  spdlog::string_view_t(target.data(), target.size()), level,
                                  spdlog::string_view_t(text.data(), text.size()));
}

struct SinkFolder : LogFolder {
  TempDir console_dir;
  int console = -1;
  std::shared_ptr<DesktopLogSink> sink;

  SinkFolder() {
    console = ::open((console_dir.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto opened = DesktopLogSink::open({.file = settings(kLogRotationLimit), .console_fd = console,
                                        .flush_interval = std::chrono::milliseconds(0)});
    EXPECT_TRUE(opened.has_value());
    if (opened) sink = std::move(*opened);
  }
  ~SinkFolder() {
    sink.reset();
    ::close(console);
  }
  std::string file_text() const { return read_file((folder / "Zelto.log").string()); }
  std::string console_text() const { return read_file((console_dir.path() / "stdout").string()); }
};

TEST(DesktopLogSink, WritesInfoAndAboveRedactedToTheFileAndStandardOutput) {
  SinkFolder log;
  ASSERT_TRUE(log.sink);
  log.sink->log(record_at(kStartMs, spdlog::level::info, "app_lib", "sign-in: Authorization: Bearer sekrit sent"));
  log.sink->log(record_at(kStartMs + 5, spdlog::level::debug, "ovik_kl::boot", "not written"));
  EXPECT_FALSE(log.sink->should_log(spdlog::level::debug));
  EXPECT_EQ(log.file_text(), "") << "an info line waits for the flush";
  log.sink->log(record_at(kStartMs + 1001, spdlog::level::warn, "auth", "bearer x2)"));
  const std::string expected =
      "2025-03-04T05:06:07.089Z info app_lib: sign-in: Authorization: Bearer [redacted] sent\n"
      "2025-03-04T05:06:08.090Z warning auth: bearer [redacted])\n";
  EXPECT_EQ(log.file_text(), expected) << "a warning is written at once";
  EXPECT_EQ(log.console_text(), expected);
  log.sink->log(record_at(kStartMs + 2000, spdlog::level::err, "app_lib", "e"));
  EXPECT_EQ(log.file_text(), expected + "2025-03-04T05:06:09.089Z error app_lib: e\n");
}

TEST(DesktopLogSink, GatheredLinesReachTheFileWithinTheFlushInterval) {
  LogFolder log;
  auto sink = DesktopLogSink::open(
      {.file = log.settings(kLogRotationLimit), .console_fd = -1, .flush_interval = std::chrono::milliseconds(20)});
  ASSERT_TRUE(sink.has_value());
  (*sink)->log(record_at(kStartMs, spdlog::level::info, "app_lib", "idle"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read_file((log.folder / "Zelto.log").string()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(read_file((log.folder / "Zelto.log").string()), "2025-03-04T05:06:07.089Z info app_lib: idle\n");
}

// Keeps what it is shown, and logs through the logger it is given once, as a hook must
// not.
class RecordingHook final : public LogHook {
 public:
  void on_record(const spdlog::details::log_msg& record) override {
    seen.emplace_back(record.payload.data(), record.payload.size());
    if (logger != nullptr && seen.size() == 1) logger->error("from the hook");
    if (throws) throw std::runtime_error("hook failed");
  }
  std::vector<std::string> seen;
  spdlog::logger* logger = nullptr;
  bool throws = false;
};

TEST(LogHookSink, TheHookSeesEveryRecordFirstAndNeverItsOwn) {
  SinkFolder log;
  ASSERT_TRUE(log.sink);
  auto hook = std::make_shared<RecordingHook>();
  auto wrapped = std::make_shared<LogHookSink>(hook, log.sink);
  spdlog::logger logger("app_lib", wrapped);
  logger.set_level(spdlog::level::trace);
  hook->logger = &logger;
  logger.debug("debug one");
  logger.info("info two");
  hook->throws = true;
  logger.info("three");
  logger.flush();
  EXPECT_EQ(hook->seen, (std::vector<std::string>{"debug one", "info two", "three"}));
  std::string text = log.file_text();
  // The time stamps vary; the rest of each line does not.
  std::vector<std::string> rest;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    rest.push_back(text.substr(at + 25, end - at - 25));
    at = end + 1;
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"error app_lib: from the hook", "info app_lib: info two",
                                            "info app_lib: three"}));
}

}  // namespace
}  // namespace zelto::lib
