#include "app/src/bin/zelto/cli_main.hpp"

#include <fmt/format.h>

#include <cstdint>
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
  return code;
}

}  // namespace zelto::cli
