/*
 * Exercises the Linux login entry against real files in a temp folder. A LoginDesktop supplies an
 * AutostartHost whose callbacks read the fixture's fields at the moment of each call, so a test
 * plays a moved program or a lost HOME by changing env between two calls. The results are then
 * read back from the entry file, the first-run marker, the status JSON and the captured log lines.
 * The rules for reading an entry are checked apart from the disk, on strings passed to
 * entry_needs_rewrite.
 */
#include "app/src/autostart/login_entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::autostart {
namespace {

namespace fs = std::filesystem;
using ovik_kl::testing::read_file;
using ovik_kl::testing::write_file;

// Compared byte for byte, so the order of the keys and the last newline count. The Exec path is
// the APPIMAGE the fixture starts with; a test that moves the program must move it to this path to
// compare with this text.
constexpr std::string_view kEntryText =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Version=1.0\n"
    "Name=Zelto\n"
    "Comment=Starts Zelto in the tray at login\n"
    "Exec=/opt/Zelto.AppImage --hidden\n"
    "StartupNotify=false\n"
    "Terminal=false\n";

// A desktop of temp folders: HOME, XDG_CONFIG_HOME and the data folder, with the
// program running from APPIMAGE.
struct LoginDesktop {
  ovik_kl::testing::TempDir folder;
  // Stands in for the process environment. A missing key reads as unset and an empty string as set
  // but empty, a difference the configuration folder cases rely on.
  std::map<std::string, std::string> env;
  // The home folder from the user database, used when HOME gives none. It is empty by default, so
  // erasing HOME and XDG_CONFIG_HOME is enough to reach the "no config directory" failure.
  std::optional<std::string> database_home;
  bool data_resolves = true;

  // Nothing here makes the autostart folder: enabling has to create it, and a test that writes an
  // entry by hand before any enable must create it first.
  LoginDesktop() {
    env["HOME"] = folder.file("home");
    env["XDG_CONFIG_HOME"] = folder.file("config");
    env["APPIMAGE"] = "/opt/Zelto.AppImage";
  }

