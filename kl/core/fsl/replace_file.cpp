#include "kl/core/fsl/replace_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <expected>

#include <fmt/format.h>

namespace ovik_kl::core::fsl {

namespace {

// A hidden name beside `path` that no other process, nor another call of this one, picks.
std::string fresh_temp_name(const std::string& path, std::uint64_t attempt) {
  static std::atomic<std::uint64_t> counter{0};
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return fmt::format("{}.{}.{}-{}-{}.tmp", folder, name, ::getpid(), ++counter, attempt);
}

std::expected<int, std::error_code> open_temp(FileOps& ops, const std::string& path,
                                              const ReplaceFileOptions& options, std::string& temp) {
  if (!options.temp_path.empty()) {
    temp = options.temp_path;
    return ops.open(temp, O_WRONLY | O_CREAT | O_TRUNC, options.mode);
  }
  std::expected<int, std::error_code> fd = std::unexpected(std::make_error_code(std::errc::file_exists));
  for (std::uint64_t attempt = 0; !fd && fd.error() == std::errc::file_exists && attempt < 16; ++attempt) {
    temp = fresh_temp_name(path, attempt);
    fd = ops.open(temp, O_WRONLY | O_CREAT | O_EXCL, options.mode);
  }
  return fd;
}

}  // namespace

std::error_code replace_file(FileOps& ops, const std::string& path, std::string_view bytes,
                             const ReplaceFileOptions& options) {
  std::string temp;
  const auto fd = open_temp(ops, path, options, temp);
  if (!fd) return fd.error();
  // A temporary file left by an earlier run keeps its own mode through O_TRUNC.
  std::error_code error = ops.change_mode(*fd, options.mode);
  if (!error) error = write_all(ops, *fd, bytes.data(), bytes.size());
  if (!error && options.sync_file) error = ops.data_sync(*fd);
  ops.close(*fd);
  if (!error) error = ops.rename(temp, path);
  if (error) {
    (void)ops.remove(temp);  // best effort: the failure above is the one to report
    return error;
  }
  if (options.sync_folder) return ops.sync_folder(folder_of(path));
  return {};
}

}  // namespace ovik_kl::core::fsl
