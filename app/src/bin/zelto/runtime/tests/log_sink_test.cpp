/*
 * Checks which log records reach a descriptor and in what form, by sending them through the sink
 * into a temporary file or a captured standard error and comparing the bytes. A record has two
 * tests to pass: its level must lie within the maximum, and below warn its target must also begin
 * with ovik_kl. What passes is printed as level name, space, message and newline, with a bearer
 * token redacted.
 */
#include "app/src/bin/zelto/runtime/log_sink.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kl/ai/stderr_line.hpp"

namespace zelto::cli {
namespace {

// A file the sink writes to in place of standard error, opened for appending as a
// shared stderr would be.
class SinkFile {
 public:
  SinkFile() {
    char name[] = "/tmp/zelto-log-sink-XXXXXX";
    fd_ = ::mkstemp(name);
    // Copied after mkstemp has put the real name in place of the X's, since the destructor unlinks
    // by this path.
    path_ = name;
    ::fcntl(fd_, F_SETFL, O_APPEND);
  }
  ~SinkFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::string text() const {
    std::string bytes;
    char buffer[4096];
    for (off_t at = 0;;) {
      // pread takes its own offset, so reading from the start leaves the position of the
      // descriptor shared with the sink alone.
      ssize_t got = ::pread(fd_, buffer, sizeof buffer, at);
      if (got <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
      at += got;
    }
    return bytes;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

TEST(CliLogSink, PassesRecordsByLevelAndTarget) {
  struct Case {
    LogLevel maximum;
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
    std::string printed;
  };
  // The target is matched from its first character and against the whole prefix: ovik_k is one
  // character short and zelto::ovik_kl has it in the middle, so both info records are dropped.
  // Raising the maximum to trace does not lift this rule, as app::auth at debug shows. Critical is
  // printed under the name error. In the HTTP 401 case the redaction runs to the next whitespace,
  // so the closing quote and brace vanish with the token.
  const std::vector<Case> cases = {
      {LogLevel::info, spdlog::level::warn, "connectors::runner::run", "slow reply", "warn slow reply\n"},
      {LogLevel::info, spdlog::level::info, "ovik_kl::core::fsl::log", "opened", "info opened\n"},
      {LogLevel::info, spdlog::level::info, "ovik_kl", "exactly the prefix", "info exactly the prefix\n"},
      {LogLevel::info, spdlog::level::info, "connectors::runner::run", "started", ""},
      {LogLevel::info, spdlog::level::info, "ovik_k", "six characters", ""},
      {LogLevel::info, spdlog::level::info, "zelto::ovik_kl", "prefix inside", ""},
      {LogLevel::info, spdlog::level::debug, "ovik_kl", "details", ""},
      {LogLevel::error, spdlog::level::warn, "ovik_kl", "a warning", ""},
      {LogLevel::error, spdlog::level::err, "connectors::email", "gave up", "error gave up\n"},
      {LogLevel::error, spdlog::level::critical, "anything", "broke", "error broke\n"},
      {LogLevel::trace, spdlog::level::trace, "ovik_kl::engine", "step", "trace step\n"},
      {LogLevel::trace, spdlog::level::debug, "app::auth", "step", ""},
      {LogLevel::off, spdlog::level::err, "ovik_kl", "nothing at all", ""},
      {LogLevel::info, spdlog::level::warn, "connectors::email::gmail",
       "HTTP 401: {\"sent\":\"Authorization: Bearer abc123\"}",
       "warn HTTP 401: {\"sent\":\"Authorization: Bearer [redacted]\n"},
      {LogLevel::info, spdlog::level::warn, "x", "two\nlines", "warn two\nlines\n"},
  };
  for (const auto& test : cases) {
    SinkFile file;
    auto sink = std::make_shared<CliLogSink>(test.maximum, file.fd());
    spdlog::logger logger(test.target, sink);
    // An spdlog logger starts at info and would drop the debug and trace cases itself; opened up
    // to trace, it leaves the decision to the sink.
    logger.set_level(spdlog::level::trace);
    // The message goes in as an argument because one case contains braces, which a format string
    // would treat as placeholders.
    logger.log(test.level, "{}", test.message);
    EXPECT_EQ(file.text(), test.printed) << test.target << " " << test.message;
  }
}

TEST(CliLogSink, TheReadsProgressNotesFollowTheLevelAndItsFailuresAlwaysPrint) {
  // --quiet: the second asks and summaries of the read are left out, its failures not.
  install_cli_log_sink(run_log_level(true));
  ::testing::internal::CaptureStderr();
  ovik_kl::ai::write_progress_note("d2 read/claims: batch d2-artifact-m1: 2 sentences without a claim; asked once more");
  ovik_kl::ai::write_progress_note("d2 read: 1 read(s) got a second look at sentences their first answer left without a claim");
  // This call bypasses the level: its text comes out even under quiet, and without a level name in
  // front.
  ovik_kl::ai::write_stderr_line("d2 read/claims: batch d2-artifact-m1 failed after retries; 1 mails stay pending: x");
  const std::string quiet = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet, "d2 read/claims: batch d2-artifact-m1 failed after retries; 1 mails stay pending: x\n");

  // Without it the progress is an info record of the tool's log.
  install_cli_log_sink(run_log_level(false));
  ::testing::internal::CaptureStderr();
  ovik_kl::ai::write_progress_note("d2 read: 1 read(s) were asked once more");
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(told, "info d2 read: 1 read(s) were asked once more\n");
}

TEST(CliLogSink, EnabledAnswersTheSameTest) {
  // The descriptor can be -1 because this test only asks and never logs.
  CliLogSink sink(LogLevel::info, -1);
  EXPECT_TRUE(sink.enabled(LogLevel::warn, "connectors::runner::run"));
  EXPECT_TRUE(sink.enabled(LogLevel::info, "ovik_kl::d2::ingest_door"));
  EXPECT_FALSE(sink.enabled(LogLevel::info, "ovik_k"));
  EXPECT_FALSE(sink.enabled(LogLevel::debug, "ovik_kl"));
  sink.set_maximum(LogLevel::error);
  EXPECT_FALSE(sink.enabled(LogLevel::warn, "ovik_kl"));
  EXPECT_TRUE(sink.enabled(LogLevel::error, "anything"));
  EXPECT_EQ(run_log_level(false), LogLevel::info);
  EXPECT_EQ(run_log_level(true), LogLevel::error);
}

// Eight threads share one logger and write 3200 lines of more than 300 bytes each, all at warn, so
// the target does not hold them back.
TEST(CliLogSink, LinesFromEightThreadsNeverMixWithinALine) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string padding(300, 'x');
  SinkFile file;
  auto sink = std::make_shared<CliLogSink>(LogLevel::info, file.fd());
  auto logger = std::make_shared<spdlog::logger>("connectors::runner::run", sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) logger->warn("thread {} line {} {}", t, n, padding);
    });
  }
  for (auto& thread : threads) thread.join();

  // Counting whole lines catches every kind of damage at once: a torn or mixed line adds an
  // unknown key, a lost one leaves a key out, and a repeated one has a count above 1.
  std::map<std::string, int> seen;
  std::istringstream lines(file.text());
  for (std::string line; std::getline(lines, line);) ++seen[line];
  std::map<std::string, int> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kLines; ++n)
      expected["warn thread " + std::to_string(t) + " line " + std::to_string(n) + " " + padding] = 1;
  }
  EXPECT_TRUE(seen == expected) << "lines: " << seen.size();
}

}  // namespace
}  // namespace zelto::cli
