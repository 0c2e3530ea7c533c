#pragma once
// One run of the tool around a real ledger folder in a temp folder: the tool's runtime, a
// captured output, the command context with the real open job (over a file system that
// records what it is asked and can hide the kernel's lock table), and a key resolver the
// test chooses.

#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "app/src/bin/zelto/runtime/command_context.hpp"
#include "app/src/bin/zelto/engine/engine.hpp"
#include "app/src/bin/zelto/tests/support/captured_output.hpp"
#include "app/src/bin/zelto/runtime/tool_runtime.hpp"
#include "kl/ai/model_client.hpp"
#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::cli::testing {

/// Runs `task` on the tool's workers and waits for its answer; what it throws is
/// rethrown here.
template <class T>
T run_on(ToolRuntime& runtime, boost::asio::awaitable<T> task) {
  std::promise<T> done;
  std::future<T> answer = done.get_future();
  boost::asio::co_spawn(runtime.executor(), std::move(task), [&done](std::exception_ptr failure, T value) {
    if (failure) {
      done.set_exception(std::move(failure));
    } else {
      done.set_value(std::move(value));
    }
  });
  return answer.get();
}

inline void run_on(ToolRuntime& runtime, boost::asio::awaitable<void> task) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  boost::asio::co_spawn(runtime.executor(), std::move(task), [&done](std::exception_ptr failure) {
    if (failure) {
      done.set_exception(std::move(failure));
    } else {
      done.set_value();
    }
  });
  ended.get();
}

/// The real file system, with every open and lock attempt recorded; the kernel's lock
/// table can be hidden, so that only the lock file's own text names its holder.
class RecordingOps final : public ovik_kl::testing::ForwardingOps {
 public:
  std::expected<int, std::error_code> open(const std::string& path, int flags, unsigned mode) override {
    {
      std::lock_guard lock(mutex_);
      opened_.push_back(path);
    }
    if (hide_lock_table && path == "/proc/locks") return std::unexpected(std::error_code(ENOENT, std::system_category()));
    return ForwardingOps::open(path, flags, mode);
  }
  std::error_code try_lock(int fd) override {
    ++lock_attempts;
    return ForwardingOps::try_lock(fd);
  }
  std::size_t opens_of(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const std::string& opened : opened_) count += opened == path ? 1 : 0;
    return count;
  }

  std::atomic<bool> hide_lock_table{false};
  std::atomic<int> lock_attempts{0};

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

/// A model client whose every call fails at once: a live engine whose passes get
/// nowhere and never hang.
class RefusingClient final : public ovik_kl::ai::ModelClient {
 public:
  std::string name() const override { return "test"; }
  std::string model() const override { return "test-model"; }
  bool is_openai_compatible() const override { return true; }
  boost::asio::awaitable<ovik_kl::ai::RawCallResult> call(boost::json::value) const override {
    co_return std::unexpected(std::string("the test model answers nothing"));
  }
};

struct ToolRun {
  ovik_kl::testing::TempDir dir;
  /// Two levels below the temp folder, so the open creates both.
  std::filesystem::path folder = dir.path() / "account" / "kl";
  std::shared_ptr<RecordingOps> ops = std::make_shared<RecordingOps>();
  CapturedOutput output;
  ToolRuntime runtime;
  CommandContext context{output, runtime};
  /// The key source text a found key comes with; none finds no key.
  std::optional<std::string> key;
  std::atomic<int> opens{0};
  std::atomic<int> key_lookups{0};

  ToolRun() {
    context.ledger_dir = folder;
    context.open_job = [this](const OpenRequest& request) {
      ++opens;
      return open_engine_task(request, output, seams());
    };
  }
  ~ToolRun() { run_on(runtime, stop_engine(context)); }
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  OpenSeams seams() {
    OpenSeams seams;
    seams.resolve_key = [this](bool, bool, Output&) -> std::optional<ResolvedModel> {
      ++key_lookups;
      if (!key) return std::nullopt;
      return ResolvedModel{std::make_shared<RefusingClient>(), *key};
    };
    seams.tasks = runtime.executor();
    seams.pool = std::shared_ptr<ovik_kl::engine::BlockingPool>(std::shared_ptr<ovik_kl::engine::BlockingPool>(),
                                                                &runtime.blocking_pool());
    seams.file_ops = ops;
    return seams;
  }

  std::string lock_path() const { return (folder / "log.jsonl.lock").string(); }
  std::string ledger_path() const { return (folder / "log.jsonl").string(); }
};

}  // namespace zelto::cli::testing
