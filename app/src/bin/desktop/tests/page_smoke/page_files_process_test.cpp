// The built `Zelto` carries its page inside itself: run under strace until its main
// window has loaded the page, neither it nor any process it starts opens a file of the
// page.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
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

TEST(PageFilesProcess, TheBuiltProgramOpensNoFileOfItsPage) {
  const auto strace = program_on_path("strace");
  if (!strace) GTEST_SKIP() << "strace is not installed: the page-files check of the built program needs it";
  ovik_kl::testing::TempDir folder;
  testing::DesktopEnv env = testing::base_environment();
  // The hooks go to the traced program only, not to strace itself.
  const std::string preload = env["LD_PRELOAD"];
  env.erase("LD_PRELOAD");
  fs::create_directories(folder.path() / "home");
  env["HOME"] = folder.file("home");
  env["XDG_DATA_HOME"] = folder.file("data");
  env["XDG_CONFIG_HOME"] = folder.file("config");
  // The leak check stops the process's threads by tracing them, which a process already
  // traced by strace cannot.
  env["ASAN_OPTIONS"] = (env.contains("ASAN_OPTIONS") ? env["ASAN_OPTIONS"] + ":" : std::string()) + "detect_leaks=0";
  env["ZELTO_TEST_HOOKS"] = "quit-when-loaded";
  env["ZELTO_TEST_TRACE"] = folder.file("trace");
  const fs::path opens = folder.path() / "openat.txt";
  const testing::DesktopExit traced =
      testing::run_process({strace->string(), "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", opens.string(),
                            "-E", "LD_PRELOAD=" + preload, ZELTO_DESKTOP_BINARY},
                           env, std::chrono::seconds(90));
  ASSERT_EQ(traced.code, 0) << traced.out << traced.err;
  // The page was really served: the window loaded it before the program ended.
  EXPECT_NE(read_all(folder.path() / "trace").find("page loaded zelto-app://localhost/index.html"), std::string::npos)
      << read_all(folder.path() / "trace");

  std::vector<std::string> page_files;
  std::size_t opened = 0;
  std::istringstream lines(read_all(opens));
  for (std::string line; std::getline(lines, line);) {
    auto path = opened_path(line);
    if (!path) continue;
    ++opened;
    if (is_page_file(*path)) page_files.push_back(line);
  }
  EXPECT_GT(opened, 100u) << "strace saw hardly any file opened; was the program traced?";
  EXPECT_TRUE(page_files.empty()) << page_files.size() << " page files opened, the first: " << page_files.front();
}

}  // namespace
}  // namespace zelto::desktop
