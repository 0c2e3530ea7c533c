#include "app/src/lib/log_tail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "kl/core/fsl/file_ops.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::lib {

namespace {

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::error_code error(errno, std::system_category());
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::string tail_lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  const std::size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

std::expected<std::string, std::string> log_tail_body(const std::filesystem::path& log_file) {
  const auto failed = [&](std::string_view error) {
    std::string text = "read ";
    text += log_file.string();
    text += ": ";
    text += error;
    return std::unexpected(std::move(text));
  };
  auto bytes = read_whole_file(log_file);
  if (!bytes) return failed(ovik_kl::core::fsl::os_error_text(bytes.error()));
  if (!ovik_kl::js::is_valid_utf8(*bytes)) return failed(kNotUtf8Text);
  return tail_lines(*bytes, kLogTailLines);
}

}  // namespace zelto::lib
