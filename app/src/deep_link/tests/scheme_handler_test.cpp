/*
 * Checks the desktop entry and the xdg-mime calls that registration makes, first with fake runners
 * and then with the real programs. The fake-runner tests work in a temporary data home and look at
 * the file, its mode, the recorded arguments and the error texts. The fixture points the user's
 * folders at temporary ones through the environment, so the real xdg-mime leaves the tester's own
 * associations alone. That environment belongs to the whole process, so it is put back after the
 * test.
 */
#include "app/src/deep_link/scheme_handler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::deep_link {
namespace {

namespace fs = std::filesystem;

// Fixes the identifier and product name, so tests vary just the data home and the image path.
SchemeHandler handler_in(const fs::path& data_home, std::string image = "/opt/Zelto.AppImage") {
  return SchemeHandler{"works.quenth.zelto", "Zelto", std::move(image), data_home};
}

TEST(SchemeHandler, TheEntryStartsThisImageWithTheUrlAndXdgMimeMakesItTheHandler) {
  ovik_kl::testing::TempDir folder;
  std::vector<std::vector<std::string>> runs;
  const ProgramRunner recording = [&runs](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
    runs.push_back(argv);
    return {};
  };
  // This image path holds a space and a dollar sign, so it must be quoted. The dollar sign gets
  // one backslash from the quoting and a second from the escaping of entry values, which gives two
  // backslashes in the file and four in the literal below. The "data" folder is not made
  // beforehand, so registration has to create both levels.
  ASSERT_TRUE(register_scheme_handler(handler_in(folder.path() / "data", "/my apps/Zelto$1.AppImage"), {"zelto"},
                                      recording));
  const fs::path entry = folder.path() / "data" / "applications" / "works.quenth.zelto-handler.desktop";
  EXPECT_EQ(ovik_kl::testing::read_file(entry.string()),
            "[Desktop Entry]\nType=Application\nName=Zelto\nExec=\"/my apps/Zelto\\\\$1.AppImage\" %u\n"
            "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/zelto;\n");
  struct stat facts {};
  ASSERT_EQ(::stat(entry.c_str(), &facts), 0);
  // The mask removes the file type bits and leaves the permissions to compare.
  EXPECT_EQ(facts.st_mode & 0777, 0644u);
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{
                      {"xdg-mime", "default", "works.quenth.zelto-handler.desktop", "x-scheme-handler/zelto"}}));

  // A later start rewrites the entry whole for a moved image; nothing else is left beside it.
  ASSERT_TRUE(register_scheme_handler(handler_in(folder.path() / "data", "/opt/New.AppImage"), {"zelto"}, recording));
  // The new path has no reserved character, so it stands without quotes.
  EXPECT_NE(ovik_kl::testing::read_file(entry.string()).find("Exec=/opt/New.AppImage %u\n"), std::string::npos);
  // A count of one shows that the second write reused the same name and left no temporary file in
  // the folder.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& item : fs::directory_iterator(entry.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

// The three cases fail at different steps: the runner after the entry is written, the empty list
// before anything is done, and the folder that cannot be created. The runner always fails with its
// own text, so a different message proves that an earlier step ended the call.
TEST(SchemeHandler, TheFirstFailureIsTheResult) {
  ovik_kl::testing::TempDir folder;
  const ProgramRunner failing = [](const std::vector<std::string>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("xdg-mime ended with code 3: no"));
  };
  EXPECT_EQ(register_scheme_handler(handler_in(folder.path()), {"zelto"}, failing).error(),
            "xdg-mime ended with code 3: no");
  EXPECT_EQ(register_scheme_handler(handler_in(folder.path()), {}, failing).error(), "no URL scheme is configured");

  // A file where the applications folder should be.
  ovik_kl::testing::write_file(folder.file("blocked"), "x");
  const auto blocked = register_scheme_handler(handler_in(folder.path() / "blocked"), {"zelto"}, failing);
  ASSERT_FALSE(blocked);
  // Only the start is compared, because the rest is the system's own error message.
  EXPECT_TRUE(blocked.error().starts_with("create " + (folder.path() / "blocked" / "applications").string() + ": "))
      << blocked.error();
}

// The real xdg-mime against a desktop of temp folders: the association lands in this
// desktop's mimeapps.list and xdg-mime reads it back.
class SchemeHandlerDesktop : public ::testing::Test {
 protected:
  // Values are saved before they are overwritten. A variable that was not set is stored as
  // nullopt, so that TearDown can remove it again instead of leaving it set to an empty text.
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"}) {
      const char* value = std::getenv(name);
      saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
    ::setenv("HOME", folder_.file("home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", folder_.file("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", folder_.file("config").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DESKTOP_SESSION");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ovik_kl::testing::TempDir folder_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// The data home passed to registration is the folder that XDG_DATA_HOME names, so xdg-mime looks
// for the entry where it was written. The association is then read from the folder that
// XDG_CONFIG_HOME names.
TEST_F(SchemeHandlerDesktop, XdgMimeRecordsTheEntryAsTheSchemesDefault) {
  // Any failure of this trial run skips the test, including the checks of the runner further down.
  if (!path_program_runner()({"xdg-mime", "--version"})) GTEST_SKIP() << "xdg-mime (xdg-utils) is not installed";
  ASSERT_TRUE(register_scheme_handler(handler_in(folder_.path() / "data"), {"zelto"}, path_program_runner()));
  const std::string list = ovik_kl::testing::read_file(folder_.file("config/mimeapps.list"));
  EXPECT_NE(list.find("x-scheme-handler/zelto=works.quenth.zelto-handler.desktop"), std::string::npos) << list;

  const auto missing = path_program_runner()({"zelto-no-such-program-here"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "zelto-no-such-program-here is not on PATH");
  // The shell prints a space on both sides of the text and a line feed after it; the expected
  // message shows that all of this is trimmed.
  const auto failed = path_program_runner()({"sh", "-c", "echo ' it broke ' >&2; exit 4"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "sh ended with code 4: it broke");
}

}  // namespace
}  // namespace zelto::deep_link
