#include "app/src/bin/zelto/crash_monitor_stub.hpp"

namespace zelto::cli {

void run_crash_monitor_if_asked() {}

}  // namespace zelto::cli
