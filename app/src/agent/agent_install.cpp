/*
 * Builds the files through which desktop agent clients start this program as their MCP server,
 * writes them to disk and asks the desktop to open the result. The text builders only return
 * strings; the two write functions send those strings through a FileOps, which a caller can
 * supply. The command functions at the end chain the steps: find a target folder and the program's
 * path, write, then open where the command calls for it. Failures travel as std::expected text and
 * end a command at the step that failed. A failed open is no such failure: the files are in place
 * by then, so the answer says "opened": false.
 */
#include "app/src/agent/agent_install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "app/src/agent/zip_writer.hpp"
#include "app/src/lib/private_folders.hpp"
#include "app/src/lib/version.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/ascii_space.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/utf16.hpp"

// POSIX leaves this declaration to the program. run_opener passes it on, because openers need the
// session's variables, such as DISPLAY, to reach the desktop.
extern char** environ;

namespace zelto::agent {

namespace json = boost::json;
namespace fs = std::filesystem;
using ovik_kl::core::fsl::FileOps;

namespace {

// Used by both the bundle manifest and plugin.json, so the two clients show the same text.
constexpr std::string_view kProductDescription =
    "Your Zelto knowledge base: projects, commitments and people from your mail.";
constexpr std::string_view kMakerName = "Quenth Works";
constexpr std::string_view kMakerUrl = "https://quenth.works";
/// The public agent-plugin schema registry; only the paths after it are fixed.
constexpr std::string_view kPluginSchemaRegistry = "https://agentplugins.org";

/// New folders and files are open to the umask, as for any file the user saves.
constexpr unsigned kSharedFolderMode = 0777;
// With a umask of 022 a new file ends up 0644 and a new folder 0755. The mode counts only when the
// open creates the file; a file that exists keeps its own.
constexpr unsigned kSharedFileMode = 0666;

// The 12 must match the rows: more rows do not compile, while fewer would leave empty pairs that
// reach the manifest as tools without a name. The views point at literals, so the span handed out
// stays valid for the life of the program.
constexpr std::array<ToolSummary, 12> kToolSummaries{{
    {"list_projects", "The projects you track, with how many facts each holds"},
    {"get_project", "One project: its page, its facts with the mail each cites, its commitments"},
    {"list_commitments", "Promises made over mail, filtered by state, owner or project"},
    {"find_contact", "A person or organization by name, alias or address"},
    {"search", "Full-text search over facts, pages and mail"},
    {"get_source", "One mail in full"},
    {"record_fact", "Record a title, role, owns-and-decides, email or phone on a person"},
    {"answer_commitment", "Accept, decline, close or set the due date of a commitment"},
    {"add_note", "Add a note, with references to the subjects and mail it concerns"},
    {"track_project", "Track a new project by name"},
    {"untrack_project", "Stop tracking a project"},
    {"retract_fact", "Retract a fact, with the reason"},
}};

/// The launcher around the program's path. Each statement ends with ";\n"; the child's
/// standard error goes straight to the client's. It ends on "close" rather than "exit" so
/// that the child's last output has been piped through before the script exits.
constexpr std::string_view kScriptHead =
    "// Zelto's own MCP server for Claude Desktop: runs Zelto's stdio bridge and pipes standard input and output "
    "through it.\n"
    "const { spawn } = require(\"node:child_process\");\n"
    "const child = spawn(";
// Starts with the comma because it follows the path literal inside spawn(. A null code means that
// a signal ended the child, which becomes exit status 1. The empty handler on child.stdin matters:
// without it, a write to a child that has already gone would raise an unhandled error event and
// end the script before "close" can pass on the child's status.
constexpr std::string_view kScriptTail =
    ", [\"--mcp-stdio\"], { stdio: [\"pipe\", \"pipe\", \"inherit\"] });\n"
    "process.stdin.pipe(child.stdin);\n"
    "child.stdout.pipe(process.stdout);\n"
    "process.stdin.on(\"end\", () => {\n"
    "  child.stdin.end();\n"
    "});\n"
    "process.on(\"SIGTERM\", () => {\n"
    "  child.kill(\"SIGTERM\");\n"
    "});\n"
    "child.on(\"close\", (code) => {\n"
    "  process.exit(code === null ? 1 : code);\n"
    "});\n"
    "child.on(\"error\", (error) => {\n"
    "  process.stderr.write(`${error.message}\\n`);\n"
    "  process.exit(1);\n"
    "});\n"
    "child.stdin.on(\"error\", () => {});\n";

// The logger is made at the first call, not during static initialisation, and that first call may
// come from any thread.
const std::shared_ptr<spdlog::logger>& install_log() {
  static const auto logger = ovik_kl::tracing_logger(kAgentInstallLogTarget);
  return logger;
}

std::string pretty(const json::value& value) { return ovik_kl::js::pretty_json_text(value); }

// Members keep the order in which they are listed, and with a repeated key the first value stays.
// The list's elements are const, so values are copied out of it even when the caller moved them
// in.
json::object object_of(std::initializer_list<std::pair<std::string_view, json::value>> members) {
  json::object object;
  for (const auto& [key, value] : members) object.emplace(key, value);
  return object;
}

/// Creates or truncates `path` and writes all of `bytes`; the system's text on failure.
std::expected<void, std::string> write_whole_file(FileOps& ops, const fs::path& path, std::string_view bytes) {
  // O_TRUNC empties an existing file before the first byte is written, so a write that fails later
  // leaves a short file, not the old content.
  auto fd = ops.open(path.string(), O_WRONLY | O_CREAT | O_TRUNC, kSharedFileMode);
  if (!fd) return std::unexpected(ovik_kl::core::fsl::os_error_text(fd.error()));
  const std::error_code written = ovik_kl::core::fsl::write_all(ops, *fd, bytes.data(), bytes.size());
  // Closed before the write's result is looked at, so that the descriptor is given back on failure
  // too.
  ops.close(*fd);
  if (written) return std::unexpected(ovik_kl::core::fsl::os_error_text(written));
  return {};
}

std::expected<void, std::string> make_folders(FileOps& ops, const fs::path& folder) {
  // An error_code tests true when it holds an error, so this branch is the failure.
  if (const std::error_code made = lib::create_folders(folder, ops, kSharedFolderMode)) {
    return std::unexpected(ovik_kl::core::fsl::os_error_text(made));
  }
  return {};
}

/// One opener run to its end: success only when it exits 0.
std::expected<void, std::string> run_opener(const std::vector<std::string>& argv) {
  // posix_spawnp wants a null-terminated array of char*. The pointers borrow from argv, which
  // therefore must not change until the spawn has returned; the call does not modify the strings,
  // so the const_cast is sound.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener gets an empty standard input and cannot consume the program's own. Standard output
  // and error are still inherited.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // Looks the name up in PATH and returns the error number instead of setting errno, hence
  // message(spawned) below. An opener that is not installed normally shows up here as "No such
  // file or directory".
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(argv[0] + ": " + std::system_category().message(spawned));
  int status = 0;
  // A signal can interrupt the wait while the child is still running; giving up then would leave
  // the child unreaped and its result unknown.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(argv[0] + ": " + std::system_category().message(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) {
    return std::unexpected(argv[0] + ": exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  // Without extra wait options only ended children are reported, so a status that is no exit must
  // be a signal.
  return std::unexpected(argv[0] + ": ended by signal " + std::to_string(WTERMSIG(status)));
}

/// The value of one `XDG_<name>_DIR="..."` line of user-dirs.dirs: the text between the
/// quotes with backslash escapes undone; "$HOME" at the start stands for the home folder.
/// None for a line of another key or one that does not follow the format.
std::optional<fs::path> user_dir_line(std::string_view line, std::string_view key,
                                      const std::optional<std::string>& home) {
  namespace js = ovik_kl::js;
  // Example: XDG_DOWNLOAD_DIR="$HOME/Downloads" with home /home/me loses the key, the equals sign
  // and the opening quote in turn, the loop collects $HOME/Downloads, and the result is
  // /home/me/Downloads. A comment line fails at the key. A longer key such as XDG_DOWNLOAD_DIR_OLD
  // passes the prefix test but fails at the equals sign.
  line = js::trim_ascii_start(line, js::kTabOrSpace);
  if (!line.starts_with(key)) return std::nullopt;
  line = js::trim_ascii_start(line.substr(key.size()), js::kTabOrSpace);
  if (!line.starts_with('=')) return std::nullopt;
  line = js::trim_ascii_start(line.substr(1), js::kTabOrSpace);
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // The escaped character is taken as it is, so \" adds a quote to the value instead of closing
    // it.
    if (line[i] == '\\' && i + 1 < line.size()) {
      value.push_back(line[++i]);
    } else if (line[i] == '"') {
      closed = true;
      break;
    } else {
      value.push_back(line[i]);
    }
  }
  // Text after the closing quote is ignored, but a value that is never closed is refused.
  if (!closed) return std::nullopt;
  constexpr std::string_view kHome = "$HOME";
  if (std::string_view(value).starts_with(kHome)) {
    std::string_view rest = std::string_view(value).substr(kHome.size());
    // "$HOMEWORK/x" names another variable, so only the end of the value or a slash may follow
    // "$HOME".
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    if (!home || home->empty() || home->front() != '/') return std::nullopt;
    // Joined as text on purpose: rest begins with a slash, and the path operator / would drop the
    // home folder in favour of an absolute right-hand side.
    return fs::path(*home + std::string(rest));
  }
  // A relative value would depend on the current directory, so it counts as unusable.
  if (!value.starts_with('/')) return std::nullopt;
  return fs::path(value);
}

// The common answer of the two commands that open something.
json::value install_answer(const fs::path& path, bool opened) {
  json::object answer;
  answer.emplace("path", path_text(path));
  answer.emplace("opened", opened);
  return answer;
}

}  // namespace

std::span<const ToolSummary> agent_tool_summaries() { return kToolSummaries; }

// The names and descriptions are copied, so the array does not depend on the storage behind the
// views. An empty span gives an empty array.
json::array manifest_tool_entries(std::span<const ToolSummary> tools) {
  json::array entries;
  entries.reserve(tools.size());
  for (const auto& [name, description] : tools) {
    entries.push_back(object_of({{"name", json::string(name)}, {"description", json::string(description)}}));
  }
  return entries;
}

// On Linux a path is raw bytes that need not be UTF-8, while JSON text must be. A valid path comes
// back unchanged.
std::string path_text(const fs::path& path) { return ovik_kl::js::to_valid_utf8(path.native()); }

std::string agent_bundle_manifest() {
  json::object manifest;
  manifest.emplace("manifest_version", "0.3");
  manifest.emplace("name", "zelto");
  manifest.emplace("display_name", "Zelto");
  manifest.emplace("version", lib::kReleaseVersion);
  manifest.emplace("description", kProductDescription);
  manifest.emplace("author", object_of({{"name", json::string(kMakerName)}, {"url", json::string(kMakerUrl)}}));
  // The client replaces ${__dirname} with the folder it unpacked the bundle into. The script's
  // place, server/index.js, also appears as entry_point and as the entry name in
  // write_agent_bundle; change all three together.
  json::object mcp_config = object_of(
      {{"command", json::string("node")}, {"args", json::array{json::string("${__dirname}/server/index.js")}}});
  manifest.emplace("server", object_of({{"type", json::string("node")},
                                        {"entry_point", json::string("server/index.js")},
                                        {"mcp_config", std::move(mcp_config)}}));
  manifest.emplace("tools", manifest_tool_entries(agent_tool_summaries()));
  // "linux" too: this is a Linux desktop program, and a bundle that names only darwin
  // and win32 cannot be installed where it runs.
  manifest.emplace("compatibility",
                   object_of({{"claude_desktop", json::string(">=1.0.0")},
                              {"platforms", json::array{json::string("darwin"), json::string("win32"),
                                                        json::string("linux")}}}));
  return pretty(manifest);
}

std::string agent_bundle_script(const fs::path& exe) {
  std::string script(kScriptHead);
  // Writes the path as a quoted JSON string, which JavaScript reads as a literal: /opt/a"b becomes
  // "/opt/a\"b". Pasted in raw, a quote or backslash in the path would break the script.
  ovik_kl::js::append_compact_json(script, json::value(json::string(path_text(exe))));
  script.append(kScriptTail);
  return script;
}

std::string codex_plugin_json() {
  json::object plugin;
  plugin.emplace("$schema", std::string(kPluginSchemaRegistry) + "/schemas/1.0.0/plugin.schema.json");
  // The same name recurs in the marketplace entry, the plugin folder and the link's prefix, so a
  // rename has to cover them all.
  plugin.emplace("name", "zelto");
  plugin.emplace("version", lib::kReleaseVersion);
  plugin.emplace("description", kProductDescription);
  plugin.emplace("author", object_of({{"name", json::string(kMakerName)}}));
  return pretty(plugin);
}

std::string codex_mcp_json(const fs::path& exe) {
  // The program and its argument are separate members, so a path with spaces needs no quoting.
  json::object server = object_of({{"type", json::string("stdio")},
                                   {"command", json::string(path_text(exe))},
                                   {"args", json::array{json::string("--mcp-stdio")}}});
  json::object mcp;
  mcp.emplace("$schema", std::string(kPluginSchemaRegistry) + "/schemas/1.0.0/mcp.schema.json");
  mcp.emplace("mcpServers", object_of({{"zelto", std::move(server)}}));
  return pretty(mcp);
}

std::string codex_marketplace_json() {
  json::object plugin = object_of(
      {{"name", json::string("zelto")},
       {"source", object_of({{"source", json::string("local")}, {"path", json::string("./zelto")}})},
       {"policy",
        object_of({{"installation", json::string("AVAILABLE")}, {"authentication", json::string("ON_INSTALL")}})},
       {"category", json::string("Productivity")}});
  json::object marketplace;
  marketplace.emplace("name", "zelto-local");
  marketplace.emplace("interface", object_of({{"displayName", json::string("Zelto")}}));
  marketplace.emplace("plugins", json::array{std::move(plugin)});
  return pretty(marketplace);
}

// Inside an AppImage the running executable lies in a temporary mount that goes away when the
// program ends, so a client could not start that path later. APPIMAGE names the image file itself,
// which stays.
std::expected<fs::path, std::string> own_executable_path(const lib::EnvReader& env, const fs::path& self) {
  // An image path that is no valid text cannot be written into a client's configuration
  // as the text it is; the running executable stands in for it.
  if (auto image = env("APPIMAGE"); image && !image->empty() && ovik_kl::js::is_valid_utf8(*image)) {
    return fs::path(*image);
  }
  std::error_code error;
  // The overload with an error code does not throw, which keeps this failure in the std::expected
  // result.
  fs::path target = fs::read_symlink(self, error);
  if (error) return std::unexpected(std::string(kOwnPathPrefix) + error.message());
  return target;
}

std::expected<fs::path, std::string> downloads_folder(const fs::path& config_home,
                                                      const std::optional<std::string>& home) {
  // A file that cannot be opened leaves the stream failed, so the loop never runs and the answer
  // is the same as for a missing entry.
  std::ifstream file(config_home / "user-dirs.dirs", std::ios::binary);
  std::optional<fs::path> found;
  std::string line;
  // The file is read by shells as assignments, so the last line for the key wins.
  while (file && std::getline(file, line)) {
    // A later line that is not usable leaves an earlier find in place; only another usable one
    // replaces it.
    if (auto value = user_dir_line(line, "XDG_DOWNLOAD_DIR", home)) found = std::move(value);
  }
  if (!found) return std::unexpected(std::string(kNoDownloadsFolderText));
  return *found;
}

std::expected<fs::path, std::string> write_agent_bundle(const fs::path& folder, const fs::path& exe) {
  return write_agent_bundle(folder, exe, *ovik_kl::core::fsl::posix_file_ops());
}

std::expected<fs::path, std::string> write_agent_bundle(const fs::path& folder, const fs::path& exe, FileOps& ops) {
  if (auto made = make_folders(ops, folder); !made) return std::unexpected(made.error());
  const fs::path bundle = folder / kBundleFileName;
  const std::string manifest = agent_bundle_manifest();
  const std::string script = agent_bundle_script(exe);
  const std::array<ZipFile, 2> files{{{"manifest.json", manifest}, {"server/index.js", script}}};
  // The whole archive is built in memory before the target is opened, so a failure here leaves an
  // earlier bundle as it was.
  auto archive = zip_archive(files);
  if (!archive) return std::unexpected(archive.error());
  if (auto written = write_whole_file(ops, bundle, *archive); !written) return std::unexpected(written.error());
  return bundle;
}

std::expected<CodexPluginInstall, std::string> install_codex_plugin(const fs::path& root, const fs::path& exe) {
  return install_codex_plugin(root, exe, *ovik_kl::core::fsl::posix_file_ops());
}

std::expected<CodexPluginInstall, std::string> install_codex_plugin(const fs::path& root, const fs::path& exe,
                                                                    FileOps& ops) {
  CodexPluginInstall install;
  install.plugin_folder = root / "codex" / "zelto";
  install.marketplace_file = root / "codex" / "marketplace.json";
  // Creating codex/zelto also creates its parent codex, where the marketplace file goes.
  if (auto made = make_folders(ops, install.plugin_folder); !made) return std::unexpected(made.error());
  // All three texts are ready before the first write, and the array's order is the write order.
  // With the marketplace last, a first install that fails on a plugin file leaves no marketplace
  // pointing at an incomplete plugin.
  const std::array<std::pair<fs::path, std::string>, 3> documents{{
      {install.plugin_folder / "plugin.json", codex_plugin_json()},
      {install.plugin_folder / "mcp.json", codex_mcp_json(exe)},
      {install.marketplace_file, codex_marketplace_json()},
  }};
  for (const auto& [path, text] : documents) {
    if (auto written = write_whole_file(ops, path, text); !written) return std::unexpected(written.error());
  }
  // Appended as it is, not percent-encoded: the client reads the path back verbatim.
  install.install_link = std::string(kCodexLinkPrefix) + path_text(install.marketplace_file);
  return install;
}

bool open_with_desktop(std::string_view target) {
  // The view need not end in a null character, which the openers' arguments must, so it is copied
  // into a string.
  const std::string text(target);
  const std::array<std::vector<std::string>, 4> openers{{
      {"xdg-open", text},
      {"gio", "open", text},
      {"gnome-open", text},
      {"kde-open", text},
  }};
  // Gathers one reason per opener, for example "xdg-open: exited with status 3; gio: No such file
  // or directory". It is logged only when all of them fail; a later success discards it.
  std::string failures;
  for (const auto& argv : openers) {
    auto opened = run_opener(argv);
    if (opened) return true;
    if (!failures.empty()) failures.append("; ");
    failures.append(opened.error());
  }
  install_log()->warn("agent: open {}: {}", text, failures);
  return false;
}

std::expected<json::value, std::string> agent_install_codex(const InstallContext& context) {
  // Reading the value of an expected that holds an error is undefined, so this check has to stay
  // ahead of the use below.
  if (!context.data_dir) return std::unexpected(context.data_dir.error());
  auto exe = own_executable_path(context.env, context.self);
  if (!exe) return std::unexpected(exe.error());
  auto install = install_codex_plugin(*context.data_dir, *exe);
  if (!install) return std::unexpected(install.error());
  // The opener must be set: calling an empty std::function throws std::bad_function_call, which
  // would bypass the text errors used here.
  const bool opened = context.open(install->install_link);
  // Answers the marketplace file's path, not the link that was opened.
  return install_answer(install->marketplace_file, opened);
}

std::expected<json::value, std::string> agent_save_mcpb(const InstallContext& context) {
  // The reason held in config_home is dropped on purpose of a single message: whatever keeps the
  // folder from being found, the caller gets the same text.
  if (!context.config_home) return std::unexpected(std::string(kNoDownloadsFolderText));
  // An unset HOME matters only for an entry that starts with "$HOME"; an absolute entry works
  // without it.
  auto downloads = downloads_folder(*context.config_home, context.env("HOME"));
  if (!downloads) return std::unexpected(downloads.error());
  auto exe = own_executable_path(context.env, context.self);
  if (!exe) return std::unexpected(exe.error());
  auto bundle = write_agent_bundle(*downloads, *exe);
  if (!bundle) return std::unexpected(bundle.error());
  // The answer is the path alone, so it has to be exact: invalid bytes are an error here, not
  // replaced as in path_text. The bundle is already written at this point and stays.
  if (!ovik_kl::js::is_valid_utf8(bundle->native())) return std::unexpected(std::string(kPathNotUtf8Text));
  return json::value(json::string(bundle->native()));
}

std::expected<json::value, std::string> agent_install_claude_desktop(const InstallContext& context) {
  if (!context.data_dir) return std::unexpected(context.data_dir.error());
  auto exe = own_executable_path(context.env, context.self);
  if (!exe) return std::unexpected(exe.error());
  // The file name is fixed, so installing again replaces the bundle in the data folder. A copy
  // saved to Downloads by agent_save_mcpb is a separate file.
  auto bundle = write_agent_bundle(*context.data_dir, *exe);
  if (!bundle) return std::unexpected(bundle.error());
  const bool opened = context.open(path_text(*bundle));
  return install_answer(*bundle, opened);
}

}  // namespace zelto::agent
