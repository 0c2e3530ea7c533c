/*
 * Hands each file operation, arguments unchanged, to the object from core::fsl::posix_file_ops()
 * and returns its result or error code as it comes. A derived double replaces single overrides and
 * reaches the underlying operation through real(), so a replaced call can still do part of the
 * work before it reports a failure. The only state here is the pointer to that object; counters,
 * planned faults and locks belong to the derived class.
 */
#pragma once
// The base of the file-operation doubles: every call goes to the real file system, and a
// double overrides only the calls it changes.

#include <memory>
#include <system_error>

#include "kl/core/fsl/file_ops.hpp"

namespace ovik_kl::testing {

class ForwardingOps : public core::fsl::FileOps {
 public:
  std::expected<int, std::error_code> open(const std::string& p, int f, unsigned m) override {
    return real_->open(p, f, m);
  }
  void close(int fd) override { real_->close(fd); }
  std::expected<std::size_t, std::error_code> read(int fd, char* buffer, std::size_t length,
                                                   std::uint64_t offset) override {
    return real_->read(fd, buffer, length, offset);
  }
  // Takes no offset, unlike read, so the place to read from must be kept with the descriptor
  // behind this call.
  std::expected<std::size_t, std::error_code> read_next(int fd, char* buffer, std::size_t length) override {
    return real_->read_next(fd, buffer, length);
  }
  std::expected<std::uint64_t, std::error_code> size(int fd) override { return real_->size(fd); }
  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t length) override {
    return real_->write(fd, data, length);
  }
  std::error_code data_sync(int fd) override { return real_->data_sync(fd); }
  std::error_code truncate(int fd, std::uint64_t length) override { return real_->truncate(fd, length); }
  std::error_code full_sync(int fd) override { return real_->full_sync(fd); }
  std::error_code make_folder(const std::string& p, unsigned m) override { return real_->make_folder(p, m); }
  std::expected<core::fsl::FileInfo, std::error_code> stat(const std::string& p) override { return real_->stat(p); }
  std::expected<core::fsl::FileInfo, std::error_code> fstat(int fd) override { return real_->fstat(fd); }
  std::error_code change_mode(int fd, unsigned m) override { return real_->change_mode(fd, m); }
  std::error_code try_lock(int fd) override { return real_->try_lock(fd); }
  std::error_code rename(const std::string& from, const std::string& to) override { return real_->rename(from, to); }
  std::error_code remove(const std::string& p) override { return real_->remove(p); }
  std::error_code sync_folder(const std::string& p) override { return real_->sync_folder(p); }

 protected:
  // Overrides go through this, since calling their own name would dispatch back to themselves.
  // FailingOps cuts a 10-byte write short with real().write(fd, data, 5).
  core::fsl::FileOps& real() { return *real_; }

 private:
  // Set before a derived constructor's body runs, and must not be null: real() dereferences it
  // unchecked.
  std::shared_ptr<core::fsl::FileOps> real_ = core::fsl::posix_file_ops();
};

}  // namespace ovik_kl::testing
