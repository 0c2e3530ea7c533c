#pragma once
// A FileOps over the real file system that fails chosen calls on cue, and records the
// kind of every call it is given, in order.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "kl/core/tests/support/forwarding_ops.hpp"

namespace ovik_kl::testing {

// Fails chosen calls of the real file system.
class FailingOps final : public ForwardingOps {
 public:
  enum class Call {
    open, read, size, write, data_sync, truncate, full_sync,
    make_folder, stat, fstat, change_mode, try_lock, rename, remove, sync_folder,
  };

  int fail_writes = 0;     // the next n writes fail with ENOSPC after writing half
  int short_writes = 0;    // the next n writes of more than a byte write half, and say so
  bool fail_truncate = false;
  /// Opens of these paths fail as if the file were not there.
  std::set<std::string> missing;

  /// The call of this kind after the next `skip` of them fails once with `error` and
  /// does nothing.
  void fail_next(Call call, int skip = 0, std::errc error = std::errc::io_error) { armed_[call] = {skip, error}; }

  /// The calls made so far (close is not counted), failed ones included, in order.
  std::vector<Call> calls() const {
    std::lock_guard lock(lock_);
    return calls_;
  }
  /// How many calls of this kind were made.
  std::size_t count(Call call) const {
    std::lock_guard lock(lock_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
  }
  void forget_calls() {
    std::lock_guard lock(lock_);
    calls_.clear();
  }

  std::expected<int, std::error_code> open(const std::string& p, int f, unsigned m) override {
    if (missing.contains(p)) {
      record(Call::open);
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    if (auto e = take(Call::open)) return std::unexpected(e);
    return real().open(p, f, m);
  }
  std::expected<std::size_t, std::error_code> read(int fd, char* buffer, std::size_t length,
                                                   std::uint64_t offset) override {
    if (auto e = take(Call::read)) return std::unexpected(e);
    return real().read(fd, buffer, length, offset);
  }
  std::expected<std::uint64_t, std::error_code> size(int fd) override {
    if (auto e = take(Call::size)) return std::unexpected(e);
    return real().size(fd);
  }
  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t length) override {
    if (fail_writes > 0) {
      record(Call::write);
      --fail_writes;
      if (length > 1) (void)real().write(fd, data, length / 2);  // a part-written line
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    if (auto e = take(Call::write)) return std::unexpected(e);
    if (short_writes > 0 && length > 1) {
      --short_writes;
      return real().write(fd, data, length / 2);
    }
    return real().write(fd, data, length);
  }
  std::error_code data_sync(int fd) override {
    if (auto e = take(Call::data_sync)) return e;
    return real().data_sync(fd);
  }
  std::error_code truncate(int fd, std::uint64_t length) override {
    if (fail_truncate) {
      record(Call::truncate);
      return std::make_error_code(std::errc::io_error);
    }
    if (auto e = take(Call::truncate)) return e;
    return real().truncate(fd, length);
  }
  std::error_code full_sync(int fd) override {
    if (auto e = take(Call::full_sync)) return e;
    return real().full_sync(fd);
  }
  std::error_code make_folder(const std::string& p, unsigned m) override {
    if (auto e = take(Call::make_folder)) return e;
    return real().make_folder(p, m);
  }
  std::expected<core::fsl::FileInfo, std::error_code> stat(const std::string& p) override {
    if (auto e = take(Call::stat)) return std::unexpected(e);
    return real().stat(p);
  }
  std::expected<core::fsl::FileInfo, std::error_code> fstat(int fd) override {
    if (auto e = take(Call::fstat)) return std::unexpected(e);
    return real().fstat(fd);
  }
  std::error_code change_mode(int fd, unsigned m) override {
    if (auto e = take(Call::change_mode)) return e;
    return real().change_mode(fd, m);
  }
  std::error_code try_lock(int fd) override {
    if (auto e = take(Call::try_lock)) return e;
    return real().try_lock(fd);
  }
  std::error_code rename(const std::string& from, const std::string& to) override {
    if (auto e = take(Call::rename)) return e;
    return real().rename(from, to);
  }
  std::error_code remove(const std::string& p) override {
    if (auto e = take(Call::remove)) return e;
    return real().remove(p);
  }
  std::error_code sync_folder(const std::string& p) override {
    if (auto e = take(Call::sync_folder)) return e;
    return real().sync_folder(p);
  }

 private:
  struct Armed {
    int skip = 0;
    std::errc error = std::errc::io_error;
  };

  void record(Call call) {
    std::lock_guard lock(lock_);
    calls_.push_back(call);
  }

  // A load reads the parts of a piece on several threads at once.
  std::error_code take(Call call) {
    std::lock_guard lock(lock_);
    calls_.push_back(call);
    auto armed = armed_.find(call);
    if (armed == armed_.end()) return {};
    if (armed->second.skip-- > 0) return {};
    std::error_code error = std::make_error_code(armed->second.error);
    armed_.erase(armed);
    return error;
  }

  mutable std::mutex lock_;
  std::map<Call, Armed> armed_;
  std::vector<Call> calls_;
};

}  // namespace ovik_kl::testing
