/*
 * Checks the generated Codex plugin documents and the desktop bundle, the path lookups behind
 * them, and the commands that write and open them. The text generators are compared with golden
 * files or parsed back as JSON, while the writers run inside a TempDir, with FailingOps passed in
 * where a system call has to fail. The opener test puts stub scripts on a replaced PATH and reads
 * back what they logged. The command tests go through context_in, which points data, configuration
 * and HOME into the temp folder and replaces the desktop opener with one that records its targets.
 */
#include "app/src/agent/agent_install.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "kl/core/tests/support/failing_ops.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::agent {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ovik_kl::testing::FailingOps;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;
using ovik_kl::testing::write_file;

// Resolves the data folder from __FILE__, so the source tree must still be where it was at compile
// time when the tests run.
std::string golden(std::string_view name) {
  return read_file((fs::path(__FILE__).parent_path() / "data" / "agent_install" / name).string());
}

// The reader owns the map, so it stays valid after the caller's values are gone. A name that is
// absent answers nullopt, while a name mapped to "" answers an empty string; the APPIMAGE cases
// depend on that difference.
lib::EnvReader env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(AgentInstallFiles, CodexDocumentsEqualTheHandWrittenFiles) {
  EXPECT_EQ(codex_plugin_json(), golden("plugin.json"));
  // The path holds both a quote and a backslash, so matching the golden file also covers the JSON
  // escaping of the command.
  EXPECT_EQ(codex_mcp_json("/opt/Zelto \"x\"\\Zelto.AppImage"), golden("mcp.json"));
  EXPECT_EQ(codex_marketplace_json(), golden("marketplace.json"));
}

TEST(AgentInstallFiles, ManifestListsTheTwelveToolsAndThreePlatforms) {
  const std::string manifest = agent_bundle_manifest();
  // The raw text is checked before parsing because layout and the missing final line feed cannot
  // be seen in the parsed value.
  EXPECT_TRUE(manifest.starts_with("{\n  \"manifest_version\": \"0.3\",\n  \"name\": \"zelto\",\n")) << manifest;
  EXPECT_TRUE(manifest.ends_with("}")) << "no final line feed";
  const json::object parsed = json::parse(manifest).as_object();
  // Boost.JSON objects iterate in insertion order, so this comparison fixes the order of the
  // members as well as their names.
  std::vector<std::string> keys;
  for (const auto& member : parsed) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"manifest_version", "name", "display_name", "version", "description",
                                            "author", "server", "tools", "compatibility"}));
  // Serializing gives compact text in member order, so one string covers the names, values and
  // order of the whole nested object.
  EXPECT_EQ(json::serialize(parsed.at("server")),
            R"({"type":"node","entry_point":"server/index.js",)"
            R"("mcp_config":{"command":"node","args":["${__dirname}/server/index.js"]}})");
  EXPECT_EQ(json::serialize(parsed.at("compatibility")),
            R"({"claude_desktop":">=1.0.0","platforms":["darwin","win32","linux"]})");
  EXPECT_EQ(parsed.at("version"), "0.6.2");
  // The order matters: entry i is compared with tool i of the manifest.
  const std::vector<std::string> names{"list_projects", "get_project",       "list_commitments", "find_contact",
                                       "search",        "get_source",        "record_fact",      "answer_commitment",
                                       "add_note",      "track_project",     "untrack_project",  "retract_fact"};
  const json::array& tools = parsed.at("tools").as_array();
  // Has to end the test on a mismatch, since the loop indexes tools up to names.size().
  ASSERT_EQ(tools.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const json::object& tool = tools[i].as_object();
    // Two members, the first being "name", leave "description" as the second, so the order inside
    // a tool is settled too.
    ASSERT_EQ(tool.size(), 2u);
    EXPECT_EQ(tool.begin()->key(), "name");
    EXPECT_EQ(tool.at("name").as_string(), names[i]);
    EXPECT_EQ(tool.at("description").as_string(), agent_tool_summaries()[i].second);
  }
  // The loop compares descriptions with the shared summaries table, which would follow a change of
  // wording there; this literal pins one entry's actual text. Index 5 is the sixth tool,
  // get_source.
  EXPECT_EQ(json::serialize(tools[5]), R"({"name":"get_source","description":"One mail in full"})");
}

