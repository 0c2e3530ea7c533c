// The client's start and shutdown, its start-up steps, and the crash-monitor switch at
// a program's entry (a real child process).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "kl/core/tests/support/failing_ops.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "tellvane/client/src/client_start.hpp"
#include "tellvane/client/src/outbox_files.hpp"

namespace tellvane {
namespace {

namespace fs = std::filesystem;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;
using ovik_kl::testing::write_file;

// Checks the shape a fresh id must have: 36 characters, hyphens at the four fixed places,
// lower-case hex elsewhere. The version digit is not looked at.
bool is_lower_uuid(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(ClientStart, StaleTemporaryFilesAreRemoved) {
  TempDir dir;
  // The suffix ".tmp" with its dot decides. The bare name ".tmp" goes, while "tmp" stays, and so
  // do finished files such as ".batch".
  for (const char* name : {".tmp", "x.sentry.tmp", ".1-a.sentry.tmp", "a.b", ".sentry", ".batch", "tmp"}) {
    write_file(dir.file(name), "x");
  }
  remove_stale_temp_files(dir.path());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".batch", ".sentry", "a.b", "tmp"}));
}

TEST(ClientStart, InstallIdIsKeptAsReadOrMadeFresh) {
  struct Case {
    std::string file;
    std::string kept;  // "" when a fresh id is expected
  };
  // A readable id is returned in the spelling found, with only the surrounding white space cut:
  // upper case, braces and a URN prefix survive. Rewriting it in one form would give an existing
  // installation a different id text.
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e\n", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"  urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E ", "urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "{0f8fad5b-d9cb-469f-a165-70867728950e}"},
      {"0f8fad5bd9cb469fa16570867728950e", "0f8fad5bd9cb469fa16570867728950e"},
      {"not-a-uuid", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir.file("install_id"), c.file);
    const std::string id = read_or_make_install_id(*ovik_kl::core::fsl::posix_file_ops(), dir.path());
    if (!c.kept.empty()) {
      EXPECT_EQ(id, c.kept);
      // The file keeps even its white space, so a valid id is not written back.
      EXPECT_EQ(read_file(dir.file("install_id")), c.file);
    } else {
      EXPECT_TRUE(is_lower_uuid(id)) << id;
      // The fresh id must be stored at once, or the next start would make another.
      EXPECT_EQ(read_file(dir.file("install_id")), id);
      EXPECT_FALSE(fs::exists(dir.file(".install_id.tmp")));
    }
  }
  // A data folder that cannot be written gives a fresh id on every start.
  TempDir dir;
  // A regular file in the place of a parent folder stops the write even for root, whom permission
  // bits would not stop.
  write_file(dir.file("blocker"), "a file, not a folder");
  const fs::path unwritable = dir.path() / "blocker" / "tellvane";
  const auto ops = ovik_kl::core::fsl::posix_file_ops();
  const std::string first = read_or_make_install_id(*ops, unwritable);
  const std::string second = read_or_make_install_id(*ops, unwritable);
  EXPECT_TRUE(is_lower_uuid(first));
  // Nothing could be stored by the first call, so the second makes an id of its own.
  EXPECT_NE(first, second);
}

// An event or an id lost to a power cut is acceptable; a writer that waits on the disk
// (the fatal-error path writes on the dying thread) is not.
TEST(ClientStart, TheInstallIdAndOutboxFilesAreWrittenWithoutASync) {
  using Call = ovik_kl::testing::FailingOps::Call;
  TempDir dir;
  ovik_kl::testing::FailingOps ops;
  // The folder does not exist yet, so this call has to create it as well as the file.
  const std::string id = read_or_make_install_id(ops, dir.path() / "tellvane");
  EXPECT_EQ(read_file(dir.path() / "tellvane" / "install_id"), id);
  ASSERT_TRUE(write_outbox_file(ops, dir.path() / "tellvane" / "outbox", OutboxFileKind::envelope, "{}", 1000));
  ASSERT_TRUE(write_outbox_file(ops, dir.path() / "tellvane" / "outbox", OutboxFileKind::batch, "{}", 1000));
  // One rename each for the id, the envelope and the batch. Without this count the zeros below
  // would also hold if the writes had gone round the counting ops.
  EXPECT_EQ(ops.count(Call::rename), 3u);  // all three went through the seam
  EXPECT_EQ(ops.count(Call::data_sync), 0u);
  EXPECT_EQ(ops.count(Call::full_sync), 0u);
  EXPECT_EQ(ops.count(Call::sync_folder), 0u);
}

