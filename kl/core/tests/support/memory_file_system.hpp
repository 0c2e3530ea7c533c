#pragma once
// A file system in memory behind FileOps that keeps, beside what the calls see, what a
// crash would leave: a file's bytes as of its last sync, and a folder's names as of its
// last folder sync. It can fail its n-th call once or from then on, so a sweep can fail
// every call of a run in turn; its calls are counted in order, with no thread involved.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kl/core/fsl/file_ops.hpp"

namespace ovik_kl::testing {

class MemoryFileSystem final : public core::fsl::FileOps {
 public:
  MemoryFileSystem() {
    auto root = make_node(true, 0755);
    names_["/"] = root;
    durable_["/"] = root;
  }

  /// A copy of every file and name, without the open files and with no fault planned.
  MemoryFileSystem(const MemoryFileSystem& other) { copy_from(other, false); }
  MemoryFileSystem& operator=(const MemoryFileSystem&) = delete;

  /// What a crash at this moment leaves.
  std::unique_ptr<MemoryFileSystem> crashed() const {
    auto after = std::make_unique<MemoryFileSystem>();
    after->copy_from(*this, true);
    return after;
  }

  /// From the n-th call on (counting from 1; close is not counted), fail it once, or
  /// this call and every later one. A failed call does nothing, except a failed sync:
  /// whether it wrote anything is unknown, and this file system assumes it wrote all.
  void fail_call(std::uint64_t n, bool from_then_on) {
    fail_at_ = n;
    fail_on_ = from_then_on;
  }
  std::uint64_t calls() const { return calls_; }
  bool failed() const { return failed_; }

  /// The bytes of a file as the calls see them; none when there is no such file.
  std::optional<std::string> contents(const std::string& path) const {
    auto found = names_.find(path);
    if (found == names_.end() || found->second->folder) return std::nullopt;
    return found->second->data;
  }
  /// Adds bytes to the end of an existing file as if they had been synced: what an
  /// earlier process left on disk.
  void append_synced(const std::string& path, std::string_view bytes) {
    Node& node = *names_.at(path);
    node.data.append(bytes);
    node.synced = node.data;
  }
  /// Whether both hold the same names with the same bytes.
  bool same_files(const MemoryFileSystem& other) const {
    return std::equal(names_.begin(), names_.end(), other.names_.begin(), other.names_.end(),
                      [](const auto& a, const auto& b) {
                        return a.first == b.first && a.second->folder == b.second->folder &&
                               a.second->data == b.second->data;
                      });
  }
  /// The names in a folder.
  std::vector<std::string> names_in(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& [name, node] : names_) {
      if (name != "/" && parent_of(name) == folder) out.push_back(std::filesystem::path(name).filename().string());
    }
    return out;
  }

  std::expected<int, std::error_code> open(const std::string& path, int flags, unsigned mode) override {
    if (fault()) return std::unexpected(io_error());
    int access = flags & O_ACCMODE;
    bool writing = access != O_RDONLY;
    auto found = names_.find(path);
    std::shared_ptr<Node> node;
    if (found == names_.end()) {
      if (auto e = check_parent(path)) return std::unexpected(e);
      if ((flags & O_CREAT) == 0) return std::unexpected(error(ENOENT));
      node = make_node(false, mode);
      names_[path] = node;
    } else {
      node = found->second;
      if ((flags & O_CREAT) && (flags & O_EXCL)) return std::unexpected(error(EEXIST));
      if (node->folder && writing) return std::unexpected(error(EISDIR));
      if (!node->folder && (flags & O_DIRECTORY)) return std::unexpected(error(ENOTDIR));
    }
    if ((flags & O_TRUNC) && writing) node->data.clear();
    int fd = next_fd_++;
    open_[fd] = Open{node, flags, 0};
    return fd;
  }

  void close(int fd) override {
    auto found = open_.find(fd);
    if (found == open_.end()) return;
    if (found->second.node->locked_by == fd) found->second.node->locked_by = -1;
    open_.erase(found);
  }

