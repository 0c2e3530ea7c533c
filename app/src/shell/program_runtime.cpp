#include "app/src/shell/program_runtime.hpp"

#include "app/src/bin/zelto/runtime/tool_runtime.hpp"

namespace zelto::shell {

ProgramRuntime program_runtime(cli::ToolRuntime& runtime) {
  // An empty owner with the pool's address: copies share no ownership of the pool.
  std::shared_ptr<ovik_kl::engine::BlockingPool> pool(std::shared_ptr<void>(), &runtime.blocking_pool());
  return ProgramRuntime{runtime.executor(), std::move(pool)};
}

}  // namespace zelto::shell
