#pragma once
// The state database's calls block on SQLite: a command runs each read or write of it as
// one job on the runtime's blocking pool and awaits it, never on a worker thread.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/src/bin/zelto/runtime/command_context.hpp"
#include "app/src/bin/zelto/engine/engine.hpp"

namespace zelto::cli {

template <class T>
using StateDbWork = std::function<std::expected<T, std::string>()>;

namespace detail {

template <class T>
boost::asio::awaitable<std::expected<T, std::string>> state_db_job_body(CommandContext* context,
                                                                        std::shared_ptr<StateDbWork<T>> work) {
  // Shared with the job: an abandoned command leaves the job writing into its own copy.
  auto answer = std::make_shared<std::optional<std::expected<T, std::string>>>();
  std::move_only_function<void()> job = [work, answer] { answer->emplace((*work)()); };
  auto ran = co_await run_blocking_job(context->runtime.blocking_pool(), std::move(job));
  if (!ran) co_return std::unexpected("the state DB call did not finish: " + ran.error());
  if (!answer->has_value()) co_return std::unexpected(std::string("the state DB call did not finish: no answer"));
  co_return std::move(**answer);
}

}  // namespace detail

/// `work` as one blocking job: its own answer, or "the state DB call did not finish:
/// <text>" when it threw. Not a coroutine itself, so `work` may be built in the caller's
/// co_await expression.
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> state_db_job(CommandContext& context, StateDbWork<T> work) {
  return detail::state_db_job_body<T>(&context, std::make_shared<StateDbWork<T>>(std::move(work)));
}

}  // namespace zelto::cli
