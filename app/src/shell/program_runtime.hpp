#pragma once
// The desktop program's asynchronous runtime as its tasks and the layers below reach
// it: the executor of the worker threads and the blocking pool. The runtime itself is
// the tool's multi-thread runtime, owned by the entry for the whole run; this record is
// kept among the managed states.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "kl/runtime/runtime.hpp"

namespace zelto::cli {
class ToolRuntime;
}  // namespace zelto::cli

namespace zelto::shell {

struct ProgramRuntime {
  boost::asio::any_io_executor executor;
  /// Does not own the pool: the runtime that does outlives every managed state.
  std::shared_ptr<ovik_kl::engine::BlockingPool> blocking;
};

/// The record of `runtime`, which must outlive it and every copy of its pool pointer.
ProgramRuntime program_runtime(cli::ToolRuntime& runtime);

}  // namespace zelto::shell
