/*
 * Runs the crash monitor as a real child process and checks its answers, its dump file and its
 * clean-up from the side of the program it watches. Tests with a LiveMonitor follow one order:
 * wait for ready(), connect to the socket, send something, then collect the exit code with
 * finish_child. The MonitorStart tests that call start_crash_monitor also get crash handlers
 * installed in the test process itself, so several compare the SIGSEGV handler before and after.
 * The parameterised test at the end crashes a probe and passes its dump to the scan of the next
 * start. Environment, signal handlers and child processes are shared by the whole process, and
 * some tests wait for any child, so a test has to restore and reap what it changed.
 */
#include "tellvane/native/crash_monitor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

#include "tellvane/client/src/crash_events.hpp"
#include "tellvane/client/src/crash_scan.hpp"
#include "tellvane/client/src/outbox_envelope.hpp"
#include "tellvane/client/src/outbox_files.hpp"
#include "tellvane/client/src/outbox_state.hpp"
#include "tellvane/client/src/run_marker.hpp"
#include "tellvane/native/crash_hook.hpp"
#include "tellvane/native/monitor_start.hpp"
#include "tellvane/client/tests/support/earlier_run_scan.hpp"
#include "tellvane/native/tests/crash_child.hpp"

namespace tellvane {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using crash_test::TempFolder;
using crash_test::finish_child;
using crash_test::wait_ready;

// A file that cannot be opened reads as an empty string, so a missing dump shows up as a failed
// size or signature check and not as an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The limits are those of 32 unsigned bits: 4294967295 is the largest id accepted and 4294967296,
// one more, must be refused rather than wrap to 0. A null text stands for an absent variable and
// is streamed as "(absent)", since a null char pointer must not be printed.
TEST(MonitoredPid, ParsesDigitsWithAnOptionalPlus) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> id;
  } cases[] = {{"1234", 1234},      {"+1234", 1234}, {"4294967295", 4294967295u}, {"", std::nullopt},
               {"-1234", std::nullopt}, {"12a4", std::nullopt}, {"4294967296", std::nullopt}, {"+", std::nullopt},
               {nullptr, std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_monitored_pid(c.text), c.id) << (c.text ? c.text : "(absent)");
  }
}

TEST(MonitorProcess, EndsWithCodesForBadArguments) {
  // No socket path: the server cannot listen.
  EXPECT_EQ(crash_test::run_child({TELLVANE_CRASH_PROBE, "--tellvane-crash-monitor"}).exit_code(), 3);
  // The byte 0xff cannot occur in valid UTF-8, so this socket path is malformed although both
  // arguments are present; the code differs from the one for a missing path.
  EXPECT_EQ(crash_test::run_child({TELLVANE_CRASH_PROBE, "--tellvane-crash-monitor", "/tmp/\xff.sock", "/tmp/d"}).exit_code(), 2);
  // A watched id that is not the parent stops the monitor at its first check.
  TempFolder dir;
  const auto end = crash_test::run_child({TELLVANE_CRASH_PROBE, "--tellvane-crash-monitor",
                                          (dir.path / "m.sock").string(), (dir.path / "d.dmp").string()},
                                         {"TELLVANE_MONITORED_PID=1"});
  EXPECT_EQ(end.exit_code(), 0);
  // The one byte on stdout comes before the parent check ends the process, so a mismatched id is a
  // quiet, normal exit and not a start failure.
  EXPECT_EQ(end.output, "\x01");
}

// A monitor child watching this test process, connected once it listens.
struct LiveMonitor {
  // Declared first because socket_path is built from it; members are initialised in the order of
  // declaration.
  TempFolder dir;
  std::string socket_path = (dir.path / "m.sock").string();
  SpawnedChild child;

  // The watched id is this process, which is the real parent of the child, so the monitor's parent
  // check holds. A failed spawn leaves child at its default and is reported by ready(), because a
  // constructor cannot use ASSERT. Nothing here reaps the child: each test has to call
  // finish_child.
  explicit LiveMonitor(const std::string& dump_path) {
    auto spawned = spawn_with_stdout_pipe({TELLVANE_CRASH_PROBE, "--tellvane-crash-monitor", socket_path, dump_path},
                                          {"TELLVANE_MONITORED_PID=" + std::to_string(::getpid())});
    if (spawned) child = *spawned;
  }
  bool ready() { return child.pid > 0 && wait_ready(child.stdout_fd); }
};