TEST(ClientStart, PathTextsAndDsn) {
  // Empty, null and "/" name no home folder.
  EXPECT_EQ(home_folder_text(""), std::nullopt);
  EXPECT_EQ(home_folder_text("/"), std::nullopt);
  EXPECT_EQ(home_folder_text(nullptr), std::nullopt);
  EXPECT_EQ(home_folder_text("C:\\Users\\ana"), "C:/Users/ana");
  // Backslashes become slashes and trailing separators go, even two of them.
  EXPECT_EQ(source_root_text("C:\\src\\zelto\\"), "C:/src/zelto");
  EXPECT_EQ(source_root_text("/build//"), "/build");

  const auto intake = zelto::runner::parse_url("http://127.0.0.1:9/x");
  ASSERT_TRUE(intake);
  // The key takes the user place and the project number replaces the path "/x" of the intake
  // address.
  EXPECT_EQ(dsn_text(*intake, "K", 1), "http://K@127.0.0.1:9/1");
  // A mailto address parses as a URL but has no host to build a DSN on.
  const auto opaque = zelto::runner::parse_url("mailto:someone");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(dsn_text(*opaque, "K", 1), std::nullopt);
}

// The whole start in this process: the first start wires the client, the second is
// inert and its shutdown touches nothing shared.
TEST(ClientStart, SecondStartIsInertAndShutdownIsOrderly) {
  TempDir dir;
  fs::create_directories(dir.path() / "outbox");
  // A leftover of an earlier process, planted before the start, which has to remove it.
  write_file((dir.path() / "outbox" / ".1-x.sentry.tmp").string(), "x");
  TelemetryOptions options;
  options.intake_url = *zelto::runner::parse_url("http://127.0.0.1:9/");
  options.project_key = "0123456789abcdef0123456789abcdef";
  options.release = "1.0";
  options.environment = "production";
  options.data_folder = dir.path();
  TelemetryHandle first = start_telemetry_client(options);
  ASSERT_FALSE(first.inert());
  EXPECT_TRUE(events_ready());
  EXPECT_FALSE(fs::exists(dir.path() / "outbox" / ".1-x.sentry.tmp"));
  EXPECT_TRUE(fs::exists(dir.path() / "install_id"));

  // The client is wired once per process. The second handle gets a stop flag of its own, so
  // shutting it down sets that flag and leaves the first client's flag and event capture alone.
  TelemetryHandle second = start_telemetry_client(options);
  EXPECT_TRUE(second.inert());
  shutdown_telemetry_client(second);
  EXPECT_TRUE(second.stop->load());
  EXPECT_TRUE(events_ready());
  EXPECT_FALSE(first.stop->load());

  // An event reported now is on disk once the library is closed (its shutdown flushes).
  EXPECT_TRUE(events::capture_event({{"message", "reported"}}));
  // This shutdown does the real work: it flushes the event to disk, closes event capture and
  // leaves the handle inert, which is why a later call has nothing left to close.
  shutdown_telemetry_client(first);
  EXPECT_TRUE(first.stop->load());
  EXPECT_FALSE(events_ready());
  EXPECT_TRUE(first.inert());
  // The one file is the event reported above; the planted temporary file was already gone.
  EXPECT_EQ(list_outbox(dir.path() / "outbox").size(), 1u);
  shutdown_telemetry_client(first);  // a second call only sets the stop flag again
}

// The code stays -1 when the shell could not be started or did not exit normally.
struct ChildRun {
  int exit_code = -1;
  std::string output;
};

// Each argument is put in single quotes for the shell, so it must not contain one itself. Standard
// error is joined to the output, so an empty text means that both streams were silent.
ChildRun run_child(const std::vector<std::string>& args) {
  std::string command;
  for (const std::string& arg : args) command += "'" + arg + "' ";
  command += "2>&1";
  ChildRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 256> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) run.output.append(buffer.data(), n);
  // pclose waits for the child, and the loop above has by then read to the end, so the output is
  // complete.
  const int status = ::pclose(pipe);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(EntryCheck, MonitorFlagFirstNeverReachesTheProgram) {
  // The socket folder does not exist, so the monitor has to give up with code 3. The missing
  // "probe ran" shows that the program's own code never started.
  const ChildRun monitor = run_child({TELLVANE_ENTRY_PROBE, "--tellvane-crash-monitor", "/nonexistent-folder/s.sock", "/tmp/d.dmp"});
  EXPECT_EQ(monitor.exit_code, 3);
  EXPECT_EQ(monitor.output, "");
  // With the flag alone there are no paths to work with, and the result is the same code 3 rather
  // than a normal program run.
  const ChildRun bare = run_child({TELLVANE_ENTRY_PROBE, "--tellvane-crash-monitor"});
  EXPECT_EQ(bare.exit_code, 3);
  // The flag counts only as the first argument; in second place it is left to the program, which
  // runs as usual.
  const ChildRun second = run_child({TELLVANE_ENTRY_PROBE, "--hidden", "--tellvane-crash-monitor"});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.output, "probe ran\n");
}

}  // namespace
}  // namespace tellvane
