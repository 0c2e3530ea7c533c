#pragma once
// Starts the crash monitor child: standard output a pipe to the caller, standard input
// and standard error the null device, the environment plus one variable, and no other
// descriptor of the caller (whatever the program's libraries left open without
// close-on-exec stays out of the monitor).

#include <sys/types.h>

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace tellvane {

struct SpawnedChild {
  pid_t pid = -1;
  /// The read end of the child's standard output (close-on-exec); -1 when none.
  int stdout_fd = -1;
};

/// `argv[0]` is the executable's path; `extra_env` ("NAME=value") replaces or adds to
/// the caller's environment.
std::expected<SpawnedChild, std::error_code> spawn_with_stdout_pipe(const std::vector<std::string>& argv,
                                                                    const std::vector<std::string>& extra_env);

}  // namespace tellvane
