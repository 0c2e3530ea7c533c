#include "app/src/bin/zelto/cli_main.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "app/src/bin/zelto/cli_run.hpp"
#include "app/src/bin/zelto/output.hpp"
#include "app/src/bin/zelto/tool_runtime.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::cli {

int cli_main(int argc, char** argv) {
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
  // written unbuffered. What may still run is a blocking job that an interrupt abandoned
  // (a model pass waiting on its server), which the stopped engine no longer lets write:
  // joining the pool would keep the process alive until that call gave up, so such a
  // process ends at once. Otherwise it ends the ordinary way, through every destructor.
  if (runtime.blocking_pool().unfinished() != 0) std::_Exit(code);
  return code;
}

}  // namespace zelto::cli
