/*
 * Escapes operator notes and passes them to a replaceable route or, when none is set, to standard
 * error. Both kinds of note share one path and differ only in the kind given to the route.
 * Separate mutexes guard the route and the stream.
 */
#include "kl/ai/stderr_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace ovik_kl::ai {
namespace {

std::mutex& stderr_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Copied out under its own lock, so a route is never called with a lock held.
std::mutex& route_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Read and assigned only under route_mutex().
std::shared_ptr<const NoteRoute>& route_slot() {
  static std::shared_ptr<const NoteRoute> route;
  return route;
}

void write_note(NoteKind kind, std::string_view line) {
  const std::string escaped = escape_control_characters(line);
  std::shared_ptr<const NoteRoute> route;
  {
    std::lock_guard lock(route_mutex());
    // The copied pointer keeps this route alive for the call even if another thread replaces it
    // meanwhile.
    route = route_slot();
  }
  if (route) {
    (*route)(kind, escaped);
  } else {
    write_note_to_stderr(escaped);
  }
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so UTF-8 bytes from 0x80 up pass unchanged where char is signed.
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

void set_note_route(NoteRoute route) {
  auto held = route ? std::make_shared<const NoteRoute>(std::move(route)) : nullptr;
  std::lock_guard lock(route_mutex());
  route_slot() = std::move(held);
}

void write_stderr_line(std::string_view line) { write_note(NoteKind::failure, line); }

void write_progress_note(std::string_view line) { write_note(NoteKind::progress, line); }

void write_note_to_stderr(std::string_view escaped_line) {
  std::string text(escaped_line);
  text.push_back('\n');
  std::lock_guard lock(stderr_mutex());
  std::string_view rest = text;
  // write may take only part of the text, so the rest is sent again; an error other than EINTR
  // drops it silently.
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
