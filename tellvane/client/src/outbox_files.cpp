/*
 * Stores envelopes as files in one folder and keeps that folder within limits of age, count and
 * size. The write time in each file name is the only record of its age, so naming, listing and
 * pruning depend on the same format. A write creates the folder if needed, replaces through a
 * temporary file and then prunes.
 */
#include "tellvane/client/src/outbox_files.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "kl/core/dispatcher.hpp"
#include "kl/core/fsl/replace_file.hpp"

namespace tellvane {

namespace fs = std::filesystem;

namespace {

// The time at the start of an accepted name: optional "+", base-10 digits that fit 64
// bits, then "-".
std::optional<std::uint64_t> name_time(std::string_view name) {
  std::string_view digits = name;
  // std::from_chars takes no plus sign, so it is removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const std::size_t hyphen = digits.find('-');
  if (hyphen == 0 || hyphen == std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto read = std::from_chars(digits.data(), digits.data() + hyphen, value);
  // The pointer test refuses names such as "12x-", where digits stop before the hyphen; the error
  // code covers values above 64 bits.
  if (read.ec != std::errc{} || read.ptr != digits.data() + hyphen) return std::nullopt;
  return value;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

std::string outbox_file_name(std::uint64_t write_ms, std::string_view id, OutboxFileKind kind) {
  // Padding to 13 digits makes text order equal time order: 1500 becomes "0000000001500", which
  // sorts before "0000000020000". list_outbox relies on this.
  return fmt::format("{:013}-{}{}", write_ms, id, kind == OutboxFileKind::batch ? ".batch" : ".sentry");
}

std::error_code make_private_folders(ovik_kl::core::fsl::FileOps& ops, const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    const auto info = ops.stat(at.string());
    if (info) {
      if (!info->folder) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (info.error() != std::errc::no_such_file_or_directory) return info.error();
    missing.push_back(at);
    // A root folder is its own parent, so without this the loop would not end.
    if (at == at.parent_path()) break;
  }
  // The walk collected the deepest folder first, so creation runs backwards, parents before
  // children. Folders that already existed keep their mode.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::error_code error = ops.make_folder(it->string(), 0700);
    // Another writer may create the folder between the stat and this call, which is as good as
    // creating it here.
    if (error && error != std::errc::file_exists) return error;
  }
  return {};
}

std::expected<fs::path, std::error_code> write_outbox_file(ovik_kl::core::fsl::FileOps& ops,
                                                          const fs::path& outbox_folder, OutboxFileKind kind,
                                                          std::string_view bytes, std::uint64_t write_ms) {
  if (const std::error_code error = make_private_folders(ops, outbox_folder)) return std::unexpected(error);
  std::string id = ovik_kl::core::random_uuid_v4();
  std::erase(id, '-');
  const std::string name = outbox_file_name(write_ms, id, kind);
  const fs::path final_path = outbox_folder / name;
  // The leading dot makes list_outbox skip a half-written file, and the shared folder keeps the
  // rename within one file system.
  const fs::path temp_path = outbox_folder / ("." + name + ".tmp");
  ovik_kl::core::fsl::ReplaceFileOptions options;
  options.temp_path = temp_path.string();
  // One write and one rename, no sync: an event lost to a power cut is acceptable, a
  // writer that waits on the disk is not (the fatal-error path writes on the dying
  // thread itself).
  options.sync_file = false;
  options.sync_folder = false;
  if (const std::error_code error = ovik_kl::core::fsl::replace_file(ops, final_path.string(), bytes, options)) {
    return std::unexpected(error);
  }
  prune_outbox(outbox_folder, write_ms);
  return final_path;
}

std::vector<OutboxFile> list_outbox(const fs::path& outbox_folder) {
  std::vector<OutboxFile> files;
  std::error_code error;
  fs::directory_iterator it(outbox_folder, error);
  // A folder that cannot be opened, or does not exist yet, counts as empty.
  if (error) return files;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;
    const bool is_batch = name.ends_with(".batch");
    if (!is_batch && !name.ends_with(".sentry")) continue;
    const auto time = name_time(name);
    if (!time) continue;
    std::error_code size_error;
    const std::uintmax_t size = it->file_size(size_error);
    // A file can vanish between listing and measuring; it is skipped.
    if (size_error) continue;
    files.push_back({it->path(), static_cast<std::uint64_t>(size), *time, is_batch});
  }
  std::sort(files.begin(), files.end(), [](const OutboxFile& a, const OutboxFile& b) {
    return a.path.filename().string() < b.path.filename().string();
  });
  return files;
}

void prune_outbox(const fs::path& outbox_folder, std::uint64_t now_ms) {
  std::vector<OutboxFile> files = list_outbox(outbox_folder);
  // Expired files go first; a file that cannot be removed still leaves the count.
  const std::uint64_t cutoff = now_ms > kOutboxMaxAgeMs ? now_ms - kOutboxMaxAgeMs : 0;
  std::erase_if(files, [&](const OutboxFile& file) {
    if (file.created_ms >= cutoff) return false;
    remove_quietly(file.path);
    return true;
  });
  std::uint64_t total = 0;
  for (const OutboxFile& file : files) total += file.size;
  std::size_t count = files.size();
  auto within_limits = [&] { return count <= kOutboxMaxFiles && total <= kOutboxMaxBytes; };
  // Batches go before the other files, each group in list order, oldest first. Were the limit
  // three files, with batches at times 1 and 4 and others at 2, 3 and 5, both batches would go and
  // the rest stay.
  for (const bool batches : {true, false}) {
    for (const OutboxFile& file : files) {
      if (within_limits()) return;
      if (file.is_batch != batches) continue;
      remove_quietly(file.path);
      --count;
      total -= file.size;
    }
  }
}

}  // namespace tellvane
