/*
 * Starts detached threads that carry a name and tells a caller which of them it is running on. The
 * full name sits in a thread-local set before the body runs; on a thread started any other way it
 * is empty.
 */
#include "tellvane/client/src/thread_names.hpp"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "connectors/runner/platform/signal_stack.hpp"
#include "kl/core/dispatcher.hpp"

namespace tellvane {

namespace {

thread_local std::string t_thread_name;

}  // namespace

// The body must own what it uses, as nobody can join the thread, and must not throw, as that would
// end the process.
std::error_code spawn_named(std::string name, std::function<void()> body) {
  try {
    std::thread thread([name = std::move(name), body = std::move(body)]() mutable {
      zelto::runner::give_thread_signal_stack();
      t_thread_name = name;
      // Linux refuses thread names over 15 bytes; the checks below compare the uncut name.
      const std::string os_name = name.substr(0, 15);
      pthread_setname_np(pthread_self(), os_name.c_str());
      body();
      ovik_kl::core::release_thread_crypto_state();
    });
    thread.detach();
  } catch (const std::system_error& fault) {
    return fault.code();
  }
  return {};
}

std::string_view current_thread_name() { return t_thread_name; }

bool is_writer_thread() { return t_thread_name == kWriterThreadName; }
bool is_crashes_thread() { return t_thread_name == kCrashesThreadName; }
bool is_sender_thread() { return t_thread_name == kSenderThreadName; }

std::uint64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 would otherwise wrap to a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace tellvane
