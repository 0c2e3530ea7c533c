#pragma once
// The one way a file of ours is replaced whole: the new bytes go to a temporary file
// beside it, which is synced and then renamed over the old name, and the folder is
// synced after the rename. A reader (or the next start after a power loss) sees the old
// text or all of the new one, never a torn file.

#include <string>
#include <string_view>
#include <system_error>

#include "kl/core/fsl/file_ops.hpp"

namespace ovik_kl::core::fsl {

struct ReplaceFileOptions {
  /// The temporary file beside the target. Empty: a fresh hidden name for each call,
  /// created exclusively, so that two writers of one file never share a temporary file.
  std::string temp_path;
  /// The new file's mode; set on the temporary file, so the old one's mode never leaks in.
  unsigned mode = 0600;
  /// Syncs the temporary file's data before the rename.
  bool sync_file = true;
  /// Syncs the folder after the rename, so the new name survives a crash.
  bool sync_folder = true;
};

/// Writes `bytes` to the temporary file, syncs it, renames it over `path` and syncs the
/// folder. On failure the temporary file is removed and the file at `path` is as it was
/// (a failed folder sync comes after the rename: the new text is in place but may not
/// survive a crash).
std::error_code replace_file(FileOps& ops, const std::string& path, std::string_view bytes,
                             const ReplaceFileOptions& options = {});

}  // namespace ovik_kl::core::fsl
