#pragma once
// The client's named threads and the tests of which one is calling. Linux keeps 15
// bytes of a thread's name, so the full name is kept in a thread-local as well and the
// tests read only that.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace tellvane {

inline constexpr std::string_view kWriterThreadName = "tellvane-writer";
inline constexpr std::string_view kSenderThreadName = "tellvane-sender";
inline constexpr std::string_view kCrashesThreadName = "tellvane-crashes";

/// Starts `body` on a detached thread with the default stack size, named `name` (the
/// operating system gets its first 15 bytes). The error when the thread cannot start.
std::error_code spawn_named(std::string name, std::function<void()> body);

/// The full name that `spawn_named` gave the calling thread; "" for any other thread.
std::string_view current_thread_name();

bool is_writer_thread();
bool is_crashes_thread();
bool is_sender_thread();

/// Milliseconds since 1970 by the system clock (truncated); 0 before 1970.
std::uint64_t now_unix_ms();

}  // namespace tellvane
