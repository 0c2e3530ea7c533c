#pragma once
// Ending everything the program does on behalf of the signed-in account before that
// account is closed or its session deleted: the account-bound telemetry value, agent
// access, the runner's sources and the connector's cached session bearer. The parts a
// program does not run are left null and skipped.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/src/account/keychain_reader.hpp"
#include "kl/runtime/async_rw_lock.hpp"

namespace zelto::runner {
class Runner;
}

namespace zelto::account {

/// Log target of the sources' start-up and of the stop of the account's work.
inline constexpr std::string_view kStartupLogTarget = "app_lib::sources::startup";

/// What the stop needs of agent access: its two status flags and its stop, which stops
/// the server, if any, and sends the page "agent-event" with the status.
class AgentAccess {
 public:
  virtual ~AgentAccess() = default;
  virtual std::atomic<bool>& enabled_flag() = 0;
  virtual std::atomic<bool>& signed_in_flag() = 0;
  virtual boost::asio::awaitable<void> agent_stop() = 0;
};

/// What the stop needs of the source runner: the lock that registration and forgetting
/// take, the registered ids in table order, and the forget of one source, which the
/// caller calls holding the lock for writing.
class RunnerSources {
 public:
  virtual ~RunnerSources() = default;
  virtual ovik_kl::engine::AsyncRwLock& sources_lock() = 0;
  virtual std::vector<std::string> source_ids() = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> forget_source(std::string source_id) = 0;
};

/// The runner behind `RunnerSources`; the runner must outlive it.
std::shared_ptr<RunnerSources> runner_sources(std::shared_ptr<runner::Runner> runner);

/// The parts of the program the stop reaches; each may be left empty.
struct AccountWork {
  /// Clears the telemetry client's account-bound context value.
  std::function<void()> clear_telemetry_context;
  std::shared_ptr<AgentAccess> agent;
  std::shared_ptr<RunnerSources> runner;
  std::shared_ptr<KeychainReader> keychain;
};

/// In this order: the telemetry value; agent access marked not signed in and off (release
/// stores), then stopped; every registered source forgotten under the runner's lock held
/// for writing, each failure logged as "sources: <id> was not forgotten on sign-out:
/// <error>" once the lock is let go; the cached session bearer dropped. Never fails.
boost::asio::awaitable<void> stop_account_work(const AccountWork& work);

}  // namespace zelto::account
