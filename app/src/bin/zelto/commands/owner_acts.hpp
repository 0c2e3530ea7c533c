#pragma once
// The acts the owner sends from the command line: `track`, `untrack`, `link`, `merge`,
// `contacts add|remove` and `act`. Each builds acts of the engine's catalogue from its
// arguments, has the engine carry each out as one engine job authored as the owner (a
// read-only ledger, a stopped engine and every refusal come back as the job's error,
// and nothing is printed on standard output for a refused act), and confirms it with a
// line of text or, with `--json`, the act's answer. The commands that print at once wait
// for the follow-up work afterwards; `track` and `merge` wait for it before the view
// they answer from.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/src/bin/zelto/args/cli_record.hpp"
#include "app/src/bin/zelto/runtime/command_context.hpp"
#include "app/src/bin/zelto/runtime/exit_code.hpp"

namespace ovik_kl::engine {
class Act;
}  // namespace ovik_kl::engine
namespace zelto::runner {
class Clock;
}  // namespace zelto::runner

namespace zelto::cli {

/// The requester every act of the tool is authored by.
inline constexpr std::string_view kOwnerRequester = "owner";

/// The act of `track`: the label, the description when given, an empty alias list.
ovik_kl::engine::Act track_act(const Command::Track& track);

/// The act of `contacts add` ("join-network" with the rationale trimmed of white space,
/// none when absent or blank) or `contacts remove` ("leave-network", no rationale).
ovik_kl::engine::Act contacts_act(const ContactsCommand& command);

/// `track LABEL [--description D]`: the view before the act, "track-project" with an
/// empty alias list, the slug the engine named on its own line (not with `--json`);
/// then, unless that program was served before the act, the attempts that wait for its
/// search (on `clock`, the system clock when none is given), the work wait and the view
/// again; then the track answer.
boost::asio::awaitable<RunOutcome> run_track(const Cli& cli, const Command::Track& track, CommandContext& context,
                                             std::shared_ptr<const runner::Clock> clock = nullptr);

/// `untrack SLUG`: "untracked SLUG".
boost::asio::awaitable<RunOutcome> run_untrack(const Cli& cli, const Command::Untrack& untrack,
                                               CommandContext& context);

/// `link CLAIM PROJECT`: "linked CLAIM to PROJECT".
boost::asio::awaitable<RunOutcome> run_link(const Cli& cli, const Command::Link& link, CommandContext& context);

/// `merge KEEP FOLD...`: the folds checked before anything is sent, one "merge-project"
/// per fold ("merged FOLD into KEEP" each), the work wait, then the kept program's
/// summary line. With `--json` one object {"keep", "acts", "project"}; a refused fold
/// first prints {"keep", "acts", "refused": {"fold", "error"}}. The folds merged before
/// a refusal stay merged.
boost::asio::awaitable<RunOutcome> run_merge(const Cli& cli, const Command::Merge& merge, CommandContext& context);

/// `contacts add SLUG [--rationale R]` ("added S to your Network", the rationale trimmed
/// and left out when blank) and `contacts remove SLUG` ("removed S from your Network");
/// S is the canonical slug the engine answered when it named one.
boost::asio::awaitable<RunOutcome> run_contacts(const Cli& cli, const Command::Contacts& contacts,
                                                CommandContext& context);

/// `act OP PAYLOAD`: PAYLOAD must be a JSON object; its "act" is set to OP, OP must be an
/// act of the catalogue and the object must read as that act. The answer is printed
/// indented (one line with `--json`).
boost::asio::awaitable<RunOutcome> run_act(const Cli& cli, const Command::Act& act, CommandContext& context);

}  // namespace zelto::cli