TEST(AgentInstallFiles, PathsAreEscapedAndInvalidBytesReplaced) {
  const std::string quoted = "/tmp/a\"b\\c";
  const json::value mcp = json::parse(codex_mcp_json(quoted));
  // Parsing undoes the escaping, so the result must equal the unescaped input path.
  EXPECT_EQ(mcp.at("mcpServers").at("zelto").at("command").as_string(), quoted);
  EXPECT_NE(agent_bundle_script(quoted).find(R"(const child = spawn("/tmp/a\"b\\c", ["--mcp-stdio"],)"),
            std::string::npos);

  // The byte FF never occurs in UTF-8. It is expected to come out as U+FFFD, whose encoding is EF
  // BF BD, with the rest of the path unchanged in both the JSON and the script.
  const std::string broken = "/tmp/z\xff.AppImage";
  EXPECT_EQ(json::parse(codex_mcp_json(broken)).at("mcpServers").at("zelto").at("command"),
            "/tmp/z\xef\xbf\xbd.AppImage");
  EXPECT_NE(agent_bundle_script(broken).find("spawn(\"/tmp/z\xef\xbf\xbd.AppImage\""), std::string::npos);
}

TEST(AgentInstallFiles, EveryStatementOfTheLauncherEndsALine) {
  const std::string script = agent_bundle_script("/opt/Zelto");
  EXPECT_TRUE(script.ends_with(";\n"));
  EXPECT_NE(script.find("require(\"node:child_process\");\n"), std::string::npos);
  // Node reads this list as stdin, stdout and stderr: the first two are pipes to the child, while
  // its error output goes straight to the parent's.
  EXPECT_NE(script.find("[\"pipe\", \"pipe\", \"inherit\"]"), std::string::npos);
}

TEST(AgentInstallCodex, WritesItsThreeFilesAndLeavesOthersAlone) {
  TempDir temp;
  // The space in the folder name is there for the install link, which is expected to carry it
  // unencoded.
  const fs::path root = temp.path() / "data home";
  fs::create_directories(root / "codex" / "zelto");
  write_file((root / "codex" / "notes.txt").string(), "mine");
  // An existing plugin.json has to be replaced as a whole; the golden comparison below fails if
  // any of this text survives.
  write_file((root / "codex" / "zelto" / "plugin.json").string(), "old, longer than the new text? no");
  // This file sits inside the plugin folder itself, so an install that emptied the folder first
  // would lose it.
  write_file((root / "codex" / "zelto" / "extra.json").string(), "{}");

  auto install = install_codex_plugin(root, "/opt/Zelto \"x\"\\Zelto.AppImage");
  ASSERT_TRUE(install) << install.error();
  EXPECT_EQ(install->plugin_folder, root / "codex" / "zelto");
  EXPECT_EQ(install->marketplace_file, root / "codex" / "marketplace.json");
  EXPECT_EQ(install->install_link,
            "codex://plugins/zelto?marketplacePath=" + temp.path().string() + "/data home/codex/marketplace.json");
  EXPECT_EQ(read_file((root / "codex" / "zelto" / "plugin.json").string()), golden("plugin.json"));
  EXPECT_EQ(read_file((root / "codex" / "zelto" / "mcp.json").string()), golden("mcp.json"));
  EXPECT_EQ(read_file((root / "codex" / "marketplace.json").string()), golden("marketplace.json"));
  EXPECT_EQ(read_file((root / "codex" / "notes.txt").string()), "mine");
  EXPECT_EQ(read_file((root / "codex" / "zelto" / "extra.json").string()), "{}");
}

