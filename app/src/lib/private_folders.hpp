#pragma once
// Folders that hold the user's data or what the program learns of them (the ledger, the
// state database, the log) are private to the user: every folder the program creates
// for them is made with mode 0700, parents included. Folders that exist keep their modes.

#include <filesystem>
#include <system_error>

#include "kl/core/fsl/file_ops.hpp"

namespace zelto::lib {

/// Only the owner may list, enter or change a folder of the program's.
inline constexpr unsigned kPrivateFolderMode = 0700;

/// Creates `folder` and its missing parents, outermost first, each with mode 0700 (the
/// umask can only take bits away), through `ops`; an existing folder is left as it is,
/// and one another process creates meanwhile is as good. The error names the first
/// call that failed; something that is not a folder in the way is ENOTDIR.
std::error_code create_private_folders(const std::filesystem::path& folder, ovik_kl::core::fsl::FileOps& ops);

/// The same walk with another mode for the folders it creates (0777 for folders the
/// user shares with other programs, such as Downloads; the umask still applies).
std::error_code create_folders(const std::filesystem::path& folder, ovik_kl::core::fsl::FileOps& ops, unsigned mode);

}  // namespace zelto::lib
