#pragma once
// An alternate signal stack for the calling thread. A fatal-signal handler runs on the
// faulting thread's stack unless that thread has an alternate one; after a stack
// overflow there is no room left for the handler's frame, so the kernel ends the process
// at once and the crash handler never writes its dump. Every thread the programs start
// calls this first, and the crash handler calls it for the thread that installs it.

#include <cstddef>

namespace zelto::runner {

/// The usable size of a stack given here: room for the crash handler (a few hundred
/// bytes of its own, the kernel's signal frame with the full vector state) and for a
/// handler the program had installed before it, which runs after it.
inline constexpr std::size_t kSignalStackBytes = 64 * 1024;

/// Gives the calling thread an alternate signal stack of its own unless it has one
/// already (from an earlier call, or one another component set, such as a sanitizer's
/// runtime). The stack has an inaccessible page below it, so a handler that overflows it
/// faults instead of writing over other memory; it is taken down and freed when the
/// thread ends. False when no stack could be set up (no memory for it).
bool give_thread_signal_stack();

}  // namespace zelto::runner
