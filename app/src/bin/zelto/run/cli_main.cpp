#include "app/src/bin/zelto/run/cli_main.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/src/bin/zelto/run/cli_run.hpp"
#include "app/src/bin/zelto/output/output.hpp"
#include "app/src/bin/zelto/runtime/tool_runtime.hpp"
#include "kl/runtime/runtime.hpp"
#include "tellvane/client/src/client_start.hpp"

namespace zelto::cli {

int cli_main(int argc, char** argv) {
  // Before the runtime starts its threads: a process started as a crash monitor must
  // carry none of the tool's threads, and never returns from here.
  tellvane::run_crash_monitor_if_asked();
  std::vector<std::string> args(argv, argv + argc);
  ProcessOutput output;
  ToolRuntime runtime;
  RunContext context{output, runtime};
  std::uint8_t code = 0;
  try {
    code = runtime.block_on(cli_run(std::move(args), context));
  } catch (const std::exception& fault) {
    ovik_kl::engine::fatal_fault(fmt::format("zelto: internal fault: {}", fault.what()));
  }
  // The run has stopped the engine and given its ledger lock back, and every stream is
  // written unbuffered. What may still run after an interrupt is work the command left
  // behind (a blocking job waiting on a model server, an engine task that did not heed
  // the stop), which the stopped engine no longer lets write: waiting for it, or for the
  // destructors that would join it, could keep the process alive for minutes, so such a
  // process ends at once. Otherwise it ends the ordinary way, through every destructor.
  if (context.interrupted || runtime.blocking_pool().unfinished() != 0) std::_Exit(code);
#if !defined(__SANITIZE_ADDRESS__)
  // A command that only reads has written its whole answer unbuffered and its stopped
  // engine has synced every row and given the lock back: freeing the ledger's rows, its
  // index, the surface tables and the view it printed from one by one would only delay
  // the exit by a large ledger's worth of frees. A build under the address sanitizer frees them all, so
  // its leak check still sees every path.
  if (context.stopped_read_engine) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
#endif
  return code;
}

}  // namespace zelto::cli
