/*
 * Checks how the desktop's wish for no animations is read, first the words that count as false,
 * then the sources that may hold the setting. The fixture gives each test an empty folder and a
 * map that takes the place of the process environment, so a result depends only on what the test
 * wrote. The tests pin the precedence: the variable beats a gtk file, gtk-3.0 beats gtk-4.0, and
 * kdeglobals is tried once no gtk file is there.
 */
#include "app/src/tray/animation_setting.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace zelto::tray {
namespace {

TEST(IsFalseWord, OnlyTheSixFalseWordsAreFalse) {
  // Blanks around the word are dropped before the match, the no-break space and the em space among
  // them.
  for (const char* word : {"0", "no", "off", "false", "False", "FALSE", "  false\t", " 0 ", "\u00a0off\u00a0", "\u2003no\v"}) {
    EXPECT_TRUE(is_false_word(word)) << word;
  }
  // Case counts: "Off" is not "off", so it does not read as false. A blank inside the word is
  // kept, so "fa lse" fails too.
  for (const char* word : {"NO", "Off", "No", "OFF", "1", "true", "", "f", "00", "fa lse"}) {
    EXPECT_FALSE(is_false_word(word)) << word;
  }
}

class DesktopAnimationsOff : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("zelto-tray-setting-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::string& relative, const std::string& text) {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  bool off() const {
    // An unset name gives nullopt and a name set to "" gives an empty string, so the code under
    // test can tell the two apart.
    return desktop_animations_off([this](const char* name) -> std::optional<std::string> {
      auto found = env_.find(name);
      if (found == env_.end()) return std::nullopt;
      return found->second;
    });
  }

  std::filesystem::path root_;
  std::map<std::string, std::string> env_;
};

TEST_F(DesktopAnimationsOff, TheVariableDecidesWithoutReadingFiles) {
  env_["XDG_CONFIG_HOME"] = (root_ / "config").string();
  write("config/gtk-3.0/settings.ini", "[Settings]\ngtk-enable-animations=false\n");
  env_["GTK_ENABLE_ANIMATIONS"] = "1";
  EXPECT_FALSE(off());
  env_["GTK_ENABLE_ANIMATIONS"] = "0";
  EXPECT_TRUE(off());
  // A set variable decides even with a word that is not false: the file still says false, yet
  // animations stay on.
  env_["GTK_ENABLE_ANIMATIONS"] = "Off";
  EXPECT_FALSE(off());
}

TEST_F(DesktopAnimationsOff, GtkFilesInOrderThenKdeglobals) {
  env_["XDG_CONFIG_HOME"] = (root_ / "config").string();
  EXPECT_FALSE(off()) << "no files";
  // The key stands only in a comment line here, so this file has no say and the search goes on to
  // gtk-4.0.
  write("config/gtk-3.0/settings.ini", "[Settings]\r\n# gtk-enable-animations=false\r\ngtk-theme-name=Adwaita\r\n");
  write("config/gtk-4.0/settings.ini", "[Settings]\n gtk-enable-animations = false \n");
  EXPECT_TRUE(off()) << "gtk-3.0 without the key, gtk-4.0 off";
  write("config/gtk-3.0/settings.ini", "[Settings]\ngtk-enable-animations=1\n");
  EXPECT_FALSE(off()) << "gtk-3.0 decides first";
  std::filesystem::remove_all(root_ / "config/gtk-3.0");
  std::filesystem::remove_all(root_ / "config/gtk-4.0");
  write("config/kdeglobals", "[KDE]\nAnimationDurationFactor=0.5\n");
  EXPECT_FALSE(off()) << "factor 0.5";
  write("config/kdeglobals", "[General]\nfoo=bar\n[KDE]\nAnimationDurationFactor= 0.0\nAnimationDurationFactor=1\n");
  EXPECT_TRUE(off()) << "factor 0.0, the first line wins";
  write("config/kdeglobals", "[KDE]\nAnimationDurationFactor=0\n");
  EXPECT_TRUE(off()) << "factor 0";
  write("config/kdeglobals", "\u00a0[KDE]\n\u00a0AnimationDurationFactor\u00a0=\u00a00.0\u00a0\n");
  EXPECT_TRUE(off()) << "no-break spaces around the section, the key and the value";
}

TEST_F(DesktopAnimationsOff, TheFolderComesFromXdgConfigHomeThenHome) {
  // The key is found without a [Settings] header above it.
  write("home/.config/gtk-3.0/settings.ini", "gtk-enable-animations=no\n");
  write("xdg/gtk-3.0/settings.ini", "gtk-enable-animations=yes\n");
  env_["HOME"] = (root_ / "home").string();
  EXPECT_TRUE(off()) << "HOME/.config";
  env_["XDG_CONFIG_HOME"] = "";
  EXPECT_TRUE(off()) << "an empty XDG_CONFIG_HOME counts as unset";
  env_["XDG_CONFIG_HOME"] = (root_ / "xdg").string();
  EXPECT_FALSE(off()) << "XDG_CONFIG_HOME";
  env_.clear();
  EXPECT_FALSE(off()) << "neither set";
}

}  // namespace
}  // namespace zelto::tray