TEST(AgentInstallCodex, TheFirstFailureEndsItAndWritesNothingLater) {
  // skip is the number of calls of that kind that succeed before one fails, and present lists the
  // files expected to exist afterwards.
  struct Case {
    FailingOps::Call call;
    int skip;
    std::vector<std::string> present;
  };
  // Both folders are made before the first file, so a failure of either leaves no file. With open
  // and skip 1, plugin.json is created and the open for mcp.json fails, so marketplace.json is
  // never reached. With write and skip 2, the third write fails after its open has already created
  // marketplace.json, so all three names exist.
  const std::vector<Case> cases{
      {FailingOps::Call::make_folder, 0, {}},
      {FailingOps::Call::make_folder, 1, {}},
      {FailingOps::Call::open, 0, {}},
      {FailingOps::Call::open, 1, {"codex/zelto/plugin.json"}},
      {FailingOps::Call::write, 2, {"codex/zelto/plugin.json", "codex/zelto/mcp.json", "codex/marketplace.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "call " << static_cast<int>(c.call) << " skip " << c.skip);
    // A new folder and a new FailingOps for each case keep files and pending failures of one case
    // out of the next.
    TempDir temp;
    FailingOps ops;
    ops.fail_next(c.call, c.skip);
    auto install = install_codex_plugin(temp.path() / "root", "/opt/Zelto", ops);
    ASSERT_FALSE(install);
    // fail_next was given no error code here, and its default shows up as the system's text for an
    // I/O error.
    EXPECT_EQ(install.error(), "Input/output error");
    std::vector<std::string> present;
    // The names are probed in the same order as the expected lists, because the vectors are
    // compared element by element.
    for (const char* name : {"codex/zelto/plugin.json", "codex/zelto/mcp.json", "codex/marketplace.json"}) {
      if (fs::exists(temp.path() / "root" / name)) present.emplace_back(name);
    }
    EXPECT_EQ(present, c.present);
  }
}

TEST(AgentInstallBundle, FailuresAnswerTheSystemText) {
  TempDir temp;
  for (FailingOps::Call call : {FailingOps::Call::make_folder, FailingOps::Call::open, FailingOps::Call::write}) {
    FailingOps ops;
    // An error other than the default shows that the answer follows the code of the failure and is
    // not a fixed text.
    ops.fail_next(call, 0, std::errc::read_only_file_system);
    auto bundle = write_agent_bundle(temp.path() / "out", "/opt/Zelto", ops);
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error(), "Read-only file system");
  }
  // Something that is not a folder in the way.
  write_file(temp.file("plain"), "x");
  // Uses the real file operations: a regular file stands where a parent folder is needed, which
  // the system refuses as "Not a directory".
  auto blocked = write_agent_bundle(temp.path() / "plain" / "sub", "/opt/Zelto");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory");
}

TEST(AgentInstallBundle, NewFoldersAndTheFileFollowTheUmask) {
  TempDir temp;
  // The umask belongs to the whole process. It is set to a known value so that the modes below do
  // not depend on the caller's shell, and put back before the first assertion that could leave the
  // test.
  const mode_t previous = ::umask(022);
  auto bundle = write_agent_bundle(temp.path() / "a" / "b", "/opt/Zelto");
  ::umask(previous);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(*bundle, temp.path() / "a" / "b" / "Zelto.mcpb");
  struct stat info {};
  ASSERT_EQ(::stat((temp.path() / "a").c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permission bits. A folder asked for with 0777
  // under umask 022 ends as 0755, and the file below, asked for with 0666, as 0644.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(bundle->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST(AgentInstallPaths, OwnExecutablePath) {
  TempDir temp;
  // The link's target need not exist: the expected path is the text stored in the link.
  fs::create_symlink("/opt/real/Zelto", temp.path() / "exe");
  // self is the link to fall back on when APPIMAGE is not taken; expected holds either the path or
  // the error text.
  struct Case {
    std::map<std::string, std::string> env;
    fs::path self;
    std::expected<fs::path, std::string> expected;
  };
  // A non-empty, valid APPIMAGE wins over the link, and an empty one counts as unset. C3 A9 is a
  // complete two-byte character, so that path is taken. With no variable and no link, the system's
  // text comes back behind "own path: ".
  const std::vector<Case> cases{
      {{{"APPIMAGE", "/home/u/Zelto.AppImage"}}, temp.path() / "exe", fs::path("/home/u/Zelto.AppImage")},
      {{{"APPIMAGE", ""}}, temp.path() / "exe", fs::path("/opt/real/Zelto")},
      // Not valid UTF-8 (a lone continuation byte, a truncated sequence): not taken.
      {{{"APPIMAGE", "/home/u/Zelto\x80.AppImage"}}, temp.path() / "exe", fs::path("/opt/real/Zelto")},
      {{{"APPIMAGE", "/home/u/Zelto\xC3"}}, temp.path() / "exe", fs::path("/opt/real/Zelto")},
      {{{"APPIMAGE", "/home/\xC3\xA9/Zelto.AppImage"}}, temp.path() / "exe", fs::path("/home/\xC3\xA9/Zelto.AppImage")},
      {{}, temp.path() / "exe", fs::path("/opt/real/Zelto")},
      {{}, temp.path() / "missing", std::unexpected(std::string("own path: No such file or directory"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.self.string());
    EXPECT_EQ(own_executable_path(env_of(c.env), c.self), c.expected);
  }
}

// Each refused entry gives the same error as a missing file, so callers see one message whatever
// the cause.
TEST(AgentInstallPaths, DownloadsFolderComesOnlyFromUserDirs) {
  const std::optional<std::string> home = "/home/u";
  struct Case {
    std::string file;
    std::optional<std::string> home;
    std::optional<std::string> expected;
  };
  // The last assignment wins, so "a" followed by "b" gives /home/u/b. Spaces around the name and
  // the equals sign are accepted, as is a last line without a line feed, and \" inside the value
  // becomes a plain quote. $HOME counts only when a slash follows, so "$HOMEDl" is refused, as are
  // a relative path, an unclosed quote and $HOME without a known home.
  const std::vector<Case> cases{
      {"XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", home, "/home/u/Dl"},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR = \"/srv/in\"\n",
       home, "/srv/in"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"", home, "/home/u/My \"Files\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", home, "/home/u/b"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", home, std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", std::nullopt, std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEDl\"\n", home, std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", home, std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Dl\n", home, std::nullopt},
      {"# XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", home, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir temp;
    write_file(temp.file("user-dirs.dirs"), c.file);
    auto folder = downloads_folder(temp.path(), c.home);
    if (c.expected) {
      ASSERT_TRUE(folder) << folder.error();
      EXPECT_EQ(folder->string(), *c.expected);
    } else {
      // The message dereferences folder, which is fine because it is evaluated only when the
      // assertion fails, that is when folder holds a value.
      ASSERT_FALSE(folder) << folder->string();
      EXPECT_EQ(folder.error(), "this platform reports no Downloads folder");
    }
  }
  // Here user-dirs.dirs does not exist at all, unlike the cases above where the file is present
  // without a usable entry.
  TempDir empty;
  EXPECT_EQ(downloads_folder(empty.path(), home), std::unexpected(std::string(kNoDownloadsFolderText)));
}

/// PATH for one test, put back afterwards. posix_spawnp searches the process's own PATH.
class ScopedPath {
 public:
  // The old value is copied into a string first, since the pointer from getenv may not survive
  // setenv. The change is visible to the whole process, so no other thread should be using the
  // environment meanwhile.
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) previous_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (previous_) {
      ::setenv("PATH", previous_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  // A copy would restore PATH a second time, possibly after another value had been set.
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  // Empty means that PATH was not set at all, so the destructor removes it instead of setting it
  // to "".
  std::optional<std::string> previous_;
};

// An opener that is missing or exits with a non-zero status passes the turn to the next one, and
// the first status 0 ends the search. The reasons are gathered into one warning, which is logged
// only when no opener succeeded.
TEST(AgentInstallOpen, OpenersAreTriedInTurnWithTheirArguments) {
  struct Case {
    std::map<std::string, int> stubs;  // opener name -> its exit status
    bool opened;
    std::vector<std::string> calls;
    std::string warning;
  };
  const std::string target = "/data/my file.mcpb";
  const std::string missing = ": No such file or directory";
  // The turn goes xdg-open, gio, gnome-open, kde-open, and gio takes an extra "open" before the
  // target. In the fourth case gio has no stub, so it leaves no call and the search goes on to
  // gnome-open.
  const std::vector<Case> cases{
      {{}, false, {},
       "agent: open " + target + ": xdg-open" + missing + "; gio" + missing + "; gnome-open" + missing +
           "; kde-open" + missing},
      {{{"xdg-open", 0}, {"gio", 0}}, true, {"xdg-open " + target}, ""},
      {{{"xdg-open", 3}, {"gio", 0}}, true, {"xdg-open " + target, "gio open " + target}, ""},
      {{{"xdg-open", 1}, {"gnome-open", 1}, {"kde-open", 0}}, true,
       {"xdg-open " + target, "gnome-open " + target, "kde-open " + target}, ""},
      {{{"xdg-open", 1}, {"gio", 2}, {"gnome-open", 1}, {"kde-open", 4}}, false,
       {"xdg-open " + target, "gio open " + target, "gnome-open " + target, "kde-open " + target},
       "agent: open " + target +
           ": xdg-open: exited with status 1; gio: exited with status 2; gnome-open: exited with status 1; "
           "kde-open: exited with status 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls.size());
    TempDir temp;
    const std::string log = temp.file("calls");
    for (const auto& [name, status] : c.stubs) {
      const std::string stub = temp.file(name);
      // The stub appends its own name and arguments to the log and exits with the wanted status.
      // It needs nothing from PATH, which holds only the temp folder while it runs: the shell is
      // named by its full path, and printf is built into the usual shells.
      write_file(stub, "#!/bin/sh\nprintf '%s\\n' \"" + name + " $*\" >> '" + log + "'\nexit " +
                           std::to_string(status) + "\n");
      // Without the execute permission the stub would be found but could not be started.
      fs::permissions(stub, fs::perms::owner_all);
    }
    ovik_kl::testing::LogCapture capture(kAgentInstallLogTarget);
    bool opened = false;
    {
      // The inner scope limits the replaced PATH to this one call, so it is restored before the
      // results are checked.
      ScopedPath path(temp.path().string());
      opened = open_with_desktop(target);
    }
    EXPECT_EQ(opened, c.opened);
    std::vector<std::string> calls;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    EXPECT_EQ(calls, c.calls);
    std::vector<std::string> warnings;
    for (const auto& line : capture.lines()) warnings.push_back(line.text);
    // An empty expected text means that no line at all may be logged under this target, so
    // failures before a success stay silent.
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

// The target list is shared, so the test can read what an opener copied into an InstallContext has
// recorded. answer is copied when opener() is called, so it must be set before the context is
// built.
struct RecordingOpener {
  std::shared_ptr<std::vector<std::string>> targets = std::make_shared<std::vector<std::string>>();
  bool answer = false;
  DesktopOpener opener() const {
    return [targets = targets, answer = answer](std::string_view target) {
      targets->emplace_back(target);
      return answer;
    };
  }
};

// None of the folders named here is created, so a test can tell from their existence whether a
// command wrote anything. APPIMAGE is set, so the own path resolves without self.
InstallContext context_in(const TempDir& temp, const RecordingOpener& opener) {
  InstallContext context;
  context.data_dir = temp.path() / "data";
  context.config_home = temp.path() / "config";
  context.env = env_of({{"HOME", (temp.path() / "home").string()}, {"APPIMAGE", "/opt/Zelto.AppImage"}});
  context.open = opener.opener();
  return context;
}

TEST(AgentInstallCommands, CodexAnswersTheMarketplaceAndOpensTheLink) {
  TempDir temp;
  RecordingOpener opener;
  auto answer = agent_install_codex(context_in(temp, opener));
  ASSERT_TRUE(answer) << answer.error();
  const std::string marketplace = (temp.path() / "data" / "codex" / "marketplace.json").string();
  // The opener answered false, yet the command succeeds: the files are in place, and "opened"
  // merely reports the opener's answer.
  EXPECT_EQ(json::serialize(*answer), R"({"path":")" + marketplace + R"(","opened":false})");
  EXPECT_EQ(*opener.targets, std::vector<std::string>{"codex://plugins/zelto?marketplacePath=" + marketplace});
  // The command in the written file comes from APPIMAGE in the context's environment, not from the
  // running test binary.
  EXPECT_EQ(json::parse(read_file((temp.path() / "data" / "codex" / "zelto" / "mcp.json").string()))
                .at("mcpServers").at("zelto").at("command"),
            "/opt/Zelto.AppImage");
}

TEST(AgentInstallCommands, ClaudeDesktopRewritesAndReopensTheBundle) {
  TempDir temp;
  RecordingOpener opener;
  opener.answer = true;
  const std::string bundle = (temp.path() / "data" / "Zelto.mcpb").string();
  // The second round meets the bundle left by the first and must still succeed, with the same path
  // and another call of the opener.
  for (int round = 0; round < 2; ++round) {
    auto answer = agent_install_claude_desktop(context_in(temp, opener));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(json::serialize(*answer), R"({"path":")" + bundle + R"(","opened":true})");
  }
  EXPECT_EQ(*opener.targets, (std::vector<std::string>{bundle, bundle}));
  EXPECT_EQ(fs::file_size(bundle), read_file(bundle).size());
}

TEST(AgentInstallCommands, SaveMcpbNeedsTheConfiguredDownloadsFolder) {
  TempDir temp;
  RecordingOpener opener;
  InstallContext context = context_in(temp, opener);
  fs::create_directories(temp.path() / "config");

  // The configuration folder exists but holds no user-dirs.dirs yet.
  auto refused = agent_save_mcpb(context);
  EXPECT_EQ(refused, std::unexpected(std::string("this platform reports no Downloads folder")));

  write_file((temp.path() / "config" / "user-dirs.dirs").string(), "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
  // With the file now valid, an unknown configuration home must still give the Downloads message
  // rather than its own error text.
  context.config_home = std::unexpected(std::string("no configuration home"));
  EXPECT_EQ(agent_save_mcpb(context), std::unexpected(std::string("this platform reports no Downloads folder")));
  // A refused save must not leave folders behind; home would appear here if the target had been
  // created too early.
  EXPECT_FALSE(fs::exists(temp.path() / "home"));

  context.config_home = temp.path() / "config";
  auto saved = agent_save_mcpb(context);
  ASSERT_TRUE(saved) << saved.error();
  const std::string bundle = (temp.path() / "home" / "Dl" / "Zelto.mcpb").string();
  // The answer is the bare path as a JSON string, unlike the install commands, which answer an
  // object with "path" and "opened".
  EXPECT_EQ(*saved, json::value(bundle));
  EXPECT_TRUE(fs::exists(bundle));
  // Saving only writes the bundle; the desktop opener is never called.
  EXPECT_TRUE(opener.targets->empty());

  // The folder name now contains the byte FF, so the path cannot be given as valid text and the
  // command answers an error in place of a damaged path.
  write_file((temp.path() / "config" / "user-dirs.dirs").string(), "XDG_DOWNLOAD_DIR=\"$HOME/D\xff\"\n");
  EXPECT_EQ(agent_save_mcpb(context), std::unexpected(std::string("path contains invalid UTF-8 characters")));
}

TEST(AgentInstallCommands, StepsFailInOrder) {
  TempDir temp;
  RecordingOpener opener;
  InstallContext context = context_in(temp, opener);
  // The data folder and the own path are both unusable from here on, so the error that comes back
  // shows which one is looked at first.
  context.data_dir = std::unexpected(std::string("no data home"));
  context.env = env_of({});
  context.self = temp.path() / "missing";
  EXPECT_EQ(agent_install_codex(context), std::unexpected(std::string("no data home")));
  EXPECT_EQ(agent_install_claude_desktop(context), std::unexpected(std::string("no data home")));

  // With the data folder repaired, the own path is the next step to fail.
  context.data_dir = temp.path() / "data";
  const auto own_path = std::unexpected(std::string("own path: No such file or directory"));
  EXPECT_EQ(agent_install_codex(context), own_path);
  EXPECT_EQ(agent_install_claude_desktop(context), own_path);
  // The own path is resolved before anything is written, so the data folder was never made.
  EXPECT_FALSE(fs::exists(temp.path() / "data"));
  EXPECT_TRUE(opener.targets->empty());
}

}  // namespace
}  // namespace zelto::agent
