#include "app/src/lib/rotating_log_file.hpp"

#include <fcntl.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "app/src/lib/private_folders.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "kl/js/date.hpp"

namespace zelto::lib {

namespace {

namespace fsl = ovik_kl::core::fsl;

constexpr std::string_view kLogExtension = ".log";

// The ISO time with "-" for ":", since a colon is awkward in file names.
std::string file_time_stamp(std::int64_t ms) {
  std::string stamp = runner::iso_time_from_ms(ms);
  std::ranges::replace(stamp, ':', '-');
  return stamp;
}

// The time of a rotated file's name, or none for any other name.
std::optional<std::int64_t> rotated_time(std::string_view stem, std::string_view name) {
  const std::size_t head = stem.size() + 1;
  if (name.size() <= head + kLogExtension.size() || !name.starts_with(stem) || name[stem.size()] != '.' ||
      !name.ends_with(kLogExtension)) {
    return std::nullopt;
  }
  std::string iso(name.substr(head, name.size() - head - kLogExtension.size()));
  const std::size_t t = iso.find('T');
  if (t == std::string::npos || iso.size() < t + 6) return std::nullopt;
  iso[t + 3] = ':';
  iso[t + 6] = ':';
  const auto ms = ovik_kl::js::js_date_parse(iso);
  // Only names this file would write count: anything else in the folder is left alone.
  if (!ms || RotatingLogFile::rotated_name(stem, *ms) != name) return std::nullopt;
  return ms;
}

}  // namespace

std::string RotatingLogFile::rotated_name(std::string_view stem, std::int64_t ms) {
  std::string name(stem);
  name += '.';
  name += file_time_stamp(ms);
  name += kLogExtension;
  return name;
}

RotatingLogFile::RotatingLogFile(RotatingLogSettings settings)
    : settings_(std::move(settings)), path_(settings_.folder / (settings_.stem + std::string(kLogExtension))) {
  if (!settings_.ops) settings_.ops = fsl::posix_file_ops();
  if (!settings_.now_ms) settings_.now_ms = runner::system_now_ms;
  gathered_.reserve(settings_.buffer);
}

std::expected<std::unique_ptr<RotatingLogFile>, std::string> RotatingLogFile::open(RotatingLogSettings settings) {
  std::unique_ptr<RotatingLogFile> file(new RotatingLogFile(std::move(settings)));
  if (std::error_code made = create_private_folders(file->settings_.folder, *file->settings_.ops)) {
    return std::unexpected("log dir " + file->settings_.folder.string() + ": " + fsl::os_error_text(made));
  }
  if (std::error_code opened = file->reopen()) {
    return std::unexpected("log file " + file->path_.string() + ": " + fsl::os_error_text(opened));
  }
  file->newest_rotated_ms_ = file->prune_rotated();
  if (file->size_ >= file->settings_.limit) file->rotate();
  return file;
}

RotatingLogFile::~RotatingLogFile() {
  flush();
  if (fd_ >= 0) settings_.ops->close(fd_);
}

std::error_code RotatingLogFile::reopen() {
  fsl::FileOps& ops = *settings_.ops;
  if (fd_ >= 0) ops.close(fd_);
  fd_ = -1;
  auto opened = ops.open(path_.string(), O_WRONLY | O_CREAT | O_APPEND, kPrivateLogFileMode);
  if (!opened) return opened.error();
  // A file left by an older build may be readable by others; the log is the user's alone.
  if (std::error_code narrowed = ops.change_mode(*opened, kPrivateLogFileMode)) {
    ops.close(*opened);
    return narrowed;
  }
  auto info = ops.fstat(*opened);
  if (!info) {
    ops.close(*opened);
    return info.error();
  }
  fd_ = *opened;
  size_ = info->size;
  return {};
}

void RotatingLogFile::append(std::string_view record) {
  // Without a file (its reopening failed before) the record is lost, and the next one
  // tries again.
  if (fd_ < 0 && reopen()) return;
  if (size_ > 0 && size_ + record.size() > settings_.limit) rotate();
  if (gathered_.size() + record.size() > settings_.buffer) flush();
  if (record.size() >= settings_.buffer) {
    size_ += record.size();
    write_out(record);
    return;
  }
  gathered_.append(record);
  size_ += record.size();
}

void RotatingLogFile::flush() {
  if (gathered_.empty()) return;
  write_out(gathered_);
  gathered_.clear();
}

void RotatingLogFile::write_out(std::string_view bytes) {
  if (fd_ < 0) return;
  if (fsl::write_all(*settings_.ops, fd_, bytes.data(), bytes.size())) {
    // Some of the bytes may be on disk: the file itself says how much it holds.
    if (auto info = settings_.ops->fstat(fd_)) size_ = info->size;
  }
}

void RotatingLogFile::rotate() {
  flush();
  std::int64_t stamp = settings_.now_ms();
  if (stamp <= newest_rotated_ms_) stamp = newest_rotated_ms_ + 1;
  const std::filesystem::path target = settings_.folder / rotated_name(settings_.stem, stamp);
  if (settings_.ops->rename(path_.string(), target.string())) return;
  newest_rotated_ms_ = stamp;
  // A file that cannot be opened now is tried again at the next record.
  reopen();
  prune_rotated();
}

std::int64_t RotatingLogFile::prune_rotated() {
  std::vector<std::pair<std::int64_t, std::filesystem::path>> rotated;
  std::error_code listed;
  for (auto it = std::filesystem::directory_iterator(settings_.folder, listed);
       !listed && it != std::filesystem::directory_iterator(); it.increment(listed)) {
    const std::string name = it->path().filename().string();
    if (auto ms = rotated_time(settings_.stem, name)) rotated.emplace_back(*ms, it->path());
  }
  std::ranges::sort(rotated);
  while (rotated.size() > settings_.kept) {
    settings_.ops->remove(rotated.front().second.string());
    rotated.erase(rotated.begin());
  }
  return rotated.empty() ? newest_rotated_ms_ : std::max(newest_rotated_ms_, rotated.back().first);
}

}  // namespace zelto::lib
