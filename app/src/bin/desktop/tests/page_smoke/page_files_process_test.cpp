// The built `Zelto` run under strace until its main window has loaded the page: it
// carries its page inside itself, so neither it nor any process it starts opens a file
// of the page; and a build that names no production service, started with no
// configuration, reaches no other computer and looks up no name: it contacts only what
// it is told to.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/src/bin/desktop/tests/support/desktop_process.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::desktop {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const fs::path candidate = fs::path(folder) / name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The path an openat line of strace names: `123 openat(AT_FDCWD, "/a/b", O_RDONLY) = 3`.
std::optional<std::string> opened_path(std::string_view line) {
  const auto call = line.find("open");
  if (call == std::string_view::npos) return std::nullopt;
  const auto start = line.find('"', call);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = line.find('"', start + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(start + 1, end - start - 1));
}

bool is_page_file(std::string_view path) {
  return path.ends_with("index.html") || path.ends_with(".js") || path.find("onb-") != std::string_view::npos ||
         path.find("app/ui/") != std::string_view::npos || path.ends_with("favicon.png");
}

// The internet addresses and ports a line of strace names, for connect, sendto and
// sendmsg alike: `connect(7, {sa_family=AF_INET, sin_port=htons(443),
// sin_addr=inet_addr("1.2.3.4")}, 16)` or the AF_INET6 form with inet_pton.
struct Reached {
  std::string address;
  int port = 0;
};

std::vector<Reached> reached_addresses(const std::string& line) {
  static const std::regex v4(R"re(sin_port=htons\((\d+)\), sin_addr=inet_addr\("([^"]+)"\))re");
  static const std::regex v6(R"re(sin6_port=htons\((\d+)\),.*?inet_pton\(AF_INET6, "([^"]+)")re");
  std::vector<Reached> found;
  for (const std::regex* form : {&v4, &v6}) {
    for (std::sregex_iterator it(line.begin(), line.end(), *form), end; it != end; ++it) {
      found.push_back({(*it)[2].str(), std::stoi((*it)[1].str())});
    }
  }
  return found;
}

bool on_this_computer(std::string_view address) {
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.") ||
         address == "0.0.0.0" || address == "::";
}

// What a traced start of the program did: every line strace wrote and the hooks' trace.
struct TracedStart {
  testing::DesktopExit exit;
  std::vector<std::string> lines;
  std::string trace;
};

TracedStart traced_start(const fs::path& strace, ovik_kl::testing::TempDir& folder, const testing::DesktopEnv& extra) {
  testing::DesktopEnv env = testing::base_environment();
  // The hooks go to the traced program only, not to strace itself.
  const std::string preload = env["LD_PRELOAD"];
  env.erase("LD_PRELOAD");
  fs::create_directories(folder.path() / "home");
  env["HOME"] = folder.file("home");
  env["XDG_DATA_HOME"] = folder.file("data");
  env["XDG_CONFIG_HOME"] = folder.file("config");
  // Nothing the test run holds names a service: the program starts with no configuration.
  for (const char* name : {"CLOUD_AUTH_URL", "PUSH_TOPIC", "AI_MODEL", "AI_API_KEY", "http_proxy", "https_proxy"}) {
    env.erase(name);
  }
  // The leak check stops the process's threads by tracing them, which a process already
  // traced by strace cannot.
  env["ASAN_OPTIONS"] = (env.contains("ASAN_OPTIONS") ? env["ASAN_OPTIONS"] + ":" : std::string()) + "detect_leaks=0";
  env["ZELTO_TEST_HOOKS"] = "quit-when-loaded";
  env["ZELTO_TEST_TRACE"] = folder.file("trace");
  for (const auto& [name, value] : extra) env[name] = value;
  const fs::path calls = folder.path() / "calls.txt";
  TracedStart start;
  start.exit = testing::run_process({strace.string(), "-f", "-qq", "-e", "trace=open,openat,openat2,connect,sendto,sendmsg",
                                     "-o", calls.string(), "-E", "LD_PRELOAD=" + preload, ZELTO_DESKTOP_BINARY},
                                    env, std::chrono::seconds(90));
  std::istringstream lines(read_all(calls));
  for (std::string line; std::getline(lines, line);) start.lines.push_back(line);
  start.trace = read_all(folder.path() / "trace");
  return start;
}

// The calls of a start that reached another computer or looked up a name: an internet
// address off this computer, anything sent to a name server's port, or the system's
// name-resolving service.
std::vector<std::string> reaching_out(const TracedStart& start) {
  std::vector<std::string> found;
  for (const std::string& line : start.lines) {
    if (line.find("resolve") != std::string::npos && line.find("AF_UNIX") != std::string::npos) {
      found.push_back(line);
      continue;
    }
    for (const Reached& reached : reached_addresses(line)) {
      if (!on_this_computer(reached.address) || reached.port == 53) {
        found.push_back(line);
        break;
      }
    }
  }
  return found;
}

TEST(PageFilesProcess, TheBuiltProgramOpensNoFileOfItsPageAndWithNoConfigurationReachesNoOtherComputer) {
  const auto strace = program_on_path("strace");
  if (!strace) GTEST_SKIP() << "strace is not installed: the page-files check of the built program needs it";
  ovik_kl::testing::TempDir folder;
  const TracedStart start = traced_start(*strace, folder, {});
  ASSERT_EQ(start.exit.code, 0) << start.exit.out << start.exit.err;
  // The page was really served: the window loaded it before the program ended.
  EXPECT_NE(start.trace.find("page loaded zelto-app://localhost/index.html"), std::string::npos) << start.trace;

  std::vector<std::string> page_files;
  std::size_t opened = 0;
  for (const std::string& line : start.lines) {
    if (line.find("open") == std::string::npos) continue;
    auto path = opened_path(line);
    if (!path) continue;
    ++opened;
    if (is_page_file(*path)) page_files.push_back(line);
  }
  EXPECT_GT(opened, 100u) << "strace saw hardly any file opened; was the program traced?";
  EXPECT_TRUE(page_files.empty()) << page_files.size() << " page files opened, the first: " << page_files.front();

  const std::vector<std::string> outside = reaching_out(start);
  EXPECT_TRUE(outside.empty()) << outside.size() << " calls reached out, the first: " << outside.front();
  // The updater says once that it checks for nothing.
  const std::string all = start.exit.out + start.exit.err;
  const std::string no_update = "updater: no update endpoint is configured; this copy does not check for updates";
  const auto first = all.find(no_update);
  EXPECT_NE(first, std::string::npos) << all;
  EXPECT_EQ(all.find(no_update, first + 1), std::string::npos) << all;
}

// With the services pointed at this computer, the program reaches those and nothing else.
TEST(PageFilesProcess, WithLoopbackServicesConfiguredTheProgramReachesOnlyThisComputer) {
  const auto strace = program_on_path("strace");
  if (!strace) GTEST_SKIP() << "strace is not installed: the network check of the built program needs it";
  ovik_kl::testing::TempDir folder;
  const TracedStart start = traced_start(*strace, folder, {{"CLOUD_AUTH_URL", "http://127.0.0.1:9"},
                                                           {"PUSH_TOPIC", "projects/p/topics/t"}});
  ASSERT_EQ(start.exit.code, 0) << start.exit.out << start.exit.err;
  const std::vector<std::string> outside = reaching_out(start);
  EXPECT_TRUE(outside.empty()) << outside.size() << " calls reached out, the first: " << outside.front();
}

}  // namespace
}  // namespace zelto::desktop
