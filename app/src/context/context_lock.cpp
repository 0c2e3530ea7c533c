#include "app/src/context/context_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "app/src/lib/private_folders.hpp"
#include "kl/core/fsl/lock.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::context {

namespace {

namespace fsl = ovik_kl::core::fsl;

constexpr std::chrono::milliseconds kLockRetryPause{10};

ContextLockFailed lock_failure(const std::string& path, const std::error_code& error) {
  return ContextLockFailed{path + ": " + fsl::os_error_text(error)};
}

bool refused_as_held(const std::error_code& error) {
  return error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again;
}

// The whole file from its start; a failed read ends it with what was read so far.
std::string read_lock_text(fsl::FileOps& ops, int fd) {
  std::string content;
  char buffer[256];
  for (;;) {
    auto n = ops.read(fd, buffer, sizeof buffer, content.size());
    if (!n || *n == 0) return content;
    content.append(buffer, *n);
  }
}

}  // namespace

ContextLockOutcome lock_context_file(const std::filesystem::path& folder, std::chrono::nanoseconds wait,
                                     fsl::FileOps& ops) {
  const std::string path = (folder / kContextLockFileName).string();
  // FileOps adds O_CLOEXEC: a program this one starts must not inherit, and so keep, the lock.
  auto fd = ops.open(path, O_RDWR | O_CREAT, kContextLockFileMode);
  if (!fd) return lock_failure(path, fd.error());
  auto fail = [&](const std::error_code& error) -> ContextLockOutcome {
    ops.close(*fd);
    return lock_failure(path, error);
  };
  auto opened = ops.fstat(*fd);
  if (!opened) return fail(opened.error());

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const std::error_code refused = ops.try_lock(*fd);
    if (!refused) break;
    if (!refused_as_held(refused)) return fail(refused);
    if (std::chrono::steady_clock::now() - start >= wait) {
      // A holder between its truncation and its write leaves an empty file: no id then.
      std::string text = read_lock_text(ops, *fd);
      ops.close(*fd);
      if (!ovik_kl::js::is_valid_utf8(text)) text.clear();
      return ContextLockHeld{fsl::parse_lock_holder(text)};
    }
    std::this_thread::sleep_for(kLockRetryPause);
  }

  // The descriptor's offset is still 0 (reads go through pread), so the pid lands at the
  // start of the emptied file.
  if (auto e = ops.truncate(*fd, 0)) return fail(e);
  const std::string pid = std::to_string(::getpid());
  if (auto e = fsl::write_all(ops, *fd, pid.data(), pid.size())) return fail(e);
  if (auto e = ops.data_sync(*fd)) return fail(e);

  // The path, not the descriptor: a file unlinked (and perhaps made anew) while this
  // waited still answers for the descriptor, but no other program would find its lock.
  auto now = ops.stat(path);
  if (!now || now->device != opened->device || now->inode != opened->inode) {
    ops.close(*fd);
    return ContextLockRemoved{};
  }
  return ContextLockFile{*fd};
}

std::expected<ContextLockFile, std::string> take_context_lock(const std::filesystem::path& folder,
                                                              std::chrono::nanoseconds wait, fsl::FileOps& ops) {
  const std::string shown = folder.string();
  if (std::error_code made = lib::create_private_folders(folder, ops)) {
    return std::unexpected(shown + ": " + fsl::os_error_text(made));
  }
  ContextLockOutcome outcome = lock_context_file(folder, wait, ops);
  if (auto* locked = std::get_if<ContextLockFile>(&outcome)) return *locked;
  if (auto* held = std::get_if<ContextLockHeld>(&outcome)) {
    std::string text = "your own development data in " + shown + " is already open in another window";
    if (held->holder) text += " (pid " + std::to_string(*held->holder) + ")";
    text += ": one window at a time can run on it, so quit that one, or open a simulated context, which runs beside it";
    return std::unexpected(std::move(text));
  }
  if (std::holds_alternative<ContextLockRemoved>(outcome)) {
    return std::unexpected(shown + " was removed while this waited for it");
  }
  return std::unexpected(std::move(std::get<ContextLockFailed>(outcome).text));
}

std::expected<ContextLockFile, std::string> take_context_lock(const std::filesystem::path& folder,
                                                              std::chrono::nanoseconds wait) {
  return take_context_lock(folder, wait, *fsl::posix_file_ops());
}

}  // namespace zelto::context
