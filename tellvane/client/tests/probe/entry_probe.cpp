// A program whose entry runs the crash-monitor switch first, as both of the real
// programs do; the entry check's test runs it as a child. Past the switch it prints
// "probe ran" and exits 0.

#include <cstdio>

#include "tellvane/client/src/client_start.hpp"

int main() {
  tellvane::run_crash_monitor_if_asked();
  std::fputs("probe ran\n", stdout);
  return 0;
}
