#pragma once
// The desktop program's log file, rotated by size: before a record would take the file
// past the limit it is renamed to a name with a time stamp and a new file begins; only
// the newest rotated files stay. The file's size is kept in memory, so a record costs no
// stat. The log carries addresses, URLs and agent client names, so the file is the
// user's alone (0600) and so are the folders created for it (0700).
//
// Records are gathered in a small buffer and written out when it fills, on `flush`, and
// before a rotation; the size counts every record accepted, written out or not.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "kl/core/fsl/file_ops.hpp"

namespace zelto::lib {

/// A write that would take the file past this many bytes rotates it first.
inline constexpr std::uint64_t kLogRotationLimit = 5'000'000;
/// How many rotated files stay; older ones are deleted.
inline constexpr std::size_t kRotatedLogsKept = 3;
/// The bytes gathered before they are written out.
inline constexpr std::size_t kLogBufferBytes = 8192;
/// Only the user may read the log.
inline constexpr unsigned kPrivateLogFileMode = 0600;

struct RotatingLogSettings {
  /// The folder of the log, created (0700, parents included) when missing.
  std::filesystem::path folder;
  /// The file is `<stem>.log`; a rotated one `<stem>.<UTC time stamp>.log`, the stamp as
  /// "2025-03-04T05-06-07.089Z" (ISO with "-" for ":"), so names sort as times.
  std::string stem;
  std::uint64_t limit = kLogRotationLimit;
  std::size_t kept = kRotatedLogsKept;
  std::size_t buffer = kLogBufferBytes;
  std::shared_ptr<ovik_kl::core::fsl::FileOps> ops = ovik_kl::core::fsl::posix_file_ops();
  /// Epoch milliseconds for the rotated name's time stamp.
  std::function<std::int64_t()> now_ms{};
};

class RotatingLogFile {
 public:
  /// Creates the folder when missing and opens (or creates) the file, narrowing an older
  /// file's mode to 0600; a file that already holds the limit or more is rotated at once.
  /// The error names the folder or file and the system's reason.
  static std::expected<std::unique_ptr<RotatingLogFile>, std::string> open(RotatingLogSettings settings);

  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;
  /// Writes out what is gathered and closes the file.
  ~RotatingLogFile();

  /// Takes one record (a whole line). A file that holds nothing takes any record; else
  /// a record that would pass the limit rotates the file first. A rotation that fails
  /// (the rename) keeps the records in the current file and is tried again at the next
  /// record. Not thread-safe: the caller serialises.
  void append(std::string_view record);

  /// Writes out what is gathered. A failed write loses those records only.
  void flush();

  /// The bytes the current file holds with what is gathered.
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

  /// `<stem>.<stamp>.log` for a time.
  static std::string rotated_name(std::string_view stem, std::int64_t ms);

 private:
  explicit RotatingLogFile(RotatingLogSettings settings);

  /// Opens the current file afresh and reads its size; on failure fd_ stays closed.
  std::error_code reopen();
  void rotate();
  void write_out(std::string_view bytes);
  /// Deletes the oldest rotated files beyond `kept`, and returns the newest one's time.
  std::int64_t prune_rotated();

  RotatingLogSettings settings_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string gathered_;
  /// The newest rotated file's time, so that a new one always sorts after it even when
  /// the clock went back.
  std::int64_t newest_rotated_ms_ = -1;
};

}  // namespace zelto::lib
