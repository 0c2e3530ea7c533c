#include "app/src/bin/zelto/commands/listings.hpp"

#include <utility>

#include "app/src/bin/zelto/commands/commitments.hpp"
#include "app/src/bin/zelto/commands/people.hpp"
#include "app/src/bin/zelto/commands/read_answers.hpp"
#include "app/src/bin/zelto/commands/reads.hpp"

namespace zelto::cli {

// Each listing reads the served view once with the view job and never writes, so none
// waits for the follow-up; a failed job ends the command with its text before anything
// is printed.

namespace {

namespace d2 = ovik_kl::d2;

// Reads the parts of the view with the view job, then prints them with `print`.
template <class Print>
boost::asio::awaitable<RunOutcome> print_listing(CommandContext& context, d2::ServedParts parts, Print print) {
  auto pending = view_job(context, parts);
  auto view = co_await std::move(pending);
  if (!view) co_return std::unexpected(std::move(view.error()));
  print(view->view);
  keep_read_answer(context, std::move(*view));
  co_return 0;
}

}  // namespace

boost::asio::awaitable<RunOutcome> run_people(const Cli& cli, const Command::People& people, CommandContext& context) {
  return print_listing(context, people_listing_parts(),
                       [&output = context.output, all = people.all, json = cli.json](const auto& view) {
                         print_people(output, view, all, json);
                       });
}

boost::asio::awaitable<RunOutcome> run_commitments(const Cli& cli, const Command::Commitments& commitments,
                                                   CommandContext& context) {
  return print_listing(context, commitments_listing_parts(cli.json),
                       [&output = context.output, asks = commitments.asks, json = cli.json](const auto& view) {
                         print_commitments(output, view, asks, json);
                       });
}

boost::asio::awaitable<RunOutcome> run_projects(const Cli& cli, const Command::Projects& projects,
                                                CommandContext& context) {
  return print_listing(context, {d2::ServedPart::projects},
                       [&output = context.output, proposed = projects.proposed, json = cli.json](const auto& view) {
                         print_projects(output, view, proposed, json);
                       });
}

}  // namespace zelto::cli
