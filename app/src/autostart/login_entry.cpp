#include "app/src/autostart/login_entry.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include <boost/json/object.hpp>

#include "app/src/agent/agent_install.hpp"
#include "app/src/autostart/desktop_entry.hpp"
#include "app/src/context/availability.hpp"
#include "app/src/deep_link/exec_quote.hpp"
#include "app/src/lib/private_folders.hpp"
#include "kl/core/fsl/file_ops.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::autostart {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOwnPathPrefix = "own path: ";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The entry as text; none when it does not exist, does not read or is not UTF-8.
std::optional<std::string> read_entry(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad() || !ovik_kl::js::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Writes `text` to `path`, created or truncated, mode 0666 before the umask.
std::expected<void, std::string> write_whole(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text(errno));
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(errno_text(error));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

bool switched_off(std::string_view text) {
  return desktop_entry_value(text, "Hidden") == std::optional<std::string_view>("true") ||
         desktop_entry_value(text, "X-GNOME-Autostart-enabled") == std::optional<std::string_view>("false");
}

// The string escapes of a desktop-entry value undone: \s \n \t \r \\; a backslash before
// any other character stays with it, and so does a trailing lone one.
std::string unescape_value(std::string_view value) {
  std::string text;
  text.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      text += value[i];
      continue;
    }
    const char next = value[i + 1];
    switch (next) {
      case 's':
        text += ' ';
        break;
      case 'n':
        text += '\n';
        break;
      case 't':
        text += '\t';
        break;
      case 'r':
        text += '\r';
        break;
      case '\\':
        text += '\\';
        break;
      default:
        text += '\\';
        text += next;
    }
    ++i;
  }
  return text;
}

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The program of an unescaped Exec value: a quoted one up to its closing quote (a
// backslash takes the next character literally), else up to the first white space.
// None for an empty value or a quote that is never closed.
std::optional<std::string> exec_program(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string program;
  if (value.front() == '"') {
    for (std::size_t i = 1; i < value.size(); ++i) {
      const char c = value[i];
      if (c == '"') return program;
      if (c == '\\' && i + 1 < value.size()) {
        program += value[++i];
        continue;
      }
      program += c;
    }
    return std::nullopt;
  }
  for (const char c : value) {
    if (is_white_space(c)) break;
    program += c;
  }
  return program;
}

std::string undouble_percent(std::string_view program) {
  std::string text;
  text.reserve(program.size());
  for (std::size_t i = 0; i < program.size(); ++i) {
    text += program[i];
    if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%') ++i;
  }
  return text;
}

bool start_on_login_available(const AutostartHost& host) {
  return context::check_available(host.context.get(), context::OptionalPart::start_on_login).has_value();
}

}  // namespace

std::optional<std::string> user_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int failed = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (failed == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (failed != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    return std::string(found->pw_dir);
  }
}

std::expected<fs::path, std::string> autostart_entry_path(const AutostartHost& host) {
  std::optional<fs::path> config;
  if (auto xdg = host.env ? host.env("XDG_CONFIG_HOME") : std::nullopt; xdg && fs::path(*xdg).is_absolute()) {
    config = fs::path(*xdg);
  } else {
    std::optional<std::string> home = host.env ? host.env("HOME") : std::nullopt;
    if (!home || home->empty()) home = host.user_database_home ? host.user_database_home() : user_database_home();
    if (home && !home->empty()) config = fs::path(*home) / ".config";
  }
  if (!config) return std::unexpected(std::string(kNoConfigFolderText));
  return *config / "autostart" / (host.product_name + ".desktop");
}

std::expected<fs::path, std::string> autostart_exec_path(const AutostartHost& host) {
  const lib::EnvReader env = host.env ? host.env : lib::EnvReader([](const char*) { return std::optional<std::string>(); });
  auto exe = agent::own_executable_path(env, host.self);
  if (exe) return exe;
  std::string_view reason = exe.error();
  if (reason.starts_with(kOwnPathPrefix)) reason.remove_prefix(kOwnPathPrefix.size());
  return std::unexpected("cannot find the executable: " + std::string(reason));
}

std::expected<std::string, std::string> desktop_entry_text(std::string_view product_name, const fs::path& exec_path) {
  const std::string& path = exec_path.native();
  if (!ovik_kl::js::is_valid_utf8(path)) {
    return std::unexpected("the executable path is not UTF-8: " + ovik_kl::js::to_valid_utf8(path));
  }
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
  text += product_name;
  text += "\nComment=Starts ";
  text += product_name;
  text += " in the tray at login\nExec=";
  text += deep_link::desktop_exec_quote(path);
  text += ' ';
  text += deep_link::desktop_exec_quote("--hidden");
  text += "\nStartupNotify=false\nTerminal=false\n";
  return text;
}

