#pragma once
// The files of the outbox: their names, the atomic write of one file, the listing the
// sender and the pruning read, and the pruning by age, count and size.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kl/core/fsl/file_ops.hpp"

namespace tellvane {

enum class OutboxFileKind { envelope, batch };

inline constexpr std::uint64_t kOutboxMaxAgeMs = 604'800'000;  // 7 days
inline constexpr std::size_t kOutboxMaxFiles = 50;
inline constexpr std::uint64_t kOutboxMaxBytes = 5'242'880;

struct OutboxFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint64_t created_ms = 0;
  bool is_batch = false;
};

/// The write time zero-padded to 13 digits, "-", 32 lower-case hex digits and the
/// kind's extension.
std::string outbox_file_name(std::uint64_t write_ms, std::string_view id, OutboxFileKind kind);

/// Creates a folder and its missing parents, each new one with mode 0700; folders that
/// exist are left as they are.
std::error_code make_private_folders(ovik_kl::core::fsl::FileOps& ops, const std::filesystem::path& folder);

/// Writes `bytes` as a new outbox file: under ".<name>.tmp" (mode 0600), one write and
/// one rename, no flush to stable storage; the temporary file is removed on failure.
/// Prunes the outbox after a successful write. The new file's path or the error.
std::expected<std::filesystem::path, std::error_code> write_outbox_file(ovik_kl::core::fsl::FileOps& ops,
                                                                        const std::filesystem::path& outbox_folder,
                                                                        OutboxFileKind kind, std::string_view bytes,
                                                                        std::uint64_t write_ms);

/// The accepted files of the folder, sorted by name byte by byte; an unreadable folder
/// gives an empty list.
std::vector<OutboxFile> list_outbox(const std::filesystem::path& outbox_folder);

/// Removes the files older than 7 days, then batches and then envelopes, oldest name
/// first, until at most 50 files and 5,242,880 bytes remain. Never fails.
void prune_outbox(const std::filesystem::path& outbox_folder, std::uint64_t now_ms);

}  // namespace tellvane