  std::expected<std::size_t, std::error_code> read(int fd, char* buffer, std::size_t length,
                                                   std::uint64_t offset) override {
    // A load reads the parts of a piece on several threads at once; nothing else runs
    // beside them.
    std::lock_guard lock(read_lock_);
    if (fault()) return std::unexpected(io_error());
    Open* file = opened(fd);
    if (file == nullptr || (file->flags & O_ACCMODE) == O_WRONLY) return std::unexpected(error(EBADF));
    const std::string& data = file->node->data;
    if (offset >= data.size()) return 0;
    std::size_t n = std::min<std::size_t>(length, data.size() - offset);
    std::copy_n(data.data() + offset, n, buffer);
    return n;
  }

  std::expected<std::uint64_t, std::error_code> size(int fd) override {
    if (fault()) return std::unexpected(io_error());
    Open* file = opened(fd);
    if (file == nullptr) return std::unexpected(error(EBADF));
    return file->node->data.size();
  }

  std::expected<std::size_t, std::error_code> read_next(int fd, char* buffer, std::size_t length) override {
    std::lock_guard lock(read_lock_);
    if (fault()) return std::unexpected(io_error());
    Open* file = opened(fd);
    if (file == nullptr || (file->flags & O_ACCMODE) == O_WRONLY) return std::unexpected(error(EBADF));
    const std::string& data = file->node->data;
    if (file->position >= data.size()) return 0;
    const std::size_t n = std::min<std::size_t>(length, data.size() - file->position);
    std::copy_n(data.data() + file->position, n, buffer);
    file->position += n;
    return n;
  }

  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t length) override {
    if (fault()) return std::unexpected(io_error());
    Open* file = writable(fd);
    if (file == nullptr) return std::unexpected(error(EBADF));
    std::string& bytes = file->node->data;
    if (file->flags & O_APPEND) file->position = bytes.size();
    if (bytes.size() < file->position + length) bytes.resize(file->position + length, '\0');
    bytes.replace(file->position, length, data, length);
    file->position += length;
    return length;
  }

  std::error_code data_sync(int fd) override { return sync(fd); }
  std::error_code full_sync(int fd) override { return sync(fd); }

  std::error_code truncate(int fd, std::uint64_t length) override {
    if (fault()) return io_error();
    Open* file = writable(fd);
    if (file == nullptr) return error(EINVAL);
    file->node->data.resize(length, '\0');
    return {};
  }

  std::error_code make_folder(const std::string& path, unsigned mode) override {
    if (fault()) return io_error();
    if (names_.contains(path)) return error(EEXIST);
    if (auto e = check_parent(path)) return e;
    names_[path] = make_node(true, mode);
    return {};
  }

  std::expected<core::fsl::FileInfo, std::error_code> stat(const std::string& path) override {
    if (fault()) return std::unexpected(io_error());
    auto found = names_.find(path);
    if (found == names_.end()) {
      if (auto e = check_parent(path)) return std::unexpected(e);
      return std::unexpected(error(ENOENT));
    }
    return info_of(*found->second);
  }

  std::expected<core::fsl::FileInfo, std::error_code> fstat(int fd) override {
    if (fault()) return std::unexpected(io_error());
    Open* file = opened(fd);
    if (file == nullptr) return std::unexpected(error(EBADF));
    return info_of(*file->node);
  }

  std::error_code change_mode(int fd, unsigned mode) override {
    if (fault()) return io_error();
    Open* file = opened(fd);
    if (file == nullptr) return error(EBADF);
    file->node->mode = mode;
    return {};
  }

  std::error_code try_lock(int fd) override {
    if (fault()) return io_error();
    Open* file = opened(fd);
    if (file == nullptr) return error(EBADF);
    if (file->node->locked_by >= 0 && file->node->locked_by != fd) return error(EWOULDBLOCK);
    file->node->locked_by = fd;
    return {};
  }

  std::error_code rename(const std::string& from, const std::string& to) override {
    if (fault()) return io_error();
    auto found = names_.find(from);
    if (found == names_.end()) return error(ENOENT);
    if (auto e = check_parent(to)) return e;
    auto node = found->second;
    names_.erase(found);
    names_[to] = node;
    return {};
  }

  std::error_code remove(const std::string& path) override {
    if (fault()) return io_error();
    auto found = names_.find(path);
    if (found == names_.end()) return error(ENOENT);
    if (found->second->folder) return error(EISDIR);
    names_.erase(found);
    return {};
  }

  std::error_code sync_folder(const std::string& path) override {
    if (fault()) return io_error();
    auto found = names_.find(path);
    if (found == names_.end()) return error(ENOENT);
    if (!found->second->folder) return error(ENOTDIR);
    std::erase_if(durable_, [&](const auto& entry) { return entry.first != "/" && parent_of(entry.first) == path; });
    for (const auto& [name, node] : names_) {
      if (name != "/" && parent_of(name) == path) durable_[name] = node;
    }
    return {};
  }

 private:
  struct Node {
    bool folder = false;
    unsigned mode = 0;
    std::uint64_t inode = 0;
    std::string data;
    std::string synced;  // the bytes a crash leaves
    int locked_by = -1;
  };
  struct Open {
    std::shared_ptr<Node> node;
    int flags = 0;
    std::uint64_t position = 0;
  };

  static std::string parent_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }
  static std::error_code error(int code) { return {code, std::system_category()}; }
  static std::error_code io_error() { return error(EIO); }
  static core::fsl::FileInfo info_of(const Node& node) {
    return core::fsl::FileInfo{node.folder, node.data.size(), 1, node.inode};
  }

  std::shared_ptr<Node> make_node(bool folder, unsigned mode) {
    auto node = std::make_shared<Node>();
    node->folder = folder;
    node->mode = mode;
    node->inode = ++inodes_;
    return node;
  }

  bool fault() {
    ++calls_;
    if (fail_at_ == 0 || calls_ < fail_at_ || (calls_ > fail_at_ && !fail_on_)) return false;
    failed_ = true;
    return true;
  }

  std::error_code sync(int fd) {
    bool failing = fault();
    Open* file = opened(fd);
    if (file == nullptr) return error(EBADF);
    file->node->synced = file->node->data;
    return failing ? io_error() : std::error_code{};
  }

  std::error_code check_parent(const std::string& path) const {
    auto parent = names_.find(parent_of(path));
    if (parent == names_.end()) return error(ENOENT);
    if (!parent->second->folder) return error(ENOTDIR);
    return {};
  }

  Open* opened(int fd) {
    auto found = open_.find(fd);
    return found == open_.end() ? nullptr : &found->second;
  }
  Open* writable(int fd) {
    Open* file = opened(fd);
    return file == nullptr || (file->flags & O_ACCMODE) == O_RDONLY ? nullptr : file;
  }

  // Copies the names and files, keeping the files that several names share shared; a
  // crash keeps only the durable names whose folders are durable too, each file with
  // its synced bytes.
  void copy_from(const MemoryFileSystem& other, bool crash) {
    inodes_ = other.inodes_;
    std::map<const Node*, std::shared_ptr<Node>> copies;
    auto copy_of = [&](const std::shared_ptr<Node>& node) {
      auto& copy = copies[node.get()];
      if (!copy) {
        copy = std::make_shared<Node>(*node);
        copy->locked_by = -1;
        if (crash) copy->data = copy->synced;
      }
      return copy;
    };
    names_.clear();
    durable_.clear();
    if (!crash) {
      for (const auto& [name, node] : other.names_) names_[name] = copy_of(node);
      for (const auto& [name, node] : other.durable_) durable_[name] = copy_of(node);
      return;
    }
    for (const auto& [name, node] : other.durable_) {
      bool reachable = true;
      for (std::string up = name; up != "/"; up = parent_of(up)) {
        auto folder = other.durable_.find(parent_of(up));
        if (folder == other.durable_.end() || !folder->second->folder) reachable = false;
        if (!reachable) break;
      }
      if (reachable) names_[name] = durable_[name] = copy_of(node);
    }
  }

  std::map<std::string, std::shared_ptr<Node>> names_;    // what the calls see
  std::map<std::string, std::shared_ptr<Node>> durable_;  // the names as of each folder's last sync
  std::map<int, Open> open_;
  int next_fd_ = 3;
  std::uint64_t inodes_ = 0;
  std::uint64_t calls_ = 0;
  std::mutex read_lock_;
  std::uint64_t fail_at_ = 0;
  bool fail_on_ = false;
  bool failed_ = false;
};

}  // namespace ovik_kl::testing
