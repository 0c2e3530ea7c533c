#pragma once
// The tool's multi-thread asynchronous runtime: worker threads that drive its tasks
// (timers and I/O included) and a pool for the blocking jobs (the ledger open, engine
// operations, keychain reads), which the run awaits from its workers.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "kl/runtime/runtime.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace zelto::cli {

class ToolRuntime {
 public:
  /// One worker per CPU. When the threads cannot be started the process stops as a
  /// fault with "Failed building the Runtime".
  ToolRuntime();
  /// Stops the workers and joins them and the blocking pool; tasks still pending end
  /// with the runtime.
  ~ToolRuntime();
  ToolRuntime(const ToolRuntime&) = delete;
  ToolRuntime& operator=(const ToolRuntime&) = delete;

  boost::asio::any_io_executor executor() const;
  ovik_kl::engine::BlockingPool& blocking_pool() { return *blocking_; }

  /// Runs `run` on the workers and blocks the calling thread until it ends; what it
  /// throws is rethrown here.
  std::uint8_t block_on(boost::asio::awaitable<std::uint8_t> run);

 private:
  struct Workers;
  std::unique_ptr<Workers> workers_;
  std::unique_ptr<ovik_kl::engine::BlockingPool> blocking_;
};

}  // namespace zelto::cli
