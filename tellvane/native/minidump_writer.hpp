#pragma once
// The minidump writer of the crash monitor: stops every thread of the crashed process
// with ptrace, reads its registers, stacks, mappings and loaded ELF modules (with their
// build ids), and writes one "MDMP" file with the thread, module, memory, exception,
// system-information and Linux-maps streams.

#include <sys/types.h>

#include <system_error>

#include "tellvane/native/crash_wire.hpp"

namespace tellvane {

/// Writes the dump of `pid` to `fd` (at its current offset). The crashing thread's
/// registers come from `context` (ptrace sees that thread inside its signal handler).
std::error_code write_minidump(int fd, pid_t pid, const CrashContext& context);

}  // namespace tellvane
