#pragma once
// The real `zelto` run as a child the way a user runs it, for the benchmarks that
// measure the tool itself: its wall time, its CPU time and its peak resident memory
// (wait4's rusage: the child's, or the largest of its own children's), and a harbor
// ledger written to a folder on disk for it to open.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/harbor_corpus.hpp"
#include "kl/core/boot.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/engine/tests/support/still_engine.hpp"

extern char** environ;

namespace zelto_bench {

[[noreturn]] inline void tool_child_fail(std::string_view why) {
  fmt::print(stderr, "tool bench: {}\n", why);
  std::abort();
}

/// Writes a harbor ledger of about `rows` rows into `folder` (made new), as the tool's
/// ledger folder holds it, and gives the ledger file's bytes.
inline std::uintmax_t write_harbor_ledger_folder(const std::filesystem::path& folder, std::size_t rows) {
  std::filesystem::create_directories(folder);
  auto door = std::make_shared<ovik_kl::d2::IngestDoor>();
  const ovik_kl::core::BootOptions options =
      ovik_kl::engine::testing::still_boot_options(door, std::make_shared<ovik_kl::engine::testing::UnsyncedOps>());
  {
    auto runtime = ovik_kl::core::boot(folder.string(), options, false);
    if (!runtime) tool_child_fail("boot of the ledger folder failed");
    grow_harbor_ledger(**runtime, *door, rows);
  }
  return std::filesystem::file_size(folder / "log.jsonl");
}

/// This process's environment with a home under `root`, no session bus and the zone
/// fixed, so the answer is the same on every machine; `extra` entries are added last.
inline std::vector<std::string> tool_child_environment(const std::filesystem::path& root,
                                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("HOME=") || text.starts_with("TZ=") || text.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
    bool replaced = false;
    for (const std::string& added : extra) {
      replaced = replaced || text.starts_with(added.substr(0, added.find('=') + 1));
    }
    if (!replaced) env.emplace_back(text);
  }
  env.push_back("HOME=" + (root / "home").string());
  env.emplace_back("TZ=UTC");
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

/// A tool bench's arguments, `ZELTO [SMALL LARGE [FOLDER]]`: the binary to run, the two
/// sizes of the work and a folder to keep things in (empty when not given); what is not
/// given takes the default passed here.
struct ToolBenchArgs {
  std::string zelto;
  std::size_t small = 0;
  std::size_t large = 0;
  std::filesystem::path folder;
};

inline ToolBenchArgs tool_bench_args(int argc, char** argv, std::string_view zelto, std::size_t small,
                                     std::size_t large) {
  return ToolBenchArgs{.zelto = argc > 1 ? std::string(argv[1]) : std::string(zelto),
                       .small = argc > 2 ? std::stoul(argv[2]) : small,
                       .large = argc > 3 ? std::stoul(argv[3]) : large,
                       .folder = argc > 4 ? std::filesystem::path(argv[4]) : std::filesystem::path()};
}

struct ToolRan {
  double wall_ms = 0;
  long peak_kb = 0;
  int exit_code = -1;
  /// The child's CPU time, every thread's (and its own children's when it waited for them).
  double user_s = 0;
  double system_s = 0;
};

/// Runs `args` with standard input from /dev/null, standard output into `out` and
/// standard error into `err`; fails the bench when the child does not exit, or exits
/// with a code other than those in `allowed`.
inline ToolRan run_tool_child(const std::vector<std::string>& args, const std::vector<std::string>& env,
                              const std::filesystem::path& out, const std::filesystem::path& err,
                              std::vector<int> allowed = {0}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const auto began = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) tool_child_fail(fmt::format("cannot start {}", args[0]));
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) tool_child_fail("wait4");
  ToolRan ran{.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count(),
              .peak_kb = usage.ru_maxrss,
              .user_s = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6,
              .system_s = static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6};
  if (!WIFEXITED(status)) tool_child_fail(fmt::format("{} ended without an exit; see {}", args[0], err.string()));
  ran.exit_code = WEXITSTATUS(status);
  bool expected = false;
  for (int code : allowed) expected = expected || code == ran.exit_code;
  if (!expected) {
    tool_child_fail(fmt::format("{} ended with exit code {}; see {}", args[0], ran.exit_code, err.string()));
  }
  return ran;
}

}  // namespace zelto_bench
