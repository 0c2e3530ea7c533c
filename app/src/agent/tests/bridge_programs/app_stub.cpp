// Stands in for the desktop program that the agent bridge starts (named by APPIMAGE):
// records how it was started, then binds the agent socket and serves one connection.
//
// Environment: ZELTO_STUB_RECORD, the file the record goes to (written whole, then
// renamed into place); ZELTO_AGENT_SOCKET, where it binds; ZELTO_STUB_BIND_DELAY_MS, how
// long it waits before binding. The record's lines: "args=" and the arguments after the
// program name joined by spaces, "pid=", "sid=" (its session id), and "fd0=" to "fd2="
// with the targets of its standard streams. It answers its one connection with the line
// {"stub":true} and closes it; it exits after that, or when nobody connected within 20 s.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string fd_target(int fd) {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  return error ? "closed" : target.string();
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("ZELTO_STUB_RECORD");
  const char* socket_path = std::getenv("ZELTO_AGENT_SOCKET");
  if (record == nullptr || socket_path == nullptr) return 2;
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  {
    const std::string partial = std::string(record) + ".partial";
    std::ofstream out(partial);
    out << "args=" << args << "\npid=" << ::getpid() << "\nsid=" << ::getsid(0) << "\n";
    for (int fd = 0; fd < 3; ++fd) out << "fd" << fd << "=" << fd_target(fd) << "\n";
    out.close();
    std::filesystem::rename(partial, record);
  }
  if (const char* delay = std::getenv("ZELTO_STUB_BIND_DELAY_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path, sizeof address.sun_path - 1);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0) {
    return 3;
  }
  pollfd ready{listener, POLLIN, 0};
  if (::poll(&ready, 1, 20000) == 1) {
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer >= 0) {
      constexpr std::string_view kLine = "{\"stub\":true}\n";
      (void)!::write(peer, kLine.data(), kLine.size());
      ::close(peer);
    }
  }
  ::close(listener);
  ::unlink(socket_path);
  return 0;
}
