// A process of its own: the sink is installed for every logger of the process and writes
// to file descriptor 2, which the test points at a file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "app/src/bin/zelto/runtime/log_sink.hpp"
#include "kl/core/trace.hpp"

namespace zelto::cli {
namespace {

std::string read_all(int fd) {
  std::string bytes;
  char buffer[4096];
  for (off_t at = 0;;) {
    ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  return bytes;
}

TEST(CliLogSinkInstall, EveryTracingLoggerWritesThroughTheSinkToStandardError) {
  char name[] = "/tmp/zelto-stderr-XXXXXX";
  int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  int saved_stderr = ::dup(2);
  ::dup2(file, 2);

  auto runner = ovik_kl::tracing_logger("connectors::runner::run");  // made before the install
  install_cli_log_sink(run_log_level(false));
  runner->warn("request failed: Authorization: Bearer abc123 (401)");
  runner->info("run started");
  auto ledger = ovik_kl::tracing_logger("ovik_kl::core::fsl::log");  // made after it
  ledger->info("ledger opened");
  ledger->debug("every row read");
  install_cli_log_sink(run_log_level(true));  // only the maximum changes
  ledger->warn("a warning under --quiet");
  runner->error("gave up");

  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  std::string written = read_all(file);
  ::close(file);
  ::unlink(name);
  EXPECT_EQ(written,
            "warn request failed: Authorization: Bearer [redacted] (401)\n"
            "info ledger opened\n"
            "error gave up\n");
}

}  // namespace
}  // namespace zelto::cli
