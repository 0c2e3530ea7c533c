#pragma once
// A small zip archive of regular files, built in memory: each file deflated (raw deflate,
// zlib level 6) in a local entry, then the central directory and its end record. The
// entries carry what a byte-for-byte reproducible archive needs and nothing else: no
// extra fields, no data descriptors, no directory entries, Unix mode 0644 in the
// external attributes and the fixed time 1980-01-01 00:00:00.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zelto::agent {

struct ZipFile {
  /// The entry's name, "/" between folders (for example "server/index.js").
  std::string_view name;
  std::string_view bytes;
};

/// The MS-DOS date and time of 1980-01-01 00:00:00, the earliest a zip entry can hold:
/// written as these fields directly, since they are local-time fields with no zone.
inline constexpr std::uint16_t kZipDosDate = (0 << 9) | (1 << 5) | 1;
inline constexpr std::uint16_t kZipDosTime = 0;

/// The archive's bytes with the files in the order given, or the writer's error text
/// (a file or the archive too large for a zip without its 64-bit extension, a deflate
/// failure).
std::expected<std::string, std::string> zip_archive(std::span<const ZipFile> files);

}  // namespace zelto::agent