std::expected<void, std::string> autostart_enable(const AutostartHost& host) {
  auto path = autostart_entry_path(host);
  if (!path) return std::unexpected(std::move(path.error()));
  auto exe = autostart_exec_path(host);
  if (!exe) return std::unexpected(std::move(exe.error()));
  auto text = desktop_entry_text(host.product_name, *exe);
  if (!text) return std::unexpected(std::move(text.error()));
  const fs::path folder = path->parent_path();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected("create " + folder.string() + ": " + error.message());
  if (auto written = write_whole(*path, *text); !written) {
    return std::unexpected("write " + path->string() + ": " + written.error());
  }
  return {};
}

std::expected<void, std::string> autostart_disable(const AutostartHost& host) {
  auto path = autostart_entry_path(host);
  if (!path) return std::unexpected(std::move(path.error()));
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("remove " + path->string() + ": " + errno_text(errno));
  }
  return {};
}

bool entry_needs_rewrite(std::optional<std::string_view> entry_text, const fs::path& exec_path) {
  if (!entry_text) return false;
  if (switched_off(*entry_text)) return false;
  const std::string& path = exec_path.native();
  const bool path_is_text = ovik_kl::js::is_valid_utf8(path);
  const auto exec = desktop_entry_value(*entry_text, "Exec");
  if (!exec) return path_is_text;
  const auto program = exec_program(unescape_value(*exec));
  if (!program) return path_is_text;
  return !path_is_text || undouble_percent(*program) != path;
}

void autostart_repair(const AutostartHost& host) {
  const auto log = ovik_kl::tracing_logger(kAutostartLinuxLogTarget);
  auto path = autostart_entry_path(host);
  auto exe = path ? autostart_exec_path(host) : std::expected<fs::path, std::string>(std::unexpected(path.error()));
  if (!exe) {
    log->warn("autostart: cannot check the login entry: {}", exe.error());
    return;
  }
  const std::optional<std::string> text = read_entry(*path);
  if (!entry_needs_rewrite(text ? std::optional<std::string_view>(*text) : std::nullopt, *exe)) return;
  if (auto written = autostart_enable(host); !written) {
    log->warn("autostart: could not write the login entry again: {}", written.error());
    return;
  }
  log->info("autostart: {} now starts {}", path->string(), exe->string());
}

void autostart_first_run_default(const AutostartHost& host) {
  const auto log = ovik_kl::tracing_logger(kAutostartLogTarget);
  auto data = host.data_folder ? host.data_folder()
                               : std::expected<fs::path, std::string>(std::unexpected(std::string("none is known")));
  if (!data) {
    log->warn("could not resolve the app-data dir; skipping the autostart first-run default");
    return;
  }
  const fs::path marker = *data / kMarkerFileName;
  struct stat facts {};
  if (::stat(marker.c_str(), &facts) != 0) {
    if (auto enabled = autostart_enable(host); !enabled) log->warn("failed to enable autostart: {}", enabled.error());
    // The data folder is the user's own: any part of it made here is private.
    const std::error_code error =
        lib::create_private_folders(marker.parent_path(), *ovik_kl::core::fsl::posix_file_ops());
    if (error) log->warn("could not create app-data dir for the autostart marker: {}", error.message());
    if (auto written = write_whole(marker, ""); !written) {
      log->warn("could not write the autostart-defaulted marker: {}", written.error());
    }
  }
  autostart_repair(host);
}

boost::json::value autostart_status_body(const AutostartHost& host) {
  const bool supported = start_on_login_available(host);
  bool enabled = false;
  if (supported) {
    if (auto path = autostart_entry_path(host)) {
      if (auto text = read_entry(*path)) enabled = !switched_off(*text);
    }
  }
  boost::json::object status;
  status["supported"] = supported;
  status["enabled"] = enabled;
  return status;
}

std::expected<boost::json::value, context::CommandError> autostart_set(const AutostartHost& host, bool enabled) {
  auto available = context::check_available(host.context.get(), context::OptionalPart::start_on_login);
  if (!available) return std::unexpected(context::CommandError(std::move(available.error())));
  auto done = enabled ? autostart_enable(host) : autostart_disable(host);
  if (!done) return std::unexpected(context::CommandError(std::move(done.error())));
  return boost::json::value(nullptr);
}

}  // namespace zelto::autostart
