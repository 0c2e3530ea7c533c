#pragma once
// The bytes that pass between the crash hook in the crashing program and the crash
// monitor. Both ends are this program, so the layout is the host's own: a frame header,
// then for a dump request the crash context with the faulting thread's registers as
// the signal handler saw them (ptrace would only show the thread inside the handler).

#include <cstdint>

namespace tellvane {

inline constexpr std::uint32_t kCrashFrameMagic = 0x52435654;  // "TVCR"
inline constexpr std::uint32_t kCrashAckMagic = 0x4b415654;    // "TVAK"

enum class CrashFrameKind : std::uint32_t { dump_request = 1, message = 2 };

/// Register sets the context can carry.
enum class CrashRegsKind : std::uint32_t { none = 0, x86_64_gregs = 1, aarch64_regs = 2 };

struct CrashFrameHeader {
  std::uint32_t magic = kCrashFrameMagic;
  std::uint32_t kind = 0;
  /// Payload bytes that follow the header.
  std::uint32_t length = 0;
  std::uint32_t reserved = 0;
};

/// The crash context of a dump request.
struct CrashContext {
  std::int32_t tid = 0;
  std::int32_t signo = 0;
  std::int32_t code = 0;
  std::uint32_t regs_kind = 0;
  std::uint64_t fault_address = 0;
  /// x86-64: the 23 general registers of `mcontext_t` in their order; AArch64: x0-x30,
  /// sp, pc, pstate.
  std::uint64_t regs[40] = {};
};

inline constexpr std::uint32_t kMaxCrashFramePayload = 64 * 1024;

}  // namespace tellvane