// Describes a crash of the calling thread without raising a signal. The thread id must be a real
// one of this process, so it is taken from the kernel at the time of the call.
CrashContext own_context() {
  CrashContext context;
  context.tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
  context.signo = SIGSEGV;
  context.code = 1;
  return context;
}

TEST(MonitorProcess, EndsWithoutDumpWhenTheProgramClosesItsConnection) {
  TempFolder dumps;
  const fs::path dump = dumps.path / "crashes" / "run.dmp";
  LiveMonitor monitor(dump.string());
  ASSERT_TRUE(monitor.ready());
  {
    auto connection = connect_to_monitor(monitor.socket_path);
    ASSERT_TRUE(connection);
    // A message before is discarded and serving goes on.
    const CrashFrameHeader header{kCrashFrameMagic, static_cast<std::uint32_t>(CrashFrameKind::message), 3, 0};
    ASSERT_EQ(::send((*connection)->fd(), &header, sizeof(header), 0), static_cast<ssize_t>(sizeof(header)));
    ASSERT_EQ(::send((*connection)->fd(), "abc", 3, 0), 3);
  }
  // The block above has destroyed the connection, and that end of the connection is what makes the
  // monitor exit; with it still open this wait would have nothing to end it.
  const auto end = finish_child(monitor.child);
  EXPECT_EQ(end.exit_code(), 0);
  EXPECT_FALSE(fs::exists(dump));
}

// The old file is filled with 300000 bytes of 'x' so that leftovers are visible. A writer that
// overwrote the start without truncating would leave a long tail of 'x', which the search for 64
// of them in a row finds.
TEST(MonitorProcess, RewritesAnExistingDumpFile) {
  TempFolder dumps;
  const fs::path dump = dumps.path / "run.dmp";
  { std::ofstream(dump) << std::string(300000, 'x'); }
  LiveMonitor monitor(dump.string());
  ASSERT_TRUE(monitor.ready());
  auto connection = connect_to_monitor(monitor.socket_path);
  ASSERT_TRUE(connection);
  EXPECT_TRUE(request_crash_dump(own_context(), **connection));
  EXPECT_EQ(finish_child(monitor.child).exit_code(), 0);
  const std::string bytes = read_file(dump);
  // A minidump header takes 32 bytes, so anything shorter cannot be a dump.
  ASSERT_GE(bytes.size(), 32u);
  EXPECT_EQ(bytes.substr(0, 4), "MDMP");
  EXPECT_EQ(bytes.find(std::string(64, 'x')), std::string::npos);
}

// A regular file stands where a parent folder is needed, so creating "crashes" below it fails even
// for root. The request must still return true: it reports that the monitor answered, not that a
// dump exists, and a crashing program must not be left waiting.
TEST(MonitorProcess, AnswersWhenTheDumpFolderCannotBeMade) {
  TempFolder dumps;
  { std::ofstream(dumps.path / "file") << "x"; }
  const fs::path dump = dumps.path / "file" / "crashes" / "run.dmp";
  LiveMonitor monitor(dump.string());
  ASSERT_TRUE(monitor.ready());
  auto connection = connect_to_monitor(monitor.socket_path);
  ASSERT_TRUE(connection);
  EXPECT_TRUE(request_crash_dump(own_context(), **connection));
  EXPECT_EQ(finish_child(monitor.child).exit_code(), 0);
  EXPECT_FALSE(fs::exists(dump));
}

TEST(MonitorProcess, RefusesAnotherProcessAndServesTheProgram) {
  TempFolder dumps;
  const fs::path dump = dumps.path / "run.dmp";
  LiveMonitor monitor(dump.string());
  ASSERT_TRUE(monitor.ready());
  // A second process of the same user connects first; it is closed without an answer.
  const pid_t other = ::fork();
  if (other == 0) {
    auto connection = connect_to_monitor(monitor.socket_path);
    // _exit skips destructors and exit handlers, so the fork does not run the parent's clean-up of
    // folders or test state a second time.
    if (!connection) ::_exit(10);
    CrashContext context;
    if (request_crash_dump(context, **connection)) ::_exit(11);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(dump));
  // The refused connection must not have used up the monitor: the same socket still accepts the
  // watched program and writes its dump.
  auto connection = connect_to_monitor(monitor.socket_path);
  ASSERT_TRUE(connection);
  EXPECT_TRUE(request_crash_dump(own_context(), **connection));
  EXPECT_EQ(finish_child(monitor.child).exit_code(), 0);
  EXPECT_EQ(read_file(dump).substr(0, 4), "MDMP");
}

