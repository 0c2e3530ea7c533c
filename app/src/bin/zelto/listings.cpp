#include "app/src/bin/zelto/listings.hpp"

#include <utility>

#include "app/src/bin/zelto/commitments.hpp"
#include "app/src/bin/zelto/people.hpp"
#include "app/src/bin/zelto/read_answers.hpp"
#include "app/src/bin/zelto/reads.hpp"

namespace zelto::cli {

// Each listing reads the served view once with the view job and never writes, so none
// waits for the follow-up; a failed job ends the command with its text before anything
// is printed.

boost::asio::awaitable<RunOutcome> run_people(const Cli& cli, const Command::People& people, CommandContext& context) {
  auto pending = view_job(context);
  auto view = co_await std::move(pending);
  if (!view) co_return std::unexpected(std::move(view.error()));
  print_people(context.output, view->view, people.all, cli.json);
  co_return 0;
}

boost::asio::awaitable<RunOutcome> run_commitments(const Cli& cli, const Command::Commitments& commitments,
                                                   CommandContext& context) {
  auto pending = view_job(context);
  auto view = co_await std::move(pending);
  if (!view) co_return std::unexpected(std::move(view.error()));
  print_commitments(context.output, view->view, commitments.asks, cli.json);
  co_return 0;
}

boost::asio::awaitable<RunOutcome> run_projects(const Cli& cli, const Command::Projects& projects,
                                                CommandContext& context) {
  auto pending = view_job(context);
  auto view = co_await std::move(pending);
  if (!view) co_return std::unexpected(std::move(view.error()));
  print_projects(context.output, view->view, projects.proposed, cli.json);
  co_return 0;
}

}  // namespace zelto::cli
