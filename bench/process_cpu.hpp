#pragma once
// The process's CPU time so far, user and system apart (getrusage of the whole process:
// every thread's, so a read that runs on threads of its own is counted too), and the
// machine's load to print beside it.

#include <sys/resource.h>

#include <fstream>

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

/// The machine's 1-minute load average, from /proc/loadavg.
inline double load_average() {
  std::ifstream loadavg("/proc/loadavg");
  double load = 0;
  loadavg >> load;
  return load;
}

}  // namespace zelto_bench
