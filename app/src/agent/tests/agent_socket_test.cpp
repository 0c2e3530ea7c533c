/*
 * Checks how the agent's Unix socket is bound, permission-checked and removed, working on real
 * files in a fresh temporary folder per test. The helpers observe the result from outside: through
 * the file system, through the process's descriptor table and by connecting as a client. Tests
 * that expect a refusal also check that what stood at the path, and the number of open
 * descriptors, are as before. The last test covers two binds at one path, where ownership of the
 * file passes to the later one.
 */
#include "app/src/agent/agent_socket.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "app/src/agent/tests/support/agent_server_harness.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::agent {
namespace agent_socket_test {

namespace fs = std::filesystem;
using ovik_kl::testing::TempDir;

// A failed stat gives 07777, which no masked result can equal, so a missing file fails every mode
// comparison instead of passing one by chance. Links are followed here, unlike in link_status.
unsigned permission_bits(const fs::path& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return 07777;
  return file.st_mode & 0777;
}

// Looks at the name itself without following a link. Mode 0 stands for "nothing there": it passes
// none of the S_IS* tests, and the removal tests compare against it.
struct stat link_status(const fs::path& path) {
  struct stat file {};
  if (::lstat(path.c_str(), &file) != 0) file.st_mode = 0;
  return file;
}

// The iterator opens a descriptor on the folder it lists, so the count includes that one. Compare
// two results of this function with each other; a single result is not an exact figure.
std::size_t open_descriptor_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A socket file at `path` with nothing listening on it, as a killed run leaves one.
void leave_socket_file(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  // The bind creates the file and the close below does not unlink it, which is what leaves the
  // name behind. A failed assertion returns from this helper alone, so the calling test goes on.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

// No test here accepts connections: the kernel completes a connect as soon as the socket is
// listening. True therefore means "listening", not "served", and the client is closed again on
// return.
bool answers_a_connection(const fs::path& path) {
  try {
    testing::AgentSocketClient client(path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(AgentSocket, AFreshDataFolderGetsAPrivateFolderAndAPrivateListeningSocket) {
  TempDir home;
  const fs::path data = home.path() / "share" / "works.quenth.zelto";
  const fs::path path = agent_socket_path(data);
  EXPECT_EQ(path, data / "agent" / "agent.sock");

  auto bound = bind_agent_socket(path);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(permission_bits(data / "agent"), 0700u);
  EXPECT_EQ(permission_bits(data), 0700u) << "missing ancestors are made private too";
  EXPECT_EQ(permission_bits(path), 0600u);
  // The device and inode pair identifies the file independently of its name, and
  // remove_bound_socket_file is later expected to tell its own file from a successor at the same
  // path.
  const struct stat file = link_status(path);
  EXPECT_TRUE(S_ISSOCK(file.st_mode));
  EXPECT_EQ(bound->device(), file.st_dev);
  EXPECT_EQ(bound->inode(), file.st_ino);
  EXPECT_EQ(bound->path(), path);
  EXPECT_TRUE(answers_a_connection(path));
}

TEST(AgentSocket, AnExistingFolderIsMadePrivateAndALeftOverSocketIsBoundAgain) {
  TempDir home;
  const fs::path path = agent_socket_path(home.path());
  fs::create_directories(path.parent_path());
  // The mode is set explicitly because create_directories is subject to the umask; under a umask
  // of 077 the folder would start out private and the test would prove nothing.
  ASSERT_EQ(::chmod(path.parent_path().c_str(), 0755), 0);
  leave_socket_file(path);
  ASSERT_FALSE(answers_a_connection(path)) << "nothing listens on a left-over socket";

  auto bound = bind_agent_socket(path);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(permission_bits(path.parent_path()), 0700u);
  EXPECT_EQ(permission_bits(path), 0600u);
  EXPECT_TRUE(answers_a_connection(path));
}

TEST(AgentSocket, AnythingButASocketAtThePathIsRefusedAndKept) {
  TempDir home;
  const fs::path path = agent_socket_path(home.path());
  // A live socket elsewhere: a link to it is refused all the same, since the link
  // itself is what the bind examines.
  const fs::path live = home.path() / "live.sock";
  auto live_listener = bind_agent_socket(live);
  ASSERT_TRUE(live_listener) << live_listener.error();

  // One kind of thing that can sit at the path. still_there is given the lstat result, so a link
  // is judged as a link and not by its target.
  struct Occupant {
    std::string_view what;
    std::function<void()> make;
    std::function<bool(const struct stat&)> still_there;
  };
  const std::vector<Occupant> occupants = {
      {"regular file", [&] { ovik_kl::testing::write_file(path.string(), "kept"); },
       [&](const struct stat& file) {
         return S_ISREG(file.st_mode) && ovik_kl::testing::read_file(path.string()) == "kept";
       }},
      {"link to a live socket", [&] { fs::create_symlink(live, path); },
       [](const struct stat& file) { return S_ISLNK(file.st_mode); }},
      {"dangling link", [&] { fs::create_symlink(home.path() / "nowhere.sock", path); },
       [](const struct stat& file) { return S_ISLNK(file.st_mode); }},
      {"folder", [&] { fs::create_directory(path); }, [](const struct stat& file) { return S_ISDIR(file.st_mode); }},
  };
  for (const Occupant& occupant : occupants) {
    SCOPED_TRACE(occupant.what);
    fs::create_directories(path.parent_path());
    occupant.make();
    // Counted after make and while the live listener is open, so the later comparison shows just
    // what the refused bind opened and did not close.
    const std::size_t descriptors = open_descriptor_count();

    auto bound = bind_agent_socket(path);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), path.string() + " exists and is not a socket");
    EXPECT_TRUE(occupant.still_there(link_status(path)));
    EXPECT_EQ(open_descriptor_count(), descriptors);
    // Clears the path for the next occupant. For a link this removes the link alone, which the
    // connection check after the loop depends on.
    fs::remove(path);
  }
  EXPECT_TRUE(answers_a_connection(live)) << "the link's target is left alone";
}

TEST(AgentSocket, FailuresBeforeTheBindAreTheStepsOwnTexts) {
  TempDir home;
  // A file where the folder should be: the system's text, and nothing is changed.
  const fs::path blocked = home.path() / "blocked";
  ovik_kl::testing::write_file(blocked.string(), "x");
  const std::size_t descriptors = open_descriptor_count();

  struct Case {
    fs::path path;
    std::string error;
  };
  // The three paths fail at different points: a bare file name has no folder to prepare, a regular
  // file as the folder gives "file exists", and a regular file one level higher gives "not a
  // directory".
  const std::vector<Case> cases = {
      {"agent.sock", "agent.sock has no parent directory"},
      {blocked / "agent.sock", std::make_error_code(std::errc::file_exists).message()},
      {blocked / "agent" / "agent.sock", std::make_error_code(std::errc::not_a_directory).message()},
  };
  for (const Case& c : cases) {
    auto bound = bind_agent_socket(c.path);
    ASSERT_FALSE(bound) << c.path;
    EXPECT_EQ(bound.error(), c.error) << c.path;
  }
  EXPECT_EQ(ovik_kl::testing::read_file(blocked.string()), "x");
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

// Calls the mode check directly on a hand-made file, since a successful bind leaves mode 600 and
// so cannot show the refusal.
TEST(AgentSocket, ASocketWhoseModeIsNotPrivateIsRemovedWithTheModeText) {
  TempDir home;
  const fs::path path = home.path() / "agent.sock";
  leave_socket_file(path);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  auto checked = check_socket_mode(path);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), path.string() + " has mode 644; 600 is required");
  EXPECT_EQ(link_status(path).st_mode, 0u) << "the file is removed";

  // Binding again works because the failed check removed the first file; a bind to an existing
  // name would fail with "address in use". Mode 600 must then pass.
  leave_socket_file(path);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_TRUE(check_socket_mode(path));
}

TEST(AgentSocket, OnlyTheFileTheBindMadeIsEverRemoved) {
  TempDir home;
  const fs::path path = agent_socket_path(home.path());
  auto first = bind_agent_socket(path);
  ASSERT_TRUE(first) << first.error();
  // A later bind at the same path takes the first one's file for a left-over.
  auto second = bind_agent_socket(path);
  ASSERT_TRUE(second) << second.error();

  // The path now names the second bind's file, so removing on behalf of the first must leave it. A
  // removal by path alone would cut off the second listener while it is still running.
  remove_bound_socket_file(*first);
  EXPECT_EQ(link_status(path).st_ino, second->inode());
  EXPECT_TRUE(answers_a_connection(path));

  remove_bound_socket_file(*second);
  EXPECT_EQ(link_status(path).st_mode, 0u);
  remove_bound_socket_file(*second);  // nothing there any more: nothing happens
}

}  // namespace agent_socket_test
}  // namespace zelto::agent
