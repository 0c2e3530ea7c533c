// The real `zelto` executable: what lands on standard output, on standard error, and
// the exit code.

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Every test runs the built executable through `run_zelto`, which reads both output streams to
// their end, reaps the child and returns the result for comparison. The expectations tell three
// endings apart: exit 0 with the text on standard output, exit 2 with help or a usage error on
// standard error, and exit 1 for a command that parsed and then failed.
extern char** environ;

namespace zelto::cli {
namespace {

struct Finished {
  std::string out;
  std::string err;
  // Stays -1 when the spawn fails, a value no exited or killed child can produce.
  int code = -1;
};

Finished run_zelto(std::vector<std::string> words) {
  std::vector<std::string> args{ZELTO_CLI_BINARY};
  args.insert(args.end(), words.begin(), words.end());
  // The pointers refer into the strings of `args`, so that vector must stay unchanged until the
  // spawn; the closing null ends the list.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  EXPECT_EQ(::pipe(out_pipe), 0);
  EXPECT_EQ(::pipe(err_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  pid_t child = 0;
  int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Finished finished;
  EXPECT_EQ(spawned, 0);
  if (spawned != 0) return finished;

  // Both pipes are drained together: reading one to its end first could hang if the child blocked
  // on filling the other.
  pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* targets[2] = {&finished.out, &finished.err};
  int open_streams = 2;
  // Ends when both pipes report end of file, which can only happen because the parent closed its
  // own write ends above.
  while (open_streams > 0) {
    if (::poll(streams, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A finished stream has descriptor -1, which poll ignores. Testing for any event, not just
      // POLLIN, also catches the hang-up of a stream that ended without output.
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = ::read(streams[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        targets[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        ::close(streams[i].fd);
        streams[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal gets the shell's convention: SIGKILL, number 9, gives 137.
  finished.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return finished;
}

TEST(ZeltoBinary, VersionAndHelpAskedForGoToStdoutWithExitZero) {
  for (std::string flag : {"--version", "-V"}) {
    Finished version = run_zelto({flag});
    EXPECT_EQ(version.out, "zelto 0.6.2\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.code, 0);
  }
  Finished help = run_zelto({"--help"});
  EXPECT_TRUE(
      help.out.starts_with("Run the Zelto knowledge layer without the desktop app.\n\nThe knowledge layer opens"))
      << help.out;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.code, 0);
}

TEST(ZeltoBinary, TheHelpThatStandsInForASubcommandAndUsageErrorsGoToStderrWithExitTwo) {
  Finished bare = run_zelto({});
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(
      bare.err.starts_with("Run the Zelto knowledge layer without the desktop app.\n\nUsage: zelto [OPTIONS] "
                           "<COMMAND>\n\nCommands:\n  health"))
      << bare.err;
  EXPECT_EQ(bare.code, 2);

  Finished unknown = run_zelto({"frobnicate"});
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err,
            "error: unrecognized subcommand 'frobnicate'\n\nUsage: zelto [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(unknown.code, 2);

  // The byte 0xff never occurs in valid UTF-8, so `track` is refused as a usage error, unlike
  // `ingest` below.
  Finished not_utf8 = run_zelto({"track", "\xff"});
  EXPECT_EQ(not_utf8.out, "");
  EXPECT_TRUE(not_utf8.err.starts_with("error: invalid UTF-8 was detected in one or more arguments\n")) << not_utf8.err;
  EXPECT_EQ(not_utf8.code, 2);
}

TEST(ZeltoBinary, AParsedCommandEndsWithItsFailureTextOnStderrAndExitOne) {
  // `--quiet` does not silence the failure text.
  Finished health = run_zelto({"--quiet", "health"});
  EXPECT_EQ(health.out, "");
  EXPECT_EQ(health.err, "zelto: health is not available in this build yet\n");
  EXPECT_EQ(health.code, 1);

  // A path argument takes any bytes, so this parses and reaches the run.
  Finished ingest = run_zelto({"ingest", "\xff"});
  EXPECT_EQ(ingest.err, "zelto: ingest is not available in this build yet\n");
  EXPECT_EQ(ingest.code, 1);
}

}  // namespace
}  // namespace zelto::cli
