#pragma once
// The process's CPU time so far, user and system apart (getrusage of the whole process:
// every thread's, so a read that runs on threads of its own is counted too), and the
// machine's load to print beside it.

#include <sys/resource.h>

#include <fstream>
#include <string>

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

/// The machine's 1-, 5- and 15-minute load averages as /proc/loadavg writes them.
inline std::string load_averages_text() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five, fifteen;
  loadavg >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace zelto_bench
