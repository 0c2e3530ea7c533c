#include "tellvane/native/crash_hook.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "connectors/runner/platform/signal_stack.hpp"

namespace tellvane {

namespace crash_hook_detail {

constexpr std::array<int, 7> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

struct Request {
  CrashFrameHeader header;
  CrashContext context;
};

}  // namespace crash_hook_detail

struct CrashHandler::Installed {
  std::shared_ptr<MonitorConnection> connection;
  std::atomic<pid_t> tracer{0};
  struct sigaction previous[crash_hook_detail::kFatalSignals.size()] = {};
};

namespace crash_hook_detail {

std::atomic<CrashHandler::Installed*> g_installed{nullptr};
std::atomic<bool> g_crash_taken{false};
std::atomic<bool> g_crash_done{false};
std::atomic<bool> g_last_handled{false};
// Built before any crash so the handler only fills it in.
Request g_request;

void restore_previous(const CrashHandler::Installed& installed) {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) ::sigaction(kFatalSignals[i], &installed.previous[i], nullptr);
}

void fill_registers(CrashContext& context, void* ucontext_ptr) {
  if (ucontext_ptr == nullptr) return;
  const auto* uc = static_cast<const ucontext_t*>(ucontext_ptr);
#if defined(__x86_64__)
  static_assert(NGREG <= 40);
  for (int i = 0; i < NGREG; ++i) context.regs[i] = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[i]);
  context.regs_kind = static_cast<std::uint32_t>(CrashRegsKind::x86_64_gregs);
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) context.regs[i] = uc->uc_mcontext.regs[i];
  context.regs[31] = uc->uc_mcontext.sp;
  context.regs[32] = uc->uc_mcontext.pc;
  context.regs[33] = uc->uc_mcontext.pstate;
  context.regs_kind = static_cast<std::uint32_t>(CrashRegsKind::aarch64_regs);
#else
  (void)uc;
#endif
}

void on_fatal_signal(int signo, siginfo_t* info, void* ucontext_ptr) {
  CrashHandler::Installed* installed = g_installed.load();
  if (g_crash_taken.exchange(true)) {
    // Another thread is being dumped: wait for it, then fall back to the earlier
    // disposition like it.
    const timespec pause{0, 10'000'000};
    while (!g_crash_done.load()) ::nanosleep(&pause, nullptr);
  } else if (installed != nullptr) {
    if (const pid_t tracer = installed->tracer.load(); tracer > 0) ::prctl(PR_SET_PTRACER, tracer, 0, 0, 0);
    CrashContext& context = g_request.context;
    context.tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
    context.signo = signo;
    context.code = info != nullptr ? info->si_code : 0;
    context.fault_address = info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    fill_registers(context, ucontext_ptr);
    g_last_handled.store(installed->connection && request_crash_dump(context, *installed->connection));
    restore_previous(*installed);
    g_crash_done.store(true);
  }
  if (installed == nullptr) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signo, &fallback, nullptr);
  }
  // A fault of the instruction repeats on return and meets the earlier disposition; a
  // signal that was sent is sent again.
  if (info == nullptr || info->si_code <= 0 || signo == SIGABRT) {
    ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), signo);
  }
}

bool send_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace crash_hook_detail

bool last_crash_request_handled() { return crash_hook_detail::g_last_handled.load(); }

MonitorConnection::~MonitorConnection() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::shared_ptr<MonitorConnection>, std::error_code> connect_to_monitor(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof(address.sun_path)) {
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  auto connection = std::make_shared<MonitorConnection>(fd);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return connection;
}

bool request_crash_dump(const CrashContext& context, MonitorConnection& connection) {
  using crash_hook_detail::g_request;
  if (&context != &g_request.context) g_request.context = context;
  g_request.header.magic = kCrashFrameMagic;
  g_request.header.kind = static_cast<std::uint32_t>(CrashFrameKind::dump_request);
  g_request.header.length = sizeof(CrashContext);
  if (!crash_hook_detail::send_all(connection.fd(), &g_request, sizeof(g_request))) return false;
  std::uint32_t ack = 0;
  std::size_t got = 0;
  while (got < sizeof(ack)) {
    const ssize_t n = ::recv(connection.fd(), reinterpret_cast<char*>(&ack) + got, sizeof(ack) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return ack == kCrashAckMagic;
}

std::expected<std::unique_ptr<CrashHandler>, std::error_code> install_crash_handler(
    std::shared_ptr<MonitorConnection> connection) {
  using namespace crash_hook_detail;
  auto installed = std::make_unique<CrashHandler::Installed>();
  installed->connection = std::move(connection);
  // The handler runs on the faulting thread's alternate stack, so a stack overflow is
  // reported from every thread that has one: the threads the programs start give
  // themselves one, and so does the thread that installs the handler.
  zelto::runner::give_thread_signal_stack();
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  CrashHandler::Installed* current_handler = g_installed.load();
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (::sigaction(kFatalSignals[i], &action, &installed->previous[i]) != 0) {
      const std::error_code error(errno, std::system_category());
      for (std::size_t j = 0; j < i; ++j) ::sigaction(kFatalSignals[j], &installed->previous[j], nullptr);
      return std::unexpected(error);
    }
  }
  // Replacing a handler of this program: what it replaced is what this one restores.
  if (current_handler != nullptr) {
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) installed->previous[i] = current_handler->previous[i];
  }
  g_crash_taken.store(false);
  g_crash_done.store(false);
  CrashHandler::Installed* raw = installed.release();
  g_installed.store(raw);
  return std::unique_ptr<CrashHandler>(new CrashHandler(raw));
}

void CrashHandler::set_tracer(pid_t tracer) { installed_->tracer.store(tracer); }

CrashHandler::~CrashHandler() {
  using namespace crash_hook_detail;
  CrashHandler::Installed* expected = installed_;
  if (g_installed.compare_exchange_strong(expected, nullptr)) restore_previous(*installed_);
  delete installed_;
}

}  // namespace tellvane
