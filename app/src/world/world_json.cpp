/*
 * Reads the mark file of a knowledge-layer folder and turns the result into a decision for the own
 * context. The file is read with plain POSIX calls so that errno is at hand to tell a missing file
 * from a failure and a passing failure from a lasting one. check_ledger_world builds on
 * read_world_json and only words its three results.
 */
#include "app/src/world/world_json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace zelto::world {
namespace {

// Closes the descriptor on each way out of the read; copying is deleted because two owners would
// close it twice.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

WorldJsonFailure world_json_read_failure(const std::filesystem::path& file, int error) {
  return {file.string() + ": " + std::error_code(error, std::system_category()).message(),
          is_transient_read_error(error)};
}

}  // namespace

bool is_transient_read_error(int error) {
  switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNABORTED:
    case ENETDOWN:
    // EWOULDBLOCK has no label of its own: where it equals EAGAIN, as on Linux, a second label
    // would not compile.
    case EAGAIN:
    case ETIMEDOUT:
    case EBUSY:
    case EINTR:
      return true;
    default:
      return false;
  }
}

std::expected<std::optional<Mark>, WorldJsonFailure> read_world_json(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kWorldJsonFileName;
  const OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing folder gives ENOENT as well and so also counts as no mark.
    if (errno == ENOENT) return std::optional<Mark>();
    return std::unexpected(world_json_read_failure(file, errno));
  }
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      content.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) break;
    // A signal that interrupted the read before it moved any byte; the read goes on.
    if (errno == EINTR) continue;
    return std::unexpected(world_json_read_failure(file, errno));
  }
  // An empty file gets here with empty content and is left to the parser, not taken for a missing
  // one.
  auto mark = parse_mark_text(content);
  if (!mark) return std::unexpected(WorldJsonFailure{file.string() + ": " + mark.error(), false});
  return std::optional<Mark>(std::move(*mark));
}

LedgerWorldCheck check_ledger_world(const std::filesystem::path& folder) {
  auto found = read_world_json(folder);
  if (!found) {
    return {LedgerWorldCheck::Outcome::failed,
            "Zelto will not open the knowledge layer at " + folder.string() +
                " without knowing whether a simulated world wrote it: " + found.error().text,
            found.error().transient};
  }
  // The outer value says the read worked, the inner one whether there is a mark.
  if (!*found) return {};
  return {LedgerWorldCheck::Outcome::refused,
          "Zelto will not open the knowledge layer at " + folder.string() + ": it was written in " +
              world_phrase(**found) +
              ", and opening it as yours would mix a simulation's records into your own. Nothing in it was changed.",
          false};
}

}  // namespace zelto::world
