/*
 * Builds the child's environment and argument arrays, starts it with posix_spawn, and returns its
 * pid with the read end of a pipe on its standard output. On success the caller owns that
 * descriptor and has to reap the child; on failure no pipe end stays open.
 */
#include "tellvane/native/monitor_spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace tellvane {

std::expected<SpawnedChild, std::error_code> spawn_with_stdout_pipe(const std::vector<std::string>& argv,
                                                                    const std::vector<std::string>& extra_env) {
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::vector<std::string> env_text;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (const std::string& extra : extra_env) {
      // The match includes the "=": for "PATH=/x" five characters are compared, so "PATH=/bin" is
      // dropped and "PATHEXT=1" stays.
      const std::size_t eq = extra.find('=');
      if (text.size() > eq && text.compare(0, eq + 1, extra, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) env_text.emplace_back(text);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> env_ptrs;
  // Pointers are taken only once env_text is complete, since growing it could move the strings.
  for (std::string& text : env_text) env_ptrs.push_back(text.data());
  env_ptrs.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (std::string& arg : args) arg_ptrs.push_back(arg.data());
  arg_ptrs.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Must come last: it also closes the original write end, which the dup2 above still needs.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  // The error number is the return value, not errno.
  const int rc = ::posix_spawn(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  return SpawnedChild{pid, pipe_fds[0]};
}

}  // namespace tellvane