  // The callbacks hold this fixture's address, so a host must not be used after its LoginDesktop
  // is gone or has been moved. Each call builds a new host, but all of them share the same env and
  // flags.
  AutostartHost host() {
    AutostartHost host;
    host.product_name = "Zelto";
    host.env = [this](const char* name) -> std::optional<std::string> {
      const auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    host.user_database_home = [this] { return database_home; };
    host.data_folder = [this]() -> std::expected<fs::path, std::string> {
      if (!data_resolves) return std::unexpected(std::string("no data home"));
      return folder.path() / "data" / "works.quenth.zelto";
    };
    return host;
  }

  // Built from the folder the constructor put in XDG_CONFIG_HOME, not from env. Once a test
  // changes that variable, autostart_entry_path gives the real place and this one does not.
  fs::path entry() const { return folder.path() / "config" / "autostart" / "Zelto.desktop"; }
  // Has to name the same folder as the data_folder callback in host(), or the marker checks would
  // look in the wrong place.
  fs::path marker() const { return folder.path() / "data" / "works.quenth.zelto" / "autostart-defaulted"; }
  std::string status() { return boost::json::serialize(autostart_status_body(host())); }
};

// Keeps only the message texts. Comparing the whole vector also fixes the number and order of the
// lines, so an extra message fails the test.
std::vector<std::string> texts(ovik_kl::testing::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) lines.push_back(line.text);
  return lines;
}

TEST(LoginEntry, TheEntryIsTheEightLinesWithAnUnquotedPlainPath) {
  LoginDesktop desktop;
  ASSERT_TRUE(autostart_enable(desktop.host()));
  EXPECT_EQ(read_file(desktop.entry().string()), kEntryText);
  EXPECT_EQ(desktop.status(), R"({"supported":true,"enabled":true})");

  // The byte 0xFF cannot occur in UTF-8. The entry text is refused, and the message shows the byte
  // as U+FFFD, written EF BF BD.
  EXPECT_EQ(desktop_entry_text("Zelto", fs::path("/opt/\xff.AppImage")).error(),
            "the executable path is not UTF-8: /opt/\xEF\xBF\xBD.AppImage");
}

// Two layers of escaping apply. Inside double quotes, a dollar sign, backslash, backtick or quote
// gets a backslash, and then the file's string rule doubles each backslash. So /a$b becomes
// "/a\$b" and is stored as "/a\\$b", while the single backslash in /a\b is stored as four. A
// percent sign is doubled, and needs no quotes by itself.
TEST(LoginEntry, ExecIsQuotedAsTheFileHoldsItAndReadsBackAsTheSamePath) {
  struct Case {
    std::string exec_path;
    std::string in_the_file;
  };
  const std::vector<Case> cases = {
      {"/a$b", R"("/a\\$b")"},
      {"/a%b", "/a%%b"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/my apps/Zelto %1 `x` \"q\".AppImage", R"("/my apps/Zelto %%1 \\`x\\` \\"q\\".AppImage")"},
  };
  for (const Case& c : cases) {
    LoginDesktop desktop;
    desktop.env["APPIMAGE"] = c.exec_path;
    ASSERT_TRUE(autostart_enable(desktop.host())) << c.exec_path;
    const std::string text = read_file(desktop.entry().string());
    // The newline in front and the switch with its newline behind pin the whole line, so stray
    // quotes or a second argument would not match.
    EXPECT_NE(text.find("\nExec=" + c.in_the_file + " --hidden\n"), std::string::npos) << text;
    EXPECT_FALSE(entry_needs_rewrite(text, c.exec_path)) << c.exec_path;

    // A repair right after the enable writes nothing: the entry may even be read-only.
    ASSERT_EQ(::chmod(desktop.entry().c_str(), 0444), 0);
    // Starts after the enable, so only the repair's messages are counted. A rewrite logs a "now
    // starts" line, so an empty capture means the repair found the stored path equal to the
    // running one.
    ovik_kl::testing::LogCapture capture(kAutostartLinuxLogTarget);
    autostart_repair(desktop.host());
    EXPECT_TRUE(capture.lines().empty()) << c.exec_path << ": " << testing::PrintToString(texts(capture));
  }
}

// The answer is true only for an entry that is switched on and whose program, once decoded,
// differs from the running path or cannot be read. A missing entry is never recreated here, and an
// off switch wins over an old path.
TEST(LoginEntry, WhichEntriesNeedARewrite) {
  struct Case {
    std::string_view name;
    std::optional<std::string> text;
    std::string exec_path;
    bool rewrite;
  };
  const std::string head = "[Desktop Entry]\nType=Application\n";
  // Decoding goes through the string escapes, then the quotes, then the percent signs. In
  // Exec=/opt/a\sb the \s becomes a space, which ends an unquoted program at /opt/a; in quotes the
  // same text gives "/opt/a b". Four stored backslashes become two and then one, and %% becomes %,
  // which gives /opt/a\%b. The off values match by exact case, so True and False in capitals leave
  // the entry on.
  const std::vector<Case> cases = {
      {"no entry", std::nullopt, "/opt/Z", false},
      {"same path", head + "Exec=/opt/Z --hidden\n", "/opt/Z", false},
      {"moved", head + "Exec=/old/Z --hidden\n", "/opt/Z", true},
      {"hidden true", head + "Hidden=true\nExec=/old/Z\n", "/opt/Z", false},
      {"hidden True counts as on", head + "Hidden=True\nExec=/old/Z\n", "/opt/Z", true},
      {"gnome off", head + "X-GNOME-Autostart-enabled=false\nExec=/old/Z\n", "/opt/Z", false},
      {"gnome False counts as on", head + "X-GNOME-Autostart-enabled=False\nExec=/old/Z\n", "/opt/Z", true},
      {"no Exec", head, "/opt/Z", true},
      {"no Exec, path not UTF-8", head, "/opt/\xff", false},
      {"path not UTF-8", head + "Exec=/opt/\xff\n", "/opt/\xff", true},
      {"empty Exec", head + "Exec=\n", "/opt/Z", true},
      {"quote never closed", head + "Exec=\"/opt/Z --hidden\n", "/opt/Z", true},
      {"string escape \\s", head + "Exec=/opt/a\\sb\n", "/opt/a", false},
      {"quoted, escaped space", head + "Exec=\"/opt/a\\sb\" --hidden\n", "/opt/a b", false},
      {"%% once", head + "Exec=/opt/a%%b\n", "/opt/a%b", false},
      {"%% after unescape", head + "Exec=\"/opt/a\\\\\\\\%%b\"\n", "/opt/a\\%b", false},
      {"other group ignored", "[Other]\nExec=/old/Z\n" + head + "Exec=/opt/Z\n", "/opt/Z", false},
      {"first key wins", head + "Exec=/opt/Z\nExec=/old/Z\n", "/opt/Z", false},
      {"tab ends the program", head + "Exec=/opt/Z\t--hidden\n", "/opt/Z", false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(entry_needs_rewrite(text, c.exec_path), c.rewrite) << c.name;
  }
}

TEST(LoginEntry, AMovedExecutableIsRepairedUnlessThePersonSwitchedTheEntryOff) {
  LoginDesktop desktop;
  desktop.env["APPIMAGE"] = "/old/Zelto.AppImage";
  ASSERT_TRUE(autostart_enable(desktop.host()));
  // The entry on disk still names /old, as it would after the program file was moved between two
  // starts.
  desktop.env["APPIMAGE"] = "/opt/Zelto.AppImage";
  {
    ovik_kl::testing::LogCapture capture(kAutostartLinuxLogTarget);
    autostart_repair(desktop.host());
    EXPECT_EQ(texts(capture), std::vector<std::string>{"autostart: " + desktop.entry().string() +
                                                       " now starts /opt/Zelto.AppImage"});
    EXPECT_EQ(read_file(desktop.entry().string()), kEntryText);
  }

  // The path in these entries is old too, so only the off switch can keep the repair from writing.
  // Comparing the whole text shows that neither the path nor the switch was touched.
  for (const std::string off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    const std::string text = "[Desktop Entry]\nExec=/old/Zelto.AppImage --hidden\n" + off + "\n";
    write_file(desktop.entry().string(), text);
    EXPECT_EQ(desktop.status(), R"({"supported":true,"enabled":false})") << off;
    autostart_repair(desktop.host());
    EXPECT_EQ(read_file(desktop.entry().string()), text) << off;
  }
  // Hidden=True is not the exact word true, so the entry counts as on. The repair writes the
  // complete standard text rather than patching Exec, and the Hidden line goes with it.
  write_file(desktop.entry().string(), "[Desktop Entry]\nExec=/old/Zelto.AppImage --hidden\nHidden=True\n");
  EXPECT_EQ(desktop.status(), R"({"supported":true,"enabled":true})");
  autostart_repair(desktop.host());
  EXPECT_EQ(read_file(desktop.entry().string()), kEntryText);
}

// The marker tells a first run from a later one. Without it, a missing entry would look the same
// whether it was never made or had been deleted by the person, and each start would turn it on
// again.
TEST(LoginEntry, TheFirstRunTurnsItOnOnceAndADeletedEntryStaysOff) {
  LoginDesktop desktop;
  autostart_first_run_default(desktop.host());
  EXPECT_EQ(read_file(desktop.entry().string()), kEntryText);
  EXPECT_TRUE(fs::exists(desktop.marker()));
  EXPECT_EQ(read_file(desktop.marker().string()), "");

  ASSERT_TRUE(autostart_disable(desktop.host()));
  EXPECT_EQ(desktop.status(), R"({"supported":true,"enabled":false})");
  // The marker from the first call is there, so this one may repair an entry but not create one.
  autostart_first_run_default(desktop.host());
  EXPECT_FALSE(fs::exists(desktop.entry()));

  // With the marker there, an entry that is on still follows the executable.
  ASSERT_TRUE(autostart_enable(desktop.host()));
  desktop.env["APPIMAGE"] = "/new/Zelto.AppImage";
  autostart_first_run_default(desktop.host());
  EXPECT_NE(read_file(desktop.entry().string()).find("Exec=/new/Zelto.AppImage --hidden\n"), std::string::npos);
}

TEST(LoginEntry, TheMarkerIsWrittenEvenWhenTheEnableFailedAndNothingRunsWithoutADataFolder) {
  {
    // With both variables gone and no database home, there is no configuration folder. The enable
    // fails first and the repair then fails for the same reason, each logging to its own target.
    // The marker is still written, so the default is not tried again at the next start.
    LoginDesktop desktop;
    desktop.env.erase("HOME");
    desktop.env.erase("XDG_CONFIG_HOME");
    ovik_kl::testing::LogCapture first(kAutostartLogTarget);
    ovik_kl::testing::LogCapture linux_log(kAutostartLinuxLogTarget);
    autostart_first_run_default(desktop.host());
    EXPECT_EQ(texts(first), std::vector<std::string>{"failed to enable autostart: no config directory (HOME is not set)"});
    EXPECT_EQ(texts(linux_log), std::vector<std::string>{
                                    "autostart: cannot check the login entry: no config directory (HOME is not set)"});
    EXPECT_TRUE(fs::exists(desktop.marker()));
    struct stat facts {};
    ASSERT_EQ(::stat(desktop.marker().parent_path().c_str(), &facts), 0);
    // The first run had to make this folder itself, and it must be open to its owner only. The
    // mask drops the file type bits from st_mode.
    EXPECT_EQ(facts.st_mode & 0777, 0700u);
  }
  {
    LoginDesktop desktop;
    desktop.data_resolves = false;
    desktop.env["APPIMAGE"] = "/new/Zelto.AppImage";
    ASSERT_TRUE(fs::create_directories(desktop.entry().parent_path()));
    // The old path is deliberate: a repair would replace it, so unchanged text proves that the
    // missing data folder stopped the repair as well as the default.
    write_file(desktop.entry().string(), "[Desktop Entry]\nExec=/old/Zelto.AppImage --hidden\n");
    ovik_kl::testing::LogCapture first(kAutostartLogTarget);
    autostart_first_run_default(desktop.host());
    EXPECT_EQ(texts(first),
              std::vector<std::string>{"could not resolve the app-data dir; skipping the autostart first-run default"});
    // No repair either.
    EXPECT_EQ(read_file(desktop.entry().string()), "[Desktop Entry]\nExec=/old/Zelto.AppImage --hidden\n");
  }
}

// An absolute XDG_CONFIG_HOME wins, and a relative or empty one is passed over as if unset. Next
// comes .config under HOME, then .config under the database home when HOME is missing or empty.
// With none of these, the call fails.
TEST(LoginEntry, TheConfigurationFolderRules) {
  struct Case {
    std::string_view name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> database_home;
    std::optional<std::string> folder;  // relative to the temp folder; none: the failure
  };
  const std::vector<Case> cases = {
      {"absolute XDG_CONFIG_HOME", "@/xdg", "@/home", std::nullopt, "xdg"},
      {"relative XDG_CONFIG_HOME", "xdg", "@/home", std::nullopt, "home/.config"},
      {"empty XDG_CONFIG_HOME", "", "@/home", std::nullopt, "home/.config"},
      {"no HOME: the user database", std::nullopt, std::nullopt, "@/db", "db/.config"},
      {"empty HOME: the user database", std::nullopt, "", "@/db", "db/.config"},
      {"nothing", "relative", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    LoginDesktop desktop;
    // A leading @ stands for the temp folder, whose path is not known when the table is built:
    // "@/xdg" becomes the folder's path plus "/xdg". Values without it, such as "xdg" or "", pass
    // through unchanged to test the relative and empty cases.
    const auto place = [&desktop](const std::optional<std::string>& value) -> std::optional<std::string> {
      if (!value || !value->starts_with('@')) return value;
      return desktop.folder.path().string() + value->substr(1);
    };
    desktop.env.erase("XDG_CONFIG_HOME");
    desktop.env.erase("HOME");
    if (c.xdg) desktop.env["XDG_CONFIG_HOME"] = *place(c.xdg);
    if (c.home) desktop.env["HOME"] = *place(c.home);
    desktop.database_home = place(c.database_home);
    const auto path = autostart_entry_path(desktop.host());
    if (!c.folder) {
      EXPECT_EQ(path.error(), "no config directory (HOME is not set)") << c.name;
      EXPECT_EQ(autostart_enable(desktop.host()).error(), "no config directory (HOME is not set)") << c.name;
      // Status has no error to give: a folder that cannot be found reads as supported but off.
      EXPECT_EQ(desktop.status(), R"({"supported":true,"enabled":false})") << c.name;
      continue;
    }
    EXPECT_EQ(path.value(), desktop.folder.path() / *c.folder / "autostart" / "Zelto.desktop") << c.name;
  }
}

TEST(LoginEntry, DisableAndTheFailureTexts) {
  LoginDesktop desktop;
  EXPECT_TRUE(autostart_disable(desktop.host()));  // absent: success
  ASSERT_TRUE(autostart_enable(desktop.host()));
  ASSERT_TRUE(autostart_disable(desktop.host()));
  EXPECT_FALSE(fs::exists(desktop.entry()));

  // Something that is not a folder where the configuration folder goes.
  LoginDesktop file_config;
  write_file(file_config.folder.file("config"), "x");
  const auto blocked = autostart_enable(file_config.host());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(
      blocked.error().starts_with("create " + (file_config.folder.path() / "config" / "autostart").string() + ": "))
      << blocked.error();

  LoginDesktop folder_entry;
  fs::create_directories(folder_entry.entry());  // a folder in the entry's place
  EXPECT_TRUE(autostart_enable(folder_entry.host()).error().starts_with("write " + folder_entry.entry().string() + ": "));
  // A folder with something in it cannot be removed by a plain remove, so the disable has to fail.
  fs::create_directories(folder_entry.entry() / "inside");
  EXPECT_TRUE(autostart_disable(folder_entry.host()).error().starts_with("remove " + folder_entry.entry().string() + ": "));

  LoginDesktop no_exe;
  no_exe.env.erase("APPIMAGE");
  AutostartHost host = no_exe.host();
  // Without APPIMAGE the executable is looked up through self, and a link that does not exist
  // makes that lookup fail.
  host.self = no_exe.folder.path() / "no-such-link";
  EXPECT_TRUE(autostart_enable(host).error().starts_with("cannot find the executable: ")) << autostart_enable(host).error();
}

TEST(LoginEntry, AContextWithoutStartOnLoginAnswersUnsupportedAndRefusesTheSwitch) {
  LoginDesktop desktop;
  // Enabled through the normal host first, so that the false in the status below comes from the
  // context and not from a missing entry.
  ASSERT_TRUE(autostart_enable(desktop.host()));
  world::ContextState refusing = world::ContextState::own();
  refusing.name = "demo";
  refusing.available[static_cast<std::size_t>(context::OptionalPart::start_on_login)] = false;
  AutostartHost host = desktop.host();
  host.context = std::make_shared<const world::ContextState>(refusing);
  EXPECT_EQ(boost::json::serialize(autostart_status_body(host)), R"({"supported":false,"enabled":false})");
  // Even switching off is refused, and the entry stays on disk.
  const auto refused = autostart_set(host, false);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<context::NotAvailable>(refused.error()));
  EXPECT_EQ(std::get<context::NotAvailable>(refused.error()).what, "start on login");
  EXPECT_TRUE(fs::exists(desktop.entry()));

  EXPECT_EQ(autostart_set(desktop.host(), false).value(), boost::json::value(nullptr));
  EXPECT_FALSE(fs::exists(desktop.entry()));
  EXPECT_EQ(autostart_set(desktop.host(), true).value(), boost::json::value(nullptr));
  EXPECT_EQ(read_file(desktop.entry().string()), kEntryText);
  desktop.env.erase("HOME");
  desktop.env.erase("XDG_CONFIG_HOME");
  // A failed enable arrives as the plain text alternative of CommandError, unlike the NotAvailable
  // of a context that lacks the part.
  EXPECT_EQ(autostart_set(desktop.host(), true).error(),
            context::CommandError(std::string("no config directory (HOME is not set)")));
}

}  // namespace
}  // namespace zelto::autostart
