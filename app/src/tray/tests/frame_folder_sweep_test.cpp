// The appindicator frame folders that ended processes leave in the runtime folder: a
// start removes those whose process is gone and keeps everything else.

#include "app/src/tray/appindicator_tray.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::tray {
namespace {

namespace fs = std::filesystem;
using ovik_kl::testing::TempDir;
using ovik_kl::testing::write_file;

// The pid of a child that has ended and been reaped: no process has it now.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(FrameFolderSweep, OnlyTheFoldersOfEndedProcessesGo) {
  TempDir runtime;
  const std::string live = std::to_string(::getpid());
  const std::string dead = std::to_string(ended_pid());
  const std::string other_dead = std::to_string(ended_pid());
  const auto folder_with_frames = [&](const std::string& name) {
    fs::create_directory(runtime.path() / name);
    for (std::size_t i = 0; i < 8; ++i) write_file(runtime.file(name + "/" + appindicator_frame_name("zelto", i)), "png");
  };
  folder_with_frames("zelto-tray-" + live);
  folder_with_frames("zelto-tray-" + dead);
  // A write cut short by the kill left its temporary file beside the frames.
  write_file(runtime.file("zelto-tray-" + dead + "/zelto-frame-3.png.tmp"), "half");
  fs::create_directory(runtime.path() / ("zelto-tray-" + other_dead));

  // Kept: another id's, a name that is no plain pid, a file, a link to a folder.
  const std::set<std::string> kept_names = {
      "zelto-tray-" + live,  "other-tray-" + dead,  "zelto-tray-" + dead + "x", "zelto-tray-0" + dead,
      "zelto-tray--" + dead, "zelto-tray-",         "zelto-tray-0",             "zelto-tray-99999999999999999999",
      "zelto-traY-" + dead,  "zelto-tray-" + dead + ".png"};
  for (const std::string& name : kept_names) {
    if (!fs::exists(runtime.path() / name)) fs::create_directory(runtime.path() / name);
  }
  write_file(runtime.file("zelto-tray-" + std::to_string(ended_pid())), "a file, not a folder");
  TempDir elsewhere;
  write_file(elsewhere.file("keep.png"), "png");
  const std::string link_name = "zelto-tray-" + std::to_string(ended_pid());
  fs::create_directory_symlink(elsewhere.path(), runtime.path() / link_name);

  std::set<std::string> expected = names_in(runtime.path());
  expected.erase("zelto-tray-" + dead);
  expected.erase("zelto-tray-" + other_dead);

  remove_dead_appindicator_frame_folders(runtime.path(), "zelto");
  EXPECT_EQ(names_in(runtime.path()), expected);
  EXPECT_EQ(names_in(runtime.path() / ("zelto-tray-" + live)).size(), 8u) << "a running process keeps its frames";
  EXPECT_TRUE(fs::exists(elsewhere.path() / "keep.png")) << "a link is not followed";

  // A runtime folder that is not there is no fault.
  remove_dead_appindicator_frame_folders(runtime.path() / "missing", "zelto");
}

}  // namespace
}  // namespace zelto::tray
