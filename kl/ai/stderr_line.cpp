#include "kl/ai/stderr_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

namespace ovik_kl::ai {
namespace {

std::mutex& stderr_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\u{:04X}", byte);
    }
  }
  return out;
}

void write_stderr_line(std::string_view line) {
  std::string text = escape_control_characters(line);
  text.push_back('\n');
  std::lock_guard lock(stderr_mutex());
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace ovik_kl::ai
