#include "tellvane/native/crash_monitor.hpp"

namespace tellvane {

int crash_monitor_main(const std::string&, const std::string&) { return 3; }

}  // namespace tellvane
