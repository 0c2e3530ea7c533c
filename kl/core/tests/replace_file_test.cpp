/*
 * Runs replace_file against real temporary folders through an ops object that logs each step and
 * can make one fail. After each call the tests look at what a reader of the folder would find: the
 * file's text, its mode and the names present. Together they pin the order write, sync, rename,
 * folder sync, and that a failure before the rename leaves the old file alone.
 */
#include "kl/core/fsl/replace_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace ovik_kl::core::fsl {
namespace {

namespace fs = std::filesystem;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;
using ovik_kl::testing::write_file;

// The real file system, recording the order of the steps and failing one on cue.
class StepOps final : public ovik_kl::testing::ForwardingOps {
 public:
  // Empty means that no step fails.
  std::string fail;  // "write", "sync", "rename" or "folder"
  std::vector<std::string> steps;

  // Each override logs its step before deciding whether to fail, so a failed step is in the list
  // too. A step failed on cue never reaches the real file system.
  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t length) override {
    steps.push_back("write");
    if (fail == "write") return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    return ForwardingOps::write(fd, data, length);
  }
  std::error_code data_sync(int fd) override {
    steps.push_back("sync");
    if (fail == "sync") return std::make_error_code(std::errc::io_error);
    return ForwardingOps::data_sync(fd);
  }
  std::error_code rename(const std::string& from, const std::string& to) override {
    steps.push_back("rename");
    if (fail == "rename") return std::make_error_code(std::errc::permission_denied);
    return ForwardingOps::rename(from, to);
  }
  std::error_code sync_folder(const std::string& path) override {
    steps.push_back("folder");
    if (fail == "folder") return std::make_error_code(std::errc::io_error);
    return ForwardingOps::sync_folder(path);
  }
};

// Directory iteration has no set order, so the names are sorted to make them comparable.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file type bits and keeps the nine permission bits.
unsigned mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

TEST(ReplaceFile, TheNewTextIsSyncedThenRenamedThenTheFolderSynced) {
  TempDir dir;
  const fs::path path = dir.path() / "policy.json";
  write_file(path.string(), "old");
  // A temporary file left behind by an earlier run, readable by all.
  const fs::path temp = dir.path() / "policy.json.tmp";
  // The leftover is longer than the new text, 17 characters against 3, so writing over it without
  // emptying it first would leave a visible tail.
  write_file(temp.string(), "stale stale stale");
  ::chmod(temp.c_str(), 0644);

  StepOps ops;
  ReplaceFileOptions options;
  options.temp_path = temp.string();
  // An error code converts to true when it holds an error, so false means success.
  ASSERT_FALSE(replace_file(ops, path.string(), "new", options));
  EXPECT_EQ(read_file(path.string()), "new");
  // The default mode applies even though the leftover temporary file was 0644.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(ops.steps, (std::vector<std::string>{"write", "sync", "rename", "folder"}));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"policy.json"});

  StepOps quick;
  ReplaceFileOptions unsynced;
  unsynced.mode = 0644;
  unsynced.sync_file = false;
  unsynced.sync_folder = false;
  // With both syncs off and an empty text there is nothing to write, so the rename is the one step
  // logged. The file goes from 0600 to the requested 0644.
  ASSERT_FALSE(replace_file(quick, path.string(), "", unsynced));
  EXPECT_EQ(read_file(path.string()), "");
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(quick.steps, (std::vector<std::string>{"rename"}));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"policy.json"});
}

TEST(ReplaceFile, AFailedStepLeavesTheOldFileAndNoTemporaryFile) {
  // The folder sync is not in this list because it runs after the rename, when the old text is
  // already gone.
  for (const std::string step : {"write", "sync", "rename"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    const fs::path path = dir.path() / "marker.json";
    write_file(path.string(), "old");
    StepOps ops;
    ops.fail = step;
    // Default options are used, so the temporary file's name is chosen by replace_file, and the
    // name check below proves that it was removed again.
    EXPECT_TRUE(replace_file(ops, path.string(), "new text"));
    EXPECT_EQ(read_file(path.string()), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"marker.json"});
  }
  // The folder sync comes after the rename: the error is told, the new text is in place.
  TempDir dir;
  const fs::path path = dir.path() / "marker.json";
  StepOps ops;
  // This stays set for the last call as well. That call reports the missing folder and not
  // io_error, which shows that it ended before the folder sync.
  ops.fail = "folder";
  EXPECT_EQ(replace_file(ops, path.string(), "new"), std::errc::io_error);
  EXPECT_EQ(read_file(path.string()), "new");
  // A folder that is not there is the open's error.
  EXPECT_EQ(replace_file(ops, (dir.path() / "no" / "x").string(), "x"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace ovik_kl::core::fsl
