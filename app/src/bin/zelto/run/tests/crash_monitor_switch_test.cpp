// The real `zelto` started as a crash monitor: the switch runs before anything of the
// tool, so the process prints nothing but the monitor's own byte, serves the program
// that started it, and ends with the monitor's exit code.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/src/bin/zelto/tests/support/zelto_process.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "tellvane/native/crash_hook.hpp"
#include "tellvane/native/minidump_reader.hpp"

namespace zelto::cli {
namespace {

TEST(ZeltoCrashMonitorSwitch, MonitorFlagFirstEndsWithTheMonitorsCodeAndPrintsNothing) {
  const testing::ZeltoEnv environment{{"HOME", "/nonexistent"}, {"PATH", "/usr/bin:/bin"}};
  // A socket in a folder that does not exist cannot be served, so the monitor ends at
  // once with its "no server" code instead of waiting for a program to connect.
  const testing::ZeltoExit monitor = testing::SpawnedZelto({"--tellvane-crash-monitor", "/nonexistent/zelto-test.sock",
                                                            "/nonexistent/zelto-test.dmp"},
                                                           environment)
                                         .finish();
  EXPECT_EQ(monitor.code, 3);
  EXPECT_EQ(monitor.out, "");
  EXPECT_EQ(monitor.err, "");
  // Anywhere else the flag is an ordinary word of the command line.
  const testing::ZeltoExit tool = testing::SpawnedZelto({"--version", "--tellvane-crash-monitor"}, environment).finish();
  EXPECT_NE(tool.code, 3);
}

// The tool as the monitor of this test process: it listens, writes the dump it is asked
// for, and ends once it has.
TEST(ZeltoCrashMonitorSwitch, TheToolServesAsTheMonitorAndWritesTheDumpItIsAskedFor) {
  const ovik_kl::testing::TempDir dir;
  const std::string socket_path = dir.file("m.sock");
  const std::filesystem::path dump = dir.path() / "crashes" / "run.dmp";
  testing::SpawnedZelto monitor({"--tellvane-crash-monitor", socket_path, dump.string()},
                                {{"HOME", "/nonexistent"}, {"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(monitor.wait_for_out("\x01"));  // its one byte: it listens
  auto connection = tellvane::connect_to_monitor(socket_path);
  ASSERT_TRUE(connection) << connection.error().message();
  tellvane::CrashContext context;
  context.tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
  context.signo = SIGSEGV;
  context.code = 1;
  EXPECT_TRUE(tellvane::request_crash_dump(context, **connection));
  const std::optional<testing::ZeltoExit> end = monitor.finish_within(std::chrono::seconds(10));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 0);
  EXPECT_EQ(end->out, "\x01");
  EXPECT_EQ(end->err, "");
  EXPECT_FALSE(std::filesystem::exists(socket_path));

  const std::string bytes = ovik_kl::testing::read_file(dump.string());
  tellvane::minidump::Dump read;
  const std::optional<std::string> error = tellvane::minidump::read_minidump(bytes, read);
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(read.exception);
  EXPECT_EQ(read.exception->thread_id, static_cast<std::uint32_t>(context.tid));
  EXPECT_EQ(read.exception->code, static_cast<std::uint32_t>(SIGSEGV));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  bool lists_this_program = false;
  for (const tellvane::minidump::Module& module : read.modules) lists_this_program |= module.code_file == self;
  EXPECT_TRUE(lists_this_program);
}

}  // namespace
}  // namespace zelto::cli