// The link sits at the dump path itself. Opening it for writing in the usual way would follow it
// and truncate the target, so an unchanged "keep" shows that the link was not followed. The
// request is answered all the same.
TEST(MonitorProcess, NeverWritesThroughASymbolicLink) {
  TempFolder dumps;
  const fs::path dump = dumps.path / "run.dmp";
  const fs::path target = dumps.path / "target";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, dump);
  LiveMonitor monitor(dump.string());
  ASSERT_TRUE(monitor.ready());
  auto connection = connect_to_monitor(monitor.socket_path);
  ASSERT_TRUE(connection);
  EXPECT_TRUE(request_crash_dump(own_context(), **connection));
  EXPECT_EQ(finish_child(monitor.child).exit_code(), 0);
  EXPECT_EQ(read_file(target), "keep");
}

// Environment changes of one test, undone after it.
struct EnvOverride {
  std::string name;
  // Empty when the variable was not set, which the destructor needs to tell apart from a variable
  // set to an empty text.
  std::optional<std::string> before;
  // A null value removes the variable. The old text is copied before setenv or unsetenv runs,
  // because the pointer from getenv may not survive a change of the environment.
  EnvOverride(std::string n, const char* value) : name(std::move(n)) {
    if (const char* old = std::getenv(name.c_str())) before = old;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvOverride() {
    if (before) ::setenv(name.c_str(), before->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

TEST(MonitorStart, SocketFolderFallsBackToTheTemporaryFolder) {
  TempFolder dir;
  { std::ofstream(dir.path / "file") << "x"; }
  EnvOverride tmp("TMPDIR", dir.path.c_str());
  // The tries are an unset variable, an empty one and a folder that does not exist. The cast gives
  // the list one element type; a bare nullptr beside string literals would not compile.
  for (const char* runtime : {static_cast<const char*>(nullptr), "", "/nonexistent-folder"}) {
    EnvOverride xdg("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(crash_socket_folder(), dir.path.string());
  }
  EnvOverride xdg("XDG_RUNTIME_DIR", (dir.path / "file").c_str());
  EXPECT_EQ(crash_socket_folder(), dir.path.string());
  // Nested overrides of one variable are destroyed in reverse order, so this one puts back the
  // file path and the outer one then puts back the original value.
  EnvOverride xdg_folder("XDG_RUNTIME_DIR", "/");
  EXPECT_EQ(crash_socket_folder(), "/");
}

// Looks only for names with this process's id, so sockets of other processes in a shared folder do
// not count.
bool leaves_no_socket(const fs::path& folder) {
  const std::string prefix = "tellvane-" + std::to_string(::getpid()) + "-";
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) return false;
  }
  return true;
}

// A folder whose socket path has exactly `bytes` bytes.
fs::path folder_for_socket_length(const fs::path& base, std::size_t bytes) {
  const std::size_t suffix = std::string("/tellvane-" + std::to_string(::getpid()) + "-12345678.sock").size();
  const std::size_t pad = bytes - suffix - base.string().size() - 1;
  fs::path folder = base / std::string(pad, 'f');
  fs::create_directories(folder);
  return folder;
}

struct SigactionSnapshot {
  void (*handler)(int) = nullptr;
  // A null new action makes sigaction a pure query, so taking a snapshot changes nothing. The
  // handler is only compared, never called through this pointer.
  static SigactionSnapshot of(int signo) {
    struct sigaction current {};
    ::sigaction(signo, nullptr, &current);
    return {current.sa_handler};
  }
};

TEST(MonitorStart, SocketPathOf101BytesFailsBefore100Passes) {
  TempFolder dir;
  MonitorStartOptions options;
  options.executable = TELLVANE_CRASH_PROBE;
  {
    EnvOverride xdg("XDG_RUNTIME_DIR", folder_for_socket_length(dir.path, 101).c_str());
    auto start = start_crash_monitor((dir.path / "d.dmp").string(), options);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message, "the crash monitor's socket path is too long");
  }
  const fs::path folder = folder_for_socket_length(dir.path, 100);
  EnvOverride xdg("XDG_RUNTIME_DIR", folder.c_str());
  const auto before = SigactionSnapshot::of(SIGSEGV);
  auto start = start_crash_monitor((dir.path / "d.dmp").string(), options);
  ASSERT_TRUE(start) << start.error().message;
  // The socket's name is gone from the folder once the start has returned; the connection already
  // made does not need it.
  EXPECT_TRUE(leaves_no_socket(folder));
  EXPECT_NE(SigactionSnapshot::of(SIGSEGV).handler, before.handler);
  // Saved first, because the assignment below replaces the handle that holds it. Dropping the old
  // handle puts the signal handler back and lets the monitor end, but leaves the child to be
  // reaped here.
  const pid_t child = start->child_pid;
  *start = MonitorHandle{};
  EXPECT_EQ(SigactionSnapshot::of(SIGSEGV).handler, before.handler);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(MonitorStart, ChildThatEndsOrStaysSilentFails) {
  TempFolder dir;
  EnvOverride xdg("XDG_RUNTIME_DIR", dir.path.c_str());
  MonitorStartOptions ends;
  ends.executable = "/bin/true";
  auto start = start_crash_monitor((dir.path / "d.dmp").string(), ends);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message, "the crash monitor ended before it listened");
  EXPECT_TRUE(leaves_no_socket(dir.path));

  // exec makes sleep take over the shell's process id, so killing the spawned child ends the sleep
  // too; without it the sleep would live on as an orphan. The 600 s are far beyond the 5 s limit.
  // The block closes the script before it is run, as a file open for writing cannot be executed.
  const fs::path silent = dir.path / "silent.sh";
  { std::ofstream(silent) << "#!/bin/sh\nexec sleep 600\n"; }
  fs::permissions(silent, fs::perms::owner_all);
  MonitorStartOptions stays;
  stays.executable = silent.string();
  start = start_crash_monitor((dir.path / "d.dmp").string(), stays);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message, "the crash monitor did not listen in 5 s");
  EXPECT_TRUE(leaves_no_socket(dir.path));
  // Killed and reaped: this process has no child left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(MonitorStart, ShutdownDuringTheHandshakeLeavesNoHandler) {
  TempFolder dir;
  EnvOverride xdg("XDG_RUNTIME_DIR", dir.path.c_str());
  MonitorStartOptions options;
  options.executable = TELLVANE_CRASH_PROBE;
  const auto before = SigactionSnapshot::of(SIGSEGV);
  const auto before_abort = SigactionSnapshot::of(SIGABRT);
  std::mutex lock;
  // Set before the call, which runs on this thread and not a new one, so the shutdown is certain
  // to be seen without any timing.
  bool stopped = true;
  std::shared_ptr<void> slot;
  monitor_start_thread_main((dir.path / "d.dmp").string(), lock, stopped, slot, options);
  EXPECT_FALSE(slot);
  EXPECT_EQ(SigactionSnapshot::of(SIGSEGV).handler, before.handler);
  EXPECT_EQ(SigactionSnapshot::of(SIGABRT).handler, before_abort.handler);
  int status = 0;
  EXPECT_GT(::waitpid(-1, &status, 0), 0);  // the monitor ends once its connection is gone

  stopped = false;
  monitor_start_thread_main((dir.path / "d.dmp").string(), lock, stopped, slot, options);
  EXPECT_TRUE(slot);
  slot.reset();
  EXPECT_EQ(SigactionSnapshot::of(SIGSEGV).handler, before.handler);
  // The slot held the last owner of the handle, so resetting it ends this second monitor, which is
  // reaped here.
  EXPECT_GT(::waitpid(-1, &status, 0), 0);
}

TEST(MonitorStart, TheMonitorInheritsNoOtherDescriptor) {
  TempFolder dir;
  EnvOverride xdg("XDG_RUNTIME_DIR", dir.path.c_str());
  const fs::path locked = dir.path / "locked";
  const int fd = ::open(locked.c_str(), O_RDWR | O_CREAT, 0600);  // no close-on-exec, as some libraries do
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the open file, not to one descriptor: a copy inherited by the monitor
  // would keep the file locked after this process closed its own.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  MonitorStartOptions options;
  options.executable = TELLVANE_CRASH_PROBE;
  auto start = start_crash_monitor((dir.path / "d.dmp").string(), options);
  ASSERT_TRUE(start) << start.error().message;
  std::vector<int> others;
  const fs::path fds = "/proc/" + std::to_string(start->child_pid) + "/fd";
  for (const auto& entry : fs::directory_iterator(fds)) {
    const int n = std::stoi(entry.path().filename().string());
    const std::string target = fs::read_symlink(entry.path()).string();
    EXPECT_NE(target, locked.string());
    // Past 0-2 the monitor holds only its own socket and wake-up descriptors.
    if (n > 2) {
      EXPECT_TRUE(target.starts_with("socket:") || target.starts_with("anon_inode:")) << target;
    }
  }
  const pid_t child = start->child_pid;
  *start = MonitorHandle{};
  ::waitpid(child, nullptr, 0);
  ::close(fd);
}

// A stack overflow on one of the runtime's threads: the thread's own alternate signal
// stack lets the crash handler run, the monitor writes the dump, and the scan of the
// next start sends its crash event.
class StackOverflowOnAThread : public ::testing::TestWithParam<const char*> {};

TEST_P(StackOverflowOnAThread, WritesADumpThatTheNextStartReports) {
  if (!crash_test::child_can_read_parent()) GTEST_SKIP() << crash_test::kNoPtraceReason;
  crash_test::TempFolder dir;
  const fs::path data = dir.path / "tellvane";
  const std::string run_id = "0001700000000000-7";
  // The same run id names the dump here and the marker below, which is how the scan can match the
  // two.
  const fs::path dump = crash_dump_path(data, run_id);
  const auto end = crash_test::run_child({TELLVANE_CRASH_PROBE, GetParam(), dump.string()});
  // The probe's own handler, which runs after the hook, has no alternate stack and so
  // never runs on the overflowed stack: the process ends without its line.
  ASSERT_EQ(end.signal(), SIGSEGV) << end.output;
  ASSERT_TRUE(fs::exists(dump));

  RunMarker marker;
  // The dump's own modification time is used so that the marker and the dump agree in time,
  // whenever the test runs.
  marker.started = marker.updated = file_mtime_secs(dump, 0);
  marker.release = "zelto@1.2.3";
  marker.environment = "production";
  marker.status = "ok";
  marker.crash_event_id = "0123456789abcdef0123456789abcdef";
  marker.fallback_sid = "11111111-2222-4333-8444-555555555555";
  fs::create_directories(running_folder(data));
  ASSERT_FALSE(write_run_marker(run_marker_path(data, run_id), marker));
  const std::string bytes = testing::scan_the_crashed_run(data);
  ASSERT_FALSE(bytes.empty());
  auto items = parse_outbox_envelope(bytes);
  ASSERT_TRUE(items) << bytes;
  std::optional<json::object> event;
  // The envelope may hold other kinds of items, so the event is picked by its header type.
  for (const ParsedItem& item : *items) {
    if (item.header.at("type") == "event") event = json::parse(item.payload).as_object();
  }
  ASSERT_TRUE(event) << bytes;
  EXPECT_EQ(event->at("event_id").as_string(), marker.crash_event_id);
  const json::object& value = event->at("exception").at("values").as_array()[0].as_object();
  EXPECT_EQ(value.at("type"), "SIGSEGV");
  // The innermost frame is the recursion, on the thread that overflowed.
  const json::array& frames = value.at("stacktrace").at("frames").as_array();
  ASSERT_FALSE(frames.empty());
  // Frames are listed from the outermost call to the innermost, so the recursing function is last.
  EXPECT_EQ(frames.back().at("function"), "crash_probe::recurse(unsigned long)") << bytes;
  // The scan has consumed the dump, so a later start does not report the same crash again.
  EXPECT_FALSE(fs::exists(dump));
}

// Test names may not contain hyphens, so the parameters cannot serve as names and are mapped to
// words.
INSTANTIATE_TEST_SUITE_P(RuntimeThreads, StackOverflowOnAThread, ::testing::Values("overflow-io", "overflow-pool"),
                         [](const auto& info) { return std::string(info.param) == "overflow-io" ? "IoThread" : "PoolThread"; });

}  // namespace
}  // namespace tellvane
