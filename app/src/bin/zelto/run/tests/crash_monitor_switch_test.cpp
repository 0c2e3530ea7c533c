// The real `zelto` started as a crash monitor: the switch runs before anything of the
// tool, so the process prints nothing and ends with the monitor's exit code.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/src/bin/zelto/tests/support/zelto_process.hpp"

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

}  // namespace
}  // namespace zelto::cli
