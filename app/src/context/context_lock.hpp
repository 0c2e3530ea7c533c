#pragma once
// The context lock of a development build: one running program at a time works on the
// own data of a data folder. It is an exclusive flock on `context.lock` in the folder,
// which names the holder's process id; the lock lasts as long as its open file, and the
// program never closes it, so the system lets it go when the holder exits or is killed.
//
// flock, not fcntl or lockf: those locks belong to the process, so a second descriptor
// opened by the same process would be granted; flock's belongs to the open file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kl/core/fsl/file_ops.hpp"

namespace zelto::context {

/// The lock file's name, directly in the data folder.
inline constexpr std::string_view kContextLockFileName = "context.lock";

/// A new lock file names the pid of a program that reads the user's mail: only its owner
/// may read it. An existing one keeps its mode.
inline constexpr unsigned kContextLockFileMode = 0600;

/// The held lock: the open, locked file. Nothing closes it; closing the descriptor would
/// let the lock go.
struct ContextLockFile {
  int fd = -1;
  friend bool operator==(const ContextLockFile&, const ContextLockFile&) = default;
};

/// Another open file held the lock for the whole wait; `holder` is the pid the file
/// named, when it could be read.
struct ContextLockHeld {
  std::optional<std::uint32_t> holder;
  friend bool operator==(const ContextLockHeld&, const ContextLockHeld&) = default;
};

/// The lock file was removed or replaced while this waited: the lock it got is on a file
/// no other program would open, so it was let go.
struct ContextLockRemoved {
  friend bool operator==(const ContextLockRemoved&, const ContextLockRemoved&) = default;
};

/// An operating-system error: the lock file's path, ": ", the error's text.
struct ContextLockFailed {
  std::string text;
  friend bool operator==(const ContextLockFailed&, const ContextLockFailed&) = default;
};

using ContextLockOutcome = std::variant<ContextLockFile, ContextLockHeld, ContextLockRemoved, ContextLockFailed>;

/// Opens (creating it with `kContextLockFileMode` when absent, never truncating)
/// `folder`/context.lock and tries an exclusive non-blocking flock every 10 ms until it is
/// granted or `wait` has passed since the first try. Granted: truncates the file, writes
/// this process's id in base-10 digits, syncs the data, then compares the device and
/// inode of the path (not of the descriptor) with those of the open file; a difference or
/// a path that is gone is `ContextLockRemoved`, and the file is closed. Waited too long:
/// `ContextLockHeld` with the pid the file holds (`ovik_kl::core::fsl::parse_lock_holder`),
/// the file closed. Any failing call: the file closed, `ContextLockFailed`.
ContextLockOutcome lock_context_file(const std::filesystem::path& folder, std::chrono::nanoseconds wait,
                                     ovik_kl::core::fsl::FileOps& ops);

/// Creates `folder` and its missing parents (each new one 0700, existing ones as they
/// are), then `lock_context_file`. The refusals, as the setup ends with them:
/// - the folder cannot be made: folder + ": " + the error's text;
/// - held: "your own development data in " + folder + " is already open in another
///   window" + (with a known holder: " (pid " + id + ")") + ": one window at a time can
///   run on it, so quit that one, or open a simulated context, which runs beside it";
/// - removed: folder + " was removed while this waited for it";
/// - failed: its text.
std::expected<ContextLockFile, std::string> take_context_lock(const std::filesystem::path& folder,
                                                              std::chrono::nanoseconds wait,
                                                              ovik_kl::core::fsl::FileOps& ops);

/// `take_context_lock` on the real file system.
std::expected<ContextLockFile, std::string> take_context_lock(const std::filesystem::path& folder,
                                                              std::chrono::nanoseconds wait);

}  // namespace zelto::context
