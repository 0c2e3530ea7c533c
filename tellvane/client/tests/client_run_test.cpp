// The whole client in a forked child: the run marker appears, a termination signal with
// its default action leaves the terminated marker and ends the child by that signal, a
// handler installed before the start wins, and a clean shutdown leaves nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kl/core/tests/support/temp_dir.hpp"
#include "tellvane/client/src/client_start.hpp"
#include "tellvane/client/src/run_marker.hpp"
#include "tellvane/client/src/run_state.hpp"

namespace tellvane::client_run_tests {
namespace {

namespace fs = std::filesystem;
using ovik_kl::testing::TempDir;

// volatile sig_atomic_t is the type a signal handler may write and the interrupted code may read
// afterwards.
volatile sig_atomic_t g_earlier_handler_ran = 0;
void earlier_handler(int) { g_earlier_handler_ran = 1; }

TelemetryOptions child_options(const fs::path& data_folder) {
  TelemetryOptions options;
  // A loopback address, so that a test run sends nothing off the machine.
  options.intake_url = *zelto::runner::parse_url("http://127.0.0.1:9/");
  options.project_key = "0123456789abcdef0123456789abcdef";
  options.release = "1.0";
  options.environment = "test";
  options.data_folder = data_folder;
  return options;
}

// The error_code form makes a missing folder an empty list instead of an exception.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  return names;
}

// Starts the client, waits for the writer's first marker, then runs `then`; exits 0.
template <typename Then>
int client_child(const fs::path& data_folder, Then then) {
  // The child leaves through _exit on every path. That skips destructors, so its copy of the
  // caller's TempDir does not delete the folder the parent is about to inspect. Codes 10 and 11
  // mean an inert client and a marker that never came.
  const pid_t child = ::fork();
  if (child == 0) {
    ::umask(022);
    TelemetryHandle handle = start_telemetry_client(child_options(data_folder));
    if (handle.inert()) ::_exit(10);
    const fs::path marker = run_marker_path(data_folder, handle.run_state->run_id);
    // Another thread writes the marker, so the child polls for it, up to 10000 times with 1 ms
    // between looks.
    for (int i = 0; i < 10000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!fs::exists(marker)) ::_exit(11);
    ::_exit(then(handle));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The raw wait status; callers take it apart with WIFEXITED and WEXITSTATUS.
  return status;
}

// Only the permission bits, or 0 when the path cannot be read, which matches no mode expected
// here.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST(ClientRun, HangUpLeavesThePrivateTerminatedMarkerAndEndsByTheSignal) {
  TempDir signalled;
  const pid_t child = ::fork();
  // An ignored SIGHUP is inherited by children, so the default action is set before the start. The
  // umask of 022 would turn ordinary modes into 0755 and 0644; finding 0700 and 0600 shows that
  // the client asks for private ones itself.
  if (child == 0) {
    ::umask(022);
    ::signal(SIGHUP, SIG_DFL);
    TelemetryHandle handle = start_telemetry_client(child_options(signalled.path()));
    const fs::path marker = run_marker_path(signalled.path(), handle.run_state->run_id);
    for (int i = 0; i < 10000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::raise(SIGHUP);
    ::_exit(3);
  }
  int signal_status = 0;
  ::waitpid(child, &signal_status, 0);
  // Exit code 3 would mean that the child outlived its own signal.
  ASSERT_TRUE(WIFSIGNALED(signal_status)) << signal_status;
  EXPECT_EQ(WTERMSIG(signal_status), SIGHUP);
  const fs::path running = signalled.path() / "running";
  EXPECT_EQ(mode_of(running), 0700u);
  std::vector<std::string> names = names_in(running);
  // Both names share the run id, so sorting puts ".json" ahead of ".terminated".
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].ends_with(".json"));
  EXPECT_TRUE(names[1].ends_with(".terminated"));
  EXPECT_EQ(run_id_of_file_name(names[0]), run_id_of_file_name(names[1]));
  EXPECT_EQ(mode_of(running / names[0]), 0600u);
  EXPECT_EQ(mode_of(running / names[1]), 0600u);
  EXPECT_EQ(fs::file_size(running / names[1]), 0u);
}

TEST(ClientRun, InterruptHandledBeforeTheStartKeepsItsHandlerAndMakesNoMarker) {
  TempDir dir;
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGINT, earlier_handler);
    TelemetryHandle handle = start_telemetry_client(child_options(dir.path()));
    if (handle.inert()) ::_exit(10);
    ::raise(SIGINT);
    ::_exit(g_earlier_handler_ran ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the earlier handler ran";
  // Other files may remain, since this child exits without shutting the client down.
  for (const std::string& name : names_in(dir.path() / "running")) EXPECT_FALSE(name.ends_with(".terminated")) << name;
}

TEST(ClientRun, CleanShutdownRemovesTheMarkerAndTheTerminatedMarker) {
  TempDir dir;
  const int status = client_child(dir.path(), [&](TelemetryHandle& handle) {
    // A terminated marker from a signal that a later handler let the run survive.
    std::FILE* file = std::fopen(terminated_marker_path(dir.path(), handle.run_state->run_id).c_str(), "w");
    // 12 tells a failed set-up apart from the codes of client_child.
    if (file == nullptr) return 12;
    std::fclose(file);
    shutdown_telemetry_client(handle);
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // An absent folder would satisfy this as well, as names_in gives an empty list for it.
  EXPECT_EQ(names_in(dir.path() / "running"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tellvane::client_run_tests
