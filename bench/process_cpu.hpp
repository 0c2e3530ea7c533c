#pragma once
// The process's CPU time so far, user and system apart (getrusage of the whole process:
// every thread's, so a read that runs on threads of its own is counted too).

#include <sys/resource.h>

namespace zelto_bench {

struct CpuTimes {
  double user = 0;
  double system = 0;
};

inline CpuTimes process_cpu_times() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  return CpuTimes{seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

}  // namespace zelto_bench
